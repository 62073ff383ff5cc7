// SPDX-License-Identifier: MIT
// The saver fltSave: callbacks, file bytes, inversion, failures.
#include <string.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

// Requests and runSave must use the same name, since runSave looks the written file up under it.
const char kName[] = "save.wbmp";

struct SaveRun {
    int32_t result;
    // Tells a file that was created but is still empty from one that was never created; the bytes
    // are empty in both cases.
    bool fileExists;
    Bytes file;
};

// Runs fltSave and checks what holds for every save: endCallback exactly
// once after a beginCallback (never without), the request untouched, every
// block freed, the file closed once when it was opened, after endCallback.
SaveRun runSave(SaveSource& source, SaveRequest request) {
    fake::Kernel& k = fake::kernel();
    // The request is passed by value, so this copy and the one given to fltSave start out equal,
    // and the caller's own stays out of play.
    const SaveRequest before = request;
    SaveRun run;
    run.result = fltSave(&request);
    run.fileExists = k.hasFile(kName);
    run.file = k.contents(kName);
    EXPECT_EQ(memcmp(&request, &before, sizeof request), 0) << "the request was written";
    EXPECT_LE(source.begins.size(), 1u);
    // Both counts are 0 when the save is refused before the first callback and 1 otherwise, even
    // if beginCallback itself reports failure.
    EXPECT_EQ(source.ends.size(), source.begins.size()) << "endCallback runs once after each beginCallback";
    int opened = 0;
    // A failed open is recorded too, with a negative handle. Only the successful ones are counted,
    // so a save whose open failed is expected to make no close at all.
    for (const fake::Call& open : k.calls(fake::Op::Open)) opened += open.handle >= 0;
    EXPECT_EQ(k.count(fake::Op::Close), opened);
    const auto calls = k.calls();
    if (opened > 0 && !source.ends.empty()) {
        // endCallback comes before the closing.
        size_t endAt = 0, closeAt = 0;
        // Callbacks are logged as notes in the same list as the kernel calls, which makes their
        // positions comparable. Opened saves that reached endCallback are the only ones that get
        // here, so both indexes are found unless a call is absent.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op == fake::Op::Note && calls[i].text == "endCallback") endAt = i;
            if (calls[i].op == fake::Op::Close) closeAt = i;
        }
        EXPECT_LT(endAt, closeAt);
    }
    // No save may return more than ResultOk, even when a callback answers with a larger success
    // value such as 7 or 105.
    EXPECT_LE(run.result, ResultOk);
    EXPECT_EQ(k.leaks(), "");
    return run;
}

// Twelve pixels take two bytes per row. Inversion works on whole bytes, so the four unused bits at
// the end of each row flip too: 01 becomes FE. The header is the same in both cases, with 12
// written as 80 0C, an empty leading group and then the value.
TEST(SaveBytes, TwelveByTwoAsIsAndInverted) {
    struct Case {
        uint8_t colorByte;
        const char* file;
    } cases[] = {{0, "00 00 80 0C 80 02 00 01 10 11"}, {255, "00 00 80 0C 80 02 FF FE EF EE"}};
    for (const Case& c : cases) {
        fake::kernel().reset();
        SaveSource source(12, 2, {0x00, 0x01, 0x10, 0x11});
        source.colorByte = c.colorByte;
        const SaveRun run = runSave(source, source.request(kName));
        EXPECT_EQ(run.result, ResultOk);
        EXPECT_EQ(hex(run.file), c.file) << "colour byte " << int{c.colorByte};
    }
}

// The cases 126 and 127 sit on either side of the switch; the values farther out show that it
// happens once and that the byte is taken as unsigned, as 128 and 255 invert too.
TEST(SaveBytes, InversionThresholdIs127) {
    const struct {
        uint8_t colorByte;
        bool inverts;
    } cases[] = {{0, false}, {1, false}, {126, false}, {127, true}, {128, true}, {200, true}, {255, true}};
    for (const auto& c : cases) {
        fake::kernel().reset();
        const Bytes rows = patternRows(20, 3, c.colorByte);
        SaveSource source(20, 3, rows);
        source.colorByte = c.colorByte;
        const SaveRun run = runSave(source, source.request(kName));
        ASSERT_EQ(run.result, ResultOk);
        EXPECT_EQ(hex(run.file), hex(cat({header(20, 3, true), c.inverts ? inverted(rows) : rows})))
            << "colour byte " << int{c.colorByte};
    }
}

