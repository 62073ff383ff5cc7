// SPDX-License-Identifier: MIT
// Names for files that are not paths (WbmpKernelFiles.h): a registry of
// entries under one lock, consulted only by hostOpen and the names API, so
// reads and writes never touch it.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostInterface.h"
#include "KernelInternal.h"
#include "KernelNames.h"
#include "KernelPlatform.h"
#include "WbmpKernelFiles.h"

namespace wbmpkernel {
namespace {

// The leading 0x01 byte is what isKernelName tests, so every generated name must keep it. A name
// is this prefix, a kind and a token: the seventh one given out, if for memory, ends in "mem-7".
const char kNamePrefix[] = "\x01wbmp-kernel:";

// One registered name. The kind decides which fields count: fd and base for a descriptor, bytes
// and size for memory, sink for a sink. Fields are filled in before enter links the entry, since
// other threads can find it from then on.
struct NameEntry {
    char name[KernelNameBytes];
    NameKind kind;
    NativeFile fd;
    int64_t base;
    const uint8_t* bytes;
    size_t size;
    // The entry owns one reference, given back by kernelForgetName.
    MemorySink* sink;
    NameEntry* next;
};

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
NameEntry* registry = nullptr;
uint64_t lastToken = 0;  // under registryLock

// Finds an entry; the caller holds registryLock.
NameEntry* findEntry(const char* name) {
    for (NameEntry* entry = registry; entry != nullptr; entry = entry->next) {
        if (strncmp(entry->name, name, KernelNameBytes) == 0) return entry;
    }
    return nullptr;
}

// Gives `entry` a fresh name, copies it to `name` and enters it.
void enter(NameEntry* entry, const char* kind, char* name) {
    pthread_mutex_lock(&registryLock);
    // Tokens only go up, so a forgotten name is not handed out again for a later file.
    const unsigned long long token = ++lastToken;
    snprintf(entry->name, sizeof entry->name, "%s%s%llu", kNamePrefix, kind, token);
    entry->next = registry;
    registry = entry;
    pthread_mutex_unlock(&registryLock);
    memcpy(name, entry->name, KernelNameBytes);
}

NameEntry* newEntry(NameKind kind) {
    NameEntry* entry = static_cast<NameEntry*>(calloc(1, sizeof(NameEntry)));
    if (entry != nullptr) {
        entry->kind = kind;
        // Zero is a valid descriptor and a valid offset, so the cleared values cannot mean "none"
        // here.
        entry->fd = kNoFile;
        entry->base = -1;
    }
    return entry;
}

// Every sink block starts with this header just before its bytes: the
// length of its mapping, or 0 for a block from the heap.
struct alignas(16) BlockHeader {
    size_t mapped;
    size_t unused;
};

const size_t kMappedAbove = size_t{1} << 20;   // larger blocks are mappings
const size_t kHugePage = size_t{2} << 20;
const size_t kMappingLead = 4096;              // the header's page before the bytes

// Works only for a pointer to the first byte of a sink block; null must be ruled out before the
// call.
BlockHeader* headerOf(void* bytes) { return static_cast<BlockHeader*>(bytes) - 1; }

size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// The result points past the header, so it must go to freeSinkBlock, not to free.
void* newSinkBlock(size_t size) {
    BlockHeader* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + (size > 0 ? size : 1)));
    if (header == nullptr) return nullptr;
    header->mapped = 0;
    return header + 1;
}

void freeSinkBlock(void* bytes) {
    if (bytes == nullptr) return;
    BlockHeader* header = headerOf(bytes);
    if (header->mapped != 0) {
        // The mapping begins a full lead page before the bytes, although the header fills only the
        // last 16 bytes of that page.
        unmapPages(static_cast<uint8_t*>(bytes) - kMappingLead, header->mapped);
    } else {
        free(header);
    }
}

