// SPDX-License-Identifier: MIT
// The loader fltLoad and its steps prepareLoad and deliverRow.
#include <string.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

const char kName[] = "load.wbmp";
// Two entries of four bytes each, 00 00 00 00 and FF FF FF 00, which is why SetPalette is expected
// with a count of 2. The sequence test spells out the same bytes as text.
const Bytes kPalette = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
const std::u16string kTag = u".\\Common\\Wbmp";

// Width 32, height 3: rows 11 12 13 14, 21 22 23 24, 31 32 33 34.
const Bytes kRows = {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
// Four header bytes and twelve row bytes, 16 in all, so the loader gets rows of (16 - 4) / 3 = 4
// bytes. Many cases below lengthen, shorten or re-head this file, and their row lengths follow
// from the same division.
const Bytes kThreeRows = cat({Bytes{0x00, 0x00, 0x20, 0x03}, kRows});

// One expected rowCallback call. In the flags, 3 is present on each expected row, 4 is added on
// the first row and 8 on the last: 7 for the first of several, 3 in the middle, 11 for the last
// and 15 when one row is both first and last.
struct Row {
    int32_t index;
    uint32_t flags;
    Bytes bytes;
};

struct LoadCase {
    // Becomes part of the test's name, so it must be unique in its list and hold only letters,
    // digits and underscores.
    std::string name;
    Bytes file;
    uint32_t bitmapWidth;
    // Decides how many rows are asked for and which one carries the last-row flag. The height in
    // the file's header only sets the row length.
    int32_t bitmapHeight;
    // What the callback returns, keyed by row index. With an empty map the load runs through all
    // the bitmap's rows.
    std::map<int32_t, int32_t> results;
    int32_t copyBytes;  // -1: ceil(bitmapWidth / 8)
    int32_t expected;
    std::vector<Row> rows;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase. Without it a failure message would dump the struct as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadRows : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadRows, HandsOverTheRows) {
    const LoadCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(kName, c.file);
    LoadTarget target(c.bitmapWidth, c.bitmapHeight);
    target.results = c.results;
    target.copyBytes = c.copyBytes;
    LoadRequest request = target.request(kName);
    // Copies taken right before the load, so that the two memcmp checks after it catch a write to
    // any field of the request or the Bitmap, even one that no other check looks at.
    const LoadRequest before = request;
    const Bitmap bitmapBefore = *target.bitmap();
    EXPECT_EQ(fltLoad(&request), c.expected);
    EXPECT_EQ(memcmp(&request, &before, sizeof request), 0) << "the request was written";
    EXPECT_EQ(memcmp(target.bitmap(), &bitmapBefore, sizeof bitmapBefore), 0) << "the Bitmap was written";

    // ASSERT rather than EXPECT: the loop below indexes target.calls by the expected rows, and a
    // load that stopped too soon would take it past the end.
    ASSERT_EQ(target.calls.size(), c.rows.size());
    const auto allocs = k.calls(fake::Op::Alloc);
    // Each case in this list has a bitmap with rows, so one buffer is allocated, even when the
    // callback ends the load at row 0. The loop compares every row pointer with this block.
    ASSERT_EQ(allocs.size(), 1u);
    for (size_t i = 0; i < c.rows.size(); ++i) {
        const RowCall& call = target.calls[i];
        EXPECT_EQ(call.index, c.rows[i].index) << "row " << i;
        EXPECT_EQ(call.flags, c.rows[i].flags) << "row " << i;
        EXPECT_EQ(hex(call.bytes), hex(c.rows[i].bytes)) << "row " << i;
        // The cases name neither this value nor the param below; both come from
        // target.request(kName). The deliverRow test passes its own values instead.
        EXPECT_EQ(call.userData, 0x1234ABCDu);
        EXPECT_EQ(call.bitmap, target.bitmap());
        EXPECT_EQ(call.count, 1);
        EXPECT_EQ(call.param, 0xC0FFEE01u);
        EXPECT_EQ(call.row, allocs[0].pointer) << "rows arrive in the one row buffer";
    }
    // These counts hold for cases with a failing callback too: by the first row the file is open
    // and the palette set, so an early end must still close once and free the buffer.
    EXPECT_EQ(k.count(fake::Op::Open), 1);
    EXPECT_EQ(k.count(fake::Op::Close), 1);
    EXPECT_EQ(k.count(fake::Op::SetPalette), 1);
    EXPECT_EQ(k.leaks(), "");
}

// Each listed value is one element, so rowBytes({0, 0, 0, 0}) is four zero bytes.
Bytes rowBytes(std::initializer_list<uint8_t> bytes) {
    return Bytes(bytes);
}

// Row length is (file length - header length) / header height, rounded down. Two trailing bytes
// give (18 - 4) / 3 = 4 and go unread; three give (19 - 4) / 3 = 5 and shift all later rows; a
// file cut by one byte gives (15 - 4) / 3 = 3. A bitmap of height 4 asks for a fourth row that the
// file lacks, so three rows arrive, the third without the last-row flag, and the load ends with
// ErrorRead.
std::vector<LoadCase> loadCases() {
    const Row r0{0, 7, {0x11, 0x12, 0x13, 0x14}};
    const Row r1{1, 3, {0x21, 0x22, 0x23, 0x24}};
    const Row r2{2, 11, {0x31, 0x32, 0x33, 0x34}};
    // Row 1 when the bitmap is only two rows high: the same bytes as r1, but flags 3 + 8 = 11
    // because it is now the last one asked for.
    const Row r1Last{1, 11, r1.bytes};
    return {
        {"ThreeRows", kThreeRows, 32, 3, {}, -1, ResultOk, {r0, r1, r2}},
        {"SaverHeader", cat({Bytes{0, 0, 0x80, 0x20, 0x80, 0x03}, kRows}), 32, 3, {}, -1, ResultOk, {r0, r1, r2}},
        {"TwoTrailingBytesNeverRead", cat({kThreeRows, Bytes{0xEE, 0xEE}}), 32, 3, {}, -1, ResultOk, {r0, r1, r2}},
        {"ThreeTrailingBytesLengthenRows",
         cat({kThreeRows, Bytes{0xEE, 0xEE, 0xEE}}),
         32,
         3,
         {},
         5,
         ResultOk,
         {{0, 7, {0x11, 0x12, 0x13, 0x14, 0x21}}, {1, 3, {0x22, 0x23, 0x24, 0x31, 0x32}},
          {2, 11, {0x33, 0x34, 0xEE, 0xEE, 0xEE}}}},
        // Cut by one byte: rows of 3 bytes, zero behind them in a full
        // bitmap row of 4.
        {"CutTo15Bytes",
         Bytes(kThreeRows.begin(), kThreeRows.end() - 1),
         32,
         3,
         {},
         -1,
         ResultOk,
         {{0, 7, {0x11, 0x12, 0x13, 0x00}}, {1, 3, {0x14, 0x21, 0x22, 0x00}}, {2, 11, {0x23, 0x24, 0x31, 0x00}}}},
        {"BitmapShorter", kThreeRows, 32, 2, {}, -1, ResultOk, {r0, r1Last}},
        {"BitmapTaller", kThreeRows, 32, 4, {}, -1, ErrorRead, {r0, r1, {2, 3, r2.bytes}}},
        {"BitmapHeight1", kThreeRows, 32, 1, {}, -1, ResultOk, {{0, 15, r0.bytes}}},
        {"CallbackFailsOnRow1", kThreeRows, 32, 3, {{1, -2}}, -1, -2, {r0, r1}},
        {"CallbackFailsOnRow0", kThreeRows, 32, 3, {{0, -3}}, -1, -3, {r0}},
        {"CallbackZeroIsFailure", kThreeRows, 32, 3, {{2, 0}}, -1, 0, {r0, r1, r2}},
        {"CallbackLargeNegative", kThreeRows, 32, 3, {{0, -1000000}}, -1, -1000000, {r0}},
        {"Callback2EndsEarly", kThreeRows, 32, 3, {{0, 2}}, -1, ResultOk, {r0}},
        {"Callback7EndsEarly", kThreeRows, 32, 3, {{0, 7}}, -1, ResultOk, {r0}},
        {"Callback106EndsEarly", kThreeRows, 32, 3, {{1, 106}}, -1, ResultOk, {r0, r1}},
        {"Callback105GoesOn", kThreeRows, 32, 3, {{0, 105}}, -1, ResultOk, {r0, r1, r2}},
        {"Callback105OnLastRow", kThreeRows, 32, 2, {{1, 105}}, -1, ResultOk, {r0, r1Last}},
        // Height 100 over 12 row bytes: rows of 0 bytes, all zero in the
        // bitmap's row of 4.
        {"RowsOfZeroBytes",
         cat({Bytes{0, 0, 0x20, 0x64}, kRows}),
         32,
         3,
         {},
         -1,
         ResultOk,
         {{0, 7, rowBytes({0, 0, 0, 0})}, {1, 3, rowBytes({0, 0, 0, 0})}, {2, 11, rowBytes({0, 0, 0, 0})}}},
        // Width 0 loads like any other: rows of (11 - 5) / 3 = 2 bytes.
        {"HeaderWidthZero",
         {0, 0, 0x80, 0x00, 0x03, 0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2},
         16,
         3,
         {},
         -1,
         ResultOk,
         {{0, 7, {0xA1, 0xA2}}, {1, 3, {0xB1, 0xB2}}, {2, 11, {0xC1, 0xC2}}}},
        // A bitmap row longer than the file's row: the buffer holds a full
        // bitmap row, zero behind the file's bytes.
        {"BitmapWiderThanFile",
         kThreeRows,
         64,
         3,
         {},
         -1,
         ResultOk,
         {{0, 7, {0x11, 0x12, 0x13, 0x14, 0, 0, 0, 0}},
          {1, 3, {0x21, 0x22, 0x23, 0x24, 0, 0, 0, 0}},
          {2, 11, {0x31, 0x32, 0x33, 0x34, 0, 0, 0, 0}}}},
        {"BitmapWidth33",
         kThreeRows,
         33,
         2,
         {},
         -1,
         ResultOk,
         {{0, 7, {0x11, 0x12, 0x13, 0x14, 0}}, {1, 11, {0x21, 0x22, 0x23, 0x24, 0}}}},
        // Complete images shorter than the probe.
        {"Small8x8In12Bytes",
         wbmpFile(8, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
         8,
         8,
         {},
         -1,
         ResultOk,
         {{0, 7, {1}}, {1, 3, {2}}, {2, 3, {3}}, {3, 3, {4}}, {4, 3, {5}}, {5, 3, {6}}, {6, 3, {7}}, {7, 11, {8}}}},
        {"Small8x4SaverFormIn10Bytes",
         wbmpFile(8, 4, {0xF0, 0x0F, 0xAA, 0x55}, true),
         8,
         4,
         {},
         -1,
         ResultOk,
         {{0, 7, {0xF0}}, {1, 3, {0x0F}}, {2, 3, {0xAA}}, {3, 11, {0x55}}}},
    };
}

// The lambda replaces the running index in the test name, giving
// Cases/LoadRows.HandsOverTheRows/ThreeRows, which can be used in a test filter. GoogleTest
// rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Cases, LoadRows, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// Pins the order of kernel calls, not just their number. A change that only reorders or merges
// calls in the loader fails here even if every row still arrives correctly.
TEST(LoadCalls, ExactSequenceForTheThreeRowFile) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(kName, kThreeRows);
    LoadTarget target(32, 3);
    LoadRequest request = target.request(kName);
    ASSERT_EQ(fltLoad(&request), ResultOk);
    const auto calls = k.calls();

    // Each recorded call becomes one string with its operation name and the arguments that matter,
    // so that a mismatch prints both lists in readable form.
    std::vector<std::string> sequence;
    for (const fake::Call& call : calls) {
        std::string text = fake::opName(call.op);
        switch (call.op) {
            case fake::Op::Open: text += " " + call.text + " " + std::to_string(call.mode) + " " +
                                         std::to_string(call.permission); break;
            case fake::Op::Seek: text += " " + std::to_string(call.offset) + " " + std::to_string(call.origin); break;
            case fake::Op::Read: text += " " + std::to_string(call.count); break;
            case fake::Op::Fill: text += " " + std::to_string(call.value) + " " + std::to_string(call.count); break;
            case fake::Op::Alloc: text += " " + std::to_string(call.count) + "x" + std::to_string(call.elementSize); break;
            case fake::Op::SetPalette: text += " " + hex(call.bytes) + " " + std::to_string(call.count); break;
            // A note has no operation name worth showing; its text, such as rowCallback 0, stands
            // alone. Notes share the record with the kernel calls, which is what lets the test see
            // a callback between two reads.
            case fake::Op::Note: text = call.text; break;
            // hostFree and hostClose appear by name only. Their pointer, tag and handle differ
            // from run to run or are compared separately below.
            default: break;
        }
        sequence.push_back(text);
    }
    // Computed from the type, so adding a field to ReadState does not break the expected sequence.
    const std::string fillState = "hostFill 0 " + std::to_string(sizeof(ReadState));
    // The state is cleared, then 14 bytes are probed, and the width and height are read one byte
    // at a time from offsets 2 and 3. The seek with origin 2 finds the file length, and the next
    // one returns to offset 4, where the rows begin. Each row is then cleared, read and delivered.
    // A row that ends without failure is followed by a clearing, so the last one comes after row
    // 2, before the buffer is freed and the file closed.
    const std::vector<std::string> expected = {
        fillState,
        "hostOpen load.wbmp 0 256",
        "hostSeek 0 0",
        "hostRead 14",
        "hostSeek 2 0",
        "hostRead 1",
        "hostSeek 3 0",
        "hostRead 1",
        "hostSeek 0 2",
        "hostSeek 4 0",
        "hostSetPalette 00 00 00 00 FF FF FF 00 2",
        "hostAlloc 4x1",
        "hostFill 0 4",
        "hostRead 4",
        "rowCallback 0",
        "hostFill 0 4",
        "hostRead 4",
        "rowCallback 1",
        "hostFill 0 4",
        "hostRead 4",
        "rowCallback 2",
        "hostFill 0 4",
        "hostFree",
        "hostClose",
    };
    EXPECT_EQ(sequence, expected);

    // The palette goes to the request's bitmap, the buffer is freed with the
    // loader's tag, and the file closed is the one opened.
    const auto palette = k.calls(fake::Op::SetPalette);
    // The size checks here and below are ASSERTs because the first element is used right after
    // them.
    ASSERT_EQ(palette.size(), 1u);
    EXPECT_EQ(palette[0].bitmap, target.bitmap());
    const auto allocs = k.calls(fake::Op::Alloc);
    const auto frees = k.calls(fake::Op::Free);
    ASSERT_EQ(allocs.size(), 1u);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].pointer, allocs[0].pointer);
    EXPECT_EQ(allocs[0].tag, kTag);
    EXPECT_EQ(frees[0].tag, kTag);
    EXPECT_NE(allocs[0].line, 0);
    EXPECT_NE(frees[0].line, 0);
    EXPECT_NE(allocs[0].line, frees[0].line) << "each call passes its own line";
    const auto opens = k.calls(fake::Op::Open);
    const auto closes = k.calls(fake::Op::Close);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].handle, opens[0].handle);
    EXPECT_EQ(k.leaks(), "");
}