TEST(SaveBytes, ColourByteIsReadAgainForEveryRow) {
    fake::kernel().reset();
    const Bytes rows = patternRows(24, 5);
    SaveSource source(24, 5, rows);
    // The hook runs as part of getRowCallback and sets the colour byte for the row being fetched,
    // before the saver decides whether to invert it. Rows 1 and 3 ask for inversion, rows 0, 2 and
    // 4 do not.
    source.onRow = [](SaveSource& s, int32_t index) { s.colorInfo[10] = index % 2 == 1 ? 255 : 0; };
    const SaveRun run = runSave(source, source.request(kName));
    ASSERT_EQ(run.result, ResultOk);
    Bytes expected = header(24, 5, true);
    for (int r = 0; r < 5; ++r) {
        // Width 24 gives 3 bytes per row, so row r begins at 3 * r.
        Bytes row(rows.begin() + 3 * r, rows.begin() + 3 * r + 3);
        if (r % 2 == 1) row = inverted(row);
        expected.insert(expected.end(), row.begin(), row.end());
    }
    EXPECT_EQ(hex(run.file), hex(expected));
    // Inversion happens in place: the next getRowCallback finds the
    // inverted bytes of the row before.
    ASSERT_EQ(source.getRows.size(), 5u);
    EXPECT_EQ(hex(source.getRows[2].bufferOnEntry), hex(inverted(source.rows[1])));
    // Row 2 was not inverted, so row 3 finds it unchanged. A getRowCallback that builds on the old
    // buffer contents therefore depends on the colour byte of the row before.
    EXPECT_EQ(hex(source.getRows[3].bufferOnEntry), hex(source.rows[2]));
}

TEST(SaveBytes, RowLengthFollowsTheBitmapWidth) {
    const struct {
        uint32_t width;
        // Pixels divided by 8 and rounded up: 17 gives 3, and 4099 gives 513.
        int32_t rowBytes;
    } cases[] = {{0, 0}, {1, 1}, {7, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {100, 13}, {4099, 513}};
    for (const auto& c : cases) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        const Bytes rows = patternRows(c.width, 3);
        SaveSource source(c.width, 3, rows);
        const SaveRun run = runSave(source, source.request(kName));
        ASSERT_EQ(run.result, ResultOk) << "width " << c.width;
        EXPECT_EQ(run.file, cat({header(c.width, 3, true), rows})) << "width " << c.width;
        const auto writes = k.calls(fake::Op::Write);
        // The zeros, the width and the height are written separately, so writes[3] is the first
        // row. Width 0 keeps the same pattern: three callbacks and three row writes of zero bytes
        // each.
        ASSERT_EQ(writes.size(), 6u) << "three header writes and one per row";
        for (size_t i = 3; i < 6; ++i) EXPECT_EQ(writes[i].count, c.rowBytes) << "width " << c.width;
        EXPECT_EQ(source.getRows.size(), 3u);
    }
}

// The two sizes are deliberately different. The header says 200 x 1, with 200 as 81 48 (1 * 128 +
// 72), while the bitmap's 16 x 2 decides that two rows of two bytes follow. Nothing compares the
// two, so keeping them equal is up to whoever fills the conversion.
TEST(SaveBytes, HeaderFromTheConversionRowsFromTheBitmap) {
    fake::kernel().reset();
    SaveSource source(16, 2, {0xAB, 0xCD, 0x12, 0x34});
    source.conversion.width = 200;
    source.conversion.height = 1;
    const SaveRun run = runSave(source, source.request(kName));
    ASSERT_EQ(run.result, ResultOk);
    EXPECT_EQ(hex(run.file), "00 00 81 48 80 01 AB CD 12 34");
}

// A bitmap height of 0 or below ends the row loop before its first pass, and the save still
// succeeds.
TEST(SaveBytes, BitmapWithoutRowsWritesTheHeaderOnly) {
    for (int32_t height : {0, -1, INT32_MIN}) {
        fake::kernel().reset();
        SaveSource source(16, height);
        // Set apart from the bitmap height, because a negative conversion height would end the
        // save with ErrorBadFormat before the header is written. Zero is accepted and written as
        // 80 00.
        source.conversion.height = 0;
        const SaveRun run = runSave(source, source.request(kName));
        EXPECT_EQ(run.result, ResultOk) << "height " << height;
        EXPECT_EQ(hex(run.file), "00 00 80 10 80 00");
        EXPECT_TRUE(source.getRows.empty());
    }
}

