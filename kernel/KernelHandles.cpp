// SPDX-License-Identifier: MIT
// The handle table: hostOpen, hostClose, and the checks that every hostRead,
// hostWrite and hostSeek makes before the kind of file takes over
// (KernelFile.h).
//
// The table has kSlots slots, each with a generation that grows at every
// open of the slot. A handle is the slot's index plus its generation times
// kSlots, so a handle keeps its value for one open only: after its close
// the same number fails with EBADF, also once its slot holds a file opened
// later. Freed slots wait in a queue, so a slot comes back only after every
// other free one did. Opening and closing take the table's lock; the other
// operations compare the handle with its slot's `live` value (one atomic
// load) and then work on the slot's record without a lock: one thread at a
// time uses a handle, and a close while another thread is inside an
// operation on the same handle is the host's error (WbmpKernel.h).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "HostKernel.h"
#include "KernelFile.h"
#include "KernelInternal.h"
#include "KernelNames.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"

using wbmpkernel::FileHandle;
using wbmpkernel::kMaxPosition;

namespace {

const int32_t kSlotBits = 10;
const int32_t kSlots = 1 << kSlotBits;
// Handles are non-negative 32-bit values: 21 bits of generation.
const uint32_t kGenerationMask = (uint32_t{1} << (31 - kSlotBits)) - 1;

struct Slot {
    std::atomic<uint32_t> live;  // the handle open on this slot plus 1, or 0
    uint32_t generation;        // under tableLock
    FileHandle file;
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
Slot slots[kSlots];
// Free slots in the order they were freed; under tableLock.
int32_t freeQueue[kSlots];
int32_t freeHead = 0;
int32_t freeCount = -1;  // -1 until the first open fills the queue
std::atomic<int32_t> openHandles{0};

// A free slot, or -1 when all are taken; the caller holds tableLock.
int32_t takeSlot() {
    if (freeCount < 0) {
        for (int32_t i = 0; i < kSlots; ++i) freeQueue[i] = i;
        freeCount = kSlots;
    }
    if (freeCount == 0) return -1;
    const int32_t slot = freeQueue[freeHead];
    freeHead = (freeHead + 1) % kSlots;
    freeCount -= 1;
    return slot;
}

void giveSlotBack(int32_t slot) {
    pthread_mutex_lock(&tableLock);
    freeQueue[(freeHead + freeCount) % kSlots] = slot;
    freeCount += 1;
    pthread_mutex_unlock(&tableLock);
}

uint32_t liveValue(int32_t handle) { return static_cast<uint32_t>(handle) + 1; }

// The record behind an open handle, or null with errno EBADF.
inline FileHandle* lookUp(int32_t handle) {
    if (handle < 0) {
        errno = EBADF;
        return nullptr;
    }
    Slot& slot = slots[handle & (kSlots - 1)];
    if (slot.live.load(std::memory_order_acquire) != liveValue(handle)) {
        errno = EBADF;
        return nullptr;
    }
    return &slot.file;
}

// What hostOpen makes of a kernel name (WbmpKernelFiles.h); false with errno.
bool openKernelName(FileHandle* file, const char* name, int32_t mode) {
    const int32_t access = mode & HostOpenAccessMask;
    wbmpkernel::ResolvedName resolved;
    if (!wbmpkernel::resolveKernelName(name, access != HostOpenReadOnly, &resolved)) return false;
    switch (resolved.kind) {
    case wbmpkernel::NameDescriptor:
        return wbmpkernel::openDiskNamed(file, resolved.fd, resolved.base);
    case wbmpkernel::NameMemory:
        wbmpkernel::openMemoryRange(file, resolved.bytes, resolved.size);
        return true;
    case wbmpkernel::NameSink:
        // Created over, as a file would be truncated.
        wbmpkernel::openSink(file, resolved.sink, access != HostOpenReadOnly && (mode & HostOpenCreate) != 0);
        return true;
    }
    return false;
}

int closeRecord(FileHandle* file) {
    const int closed = file->kind == wbmpkernel::FileOnDisk ? wbmpkernel::closeDisk(file) : 0;
    const int error = errno;
    if (file->kind != wbmpkernel::FileOnDisk) wbmpkernel::closeMemory(file);
    if (file->report.report != nullptr) wbmpkernel::leaveReport(file->report);
    errno = error;
    return closed;
}

}  // namespace

WBMP_KERNEL_EXPORT int32_t hostOpen(const char* fileName, int32_t mode, int32_t permission) {
    if (fileName == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const int32_t access = mode & HostOpenAccessMask;
    if ((mode & ~(HostOpenAccessMask | HostOpenCreate)) != 0 || access == HostOpenAccessMask) {
        errno = EINVAL;
        return -1;
    }
    // The slot first: an open that the full table refuses must not have
    // created or truncated its file.
    pthread_mutex_lock(&tableLock);
    const int32_t slot = takeSlot();
    uint32_t generation = 0;
    if (slot >= 0) {
        generation = (slots[slot].generation + 1) & kGenerationMask;
        slots[slot].generation = generation;
    }
    pthread_mutex_unlock(&tableLock);
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }

    FileHandle* file = &slots[slot].file;
    memset(file, 0, sizeof *file);
    file->fd = wbmpkernel::kNoFile;
    file->size = -1;
    file->readable = access != HostOpenWriteOnly;
    file->writable = access != HostOpenReadOnly;
    // A save report counts the handles opened for writing inside it.
    if (file->writable) wbmpkernel::joinReport(&file->report);
    // Never the file system for a kernel name: it aliases no path.
    const bool opened = wbmpkernel::isKernelName(fileName) ? openKernelName(file, fileName, mode)
                                                           : wbmpkernel::openDiskPath(file, fileName, mode, permission);
    if (!opened) {
        const int error = errno;
        if (file->report.report != nullptr) wbmpkernel::leaveReport(file->report);
        giveSlotBack(slot);
        errno = error;
        return -1;
    }
    const int32_t handle = static_cast<int32_t>((generation << kSlotBits) | static_cast<uint32_t>(slot));
    openHandles.fetch_add(1, std::memory_order_relaxed);
    slots[slot].live.store(liveValue(handle), std::memory_order_release);
    return handle;
}

WBMP_KERNEL_EXPORT int32_t hostClose(int32_t handle) {
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    const int32_t slot = handle & (kSlots - 1);
    pthread_mutex_lock(&tableLock);
    const bool open = slots[slot].live.load(std::memory_order_relaxed) == liveValue(handle);
    if (open) slots[slot].live.store(0, std::memory_order_release);
    pthread_mutex_unlock(&tableLock);
    if (!open) {
        errno = EBADF;
        return -1;
    }
    openHandles.fetch_sub(1, std::memory_order_relaxed);
    // The last piece may take a while to write: outside the lock, and the
    // slot is free for another open only afterwards.
    const int closed = closeRecord(&slots[slot].file);
    const int error = errno;
    giveSlotBack(slot);
    errno = error;
    return closed == 0 ? 0 : -1;
}

bool wbmpkernel::positionInRange(int64_t target) {
    if (target < 0) {
        errno = EINVAL;
        return false;
    }
    if (target > kMaxPosition) {
        errno = EOVERFLOW;
        return false;
    }
    return true;
}

WBMP_KERNEL_EXPORT int32_t hostSeek(int32_t handle, int32_t offset, int32_t origin) {
    FileHandle* file = lookUp(handle);
    if (file == nullptr) return -1;
    int64_t base;
    switch (origin) {
    case HostSeekSet:
        base = 0;
        break;
    case HostSeekCurrent:
        base = file->position;
        break;
    case HostSeekEnd:
        if (file->kind == wbmpkernel::FileOnDisk && !file->regular) {
            const int64_t reached = wbmpkernel::seekDiskStreamEnd(file, offset);
            return reached < 0 ? -1 : static_cast<int32_t>(reached);
        }
        // A length beyond 31 bits is no length (kMaxPosition + 1).
        base = file->size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    const int64_t target = base + offset;
    if (!wbmpkernel::positionInRange(target)) return -1;
    if (file->kind == wbmpkernel::FileOnDisk && !wbmpkernel::moveDisk(file, target)) return -1;
    if (file->kind != wbmpkernel::FileOnDisk) file->position = target;
    return static_cast<int32_t>(file->position);
}

WBMP_KERNEL_EXPORT int32_t hostRead(int32_t handle, void* buffer, int32_t count) {
    FileHandle* file = lookUp(handle);
    if (file == nullptr) return -1;
    if (!file->readable) {
        errno = EBADF;
        return -1;
    }
    if (count < 0 || (buffer == nullptr && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    // Nothing lies beyond the 31-bit positions.
    int64_t wanted = count;
    if (file->position + wanted > kMaxPosition) wanted = kMaxPosition - file->position;
    uint8_t* destination = static_cast<uint8_t*>(buffer);
    if (file->kind == wbmpkernel::FileOnDisk) return wbmpkernel::readDisk(file, destination, wanted);
    return wbmpkernel::readMemory(file, destination, wanted);
}

WBMP_KERNEL_EXPORT int32_t hostWrite(int32_t handle, const void* buffer, int32_t count) {
    FileHandle* file = lookUp(handle);
    if (file == nullptr) return -1;
    if (!file->writable) {
        errno = EBADF;
        return -1;
    }
    if (count < 0 || (buffer == nullptr && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (file->position + count > kMaxPosition) {
        errno = EFBIG;
        if (file->report.report != nullptr) wbmpkernel::reportFailure(file->report, EFBIG);
        return -1;
    }
    // Nothing to write changes nothing, not even the length past the end.
    if (count == 0) return 0;
    const uint8_t* source = static_cast<const uint8_t*>(buffer);
    // Memory ranges open only for reading: a writable handle is a disk file or a sink.
    if (file->kind == wbmpkernel::FileOnDisk) return wbmpkernel::writeDisk(file, source, count);
    return wbmpkernel::writeSink(file, source, count);
}

WBMP_KERNEL_EXPORT int kernelLastErrno(void) { return errno; }

WBMP_KERNEL_EXPORT int32_t kernelOpenHandleCount(void) { return openHandles.load(std::memory_order_relaxed); }
