// SPDX-License-Identifier: MIT
// Names for files that are not paths (WbmpKernelFiles.h): a registry of
// entries under one lock, consulted only by hostOpen and the names API, so
// reads and writes never touch it.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "HostInterface.h"
#include "KernelInternal.h"
#include "KernelNames.h"
#include "KernelPlatform.h"
#include "WbmpKernel.h"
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

// Finds an entry; the caller holds registryLock.
NameEntry* findEntry(const char* name) {
    for (NameEntry* entry = registry; entry != nullptr; entry = entry->next) {
        if (strncmp(entry->name, name, KernelNameBytes) == 0) return entry;
    }
    return nullptr;
}

const int kTokenBytes = 16;

// Random bytes come from the system in blocks and go out 16 at a time, one
// system call for every 32 names; under registryLock. A child made by fork
// starts with an empty pool, so that it never gives the names its parent
// gives next.
const size_t kPoolBytes = 512;
uint8_t pool[kPoolBytes];
size_t poolLeft = 0;

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;
void emptyPoolInChild() { poolLeft = 0; }
void addForkHandler() { pthread_atfork(nullptr, nullptr, emptyPoolInChild); }
#endif

// A fresh token; false when the system gives no random bytes. The caller
// holds registryLock.
bool takeToken(uint8_t* token) {
    if (poolLeft < kTokenBytes) {
        if (!randomBytes(pool, kPoolBytes)) return false;
        poolLeft = kPoolBytes;
    }
    poolLeft -= kTokenBytes;
    memcpy(token, pool + poolLeft, kTokenBytes);
    memset(pool + poolLeft, 0, kTokenBytes);
    return true;
}

// Gives `entry` a fresh name, copies it to `name` and enters it. The token
// is unpredictable (the system's random source), so a name cannot be
// guessed from another one. False when the system gives no random bytes.
bool enter(NameEntry* entry, const char* kind, char* name) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    pthread_once(&forkHandlerOnce, addForkHandler);
#endif
    static const char kDigits[] = "0123456789abcdef";
    const size_t prefix = strlen(kNamePrefix) + strlen(kind);
    memset(entry->name, 0, sizeof entry->name);
    memcpy(entry->name, kNamePrefix, strlen(kNamePrefix));
    memcpy(entry->name + strlen(kNamePrefix), kind, strlen(kind));
    pthread_mutex_lock(&registryLock);
    bool fresh = false;
    while (!fresh) {
        uint8_t token[kTokenBytes];
        if (!takeToken(token)) break;
        for (int i = 0; i < kTokenBytes; ++i) {
            entry->name[prefix + 2 * i] = kDigits[token[i] >> 4];
            entry->name[prefix + 2 * i + 1] = kDigits[token[i] & 15];
        }
        fresh = findEntry(entry->name) == nullptr;
    }
    if (fresh) {
        entry->next = registry;
        registry = entry;
    }
    pthread_mutex_unlock(&registryLock);
    if (fresh) memcpy(name, entry->name, KernelNameBytes);
    return fresh;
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

// Drops a reference; the caller holds registryLock. True when it was the
// last: the caller frees the sink after the lock.
bool dropReference(MemorySink* sink) { return --sink->references == 0; }

void freeSink(MemorySink* sink) {
    free(sink->bytes);
    free(sink);
}

}  // namespace

bool resolveKernelName(const char* name, bool writing, ResolvedName* resolved) {
    memset(resolved, 0, sizeof *resolved);
    resolved->fd = kNoFile;
    pthread_mutex_lock(&registryLock);
    const NameEntry* entry = findEntry(name);
    bool found = entry != nullptr;
    if (!found) {
        refuse(KernelRuleUnknownName);
        errno = ENOENT;
    } else if (entry->kind == NameMemory && writing) {
        refuse(KernelRuleMemoryReadOnly);
        errno = EACCES;
        found = false;
    } else if (entry->kind == NameSink) {
        MemorySink* sink = entry->sink;
        // One writer, and no reader beside it.
        if (sink->writer || (writing && sink->readers > 0)) {
            refuse(KernelRuleSinkInUse);
            errno = EBUSY;
            found = false;
        } else {
            sink->references += 1;
            if (writing) {
                sink->writer = true;
            } else {
                sink->readers += 1;
            }
        }
    }
    if (found) {
        resolved->kind = entry->kind;
        resolved->base = entry->base;
        resolved->bytes = entry->bytes;
        resolved->size = entry->size;
        resolved->sink = entry->sink;
        if (entry->kind == NameDescriptor) {
            // Duplicated under the lock: the caller may close fd right after
            // forgetting the name.
            resolved->fd = duplicateFile(entry->fd);
            found = resolved->fd != kNoFile;
        }
    }
    pthread_mutex_unlock(&registryLock);
    return found;
}

void releaseSink(MemorySink* sink, bool writing) {
    pthread_mutex_lock(&registryLock);
    if (writing) {
        sink->writer = false;
    } else {
        sink->readers -= 1;
    }
    const bool last = dropReference(sink);
    pthread_mutex_unlock(&registryLock);
    if (last) freeSink(sink);
}

}  // namespace wbmpkernel

using namespace wbmpkernel;

