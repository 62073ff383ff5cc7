// SPDX-License-Identifier: MIT
// The header reader: the probe check, the multi-byte integer reader and the
// shared header steps.
#include <string.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

// The first four bytes pass the checks on type, header byte, width and height, so a probe with
// these 14 bytes can be refused only by the signature comparison. The near-miss cases rely on
// that: with one later byte changed, the same probe is accepted.
const Bytes kForeign = {0x00, 0x00, 0x58, 0x69, 0x6F, 0x6E, 0x69, 0x63, 0x73, 0x20, 0x46, 0x1B, 0x7F, 0x00};

// Builds the probe by hand, without a file. The length is taken from the caller and not from
// bytes.size(), so a case can offer 14 good bytes and still claim that 3 were read.
HeaderProbe probeOf(const Bytes& bytes, int32_t length) {
    HeaderProbe probe;
    memset(&probe, 0, sizeof probe);
    // The copy is capped at the size of the probe array, and bytes past a shorter input stay 0
    // from the memset. An empty vector may return a null data(), which memcpy must not get even
    // for zero bytes.
    if (!bytes.empty()) memcpy(probe.bytes, bytes.data(), std::min<size_t>(bytes.size(), sizeof probe.bytes));
    probe.length = length;
    return probe;
}

struct ProbeCase {
    std::string name;
    Bytes bytes;
    int32_t length;
    int32_t expected;
};

// googletest finds this overload through the argument's type and prints the case name in its
// messages. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeCheck : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeCheck, JudgesTheFirstBytes) {
    const ProbeCase& c = GetParam();
    fake::kernel().reset();
    const HeaderProbe probe = probeOf(c.bytes, c.length);
    const HeaderProbe before = probe;
    EXPECT_EQ(checkHeaderProbe(&probe), c.expected) << hex(c.bytes) << " length " << c.length;
    EXPECT_EQ(memcmp(&probe, &before, sizeof probe), 0) << "the probe was changed";
    EXPECT_TRUE(fake::kernel().calls().empty()) << "the check makes no kernel call";
}

// Takes the vector by value, so the caller's bytes stay as they are and calls can be nested to
// change two bytes. The index must be below the size, since operator[] does not check it.
Bytes withByte(Bytes bytes, size_t index, uint8_t value) {
    bytes[index] = value;
    return bytes;
}

