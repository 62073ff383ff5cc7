// SPDX-License-Identifier: MIT
// The kernel's system calls for the page in the browser: there is no file
// system, so a path never opens (the kernel's names for bytes in memory
// and for memory sinks are all the page uses), and every block of pages
// comes from the C heap.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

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

bool pathStatus(const char*, FileStatus*) {
    errno = ENOENT;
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

int64_t sampleCoarseClock() {
    return 0;
}

bool changeWouldShow(NativeFile, int64_t, int64_t) {
    return false;
}

// One thread: nothing to order.
bool registerAsymmetricBarrier() {
    return false;
}

void asymmetricBarrier() {}

void* mapHugePages(size_t length) {
    return calloc(length, 1);
}

void* mapLazyPages(size_t length) {
    return malloc(length);
}

void* growLazyPages(void* block, size_t, size_t length, size_t) {
    return realloc(block, length);
}

void unmapPages(void* block, size_t) {
    free(block);
}

}  // namespace wbmpkernel
