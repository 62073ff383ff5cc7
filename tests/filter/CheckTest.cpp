// SPDX-License-Identifier: MIT
// WbmpCheck.h: the verdict on a file that fltInfo sized, from its rows'
// length, through a handle and from a length, and the result sentences.
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "WbmpCheck.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

extern "C" const char* cJudgeRowsText(uint32_t width, uint32_t height, uint64_t dataBytes);

namespace {

struct RowsCase {
    uint32_t width;
    uint32_t height;
    uint64_t dataBytes;
    int32_t state;
    const char* text;
};

const RowsCase kRowsCases[] = {
    {96, 65, 780, WbmpFileWhole, ""},
    {96, 65, 779, WbmpFileDamaged,
     "damaged WBMP file: 1 byte missing (its header's 96 x 65 pixels need 780 bytes of rows, the file holds 779)"},
    {8, 8, 21, WbmpFileDamaged,
     "damaged WBMP file: 13 extra bytes (its header's 8 x 8 pixels need 8 bytes of rows, the file holds 21)"},
    {1, 1, 2, WbmpFileDamaged,
     "damaged WBMP file: 1 extra byte (its header's 1 x 1 pixels need 1 byte of rows, the file holds 2)"},
    {100, 50, 0, WbmpFileDamaged,
     "damaged WBMP file: 650 bytes missing (its header's 100 x 50 pixels need 650 bytes of rows, the file holds 0)"},
    // Fewer extra bytes than rows shift nothing: the filter ignores them.
    {8, 8, 15, WbmpFileWhole, ""},
    {0, 5, 10, WbmpFileUnread, "its header gives a size of 0 x 5 pixels"},
    {8, 0, 10, WbmpFileUnread, "its header gives a size of 8 x 0 pixels"},
    {1, 2147483647, 1, WbmpFileUnread,
     "its header's 1 x 2147483647 pixels are more than a host can hold (4 GiB of rows)"},
    // The largest numbers still fit the text.
    {4294967295u, 1, 2147483000u, WbmpFileDamaged,
     "damaged WBMP file: 1610612088 extra bytes (its header's 4294967295 x 1 pixels need 536870912 bytes of rows, "
     "the file holds 2147483000)"},
};

TEST(CheckRows, JudgesAsTheToolDoes) {
    for (const RowsCase& c : kRowsCases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.dataBytes));
        WbmpVerdict verdict;
        memset(&verdict, 0x5A, sizeof verdict);
        EXPECT_EQ(wbmpJudgeRows(c.width, c.height, c.dataBytes, &verdict), c.state);
        EXPECT_EQ(verdict.state, c.state);
        EXPECT_STREQ(verdict.text, c.text);
        EXPECT_EQ(verdict.dataBytes, c.dataBytes);
        if (c.state == WbmpFileDamaged) {
            EXPECT_EQ(verdict.missing + verdict.dataBytes, verdict.needed + verdict.extra);
            EXPECT_TRUE(verdict.missing == 0 || verdict.extra == 0);
        }
        // Compiled as C, the header says the same.
        EXPECT_STREQ(cJudgeRowsText(c.width, c.height, c.dataBytes), c.text);
    }
}

// Runs fltInfo on `file` through a handle opened at `start`, then the
// verdict on that handle.
struct HandleOutcome {
    int32_t info;
    int32_t state;
    WbmpVerdict verdict;
    int64_t positionAfter;
};

HandleOutcome checkThroughHandle(const Bytes& file, int32_t start = 0) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile("check.wbmp", file);
    const int32_t handle = k.openDirect("check.wbmp");
    EXPECT_GE(handle, 0);
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.handle = handle;
    request.fileInfo = &info;
    HandleOutcome outcome;
    outcome.info = fltInfo(&request);
    hostSeek(handle, start, HostSeekSet);
    outcome.state = wbmpCheckHandle(handle, outcome.info, &info, &outcome.verdict);
    outcome.positionAfter = k.position(handle);
    EXPECT_TRUE(k.isOpen(handle));
    EXPECT_EQ(k.leaks({handle}), "");
    k.closeDirect(handle);
    return outcome;
}

