// SPDX-License-Identifier: MIT
// The kernel's file operations: hostOpen, hostClose, hostSeek, hostRead and
// hostWrite over the system's files (KernelPlatform.h: POSIX descriptors,
// or Win32 handles).
//
// Handles index a fixed table. Opening and closing take the table's lock;
// every other operation only loads the handle's entry and announces it in a
// hazard slot of its thread, so operations on different handles run in
// parallel without a shared lock or an atomic read-modify-write. One handle
// is used by one thread at a time (the filter never shares one between
// calls); a close from another thread while an operation is under way
// fails that operation with EBADF and never frees what it uses.
//
// A small file read whole serves the same thread's next read-only open of
// the same name while a stat shows the very same file (see SmallFile).
//
// Each handle keeps its own position. Regular files are accessed with
// pread/pwrite at that position (ReadFile/WriteFile at an offset on
// Windows), so a seek is a pure bookkeeping step and no lseek is ever
// needed; other files (devices, FIFOs) are read and written sequentially,
// and a seek outside what is buffered goes to lseek, which a FIFO refuses.
//
// Readable handles buffer reads (kReadBufferBytes): the filter's one-byte
// header reads and its one read per row are served from memory, and a read
// of a whole buffer or more goes straight into the caller's memory. Writes
// go straight through, so what hostWrite reports is what the file received;
// only handles opened inside a save report of their thread gather writes in
// pieces of kWriteBufferBytes, and every failure of a piece, of the last
// piece at the close or of the close itself reaches that report.
//
// A name beginning with 0x01 is the kernel's own (KernelNames.cpp) and never
// reaches the file system: a named descriptor is used through a duplicate,
// written with write(2) from where it stands and read with pread from where
// it stood when named (regular files); memory files and sinks are served
// from their bytes.
//
// Positions are limited to 31 bits: a seek that would leave 0..INT32_MAX
// fails, a regular file of 2 GiB or more has no length (its seek to the end
// fails), reads stop at INT32_MAX and writes beyond it are refused.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "HostKernel.h"
#include "KernelInternal.h"
#include "KernelNames.h"
#include "KernelPlatform.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"

using wbmpkernel::closeFile;
using wbmpkernel::FileStatus;
using wbmpkernel::kNoFile;
using wbmpkernel::NativeFile;

namespace {

const int32_t kHandleCount = 1024;
const int32_t kReadBufferBytes = 64 * 1024;
const int32_t kWriteBufferBytes = 256 * 1024;
const int64_t kMaxPosition = INT32_MAX;

enum FileKind {
    FileOnDisk,     // a descriptor: opened by path, or a named descriptor
    FileInMemory,   // a named byte range, read-only
    FileInSink      // a named growable block
};

// The save report of one thread (kernelBeginWriteReport). `generation`
// tells brackets apart, so a handle counts only for the one it was opened in.
struct WriteReport {
    bool active;
    uint64_t generation;
    int firstError;
    int32_t unsettled;  // handles of this bracket not yet closed
};
thread_local WriteReport threadReport;

struct FileHandle {
    FileKind kind;
    NativeFile fd;
    bool readable;
    bool writable;
    bool regular;      // pread/pwrite at `position`; `size` is known
    bool named;        // a named descriptor: written with write(2) from
                       // where it stands; other files never lseek
    int64_t base;      // file offset of position 0 (named regular files)
    const uint8_t* memory;  // FileInMemory: the bytes
    wbmpkernel::MemorySink* sink;  // FileInSink
    WriteReport* report;    // the bracket this handle reports to, or null
    uint64_t reportGeneration;
    int64_t position;  // where the next read or write starts
    int64_t size;      // regular files: the length as this handle knows it
    int64_t streamPosition;  // other files: the descriptor's own offset
    uint8_t* buffer;         // readable handles: kReadBufferBytes bytes
    int64_t bufferStart;     // file offset of buffer[0]
    int32_t bufferLength;    // valid bytes in buffer; 0 when empty
    FileHandle* nextParked;  // closed while in use (see freeParked)
    // Buffered writes (handles opened for writing inside a save report):
    // writeLength bytes for the file from writeStart, written in large pieces.
    uint8_t* writeBuffer;
    int64_t writeStart;
    int32_t writeLength;
    int writeError;  // the first failure of a piece; later writes fail with it
    // Read-only regular files opened by path: who the file was at the open,
    // so that a small one read whole can serve this thread's next open of it.
    const char* path;   // the name given to hostOpen (valid during the open call only)
    bool reusable;
    FileStatus identity;
    bool served;        // read whole from the thread's small file, no descriptor
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<FileHandle*> table[kHandleCount];
std::atomic<int32_t> openHandles{0};
// Entries in the table plus slots held by opens under way; tableLock guards it.
int32_t slotsTaken = 0;

// A slot of the table held for an open under way, taken before open(2)
// runs: an open that the full table refuses must not have created or
// truncated its file first. Released unless the open stores its handle.
struct SlotReservation {
    bool held = false;
    bool take() {
        pthread_mutex_lock(&tableLock);
        held = slotsTaken < kHandleCount;
        if (held) ++slotsTaken;
        pthread_mutex_unlock(&tableLock);
        return held;
    }
    ~SlotReservation() {
        if (!held) return;
        pthread_mutex_lock(&tableLock);
        --slotsTaken;
        pthread_mutex_unlock(&tableLock);
    }
};

// ---- Handles in use and their release ---------------------------------------
//
// A handle closed on one thread while another thread is inside an operation
// on it must not be freed under that operation. Each thread announces the
// handle record it works on in a hazard slot of its own; hostClose takes the
// record out of the table, and frees it only when no hazard names it;
// otherwise it parks the record, and the last thread to leave it frees it
// (an operation under way then fails with EBADF). A thread's announcement
// stays after its operation, so the next operation on the same handle only
// checks that the record is still in the table; it moves on when the thread
// uses another handle or ends, and a parked record is freed then.
//
// No atomic read-modify-write on that path: the thread that opened a
// handle (its owner) announces with plain stores, and a close from another
// thread pays for that with a process-wide barrier (membarrier), which
// makes the owner's stores visible. Other threads, and every thread where
// the system has no such barrier, announce with a full fence.

// A small file this thread read whole, kept to serve its next open of the
// same name (once): the load's open right after the host's query.
// It serves only while a fresh stat of the name shows the very same file
// (device, inode, size, modification and change times), and is kept only
// when the file's change time lies far enough before the read that any
// later change must show in those times.
const int32_t kSmallFileBytes = 32 * 1024;
const size_t kSmallFileName = 1024;

struct SmallFile {
    bool valid;
    const void* pending;  // the handle that is to fill it, until it has
    char name[kSmallFileName];
    FileStatus identity;
    int32_t length;
    uint8_t bytes[kSmallFileBytes];
};

struct alignas(64) HazardRecord {
    std::atomic<FileHandle*> hazard;
    std::atomic<bool> taken;
    HazardRecord* next;  // in hazardRecords, never removed
    SmallFile* smallFile;  // used by the record's thread only; kept with the record
};

std::atomic<HazardRecord*> hazardRecords{nullptr};
std::atomic<HazardRecord*> slotOwner[kHandleCount];  // the opener's record of the handle in the table
bool asymmetricBarrier = false;  // membarrier is registered; set before any thread uses a handle

pthread_mutex_t parkedLock = PTHREAD_MUTEX_INITIALIZER;
FileHandle* parked = nullptr;  // closed records still in use, under parkedLock
std::atomic<int32_t> parkedCount{0};

__attribute__((constructor)) void registerBarrier() { asymmetricBarrier = wbmpkernel::registerAsymmetricBarrier(); }

// Makes every other thread's earlier stores visible to this thread's later loads.
void barrierForAllThreads() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!asymmetricBarrier) return;  // then every announcement carries its own fence
    wbmpkernel::asymmetricBarrier();
}

