// SPDX-License-Identifier: MIT
// The kernel's name registry, shared by the names API and hostOpen: what a
// name beginning with 0x01 stands for.
#ifndef WBMP_KERNEL_NAMES_H
#define WBMP_KERNEL_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "KernelPlatform.h"

namespace wbmpkernel {

// A growable in-memory file. The registry holds one reference while the
// name lives, each open handle another; the last release frees it.
struct MemorySink {
    std::atomic<int32_t> references;
    uint8_t* bytes;  // a sink block (growSinkBlock), or null while empty
    size_t size;
    size_t capacity;
};

// Makes room in the sink's block for `end` bytes; false when the system
// gives no memory. Small blocks come from the heap; large ones are mappings
// advised for huge pages, so that a large save into memory pays a few page
// faults, not one per 4 KiB.
bool growSinkBlock(MemorySink* sink, size_t end);
// A sink block of `size` bytes (at least one), or null.
void* newSinkBlock(size_t size);
// Frees a sink block; null does nothing.
void freeSinkBlock(void* bytes);

enum NameKind { NameDescriptor, NameMemory, NameSink };

// What hostOpen gets for a known name.
struct ResolvedName {
    NameKind kind;
    NativeFile fd;         // NameDescriptor: a fresh duplicate (close-on-exec) for the handle
    int64_t base;          // NameDescriptor: the descriptor's offset when named, or -1 (no offset)
    const uint8_t* bytes;  // NameMemory
    size_t size;           // NameMemory
    MemorySink* sink;      // NameSink: one reference for the handle
};

inline bool isKernelName(const char* name) { return name[0] == '\x01'; }

// Resolves a kernel name for an open; false with errno (ENOENT for an
// unknown name, or what dup gave) when there is nothing to open.
bool resolveKernelName(const char* name, ResolvedName* resolved);

// Drops one reference to a sink; the last frees it.
void releaseSink(MemorySink* sink);

}  // namespace wbmpkernel

#endif
