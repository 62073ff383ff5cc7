// SPDX-License-Identifier: MIT
// The information query fltInfo: FileInfo, the length check, the handle.
#include <string.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

// Checks fltInfo by querying small in-memory files through a fake kernel that records calls.
// runInfo supplies a FileInfo and a request filled with known patterns, so a stray write can be
// seen, and returns the result together with the final position and the call log. The tests then
// tell three outcomes apart: FileInfo untouched, filled with success, and filled although the
// query fails. Separate groups cover the accepted file lengths, the exact call order, 32-bit
// overflow and failing kernel calls.
const uint8_t kFiller = 0x5A;

// A copy of all that a query left behind, so a test can examine it after the next run has reset
// the kernel.
struct InfoOutcome {
    int32_t result;
    FileInfo info;
    int64_t position;  // of the handle afterwards
    std::vector<fake::Call> calls;
};

// Runs fltInfo on `file` through a handle the test opened itself, and
// checks what holds for every query: the handle stays open, nothing is
// allocated, nothing closed.
InfoOutcome runInfo(const Bytes& file, int64_t startPosition = 0) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile("info.wbmp", file);
    const int32_t handle = k.openDirect("info.wbmp");
    EXPECT_GE(handle, 0);
    // Lets a test place the handle anywhere before the query; the position must not influence the
    // answer.
    hostSeek(handle, static_cast<int32_t>(startPosition), HostSeekSet);
    // Drops the setup calls, the seek above among them, so that the log begins with the first call
    // fltInfo makes.
    k.clearCalls();

    InfoOutcome outcome;
    outcome.info = filledFileInfo(kFiller);
    InfoRequest request;
    // The pattern fills the fields the test does not set; the copy taken below then reveals any
    // write to the request.
    memset(&request, 0x11, sizeof request);
    request.handle = handle;
    request.fileInfo = &outcome.info;
    const InfoRequest before = request;
    outcome.result = fltInfo(&request);
    outcome.position = k.position(handle);
    outcome.calls = k.calls();
    EXPECT_EQ(memcmp(&request, &before, sizeof request), 0) << "the request was written";
    EXPECT_TRUE(k.isOpen(handle)) << "the host's handle was closed";
    EXPECT_EQ(k.count(fake::Op::Close), 0);
    EXPECT_EQ(k.count(fake::Op::Alloc), 0);
    EXPECT_EQ(k.leaks({handle}), "");
    return outcome;
}

// Compares the whole structure, so a single changed byte in any field or host area makes this
// false.
bool untouched(const FileInfo& info) {
    const FileInfo fresh = filledFileInfo(kFiller);
    return memcmp(&info, &fresh, sizeof info) == 0;
}

// Every byte outside the seven fields still holds the filler.
void expectOnlyFieldsWritten(const FileInfo& info) {
    // Works on a copy: the seven reported fields are set back to their filler values, and any
    // difference that remains must lie outside them.
    FileInfo masked = info;
    const FileInfo fresh = filledFileInfo(kFiller);
    masked.format = fresh.format;
    masked.width = fresh.width;
    masked.height = fresh.height;
    masked.bitsPerPixel = fresh.bitsPerPixel;
    masked.sizeInBytes = fresh.sizeInBytes;
    masked.hostFlagA = fresh.hostFlagA;
    masked.hostFlagB = fresh.hostFlagB;
    EXPECT_EQ(memcmp(&masked, &fresh, sizeof masked), 0) << "a host byte of FileInfo was written";
}

// Size counts rows padded to 4 bytes, not the rows in the file. A width of 100 takes 13 bytes in
// the file but (100 + 31) / 32 * 4 = 16 here, so 50 rows give 800. Format, bit depth and the two
// flags are the same for every image.
void expectFilled(const FileInfo& info, uint32_t width, uint32_t height, uint32_t size) {
    EXPECT_EQ(info.format, 170);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.bitsPerPixel, 1);
    EXPECT_EQ(info.sizeInBytes, size);
    EXPECT_EQ(info.hostFlagA, 1);
    EXPECT_EQ(info.hostFlagB, 0);
    expectOnlyFieldsWritten(info);
}

