// SPDX-License-Identifier: MIT
// What a port of the kernel implements: the few calls of the system that
// the shared file code makes. KernelPosix.cpp implements them with POSIX
// descriptors, KernelWin32.cpp with Win32 handles. Each call is one step of
// the system; retries, buffering and bookkeeping stay in the shared code.
// Failures return -1 (or false, or kNoFile) with errno set, as POSIX calls
// do; a port translates its system's error codes to errno values.
#ifndef WBMP_KERNEL_PLATFORM_H
#define WBMP_KERNEL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace wbmpkernel {

// A file of the system: a POSIX descriptor, or a Win32 HANDLE as an
// integer. Valid files are >= 0; kNoFile stands for none.
typedef intptr_t NativeFile;
const NativeFile kNoFile = -1;

// What the kernel needs to know of an open file.
struct FileStatus {
    bool regular;    // a file on disk with a length (not a device, FIFO or pipe)
    bool directory;
    int64_t size;    // regular files
};

// Opens a path for reading (access 0), writing (1) or both (2), never
// inherited by child processes. `create` makes a missing file, with write
// permission when `permitWrite` (else read-only); `truncate` empties an
// existing one. A directory fails with EISDIR where the system tells at the
// open; otherwise the caller's status check tells. A port refuses names
// that its system maps onto devices rather than files (Windows: CON, NUL,
// COM1...), before anything is created or truncated.
NativeFile openPath(const char* name, int32_t access, bool create, bool truncate, bool permitWrite);
// 0, or -1 with errno.
int closeFile(NativeFile file);
bool fileStatus(NativeFile file, FileStatus* status);
// A duplicate of `file` for a handle of its own (not inherited), or kNoFile.
NativeFile duplicateFile(NativeFile file);

// One transfer each; the count the system moved (0 at the end), or -1.
// The positioned ones leave the file's own offset alone where the system
// allows it (POSIX); the sequential ones use and move it.
int64_t readSequential(NativeFile file, void* buffer, size_t count);
int64_t readPositioned(NativeFile file, void* buffer, size_t count, int64_t at);
int64_t writeSequential(NativeFile file, const void* buffer, size_t count);
int64_t writePositioned(NativeFile file, const void* buffer, size_t count, int64_t at);
// Moves the file's own offset (origin 0 start, 1 current, 2 end); the new
// offset, or -1 (ESPIPE where the file has none).
int64_t seekFile(NativeFile file, int64_t offset, int origin);

// Fills `bytes` from the system's source of unpredictable numbers; false
// when it gives none.
bool randomBytes(void* bytes, size_t count);

}  // namespace wbmpkernel

#endif
