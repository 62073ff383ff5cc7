// SPDX-License-Identifier: MIT
// The header writer and its multi-byte integer encoder.
#include <string.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"
#include "WbmpTools.h"

using namespace wbmptest;

namespace {

// Runs encodeMultiByteInt and writeWbmpHeader against a fake kernel that logs calls, injects
// faults and tracks live memory and handles. The fake is shared state, so a run starts with
// reset(), and its call log can still be read after the function under test has returned. Encoder
// tests check the bytes, the buffers and a round trip through readMultiByteInt. Header tests go
// through writeHeader, which prepares file and state, makes the call and checks the rules that
// hold on success and failure alike, leaving results, file bytes and call counts to the individual
// tests.
const std::u16string kTag = u".\\Common\\WbmpTools";

// Seven bits go into each byte, highest group first, with the top bit set on all but the last
// byte. 20000 is 1 * 16384 + 28 * 128 + 32, which gives 0x81, 0x9C, 0x20.
struct EncodeCase {
    int32_t value;
    Bytes bytes;
};

// GoogleTest finds this overload by argument lookup and prints the value instead of a raw byte
// dump when a case fails.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.value; }

class Encoder : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encoder, AtLeastTwoBytesMostSignificantFirst) {
    const EncodeCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    uint8_t* output = nullptr;
    // Starts at a value no encoding can yield, so a count that was never stored fails the
    // comparison below.
    int32_t count = -5;
    ASSERT_EQ(encodeMultiByteInt(c.value, &output, &count), ResultOk);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(count, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(hex(Bytes(output, output + count)), hex(c.bytes));
    // The rest of the 14-byte buffer is zero, and it is the only live block.
    EXPECT_EQ(hex(Bytes(output + count, output + 14)), hex(Bytes(14 - count, 0)));
    const auto live = k.liveBlocks();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live.begin()->first, output);
    EXPECT_EQ(live.begin()->second.size, 14u);
    const auto allocs = k.calls(fake::Op::Alloc);
    // Two blocks are requested with the same size and tag: first the output, which the caller
    // receives, then a group buffer that is freed before the encoder returns.
    ASSERT_EQ(allocs.size(), 2u);
    for (const fake::Call& alloc : allocs) {
        EXPECT_EQ(alloc.count, 14);
        EXPECT_EQ(alloc.elementSize, 1);
        EXPECT_EQ(alloc.tag, kTag);
    }
    // Count, element size and tag agree, so the line argument is what tells the two requests
    // apart.
    EXPECT_NE(allocs[0].line, allocs[1].line);
    const auto frees = k.calls(fake::Op::Free);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].pointer, allocs[1].pointer) << "the group buffer is released";
    EXPECT_EQ(frees[0].tag, kTag);
    // The caller owns the output buffer and must free it; until this call it would be reported as
    // a leak.
    hostFree(output, 0, nullptr);
    EXPECT_EQ(k.leaks(), "");
    // The multi-byte reader gets the value back.
    k.addFile("v", c.bytes);
    ReadState state;
    // The reader starts from an all-zero state in which only the handle is set.
    memset(&state, 0, sizeof state);
    state.handle = k.openDirect("v");
    uint32_t value = 0;
    ASSERT_EQ(readMultiByteInt(&state, &value), ResultOk);
    EXPECT_EQ(value, static_cast<uint32_t>(c.value));
}

// The values sit on both sides of each length change: 127 and 128, 16383 and 16384, 2097151 and
// 2097152, 268435455 and 268435456. Small values still take two bytes, the first being 0x80.
// INT32_MAX has 31 bits, four groups of seven plus three bits, so its first byte is 0x87.
INSTANTIATE_TEST_SUITE_P(Cases, Encoder,
                         ::testing::Values(EncodeCase{0, {0x80, 0x00}}, EncodeCase{1, {0x80, 0x01}},
                                           EncodeCase{100, {0x80, 0x64}}, EncodeCase{127, {0x80, 0x7F}},
                                           EncodeCase{128, {0x81, 0x00}}, EncodeCase{200, {0x81, 0x48}},
                                           EncodeCase{255, {0x81, 0x7F}}, EncodeCase{16383, {0xFF, 0x7F}},
                                           EncodeCase{16384, {0x81, 0x80, 0x00}},
                                           EncodeCase{20000, {0x81, 0x9C, 0x20}},
                                           EncodeCase{2097151, {0xFF, 0xFF, 0x7F}},
                                           EncodeCase{2097152, {0x81, 0x80, 0x80, 0x00}},
                                           EncodeCase{268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
                                           EncodeCase{268435456, {0x81, 0x80, 0x80, 0x80, 0x00}},
                                           EncodeCase{2147483647, {0x87, 0xFF, 0xFF, 0xFF, 0x7F}}),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) {
                             // Test names may hold only letters, digits and underscores; a
                             // negative value would put a minus sign here.
                             return "Value" + std::to_string(info.param.value);
                         });

