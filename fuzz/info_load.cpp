// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as a WBMP file in the in-memory kernel.
//
// As a host does: fltInfo on an open handle, a Bitmap sized from FileInfo,
// fltLoad with a rowCallback that copies a full row of the bitmap from every
// row. Then a second load whose Bitmap size, callback results and kernel
// faults are chosen from the input's hash, independent of FileInfo.
//
// What must hold, for every input: the results are those worked out from
// the bytes (WbmpModel.h), never above 1; FileInfo is untouched before the
// header is decoded and otherwise changed only in its seven fields; every
// row index lies inside the Bitmap, in order, with the right flags and the
// file's bytes (zero behind a short row); every block is freed and every
// file the filter opened is closed, the host's handle stays open.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "FakeKernel.h"
#include "FuzzSupport.h"
#include "HostInterface.h"
#include "WbmpModel.h"

namespace {

const char kFileName[] = "input.wbmp";
const uint32_t kUserData = 0x5EED0001u;
const uint32_t kCallbackParam = 0xC0DE0002u;
// Bound on a full row of the load's Bitmap, so memory stays small.
const uint32_t kMaxBitmapWidth = 1u << 20;
const int32_t kMaxBitmapHeight = 1 << 12;
// Bound on the bytes all rows of one load copy, so each input runs fast.
const uint64_t kMaxCopiedBytes = 1u << 18;

// What the current load expects; the row callback checks against it.
struct LoadCheck {
    const uint8_t* data;
    size_t size;
    uint64_t offset;      // first row in the file
    int64_t rowBytes;     // the loader's row length
    Bitmap* bitmap;
    int32_t rowsSeen;
    int32_t stopRow;      // row at which the callback returns stopValue
    int32_t stopValue;
    std::vector<uint8_t> copy;   // the host's row: ceil(width / 8) bytes
    std::vector<uint8_t> zeros;  // as long, all 0
};

LoadCheck* current = nullptr;

int32_t checkingRowCallback(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags, int32_t rowIndex,
                            int32_t rowCount, uint32_t callbackParam) {
    LoadCheck& c = *current;
    FUZZ_CHECK(userData == kUserData && callbackParam == kCallbackParam, "pass-through values changed");
    FUZZ_CHECK(bitmap == c.bitmap, "another Bitmap");
    FUZZ_CHECK(rowCount == 1, "row count %d", rowCount);
    FUZZ_CHECK(rowIndex >= 0 && rowIndex < bitmap->height, "row index %d outside height %d", rowIndex,
               bitmap->height);
    FUZZ_CHECK(rowIndex == c.rowsSeen, "row index %d, expected %d", rowIndex, c.rowsSeen);
    uint32_t expectedFlags = RowFlagsAlways;
    if (rowIndex == 0) expectedFlags |= RowFlagFirst;
    if (rowIndex == bitmap->height - 1) expectedFlags |= RowFlagLast;
    FUZZ_CHECK(flags == expectedFlags, "row %d flags %u, expected %u", rowIndex, flags, expectedFlags);
    c.rowsSeen += 1;

    // A host copies a full row of its bitmap, whatever the file's rows hold.
    const uint32_t full = fuzz::bytesForWidth(bitmap->width);
    if (full > 0) memcpy(c.copy.data(), row, full);
    const uint64_t start = c.offset + static_cast<uint64_t>(rowIndex) * static_cast<uint64_t>(c.rowBytes);
    const uint32_t fromFile = c.rowBytes < full ? static_cast<uint32_t>(c.rowBytes) : full;
    FUZZ_CHECK(memcmp(c.copy.data(), c.data + start, fromFile) == 0, "row %d differs from the file's bytes",
               rowIndex);
    FUZZ_CHECK(memcmp(c.copy.data() + fromFile, c.zeros.data(), full - fromFile) == 0,
               "row %d: bytes behind the short row are not 0", rowIndex);
    return rowIndex == c.stopRow ? c.stopValue : 1;
}

// A Bitmap height within both bounds; heights of 0 or less stay as they are.
int32_t capHeight(uint32_t width, int32_t height) {
    const uint64_t full = fuzz::bytesForWidth(width) > 0 ? fuzz::bytesForWidth(width) : 1;
    int64_t cap = static_cast<int64_t>(kMaxCopiedBytes / full);
    if (cap < 1) cap = 1;
    if (cap > kMaxBitmapHeight) cap = kMaxBitmapHeight;
    return height > cap ? static_cast<int32_t>(cap) : height;
}

// The load's expected result once the callback's stop is taken into account.
fuzz::ModelLoad withStop(fuzz::ModelLoad model, int32_t stopRow, int32_t stopValue) {
    if (stopRow < 0 || stopRow >= model.rows || stopValue == 1 || stopValue == ResultMoreRows) return model;
    model.rows = stopRow + 1;
    model.result = stopValue >= 1 ? ResultOk : stopValue;
    return model;
}

// A hostRead that fails (returns -1) at read `nth` (from 1) of a load: in
// the header it ends the load before the colour table, in the rows after
// the rows before it.
fuzz::ModelLoad withReadFault(fuzz::ModelLoad model, const fuzz::ModelHeader& header, uint64_t nth, bool rowLoop) {
    if (nth == 0) return model;
    const uint64_t headerReads = header.failure == ErrorBadFormat ? 1 : header.reads;
    if (nth <= headerReads) return {ErrorRead, false, 0, 0};
    if (!rowLoop) return model;
    const uint64_t rowRead = nth - headerReads - 1;  // index of the failing row read
    const int64_t rowReads = model.result == ErrorRead ? model.rows + 1 : model.rows;
    if (static_cast<int64_t>(rowRead) >= rowReads) return model;
    model.result = ErrorRead;
    model.rows = static_cast<int64_t>(rowRead);
    return model;
}

void runLoad(const uint8_t* data, size_t size, const fuzz::ModelHeader& header, uint32_t width, int32_t height,
             int32_t stopRow, int32_t stopValue, bool allocFails, bool seekEndFails, bool zeroAllocNull,
             uint64_t failingRead = 0) {
    fake::Kernel& k = fake::kernel();
    k.clearCalls();
    k.setSeekEndFails(seekEndFails);
    k.setZeroAllocGivesNull(zeroAllocNull);
    if (allocFails) k.injectFault(fake::Op::Alloc, 1);
    if (failingRead) k.injectFault(fake::Op::Read, static_cast<int>(failingRead), -1);

    Bitmap bitmap = {};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.layout = 1;
    LoadCheck check;
    check.data = data;
    check.size = size;
    check.offset = header.offset;
    check.bitmap = &bitmap;
    check.rowsSeen = 0;
    check.stopRow = stopRow;
    check.stopValue = stopValue;
    check.copy.assign(fuzz::bytesForWidth(width) + 1, 0);
    check.zeros.assign(fuzz::bytesForWidth(width) + 1, 0);

    const int64_t length = seekEndFails ? -1 : static_cast<int64_t>(size);
    fuzz::ModelLoad model = fuzz::modelLoad(header, length, height, allocFails);
    check.rowBytes = model.rowBytes;
    bool bufferFails = allocFails;
    if (model.paletteSet && height > 0 && !allocFails && zeroAllocNull) {
        const int64_t buffer = model.rowBytes > fuzz::bytesForWidth(width) ? model.rowBytes : fuzz::bytesForWidth(width);
        if (buffer == 0) {
            model = fuzz::modelLoad(header, length, height, true);
            bufferFails = true;
        }
    }
    model = withStop(model, stopRow, stopValue);
    model = withReadFault(model, header, failingRead, model.paletteSet && height > 0 && !bufferFails);

    LoadRequest request = {};
    request.fileName = kFileName;
    request.bitmap = &bitmap;
    request.rowCallback = checkingRowCallback;
    request.callbackParam = kCallbackParam;
    request.userData = kUserData;
    current = &check;
    const int32_t result = fltLoad(&request);
    current = nullptr;

    FUZZ_CHECK(result <= ResultOk, "fltLoad returned %d", result);
    FUZZ_CHECK(result == model.result, "fltLoad returned %d, expected %d (width %u, height %d)", result, model.result,
               width, height);
    FUZZ_CHECK(check.rowsSeen == model.rows, "%d rows handed over, expected %lld", check.rowsSeen,
               static_cast<long long>(model.rows));
    FUZZ_CHECK(k.count(fake::Op::SetPalette) == (model.paletteSet ? 1 : 0), "%d colour tables set",
               k.count(fake::Op::SetPalette));
    FUZZ_CHECK(k.count(fake::Op::Open) == 1 && k.count(fake::Op::Close) == 1, "%d opens, %d closes",
               k.count(fake::Op::Open), k.count(fake::Op::Close));
    k.setSeekEndFails(false);
    k.setZeroAllocGivesNull(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(kFileName, std::vector<uint8_t>(data, data + size));
    const int32_t handle = k.openDirect(kFileName);
    FUZZ_CHECK(handle >= 0, "cannot open the in-memory file");

    const fuzz::ModelHeader header = fuzz::modelHeader(data, size);
    const fuzz::ModelInfo expected = fuzz::modelInfo(header, static_cast<int64_t>(size));

    // The query, on the host's handle.
    FileInfo info;
    memset(&info, 0x5A, sizeof info);
    FileInfo before = info;
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.handle = handle;
    request.fileInfo = &info;
    const int32_t infoResult = fltInfo(&request);
    FUZZ_CHECK(infoResult <= ResultOk, "fltInfo returned %d", infoResult);
    FUZZ_CHECK(infoResult == expected.result, "fltInfo returned %d, expected %d", infoResult, expected.result);
    if (expected.filled) {
        FUZZ_CHECK(info.format == WbmpFormatCode && info.width == header.width && info.height == header.height &&
                       info.bitsPerPixel == 1 && info.sizeInBytes == expected.sizeInBytes && info.hostFlagA == 1 &&
                       info.hostFlagB == 0,
                   "FileInfo fields wrong: %u x %u, size %u", info.width, info.height, info.sizeInBytes);
        // The host's bytes stay as they were.
        before.format = info.format;
        before.width = info.width;
        before.height = info.height;
        before.bitsPerPixel = info.bitsPerPixel;
        before.sizeInBytes = info.sizeInBytes;
        before.hostFlagA = info.hostFlagA;
        before.hostFlagB = info.hostFlagB;
    }
    FUZZ_CHECK(memcmp(&info, &before, sizeof info) == 0, "FileInfo bytes changed that the query must not touch");
    FUZZ_CHECK(k.isOpen(handle), "the host's handle was closed");
    if (infoResult == ResultOk) {
        FUZZ_CHECK(k.position(handle) == static_cast<int64_t>(size), "handle at %lld after the query, not at the end",
                   static_cast<long long>(k.position(handle)));
    }
    std::string leaks = k.leaks({handle});
    FUZZ_CHECK(leaks.empty(), "after fltInfo: %s", leaks.c_str());

    // A load into a Bitmap sized from FileInfo (or from the header the
    // query could not accept), capped.
    uint32_t width = expected.filled ? info.width : 8;
    uint32_t height = expected.filled ? info.height : 8;
    if (width > kMaxBitmapWidth) width = kMaxBitmapWidth;
    if (height > static_cast<uint32_t>(kMaxBitmapHeight)) height = kMaxBitmapHeight;
    runLoad(data, size, header, width, capHeight(width, static_cast<int32_t>(height)), -1, 1, false, false, false);
    leaks = k.leaks({handle});
    FUZZ_CHECK(leaks.empty(), "after fltLoad: %s", leaks.c_str());

    // A second load whose Bitmap, callback and faults come from the hash.
    const uint32_t h = fuzz::hashBytes(data, size);
    const int32_t heights[] = {-5, 0, 1, 2, 3, static_cast<int32_t>(header.height & 0xFFFF) + 1,
                               static_cast<int32_t>(header.height & 0xFFFF) - 1, static_cast<int32_t>(h >> 20)};
    const uint32_t widths[] = {0, 1, 7, 8, 9, header.width % kMaxBitmapWidth, (header.width + 8) % kMaxBitmapWidth,
                               (h >> 8) % 4096};
    const int32_t stopValues[] = {1, 2, 105, 7, 0, -3, -2147483647 - 1, 1};
    const uint32_t bitmapWidth = widths[(h >> 3) & 7];
    const int32_t bitmapHeight = capHeight(bitmapWidth, heights[h & 7]);
    const int32_t stopValue = stopValues[(h >> 6) & 7];
    const int32_t stopRow = static_cast<int32_t>((h >> 9) & 7);
    const uint32_t faultMode = (h >> 12) & 15;
    const bool allocFails = faultMode == 0;
    const bool seekEndFails = faultMode == 1;
    const bool zeroAllocNull = faultMode == 2;
    const uint64_t failingRead = faultMode == 3 ? (h >> 16) % (header.reads + 5) + 1 : 0;
    runLoad(data, size, header, bitmapWidth, bitmapHeight, stopRow, stopValue, allocFails, seekEndFails,
            zeroAllocNull, failingRead);
    leaks = k.leaks({handle});
    FUZZ_CHECK(leaks.empty(), "after the second fltLoad: %s", leaks.c_str());

    // The query again with a failing length seek: the result follows from
    // the length it then sees.
    if (seekEndFails) {
        k.setSeekEndFails(true);
        memset(&info, 0x5A, sizeof info);
        const int32_t again = fltInfo(&request);
        k.setSeekEndFails(false);
        const fuzz::ModelInfo model = fuzz::modelInfo(header, -1);
        FUZZ_CHECK(again == model.result, "fltInfo with a failing length seek returned %d, expected %d", again,
                   model.result);
    }

    // The query again with a failing read: within the header it gives
    // ErrorRead and leaves FileInfo untouched.
    if (faultMode == 4) {
        const uint64_t nth = (h >> 16) % (header.reads + 2) + 1;
        k.clearCalls();
        k.injectFault(fake::Op::Read, static_cast<int>(nth), -1);
        memset(&info, 0x5A, sizeof info);
        const int32_t again = fltInfo(&request);
        const uint64_t headerReads = header.failure == ErrorBadFormat ? 1 : header.reads;
        if (nth <= headerReads) {
            FUZZ_CHECK(again == ErrorRead, "fltInfo with read %llu failing returned %d",
                       static_cast<unsigned long long>(nth), again);
            FileInfo untouched;
            memset(&untouched, 0x5A, sizeof untouched);
            FUZZ_CHECK(memcmp(&info, &untouched, sizeof info) == 0, "FileInfo written although the header failed");
        } else {
            FUZZ_CHECK(again == expected.result, "fltInfo with a read fault beyond the header returned %d", again);
        }
    }

    k.closeDirect(handle);
    leaks = k.leaks();
    FUZZ_CHECK(leaks.empty(), "at the end: %s", leaks.c_str());
    return 0;
}