// ---- Failures and amended edges ---------------------------------------

enum class Palette { NotSet, Set };

// Expected outcome of one load that ends early or meets an edge. The last four fields tell how far
// it got: open, then palette, then buffer, then rows. A few cases end with ResultOk, such as a
// bitmap without rows.
struct LoadFailCase {
    std::string name;
    Bytes file;  // empty with fileMissing: no file
    // Keeps a missing file apart from an empty one. The missing file fails at open with
    // ErrorOpenRead; the empty one opens, fails the probe with ErrorRead and must be closed.
    bool fileMissing;
    bool nullName;
    uint32_t bitmapWidth;
    int32_t bitmapHeight;
    // Runs after the reset and after the file is added, just before the load. It may be null when
    // the case needs no fault.
    std::function<void(fake::Kernel&)> setup;
    int32_t expected;
    bool opened;  // hostOpen succeeded, so the file must be closed once
    // The palette is set after the header and the file length have been accepted and before the
    // buffer is allocated. A failed allocation therefore leaves Set, and a bad height leaves
    // NotSet.
    Palette palette;
    int allocs;  // hostAlloc calls
    int rows;    // rowCallback calls
};

void PrintTo(const LoadFailCase& c, std::ostream* os) { *os << c.name; }

class LoadFailure : public ::testing::TestWithParam<LoadFailCase> {};