TEST(SaveBytes, HeightIsReadBeforeEveryRowWidthOnce) {
    // The callbacks may change the bitmap: the number of rows follows the
    // height as it stands before each row, the row length stays the one of
    // the width at the start.
    struct Case {
        const char* name;
        std::function<void(SaveSource&, int32_t)> onRow;
        // Rows fetched in all. Shrinking to 1 during row 0 still lets that row be written and
        // stops before row 1. Growing to 5 asks for one row more than the source holds, and 00 00
        // is written for it. The header keeps its 80 04 each time, as it was written before the
        // first row.
        int rows;
        const char* file;
    } cases[] = {
        {"HeightShrinks", [](SaveSource& s, int32_t) { s.host.bitmap.height = 1; }, 1, "00 00 80 10 80 04 A1 A2"},
        {"HeightGrows", [](SaveSource& s, int32_t) { s.host.bitmap.height = 5; }, 5,
         "00 00 80 10 80 04 A1 A2 B1 B2 C1 C2 D1 D2 00 00"},
        {"WidthChanges", [](SaveSource& s, int32_t) { s.host.bitmap.width = 64; }, 4,
         "00 00 80 10 80 04 A1 A2 B1 B2 C1 C2 D1 D2"},
    };
    for (const Case& c : cases) {
        fake::kernel().reset();
        SaveSource source(16, 4, {0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2, 0xD1, 0xD2});
        source.onRow = c.onRow;
        const SaveRun run = runSave(source, source.request(kName));
        EXPECT_EQ(run.result, ResultOk) << c.name;
        EXPECT_EQ(static_cast<int>(source.getRows.size()), c.rows) << c.name;
        EXPECT_EQ(hex(run.file), c.file) << c.name;
    }
}

TEST(SaveBytes, WritesFromTheStartOfAnExistingFile) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    // The 3 old bytes lie wholly under the 7 new ones. A save that appended would leave 09 09 09
    // in front of the header.
    k.addFile(kName, {9, 9, 9});
    SaveSource source(8, 1, {0x42});
    const SaveRun run = runSave(source, source.request(kName));
    ASSERT_EQ(run.result, ResultOk);
    EXPECT_EQ(hex(run.file), "00 00 80 08 80 01 42");
}

// ---- Callbacks --------------------------------------------------------