TEST(EncoderNoMemory, EitherAllocationFailingLeavesNothing) {
    // Allocation 1 is the output buffer and 2 the group buffer. When the second fails, the first
    // must be freed inside the encoder, and in both cases the count changes from 9 to 0.
    for (int nth : {1, 2}) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        k.injectFault(fake::Op::Alloc, nth, 0);
        uint8_t* output = nullptr;
        int32_t count = 9;
        EXPECT_EQ(encodeMultiByteInt(300, &output, &count), ErrorNoMemory) << "allocation " << nth;
        EXPECT_EQ(count, 0);
        EXPECT_EQ(k.leaks(), "") << "allocation " << nth;
    }
}

// ---- writeWbmpHeader ---------------------------------------------------

struct HeaderRun {
    int32_t result;
    Bytes file;
    // Holds failed and short writes too, in call order.
    std::vector<fake::Call> writes;
};

// Setup runs once the file is open and just before the writer is called, which is where the
// failure tests inject their faults.
HeaderRun writeHeader(int32_t width, int32_t height, const std::function<void(fake::Kernel&)>& setup = nullptr) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    const int32_t handle = k.openDirect("header.wbmp", HostOpenReadWrite | HostOpenCreate);
    if (setup) setup(k);
    Conversion conversion;
    // Fills the remaining fields with a non-zero pattern, so that a store to any of them shows up
    // in the comparison with the copy taken below.
    memset(&conversion, 0xC5, sizeof conversion);
    conversion.width = width;
    conversion.height = height;
    const Conversion before = conversion;
    SaveState state;
    memset(&state, 0, sizeof state);
    state.handle = handle;
    state.conversion = &conversion;
    HeaderRun run;
    run.result = writeWbmpHeader(&state);
    run.file = k.contents("header.wbmp");
    run.writes = k.calls(fake::Op::Write);
    EXPECT_EQ(memcmp(&conversion, &before, sizeof conversion), 0) << "the conversion object was written";
    EXPECT_TRUE(k.isOpen(handle)) << "the header writer closes nothing";
    // The log counts refused allocations as well, so those with a null pointer are added to the
    // frees. If the third allocation fails, there are 3 requests, 2 frees and 1 refusal.
    EXPECT_EQ(k.count(fake::Op::Alloc), k.count(fake::Op::Free) + [&] {
        int failed = 0;
        for (const fake::Call& call : k.calls(fake::Op::Alloc)) failed += call.pointer == nullptr;
        return failed;
    }()) << "every block given is freed once";
    // The handle is still open by design and is therefore excepted from the leak report.
    EXPECT_EQ(k.leaks({handle}), "");
    return run;
}

