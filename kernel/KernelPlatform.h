// SPDX-License-Identifier: MIT
// The few calls of the system that the kernel's file and memory code makes,
// behind one small interface: KernelPosix.cpp implements it with POSIX
// descriptors, KernelWin32.cpp with Win32 handles. Each call is one step of
// the system; retries, buffering and bookkeeping stay in the shared code.
// Failures return -1 (or false, or null) with errno set, as POSIX calls do;
// the Win32 side translates its error codes to errno values.
#ifndef WBMP_KERNEL_PLATFORM_H
#define WBMP_KERNEL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace wbmpkernel {

// A file of the system: a POSIX descriptor, or a Win32 HANDLE as an
// integer. Valid files are >= 0; kNoFile stands for none.
typedef intptr_t NativeFile;
const NativeFile kNoFile = -1;

// What the kernel needs to know of an open file. The identity fields tell
// whether a name still leads to the very same unchanged file; the times
// are nanoseconds on the system's own clock (the one sampleCoarseClock reads).
struct FileStatus {
    bool regular;     // a file on disk with a length (not a device, FIFO or pipe)
    bool directory;
    int64_t size;     // regular files
    uint64_t device;
    uint64_t inode;
    int64_t modified;
    int64_t changed;
};

// Opens a path for reading (access 0), writing (1) or both (2), never
// inherited by child processes. `create` makes a missing file, with write
// permission when `permitWrite` (else read-only); `truncate` empties an
// existing one. A directory fails with EISDIR where the system tells at the
// open; otherwise the caller's status check tells.
NativeFile openPath(const char* name, int32_t access, bool create, bool truncate, bool permitWrite);
// 0, or -1 with errno.
int closeFile(NativeFile file);
bool fileStatus(NativeFile file, FileStatus* status);
// The status of what `name` leads to now, fetched afresh even from a
// network file system.
bool pathStatus(const char* name, FileStatus* status);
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

// The coarse clock that file systems stamp times with, in nanoseconds.
int64_t sampleCoarseClock();
// Whether a later change of a file last changed at `changed` must show as
// another change time, for bytes read at `readAt` (sampled before the read).
bool changeWouldShow(NativeFile file, int64_t changed, int64_t readAt);

// A barrier that makes every other thread's earlier stores visible to this
// thread's later loads at its cost alone; registered once at load. Where
// the system has none, registerAsymmetricBarrier returns false and every
// announcement carries its own fence instead.
bool registerAsymmetricBarrier();
void asymmetricBarrier();

// Cleared pages of at least `length` bytes (a multiple of 2 MiB), aligned
// to 2 MiB where the system allows and advised for huge pages; null when
// the system gives no memory. Released with unmapPages(block, length).
void* mapHugePages(size_t length);
// Pages of `length` bytes that are committed only when touched, advised for
// huge pages; null on failure.
void* mapLazyPages(size_t length);
// Grows pages from mapLazyPages to `length`, moving them when needed (the
// first `used` bytes are kept); null on failure, the old pages left as they were.
void* growLazyPages(void* block, size_t before, size_t length, size_t used);
void unmapPages(void* block, size_t length);

}  // namespace wbmpkernel

#endif