// The calling thread's record: taken on first use, given back at its exit
// (recordKey's destructor). Initial-exec, so that reaching it costs one load.
WBMP_INITIAL_EXEC thread_local HazardRecord* threadRecord = nullptr;
pthread_key_t recordKey;
pthread_once_t recordKeyOnce = PTHREAD_ONCE_INIT;

void freeParked();
std::atomic<int32_t>& parkedRecords();

void giveRecordBack(void* value) {
    HazardRecord* record = static_cast<HazardRecord*>(value);
    record->hazard.store(nullptr, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // What this thread was the last to announce may wait to be freed.
    if (parkedRecords().load(std::memory_order_relaxed) > 0) freeParked();
    record->taken.store(false, std::memory_order_release);
}

void makeRecordKey() {
    if (pthread_key_create(&recordKey, giveRecordBack) != 0) recordKey = static_cast<pthread_key_t>(-1);
}

HazardRecord* takeRecord() {
    for (HazardRecord* r = hazardRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool expected = false;
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return r;
        }
    }
    // Records are never freed: aligned by hand within a plain block.
    void* block = malloc(sizeof(HazardRecord) + alignof(HazardRecord));
    if (block == nullptr) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    HazardRecord* r = reinterpret_cast<HazardRecord*>((at + alignof(HazardRecord) - 1) & ~uintptr_t{alignof(HazardRecord) - 1});
    new (r) HazardRecord();
    r->hazard.store(nullptr, std::memory_order_relaxed);
    r->taken.store(true, std::memory_order_relaxed);
    HazardRecord* head = hazardRecords.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!hazardRecords.compare_exchange_weak(head, r, std::memory_order_acq_rel));
    return r;
}

__attribute__((noinline)) HazardRecord* firstRecord() {
    pthread_once(&recordKeyOnce, makeRecordKey);
    HazardRecord* record = takeRecord();
    if (record == nullptr) return nullptr;
    // Without a key the record stays taken when the thread ends (a leak of
    // one small record, never a fault).
    if (recordKey != static_cast<pthread_key_t>(-1)) pthread_setspecific(recordKey, record);
    threadRecord = record;
    return record;
}

inline HazardRecord* myRecord() {
    HazardRecord* r = threadRecord;
    if (__builtin_expect(r == nullptr, 0)) r = firstRecord();
    return r;
}

bool announced(const FileHandle* file) {
    for (HazardRecord* r = hazardRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r->hazard.load(std::memory_order_seq_cst) == file) return true;
    }
    return false;
}

// What a pinned operation needs to leave its handle again.
struct Pin {
    HazardRecord* record;
};

