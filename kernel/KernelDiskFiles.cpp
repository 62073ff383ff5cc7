// SPDX-License-Identifier: MIT
// Files on disk (KernelFile.h): opened by path, or a named descriptor
// (WbmpKernelFiles.h) used through a duplicate. The handle table has
// checked the handle's access and the 31-bit limits.
//
// Each handle keeps its own position. Regular files are accessed with
// pread/pwrite at that position (ReadFile/WriteFile at an offset on
// Windows), so a seek is a pure bookkeeping step; other files (devices,
// FIFOs) are read and written sequentially, and a seek outside what is
// buffered goes to lseek, which a FIFO refuses. A named descriptor is
// written with write(2) from where it stands, so O_APPEND and a shared
// offset behave as a shell user expects, and a regular one is read with
// pread from where it stood when named.
//
// Readable handles buffer reads (kReadBufferBytes): the filter's one-byte
// header reads and its one read per row are served from memory, and a read
// of a whole buffer or more goes straight into the caller's memory. Writes
// go straight through, so what hostWrite reports is what the file received;
// only handles opened inside a save report gather writes in pieces of
// kWriteBufferBytes, and every failure of a piece, of the last piece at the
// close or of the close itself reaches that report.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "HostKernel.h"
#include "KernelFile.h"

namespace wbmpkernel {
namespace {

const int32_t kReadBufferBytes = 64 * 1024;
const int32_t kWriteBufferBytes = 256 * 1024;

// Closes a descriptor without disturbing errno.
void closeQuietly(NativeFile fd) {
    const int saved = errno;
    closeFile(fd);
    errno = saved;
}

void noteFailure(const FileHandle* file, int error) {
    if (file->report.report != nullptr) reportFailure(file->report, error);
}

// The read buffer of a readable handle, the write buffer of one inside a
// save report; false with ENOMEM and the descriptor closed.
bool attachBuffers(FileHandle* file) {
    if (file->readable) file->buffer = static_cast<uint8_t*>(malloc(kReadBufferBytes));
    if (file->report.report != nullptr) file->writeBuffer = static_cast<uint8_t*>(malloc(kWriteBufferBytes));
    if ((file->readable && file->buffer == nullptr) || (file->report.report != nullptr && file->writeBuffer == nullptr)) {
        free(file->buffer);
        free(file->writeBuffer);
        closeQuietly(file->fd);
        errno = ENOMEM;
        return false;
    }
    return true;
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
    const int64_t reached = seekFile(file->fd, file->base + file->position, 0);
    if (reached < 0) return false;
    file->streamPosition = reached - file->base;
    if (!file->regular) file->bufferLength = 0;
    return true;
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
        const int64_t step = sequential ? writeSequential(file->fd, source + done, left)
                                        : writePositioned(file->fd, source + done, left, at + done);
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

// One transfer from the file at the handle's position, retried on EINTR.
int64_t readOnce(FileHandle* file, int64_t at, uint8_t* destination, size_t count) {
    for (;;) {
        const int64_t got = file->regular ? readPositioned(file->fd, destination, count, file->base + at)
                                          : readSequential(file->fd, destination, count);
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

// A read that fails consumes nothing: a regular file's position goes back
// to where the read began (a stream's bytes are gone either way).
int32_t failRead(FileHandle* file, int64_t done) {
    if (file->regular) file->position -= done;
    return -1;
}

// Bytes that fill the pending piece or more: the piece is filled and
// written, and what is left becomes the next piece, or goes out as it is
// when it would fill one too. False (errno set, the failure kept) when the
// file did not take it.
bool writeBeyondPiece(FileHandle* file, const uint8_t* source, int64_t count) {
    int64_t done = 0;
    if (file->writeLength > 0) {
        done = kWriteBufferBytes - file->writeLength;
        copyBytes(file->writeBuffer + file->writeLength, source, done);
        file->writeLength = kWriteBufferBytes;
        if (!flushWrites(file)) return false;
    }
    const int64_t left = count - done;
    file->writeStart = file->position + done;
    if (left >= kWriteBufferBytes) {
        // A large piece goes out as it is.
        if (writeThrough(file, file->writeStart, source + done, left) != left) {
            file->writeError = errno != 0 ? errno : EIO;
            return false;
        }
    } else {
        copyBytes(file->writeBuffer, source + done, left);
        file->writeLength = static_cast<int32_t>(left);
    }
    return true;
}

}  // namespace

bool openDiskPath(FileHandle* file, const char* name, int32_t mode, int32_t permission) {
    const int32_t access = mode & HostOpenAccessMask;
    const bool create = (mode & HostOpenCreate) != 0;
    // A save over a longer file must not leave its tail behind.
    const bool truncate = create && access != HostOpenReadOnly;
    const bool permitWrite = (permission & HostPermitWrite) != 0;
    NativeFile fd;
    do {
        // A FIFO's open can be interrupted.
        fd = openPath(name, access, create, truncate, permitWrite);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;  // errno as the system's open left it
    FileStatus status;
    if (!fileStatus(fd, &status)) {
        closeQuietly(fd);
        return false;
    }
    if (status.directory) {
        closeFile(fd);
        errno = EISDIR;
        return false;
    }
    file->kind = FileOnDisk;
    file->fd = fd;
    file->regular = status.regular;
    file->size = file->regular ? status.size : -1;
    return attachBuffers(file);
}

bool openDiskNamed(FileHandle* file, NativeFile fd, int64_t base) {
    file->kind = FileOnDisk;
    file->named = true;
    file->fd = fd;
    FileStatus status;
    if (!fileStatus(fd, &status)) {
        closeQuietly(fd);
        return false;
    }
    // A regular file is read with pread from where the descriptor stood
    // when named; one without an offset then is read as a stream.
    file->regular = status.regular && base >= 0;
    file->base = file->regular ? base : 0;
    if (file->regular) {
        const int64_t length = status.size - file->base;
        file->size = length > 0 ? length : 0;
    } else {
        file->size = -1;
    }
    return attachBuffers(file);
}

int32_t readDisk(FileHandle* file, uint8_t* destination, int64_t count) {
    if (file->writeLength > 0 && !flushWrites(file)) return -1;
    // All of it in the buffer (the filter's reads of a row or a header byte).
    const int64_t offset = file->position - file->bufferStart;
    if (offset >= 0 && offset + count <= file->bufferLength) {
        copyBytes(destination, file->buffer + offset, count);
        file->position += count;
        return static_cast<int32_t>(count);
    }
    int64_t done = 0;
    while (done < count) {
        const int64_t left = count - done;
        bool atEnd = false;
        if (!inBuffer(file, file->position)) {
            if (!file->regular && !syncStream(file)) return -1;
            if (left >= kReadBufferBytes) {
                // Large reads go straight into the caller's memory.
                const int64_t got = readSpan(file, file->position, destination + done, left, left);
                if (got < 0) return failRead(file, done);
                file->position += got;
                done += got;
                break;  // all of it, or the end of the file
            }
            const int64_t got = readSpan(file, file->position, file->buffer, kReadBufferBytes, left);
            if (got < 0) {
                file->bufferLength = 0;
                return failRead(file, done);
            }
            file->bufferStart = file->position;
            file->bufferLength = static_cast<int32_t>(got);
            if (got == 0) break;
            // readSpan stops short of what is needed only at the end.
            atEnd = got < left;
        }
        const int64_t available = file->bufferStart + file->bufferLength - file->position;
        const int64_t step = available < left ? available : left;
        copyBytes(destination + done, file->buffer + (file->position - file->bufferStart), step);
        file->position += step;
        done += step;
        if (atEnd) break;
    }
    return static_cast<int32_t>(done);
}

int32_t writeDisk(FileHandle* file, const uint8_t* source, int64_t count) {
    // What is buffered for reading may be overwritten now.
    file->bufferLength = 0;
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
    if (file->writeLength == 0) file->writeStart = file->position;
    if (count < kWriteBufferBytes - file->writeLength) {
        copyBytes(file->writeBuffer + file->writeLength, source, count);
        file->writeLength += static_cast<int32_t>(count);
    } else if (!writeBeyondPiece(file, source, count)) {
        return -1;
    }
    file->position += count;
    if (file->regular && file->position > file->size) file->size = file->position;
    return static_cast<int32_t>(count);
}

bool moveDisk(FileHandle* file, int64_t target) {
    if (!file->regular && target != file->streamPosition && !inBuffer(file, target)) {
        const int64_t saved = file->position;
        file->position = target;
        if (!syncStream(file)) {
            file->position = saved;
            return false;
        }
        // A device may stay where it is (/dev/null, /dev/full stay at 0).
        if (!positionInRange(file->streamPosition)) {
            file->position = saved;
            errno = EOVERFLOW;
            return false;
        }
        file->position = file->streamPosition;
        return true;
    }
    file->position = target;
    return true;
}

int64_t seekDiskStreamEnd(FileHandle* file, int64_t offset) {
    if (file->named) {
        errno = ESPIPE;
        return -1;
    }
    // Devices and FIFOs: whatever lseek makes of it (a FIFO has no end).
    const int64_t reached = seekFile(file->fd, offset, 2);
    if (reached < 0 || !positionInRange(reached)) return -1;
    file->position = file->streamPosition = reached;
    file->bufferLength = 0;
    return reached;
}

int closeDisk(FileHandle* file) {
    bool clean = flushWrites(file);
    const int flushError = errno;
    if (closeFile(file->fd) != 0) {
        clean = false;
        noteFailure(file, errno);
    } else if (!clean) {
        errno = flushError;
    }
    const int saved = errno;
    free(file->writeBuffer);
    free(file->buffer);
    errno = saved;
    return clean ? 0 : -1;
}

}  // namespace wbmpkernel