// Capacity doubles from at least 4096: an empty sink asked for 5000 bytes gets 8192. On failure
// the sink keeps its old block, size and capacity, so what was written so far survives.
bool growSinkBlock(MemorySink* sink, size_t end) {
    if (end <= sink->capacity) return true;
    size_t capacity = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (capacity < end) {
        // Doubling past this point would wrap around, and the loop could then run forever.
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
    }
    // A mapped block never comes here: its capacity is already far above the limit and the search
    // starts from it. So realloc only sees null or a heap block.
    if (capacity <= kMappedAbove) {
        BlockHeader* old = sink->bytes != nullptr ? headerOf(sink->bytes) : nullptr;
        BlockHeader* grown = static_cast<BlockHeader*>(realloc(old, sizeof(BlockHeader) + capacity));
        if (grown == nullptr) return false;
        grown->mapped = 0;
        sink->bytes = reinterpret_cast<uint8_t*>(grown + 1);
        sink->capacity = capacity;
        return true;
    }
    // Mapped with room to grow, so that most saves never move their bytes.
    if (capacity < 16 * kMappedAbove) capacity = 16 * kMappedAbove;
    // A first mapping asks for 16 MiB plus the 4096-byte lead, which rounds up to 18 MiB. Capacity
    // becomes 18 MiB less 4096, so the next growth doubles that and maps 36 MiB.
    const size_t mapped = roundUp(capacity + kMappingLead, kHugePage);
    uint8_t* base;
    const bool wasMapped = sink->bytes != nullptr && headerOf(sink->bytes)->mapped != 0;
    if (wasMapped) {
        const size_t before = headerOf(sink->bytes)->mapped;
        // The used length counts the lead page too, because offsets are measured from the start of
        // the mapping and not from the sink's bytes.
        void* moved = growLazyPages(sink->bytes - kMappingLead, before, mapped, kMappingLead + sink->size);
        if (moved == nullptr) return false;
        base = static_cast<uint8_t*>(moved);
    } else {
        void* made = mapLazyPages(mapped);
        if (made == nullptr) return false;
        base = static_cast<uint8_t*>(made);
        if (sink->bytes != nullptr) {
            memcpy(base + kMappingLead, sink->bytes, sink->size);
            free(headerOf(sink->bytes));
        }
    }
    BlockHeader* header = reinterpret_cast<BlockHeader*>(base + kMappingLead) - 1;
    // Written after any move, since a grown mapping still carries its old length in the header and
    // freeSinkBlock would unmap only that much.
    header->mapped = mapped;
    sink->bytes = base + kMappingLead;
    sink->capacity = mapped - kMappingLead;
    return true;
}

bool resolveKernelName(const char* name, ResolvedName* resolved) {
    memset(resolved, 0, sizeof *resolved);
    resolved->fd = kNoFile;
    pthread_mutex_lock(&registryLock);
    const NameEntry* entry = findEntry(name);
    bool found = entry != nullptr;
    if (found) {
        resolved->kind = entry->kind;
        resolved->base = entry->base;
        resolved->bytes = entry->bytes;
        resolved->size = entry->size;
        if (entry->kind == NameDescriptor) {
            // Duplicated under the lock: the caller may close fd right after
            // forgetting the name.
            resolved->fd = duplicateFile(entry->fd);
            found = resolved->fd != kNoFile;
        } else if (entry->kind == NameSink) {
            // Relaxed order is enough: the entry is still linked, so the registry's own reference
            // keeps the count above zero while the lock is held.
            entry->sink->references.fetch_add(1, std::memory_order_relaxed);
            resolved->sink = entry->sink;
        }
    } else {
        errno = ENOENT;
    }
    pthread_mutex_unlock(&registryLock);
    return found;
}

void releaseSink(MemorySink* sink) {
    // Acquire and release order lets the thread that drops the last reference see the other
    // holders' writes before it frees the block.
    if (sink->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        freeSinkBlock(sink->bytes);
        free(sink);
    }
}

}  // namespace wbmpkernel

using namespace wbmpkernel;

namespace {

// The file is not duplicated until an open resolves the name, so the caller must keep it open
// until then.
int32_t nameFile(NativeFile file, char* name) {
    NameEntry* entry = newEntry(NameDescriptor);
    if (entry == nullptr) return ErrorNoMemory;
    entry->fd = file;
    // Where the file stands now is position 0 of its handles; a pipe or a
    // terminal has no offset.
    const int64_t at = seekFile(file, 0, 1);
    entry->base = at >= 0 ? at : -1;
    enter(entry, "fd-", name);
    return ResultOk;
}

}  // namespace

