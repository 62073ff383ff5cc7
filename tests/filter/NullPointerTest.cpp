// SPDX-License-Identifier: MIT
// Null pointers where a request or a beginCallback's out-cell needs one: a
// result code, never a crash, and nothing opened, allocated or left behind.
#include <string.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

const char kName[] = "null.wbmp";

TEST(NullPointers, InfoReadsNothingWithoutItsRecords) {
    // Each flag says whether that pointer is supplied; false puts null in its place.
    const struct {
        const char* name;
        bool request;
        bool fileInfo;
    } cases[] = {{"NoRequest", false, true}, {"NoFileInfo", true, false}, {"Neither", false, false}};
    for (const auto& c : cases) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        k.addFile(kName, wbmpFile(8, 2, {1, 2}));
        // openDirect leaves no entry in the call record, so the record can be expected to be empty
        // after fltInfo even though a file is open.
        const int32_t handle = k.openDirect(kName);
        ASSERT_GE(handle, 0);
        FileInfo info = filledFileInfo();
        InfoRequest request = infoRequest(handle, c.fileInfo ? &info : nullptr);
        EXPECT_EQ(fltInfo(c.request ? &request : nullptr), ErrorBadFormat) << c.name;
        EXPECT_TRUE(k.calls().empty()) << c.name << ": a kernel call was made";
        // The file still stands at its start, so nothing was read from it.
        EXPECT_EQ(k.position(handle), 0) << c.name;
        // The handle belongs to the caller and is still open here, so it is named as an exception
        // to the leak check.
        EXPECT_EQ(k.leaks({handle}), "") << c.name;
    }
}

// The file name is checked before the bitmap and the callback: with all three missing the result
// is ErrorNoFileName, not ErrorBadFormat.
TEST(NullPointers, LoadOpensNothingWithoutBitmapAndCallback) {
    const struct {
        const char* name;
        bool request;
        bool fileName;
        bool bitmap;
        bool rowCallback;
        int32_t expected;
    } cases[] = {
        {"NoRequest", false, true, true, true, ErrorBadFormat},
        {"NoBitmap", true, true, false, true, ErrorBadFormat},
        {"NoRowCallback", true, true, true, false, ErrorBadFormat},
        {"NoBitmapNoRowCallback", true, true, false, false, ErrorBadFormat},
        {"NoFileNameIsReportedFirst", true, false, false, false, ErrorNoFileName},
    };
    for (const auto& c : cases) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        k.addFile(kName, wbmpFile(8, 2, {1, 2}));
        LoadTarget target(8, 2);
        // Starts from a complete request and takes pointers away, so that each case fails for the
        // missing ones only.
        LoadRequest request = target.request(kName);
        if (!c.fileName) request.fileName = nullptr;
        if (!c.bitmap) request.bitmap = nullptr;
        if (!c.rowCallback) request.rowCallback = nullptr;
        EXPECT_EQ(fltLoad(c.request ? &request : nullptr), c.expected) << c.name;
        EXPECT_EQ(k.count(fake::Op::Open), 0) << c.name;
        EXPECT_EQ(k.count(fake::Op::SetPalette), 0) << c.name;
        EXPECT_TRUE(target.calls.empty()) << c.name;
        // Holds for a null request alone. With a request present the load clears its ReadState
        // before it looks at the pointers, so one fill may be on record.
        if (!c.request) {
            EXPECT_TRUE(k.calls().empty()) << c.name;
        }
        EXPECT_EQ(k.leaks(), "") << c.name;
    }
}

// Unlike the load, a refused save leaves the call record empty in every case, so these checks come
// before its first kernel call and before beginCallback.
TEST(NullPointers, SaveCallsNothingWithoutBitmapAndCallbacks) {
    const struct {
        const char* name;
        bool request;
        bool bitmap;
        bool begin;
        bool end;
        bool getRow;
        // All cases but the last use 1. The last combines 8 with missing pointers, and
        // ErrorBitsPerPixel shows that the depth is checked before them.
        int32_t bitsPerPixel;
        int32_t expected;
    } cases[] = {
        {"NoRequest", false, true, true, true, true, 1, ErrorBadFormat},
        {"NoBitmap", true, false, true, true, true, 1, ErrorBadFormat},
        {"NoBeginCallback", true, true, false, true, true, 1, ErrorBadFormat},
        {"NoEndCallback", true, true, true, false, true, 1, ErrorBadFormat},
        {"NoGetRowCallback", true, true, true, true, false, 1, ErrorBadFormat},
        {"NoneOfThem", true, false, false, false, false, 1, ErrorBadFormat},
        {"BitsPerPixelIsReportedFirst", true, false, false, false, false, 8, ErrorBitsPerPixel},
    };
    for (const auto& c : cases) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        SaveSource source(8, 2, {1, 2});
        source.host.bitmap.layout = 0;  // a valid save would adjust it first
        SaveRequest request = source.request(kName, c.bitsPerPixel);
        if (!c.bitmap) request.bitmap = nullptr;
        if (!c.begin) request.beginCallback = nullptr;
        if (!c.end) request.endCallback = nullptr;
        if (!c.getRow) request.getRowCallback = nullptr;
        EXPECT_EQ(fltSave(c.request ? &request : nullptr), c.expected) << c.name;
        EXPECT_TRUE(k.calls().empty()) << c.name << ": a kernel call or a callback was made";
        EXPECT_FALSE(k.hasFile(kName)) << c.name;
        EXPECT_TRUE(source.begins.empty()) << c.name;
        EXPECT_EQ(k.leaks(), "") << c.name;
    }
}

