// SPDX-License-Identifier: MIT
// The fake kernel itself: the filter's tests and the fuzz targets rely on
// its files, modes, fault injection and ledger.
#include <string.h>

#include <thread>

#include <gtest/gtest.h>

#include "FakeKernel.h"

namespace {

using fake::Op;

// Drives the host* functions against the process-wide fake kernel and checks what they return,
// what they leave in files and handles, and what the kernel notes about them. Each test sets the
// scene directly through k (files, faults, options), acts through the host* functions, and then
// reads the record and the ledger back through k. Because the one kernel outlives every test,
// SetUp resets it first; without that, files, counters and findings of one test would show up in
// the next.
class FakeKernelTest : public ::testing::Test {
protected:
    void SetUp() override { k.reset(); }
    fake::Kernel& k = fake::kernel();
};

TEST_F(FakeKernelTest, OpenHonoursCreateAndAccess) {
    struct Case {
        const char* name;
        bool exists;
        int32_t mode;
        bool opens;
        bool reads;
        bool writes;
    } cases[] = {
        {"missing read-only", false, HostOpenReadOnly, false, false, false},
        {"missing read-write", false, HostOpenReadWrite, false, false, false},
        {"missing with create", false, HostOpenReadWrite | HostOpenCreate, true, true, true},
        {"read-only", true, HostOpenReadOnly, true, true, false},
        {"write-only", true, HostOpenWriteOnly, true, false, true},
        {"read-write", true, HostOpenReadWrite, true, true, true},
    };
    for (const Case& c : cases) {
        // Drops the previous case's file, record and findings, so hasFile and leaks below speak
        // for this case alone.
        k.reset();
        if (c.exists) k.addFile("f", {1, 2, 3});
        const int32_t handle = hostOpen("f", c.mode, HostPermitRead);
        EXPECT_EQ(handle >= 0, c.opens) << c.name;
        // A failed open must not create the file: it exists afterwards only if it was there before
        // or if the open with HostOpenCreate made it.
        EXPECT_EQ(k.hasFile("f"), c.exists || c.opens) << c.name;
        if (handle < 0) continue;
        uint8_t byte = 0;
        // Three outcomes: -1 when the mode refuses reads, 0 when the file was just created and is
        // still empty, 1 when it starts with the bytes 1, 2, 3.
        EXPECT_EQ(hostRead(handle, &byte, 1), c.reads ? (c.exists ? 1 : 0) : -1) << c.name;
        EXPECT_EQ(hostWrite(handle, &byte, 1), c.writes ? 1 : -1) << c.name;
        hostClose(handle);
        EXPECT_EQ(k.leaks(), "") << c.name;
    }
    EXPECT_EQ(hostOpen(nullptr, HostOpenReadOnly, 0), -1);
}

// Two handles on one file move independently. Handle a reads 10 and 11 and stands at 2, while b
// still gets 10 from the start and stands at 1, where the check near the end finds it again.
TEST_F(FakeKernelTest, HandlesKeepTheirOwnPosition) {
    k.addFile("f", {10, 11, 12, 13, 14});
    const int32_t a = hostOpen("f", HostOpenReadOnly, 0);
    const int32_t b = hostOpen("f", HostOpenReadOnly, 0);
    ASSERT_NE(a, b);
    uint8_t bytes[4] = {};
    EXPECT_EQ(hostRead(a, bytes, 2), 2);
    EXPECT_EQ(hostRead(b, bytes + 2, 1), 1);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[2], 10);
    EXPECT_EQ(hostSeek(a, 0, HostSeekEnd), 5);
    EXPECT_EQ(hostSeek(a, -2, HostSeekCurrent), 3);
    // 3 - 4 would be position -1, so the seek is refused and the handle stays at 3, as the next
    // line checks.
    EXPECT_EQ(hostSeek(a, -4, HostSeekCurrent), -1) << "before the start";
    EXPECT_EQ(k.position(a), 3);
    // From position 3 only the bytes 13 and 14 are left, so a request for 4 gives 2 and the one
    // after it gives 0, not an error.
    EXPECT_EQ(hostRead(a, bytes, 4), 2) << "short at the end of the file";
    EXPECT_EQ(hostRead(a, bytes, 4), 0);
    EXPECT_EQ(k.position(b), 1);
    hostClose(a);
    hostClose(b);
}