// A seek relative to the end is the visible sign that the length check was reached.
bool seeksToEnd(const std::vector<fake::Call>& calls) {
    for (const fake::Call& call : calls) {
        if (call.op == fake::Op::Seek && call.origin == HostSeekEnd) return true;
    }
    return false;
}

// The result code alone does not tell whether FileInfo was written: ErrorBadFormat occurs both
// with and without a filled structure.
enum class Filled { No, Yes };

struct InfoCase {
    std::string name;
    Bytes file;
    int32_t result;
    Filled filled;
    uint32_t width, height, size;  // when filled
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoQuery : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoQuery, ReportsTheFile) {
    const InfoCase& c = GetParam();
    const InfoOutcome outcome = runInfo(c.file);
    EXPECT_EQ(outcome.result, c.result);
    if (c.filled == Filled::Yes) {
        expectFilled(outcome.info, c.width, c.height, c.size);
    } else {
        EXPECT_TRUE(untouched(outcome.info)) << "FileInfo was written";
    }
    // The final position is checked here for successful queries only; there the length check has
    // left the handle at the end.
    if (c.result == ResultOk) {
        EXPECT_EQ(outcome.position, static_cast<int64_t>(c.file.size()));
    }
}

// Takes the file by value, so the caller's bytes stay as they are. A smaller length cuts the file,
// a larger one pads it with the filler.
Bytes withLength(Bytes file, size_t length, uint8_t filler = 0xEE) {
    file.resize(length, filler);
    return file;
}

// Read as a header, these bytes would give a width of 0x58 = 88 and a height of 0x69 = 105, which
// is what the near-miss cases report. All 14 bytes must match for the file to be refused without
// filling FileInfo.
const Bytes kForeign = {0x00, 0x00, 0x58, 0x69, 0x6F, 0x6E, 0x69, 0x63, 0x73, 0x20, 0x46, 0x1B, 0x7F, 0x00};

