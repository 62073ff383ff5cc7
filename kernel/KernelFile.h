// SPDX-License-Identifier: MIT
// An open file of the kernel, shared by its source units: the handle table
// (KernelHandles.cpp) checks a handle, its access and the 31-bit limits,
// then hands the transfer to the kind of file it is: a file on disk
// (KernelDiskFiles.cpp) or a range or sink in memory (KernelMemoryFiles.cpp).
// Each kind has one read path and one write path.
#ifndef WBMP_KERNEL_FILE_H
#define WBMP_KERNEL_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "KernelPlatform.h"

namespace wbmpkernel {

struct MemorySink;

// Positions are 31-bit: 0 .. INT32_MAX.
const int64_t kMaxPosition = INT32_MAX;

// Copies a few bytes without a call (rows of narrow images are a byte or two).
inline void copyBytes(uint8_t* to, const uint8_t* from, int64_t count) {
    if (count <= 16) {
        for (int64_t i = 0; i < count; ++i) to[i] = from[i];
    } else {
        memcpy(to, from, static_cast<size_t>(count));
    }
}

// Whether a seek may reach `target`; false with errno (EINVAL before the
// start, EOVERFLOW beyond 31 bits). Every seek's result passes here.
bool positionInRange(int64_t target);

enum FileKind {
    FileOnDisk,    // a descriptor: opened by path, or a named descriptor
    FileInMemory,  // a named byte range, read-only
    FileInSink     // a named growable block
};

// Which save report a handle belongs to (KernelReport.cpp): the calling
// thread's report, the depth of the innermost bracket open when the handle
// was opened and that bracket's number. `report` is null outside brackets.
struct ReportLink {
    const void* report;
    int32_t level;
    uint64_t bracket;
};

struct FileHandle {
    FileKind kind;
    bool readable;
    bool writable;
    int64_t position;  // where the next read or write starts
    int64_t size;      // the length as this handle knows it; -1 for none
    ReportLink report;

    // FileOnDisk.
    NativeFile fd;
    bool regular;            // pread/pwrite at `position`; `size` is known
    bool named;              // a named descriptor: written from where it stands
    int64_t base;            // file offset of position 0 (named regular files)
    int64_t streamPosition;  // other files: the descriptor's own offset
    uint8_t* buffer;         // readable handles: the read buffer
    int64_t bufferStart;     // file offset of buffer[0]
    int32_t bufferLength;    // valid bytes in buffer; 0 when empty
    uint8_t* writeBuffer;    // handles opened inside a save report
    int64_t writeStart;      // file offset of writeBuffer[0]
    int32_t writeLength;
    int writeError;          // the first failure of a piece; later writes fail with it

    // FileInMemory.
    const uint8_t* memory;

    // FileInSink.
    MemorySink* sink;
};

// ---- Files on disk (KernelDiskFiles.cpp) ----
// Opens `name` as hostOpen's mode asks; false with errno, nothing left open.
bool openDiskPath(FileHandle* file, const char* name, int32_t mode, int32_t permission);
// Takes `fd` (a duplicate of a named descriptor, standing at `base` or -1
// for no offset); false with errno, fd closed.
bool openDiskNamed(FileHandle* file, NativeFile fd, int64_t base);
// Transfers at the handle's position; the count moved, or -1 with errno.
// The read count is within the 31-bit positions; the write ends within them.
int32_t readDisk(FileHandle* file, uint8_t* destination, int64_t count);
int32_t writeDisk(FileHandle* file, const uint8_t* source, int64_t count);
// Moves to `target` (0 .. kMaxPosition); false with errno.
bool moveDisk(FileHandle* file, int64_t target);
// A seek to the end of a file without a known length: what the system
// makes of it (a FIFO has no end); the position, or -1 with errno.
int64_t seekDiskStreamEnd(FileHandle* file, int64_t offset);
// Writes what is pending and closes the descriptor; 0, or -1 with errno.
int closeDisk(FileHandle* file);

// ---- Files in memory (KernelMemoryFiles.cpp) ----
void openMemoryRange(FileHandle* file, const uint8_t* bytes, size_t size);
// A sink handle: `emptied` when opened to be saved over.
void openSink(FileHandle* file, MemorySink* sink, bool emptied);
int32_t readMemory(FileHandle* file, uint8_t* destination, int64_t count);
int32_t writeSink(FileHandle* file, const uint8_t* source, int64_t count);
void closeMemory(FileHandle* file);

// ---- The save report (KernelReport.cpp) ----
// Whether a bracket is open on this thread; links a handle opened for
// writing to it (and counts it as open in it).
bool reportOpen();
void joinReport(ReportLink* link);
// Notes a failure of a handle for every bracket it belongs to.
void reportFailure(const ReportLink& link, int error);
// The handle closed: it counts as open in its brackets no more.
void leaveReport(const ReportLink& link);

}  // namespace wbmpkernel

#endif