TEST_P(LoadFailure, EndsCleanly) {
    const LoadFailCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    if (!c.fileMissing) k.addFile(kName, c.file);
    // Calling an empty std::function throws std::bad_function_call, so cases with a null setup are
    // skipped here.
    if (c.setup) c.setup(k);
    LoadTarget target(c.bitmapWidth, c.bitmapHeight);
    LoadRequest request = target.request(c.nullName ? nullptr : kName);
    EXPECT_EQ(fltLoad(&request), c.expected);
    EXPECT_EQ(k.count(fake::Op::SetPalette), c.palette == Palette::Set ? 1 : 0);
    EXPECT_EQ(k.count(fake::Op::Alloc), c.allocs);
    EXPECT_EQ(static_cast<int>(target.calls.size()), c.rows);
    EXPECT_EQ(k.count(fake::Op::Close), c.opened ? 1 : 0);
    // A wrong row length would show up as a negative count: with the length seek failing, (-1 - 4)
    // / 3 is -1.
    for (const fake::Call& read : k.calls(fake::Op::Read)) EXPECT_GE(read.count, 0);
    EXPECT_EQ(k.leaks(), "");
}

std::vector<LoadFailCase> loadFailCases() {
    // Filler that makes the files with a bad height longer than the 14-byte probe, so that the
    // height value alone decides the result and not a lack of bytes.
    const Bytes pad = repeat(0x00, 12);
    // Builds a setup function that makes the nth call of one operation, counted from 1, return the
    // given result. The inner lambda captures by value because it runs long after fault has
    // returned.
    auto fault = [](fake::Op op, int nth, int64_t result) {
        return [=](fake::Kernel& k) { k.injectFault(op, nth, result); };
    };
    // For kThreeRows, read 1 is the probe, 2 the width byte, 3 the height byte, 4 the first row
    // and 5 the second. Header numbers carry seven bits per byte, with the high bit set when
    // another byte follows: 88 80 80 80 00 is 8 * 2^28 = 2^31, 8F FF FF FF 7F is 2^32 - 1, and 80
    // 00 is a two-byte zero, which must be refused before it is used as a divisor. A number whose
    // bytes all have the high bit set runs into the end of the file and gives ErrorRead.
    return {
        {"NullFileName", kThreeRows, false, true, 32, 3, nullptr, ErrorNoFileName, false, Palette::NotSet, 0, 0},
        {"MissingFile", {}, true, false, 32, 3, nullptr, ErrorOpenRead, false, Palette::NotSet, 0, 0},
        {"OpenFails", kThreeRows, false, false, 32, 3, fault(fake::Op::Open, 1, -1), ErrorOpenRead, false,
         Palette::NotSet, 0, 0},
        {"ProbeReadFails", kThreeRows, false, false, 32, 3, fault(fake::Op::Read, 1, -1), ErrorRead, true,
         Palette::NotSet, 0, 0},
        {"EmptyFile", {}, false, false, 32, 3, nullptr, ErrorRead, true, Palette::NotSet, 0, 0},
        {"CutInWidth", {0, 0, 0x81}, false, false, 32, 3, nullptr, ErrorRead, true, Palette::NotSet, 0, 0},
        {"CutInHeight", {0, 0, 0x20, 0x81, 0x81}, false, false, 32, 3, nullptr, ErrorRead, true, Palette::NotSet, 0, 0},
        {"HeightRunsPastEnd", cat({Bytes{0, 0, 0x20}, repeat(0x81, 11)}), false, false, 32, 3, nullptr, ErrorRead, true,
         Palette::NotSet, 0, 0},
        {"WidthByteReadFails", kThreeRows, false, false, 32, 3, fault(fake::Op::Read, 2, -1), ErrorRead, true,
         Palette::NotSet, 0, 0},
        {"TypeOne", cat({Bytes{1, 0, 0x20, 0x03}, kRows}), false, false, 32, 3, nullptr, ErrorBadFormat, true,
         Palette::NotSet, 0, 0},
        {"ForeignSignature", {0x00, 0x00, 0x58, 0x69, 0x6F, 0x6E, 0x69, 0x63, 0x73, 0x20, 0x46, 0x1B, 0x7F, 0x00}, false,
         false, 32, 3, nullptr, ErrorBadFormat, true, Palette::NotSet, 0, 0},
        {"HeightZero", cat({Bytes{0, 0, 0x20, 0x80, 0x00}, pad}), false, false, 32, 3, nullptr, ErrorBadFormat, true,
         Palette::NotSet, 0, 0},
        {"Height2Pow31", cat({Bytes{0, 0, 0x20, 0x88, 0x80, 0x80, 0x80, 0x00}, pad}), false, false, 32, 3, nullptr,
         ErrorBadFormat, true, Palette::NotSet, 0, 0},
        {"HeightMax", cat({Bytes{0, 0, 0x20, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, pad}), false, false, 32, 3, nullptr,
         ErrorBadFormat, true, Palette::NotSet, 0, 0},
        {"LengthSeekFails", kThreeRows, false, false, 32, 3, [](fake::Kernel& k) { k.setSeekEndFails(true); },
         ErrorBadFormat, true, Palette::NotSet, 0, 0},
        // (-1 - 4) / 100 truncates to 0: a failed length seek must not pass
        // for rows of 0 bytes.
        {"LengthSeekFailsTallHeader", cat({Bytes{0, 0, 0x20, 0x64}, kRows}), false, false, 32, 3,
         [](fake::Kernel& k) { k.setSeekEndFails(true); }, ErrorBadFormat, true, Palette::NotSet, 0, 0},
        {"AllocFails", kThreeRows, false, false, 32, 3, fault(fake::Op::Alloc, 1, 0), ErrorNoMemory, true, Palette::Set, 1,
         0},
        // Rows of 0 bytes and a bitmap of width 0: a 0-byte buffer. A kernel
        // that gives null for it makes the load fail; one that gives a block
        // lets every row through.
        {"ZeroByteBufferRefused", cat({Bytes{0, 0, 0x20, 0x64}, kRows}), false, false, 0, 3,
         [](fake::Kernel& k) { k.setZeroAllocGivesNull(true); }, ErrorNoMemory, true, Palette::Set, 1, 0},
        {"ZeroByteBufferGiven", cat({Bytes{0, 0, 0x20, 0x64}, kRows}), false, false, 0, 3, nullptr, ResultOk, true,
         Palette::Set, 1, 3},
        {"FirstRowReadFails", kThreeRows, false, false, 32, 3, fault(fake::Op::Read, 4, -1), ErrorRead, true, Palette::Set, 1,
         0},
        {"SecondRowShort", kThreeRows, false, false, 32, 3, fault(fake::Op::Read, 5, 2), ErrorRead, true, Palette::Set,
         1, 1},
        // A bitmap without rows: colour table, nothing else.
        {"BitmapHeightZero", kThreeRows, false, false, 32, 0, nullptr, ResultOk, true, Palette::Set, 0, 0},
        {"BitmapHeightNegative", kThreeRows, false, false, 32, -1, nullptr, ResultOk, true, Palette::Set, 0, 0},
        {"BitmapHeightMin", kThreeRows, false, false, 32, INT32_MIN, nullptr, ResultOk, true, Palette::Set, 0, 0},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFailure, ::testing::ValuesIn(loadFailCases()),
                         [](const ::testing::TestParamInfo<LoadFailCase>& info) { return info.param.name; });

// Whatever the palette call returns, negative values and zero included, the load goes on, delivers
// all three rows and ends with ResultOk.
TEST(LoadFailureDetail, PaletteResultIsNotExamined) {
    for (int32_t paletteResult : {-1, 0, 1, 2, -27}) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        k.addFile(kName, kThreeRows);
        k.setBitmapResults(paletteResult, 1);
        LoadTarget target(32, 3);
        LoadRequest request = target.request(kName);
        EXPECT_EQ(fltLoad(&request), ResultOk) << "palette result " << paletteResult;
        EXPECT_EQ(target.calls.size(), 3u);
        EXPECT_EQ(k.leaks(), "");
    }
}

// The missing name is noticed before hostOpen but after the ReadState has been cleared, so the
// record holds a single fill.
TEST(LoadFailureDetail, NullFileNameMakesOnlyTheClearing) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    LoadTarget target(32, 3);
    LoadRequest request = target.request(nullptr);
    ASSERT_EQ(fltLoad(&request), ErrorNoFileName);
    const auto calls = k.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, fake::Op::Fill);
}

