// SPDX-License-Identifier: MIT
// An in-memory host kernel for tests and fuzz targets.
//
// Linking the static library wbmp_fake_kernel provides the ten host*
// functions of HostKernel.h. Behind them stands one process-wide kernel,
// reached with fake::kernel(), that
//  - keeps files in memory by name (addFile, contents, removeFile, hasFile);
//  - hands out handles with their own position and honours the access bits
//    of the mode: a read-only handle refuses writes, a write-only handle
//    refuses reads (both give -1); HostOpenCreate creates a missing file, a
//    missing file without it cannot be opened;
//  - records every call with its arguments and result (calls());
//  - fails chosen calls on request (injectFault): the n-th call of an
//    operation, counted from 1 since the last reset() or clearCalls();
//  - keeps a ledger of live blocks and handles and collects every misuse
//    (double free, free of an unknown block, double close, operations on a
//    closed or unknown handle, negative counts) in problems();
//  - takes one mutex in every operation, so calls from several threads are
//    safe; the record then holds them in the order they took the lock.
//
// New blocks are filled with the byte 0xA5, so a caller that relies on a
// cleared block without clearing it sees the difference. Every block is
// allocated with exactly its size (a 0-byte block gets a unique 1-byte
// allocation), so AddressSanitizer catches accesses beyond its end.
#ifndef WBMP_TESTS_FAKE_KERNEL_H
#define WBMP_TESTS_FAKE_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HostKernel.h"

namespace fake {

enum class Op { Open, Close, Seek, Read, Write, Alloc, Free, Fill, SetPalette, AdjustBitmap, Note };

// The operation's kernel name ("hostOpen", ...; "note" for Op::Note).
const char* opName(Op op);

// One call as the kernel saw it. Fields that an operation does not use stay
// at their defaults.
struct Call {
    Op op = Op::Note;
    int32_t handle = -1;         // Close, Seek, Read, Write; Open: the handle given (-1 if it failed)
    int32_t count = 0;           // Read, Write, Fill, SetPalette: as passed; Alloc: element count
    int32_t elementSize = 0;     // Alloc
    int32_t offset = 0;          // Seek
    int32_t origin = 0;          // Seek
    int32_t mode = 0;            // Open
    int32_t permission = 0;      // Open
    int32_t value = 0;           // Fill: the byte value; AdjustBitmap: the first argument
    int32_t one = 0;             // AdjustBitmap: the last argument
    uint32_t firstWord = 0;      // AdjustBitmap
    int32_t line = 0;            // Alloc, Free
    std::u16string tag;          // Alloc, Free (empty for a null tag)
    std::string text;            // Open: the file name; Note: the text
    const void* pointer = nullptr;  // Alloc: the block given; Free: the block; Fill: destination;
                                    // Read, Write: the buffer
    const Bitmap* bitmap = nullptr;  // SetPalette, AdjustBitmap
    std::vector<uint8_t> bytes;      // Read: the bytes delivered; Write: the bytes taken;
                                     // SetPalette: the table (count * 4 bytes)
    int64_t result = 0;              // the value returned (Alloc: 1 for a block, 0 for null)
    bool injected = false;           // the result came from injectFault
};

struct Block {
    size_t size;
    int32_t line;
    std::u16string tag;
};

class Kernel {
public:
    // Forgets everything: files, handles, blocks (live blocks are released),
    // calls, faults, problems, options.
    void reset();
    // Forgets the record of calls and the per-operation counters (and so
    // the numbering of injected faults); files, handles and blocks stay.
    void clearCalls();

    // Files.
    void addFile(const std::string& name, const std::vector<uint8_t>& bytes);
    bool hasFile(const std::string& name) const;
    std::vector<uint8_t> contents(const std::string& name) const;  // empty if missing
    void removeFile(const std::string& name);

    // Opens a file as the host itself would, outside the record (no Call,
    // no counter): for the handle that fltInfo is given. -1 on failure.
    int32_t openDirect(const std::string& name, int32_t mode = HostOpenReadOnly);
    // Closes such a handle outside the record.
    void closeDirect(int32_t handle);
    // The position of an open handle, or -1.
    int64_t position(int32_t handle) const;
    // Whether a handle is open now.
    bool isOpen(int32_t handle) const;

