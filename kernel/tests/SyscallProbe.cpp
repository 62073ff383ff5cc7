// SPDX-License-Identifier: MIT
// What a host does with the kernel and the filter, as a program to trace
// with strace:
//   kernel_syscall_probe write FILE WIDTH HEIGHT   saves a patterned image
//   kernel_syscall_probe read FILE                 queries it, then loads it
// Exits 0 when every step gave ResultOk.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostKernel.h"
#include "WbmpKernel.h"

namespace {

int writeImage(const char* path, uint32_t width, int32_t height) {
    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, width, height, 1) != ResultOk) return 1;
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* bytes = kernelBitmapRow(&bitmap, row);
        for (int32_t i = 0; i < bitmap.stride; ++i) bytes[i] = static_cast<uint8_t>(row * 31 + i * 7);
    }
    SaveRequest request;
    kernelPrepareSaveRequest(&request, path, &bitmap);
    const int32_t result = fltSave(&request);
    kernelBitmapRelease(&bitmap);
    if (result != ResultOk) fprintf(stderr, "save: %d\n", result);
    return result == ResultOk ? 0 : 1;
}

int readImage(const char* path) {
    const int32_t handle = hostOpen(path, HostOpenReadOnly, HostPermitRead);
    if (handle < 0) return 1;
    InfoRequest query;
    memset(&query, 0, sizeof query);
    FileInfo info;
    memset(&info, 0, sizeof info);
    query.handle = handle;
    query.fileInfo = &info;
    const int32_t queried = fltInfo(&query);
    hostClose(handle);
    if (queried != ResultOk) {
        fprintf(stderr, "info: %d\n", queried);
        return 1;
    }
    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, info.width, static_cast<int32_t>(info.height), 1) != ResultOk) return 1;
    LoadRequest request;
    kernelPrepareLoadRequest(&request, path, &bitmap);
    const int32_t loaded = fltLoad(&request);
    kernelBitmapRelease(&bitmap);
    if (loaded != ResultOk) fprintf(stderr, "load: %d\n", loaded);
    return loaded == ResultOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "write") == 0) {
        return writeImage(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)),
                          static_cast<int32_t>(strtol(argv[4], nullptr, 10)));
    }
    if (argc == 3 && strcmp(argv[1], "read") == 0) return readImage(argv[2]);
    fprintf(stderr, "usage: %s write FILE WIDTH HEIGHT | read FILE\n", argv[0]);
    return 2;
}