TEST(SaveCallbacks, ArgumentsAndOrder) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    SaveSource source(12, 2, {0x00, 0x01, 0x10, 0x11});
    // With a layout other than 1 the adjust call takes place, so its position in the sequence can
    // be checked as well.
    source.host.bitmap.layout = 0;
    source.host.bitmap.firstWord = 0xFEEDF00Du;
    // The three pass values differ from one another, so a mix-up in the order in which they are
    // handed on shows in the checks below.
    const SaveRun run = runSave(source, source.request(kName, 1, 0x0A0B0C0Du, 0x22222222u, 0x33333333u));
    ASSERT_EQ(run.result, ResultOk);

    std::vector<std::string> sequence;
    for (const fake::Call& call : k.calls()) {
        switch (call.op) {
            case fake::Op::Note: sequence.push_back(call.text); break;
            case fake::Op::Open:
                sequence.push_back("hostOpen " + call.text + " " + std::to_string(call.mode) + " " +
                                   std::to_string(call.permission));
                break;
            case fake::Op::Write: sequence.push_back("hostWrite " + hex(call.bytes)); break;
            case fake::Op::AdjustBitmap:
                sequence.push_back("hostAdjustBitmap " + std::to_string(call.value) + " " +
                                   std::to_string(call.firstWord) + " " + std::to_string(call.one));
                break;
            case fake::Op::Close: sequence.push_back("hostClose"); break;
            // Allocations and other kernel calls are left out, which keeps the expected list to
            // callbacks, file access and the bitmap adjustment.
            default: break;
        }
    }
    // The order is part of the contract: the file is not created until beginCallback has
    // succeeded, the header is complete before the first row is asked for, and each row is written
    // before the next is fetched, as they all share one buffer.
    const std::vector<std::string> expected = {
        "hostAdjustBitmap 0 " + std::to_string(0xFEEDF00Du) + " 1",
        "beginCallback",
        "hostOpen save.wbmp 258 128",
        "hostWrite 00 00",
        "hostWrite 80 0C",
        "hostWrite 80 02",
        "getRowCallback 0",
        "hostWrite 00 01",
        "getRowCallback 1",
        "hostWrite 10 11",
        "endCallback",
        "hostClose",
    };
    EXPECT_EQ(sequence, expected);
    const auto adjusts = k.calls(fake::Op::AdjustBitmap);
    const auto opens = k.calls(fake::Op::Open);
    const auto closes = k.calls(fake::Op::Close);
    // These must stop the test on a mismatch, since element 0 of each list is used right after.
    ASSERT_EQ(adjusts.size(), 1u);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(adjusts[0].bitmap, source.bitmap());
    EXPECT_EQ(closes[0].handle, opens[0].handle);

    ASSERT_EQ(source.begins.size(), 1u);
    const BeginCall& begin = source.begins[0];
    EXPECT_EQ(begin.bitmap, source.bitmap());
    EXPECT_EQ(begin.bitsPerPixel, 1);
    EXPECT_EQ(begin.passValue1, 0x0A0B0C0Du);
    EXPECT_EQ(begin.one, 1);
    EXPECT_EQ(begin.passValue2, 0x22222222u);
    EXPECT_EQ(begin.passValue3, 0x33333333u);
    EXPECT_TRUE(begin.cellsNullOnEntry);

    ASSERT_EQ(source.getRows.size(), 2u);
    for (int32_t i = 0; i < 2; ++i) {
        const GetRowCall& row = source.getRows[i];
        EXPECT_EQ(row.bitmap, source.bitmap());
        EXPECT_EQ(row.conversion, &source.conversion);
        EXPECT_EQ(row.rowBuffer, source.rowBuffer.get());
        EXPECT_EQ(row.index, i);
        EXPECT_EQ(row.one, 1);
        EXPECT_EQ(row.passValue1, 0x0A0B0C0Du);
        EXPECT_EQ(row.passValue2, 0x22222222u);
        EXPECT_EQ(row.passValue3, 0x33333333u);
        EXPECT_EQ(row.colorInfo, source.colorInfo);
    }

    ASSERT_EQ(source.ends.size(), 1u);
    const EndCall& end = source.ends[0];
    EXPECT_EQ(end.bitmap, source.bitmap());
    // endCallback gets the very cells that beginCallback filled, not copies of them, so both the
    // cell pointers and the values in them are compared.
    EXPECT_EQ(end.conversionCell, begin.conversionCell);
    EXPECT_EQ(end.passValue1Cell, begin.passValue1Cell);
    EXPECT_EQ(end.colorInfoCell, begin.colorInfoCell);
    EXPECT_EQ(end.conversion, &source.conversion);
    EXPECT_EQ(end.rowBuffer, source.rowBuffer.get());
    EXPECT_EQ(end.colorInfo, source.colorInfo);
    EXPECT_EQ(end.passValue1, 0x0A0B0C0Du);
}

// Layout 1 alone skips the adjustment. Each other value tried, 0xFFFFFFFF among them, leads to
// exactly one call.
TEST(SaveCallbacks, LayoutOtherThanOneIsAdjustedFirst) {
    const struct {
        uint32_t layout;
        int adjusts;
    } cases[] = {{1, 0}, {0, 1}, {2, 1}, {0xFFFFFFFFu, 1}};
    for (const auto& c : cases) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        SaveSource source(8, 1);
        source.host.bitmap.layout = c.layout;
        const SaveRun run = runSave(source, source.request(kName));
        EXPECT_EQ(run.result, ResultOk);
        EXPECT_EQ(k.count(fake::Op::AdjustBitmap), c.adjusts) << "layout " << c.layout;
    }
}

