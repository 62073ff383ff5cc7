// SPDX-License-Identifier: MIT
// Shared by the kernel's source units: the export marker and the kernel's
// own allocator, which the exported memory operations and the save
// callbacks both use.
#ifndef WBMP_KERNEL_INTERNAL_H
#define WBMP_KERNEL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "HostInterface.h"

#ifdef _WIN32
// The DLL's export table lists exactly what is marked.
#define WBMP_KERNEL_EXPORT extern "C" __declspec(dllexport)
#else
#define WBMP_KERNEL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace wbmpkernel {

// A block of `bytes` bytes (a valid block for 0), or null; counted as live
// until freeBlock.
void* allocateBlock(size_t bytes);
void* allocateClearedBlock(size_t bytes);
void freeBlock(void* block);

// Records on the calling thread that a call broke rule `rule` of the
// kernel's use (KernelRule... of WbmpKernel.h); returns `result`.
int32_t refuse(int32_t rule, int32_t result = ErrorBadFormat);

// Bytes of one row of `width` one-bit pixels.
inline uint32_t rowBytesForWidth(uint32_t width) {
    return width / 8u + (width % 8u != 0 ? 1u : 0u);
}

}  // namespace wbmpkernel

#endif