// Follows one file through its writes: 1 2 3 at the start, then a 1 over index 1 gives 1 1 3, then
// a 3 at index 5 fills the gap at 3 and 4 with zeros, giving 1 1 3 0 0 3.
TEST_F(FakeKernelTest, WritesExtendAndOverwrite) {
    const int32_t handle = hostOpen("w", HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(hostWrite(handle, bytes, 3), 3);
    EXPECT_EQ(hostSeek(handle, 1, HostSeekSet), 1);
    EXPECT_EQ(hostWrite(handle, bytes, 1), 1);
    EXPECT_EQ(hostSeek(handle, 5, HostSeekSet), 5);
    EXPECT_EQ(hostWrite(handle, bytes + 2, 1), 1);
    // A null buffer is accepted when the count is 0. The call is still recorded, which makes it
    // the fourth write counted below.
    EXPECT_EQ(hostWrite(handle, nullptr, 0), 0);
    EXPECT_EQ(k.contents("w"), (std::vector<uint8_t>{1, 1, 3, 0, 0, 3}));
    hostClose(handle);
    const auto writes = k.calls(Op::Write);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
}

// Arms faults for several operations at once and shows that each operation has its own numbering:
// the opens, seeks and allocations in between do not shift which read fails.
TEST_F(FakeKernelTest, FaultsCountPerOperationFromOne) {
    k.addFile("f", {1, 2, 3, 4, 5, 6});
    k.injectFault(Op::Read, 2, 1);   // short
    k.injectFault(Op::Read, 3, -1);  // failure
    k.injectFault(Op::Open, 2, -1);
    k.injectFault(Op::Alloc, 1, 0);
    k.injectFault(Op::Seek, 1, 77);
    k.injectFault(Op::Write, 1, 0);
    const int32_t handle = hostOpen("f", HostOpenReadWrite, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostOpen("f", HostOpenReadOnly, 0), -1);
    uint8_t bytes[4];
    EXPECT_EQ(hostRead(handle, bytes, 2), 2);
    EXPECT_EQ(hostRead(handle, bytes, 2), 1);
    EXPECT_EQ(hostRead(handle, bytes, 2), -1);
    EXPECT_EQ(hostRead(handle, bytes, 2), 2);
    // The four reads moved 2, 1, 0 and 2 bytes: the short read advances by what it delivered, the
    // failed one not at all.
    EXPECT_EQ(k.position(handle), 5);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 77);
    EXPECT_EQ(k.position(handle), 5) << "an injected seek does not move";
    EXPECT_EQ(hostWrite(handle, bytes, 2), 0);
    // The refused allocation enters nothing in the ledger, so the single hostFree below is enough
    // for leaks() to be empty.
    EXPECT_EQ(hostAlloc(4, 1, 1, u"t"), nullptr);
    void* block = hostAlloc(4, 1, 2, u"t");
    EXPECT_NE(block, nullptr);
    hostFree(block, 3, u"t");
    hostClose(handle);
    EXPECT_EQ(k.leaks(), "");
    int injected = 0;
    for (const fake::Call& call : k.calls()) injected += call.injected;
    // One for each armed fault: two reads and one each of open, alloc, seek and write. The short
    // read counts as injected too.
    EXPECT_EQ(injected, 6);
    EXPECT_EQ(k.count(Op::Read), 4);
    // clearCalls starts the numbering again.
    k.clearCalls();
    EXPECT_EQ(k.count(Op::Read), 0);
}

TEST_F(FakeKernelTest, SeekToEndCanFail) {
    k.addFile("f", {1, 2, 3});
    const int32_t handle = hostOpen("f", HostOpenReadOnly, 0);
    k.setSeekEndFails(true);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1);
    // The option touches only seeks from the end; an absolute seek on the same handle still works.
    EXPECT_EQ(hostSeek(handle, 2, HostSeekSet), 2);
    hostClose(handle);
}

TEST_F(FakeKernelTest, BlocksAreExactFreshAndTracked) {
    void* a = hostAlloc(0, 1, 10, u".\\Common\\Wbmp");
    void* b = hostAlloc(0, 1, 11, u".\\Common\\Wbmp");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "0-byte blocks are unique";
    uint8_t* c = static_cast<uint8_t*>(hostAlloc(3, 4, 12, nullptr));
    ASSERT_NE(c, nullptr);
    // 3 elements of 4 bytes make 12 bytes, all holding the fresh-block filler until hostFill
    // clears them.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c[i], 0xA5);
    hostFill(c, 0, 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c[i], 0);
    EXPECT_EQ(k.liveBlocks().size(), 3u);
    EXPECT_EQ(k.liveBlocks().at(c).size, 12u);
    const auto allocs = k.calls(Op::Alloc);
    EXPECT_EQ(allocs[0].tag, u".\\Common\\Wbmp");
    EXPECT_EQ(allocs[0].line, 10);
    EXPECT_EQ(allocs[2].elementSize, 4);
    EXPECT_NE(k.leaks().find("not freed"), std::string::npos);
    // Line and tag differ from those given at allocation, and that is no finding: the ledger knows
    // a block by its address.
    hostFree(a, 1, nullptr);
    hostFree(b, 1, nullptr);
    hostFree(c, 1, nullptr);
    EXPECT_EQ(k.leaks(), "");
    // Set only now, because the blocks a and b above need the default. Either factor being 0 makes
    // a 0-byte request, and a null result leaves nothing to free.
    k.setZeroAllocGivesNull(true);
    EXPECT_EQ(hostAlloc(0, 1, 1, nullptr), nullptr);
    EXPECT_EQ(hostAlloc(1, 0, 1, nullptr), nullptr);
    EXPECT_EQ(k.leaks(), "");
}