namespace {

int32_t nameFile(NativeFile file, char* name) {
    NameEntry* entry = newEntry(NameDescriptor);
    if (entry == nullptr) return ErrorNoMemory;
    entry->fd = file;
    // Where the file stands now is position 0 of its handles; a pipe or a
    // terminal has no offset.
    const int64_t at = seekFile(file, 0, 1);
    entry->base = at >= 0 ? at : -1;
    if (!enter(entry, "fd-", name)) {
        free(entry);
        return ErrorNoMemory;
    }
    return ResultOk;
}

// A name by value from a function that writes it into a buffer.
template <typename Make>
KernelName nameByValue(Make make) {
    KernelName name;
    memset(&name, 0, sizeof name);
    name.result = make(name.text);
    if (name.result != ResultOk) name.text[0] = '\0';
    return name;
}

}  // namespace

#ifdef _WIN32
WBMP_KERNEL_EXPORT int32_t kernelNameHandle(void* handle, char name[KernelNameBytes]) {
    const NativeFile file = reinterpret_cast<NativeFile>(handle);
    // Null, INVALID_HANDLE_VALUE and the pseudo handles are no file's.
    if (name == nullptr) return refuse(KernelRuleNullArgument);
    if (file <= 0) return refuse(KernelRuleBadDescriptor);
    return nameFile(file, name);
}
#else
WBMP_KERNEL_EXPORT int32_t kernelNameDescriptor(int fd, char name[KernelNameBytes]) {
    if (name == nullptr) return refuse(KernelRuleNullArgument);
    if (fd < 0) return refuse(KernelRuleBadDescriptor);
    return nameFile(fd, name);
}
#endif

WBMP_KERNEL_EXPORT int32_t kernelNameMemory(const void* bytes, size_t size, char name[KernelNameBytes]) {
    if (name == nullptr || (bytes == nullptr && size > 0)) return refuse(KernelRuleNullArgument);
    NameEntry* entry = newEntry(NameMemory);
    if (entry == nullptr) return ErrorNoMemory;
    entry->bytes = static_cast<const uint8_t*>(bytes);
    entry->size = size;
    if (!enter(entry, "mem-", name)) {
        free(entry);
        return ErrorNoMemory;
    }
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t kernelNameMemorySink(char name[KernelNameBytes]) {
    if (name == nullptr) return refuse(KernelRuleNullArgument);
    NameEntry* entry = newEntry(NameSink);
    MemorySink* sink = static_cast<MemorySink*>(calloc(1, sizeof(MemorySink)));
    if (entry == nullptr || sink == nullptr) {
        free(entry);
        free(sink);
        return ErrorNoMemory;
    }
    sink->references = 1;
    entry->sink = sink;
    if (!enter(entry, "sink-", name)) {
        free(entry);
        free(sink);
        return ErrorNoMemory;
    }
    return ResultOk;
}

#ifdef _WIN32
WBMP_KERNEL_EXPORT KernelName kernelHandleName(void* handle) {
    return nameByValue([handle](char* name) { return kernelNameHandle(handle, name); });
}
#else
WBMP_KERNEL_EXPORT KernelName kernelDescriptorName(int fd) {
    return nameByValue([fd](char* name) { return kernelNameDescriptor(fd, name); });
}
#endif

WBMP_KERNEL_EXPORT KernelName kernelMemoryName(const void* bytes, size_t size) {
    return nameByValue([bytes, size](char* name) { return kernelNameMemory(bytes, size, name); });
}

WBMP_KERNEL_EXPORT KernelName kernelMemorySinkName(void) {
    return nameByValue([](char* name) { return kernelNameMemorySink(name); });
}

WBMP_KERNEL_EXPORT int32_t kernelTakeMemorySink(const char* name, void** bytes, size_t* size) {
    if (name == nullptr || bytes == nullptr || size == nullptr) return refuse(KernelRuleNullArgument);
    // An empty sink still gives a block the caller can free.
    void* empty = malloc(1);
    if (empty == nullptr) return ErrorNoMemory;
    pthread_mutex_lock(&registryLock);
    NameEntry* entry = findEntry(name);
    MemorySink* sink = entry != nullptr && entry->kind == NameSink ? entry->sink : nullptr;
    // Not while a handle is open on it: a writer's bytes are not complete,
    // and a reader reads them in place.
    const bool takeable = sink != nullptr && !sink->writer && sink->readers == 0;
    const int32_t rule = entry == nullptr ? KernelRuleUnknownName : sink == nullptr ? KernelRuleNotASink
                                                                                   : KernelRuleSinkInUse;
    if (takeable) {
        *bytes = sink->bytes != nullptr ? sink->bytes : empty;
        *size = sink->size;
        sink->bytes = nullptr;
        sink->size = 0;
        sink->capacity = 0;
    }
    pthread_mutex_unlock(&registryLock);
    if (!takeable || *bytes != empty) free(empty);
    return takeable ? ResultOk : refuse(rule);
}

WBMP_KERNEL_EXPORT void kernelFreeMemory(void* bytes) { free(bytes); }

WBMP_KERNEL_EXPORT int32_t kernelForgetName(const char* name) {
    if (name == nullptr) return refuse(KernelRuleNullArgument);
    pthread_mutex_lock(&registryLock);
    NameEntry** link = &registry;
    while (*link != nullptr && strncmp((*link)->name, name, KernelNameBytes) != 0) link = &(*link)->next;
    NameEntry* entry = *link;
    if (entry != nullptr) *link = entry->next;
    const bool lastSinkReference = entry != nullptr && entry->kind == NameSink && dropReference(entry->sink);
    pthread_mutex_unlock(&registryLock);
    if (entry == nullptr) return refuse(KernelRuleUnknownName);
    if (lastSinkReference) freeSink(entry->sink);
    free(entry);
    return ResultOk;
}