// The record behind `handle`, announced by this thread, or null with errno
// EBADF (ENOMEM when the thread has no hazard record).
void freeParked();

// Announces the record now in the table for `handle` (the first use of a
// handle on this thread, or after another); null with errno EBADF when there
// is none. A record announced before and left for this one may be parked.
__attribute__((noinline)) FileHandle* announceHandle(int32_t handle, HazardRecord* record, Pin* pin) {
    FileHandle* const before = record->hazard.load(std::memory_order_relaxed);
    FileHandle* file = table[handle].load(std::memory_order_acquire);
    for (;;) {
        if (file == nullptr) break;
        record->hazard.store(file, std::memory_order_relaxed);
        // The owner's announcement needs no fence of its own: a close from
        // elsewhere raises the process-wide barrier (slotOwner is set only
        // where the system has one).
        const bool owner = slotOwner[handle].load(std::memory_order_relaxed) == record;
        if (owner) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        FileHandle* again = table[handle].load(std::memory_order_acquire);
        if (again == file) {
            // Still in the table, so the owner read above was this record's
            // (slotOwner changes only while the slot is empty) unless the
            // slot was reopened in between by another thread.
            if (!owner || slotOwner[handle].load(std::memory_order_relaxed) == record) break;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            again = table[handle].load(std::memory_order_acquire);
            if (again == file) break;
        }
        file = again;
    }
    if (file == nullptr) {
        record->hazard.store(nullptr, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        errno = EBADF;
    }
    // The record announced before may have been closed meanwhile.
    if (before != nullptr && before != file && parkedCount.load(std::memory_order_relaxed) > 0) {
        const int saved = errno;
        freeParked();
        errno = saved;
    }
    (void)pin;
    return file;
}

// The record behind `handle`, announced by this thread, or null with errno
// EBADF (ENOMEM when the thread has no hazard record). The announcement
// stays after the operation, so that the next one on the same handle only
// checks that it is still in the table.
inline __attribute__((always_inline)) FileHandle* pinHandle(int32_t handle, Pin* pin) {
    if (handle < 0 || handle >= kHandleCount) {
        errno = EBADF;
        return nullptr;
    }
    HazardRecord* record = myRecord();
    if (record == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pin->record = record;
    FileHandle* file = table[handle].load(std::memory_order_acquire);
    if (__builtin_expect(file != nullptr && file == record->hazard.load(std::memory_order_relaxed), 1)) return file;
    return announceHandle(handle, record, pin);
}

int destroyHandle(FileHandle* file);

std::atomic<int32_t>& parkedRecords() { return parkedCount; }

// Frees the parked records that no thread announces any more.
void freeParked() {
    pthread_mutex_lock(&parkedLock);
    FileHandle** link = &parked;
    while (*link != nullptr) {
        FileHandle* file = *link;
        if (announced(file)) {
            link = &file->nextParked;
        } else {
            *link = file->nextParked;
            parkedCount.fetch_sub(1, std::memory_order_relaxed);
            destroyHandle(file);
        }
    }
    pthread_mutex_unlock(&parkedLock);
}

// Leaves the handle; false when it was closed meanwhile (the operation then
// reports EBADF), in which case a parked record may be freed here.
inline __attribute__((always_inline)) bool unpinHandle(int32_t handle, FileHandle* file, const Pin& pin) {
    if (__builtin_expect(table[handle].load(std::memory_order_acquire) == file, 1)) return true;
    pin.record->hazard.store(nullptr, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int saved = errno;
    freeParked();
    errno = saved;
    return false;
}

// Closes a descriptor without disturbing errno.
void closeQuietly(NativeFile fd) {
    const int saved = errno;
    closeFile(fd);
    errno = saved;
}

void releaseHandle(FileHandle* file) {
    if (file->sink != nullptr) wbmpkernel::releaseSink(file->sink);
    free(file->writeBuffer);
    if (file->kind != FileInMemory) free(file->buffer);
    free(file);
}

// Whether `file` was opened inside the bracket now open on this thread.
bool inThisReport(const FileHandle* file) {
    const WriteReport* report = &threadReport;
    return file->report == report && report->active && file->reportGeneration == report->generation;
}

// Keeps the first failure of a handle opened inside a bracket of this thread.
void noteFailure(const FileHandle* file, int error) {
    WriteReport* report = &threadReport;
    if (file->report != report || !report->active || file->reportGeneration != report->generation) return;
    if (report->firstError == 0) report->firstError = error != 0 ? error : EIO;
}

bool inBuffer(const FileHandle* file, int64_t position) {
    return file->bufferLength > 0 && position >= file->bufferStart &&
           position < file->bufferStart + file->bufferLength;
}

// Brings the descriptor to the handle's position: a non-regular file's, or
// a named regular file's before a write. A named stream never moves.
bool syncStream(FileHandle* file) {
    if (file->streamPosition == file->position) return true;
    if (file->named && !file->regular) {
        errno = ESPIPE;
        return false;
    }
    const int64_t reached = wbmpkernel::seekFile(file->fd, file->base + file->position, 0);
    if (reached < 0) return false;
    file->streamPosition = reached - file->base;
    if (!file->regular) file->bufferLength = 0;
    return true;
}

// Makes room in a sink for `end` bytes; false with ENOMEM.
bool growSink(wbmpkernel::MemorySink* sink, size_t end) {
    if (wbmpkernel::growSinkBlock(sink, end)) return true;
    errno = ENOMEM;
    return false;
}

// Writes count bytes for file offset `at` (relative to the handle's base):
// with pwrite on a regular file opened by path, with write(2) from where
// the descriptor stands otherwise. Returns the bytes the file received;
// a failure is noted for the save report, errno tells why.
int64_t writeThrough(FileHandle* file, int64_t at, const uint8_t* source, int64_t count) {
    const bool sequential = !file->regular || file->named;
    if (sequential && at != file->streamPosition) {
        const int64_t saved = file->position;
        file->position = at;
        const bool moved = syncStream(file);
        file->position = saved;
        if (!moved) {
            noteFailure(file, errno);
            return 0;
        }
    }
    int64_t done = 0;
    while (done < count) {
        const size_t left = static_cast<size_t>(count - done);
        const int64_t step = sequential ? wbmpkernel::writeSequential(file->fd, source + done, left)
                                        : wbmpkernel::writePositioned(file->fd, source + done, left, at + done);
        if (step < 0) {
            if (errno == EINTR) continue;
            noteFailure(file, errno);
            break;
        }
        if (step == 0) {
            errno = EIO;
            noteFailure(file, EIO);
            break;
        }
        done += step;
        if (sequential) file->streamPosition += step;
    }
    return done;
}

// Writes the pending piece; false (errno set, the failure kept for later
// writes and for the report) when the file did not take all of it.
bool flushWrites(FileHandle* file) {
    if (file->writeError != 0) {
        errno = file->writeError;
        return false;
    }
    if (file->writeLength == 0) return true;
    const int64_t length = file->writeLength;
    file->writeLength = 0;
    if (writeThrough(file, file->writeStart, file->writeBuffer, length) != length) {
        file->writeError = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool sameFile(const FileStatus& a, const FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && b.regular &&
           a.modified == b.modified && a.changed == b.changed;
}

// One transfer from the file at the handle's position, retried on EINTR.
int64_t readOnce(FileHandle* file, int64_t at, uint8_t* destination, size_t count) {
    for (;;) {
        const int64_t got = file->regular ? wbmpkernel::readPositioned(file->fd, destination, count, file->base + at)
                                          : wbmpkernel::readSequential(file->fd, destination, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Reads from `at` until `wanted` bytes are there, the file ends, or (once
// `needed` bytes are there) going on would only cost another call or, for a
// stream, could block. Returns the bytes read, or -1.
int64_t readSpan(FileHandle* file, int64_t at, uint8_t* destination, int64_t wanted, int64_t needed) {
    int64_t got = 0;
    while (got < wanted) {
        const int64_t step = readOnce(file, at + got, destination + got, static_cast<size_t>(wanted - got));
        if (step < 0) return -1;
        if (step == 0) {
            // The end of the file; it may have shrunk since it was last seen.
            if (file->regular && at + got < file->size) file->size = at + got;
            break;
        }
        got += step;
        if (!file->regular) file->streamPosition += step;
        if (got >= needed && (!file->regular || at + got >= file->size)) break;
    }
    // The file may have grown since it was last seen.
    if (file->regular && got > 0 && at + got > file->size) file->size = at + got;
    return got;
}

}  // namespace

namespace {

// A handle record for what a kernel name stands for; null with errno.
FileHandle* openKernelName(const char* fileName, int32_t access) {
    wbmpkernel::ResolvedName resolved;
    if (!wbmpkernel::resolveKernelName(fileName, &resolved)) return nullptr;
    if (resolved.kind == wbmpkernel::NameMemory && access != HostOpenReadOnly) {
        errno = EACCES;
        return nullptr;
    }
    FileHandle* file = static_cast<FileHandle*>(calloc(1, sizeof(FileHandle)));
    if (file == nullptr) {
        if (resolved.fd != kNoFile) closeFile(resolved.fd);
        if (resolved.sink != nullptr) wbmpkernel::releaseSink(resolved.sink);
        errno = ENOMEM;
        return nullptr;
    }
    file->fd = resolved.fd;
    file->sink = resolved.sink;
    switch (resolved.kind) {
    case wbmpkernel::NameDescriptor: {
        file->kind = FileOnDisk;
        file->named = true;
        FileStatus status;
        if (!wbmpkernel::fileStatus(resolved.fd, &status)) {
            releaseHandle(file);
            closeQuietly(resolved.fd);
            return nullptr;
        }
        // A regular file is read with pread from where the descriptor stood
        // when named; one without an offset then is read as a stream.
        file->regular = status.regular && resolved.base >= 0;
        file->base = file->regular ? resolved.base : 0;
        if (file->regular) {
            const int64_t length = status.size - file->base;
            file->size = length > 0 ? length : 0;
        } else {
            file->size = -1;
        }
        break;
    }
    case wbmpkernel::NameMemory:
        file->kind = FileInMemory;
        file->fd = kNoFile;
        file->memory = resolved.bytes;
        file->regular = true;
        // Beyond 31 bits there is no length, as for a file on disk.
        file->size = resolved.size > static_cast<size_t>(kMaxPosition) ? kMaxPosition + 1
                                                                        : static_cast<int64_t>(resolved.size);
        // The range is the handle's read buffer: reads are served from it in place.
        file->buffer = const_cast<uint8_t*>(resolved.bytes);
        file->bufferStart = 0;
        file->bufferLength = file->size > kMaxPosition ? static_cast<int32_t>(kMaxPosition)
                                                       : static_cast<int32_t>(file->size);
        break;
    case wbmpkernel::NameSink:
        file->kind = FileInSink;
        file->fd = kNoFile;
        file->regular = true;
        break;
    }
    return file;
}

}  // namespace

namespace {

// This thread's small file, made on first use; null without memory.
SmallFile* threadSmallFile() {
    HazardRecord* record = myRecord();
    if (record == nullptr) return nullptr;
    if (record->smallFile == nullptr) record->smallFile = static_cast<SmallFile*>(calloc(1, sizeof(SmallFile)));
    return record->smallFile;
}

// A handle on the bytes of `fileName` that this thread read whole before,
// when the name still leads to the very same file; otherwise null, and the
// open goes to the file system.
FileHandle* serveSmallFile(const char* fileName) {
    HazardRecord* record = threadRecord;
    SmallFile* small = record != nullptr ? record->smallFile : nullptr;
    if (small == nullptr || !small->valid || strncmp(small->name, fileName, kSmallFileName) != 0) return nullptr;
    small->valid = false;
    FileStatus seen;
    if (!wbmpkernel::pathStatus(fileName, &seen)) return nullptr;
    if (!sameFile(small->identity, seen)) return nullptr;

    FileHandle* file = static_cast<FileHandle*>(calloc(1, sizeof(FileHandle)));
    uint8_t* bytes = static_cast<uint8_t*>(malloc(small->length > 0 ? static_cast<size_t>(small->length) : 1));
    if (file == nullptr || bytes == nullptr) {
        free(file);
        free(bytes);
        return nullptr;
    }
    memcpy(bytes, small->bytes, static_cast<size_t>(small->length));
    file->kind = FileOnDisk;
    file->fd = kNoFile;
    file->regular = true;
    file->served = true;
    file->size = small->length;
    file->buffer = bytes;
    file->bufferLength = small->length;
    // One open served per read of the file: the load after its query.
    return file;
}

// Keeps what `file` read at its start when that is the whole small file.
void keepSmallFile(FileHandle* file, int64_t readAt) {
    SmallFile* small = threadRecord != nullptr ? threadRecord->smallFile : nullptr;
    if (small == nullptr || small->pending != file) return;
    small->pending = nullptr;
    if (file->bufferStart != 0 || file->bufferLength != file->size || file->size > kSmallFileBytes) return;
    if (!wbmpkernel::changeWouldShow(file->fd, file->identity.changed, readAt)) return;
    memcpy(small->bytes, file->buffer, static_cast<size_t>(file->bufferLength));
    small->length = file->bufferLength;
    small->identity = file->identity;
    small->valid = true;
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

    SlotReservation slot;
    if (!slot.take()) {
        errno = EMFILE;
        return -1;
    }
    FileHandle* file;
    if (wbmpkernel::isKernelName(fileName)) {
        // Never the file system: a kernel name aliases no path.
        file = openKernelName(fileName, access);
        if (file == nullptr) return -1;
        if (file->kind == FileInSink && access != HostOpenReadOnly && (mode & HostOpenCreate) != 0) {
            // Created over, as a file would be truncated.
            file->sink->size = 0;
        }
        if (file->kind == FileInSink) file->size = static_cast<int64_t>(file->sink->size);
    } else if (mode == HostOpenReadOnly && (file = serveSmallFile(fileName)) != nullptr) {
        // Read whole by this thread just before, and still the same file.
    } else {
        const bool create = (mode & HostOpenCreate) != 0;
        // A save over a longer file must not leave its tail behind.
        const bool truncate = create && access != HostOpenReadOnly;
        const bool permitWrite = (permission & HostPermitWrite) != 0;

        NativeFile fd;
        do {
            // A FIFO's open can be interrupted.
            fd = wbmpkernel::openPath(fileName, access, create, truncate, permitWrite);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return -1;  // errno as the system's open left it
        FileStatus status;
        if (!wbmpkernel::fileStatus(fd, &status)) {
            closeQuietly(fd);
            return -1;
        }
        if (status.directory) {
            closeFile(fd);
            errno = EISDIR;
            return -1;
        }
        file = static_cast<FileHandle*>(calloc(1, sizeof(FileHandle)));
        if (file == nullptr) {
            closeQuietly(fd);
            errno = ENOMEM;
            return -1;
        }
        file->kind = FileOnDisk;
        file->fd = fd;
        file->regular = status.regular;
        file->size = file->regular ? status.size : -1;
        if (mode == HostOpenReadOnly && file->regular && status.size <= kSmallFileBytes &&
            strlen(fileName) < kSmallFileName) {
            // Small enough to be read whole: it may serve this thread's next open.
            SmallFile* small = threadSmallFile();
            if (small != nullptr) {
                small->valid = false;
                small->pending = file;
                memcpy(small->name, fileName, strlen(fileName) + 1);
                file->reusable = true;
                file->identity = status;
            }
        }
    }
    file->readable = access != HostOpenWriteOnly;
    file->writable = access != HostOpenReadOnly;
    const bool reported = file->writable && threadReport.active;
    if (reported) {
        file->report = &threadReport;
        file->reportGeneration = threadReport.generation;
    }
    if (reported && file->kind == FileOnDisk) file->writeBuffer = static_cast<uint8_t*>(malloc(kWriteBufferBytes));
    if (file->readable && file->kind == FileOnDisk && !file->served) {
        file->buffer = static_cast<uint8_t*>(malloc(kReadBufferBytes));
    }
    if ((reported && file->kind == FileOnDisk && file->writeBuffer == nullptr) ||
        (file->readable && file->kind == FileOnDisk && file->buffer == nullptr)) {
        const NativeFile fd = file->fd;
        releaseHandle(file);
        closeQuietly(fd);
        errno = ENOMEM;
        return -1;
    }

    int32_t handle = -1;
    pthread_mutex_lock(&tableLock);
    for (int32_t i = 0; i < kHandleCount; ++i) {
        if (table[i].load(std::memory_order_relaxed) == nullptr) {
            slotOwner[i].store(asymmetricBarrier ? myRecord() : nullptr, std::memory_order_relaxed);
            table[i].store(file, std::memory_order_release);
            handle = i;
            slot.held = false;  // the reservation is now this entry
            break;
        }
    }
    pthread_mutex_unlock(&tableLock);
    if (handle < 0) {
        const NativeFile fd = file->fd;
        releaseHandle(file);
        if (fd != kNoFile) closeQuietly(fd);
        errno = EMFILE;
        return -1;
    }
    openHandles.fetch_add(1, std::memory_order_relaxed);
    if (reported) threadReport.unsettled += 1;
    return handle;
}

namespace {

// Writes what is pending, closes the descriptor and frees the record.
// Returns 0, or -1 when the last piece or the close failed (errno says why).
int destroyHandle(FileHandle* file) {
    bool clean = flushWrites(file);
    const int flushError = errno;
    if (file->fd != kNoFile && closeFile(file->fd) != 0) {
        clean = false;
        noteFailure(file, errno);
    } else if (!clean) {
        errno = flushError;
    }
    if (inThisReport(file)) threadReport.unsettled -= 1;
    const int saved = errno;
    releaseHandle(file);
    errno = saved;
    return clean ? 0 : -1;
}

}  // namespace

WBMP_KERNEL_EXPORT int32_t hostClose(int32_t handle) {
    if (handle < 0 || handle >= kHandleCount) {
        errno = EBADF;
        return -1;
    }
    HazardRecord* record = myRecord();
    pthread_mutex_lock(&tableLock);
    const bool owner = record != nullptr && asymmetricBarrier && slotOwner[handle].load(std::memory_order_relaxed) == record;
    FileHandle* file = table[handle].exchange(nullptr, std::memory_order_seq_cst);
    if (file != nullptr) --slotsTaken;
    pthread_mutex_unlock(&tableLock);
    if (file == nullptr) {
        errno = EBADF;
        return -1;
    }
    openHandles.fetch_sub(1, std::memory_order_relaxed);
    // This thread's own announcement of it is over (it is not inside an operation).
    if (record != nullptr && record->hazard.load(std::memory_order_relaxed) == file) {
        record->hazard.store(nullptr, std::memory_order_release);
    }
    // Another thread may be inside an operation on it: the owner announces
    // without a fence, so a close from elsewhere makes that visible first.
    if (owner) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
        barrierForAllThreads();
    }
    if (announced(file)) {
        pthread_mutex_lock(&parkedLock);
        file->nextParked = parked;
        parked = file;
        parkedCount.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&parkedLock);
        freeParked();  // the user may have left meanwhile
        return 0;
    }
    const int closed = destroyHandle(file);
    return closed == 0 ? 0 : -1;
}

namespace {

int32_t seekHandle(FileHandle* file, int32_t offset, int32_t origin) {
    int64_t base;
    switch (origin) {
    case HostSeekSet:
        base = 0;
        break;
    case HostSeekCurrent:
        base = file->position;
        break;
    case HostSeekEnd:
        if (!file->regular && file->named) {
            errno = ESPIPE;
            return -1;
        }
        if (!file->regular) {
            // Devices and FIFOs: whatever lseek makes of it (a FIFO has no end).
            const int64_t reached = wbmpkernel::seekFile(file->fd, offset, 2);
            if (reached < 0) return -1;
            if (reached > kMaxPosition) {
                errno = EOVERFLOW;
                return -1;
            }
            file->position = file->streamPosition = reached;
            file->bufferLength = 0;
            return static_cast<int32_t>(reached);
        }
        base = file->size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    const int64_t target = base + offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (target > kMaxPosition) {
        errno = EOVERFLOW;
        return -1;
    }
    if (!file->regular && target != file->streamPosition && !inBuffer(file, target)) {
        const int64_t saved = file->position;
        file->position = target;
        if (!syncStream(file)) {
            file->position = saved;
            return -1;
        }
        // A device may stay where it is (/dev/null, /dev/full stay at 0).
        if (file->streamPosition < 0 || file->streamPosition > kMaxPosition) {
            file->position = saved;
            errno = EOVERFLOW;
            return -1;
        }
        file->position = file->streamPosition;
        return static_cast<int32_t>(file->position);
    }
    file->position = target;
    return static_cast<int32_t>(target);
}

}  // namespace

WBMP_KERNEL_EXPORT int32_t hostSeek(int32_t handle, int32_t offset, int32_t origin) {
    Pin pin;
    FileHandle* file = pinHandle(handle, &pin);
    if (file == nullptr) return -1;
    const int32_t result = seekHandle(file, offset, origin);
    if (!unpinHandle(handle, file, pin)) {
        errno = EBADF;  // closed meanwhile
        return -1;
    }
    return result;
}

namespace {

// Copies a few bytes without a call (rows of narrow images are a byte or two).
inline void copySmall(uint8_t* to, const uint8_t* from, int32_t count) {
    if (count <= 16) {
        for (int32_t i = 0; i < count; ++i) to[i] = from[i];
    } else {
        memcpy(to, from, static_cast<size_t>(count));
    }
}

// A read that fails consumes nothing: a regular file's position goes back
// to where the read began (a stream's bytes are gone either way).
int32_t failRead(FileHandle* file, int64_t done) {
    if (file->regular) file->position -= done;
    return -1;
}

__attribute__((noinline)) int32_t readHandle(FileHandle* file, void* buffer, int32_t count) {
    if (!file->readable || count < 0 || (buffer == nullptr && count > 0)) {
        errno = !file->readable ? EBADF : EINVAL;
        return -1;
    }
    if (file->writeLength > 0 && !flushWrites(file)) return -1;
    // Nothing lies beyond the 31-bit positions.
    int64_t remaining = count;
    if (file->position + remaining > kMaxPosition) remaining = kMaxPosition - file->position;
    uint8_t* destination = static_cast<uint8_t*>(buffer);
    if (file->kind != FileOnDisk) {
        // Straight from the bytes in memory.
        const uint8_t* bytes = file->kind == FileInMemory ? file->memory : file->sink->bytes;
        const int64_t end = file->kind == FileInMemory ? file->size : static_cast<int64_t>(file->sink->size);
        int64_t step = end - file->position;
        if (step > remaining) step = remaining;
        if (step <= 0) return 0;
        memcpy(destination, bytes + file->position, static_cast<size_t>(step));
        file->position += step;
        return static_cast<int32_t>(step);
    }
    int64_t done = 0;
    while (done < remaining) {
        const int64_t left = remaining - done;
        bool atEnd = false;
        if (!inBuffer(file, file->position)) {
            if (file->served) break;  // the whole file is in the buffer
            if (!file->regular && !syncStream(file)) return -1;
            if (left >= kReadBufferBytes) {
                // Large reads go straight into the caller's memory.
                const int64_t got = readSpan(file, file->position, destination + done, left, left);
                if (got < 0) return failRead(file, done);
                file->position += got;
                done += got;
                break;  // all of it, or the end of the file
            }
            int64_t readAt = 0;
            const bool keep = file->reusable && file->position == 0;
            if (keep) readAt = wbmpkernel::sampleCoarseClock();
            const int64_t got = readSpan(file, file->position, file->buffer, kReadBufferBytes, left);
            if (got < 0) {
                file->bufferLength = 0;
                return failRead(file, done);
            }
            file->bufferStart = file->position;
            file->bufferLength = static_cast<int32_t>(got);
            if (keep) {
                // A regular file is read up to its end or the buffer's.
                file->reusable = false;
                keepSmallFile(file, readAt);
            }
            if (got == 0) break;
            // readSpan stops short of what is needed only at the end.
            atEnd = got < left;
        }
        const int64_t available = file->bufferStart + file->bufferLength - file->position;
        const int64_t step = available < left ? available : left;
        memcpy(destination + done, file->buffer + (file->position - file->bufferStart), static_cast<size_t>(step));
        file->position += step;
        done += step;
        if (atEnd) break;
    }
    return static_cast<int32_t>(done);
}

}  // namespace

WBMP_KERNEL_EXPORT int32_t hostRead(int32_t handle, void* buffer, int32_t count) {
    Pin pin;
    FileHandle* file = pinHandle(handle, &pin);
    if (file == nullptr) return -1;
    int32_t result;
    const int64_t at = file->position;
    // The filter's reads of a row or a header byte: all of it in the buffer.
    if (__builtin_expect(count > 0 && count <= 4096 && buffer != nullptr && file->bufferLength > 0 &&
                             at >= file->bufferStart && at + count <= file->bufferStart + file->bufferLength &&
                             at + count <= kMaxPosition,
                         1)) {
        copySmall(static_cast<uint8_t*>(buffer), file->buffer + (at - file->bufferStart), count);
        file->position = at + count;
        result = count;
    } else {
        result = readHandle(file, buffer, count);
    }
    if (!unpinHandle(handle, file, pin)) {
        errno = EBADF;  // closed meanwhile
        return -1;
    }
    return result;
}

namespace {

__attribute__((noinline)) int32_t writeHandle(FileHandle* file, const void* buffer, int32_t count) {
    if (!file->writable || count < 0 || (buffer == nullptr && count > 0)) {
        errno = !file->writable ? EBADF : EINVAL;
        return -1;
    }
    if (file->position + count > kMaxPosition) {
        errno = EFBIG;
        noteFailure(file, EFBIG);
        return -1;
    }
    // Nothing to write changes nothing, not even the length past the end.
    if (count == 0) return 0;
    if (file->kind == FileInSink) {
        wbmpkernel::MemorySink* sink = file->sink;
        const size_t end = static_cast<size_t>(file->position + count);
        if (!growSink(sink, end)) {
            noteFailure(file, ENOMEM);
            return -1;
        }
        // A write beyond the end leaves zeros between, as a file's hole.
        if (static_cast<size_t>(file->position) > sink->size) {
            memset(sink->bytes + sink->size, 0, static_cast<size_t>(file->position) - sink->size);
        }
        if (count > 0) memcpy(sink->bytes + file->position, buffer, static_cast<size_t>(count));
        if (end > sink->size) sink->size = end;
        file->position += count;
        file->size = static_cast<int64_t>(sink->size);
        return count;
    }
    // What is buffered for reading may be overwritten now.
    file->bufferLength = 0;
    const uint8_t* source = static_cast<const uint8_t*>(buffer);
    if (file->writeBuffer == nullptr) {
        const int64_t done = writeThrough(file, file->position, source, count);
        file->position += done;
        if (file->regular && file->position > file->size) file->size = file->position;
        // A failure before any byte arrived is an error; after some bytes the
        // count tells what the file received.
        if (done == 0 && count > 0) return -1;
        return static_cast<int32_t>(done);
    }

    // Buffered: the bytes join the pending piece when they follow it.
    if (file->writeError != 0) {
        errno = file->writeError;
        return -1;
    }
    if (file->writeLength > 0 && file->position != file->writeStart + file->writeLength && !flushWrites(file)) {
        return -1;
    }
    int64_t done = 0;
    while (done < count) {
        if (file->writeLength == 0) {
            file->writeStart = file->position + done;
            if (count - done >= kWriteBufferBytes) {
                // A large piece goes out as it is.
                const int64_t left = count - done;
                if (writeThrough(file, file->writeStart, source + done, left) != left) {
                    file->writeError = errno != 0 ? errno : EIO;
                    return -1;
                }
                done = count;
                break;
            }
        }
        int64_t step = kWriteBufferBytes - file->writeLength;
        if (step > count - done) step = count - done;
        memcpy(file->writeBuffer + file->writeLength, source + done, static_cast<size_t>(step));
        file->writeLength += static_cast<int32_t>(step);
        done += step;
        if (file->writeLength == kWriteBufferBytes && !flushWrites(file)) return -1;
    }
    file->position += count;
    if (file->regular && file->position > file->size) file->size = file->position;
    return count;
}

}  // namespace

WBMP_KERNEL_EXPORT int32_t hostWrite(int32_t handle, const void* buffer, int32_t count) {
    Pin pin;
    FileHandle* file = pinHandle(handle, &pin);
    if (file == nullptr) return -1;
    int32_t result;
    const int64_t at = file->position;
    // The saver's rows: they follow the pending piece and fit in its buffer.
    if (__builtin_expect(count > 0 && count <= 4096 && buffer != nullptr && file->writeLength > 0 &&
                             file->writeError == 0 && at == file->writeStart + file->writeLength &&
                             file->writeLength + count < kWriteBufferBytes && at + count <= kMaxPosition &&
                             file->bufferLength == 0,
                         1)) {
        copySmall(file->writeBuffer + file->writeLength, static_cast<const uint8_t*>(buffer), count);
        file->writeLength += count;
        file->position = at + count;
        if (file->position > file->size) file->size = file->position;
        result = count;
    } else if (file->kind == FileInSink && count > 0 && count <= 4096 && buffer != nullptr &&
               static_cast<size_t>(at) == file->sink->size &&
               static_cast<size_t>(at + count) <= file->sink->capacity && at + count <= kMaxPosition) {
        // A save's rows into memory: appended where there is room.
        copySmall(file->sink->bytes + at, static_cast<const uint8_t*>(buffer), count);
        file->sink->size += static_cast<size_t>(count);
        file->position = at + count;
        file->size = at + count;
        result = count;
    } else {
        result = writeHandle(file, buffer, count);
    }
    if (!unpinHandle(handle, file, pin)) {
        errno = EBADF;  // closed meanwhile
        return -1;
    }
    return result;
}

WBMP_KERNEL_EXPORT int kernelLastErrno(void) { return errno; }

WBMP_KERNEL_EXPORT int32_t kernelOpenHandleCount(void) {
    return openHandles.load(std::memory_order_relaxed);
}

WBMP_KERNEL_EXPORT void kernelBeginWriteReport(void) {
    WriteReport* report = &threadReport;
    report->active = true;
    report->generation += 1;
    report->firstError = 0;
    report->unsettled = 0;
}

WBMP_KERNEL_EXPORT int kernelEndWriteReport(void) {
    WriteReport* report = &threadReport;
    int error = report->active ? report->firstError : 0;
    // A handle of the save still open may hold bytes that never reached the file.
    if (error == 0 && report->active && report->unsettled > 0) error = EBUSY;
    report->unsettled = 0;
    report->active = false;
    report->generation += 1;
    report->firstError = 0;
    return error;
}