TEST(SaveCallbacks, AdjustResultIsNotExamined) {
    for (int32_t adjustResult : {-1, 0, 1, 5}) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        // The second argument is what the adjust call will return. The save must give the same
        // file for a negative, zero or positive answer.
        k.setBitmapResults(1, adjustResult);
        SaveSource source(8, 2, {0x0F, 0xF0});
        source.host.bitmap.layout = 0;
        const Bitmap before = source.host.bitmap;
        const SaveRun run = runSave(source, source.request(kName));
        EXPECT_EQ(run.result, ResultOk) << "adjust result " << adjustResult;
        EXPECT_EQ(hex(run.file), "00 00 80 08 80 02 0F F0");
        // fltSave does not record the adjustment in the Bitmap: layout is still 0 afterwards, as
        // are all its other bytes.
        EXPECT_EQ(memcmp(&source.host.bitmap, &before, sizeof before), 0) << "the Bitmap was written";
    }
}

TEST(SaveCallbacks, SuccessValuesAboveOne) {
    fake::kernel().reset();
    SaveSource source(8, 3, {1, 2, 3});
    source.beginResult = 7;
    // Maps a row index to the value its getRowCallback returns. Anything above 0 lets the save go
    // on, and the final result is ResultOk, not one of these numbers.
    source.rowResults = {{0, 5}, {1, 105}, {2, 2}};
    const SaveRun run = runSave(source, source.request(kName));
    EXPECT_EQ(run.result, ResultOk);
    EXPECT_EQ(hex(run.file), "00 00 80 08 80 03 01 02 03");
}

// One passValue1 cell per save: beginCallback gets its address, later
// callbacks its value (getRowCallback) or its address (endCallback), on
// every path.
TEST(SavePassValue1, OneCellForTheWholeSave) {
    struct Path {
        const char* name;
        // May be null, as for the success path, and is therefore tested before it is called.
        std::function<void(SaveSource&, fake::Kernel&)> setup;
        int32_t result;
    };
    const Path paths[] = {
        {"Success", nullptr, ResultOk},
        {"BeginFails", [](SaveSource& s, fake::Kernel&) { s.beginResult = -20; }, -20},
        {"OpenFails", [](SaveSource&, fake::Kernel& k) { k.injectFault(fake::Op::Open, 1, -1); }, ErrorOpenWrite},
        {"HeaderFails", [](SaveSource&, fake::Kernel& k) { k.injectFault(fake::Op::Write, 1, -1); }, ErrorWrite},
        {"RowFails", [](SaveSource& s, fake::Kernel&) { s.rowResults[1] = -2; }, -2},
    };
    for (const Path& path : paths) {
        for (bool change : {false, true}) {
            fake::Kernel& k = fake::kernel();
            k.reset();
            SaveSource source(8, 2, {1, 2});
            // When set, the value behind the cell is changed and later callbacks must see the new
            // one. runSave also demands an untouched request, so the cell cannot be the request's
            // own field: it has to be separate storage that starts with the request's value.
            source.changePassValue1 = change;
            if (path.setup) path.setup(source, k);
            SaveRequest request = source.request(kName, 1, 0x0A0B0C0Du);
            const SaveRun run = runSave(source, request);
            EXPECT_EQ(run.result, path.result) << path.name;
            const uint32_t expected = change ? source.newPassValue1 : 0x0A0B0C0Du;
            ASSERT_EQ(source.ends.size(), 1u) << path.name;
            EXPECT_EQ(source.ends[0].passValue1Cell, source.begins[0].passValue1Cell) << path.name;
            EXPECT_EQ(source.ends[0].passValue1, expected) << path.name << " change " << change;
            // Has nothing to check on the paths that fail before the first row; there the value
            // seen by endCallback is the whole proof.
            for (const GetRowCall& row : source.getRows) EXPECT_EQ(row.passValue1, expected) << path.name;
        }
    }
}

TEST(SaveOutCells, NullBeforeBeginAndForAFailingBegin) {
    // Zero counts as a failure just like the negative values, and fltSave returns each of them
    // unchanged instead of turning it into an error code of its own.
    for (int32_t result : {-20, 0, -1}) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        SaveSource source(8, 2);
        // beginCallback stores nothing, so the nulls that endCallback finds are those fltSave put
        // there beforehand. An endCallback must be ready for null cells, because it also runs
        // after a failed begin.
        source.fillCells = false;
        source.beginResult = result;
        const SaveRun run = runSave(source, source.request(kName));
        EXPECT_EQ(run.result, result);
        EXPECT_FALSE(run.fileExists) << "no file before beginCallback succeeded";
        EXPECT_EQ(k.count(fake::Op::Open), 0);
        ASSERT_EQ(source.begins.size(), 1u);
        EXPECT_TRUE(source.begins[0].cellsNullOnEntry);
        ASSERT_EQ(source.ends.size(), 1u);
        EXPECT_EQ(source.ends[0].conversion, nullptr);
        EXPECT_EQ(source.ends[0].rowBuffer, nullptr);
        EXPECT_EQ(source.ends[0].colorInfo, nullptr);
    }
}

