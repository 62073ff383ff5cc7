// SPDX-License-Identifier: MIT
// Files in memory: a named byte range that loads read in place, and a named
// sink that saves write into and the host takes back; also through the
// filter, and from many threads at once. The filter's code is linked in.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// A WBMP file of width x height with pattern rows, as the filter writes it.
Bytes wbmpOf(uint32_t width, uint32_t height, const Bytes& rows) {
    return wbmpFile(width, height, rows, 2);
}

// Query on a handle of the name, then a load by the name, as a host does;
// the rows, or empty when a step failed.
Bytes decodeByName(const char* name, uint32_t* width = nullptr, uint32_t* height = nullptr) {
    // The name is opened twice in this helper: here for the query, and again by the filter when
    // fltLoad is given the name. Both opens have to succeed on the same name, so a name that could
    // be opened only once would fail here.
    const int32_t handle = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    if (handle < 0) return {};
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    const int32_t queried = fltInfo(&query);
    // Closed before the result is looked at, so a failed query leaves no handle open, and the load
    // below starts with none of ours on the name.
    hostClose(handle);
    if (queried != ResultOk) return {};
    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, info.width, static_cast<int32_t>(info.height), 1) != ResultOk) return {};
    LoadRequest load;
    kernelPrepareLoadRequest(&load, name, &bitmap);
    Bytes rows;
    if (fltLoad(&load) == ResultOk) {
        // One bit per pixel, rounded up to whole bytes: a width of 96 gives 12 bytes, 100 gives
        // 13. Only these bytes are compared, so whatever else a bitmap row may hold after them
        // stays out of the result.
        const size_t rowBytes = (info.width + 7) / 8;
        for (int32_t row = 0; row < bitmap.bitmap.height; ++row) {
            // Each row is reached through kernelBitmapRow, so the loop does not assume that rows
            // lie back to back in the bitmap. The returned rows are packed, in the same form as
            // the test patterns.
            const uint8_t* bytes = kernelBitmapRow(&bitmap, row);
            rows.insert(rows.end(), bytes, bytes + rowBytes);
        }
    }
    kernelBitmapRelease(&bitmap);
    // The size comes from the query, so it is reported even when the load failed and rows is
    // empty. On the earlier returns the caller's variables are left untouched.
    if (width != nullptr) *width = info.width;
    if (height != nullptr) *height = info.height;
    return rows;
}

// Saves width x height rows to `name`; the filter's result.
int32_t saveByName(const char* name, uint32_t width, int32_t height, const Bytes& rows) {
    KernelBitmap bitmap;
    // Any failure to set up the bitmap is reported as ErrorNoMemory. Callers only compare with
    // ResultOk, so the exact reason is lost here.
    if (kernelBitmapInit(&bitmap, width, height, 1) != ResultOk) return ErrorNoMemory;
    const size_t rowBytes = (width + 7) / 8;
    // The source is packed, so row r starts at r * rowBytes; with a width of 100, row 2 starts at
    // byte 26. The caller must pass at least rowBytes * height bytes, as nothing here checks the
    // size of rows.
    for (int32_t row = 0; row < height; ++row) memcpy(kernelBitmapRow(&bitmap, row), &rows[row * rowBytes], rowBytes);
    SaveRequest save;
    kernelPrepareSaveRequest(&save, name, &bitmap);
    const int32_t result = fltSave(&save);
    kernelBitmapRelease(&bitmap);
    return result;
}

// Takes what the sink holds, copies it into a Bytes and frees the block, so callers own nothing
// from the kernel. All handles on the sink must be closed first, otherwise the take is refused and
// the test fails here.
Bytes takeSink(const char* name) {
    void* bytes = nullptr;
    // Starts at a value that is not zero, so that a take of an empty sink must really store 0. If
    // size were left alone, the copy below would not come out empty.
    size_t size = 12345;
    if (kernelTakeMemorySink(name, &bytes, &size) != ResultOk) {
        ADD_FAILURE() << "cannot take the sink";
        return {};
    }
    // Holds for an empty sink as well: a take of nothing still gives a block that is not null,
    // with size 0.
    EXPECT_NE(bytes, nullptr);
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    Bytes taken(begin, begin + size);
    kernelFreeMemory(bytes);
    return taken;
}

// One picture size for the round trip, in pixels.
struct ImageCase {
    uint32_t width;
    uint32_t height;
};

class MemoryRoundTrips : public KernelTest, public ::testing::WithParamInterface<ImageCase> {};