TEST(LoadFailureDetail, BadHeightReadsNoRow) {
    // Height 2^31 and a failed length seek: the header's reads only.
    for (bool seekFails : {false, true}) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        // When the seek is made to fail the file itself is good, so each round of the loop has
        // just one cause for ErrorBadFormat.
        k.addFile(kName, seekFails ? kThreeRows : cat({Bytes{0, 0, 0x20, 0x88, 0x80, 0x80, 0x80, 0x00}, kRows}));
        k.setSeekEndFails(seekFails);
        LoadTarget target(32, 3);
        LoadRequest request = target.request(kName);
        EXPECT_EQ(fltLoad(&request), ErrorBadFormat);
        // Only the 14-byte probe and the single bytes of the header's numbers are allowed. A row
        // read from kThreeRows would ask for 4 bytes.
        for (const fake::Call& read : k.calls(fake::Op::Read)) {
            EXPECT_TRUE(read.count == 14 || read.count == 1) << "row read of " << read.count;
        }
        EXPECT_EQ(k.count(fake::Op::Fill), 1) << "only the ReadState is cleared";
    }
}

// A failing callback does not take back row 0, which has already been handed over. The load
// returns the callback's own result, -2.
TEST(LoadFailureDetail, RowsBeforeAFailureStayDelivered) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(kName, kThreeRows);
    LoadTarget target(32, 3);
    target.results[1] = -2;
    LoadRequest request = target.request(kName);
    ASSERT_EQ(fltLoad(&request), -2);
    // Released after the failing row without another clearing: the last
    // fill is the one after row 0.
    const auto calls = k.calls();
    // The sizes are unsigned, so with fewer than three calls the subtractions below would wrap
    // round to a huge index.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3].text, "rowCallback 1");
    EXPECT_EQ(calls[calls.size() - 2].op, fake::Op::Free);
    EXPECT_EQ(calls[calls.size() - 1].op, fake::Op::Close);
}

