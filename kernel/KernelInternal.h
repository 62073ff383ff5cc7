// SPDX-License-Identifier: MIT
// Shared by the kernel's source units: the export marker and the kernel's
// own allocator, which the exported memory operations and the save
// callbacks both use.
#ifndef WBMP_KERNEL_INTERNAL_H
#define WBMP_KERNEL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
// The DLL's export table lists exactly what is marked.
#define WBMP_KERNEL_EXPORT extern "C" __declspec(dllexport)
// Windows places thread-local data by its own scheme.
#define WBMP_INITIAL_EXEC
#else
#define WBMP_KERNEL_EXPORT extern "C" __attribute__((visibility("default")))
// Reaching a thread's own record costs one load.
#define WBMP_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#endif

namespace wbmpkernel {

// A block of `bytes` bytes (a valid block for 0), or null; counted as live
// until freeBlock.
void* allocateBlock(size_t bytes);
void* allocateClearedBlock(size_t bytes);
void freeBlock(void* block);
// A cleared block of at least `bytes` for large bitmaps: an anonymous mapping
// aligned to 2 MiB and advised for huge pages, so filling 32 MiB of rows costs
// a few dozen page faults instead of thousands. `*mapped` receives the length
// to hand to freeMapping. Null when the system gives no memory.
void* allocateMapping(size_t bytes, size_t* mapped);
void freeMapping(void* block, size_t mapped);

// Bytes of one row of `width` one-bit pixels.
inline uint32_t rowBytesForWidth(uint32_t width) {
    return width / 8u + (width % 8u != 0 ? 1u : 0u);
}

}  // namespace wbmpkernel

#endif
