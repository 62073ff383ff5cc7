// SPDX-License-Identifier: MIT
// The kernel's name registry, shared by the names API and hostOpen: what a
// name beginning with 0x01 stands for.
#ifndef WBMP_KERNEL_NAMES_H
#define WBMP_KERNEL_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "KernelPlatform.h"

namespace wbmpkernel {

// A growable in-memory file. The registry holds one reference while the
// name lives, each open handle another; the last release frees it. One
// handle writes it at a time, and none reads it then: a handle opened for
// writing is its only one. All counts are under the registry's lock.
struct MemorySink {
    int32_t references;
    int32_t readers;  // handles open for reading only
    bool writer;      // a handle open for writing
    uint8_t* bytes;   // from malloc, or null while empty
    size_t size;
    size_t capacity;
};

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

// Resolves a kernel name for an open, for writing or not; false with errno
// when there is nothing to open: ENOENT for an unknown name, EACCES for a
// memory range opened for writing, EBUSY for a sink that another handle
// writes (or that others read, for a writer), or what dup gave.
bool resolveKernelName(const char* name, bool writing, ResolvedName* resolved);

// A sink handle closed: drops its reference; the last frees the sink.
void releaseSink(MemorySink* sink, bool writing);

}  // namespace wbmpkernel

#endif