TEST(LoadShortRows, CallbackCopyingAFullBitmapRowStaysInsideTheBlock) {
    // Rows of 1 byte in the file, a bitmap 200 pixels wide (25 bytes): the
    // buffer must hold 25 bytes, zero behind the row. Under AddressSanitizer
    // an overrun of the kernel's exact-size block is reported.
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(kName, cat({header(200, 4), Bytes{0xA1, 0xB2, 0xC3, 0xD4}}));
    LoadTarget target(200, 4);
    LoadRequest request = target.request(kName);
    ASSERT_EQ(fltLoad(&request), ResultOk);
    const auto allocs = k.calls(fake::Op::Alloc);
    ASSERT_EQ(allocs.size(), 1u);
    // The product is what counts, not how the loader splits it between count and element size.
    // Widening to 64 bits first keeps the multiplication from overflowing. 200 pixels need 200 / 8
    // = 25 bytes.
    EXPECT_EQ(int64_t{allocs[0].count} * allocs[0].elementSize, 25);
    ASSERT_EQ(target.calls.size(), 4u);
    const uint8_t firsts[] = {0xA1, 0xB2, 0xC3, 0xD4};
    for (size_t r = 0; r < 4; ++r) {
        // One byte from the file and 24 zeros. A byte left over from the row before would show up
        // as a difference.
        Bytes expected(25, 0);
        expected[0] = firsts[r];
        EXPECT_EQ(hex(target.calls[r].bytes), hex(expected)) << "row " << r;
    }
    EXPECT_EQ(k.leaks(), "");
}