// A beginCallback that reports success but leaves an out-cell null: the
// save ends with ErrorBadFormat, endCallback runs once with the cells as
// beginCallback left them, and no file is opened.
TEST(NullPointers, BeginThatLeavesAnOutCellNull) {
    // The three flags tell which cells keep the pointer that the source supplies. The result 7
    // shows that values above one also count as success, and the height of 0 that the cells are
    // required even when no row would be saved.
    const struct {
        const char* name;
        bool conversion;
        bool rowBuffer;
        bool colorInfo;
        int32_t beginResult;
        int32_t height;
    } cases[] = {
        {"NoConversion", false, true, true, ResultOk, 3},
        {"NoRowBuffer", true, false, true, ResultOk, 3},
        {"NoColorInfo", true, true, false, ResultOk, 3},
        {"NoCellFilled", false, false, false, ResultOk, 3},
        {"NoRowBufferSuccessAboveOne", true, false, true, 7, 3},
        // No row would need the buffer or the colour information.
        {"NoRowBufferForAnEmptyBitmap", true, false, false, ResultOk, 0},
    };
    for (const auto& c : cases) {
        fake::Kernel& k = fake::kernel();
        k.reset();
        SaveSource source(16, c.height, patternRows(16, 3));
        source.beginResult = c.beginResult;
        // The hook only takes pointers away; a cell it leaves alone must reach endCallback with
        // the source's own pointer. Capturing c by reference is enough because fltSave calls the
        // hook within the same round of the loop.
        source.onBegin = [&c](SaveSource&, void** conversion, uint8_t** rowBuffer, uint8_t** colorInfo) {
            if (!c.conversion) *conversion = nullptr;
            if (!c.rowBuffer) *rowBuffer = nullptr;
            if (!c.colorInfo) *colorInfo = nullptr;
        };
        SaveRequest request = source.request(kName);
        EXPECT_EQ(fltSave(&request), ErrorBadFormat) << c.name;
        // Checks the order as well as the number: one begin, then one end, with no row callback
        // between them.
        EXPECT_EQ(k.notes(), (std::vector<std::string>{"beginCallback", "endCallback"})) << c.name;
        EXPECT_EQ(k.count(fake::Op::Open), 0) << c.name;
        EXPECT_EQ(k.count(fake::Op::Close), 0) << c.name;
        EXPECT_FALSE(k.hasFile(kName)) << c.name;
        // Both lists are indexed below, so a missing call has to stop the test here.
        ASSERT_EQ(source.begins.size(), 1u) << c.name;
        ASSERT_EQ(source.ends.size(), 1u) << c.name;
        const EndCall& end = source.ends[0];
        // Compares the addresses of the cells: endCallback must receive the same three cells that
        // beginCallback was given, not copies of them. The checks on the values follow.
        EXPECT_EQ(end.conversionCell, source.begins[0].conversionCell) << c.name;
        EXPECT_EQ(end.rowBufferCell, source.begins[0].rowBufferCell) << c.name;
        EXPECT_EQ(end.colorInfoCell, source.begins[0].colorInfoCell) << c.name;
        // A cell set to null must still be null at endCallback, so the save may not fill it in or
        // replace it, and the other cells must be untouched.
        EXPECT_EQ(end.conversion, c.conversion ? &source.conversion : nullptr) << c.name;
        EXPECT_EQ(end.rowBuffer, c.rowBuffer ? source.rowBuffer.get() : nullptr) << c.name;
        EXPECT_EQ(end.colorInfo, c.colorInfo ? source.colorInfo : nullptr) << c.name;
        EXPECT_TRUE(source.getRows.empty()) << c.name;
        EXPECT_EQ(k.leaks(), "") << c.name;
    }
}

}  // namespace
