// SPDX-License-Identifier: MIT
// The kernel's system calls on POSIX systems (Linux): descriptors, fstat
// and getrandom (KernelPlatform.h).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "KernelPlatform.h"

namespace wbmpkernel {
namespace {

// Hands each request to one system call on the descriptor and returns what it gave, so a -1, its
// errno, an EINTR or a short count reaches the caller as it is. fileStatus turns the -1 into
// false. Only randomBytes loops, because its result is all or nothing. No state is kept here
// between calls.
int descriptor(NativeFile file) { return static_cast<int>(file); }

}  // namespace

NativeFile openPath(const char* name, int32_t access, bool create, bool truncate, bool permitWrite) {
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    // The mode counts only when this open creates the file, and the process's umask still takes
    // bits away: 0666 under umask 022 gives 0644. With 0444 the new file is read-only for later
    // opens, yet the descriptor returned here can still write.
    const mode_t created = permitWrite ? 0666 : 0444;
    return open(name, flags, created);
}

int closeFile(NativeFile file) { return close(descriptor(file)); }

bool fileStatus(NativeFile file, FileStatus* status) {
    struct stat seen;
    if (fstat(descriptor(file), &seen) != 0) return false;
    status->regular = S_ISREG(seen.st_mode);
    status->directory = S_ISDIR(seen.st_mode);
    status->size = static_cast<int64_t>(seen.st_size);
    return true;
}

// The duplicate shares one file offset with the original, so a sequential transfer or seekFile on
// either moves both.
NativeFile duplicateFile(NativeFile file) { return fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0); }

int64_t readSequential(NativeFile file, void* buffer, size_t count) {
    return read(descriptor(file), buffer, count);
}

int64_t readPositioned(NativeFile file, void* buffer, size_t count, int64_t at) {
    return pread(descriptor(file), buffer, count, static_cast<off_t>(at));
}

int64_t writeSequential(NativeFile file, const void* buffer, size_t count) {
    return write(descriptor(file), buffer, count);
}

int64_t writePositioned(NativeFile file, const void* buffer, size_t count, int64_t at) {
    return pwrite(descriptor(file), buffer, count, static_cast<off_t>(at));
}

int64_t seekFile(NativeFile file, int64_t offset, int origin) {
    // Any origin other than 0 or 1 counts from the end.
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return lseek(descriptor(file), static_cast<off_t>(offset), whence);
}

bool randomBytes(void* bytes, size_t count) {
    uint8_t* at = static_cast<uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t got = getrandom(at, count, 0);
        if (got < 0) {
            // An interrupted call delivered nothing, so the same range is asked for again.
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may give fewer bytes than asked: if 256 of 1000 arrive, the next turn fills
        // the remaining 744 from offset 256.
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace wbmpkernel