TEST(LoadShortRows, BufferIsClearedBeforeTheFirstRow) {
    // The kernel's fresh blocks hold 0xA5: a first row shorter than the
    // bitmap row must still come with zeros behind it.
    fake::Kernel& k = fake::kernel();
    k.reset();
    // Twelve bytes over a height of 100 make rows of 0 bytes, so nothing from the file covers the
    // fresh block. The four zeros expected below can only come from the clearing, and a read of 0
    // bytes has to count as success.
    k.addFile(kName, cat({Bytes{0, 0, 0x20, 0x64}, kRows}));  // rows of 0 bytes
    LoadTarget target(32, 1);
    LoadRequest request = target.request(kName);
    ASSERT_EQ(fltLoad(&request), ResultOk);
    ASSERT_EQ(target.calls.size(), 1u);
    EXPECT_EQ(hex(target.calls[0].bytes), "00 00 00 00");
}

// ---- prepareLoad and deliverRow ---------------------------------------

struct PrepareCase {
    std::string name;
    Bytes file;
    // Where the first row starts. It is given by hand, as prepareLoad runs here without the header
    // having been read.
    int32_t offset;
    uint32_t height;
    uint32_t bitmapWidth;
    // The file's row length, (file length - offset) / height, rounded down.
    int32_t rowBytes;
    // The larger of rowBytes and the bitmap's own row, which is its width divided by 8 and rounded
    // up. The callback may copy a full bitmap row, so the smaller of the two would not do.
    int32_t bufferBytes;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, RowLengthFromTheFileLength) {
    const PrepareCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(kName, c.file);
    LoadTarget target(c.bitmapWidth, 3);
    LoadRequest request = target.request(kName);
    ReadState state;
    // Same starting state as in fltLoad, which clears the whole ReadState first. Only the fields
    // set below are filled in by hand.
    memset(&state, 0, sizeof state);
    state.request = &request;
    state.handle = k.openDirect(kName);
    state.offset = c.offset;
    state.height = c.height;
    ASSERT_EQ(prepareLoad(&state), ResultOk);
    EXPECT_EQ(state.rowBytes, c.rowBytes);
    EXPECT_EQ(state.bufferBytes, c.bufferBytes);
    EXPECT_EQ(k.position(state.handle), c.offset) << "the file stands at the first row";
    const auto palette = k.calls(fake::Op::SetPalette);
    ASSERT_EQ(palette.size(), 1u);
    EXPECT_EQ(palette[0].bytes, kPalette);
    EXPECT_EQ(palette[0].count, 2);
    // Allocation comes later in the load, so a failure in prepareLoad leaves no buffer to free.
    EXPECT_EQ(k.count(fake::Op::Alloc), 0);
}