// The counterpart of the test above: whatever beginCallback stored before failing reaches
// endCallback, which is then able to release it.
TEST(SaveOutCells, FailingBeginThatFilledTheCellsPassesThemToEnd) {
    fake::kernel().reset();
    SaveSource source(8, 2);
    source.beginResult = -3;
    const SaveRun run = runSave(source, source.request(kName));
    EXPECT_EQ(run.result, -3);
    ASSERT_EQ(source.ends.size(), 1u);
    EXPECT_EQ(source.ends[0].conversion, &source.conversion);
    EXPECT_EQ(source.ends[0].rowBuffer, source.rowBuffer.get());
    EXPECT_EQ(source.ends[0].colorInfo, source.colorInfo);
}

// ---- Failures -----------------------------------------------------------

struct SaveFailCase {
    std::string name;
    std::function<void(SaveSource&, fake::Kernel&)> setup;
    int32_t bitsPerPixel;
    int32_t expected;
    int begins;        // beginCallback calls (endCallback the same)
    bool fileCreated;  // the file exists afterwards
    Bytes file;        // its bytes
    int rows;          // getRowCallback calls
};

void PrintTo(const SaveFailCase& c, std::ostream* os) { *os << c.name; }

class SaveFailure : public ::testing::TestWithParam<SaveFailCase> {};

TEST_P(SaveFailure, ResultFileAndCallbacks) {
    const SaveFailCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    SaveSource source(12, 2, {0x00, 0x01, 0x10, 0x11});
    // Runs after the source is built and the kernel reset, so a setup may override either. The
    // numbers given to a fault count the calls made by the save itself.
    if (c.setup) c.setup(source, k);
    const SaveRun run = runSave(source, source.request(kName, c.bitsPerPixel));
    EXPECT_EQ(run.result, c.expected);
    EXPECT_EQ(static_cast<int>(source.begins.size()), c.begins);
    EXPECT_EQ(run.fileExists, c.fileCreated);
    EXPECT_EQ(hex(run.file), hex(c.file));
    EXPECT_EQ(static_cast<int>(source.getRows.size()), c.rows);
}