// Saves a picture into a sink, takes the bytes out, names those same bytes as a memory file and
// loads them again. The middle step compares with a file built apart from the save, so a matching
// error in save and load cannot hide.
TEST_P(MemoryRoundTrips, SaveToASinkAndLoadFromMemory) {
    const ImageCase& c = GetParam();
    const Bytes rows = patternBytes((c.width + 7) / 8 * size_t{c.height}, c.width + c.height);
    char sink[KernelNameBytes];
    ASSERT_EQ(kernelNameMemorySink(sink), ResultOk);
    ASSERT_EQ(saveByName(sink, c.width, static_cast<int32_t>(c.height), rows), ResultOk);
    const Bytes saved = takeSink(sink);
    EXPECT_EQ(saved, wbmpOf(c.width, c.height, rows)) << "the sink holds what a file would";
    // The name stays valid after a take, so the second take succeeds and gives nothing; it is not
    // an error. Only kernelForgetName ends the name.
    EXPECT_EQ(takeSink(sink), Bytes()) << "taken once";
    EXPECT_EQ(kernelForgetName(sink), ResultOk);

    char memory[KernelNameBytes];
    // The memory file reads saved in place, so saved must stay alive and unmoved until the name is
    // forgotten below.
    ASSERT_EQ(kernelNameMemory(saved.data(), saved.size(), memory), ResultOk);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(decodeByName(memory, &width, &height), rows);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(kernelForgetName(memory), ResultOk);
}

// Row bytes times height gives the amount of pixel data: 1x1 is a single byte, 70000 wide has rows
// of 8750 bytes, 16384x1100 is 2048 * 1100 = 2252800 bytes, and 16384x9000 is 18432000, just above
// 16 MiB (16777216).
INSTANTIATE_TEST_SUITE_P(Kernel, MemoryRoundTrips,
                         ::testing::Values(ImageCase{1, 1}, ImageCase{96, 65}, ImageCase{100, 12000},
                                           ImageCase{70000, 3}, ImageCase{8, 100000},
                                           // Sinks past 1 MiB (mapped) and past 16 MiB (mapped again, larger).
                                           ImageCase{16384, 1100}, ImageCase{16384, 9000}));

TEST_F(KernelTest, MemoryFileIsServedFromTheCallersBytes) {
    Bytes bytes = patternBytes(1000, 4);
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameMemory(bytes.data(), bytes.size(), name), ResultOk);
    EXPECT_EQ(name[0], '\x01');
    // Changed after naming: a copy made then would not show it.
    bytes[500] ^= 0xFF;
    const int32_t handle = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 1000);
    EXPECT_EQ(hostSeek(handle, 499, HostSeekSet), 499);
    uint8_t got[4] = {};
    // The read starts at 499, so got[0] is byte 499 and got[1] is byte 500, the one changed after
    // naming.
    EXPECT_EQ(hostRead(handle, got, 2), 2);
    EXPECT_EQ(got[1], bytes[500]);
    EXPECT_EQ(hostSeek(handle, 998, HostSeekSet), 998);
    // Two bytes are left after offset 998, so a request for four gives two. The next read stands
    // at 1000 and gives 0, which means the end and not an error.
    EXPECT_EQ(hostRead(handle, got, 4), 2) << "short only at the end";
    EXPECT_EQ(hostRead(handle, got, 4), 0);
    EXPECT_EQ(hostSeek(handle, 5000, HostSeekSet), 5000) << "beyond the end, as on a file";
    EXPECT_EQ(hostRead(handle, got, 4), 0);
    // errno is cleared first here and in the other checks, so a value left by an earlier call
    // cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(hostWrite(handle, got, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // Forgotten: no new opens, the open handle still reads.
    EXPECT_EQ(kernelForgetName(name), ResultOk);
    errno = 0;
    EXPECT_EQ(hostOpen(name, HostOpenReadOnly, HostPermitRead), -1);
    EXPECT_EQ(errno, ENOENT);
    // The handle still stands at 5000 from the seek beyond the end, so it has to go back before it
    // can read anything.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    EXPECT_EQ(hostRead(handle, got, 1), 1);
    EXPECT_EQ(got[0], bytes[0]);
    EXPECT_EQ(hostClose(handle), 0);
}