// A saver header ends at offset 6, so (18 - 6) / 3 = 4. A file cut by one byte has rows of 3 but a
// buffer of 4, since 32 pixels need 4 bytes. At bitmap width 0 the file's 4 bytes decide. At width
// 0xFFFFFFFF the rounded-up row is 0x20000000 bytes; adding 7 to the width in 32 bits would wrap
// to 6 and give 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    ::testing::Values(PrepareCase{"ThreeRows", kThreeRows, 4, 3, 32, 4, 4},
                      PrepareCase{"SaverHeader", cat({Bytes{0, 0, 0x80, 0x20, 0x80, 0x03}, kRows}), 6, 3, 32, 4, 4},
                      PrepareCase{"ThreeTrailing", cat({kThreeRows, repeat(0xEE, 3)}), 4, 3, 32, 5, 5},
                      PrepareCase{"CutByOne", Bytes(kThreeRows.begin(), kThreeRows.end() - 1), 4, 3, 32, 3, 4},
                      PrepareCase{"FewerBytesThanRows", cat({Bytes{0, 0, 0x20, 0x64}, kRows}), 4, 100, 32, 0, 4},
                      PrepareCase{"WideBitmap", kThreeRows, 4, 3, 200, 4, 25},
                      PrepareCase{"BitmapWidthZero", kThreeRows, 4, 3, 0, 4, 4},
                      PrepareCase{"BitmapWidthMax", kThreeRows, 4, 3, 0xFFFFFFFFu, 4, 0x20000000}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return info.param.name; });