std::vector<SaveFailCase> saveFailCases() {
    const Bytes head = {0x00, 0x00, 0x80, 0x0C, 0x80, 0x02};
    auto fault = [](fake::Op op, int nth, int64_t result) {
        // Captures by value, because the returned function is called long after fault() has ended
        // and its arguments are gone.
        return [=](SaveSource&, fake::Kernel& k) { k.injectFault(op, nth, result); };
    };
    // Writes are counted as 1 zeros, 2 width, 3 height, 4 row 0 and 5 row 1. A fault result of 1
    // is a short write: one of the two bytes arrives, which is why HeightWriteShort leaves a lone
    // 80 at the end, and it counts as ErrorWrite like a full failure. A file that was opened stays
    // behind with what had been written. Negative conversion sizes leave it empty, so both are
    // refused before even the two zero bytes go out.
    std::vector<SaveFailCase> cases = {
        {"BeginFails", [](SaveSource& s, fake::Kernel&) { s.beginResult = -20; }, 1, -20, 1, false, {}, 0},
        {"BeginZero", [](SaveSource& s, fake::Kernel&) { s.beginResult = 0; }, 1, 0, 1, false, {}, 0},
        {"OpenFails", fault(fake::Op::Open, 1, -1), 1, ErrorOpenWrite, 1, false, {}, 0},
        {"CountCellNoMemory", fault(fake::Op::Alloc, 1, 0), 1, ErrorNoMemory, 1, true, {}, 0},
        {"WidthBufferNoMemory", fault(fake::Op::Alloc, 2, 0), 1, ErrorNoMemory, 1, true, {0, 0}, 0},
        {"HeightGroupsNoMemory", fault(fake::Op::Alloc, 5, 0), 1, ErrorNoMemory, 1, true, {0, 0, 0x80, 0x0C}, 0},
        {"ZerosWriteFails", fault(fake::Op::Write, 1, -1), 1, ErrorWrite, 1, true, {}, 0},
        {"HeightWriteShort", fault(fake::Op::Write, 3, 1), 1, ErrorWrite, 1, true, {0, 0, 0x80, 0x0C, 0x80}, 0},
        {"RowZeroAtRow1", [](SaveSource& s, fake::Kernel&) { s.rowResults[1] = 0; }, 1, 0, 1, true,
         cat({head, Bytes{0x00, 0x01}}), 2},
        {"RowMinus2AtRow1", [](SaveSource& s, fake::Kernel&) { s.rowResults[1] = -2; }, 1, -2, 1, true,
         cat({head, Bytes{0x00, 0x01}}), 2},
        {"RowFailsAtRow0", [](SaveSource& s, fake::Kernel&) { s.rowResults[0] = -9; }, 1, -9, 1, true, head, 1},
        {"RowWriteShort", fault(fake::Op::Write, 5, 1), 1, ErrorWrite, 1, true, cat({head, Bytes{0x00, 0x01, 0x10}}), 2},
        {"RowWriteFails", fault(fake::Op::Write, 4, -1), 1, ErrorWrite, 1, true, head, 1},
        {"NegativeConversionWidth", [](SaveSource& s, fake::Kernel&) { s.conversion.width = -1; }, 1, ErrorBadFormat, 1,
         true, {}, 0},
        {"NegativeConversionHeight", [](SaveSource& s, fake::Kernel&) { s.conversion.height = INT32_MIN; }, 1,
         ErrorBadFormat, 1, true, {}, 0},
    };
    // Only 1 bit per pixel is accepted. The neighbours 0 and 2, common larger depths and a
    // negative value are all refused before any callback runs or a file is made.
    for (int32_t bits : {0, 2, 4, 8, 24, 32, -1}) {
        // A test name cannot hold a minus sign, so -1 becomes BitsPerPixelMinus1.
        cases.push_back({"BitsPerPixel" + (bits < 0 ? "Minus" + std::to_string(-bits) : std::to_string(bits)), nullptr, bits,
                         ErrorBitsPerPixel, 0, false, {}, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFailure, ::testing::ValuesIn(saveFailCases()),
                         [](const ::testing::TestParamInfo<SaveFailCase>& info) { return info.param.name; });

TEST(SaveFailureDetail, WrongBitsPerPixelTouchesNothing) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    SaveSource source(8, 1);
    // This layout would cause an adjust call, so the empty record below also proves that the depth
    // is checked before the bitmap is looked at.
    source.host.bitmap.layout = 0;
    SaveRequest request = source.request(kName, 8);
    EXPECT_EQ(fltSave(&request), ErrorBitsPerPixel);
    EXPECT_TRUE(k.calls().empty()) << "no kernel call, no callback";
}

TEST(SaveFailureDetail, FailedOpenMakesNoClose) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.injectFault(fake::Op::Open, 1, -1);
    SaveSource source(8, 1);
    SaveRequest request = source.request(kName);
    EXPECT_EQ(fltSave(&request), ErrorOpenWrite);
    EXPECT_EQ(k.count(fake::Op::Close), 0);
    // Memory is first allocated after the file is open, so a failed open has nothing to free.
    EXPECT_EQ(k.count(fake::Op::Alloc), 0);
    // endCallback gets the same row-buffer cell value beginCallback stored.
    ASSERT_EQ(source.ends.size(), 1u);
    EXPECT_EQ(source.ends[0].rowBuffer, source.rowBuffer.get());
}

TEST(SaveFailureDetail, NullFileNameReachesOpen) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    SaveSource source(8, 1);
    SaveRequest request = source.request(nullptr);
    EXPECT_EQ(fltSave(&request), ErrorOpenWrite);
    // fltSave does not test the name itself. Null is passed on to the open call, whose failure
    // then takes the same path as any other, including the endCallback.
    EXPECT_EQ(k.count(fake::Op::Open), 1);
    EXPECT_EQ(source.ends.size(), 1u);
    EXPECT_EQ(k.leaks(), "");
}

}  // namespace