struct HeaderCase {
    int32_t width, height;
    Bytes bytes;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class HeaderWriter : public ::testing::TestWithParam<HeaderCase> {};

// Separate writes show where each part ends. For 16384 by 16383 they carry 2, 3 and 2 bytes.
TEST_P(HeaderWriter, WritesZerosWidthHeightInThreeWrites) {
    const HeaderCase& c = GetParam();
    const HeaderRun run = writeHeader(c.width, c.height);
    ASSERT_EQ(run.result, ResultOk);
    EXPECT_EQ(hex(run.file), hex(c.bytes));
    ASSERT_EQ(run.writes.size(), 3u);
    EXPECT_EQ(run.writes[0].count, 2);
    EXPECT_EQ(hex(run.writes[0].bytes), "00 00");
    // Passing true asks for the form with at least two bytes, so 100 is expected as 0x80, 0x64.
    EXPECT_EQ(run.writes[1].bytes, multiByte(static_cast<uint32_t>(c.width), true));
    EXPECT_EQ(run.writes[2].bytes, multiByte(static_cast<uint32_t>(c.height), true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderWriter,
    ::testing::Values(HeaderCase{100, 50, {0, 0, 0x80, 0x64, 0x80, 0x32}},
                      HeaderCase{200, 1, {0, 0, 0x81, 0x48, 0x80, 0x01}},
                      HeaderCase{16384, 16383, {0, 0, 0x81, 0x80, 0x00, 0xFF, 0x7F}},
                      HeaderCase{300, 20000, {0, 0, 0x82, 0x2C, 0x81, 0x9C, 0x20}},
                      HeaderCase{0, 0, {0, 0, 0x80, 0x00, 0x80, 0x00}},
                      HeaderCase{12, 2, {0, 0, 0x80, 0x0C, 0x80, 0x02}},
                      HeaderCase{INT32_MAX, 1, {0, 0, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x01}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
        return "W" + std::to_string(info.param.width) + "H" + std::to_string(info.param.height);
    });

TEST(HeaderWriterAllocations, CountCellAndBuffersWithTheirTag) {
    fake::Kernel& k = fake::kernel();
    const HeaderRun run = writeHeader(100, 50);
    ASSERT_EQ(run.result, ResultOk);
    const auto allocs = k.calls(fake::Op::Alloc);
    // One cell for the byte count, then an output and a group buffer for the width and the same
    // pair for the height.
    ASSERT_EQ(allocs.size(), 5u);
    EXPECT_EQ(allocs[0].count, 1);
    EXPECT_EQ(allocs[0].elementSize, 4);
    for (const fake::Call& alloc : allocs) EXPECT_EQ(alloc.tag, kTag);
    for (const fake::Call& free : k.calls(fake::Op::Free)) EXPECT_EQ(free.tag, kTag);
    // The count cell is released last, after both values are written.
    const auto frees = k.calls(fake::Op::Free);
    ASSERT_EQ(frees.size(), 5u);
    EXPECT_EQ(frees.back().pointer, allocs[0].pointer);
}

// The op, nth and faultResult fields go straight to injectFault. For a write, faultResult is the
// number of bytes accepted, or -1 for an error; for an allocation, 0 stands for no memory.
struct HeaderFailCase {
    std::string name;
    fake::Op op;
    int nth;
    int64_t faultResult;
    int32_t width, height;
    int32_t expected;
    Bytes file;  // what the file holds afterwards
    int writes;  // hostWrite calls made
};

void PrintTo(const HeaderFailCase& c, std::ostream* os) { *os << c.name; }

class HeaderWriterFailure : public ::testing::TestWithParam<HeaderFailCase> {};

TEST_P(HeaderWriterFailure, ReleasesAllAndStops) {
    const HeaderFailCase& c = GetParam();
    // The balance and leak checks inside writeHeader run for every failure row as well.
    const HeaderRun run =
        writeHeader(c.width, c.height, [&](fake::Kernel& k) { k.injectFault(c.op, c.nth, c.faultResult); });
    EXPECT_EQ(run.result, c.expected);
    EXPECT_EQ(hex(run.file), hex(c.file));
    EXPECT_EQ(static_cast<int>(run.writes.size()), c.writes);
}

// Allocation 1 is the count cell, 2 and 3 serve the width, 4 and 5 the height; writes 1 to 3 are
// zeros, width and height. Bytes already written stay in the file: a width write cut to one byte
// leaves 0, 0, 0x80 after two writes. The negative sizes need no fault to fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderWriterFailure,
    ::testing::Values(
        HeaderFailCase{"CountCellNoMemory", fake::Op::Alloc, 1, 0, 100, 50, ErrorNoMemory, {}, 0},
        HeaderFailCase{"ZerosWriteFails", fake::Op::Write, 1, -1, 100, 50, ErrorWrite, {}, 1},
        HeaderFailCase{"ZerosWriteShort", fake::Op::Write, 1, 1, 100, 50, ErrorWrite, {0}, 1},
        HeaderFailCase{"WidthOutputNoMemory", fake::Op::Alloc, 2, 0, 100, 50, ErrorNoMemory, {0, 0}, 1},
        HeaderFailCase{"WidthGroupsNoMemory", fake::Op::Alloc, 3, 0, 100, 50, ErrorNoMemory, {0, 0}, 1},
        HeaderFailCase{"WidthWriteShort", fake::Op::Write, 2, 1, 100, 50, ErrorWrite, {0, 0, 0x80}, 2},
        HeaderFailCase{"WidthWriteFails", fake::Op::Write, 2, -1, 100, 50, ErrorWrite, {0, 0}, 2},
        HeaderFailCase{"HeightOutputNoMemory", fake::Op::Alloc, 4, 0, 100, 50, ErrorNoMemory, {0, 0, 0x80, 0x64}, 2},
        HeaderFailCase{"HeightGroupsNoMemory", fake::Op::Alloc, 5, 0, 100, 50, ErrorNoMemory, {0, 0, 0x80, 0x64}, 2},
        HeaderFailCase{"HeightWriteShort", fake::Op::Write, 3, 0, 100, 50, ErrorWrite, {0, 0, 0x80, 0x64}, 3},
        HeaderFailCase{"HeightWriteFails", fake::Op::Write, 3, -1, 100, 50, ErrorWrite, {0, 0, 0x80, 0x64}, 3},
        // A negative size in the conversion object: nothing written.
        HeaderFailCase{"NegativeWidth", fake::Op::Note, 0, 0, -1, 50, ErrorBadFormat, {}, 0},
        HeaderFailCase{"NegativeHeight", fake::Op::Note, 0, 0, 100, -5, ErrorBadFormat, {}, 0},
        HeaderFailCase{"MinWidth", fake::Op::Note, 0, 0, INT32_MIN, 1, ErrorBadFormat, {}, 0}),
    [](const ::testing::TestParamInfo<HeaderFailCase>& info) { return info.param.name; });

TEST(HeaderWriterNegative, CountCellStillFreed) {
    fake::Kernel& k = fake::kernel();
    const HeaderRun run = writeHeader(-7, 3);
    ASSERT_EQ(run.result, ErrorBadFormat);
    // The sizes are tested after the count cell is obtained but before the first write, so this
    // early exit has one block to free.
    EXPECT_EQ(k.count(fake::Op::Alloc), 1);
    EXPECT_EQ(k.count(fake::Op::Free), 1);
    EXPECT_EQ(k.count(fake::Op::Write), 0);
}

}  // namespace