// One call of deliverRow on its own. The number of rows already delivered doubles as the index of
// the row to hand over.
struct DeliverCase {
    std::string name;
    int32_t delivered;  // rows before this one
    int32_t bitmapHeight;
    int32_t callbackResult;
    uint32_t flags;
    int32_t expected;
};

void PrintTo(const DeliverCase& c, std::ostream* os) { *os << c.name; }

class Deliver : public ::testing::TestWithParam<DeliverCase> {};

TEST_P(Deliver, FlagsAndResult) {
    const DeliverCase& c = GetParam();
    fake::kernel().reset();
    LoadTarget target(32, c.bitmapHeight);
    // The target looks up its result by row index, so the entry has to sit under the index that
    // deliverRow is about to use.
    target.results[c.delivered] = c.callbackResult;
    LoadRequest request = target.request(kName, 0x51, 0x52);
    ReadState state;
    memset(&state, 0, sizeof state);
    state.request = &request;
    state.rowsDelivered = c.delivered;
    uint8_t buffer[4] = {9, 8, 7, 6};
    EXPECT_EQ(deliverRow(&state, buffer), c.expected);
    // The count goes up by one whatever the callback returned, failures included.
    EXPECT_EQ(state.rowsDelivered, c.delivered + 1);
    ASSERT_EQ(target.calls.size(), 1u);
    const RowCall& call = target.calls[0];
    EXPECT_EQ(call.flags, c.flags);
    EXPECT_EQ(call.index, c.delivered);
    // The callback gets the caller's buffer itself, not a copy.
    EXPECT_EQ(call.row, buffer);
    EXPECT_EQ(call.userData, 0x51u);
    EXPECT_EQ(call.param, 0x52u);
    EXPECT_EQ(call.count, 1);
}

// Callback results 1 and 105 mean go on: ResultMoreRows while rows remain, ResultOk after the
// last. Other results come back unchanged; it is fltLoad that turns a positive one such as 2 into
// ResultOk. With 5 rows delivered and a height of 3 there is nothing left, so the result is
// ResultOk, yet the flags stay 3, because the last-row flag needs index 2 exactly.
INSTANTIATE_TEST_SUITE_P(Cases, Deliver,
                         ::testing::Values(DeliverCase{"FirstOfThree", 0, 3, 1, 7, ResultMoreRows},
                                           DeliverCase{"MiddleOfThree", 1, 3, 1, 3, ResultMoreRows},
                                           DeliverCase{"LastOfThree", 2, 3, 1, 11, ResultOk},
                                           DeliverCase{"OnlyRow", 0, 1, 1, 15, ResultOk},
                                           DeliverCase{"MoreRowsFromCallback", 0, 3, 105, 7, ResultMoreRows},
                                           DeliverCase{"MoreRowsOnLast", 2, 3, 105, 11, ResultOk},
                                           DeliverCase{"EarlyEnd", 0, 3, 2, 7, 2},
                                           DeliverCase{"Failure", 1, 3, -4, 3, -4},
                                           DeliverCase{"ZeroFailure", 0, 3, 0, 7, 0},
                                           DeliverCase{"BeyondHeight", 5, 3, 1, 3, ResultOk}),
                         [](const ::testing::TestParamInfo<DeliverCase>& info) { return info.param.name; });

}  // namespace