std::vector<ProbeCase> probeCases() {
    // A valid start: type 0, header byte 0, width 0x64 = 100, height 0x32 = 50, then filler up to
    // 14 bytes. Both sizes fit one byte because their high bit is clear. Once byte 2 has the high
    // bit set (0x80 or 0x81), byte 3 still belongs to the width, so a 0 there is accepted; after
    // 0x7F, the largest one-byte width, the same 0 is a zero height and is refused.
    const Bytes good = cat({Bytes{0x00, 0x00, 0x64, 0x32}, repeat(0xAB, 10)});
    std::vector<ProbeCase> cases = {
        {"Plain", good, 14, ResultOk},
        {"TypeOne", withByte(good, 0, 0x01), 14, ErrorBadFormat},
        {"TypeFF", withByte(good, 0, 0xFF), 14, ErrorBadFormat},
        {"ExtensionHeaders", withByte(good, 1, 0x80), 14, ErrorBadFormat},
        {"FixedHeaderOne", withByte(good, 1, 0x01), 14, ErrorBadFormat},
        {"WidthZero", withByte(good, 2, 0x00), 14, ErrorBadFormat},
        {"HeightZeroAfterOneByteWidth", {0x00, 0x00, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 14, ErrorBadFormat},
        {"HeightZeroAfterWidth7F", withByte(withByte(good, 2, 0x7F), 3, 0x00), 14, ErrorBadFormat},
        {"ZeroIsLastWidthByteAfter80", withByte(withByte(good, 2, 0x80), 3, 0x00), 14, ResultOk},
        {"ZeroIsLastWidthByteAfter81", withByte(withByte(good, 2, 0x81), 3, 0x00), 14, ResultOk},
        {"HeightContinues", withByte(good, 3, 0x80), 14, ResultOk},
        {"ForeignSignature", kForeign, 14, ErrorBadFormat},
        // The signature's last byte is not read from a 13-byte file: the
        // probe holds 0 there, but check 5 needs all 14 bytes.
        {"ForeignSignatureFirst13", Bytes(kForeign.begin(), kForeign.begin() + 13), 13, ResultOk},
        {"Length3", good, 3, ErrorBadFormat},
        {"Length0", Bytes(), 0, ErrorBadFormat},
        {"Length4TypeOne", {0x01, 0x00, 0x08, 0x08}, 4, ErrorBadFormat},
        {"Length4HeightZero", {0x00, 0x00, 0x08, 0x00}, 4, ErrorBadFormat},
        {"Length4WidthZero", {0x00, 0x00, 0x00, 0x08}, 4, ErrorBadFormat},
    };
    // Near misses of the signature: any one of bytes 2 to 13 changed.
    for (size_t i = 2; i < 14; ++i) {
        // Flipping the lowest bit guarantees a different value, and neither byte 2 nor byte 3
        // becomes 0, so the width and height checks still pass. Bytes 0 and 1 are left out because
        // a change there would be refused for its own reason.
        const uint8_t changed = static_cast<uint8_t>(kForeign[i] ^ 0x01);
        cases.push_back({"ForeignNearMissByte" + std::to_string(i), withByte(kForeign, i, changed), 14, ResultOk});
    }
    // Short probes of 4 to 13 bytes are judged on what was read.
    for (int32_t length = 4; length <= 13; ++length) {
        cases.push_back({"ShortProbe" + std::to_string(length), Bytes(good.begin(), good.begin() + length), length,
                         ResultOk});
    }
    return cases;
}

// The generator's result becomes part of the test name, so names must be unique and made of
// letters, digits and underscores. That is why the loops above append the byte index or the
// length.
INSTANTIATE_TEST_SUITE_P(Cases, ProbeCheck, ::testing::ValuesIn(probeCases()),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// ---- readMultiByteInt ----------------------------------------------------

struct IntCase {
    const char* name;
    Bytes file;
    int32_t start;   // state.offset on entry
    int32_t result;
    uint32_t value;  // on ResultOk
    int32_t taken;   // bytes the integer took, on ResultOk
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class MultiByteReader : public ::testing::TestWithParam<IntCase> {};

TEST_P(MultiByteReader, DecodesAtTheRunningOffset) {
    const IntCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile("int", c.file);
    const int32_t handle = k.openDirect("int");
    ASSERT_GE(handle, 0);
    // Leave the position elsewhere: the reader seeks by itself.
    hostSeek(handle, 0, HostSeekEnd);
    // The record starts again here, so calls[0] below is the reader's own seek and not one of the
    // calls that set the test up.
    k.clearCalls();

    ReadState state;
    memset(&state, 0, sizeof state);
    state.handle = handle;
    state.offset = c.start;
    // A marker that no case decodes to. If it is still there after a failure, the reader stored
    // nothing, not even the groups it had already gathered.
    uint32_t value = 0xDEADBEEFu;
    EXPECT_EQ(readMultiByteInt(&state, &value), c.result);
    const auto calls = k.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].op, fake::Op::Seek);
    EXPECT_EQ(calls[0].offset, c.start);
    EXPECT_EQ(calls[0].origin, HostSeekSet);
    // After the seek only one-byte reads may follow. A reader that fetched ahead would leave the
    // file position beyond the integer, which the position check below would also catch.
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].op, fake::Op::Read) << "call " << i;
        EXPECT_EQ(calls[i].count, 1) << "call " << i;
    }
    if (c.result == ResultOk) {
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(state.offset, c.start + c.taken);
        EXPECT_EQ(k.position(handle), c.start + c.taken);
        // One seek plus one read per byte taken: 0x81 0x48 gives 3 calls. Together with the offset
        // check this shows that the reader stops at the first byte whose high bit is clear.
        EXPECT_EQ(calls.size(), static_cast<size_t>(1 + c.taken));
    } else {
        EXPECT_EQ(value, 0xDEADBEEFu) << "nothing is stored on failure";
    }
    k.closeDirect(handle);
    EXPECT_EQ(k.leaks(), "");
}