TEST(CheckHandle, JudgesWhatFltInfoSized) {
    // fltInfo accepts a file one byte short where the rows' padding hides it.
    const Bytes whole = wbmpFile(96, 65, patternRows(96, 65));
    const Bytes short1(whole.begin(), whole.end() - 1);
    HandleOutcome o = checkThroughHandle(short1, 5);
    EXPECT_EQ(o.info, ResultOk);
    EXPECT_EQ(o.state, WbmpFileDamaged);
    EXPECT_EQ(o.verdict.missing, 1u);
    EXPECT_EQ(o.positionAfter, 5) << "the handle is put back where it stood";

    o = checkThroughHandle(whole);
    EXPECT_EQ(o.state, WbmpFileWhole);
    EXPECT_STREQ(o.verdict.text, "");
    EXPECT_EQ(o.verdict.width, 96u);
    EXPECT_EQ(o.verdict.height, 65u);

    // fltInfo refuses a length that does not fit, yet knew the size: the
    // verdict says what is missing.
    o = checkThroughHandle(cat({header(100, 50), repeat(0, 300)}));
    EXPECT_EQ(o.info, ErrorBadFormat);
    EXPECT_EQ(o.state, WbmpFileDamaged);
    EXPECT_EQ(o.verdict.missing, 350u);

    // A header padded with leading 0x80 bytes: its length comes from the file.
    o = checkThroughHandle(cat({Bytes{0, 0, 0x80, 0x80, 0x05, 0x80, 0x03}, repeat(0xFF, 3)}));
    EXPECT_EQ(o.info, ResultOk);
    EXPECT_EQ(o.state, WbmpFileWhole) << o.verdict.text;

    // Not a WBMP file: no size, the sentence of fltInfo's result.
    o = checkThroughHandle(Bytes{'P', '4', '\n', '1', ' ', '1', '\n', 0});
    EXPECT_EQ(o.info, ErrorBadFormat);
    EXPECT_EQ(o.state, WbmpFileUnread);
    EXPECT_STREQ(o.verdict.text, wbmpResultText(ErrorBadFormat));
    o = checkThroughHandle(Bytes{0, 0, 0x81});
    EXPECT_EQ(o.info, ErrorRead);
    EXPECT_EQ(o.state, WbmpFileUnread);
    EXPECT_STREQ(o.verdict.text, wbmpResultText(ErrorRead));
}

TEST(CheckHandle, AHandleThatCannotBeReadGivesNoVerdict) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    FileInfo info;
    memset(&info, 0, sizeof info);
    info.format = WbmpFormatCode;
    info.width = 8;
    info.height = 8;
    WbmpVerdict verdict;
    EXPECT_EQ(wbmpCheckHandle(77, ResultOk, &info, &verdict), WbmpFileUnread);
    EXPECT_STREQ(verdict.text, "cannot read the file's header and length again");
    EXPECT_EQ(wbmpCheckHandle(77, ResultOk, nullptr, &verdict), WbmpFileUnread);
    k.reset();  // the misuse of handle 77 was the point
}

TEST(CheckLength, TakesTheShortestHeaderOrTheOneGiven) {
    FileInfo info;
    memset(&info, 0, sizeof info);
    info.format = WbmpFormatCode;
    info.width = 200;  // two bytes
    info.height = 3;   // one byte
    WbmpVerdict verdict;
    EXPECT_EQ(wbmpCheckLength(5 + 75, 0, ResultOk, &info, &verdict), WbmpFileWhole);
    EXPECT_EQ(wbmpCheckLength(5 + 74, 0, ResultOk, &info, &verdict), WbmpFileDamaged);
    EXPECT_EQ(verdict.missing, 1u);
    EXPECT_EQ(wbmpCheckLength(7 + 75, 7, ResultOk, &info, &verdict), WbmpFileWhole);
    EXPECT_EQ(wbmpCheckLength(3, 0, ResultOk, &info, &verdict), WbmpFileUnread);
    EXPECT_EQ(wbmpCheckLength(80, 0, ErrorOpenRead, &info, &verdict), WbmpFileUnread);
    EXPECT_STREQ(verdict.text, wbmpResultText(ErrorOpenRead));
}

TEST(ResultText, EveryResultHasItsOwnSentence) {
    const int32_t results[] = {ResultOk,        ErrorNoMemory,  ErrorWrite,     ErrorRead,        ErrorNoFileName,
                               ErrorBadFormat, ErrorOpenRead, ErrorOpenWrite, ErrorBitsPerPixel, -100, 2};
    std::set<std::string> sentences;
    for (int32_t result : results) {
        const char* text = wbmpResultText(result);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(strlen(text), 5u) << result;
        sentences.insert(text);
    }
    EXPECT_EQ(sentences.size(), sizeof results / sizeof results[0]);
    EXPECT_STREQ(wbmpResultText(-3), wbmpResultText(-100)) << "any failure a callback returned";
}

}  // namespace