TEST_F(KernelTest, MemoryFileRefusesWritingAndKeepsTheLimits) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameMemory(bytes, sizeof bytes, name), ResultOk);
    // The braces give the list a single element type, which the loop needs to deduce it.
    for (int32_t mode : {int32_t{HostOpenWriteOnly}, int32_t{HostOpenReadWrite},
                         int32_t{HostOpenReadWrite | HostOpenCreate}}) {
        errno = 0;
        // Refused at the open, with EACCES. That differs from a write on a handle opened for
        // reading, which fails with EBADF.
        EXPECT_EQ(hostOpen(name, mode, HostPermitWrite), -1) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
    }
    EXPECT_EQ(kernelForgetName(name), ResultOk);

    // An empty range is an empty file.
    ASSERT_EQ(kernelNameMemory(nullptr, 0, name), ResultOk);
    int32_t handle = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 0);
    uint8_t got = 0;
    EXPECT_EQ(hostRead(handle, &got, 1), 0);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(kernelForgetName(name), ResultOk);

    // 2 GiB or more has no length, as a file of that size (nothing beyond
    // the first bytes is touched).
    ASSERT_EQ(kernelNameMemory(bytes, size_t{1} << 31, name), ResultOk);
    handle = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    errno = 0;
    // The named size is 2147483648, one more than the largest int32_t, 2147483647.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    // The failed seek must not move the handle, so this read gives the first byte, 1. Only one
    // byte is asked for, because the array behind the name really has just four.
    EXPECT_EQ(hostRead(handle, &got, 1), 1);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(kernelForgetName(name), ResultOk);

    // A null pointer is accepted only with size 0, as above; with a size it is refused.
    EXPECT_EQ(kernelNameMemory(nullptr, 1, name), ErrorBadFormat);
    EXPECT_EQ(kernelNameMemory(bytes, 1, nullptr), ErrorBadFormat);
}

TEST_F(KernelTest, SinkBehavesAsAFile) {
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameMemorySink(name), ResultOk);
    int32_t handle = hostOpen(name, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    const Bytes bytes = patternBytes(10000, 8);
    EXPECT_EQ(hostWrite(handle, bytes.data(), 10000), 10000);
    // 12000 is past the 10000 bytes written. The write that follows makes the sink 12010 long,
    // with a gap from 10000 to 11999.
    EXPECT_EQ(hostSeek(handle, 12000, HostSeekSet), 12000);
    EXPECT_EQ(hostWrite(handle, bytes.data(), 10), 10) << "beyond the end";
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 12010);
    EXPECT_EQ(hostSeek(handle, 9998, HostSeekSet), 9998);
    // Filled with 0xEE so that the zeros of the gap must come from the read. The read covers
    // offsets 9998 to 10001: two written bytes, then two from the gap.
    uint8_t got[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(hostRead(handle, got, 4), 4);
    EXPECT_EQ(got[0], bytes[9998]);
    EXPECT_EQ(got[2], 0) << "the gap reads as zeros";
    EXPECT_EQ(hostClose(handle), 0);
    Bytes expected = bytes;
    expected.resize(12000, 0);
    expected.insert(expected.end(), bytes.begin(), bytes.begin() + 10);
    EXPECT_EQ(takeSink(name), expected);

    // Opened again without creation: it starts from what it holds now (empty
    // after the take); with creation it is emptied, as a file is truncated.
    handle = hostOpen(name, HostOpenWriteOnly, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostWrite(handle, bytes.data(), 5), 5);
    EXPECT_EQ(hostClose(handle), 0);
    handle = hostOpen(name, HostOpenWriteOnly, HostPermitWrite);
    // This handle starts at offset 0 over the five bytes already there, so it replaces the first
    // two and leaves the other three. The sink then holds pattern bytes 100, 101, 2, 3, 4, which
    // is what kept is built from.
    EXPECT_EQ(hostWrite(handle, bytes.data() + 100, 2), 2);
    EXPECT_EQ(hostClose(handle), 0);
    Bytes kept(bytes.begin() + 100, bytes.begin() + 102);
    kept.insert(kept.end(), bytes.begin() + 2, bytes.begin() + 5);
    // A reader opening it for reading or with creation but reading only keeps it.
    for (int32_t mode : {int32_t{HostOpenReadOnly}, int32_t{HostOpenReadOnly | HostOpenCreate}}) {
        handle = hostOpen(name, mode, HostPermitRead);
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 5) << mode;
        EXPECT_EQ(hostClose(handle), 0);
    }
    handle = hostOpen(name, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 0) << "created over";
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(takeSink(name), Bytes());
    // The creating open above emptied the sink, so the five bytes are written once more; the take
    // must then give exactly them.
    handle = hostOpen(name, HostOpenWriteOnly, HostPermitWrite);
    EXPECT_EQ(hostWrite(handle, kept.data(), 5), 5);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(takeSink(name), kept);
    EXPECT_EQ(kernelForgetName(name), ResultOk);
}

