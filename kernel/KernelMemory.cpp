// SPDX-License-Identifier: MIT
// The kernel's memory operations: hostAlloc, hostFree and hostFill, on top
// of the C heap. Live blocks are counted so that a host (or a test) can see
// whether everything allocated through the kernel was released.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "HostKernel.h"
#include "KernelInternal.h"
#include "WbmpKernel.h"

namespace {

std::atomic<int64_t> liveBlocks{0};

}  // namespace

namespace wbmpkernel {

void* allocateBlock(size_t bytes) {
    // A request for 0 bytes still gets a block of its own.
    void* block = malloc(bytes == 0 ? 1 : bytes);
    if (block != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* allocateClearedBlock(size_t bytes) {
    void* block = calloc(bytes == 0 ? 1 : bytes, 1);
    if (block != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void freeBlock(void* block) {
    if (block == nullptr) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    free(block);
}

}  // namespace wbmpkernel

WBMP_KERNEL_EXPORT void* hostAlloc(int32_t count, int32_t elementSize, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (count < 0 || elementSize < 0) return nullptr;
    // Sizes are 32-bit values: a product beyond them is refused, not wrapped.
    const int64_t bytes = int64_t{count} * elementSize;
    if (bytes > INT32_MAX) return nullptr;
    return wbmpkernel::allocateBlock(static_cast<size_t>(bytes));
}

WBMP_KERNEL_EXPORT int32_t hostFree(void* block, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    wbmpkernel::freeBlock(block);
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t hostFill(void* destination, int32_t value, int32_t count) {
    if (destination == nullptr || count <= 0) return ResultOk;
    uint8_t* bytes = static_cast<uint8_t*>(destination);
    if (count <= 16) {
        // The loader clears its row buffer before every row: a call to
        // memset would cost more than the bytes of a narrow row.
        for (int32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value);
        return ResultOk;
    }
    memset(destination, value & 0xFF, static_cast<size_t>(count));
    return ResultOk;
}

WBMP_KERNEL_EXPORT int64_t kernelLiveBlockCount(void) {
    return liveBlocks.load(std::memory_order_relaxed);
}