// Each byte adds its low 7 bits and a set high bit announces another byte. So 0x81 0x9C 0x20 is 1
// * 16384 + 28 * 128 + 32 = 20000. Groups of 0x80 in front add nothing to the value but count as
// bytes taken: twenty of them and 0x05 give the value 5 and move the offset by 21.
std::vector<IntCase> intCases() {
    // There is no limit on the number of groups; bits above the 32nd are dropped without an error.
    // 0x90 followed by four empty groups is 16 << 28, which is 2^32 and so becomes 0, and in the
    // six-group case the leading 1 is shifted out and only the final 7 remains.
    return {
        {"OneByte", {0x64}, 0, ResultOk, 100, 1},
        {"TwoBytes200", {0x81, 0x48}, 0, ResultOk, 200, 2},
        {"TwoBytes16383", {0xFF, 0x7F}, 0, ResultOk, 16383, 2},
        {"ThreeBytes16384", {0x81, 0x80, 0x00}, 0, ResultOk, 16384, 3},
        {"ThreeBytes20000", {0x81, 0x9C, 0x20}, 0, ResultOk, 20000, 3},
        {"LeadingZeroGroup", {0x80, 0x64}, 0, ResultOk, 100, 2},
        {"TwoLeadingZeroGroups", {0x80, 0x80, 0x64}, 0, ResultOk, 100, 3},
        {"ZeroInTwoBytes", {0x80, 0x00}, 0, ResultOk, 0, 2},
        {"ManyLeadingZeroGroups", cat({repeat(0x80, 20), Bytes{0x05}}), 0, ResultOk, 5, 21},
        {"Max32", {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, ResultOk, 0xFFFFFFFFu, 5},
        {"WrapsTo0", {0x90, 0x80, 0x80, 0x80, 0x00}, 0, ResultOk, 0, 5},
        {"HighBitsLost", {0x9F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, ResultOk, 0xFFFFFFFFu, 5},
        {"SixGroupsWrap", {0x81, 0x80, 0x80, 0x80, 0x80, 0x07}, 0, ResultOk, 7, 6},
        {"StopsAtFirstLastByte", {0x81, 0x00, 0x55}, 0, ResultOk, 128, 2},
        {"AtOffset2", {0xAA, 0xBB, 0x64, 0x99}, 2, ResultOk, 100, 1},
        {"AtOffset3", {0x00, 0x00, 0x64, 0x81, 0x48}, 3, ResultOk, 200, 2},
        {"RunsPastEnd", {0x81}, 0, ErrorRead, 0, 0},
        {"RunsPastEndLong", repeat(0x81, 12), 0, ErrorRead, 0, 0},
        {"EmptyFile", {}, 0, ErrorRead, 0, 0},
        {"OffsetBehindEnd", {0x64}, 5, ErrorRead, 0, 0},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiByteReader, ::testing::ValuesIn(intCases()),
                         [](const ::testing::TestParamInfo<IntCase>& info) { return std::string(info.param.name); });

TEST(MultiByteReaderFault, FailedReadOfALaterByteGivesErrorRead) {
    const int32_t failures[] = {-1, 0};
    for (int32_t failure : failures) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        k.addFile("int", {0x81, 0x80, 0x00});
        ReadState state;
        memset(&state, 0, sizeof state);
        state.handle = k.openDirect("int");
        // The first byte, 0x81, is read normally and asks for another, so the fault hits the
        // second read. Both an error (-1) and an end of file (0) must become ErrorRead.
        k.injectFault(fake::Op::Read, 2, failure);
        uint32_t value = 77;
        EXPECT_EQ(readMultiByteInt(&state, &value), ErrorRead) << "read result " << failure;
        EXPECT_EQ(value, 77u);
    }
}

// ---- readHeader ------------------------------------------------------------

struct HeaderCase {
    const char* name;
    Bytes file;
    int32_t result;
    uint32_t width;
    uint32_t height;
    // Where readHeader leaves state.offset, which is where the rows begin: two fixed bytes plus
    // the bytes of both integers. The width 0x81 0x80 0x00 with a one-byte height gives 2 + 3 + 1
    // = 6. Like width and height, it is compared on ResultOk only.
    int32_t headerLength;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderSteps : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderSteps, ProbeThenWidthThenHeight) {
    const HeaderCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile("h", c.file);
    ReadState state;
    memset(&state, 0, sizeof state);
    state.handle = k.openDirect("h");
    EXPECT_EQ(readHeader(&state), c.result);
    if (c.result == ResultOk) {
        EXPECT_EQ(state.width, c.width);
        EXPECT_EQ(state.height, c.height);
        EXPECT_EQ(state.offset, c.headerLength);
    }
    const auto reads = k.calls(fake::Op::Read);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].count, 14) << "the probe is one read of 14 bytes";
}