TEST_F(KernelTest, SinkOutlivesItsNameWhileOpen) {
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameMemorySink(name), ResultOk);
    const int32_t handle = hostOpen(name, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    // Forgetting the name while a handle is open succeeds and leaves the sink to that handle, so
    // the write below still works.
    EXPECT_EQ(kernelForgetName(name), ResultOk);
    const uint8_t byte = 7;
    EXPECT_EQ(hostWrite(handle, &byte, 1), 1);
    EXPECT_EQ(hostClose(handle), 0);  // frees the sink (under ASan a leak or a double free shows)
    void* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(kernelTakeMemorySink(name, &bytes, &size), ErrorBadFormat);
}

// A handle opened for reading only never writes the sink, wherever it
// stands (at the end, after reading everything, in particular); one opened
// for writing only never reads it.
TEST_F(KernelTest, ReadOnlySinkHandleRefusesWrites) {
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameMemorySink(name), ResultOk);
    const Bytes bytes = patternBytes(3000, 9);
    int32_t handle = hostOpen(name, HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostWrite(handle, bytes.data(), 3000), 3000);
    EXPECT_EQ(hostClose(handle), 0);
    for (int32_t mode : {int32_t{HostOpenReadOnly}, int32_t{HostOpenReadOnly | HostOpenCreate}}) {
        handle = hostOpen(name, mode, HostPermitRead);
        ASSERT_GE(handle, 0) << mode;
        Bytes got(4000);
        // Asking for more than the sink holds leaves the handle at the end, the first of the
        // places where a write is tried.
        EXPECT_EQ(hostRead(handle, got.data(), 4000), 3000) << mode;
        for (const int32_t at : {3000, 0, 1500}) {
            EXPECT_EQ(hostSeek(handle, at, HostSeekSet), at);
            errno = 0;
            EXPECT_EQ(hostWrite(handle, "EVIL", 4), -1) << mode << " at " << at;
            EXPECT_EQ(errno, EBADF);
        }
        // The length is checked after the refused writes, and the take after the loop compares the
        // contents, so neither growth nor an overwrite goes unseen.
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 3000) << "the sink grew";
        EXPECT_EQ(hostClose(handle), 0);
    }
    EXPECT_EQ(takeSink(name), bytes);

    // And one opened for writing only never reads it.
    handle = hostOpen(name, HostOpenWriteOnly, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostWrite(handle, bytes.data(), 3000), 3000);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    uint8_t got[4] = {0, 0, 0, 0};
    errno = 0;
    EXPECT_EQ(hostRead(handle, got, 4), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(kernelForgetName(name), ResultOk);
}