// Each case commits one misuse and names a piece of text that leaks() must then contain. The
// lambdas capture nothing, so that they convert to plain function pointers; that is why they reach
// the kernel through fake::kernel() and not through the fixture's k.
TEST_F(FakeKernelTest, MisuseIsReported) {
    struct Case {
        const char* name;
        void (*misuse)();
        const char* finding;
    } cases[] = {
        {"double free",
         [] {
             void* block = hostAlloc(1, 1, 1, nullptr);
             hostFree(block, 2, nullptr);
             hostFree(block, 3, nullptr);
         },
         "hostFree"},
        {"unknown free", [] { static int local; hostFree(&local, 1, nullptr); }, "hostFree"},
        {"double close",
         [] {
             fake::kernel().addFile("f", {});
             const int32_t handle = hostOpen("f", HostOpenReadOnly, 0);
             hostClose(handle);
             hostClose(handle);
         },
         "closed handle"},
        {"unknown handle", [] { hostClose(999); }, "unknown handle"},
        {"read after close",
         [] {
             fake::kernel().addFile("f", {1});
             const int32_t handle = hostOpen("f", HostOpenReadOnly, 0);
             hostClose(handle);
             uint8_t byte;
             hostRead(handle, &byte, 1);
         },
         "closed handle"},
        {"negative alloc", [] { hostAlloc(-1, 1, 1, nullptr); }, "negative"},
        {"negative fill", [] { uint8_t byte; hostFill(&byte, 0, -1); }, "negative"},
        {"unclosed handle",
         [] {
             fake::kernel().addFile("f", {});
             hostOpen("f", HostOpenReadOnly, 0);
         },
         "not closed"},
    };
    for (const Case& c : cases) {
        // Findings pile up until a reset, so without this a case could pass on the text left by an
        // earlier one.
        k.reset();
        c.misuse();
        EXPECT_NE(k.leaks().find(c.finding), std::string::npos) << c.name << ": " << k.leaks();
    }
}

TEST_F(FakeKernelTest, KeptHandlesAndDirectOpens) {
    k.addFile("f", {1, 2});
    const int32_t handle = k.openDirect("f");
    EXPECT_TRUE(k.calls().empty()) << "direct opens are not recorded";
    // A listed handle is both excused and expected to be open: once it is closed, naming it
    // becomes a finding of its own, while the empty list is satisfied.
    EXPECT_EQ(k.leaks({handle}), "");
    EXPECT_NE(k.leaks(), "");
    k.closeDirect(handle);
    EXPECT_NE(k.leaks({handle}).find("was closed"), std::string::npos);
    EXPECT_EQ(k.leaks(), "");
}

TEST_F(FakeKernelTest, RecordsPaletteAdjustAndNotes) {
    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    const uint8_t table[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    hostSetPalette(&bitmap, table, 2);
    hostAdjustBitmap(0, &bitmap, 0xABCD, 1);
    k.note("callback");
    const auto calls = k.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Two palette entries of 4 bytes each, so the record must hold all 8 bytes of the table.
    EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>(table, table + 8));
    EXPECT_EQ(calls[0].bitmap, &bitmap);
    EXPECT_EQ(calls[1].firstWord, 0xABCDu);
    EXPECT_EQ(calls[1].one, 1);
    EXPECT_EQ(calls[2].text, "callback");
    EXPECT_EQ(k.notes(), std::vector<std::string>{"callback"});
}

TEST_F(FakeKernelTest, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Captures t by value, since the loop goes on changing it while the thread runs. Each
        // thread uses a file of its own, so the final contents do not depend on how the threads
        // interleave.
        threads.emplace_back([t] {
            const std::string name = "t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                const int32_t handle = hostOpen(name.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
                void* block = hostAlloc(16, 1, 1, nullptr);
                hostFill(block, t, 16);
                hostWrite(handle, block, 16);
                hostFree(block, 2, nullptr);
                hostClose(handle);
            }
        });
    }
    // All threads must be done before the ledger is read; blocks and handles still in use would
    // count as leaks.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(k.leaks(), "");
    EXPECT_EQ(k.count(Op::Open), 8 * 200);
    // Every open starts at position 0, so the 200 writes overwrite the same 16 bytes instead of
    // appending. Thread 3 filled its block with the value 3.
    EXPECT_EQ(k.contents("t3"), std::vector<uint8_t>(16, 3));
}

}  // namespace