std::vector<HeaderCase> headerCases() {
    // Filler behind the header matches the rows: 100 x 50 needs 13 * 50 = 650 bytes. In
    // IntegerBeyondProbe the width alone takes 15 bytes and runs past the 14-byte probe, so it has
    // to be read from the file. Files of fewer than 4 bytes give ErrorRead here, although
    // checkHeaderProbe itself answers such lengths with ErrorBadFormat. FourBytesHeightMissing
    // passes the probe check and fails only when the height asks for a fifth byte.
    return {
        {"Shortest", cat({Bytes{0, 0, 0x64, 0x32}, repeat(0, 650)}), ResultOk, 100, 50, 4},
        {"SaverForm", cat({Bytes{0, 0, 0x80, 0x64, 0x80, 0x32}, repeat(0, 650)}), ResultOk, 100, 50, 6},
        {"Width16384", cat({Bytes{0, 0, 0x81, 0x80, 0x00, 0x14}, repeat(0, 40960)}), ResultOk, 16384, 20, 6},
        {"IntegerBeyondProbe", cat({Bytes{0, 0}, repeat(0x80, 14), Bytes{0x05, 0x14}, repeat(0, 20)}), ResultOk, 5, 20,
         18},
        {"Small8x8", cat({header(8, 8), repeat(0x0F, 8)}), ResultOk, 8, 8, 4},
        {"Five8x1", {0, 0, 8, 1, 0xFF}, ResultOk, 8, 1, 4},
        {"FourBytesHeightMissing", {0, 0, 0x20, 0x81}, ErrorRead, 0, 0, 0},
        {"ThreeBytes", {0, 0, 0x20}, ErrorRead, 0, 0, 0},
        {"Empty", {}, ErrorRead, 0, 0, 0},
        {"ShortProbeRejected", {1, 0, 8, 8, 0}, ErrorBadFormat, 0, 0, 0},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderSteps, ::testing::ValuesIn(headerCases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(HeaderStepsFault, FailedProbeReadGivesErrorRead) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile("h", wbmpFile(32, 3, patternRows(32, 3)));
    ReadState state;
    memset(&state, 0, sizeof state);
    state.handle = k.openDirect("h");
    // The file itself is valid, so the error can come only from the first read, the one that fills
    // the probe.
    k.injectFault(fake::Op::Read, 1, -1);
    EXPECT_EQ(readHeader(&state), ErrorRead);
}

}  // namespace