// One handle writes a sink at a time, and nobody reads it meanwhile: a
// second writer, a reader beside the writer, a writer beside a reader and a
// take while a handle is open are refused, and what the writer wrote is the
// sink's, unmixed.
TEST_F(KernelTest, SinkTakesOneWriterAtATime) {
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameMemorySink(name), ResultOk);
    const int32_t writer = hostOpen(name, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(hostWrite(writer, "first", 5), 5);
    // The second mode would empty the sink if it were let through. The refusal has to come before
    // any truncation, or "first" would be missing from the text taken at the end.
    for (const int32_t mode : {int32_t{HostOpenWriteOnly}, int32_t{HostOpenReadWrite | HostOpenCreate},
                               int32_t{HostOpenReadOnly}}) {
        errno = 0;
        EXPECT_EQ(hostOpen(name, mode, HostPermitWrite), -1) << "opened beside the writer, mode " << mode;
        EXPECT_EQ(errno, EBUSY);
    }
    void* taken = nullptr;
    size_t size = 0;
    EXPECT_EQ(kernelTakeMemorySink(name, &taken, &size), ErrorBadFormat) << "taken while written";
    EXPECT_EQ(taken, nullptr);
    // The refused opens and the refused take must not disturb the writer: it goes on at offset 5,
    // which gives "first-more".
    EXPECT_EQ(hostWrite(writer, "-more", 5), 5);
    EXPECT_EQ(hostClose(writer), 0);

    const int32_t reader = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    const int32_t second = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(reader, 0);
    ASSERT_GE(second, 0) << "readers share a sink";
    errno = 0;
    EXPECT_EQ(hostOpen(name, HostOpenWriteOnly | HostOpenCreate, HostPermitWrite), -1) << "a writer beside readers";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(kernelTakeMemorySink(name, &taken, &size), ErrorBadFormat) << "taken while read";
    // Both readers have to be closed before the take below; one left open would make it fail as
    // above.
    EXPECT_EQ(hostClose(reader), 0);
    EXPECT_EQ(hostClose(second), 0);
    const std::string text = "first-more";
    EXPECT_EQ(takeSink(name), Bytes(text.begin(), text.end()));

    // The writer gone, another one may come.
    const int32_t next = hostOpen(name, HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(next, 0);
    EXPECT_EQ(hostClose(next), 0);
    EXPECT_EQ(kernelForgetName(name), ResultOk);
}

// Only a name handed out for a sink can be taken. Memory names, descriptor names, a name made up
// by hand and null arguments all get ErrorBadFormat, and none of them may store a block.
TEST_F(KernelTest, TakeRefusesWhatIsNotASink) {
    char memory[KernelNameBytes], descriptor[KernelNameBytes];
    const uint8_t bytes[1] = {0};
    ASSERT_EQ(kernelNameMemory(bytes, 1, memory), ResultOk);
#ifdef _WIN32
    ASSERT_EQ(kernelNameHandle(GetStdHandle(STD_ERROR_HANDLE), descriptor), ResultOk);
#else
    ASSERT_EQ(kernelNameDescriptor(1, descriptor), ResultOk);
#endif
    void* taken = nullptr;
    size_t size = 0;
    EXPECT_EQ(kernelTakeMemorySink(memory, &taken, &size), ErrorBadFormat);
    EXPECT_EQ(kernelTakeMemorySink(descriptor, &taken, &size), ErrorBadFormat);
    // The escape ends before the w, which is no hex digit, so the string is the byte 1 followed by
    // plain text.
    EXPECT_EQ(kernelTakeMemorySink("\x01wbmp-kernel:sink-0", &taken, &size), ErrorBadFormat);
    EXPECT_EQ(kernelTakeMemorySink(nullptr, &taken, &size), ErrorBadFormat);
    char sink[KernelNameBytes];
    ASSERT_EQ(kernelNameMemorySink(sink), ResultOk);
    EXPECT_EQ(kernelTakeMemorySink(sink, nullptr, &size), ErrorBadFormat);
    EXPECT_EQ(kernelTakeMemorySink(sink, &taken, nullptr), ErrorBadFormat);
    // Also covers the call with a null size: the sink is valid there, but no block may be given
    // out when its size cannot be.
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(kernelNameMemorySink(nullptr), ErrorBadFormat);
    // Freeing null must do nothing.
    kernelFreeMemory(nullptr);
    for (const char* name : {memory, descriptor, sink}) EXPECT_EQ(kernelForgetName(name), ResultOk);
}

TEST_F(KernelTest, MemoryFilesFromManyThreadsAtOnce) {
    const int kThreads = 8, kRounds = 20;
    // The threads only count faults, and the one check is made after all have been joined. A round
    // may add more than one, so just zero has a meaning.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // No two rounds of any threads share a picture size: the height gives the round,
                // and the width then gives the thread. Thread 1 in round 0 has 21x3, thread 0 in
                // round 13 has 21x16. Bytes that strayed from one thread's sink to another would
                // therefore show as a mismatch.
                const uint32_t width = 8 + static_cast<uint32_t>(t * 13 + round), height = 3 + static_cast<uint32_t>(round);
                const Bytes rows = patternBytes((width + 7) / 8 * height, width * 31 + height);
                char sink[KernelNameBytes];
                if (kernelNameMemorySink(sink) != ResultOk ||
                    saveByName(sink, width, static_cast<int32_t>(height), rows) != ResultOk) {
                    faults.fetch_add(1);
                    continue;
                }
                void* bytes = nullptr;
                size_t size = 0;
                if (kernelTakeMemorySink(sink, &bytes, &size) != ResultOk) faults.fetch_add(1);
                // The taken block belongs to this thread by now, so forgetting the sink does not
                // touch it.
                kernelForgetName(sink);
                char memory[KernelNameBytes];
                if (kernelNameMemory(bytes, size, memory) != ResultOk || decodeByName(memory) != rows)
                    faults.fetch_add(1);
                // The name goes before the block, since the memory file reads the block in place
                // and must not outlast it.
                kernelForgetName(memory);
                kernelFreeMemory(bytes);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace kerneltest
