// SPDX-License-Identifier: MIT
// Files in memory (KernelFile.h): a named byte range, read in place, and a
// sink, a block from the heap that grows as a save writes it. The handle
// table has checked the handle's access and the 31-bit limits.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "KernelFile.h"
#include "KernelNames.h"

namespace wbmpkernel {
namespace {

// Makes room in the sink for `end` bytes; false with ENOMEM.
bool growSink(MemorySink* sink, size_t end) {
    if (end <= sink->capacity) return true;
    size_t capacity = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (capacity < end) {
        if (capacity > SIZE_MAX / 2) {
            errno = ENOMEM;
            return false;
        }
        capacity *= 2;
    }
    uint8_t* grown = static_cast<uint8_t*>(realloc(sink->bytes, capacity));
    if (grown == nullptr) {
        errno = ENOMEM;
        return false;
    }
    sink->bytes = grown;
    sink->capacity = capacity;
    return true;
}

}  // namespace

void openMemoryRange(FileHandle* file, const uint8_t* bytes, size_t size) {
    file->kind = FileInMemory;
    file->memory = bytes;
    // Beyond 31 bits there is no length, as for a file on disk.
    file->size = size > static_cast<size_t>(kMaxPosition) ? kMaxPosition + 1 : static_cast<int64_t>(size);
}

void openSink(FileHandle* file, MemorySink* sink, bool emptied) {
    file->kind = FileInSink;
    file->sink = sink;
    if (emptied) sink->size = 0;
    file->size = static_cast<int64_t>(sink->size);
}

int32_t readMemory(FileHandle* file, uint8_t* destination, int64_t count) {
    const uint8_t* bytes = file->kind == FileInMemory ? file->memory : file->sink->bytes;
    const int64_t end = file->kind == FileInMemory ? file->size : static_cast<int64_t>(file->sink->size);
    int64_t step = end - file->position;
    if (step > count) step = count;
    if (step <= 0) return 0;
    copyBytes(destination, bytes + file->position, step);
    file->position += step;
    return static_cast<int32_t>(step);
}

int32_t writeSink(FileHandle* file, const uint8_t* source, int64_t count) {
    MemorySink* sink = file->sink;
    const size_t end = static_cast<size_t>(file->position + count);
    if (!growSink(sink, end)) {
        if (file->report.report != nullptr) reportFailure(file->report, ENOMEM);
        return -1;
    }
    // A write beyond the end leaves zeros between, as a file's hole.
    if (static_cast<size_t>(file->position) > sink->size) {
        memset(sink->bytes + sink->size, 0, static_cast<size_t>(file->position) - sink->size);
    }
    copyBytes(sink->bytes + file->position, source, count);
    if (end > sink->size) sink->size = end;
    file->position += count;
    file->size = static_cast<int64_t>(sink->size);
    return static_cast<int32_t>(count);
}

void closeMemory(FileHandle* file) {
    if (file->kind == FileInSink) releaseSink(file->sink, file->writable);
}

}  // namespace wbmpkernel
