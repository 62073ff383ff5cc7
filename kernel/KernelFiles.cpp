// The kernel's file operations: hostOpen, hostClose, hostSeek, hostRead and
// hostWrite over POSIX file descriptors.
//
// Handles index a fixed table. Opening and closing take the table's lock;
// every other operation only loads the handle's entry, so operations on
// different handles run in parallel without a shared lock. One handle is
// used by one thread at a time (the filter never shares one between calls).
//
// Each handle keeps its own position. Regular files are accessed with
// pread/pwrite at that position, so a seek is a pure bookkeeping step and no
// lseek is ever needed; other files (devices, FIFOs) are read and written
// sequentially, and a seek outside what is buffered goes to lseek, which a
// FIFO refuses.
//
// Readable handles buffer reads (kReadBufferBytes): the filter's one-byte
// header reads and its one read per row are served from memory, and a read
// of a whole buffer or more goes straight into the caller's memory. Writes
// are not buffered, so what hostWrite reports is what the file received.
//
// Positions are limited to 31 bits: a seek that would leave 0..INT32_MAX
// fails, a regular file of 2 GiB or more has no length (its seek to the end
// fails), reads stop at INT32_MAX and writes beyond it are refused.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "HostKernel.h"
#include "KernelInternal.h"
#include "WbmpKernel.h"

