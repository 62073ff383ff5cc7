// SPDX-License-Identifier: MIT
// The kernel's system calls for the page in the browser: there is no file
// system, so a path never opens (the kernel's names for bytes in memory
// and for memory sinks are all the page uses); random bytes come from the
// browser's crypto.getRandomValues through getentropy.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KernelPlatform.h"

namespace wbmpkernel {

NativeFile openPath(const char*, int32_t, bool, bool, bool) {
    errno = ENOENT;
    return kNoFile;
}

int closeFile(NativeFile) {
    errno = EBADF;
    return -1;
}

bool fileStatus(NativeFile, FileStatus*) {
    errno = EBADF;
    return false;
}

NativeFile duplicateFile(NativeFile) {
    errno = EBADF;
    return kNoFile;
}

int64_t readSequential(NativeFile, void*, size_t) {
    errno = EBADF;
    return -1;
}

int64_t readPositioned(NativeFile, void*, size_t, int64_t) {
    errno = EBADF;
    return -1;
}

int64_t writeSequential(NativeFile, const void*, size_t) {
    errno = EBADF;
    return -1;
}

int64_t writePositioned(NativeFile, const void*, size_t, int64_t) {
    errno = EBADF;
    return -1;
}

int64_t seekFile(NativeFile, int64_t, int) {
    errno = EBADF;
    return -1;
}

bool randomBytes(void* bytes, size_t count) {
    uint8_t* at = static_cast<uint8_t*>(bytes);
    while (count > 0) {
        const size_t step = count < 256 ? count : 256;  // getentropy's limit
        if (getentropy(at, step) != 0) return false;
        at += step;
        count -= step;
    }
    return true;
}

}  // namespace wbmpkernel