#ifdef _WIN32
WBMP_KERNEL_EXPORT int32_t kernelNameHandle(void* handle, char* name) {
    const NativeFile file = reinterpret_cast<NativeFile>(handle);
    // Null, INVALID_HANDLE_VALUE and the pseudo handles are no file's.
    if (file <= 0 || name == nullptr) return ErrorBadFormat;
    return nameFile(file, name);
}
#else
WBMP_KERNEL_EXPORT int32_t kernelNameDescriptor(int fd, char* name) {
    if (fd < 0 || name == nullptr) return ErrorBadFormat;
    return nameFile(fd, name);
}
#endif

// Only the pointer is stored, so the bytes must stay valid while the name can be opened. Null is
// accepted when size is 0.
WBMP_KERNEL_EXPORT int32_t kernelNameMemory(const void* bytes, size_t size, char* name) {
    if (name == nullptr || (bytes == nullptr && size > 0)) return ErrorBadFormat;
    NameEntry* entry = newEntry(NameMemory);
    if (entry == nullptr) return ErrorNoMemory;
    entry->bytes = static_cast<const uint8_t*>(bytes);
    entry->size = size;
    enter(entry, "mem-", name);
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t kernelNameMemorySink(char* name) {
    if (name == nullptr) return ErrorBadFormat;
    NameEntry* entry = newEntry(NameSink);
    MemorySink* sink = static_cast<MemorySink*>(calloc(1, sizeof(MemorySink)));
    // Either allocation may have failed alone; free ignores the null one.
    if (entry == nullptr || sink == nullptr) {
        free(entry);
        free(sink);
        return ErrorNoMemory;
    }
    sink->references.store(1, std::memory_order_relaxed);
    entry->sink = sink;
    enter(entry, "sink-", name);
    return ResultOk;
}

// Moves the sink's block to the caller, who releases it with kernelFreeMemory. The name stays
// registered with an empty sink, so a second take with no writes between yields a fresh block and
// size 0.
WBMP_KERNEL_EXPORT int32_t kernelTakeMemorySink(const char* name, void** bytes, size_t* size) {
    if (name == nullptr || bytes == nullptr || size == nullptr) return ErrorBadFormat;
    pthread_mutex_lock(&registryLock);
    NameEntry* entry = findEntry(name);
    MemorySink* sink = entry != nullptr && entry->kind == NameSink ? entry->sink : nullptr;
    // Keeps the sink alive after the lock is dropped, even if another thread forgets the name
    // meanwhile.
    if (sink != nullptr) sink->references.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&registryLock);
    if (sink == nullptr) return ErrorBadFormat;

    int32_t result = ResultOk;
    if (sink->bytes == nullptr) {
        // An empty sink still gives a block the caller can free.
        *bytes = newSinkBlock(0);
        if (*bytes == nullptr) result = ErrorNoMemory;
        *size = 0;
    } else {
        *bytes = sink->bytes;
        *size = sink->size;
        sink->bytes = nullptr;
        sink->size = 0;
        sink->capacity = 0;
    }
    releaseSink(sink);
    return result;
}

WBMP_KERNEL_EXPORT void kernelFreeMemory(void* bytes) { freeSinkBlock(bytes); }

WBMP_KERNEL_EXPORT int32_t kernelForgetName(const char* name) {
    if (name == nullptr) return ErrorBadFormat;
    pthread_mutex_lock(&registryLock);
    // Walking the links rather than the entries lets the head and a middle entry be removed by the
    // same assignment.
    NameEntry** link = &registry;
    while (*link != nullptr && strncmp((*link)->name, name, KernelNameBytes) != 0) link = &(*link)->next;
    NameEntry* entry = *link;
    if (entry != nullptr) *link = entry->next;
    pthread_mutex_unlock(&registryLock);
    if (entry == nullptr) return ErrorBadFormat;
    // Handles still open on the sink hold their own references, so its bytes outlive the name
    // until the last one is released.
    if (entry->kind == NameSink) releaseSink(entry->sink);
    free(entry);
    return ResultOk;
}