namespace {

const int32_t kHandleCount = 1024;
const int32_t kReadBufferBytes = 64 * 1024;
const int64_t kMaxPosition = INT32_MAX;

struct FileHandle {
    int fd;
    bool readable;
    bool writable;
    bool regular;      // pread/pwrite at `position`; `size` is known
    int64_t position;  // where the next read or write starts
    int64_t size;      // regular files: the length as this handle knows it
    int64_t streamPosition;  // other files: the descriptor's own offset
    uint8_t* buffer;         // readable handles: kReadBufferBytes bytes
    int64_t bufferStart;     // file offset of buffer[0]
    int32_t bufferLength;    // valid bytes in buffer; 0 when empty
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<FileHandle*> table[kHandleCount];
std::atomic<int32_t> openHandles{0};

FileHandle* lookup(int32_t handle) {
    if (handle < 0 || handle >= kHandleCount) {
        errno = EBADF;
        return nullptr;
    }
    FileHandle* file = table[handle].load(std::memory_order_acquire);
    if (file == nullptr) errno = EBADF;
    return file;
}

// Closes a descriptor without disturbing errno.
void closeQuietly(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

void releaseHandle(FileHandle* file) {
    free(file->buffer);
    free(file);
}

bool inBuffer(const FileHandle* file, int64_t position) {
    return file->bufferLength > 0 && position >= file->bufferStart &&
           position < file->bufferStart + file->bufferLength;
}

// Brings a non-regular file's descriptor to the handle's position.
bool syncStream(FileHandle* file) {
    if (file->streamPosition == file->position) return true;
    const off_t reached = lseek(file->fd, static_cast<off_t>(file->position), SEEK_SET);
    if (reached < 0) return false;
    file->streamPosition = reached;
    file->bufferLength = 0;
    return true;
}

// One transfer from the file at the handle's position, retried on EINTR.
ssize_t readOnce(FileHandle* file, int64_t at, uint8_t* destination, size_t count) {
    for (;;) {
        const ssize_t got = file->regular ? pread(file->fd, destination, count, static_cast<off_t>(at))
                                          : read(file->fd, destination, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Reads from `at` until `wanted` bytes are there, the file ends, or (once
// `needed` bytes are there) going on would only cost another call or, for a
// stream, could block. Returns the bytes read, or -1.
int64_t readSpan(FileHandle* file, int64_t at, uint8_t* destination, int64_t wanted, int64_t needed) {
    int64_t got = 0;
    while (got < wanted) {
        const ssize_t step = readOnce(file, at + got, destination + got, static_cast<size_t>(wanted - got));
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
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= access == HostOpenReadOnly ? O_RDONLY : access == HostOpenWriteOnly ? O_WRONLY : O_RDWR;
    if ((mode & HostOpenCreate) != 0) {
        flags |= O_CREAT;
        // A save over a longer file must not leave its tail behind.
        if (access != HostOpenReadOnly) flags |= O_TRUNC;
    }
    const mode_t created = (permission & HostPermitWrite) != 0 ? 0666 : 0444;

    int fd;
    do {
        fd = open(fileName, flags, created);  // a FIFO's open can be interrupted
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;  // errno as open(2) left it
    struct stat status;
    if (fstat(fd, &status) != 0) {
        closeQuietly(fd);
        return -1;
    }
    if (S_ISDIR(status.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }

    FileHandle* file = static_cast<FileHandle*>(calloc(1, sizeof(FileHandle)));
    if (file == nullptr) {
        closeQuietly(fd);
        errno = ENOMEM;
        return -1;
    }
    file->fd = fd;
    file->readable = access != HostOpenWriteOnly;
    file->writable = access != HostOpenReadOnly;
    file->regular = S_ISREG(status.st_mode);
    file->size = file->regular ? static_cast<int64_t>(status.st_size) : -1;
    if (file->readable) {
        file->buffer = static_cast<uint8_t*>(malloc(kReadBufferBytes));
        if (file->buffer == nullptr) {
            releaseHandle(file);
            closeQuietly(fd);
            errno = ENOMEM;
            return -1;
        }
    }

    int32_t handle = -1;
    pthread_mutex_lock(&tableLock);
    for (int32_t i = 0; i < kHandleCount; ++i) {
        if (table[i].load(std::memory_order_relaxed) == nullptr) {
            table[i].store(file, std::memory_order_release);
            handle = i;
            break;
        }
    }
    pthread_mutex_unlock(&tableLock);
    if (handle < 0) {
        releaseHandle(file);
        closeQuietly(fd);
        errno = EMFILE;
        return -1;
    }
    openHandles.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

WBMP_KERNEL_EXPORT int32_t hostClose(int32_t handle) {
    if (handle < 0 || handle >= kHandleCount) {
        errno = EBADF;
        return -1;
    }
    pthread_mutex_lock(&tableLock);
    FileHandle* file = table[handle].exchange(nullptr, std::memory_order_acq_rel);
    pthread_mutex_unlock(&tableLock);
    if (file == nullptr) {
        errno = EBADF;
        return -1;
    }
    openHandles.fetch_sub(1, std::memory_order_relaxed);
    const int closed = close(file->fd);
    releaseHandle(file);
    return closed == 0 ? 0 : -1;
}

WBMP_KERNEL_EXPORT int32_t hostSeek(int32_t handle, int32_t offset, int32_t origin) {
    FileHandle* file = lookup(handle);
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
        if (!file->regular) {
            // Devices and FIFOs: whatever lseek makes of it (a FIFO has no end).
            const off_t reached = lseek(file->fd, static_cast<off_t>(offset), SEEK_END);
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

WBMP_KERNEL_EXPORT int32_t hostRead(int32_t handle, void* buffer, int32_t count) {
    FileHandle* file = lookup(handle);
    if (file == nullptr) return -1;
    if (!file->readable || count < 0 || (buffer == nullptr && count > 0)) {
        errno = !file->readable ? EBADF : EINVAL;
        return -1;
    }
    // Nothing lies beyond the 31-bit positions.
    int64_t remaining = count;
    if (file->position + remaining > kMaxPosition) remaining = kMaxPosition - file->position;
    uint8_t* destination = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < remaining) {
        const int64_t left = remaining - done;
        bool atEnd = false;
        if (!inBuffer(file, file->position)) {
            if (!file->regular && !syncStream(file)) return -1;
            if (left >= kReadBufferBytes) {
                // Large reads go straight into the caller's memory.
                const int64_t got = readSpan(file, file->position, destination + done, left, left);
                if (got < 0) return -1;
                file->position += got;
                done += got;
                break;  // all of it, or the end of the file
            }
            const int64_t got = readSpan(file, file->position, file->buffer, kReadBufferBytes, left);
            if (got < 0) {
                file->bufferLength = 0;
                return -1;
            }
            file->bufferStart = file->position;
            file->bufferLength = static_cast<int32_t>(got);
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

WBMP_KERNEL_EXPORT int32_t hostWrite(int32_t handle, const void* buffer, int32_t count) {
    FileHandle* file = lookup(handle);
    if (file == nullptr) return -1;
    if (!file->writable || count < 0 || (buffer == nullptr && count > 0)) {
        errno = !file->writable ? EBADF : EINVAL;
        return -1;
    }
    if (file->position + count > kMaxPosition) {
        errno = EFBIG;
        return -1;
    }
    if (!file->regular && !syncStream(file)) return -1;
    // What is buffered may be overwritten now.
    file->bufferLength = 0;
    const uint8_t* source = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const size_t left = static_cast<size_t>(count - done);
        const ssize_t step = file->regular
                                 ? pwrite(file->fd, source + done, left, static_cast<off_t>(file->position + done))
                                 : write(file->fd, source + done, left);
        if (step < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (step == 0) {
            errno = EIO;
            break;
        }
        done += step;
        if (!file->regular) file->streamPosition += step;
    }
    file->position += done;
    if (file->regular && file->position > file->size) file->size = file->position;
    // A failure before any byte arrived is an error; after some bytes the
    // count tells what the file received.
    if (done == 0 && count > 0) return -1;
    return static_cast<int32_t>(done);
}

WBMP_KERNEL_EXPORT int32_t kernelOpenHandleCount(void) {
    return openHandles.load(std::memory_order_relaxed);
}