// Expected sizes use padded rows while complete files hold unpadded ones. For 88 by 105 the file
// needs 4 + 11 * 105 = 1159 bytes, but the reported size is 12 * 105 = 1260. Width 0x80, 0x80,
// 0x05 decodes to 5, since leading zero groups add nothing.
std::vector<InfoCase> infoCases() {
    const Bytes image100 = patternRows(100, 50);
    std::vector<InfoCase> cases = {
        {"W100H50Shortest", wbmpFile(100, 50, image100), ResultOk, Filled::Yes, 100, 50, 800},
        {"W100H50SaverForm", wbmpFile(100, 50, image100, true), ResultOk, Filled::Yes, 100, 50, 800},
        {"W200H1SaverForm", wbmpFile(200, 1, patternRows(200, 1), true), ResultOk, Filled::Yes, 200, 1, 28},
        {"W33H2In14Bytes", wbmpFile(33, 2, patternRows(33, 2)), ResultOk, Filled::Yes, 33, 2, 16},
        {"W16H5In14Bytes", wbmpFile(16, 5, patternRows(16, 5)), ResultOk, Filled::Yes, 16, 5, 20},
        {"W16384H20", wbmpFile(16384, 20, patternRows(16384, 20), true), ResultOk, Filled::Yes, 16384, 20, 40960},
        {"Width800805", cat({Bytes{0, 0, 0x80, 0x80, 0x05, 0x14}, repeat(0x55, 20)}), ResultOk, Filled::Yes, 5, 20, 80},
        // Complete images shorter than the 14-byte probe.
        {"Small8x8In12Bytes", wbmpFile(8, 8, patternRows(8, 8)), ResultOk, Filled::Yes, 8, 8, 32},
        {"Small8x4SaverFormIn10Bytes", wbmpFile(8, 4, patternRows(8, 4), true), ResultOk, Filled::Yes, 8, 4, 16},
        {"Small8x1In5Bytes", {0, 0, 8, 1, 0xA5}, ResultOk, Filled::Yes, 8, 1, 4},
        {"Small16x2In8Bytes", wbmpFile(16, 2, patternRows(16, 2)), ResultOk, Filled::Yes, 16, 2, 8},
        // Cut inside the header, or shorter than the probe can judge.
        {"Empty", {}, ErrorRead, Filled::No, 0, 0, 0},
        {"ThreeBytes", {0, 0, 0x0A}, ErrorRead, Filled::No, 0, 0, 0},
        {"CutInWidth", {0, 0, 0x81, 0x80}, ErrorRead, Filled::No, 0, 0, 0},
        {"CutInHeight", {0, 0, 0x20, 0x85}, ErrorRead, Filled::No, 0, 0, 0},
        {"WidthRunsPastEnd", cat({Bytes{0, 0}, repeat(0x81, 12)}), ErrorRead, Filled::No, 0, 0, 0},
        // Rejected by the probe.
        {"HeightByteZero", cat({Bytes{0, 0, 0x0A, 0x00}, repeat(0, 10)}), ErrorBadFormat, Filled::No, 0, 0, 0},
        {"ExtensionHeaders", cat({Bytes{0, 0x80, 0x0A, 0x02}, repeat(0, 10)}), ErrorBadFormat, Filled::No, 0, 0, 0},
        {"TypeOne", cat({Bytes{1, 0, 0x0A, 0x02}, repeat(0, 10)}), ErrorBadFormat, Filled::No, 0, 0, 0},
        {"ShortProbeTypeOne", {1, 0, 8, 1, 0}, ErrorBadFormat, Filled::No, 0, 0, 0},
        {"ForeignSignature", kForeign, ErrorBadFormat, Filled::No, 0, 0, 0},
        // Near misses of the signature are judged like any file.
        {"ForeignByte13Is1In114Bytes", withLength(cat({Bytes(kForeign.begin(), kForeign.end() - 1), Bytes{1}}), 114),
         ErrorBadFormat, Filled::Yes, 88, 105, 1260},
        {"ForeignByte13Is1Complete", withLength(cat({Bytes(kForeign.begin(), kForeign.end() - 1), Bytes{1}}), 4 + 1155),
         ResultOk, Filled::Yes, 88, 105, 1260},
        // A 13-byte file: no foreign-signature test, so the length check decides.
        {"ForeignFirst13Bytes", Bytes(kForeign.begin(), kForeign.end() - 1), ErrorBadFormat, Filled::Yes, 88, 105, 1260},
        // Zero dimensions pass the probe and fail after FileInfo is filled.
        {"WidthZeroTwoBytes", cat({Bytes{0, 0, 0x80, 0x00, 0x05}, repeat(0, 10)}), ErrorBadFormat, Filled::Yes, 0, 5, 0},
        {"Width128HeightZero", cat({Bytes{0, 0, 0x81, 0x00, 0x00}, repeat(0, 10)}), ErrorBadFormat, Filled::Yes, 128, 0,
         0},
        {"HeightZeroTwoBytes", cat({Bytes{0, 0, 0x20, 0x80, 0x00}, repeat(0, 10)}), ErrorBadFormat, Filled::Yes, 32, 0,
         0},
    };
    // Width 32, stride 4: complete files of several heights, both header forms.
    for (uint32_t height : {3u, 4u, 5u, 7u}) {
        for (bool saverForm : {false, true}) {
            // A width of 32 fills exactly 4 bytes, so rows in the file and padded rows have the
            // same length, and only the header form changes the file size.
            cases.push_back({"W32H" + std::to_string(height) + (saverForm ? "SaverForm" : "Shortest"),
                             wbmpFile(32, height, patternRows(32, height), saverForm), ResultOk, Filled::Yes, 32,
                             height, 4 * height});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoQuery, ::testing::ValuesIn(infoCases()),
                         [](const ::testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

TEST(InfoLengthCheck, AcceptsEveryLengthWithinTheStridesRounding) {
    // Width 100, height 50, 4-byte header, stride 16: 654 to 853 bytes pass.
    const Bytes base = wbmpFile(100, 50, patternRows(100, 50));
    // The bytes after the header, divided by 50 rows, must round up to the stride of 16. 654 gives
    // 650 / 50 = 13 and 853 gives 849 / 50 = 16, and both pass; 653 gives 12 and 854 gives 17,
    // which would round to 20.
    for (size_t length = 600; length <= 900; ++length) {
        const InfoOutcome outcome = runInfo(withLength(base, length));
        const bool passes = length >= 654 && length <= 853;
        EXPECT_EQ(outcome.result, passes ? ResultOk : ErrorBadFormat) << "length " << length;
        // FileInfo is filled before the length is judged, so it holds the same values for refused
        // lengths.
        expectFilled(outcome.info, 100, 50, 800);
        EXPECT_EQ(outcome.position, static_cast<int64_t>(length)) << "the handle stands at the end, either result";
    }
}

TEST(InfoCalls, ReadsTheHeaderInSmallPiecesAndSeeksToTheEnd) {
    const InfoOutcome outcome = runInfo(wbmpFile(100, 50, patternRows(100, 50)));
    ASSERT_EQ(outcome.result, ResultOk);
    struct Expected {
        fake::Op op;
        int32_t count;   // read count or fill count
        int32_t offset;  // seek offset
        int32_t origin;
    };
    // The state is cleared, 14 bytes are probed from the start, and then width and height are read
    // one byte at a time from offsets 2 and 3. Both values are below 128 and take a single byte
    // each. The seek to the end comes last and yields the length.
    const Expected expected[] = {
        {fake::Op::Fill, static_cast<int32_t>(sizeof(ReadState)), 0, 0},
        {fake::Op::Seek, 0, 0, HostSeekSet},
        {fake::Op::Read, 14, 0, 0},
        {fake::Op::Seek, 0, 2, HostSeekSet},
        {fake::Op::Read, 1, 0, 0},
        {fake::Op::Seek, 0, 3, HostSeekSet},
        {fake::Op::Read, 1, 0, 0},
        {fake::Op::Seek, 0, 0, HostSeekEnd},
    };
    // Must stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(outcome.calls.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < outcome.calls.size(); ++i) {
        const fake::Call& call = outcome.calls[i];
        EXPECT_EQ(call.op, expected[i].op) << "call " << i;
        // Seeks are compared by offset and origin, reads and fills by count, as the unused columns
        // of the table hold only zeros.
        if (call.op == fake::Op::Seek) {
            EXPECT_EQ(call.offset, expected[i].offset) << "call " << i;
            EXPECT_EQ(call.origin, expected[i].origin) << "call " << i;
        } else {
            EXPECT_EQ(call.count, expected[i].count) << "call " << i;
        }
        if (call.op == fake::Op::Fill) {
            EXPECT_EQ(call.value, 0);
        }
    }
}

TEST(InfoHandle, StartPositionDoesNotMatter) {
    const Bytes file = wbmpFile(100, 50, patternRows(100, 50));
    // The starts are the beginning, a point inside the file and its end. All work because the
    // query first seeks to offset 0.
    for (int64_t start : {int64_t{0}, int64_t{7}, static_cast<int64_t>(file.size())}) {
        const InfoOutcome outcome = runInfo(file, start);
        EXPECT_EQ(outcome.result, ResultOk) << "start " << start;
        expectFilled(outcome.info, 100, 50, 800);
        EXPECT_EQ(outcome.position, static_cast<int64_t>(file.size()));
    }
}

// Sizes that do not fit 32 bits are refused after FileInfo is filled with the
// 32-bit values, before the file's length is looked at.
struct OverflowCase {
    std::string name;
    uint32_t width, height;
    int32_t result;
    uint32_t size;    // sizeInBytes reported: 32-bit arithmetic
    bool lengthSeek;  // the length check ran
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class InfoSizeOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(InfoSizeOverflow, RefusesSizesBeyond32Bits) {
    const OverflowCase& c = GetParam();
    // Sixteen zero bytes follow the header, enough for a full probe but far too few for any of
    // these images.
    const InfoOutcome outcome = runInfo(cat({header(c.width, c.height), repeat(0, 16)}));
    EXPECT_EQ(outcome.result, c.result);
    expectFilled(outcome.info, c.width, c.height, c.size);
    // All rows expect ErrorBadFormat, so this is what separates a size refused as too large from a
    // size that fits but fails the length check.
    EXPECT_EQ(seeksToEnd(outcome.calls), c.lengthSeek);
}

// HeightMax and JustFits report the same size, 0xFFFFFFFC, yet only the second really fits: 4 *
// 0xFFFFFFFF needs more than 32 bits, 4 * 0x3FFFFFFF does not. At the width limit, 0xFFFFFFE0 + 31
// is still 0xFFFFFFFF, while one pixel more wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoSizeOverflow,
    ::testing::Values(
        // (0xFFFFFFF0 + 31) wraps in 32 bits: stride 0, size 0.
        OverflowCase{"WidthFFFFFFF0", 0xFFFFFFF0u, 1, ErrorBadFormat, 0, false},
        OverflowCase{"WidthMax", 0xFFFFFFFFu, 2, ErrorBadFormat, 0, false},
        // Stride 8192 times 524289 rows is 2^32 + 8192.
        OverflowCase{"ProductBeyond4GiB", 65536, 524289, ErrorBadFormat, 8192, false},
        OverflowCase{"ProductExactly4GiB", 65536, 524288, ErrorBadFormat, 0, false},
        OverflowCase{"HeightMax", 32, 0xFFFFFFFFu, ErrorBadFormat, 0xFFFFFFFCu, false},
        // The largest sizes that fit: the length check runs (and fails on
        // this short file).
        OverflowCase{"JustFits", 32, 0x3FFFFFFFu, ErrorBadFormat, 0xFFFFFFFCu, true},
        OverflowCase{"WidestThatFits", 0xFFFFFFE0u, 1, ErrorBadFormat, 0x1FFFFFFCu, true},
        OverflowCase{"NarrowestThatWraps", 0xFFFFFFE1u, 1, ErrorBadFormat, 0, false}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

struct InfoFaultCase {
    std::string name;
    fake::Op op;
    int nth;
    // For a read this is the number of bytes delivered, or -1 for an error.
    int64_t result;
    int32_t expected;
    Filled filled;
};

void PrintTo(const InfoFaultCase& c, std::ostream* os) { *os << c.name; }

class InfoFault : public ::testing::TestWithParam<InfoFaultCase> {};

// Opens the file itself because the fault has to be set between opening and the query, and runInfo
// offers no such point.
TEST_P(InfoFault, FailingKernelCall) {
    const InfoFaultCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile("info.wbmp", wbmpFile(100, 50, patternRows(100, 50)));
    const int32_t handle = k.openDirect("info.wbmp");
    k.injectFault(c.op, c.nth, c.result);
    FileInfo info = filledFileInfo(kFiller);
    InfoRequest request = infoRequest(handle, &info);
    EXPECT_EQ(fltInfo(&request), c.expected);
    if (c.filled == Filled::Yes) {
        expectFilled(info, 100, 50, 800);
    } else {
        EXPECT_TRUE(untouched(info));
    }
    // A failing kernel call does not change ownership: the handle belongs to the host and stays
    // open.
    EXPECT_TRUE(k.isOpen(handle));
    EXPECT_EQ(k.leaks({handle}), "");
}

// Read 1 is the probe, 2 the width and 3 the height; seek 4 is the one to the end. A probe of 13
// bytes still succeeds, as it does for a short file, but 3 bytes cannot hold a header. A failed
// length seek counts as a bad format rather than a read error, and by then FileInfo is filled.
INSTANTIATE_TEST_SUITE_P(Cases, InfoFault,
                         ::testing::Values(InfoFaultCase{"ProbeReadFails", fake::Op::Read, 1, -1, ErrorRead, Filled::No},
                                           InfoFaultCase{"ProbeReadOf13", fake::Op::Read, 1, 13, ResultOk,
                                                         Filled::Yes},
                                           InfoFaultCase{"ProbeReadOf3", fake::Op::Read, 1, 3, ErrorRead, Filled::No},
                                           InfoFaultCase{"WidthByteFails", fake::Op::Read, 2, -1, ErrorRead, Filled::No},
                                           InfoFaultCase{"HeightByteGivesNothing", fake::Op::Read, 3, 0, ErrorRead,
                                                         Filled::No},
                                           InfoFaultCase{"LengthSeekFails", fake::Op::Seek, 4, -1, ErrorBadFormat,
                                                         Filled::Yes}),
                         [](const ::testing::TestParamInfo<InfoFaultCase>& info) { return info.param.name; });

}  // namespace