    // Failure injection. The nth call (from 1) of `op` gives `result`
    // instead of doing its work:
    //  Open: -1 (result ignored). Alloc: null (result ignored).
    //  Read, Write: moves at most `result` bytes (never more than asked
    //    for) and returns that many; a negative result moves nothing and is
    //    returned as it is.
    //  Seek: returns `result`, the position stays.
    // Several faults may be armed at once.
    void injectFault(Op op, int nth, int64_t result = -1);
    // Every seek with origin HostSeekEnd returns -1 (the position stays).
    void setSeekEndFails(bool fails);
    // A request for 0 bytes gives null instead of a unique block.
    void setZeroAllocGivesNull(bool givesNull);
    // What hostSetPalette and hostAdjustBitmap return (1 by default).
    void setBitmapResults(int32_t paletteResult, int32_t adjustResult);

    // Adds a Call of kind Note to the record: callbacks mark themselves so
    // that a test can check their order among the kernel calls.
    void note(const std::string& text);

    // The record.
    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;  // the calls of one operation
    int count(Op op) const;                // calls of `op` since reset()/clearCalls()
    std::vector<std::string> notes() const;

    // The ledger.
    std::map<const void*, Block> liveBlocks() const;
    std::vector<int32_t> openHandles() const;
    std::vector<std::string> problems() const;
    // Empty when nothing is wrong: no misuse, no live block, and no open
    // handle other than those listed in `keepOpen`. Otherwise one line per
    // finding, for a test's failure message.
    std::string leaks(const std::vector<int32_t>& keepOpen = {}) const;

    // The kernel operations behind the host* functions.
    int32_t open(const char* fileName, int32_t mode, int32_t permission);
    int32_t close(int32_t handle);
    int32_t seek(int32_t handle, int32_t offset, int32_t origin);
    int32_t read(int32_t handle, void* buffer, int32_t count);
    int32_t write(int32_t handle, const void* buffer, int32_t count);
    void* alloc(int32_t count, int32_t elementSize, int32_t line, const char16_t* tag);
    int32_t free(void* block, int32_t line, const char16_t* tag);
    int32_t fill(void* destination, int32_t value, int32_t count);
    int32_t setPalette(Bitmap* bitmap, const uint8_t* table, int32_t count);
    int32_t adjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one);

private:
    struct Handle {
        std::string name;
        int64_t position = 0;
        int32_t access = HostOpenReadOnly;
        bool open = true;
    };

    // Numbers this call of `op` and answers whether a fault is armed for it.
    bool takeFault(Op op, int64_t* result);
    int32_t openLocked(const char* fileName, int32_t mode, Call* call);
    Handle* liveHandle(int32_t handle, const char* what);
    // The common start of hostRead and hostWrite (`what`): records the call,
    // takes its fault, if any, as the most it moves (`limit`, else `count`)
    // and finds its handle. Null, with the result in `call`, when the call
    // fails: no live handle, a negative count or result, or a handle opened
    // with `refusedAccess`.
    Handle* startTransfer(Op op, const char* what, int32_t refusedAccess, int32_t handle, const void* buffer,
                          int32_t count, Call& call, int64_t& limit);
    void releaseAllBlocks();

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<uint8_t>> files_;
    std::map<int32_t, Handle> handles_;
    int32_t nextHandle_ = 3;
    std::map<const void*, Block> blocks_;
    std::vector<Call> calls_;
    std::map<Op, int> counters_;
    std::map<std::pair<Op, int>, int64_t> faults_;
    std::vector<std::string> problems_;
    bool seekEndFails_ = false;
    bool zeroAllocGivesNull_ = false;
    int32_t paletteResult_ = 1;
    int32_t adjustResult_ = 1;
};

// The process-wide kernel behind the host* functions.
Kernel& kernel();

}  // namespace fake

#endif
