// SPDX-License-Identifier: MIT
// Fuzz target: a save driven by the input, then the written file read back.
//
// Input layout (little endian; missing bytes read as 0):
//   byte 0      flags: 1 bitsPerPixel 8 instead of 1; 2 Bitmap.layout 0
//               (the bitmap needs adjusting); 4 hostOpen fails; 8
//               beginCallback changes passValue1
//   bytes 1-4   Bitmap.width (unsigned); the conversion object holds the
//               same value as a signed number
//   bytes 5-8   Bitmap.height (signed), also the conversion's height
//   byte 9      beginCallback: low 2 bits 1 fails (bit 2: with 0, else
//               -20), 2 returns 7, otherwise 1; on failure bits 3-5 tell
//               which cells it filled (conversion, row buffer, colour info)
//   byte 10     getRowCallback: low 2 bits 1 fails at the row in bytes
//               11-12 (bit 2: with 0, else -2), 2 returns 5, 3 returns 105,
//               0 returns 1
//   bytes 11-12 the failing row
//   byte 13     the n-th hostAlloc gives null (0: none)
//   byte 14     low 5 bits: the n-th hostWrite falls short (0: none); high
//               3 bits: the bytes it moves (7: none, and it returns -1)
//   then, per row: the colour byte (byte 10 of the colour information)
//               and the row's bytes
//
// What must hold: the result is the one those choices call for; beginCallback
// and endCallback each run exactly once when begin is reached (endCallback
// after every getRowCallback, before the file is closed), with one
// passValue1 cell; no block stays allocated, no file open; the file holds
// exactly what was written up to the failure; and a successful save reads
// back through fltInfo and fltLoad as the rows delivered, inverted where the
// colour byte asked for it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeKernel.h"
#include "FuzzSupport.h"
#include "HostInterface.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kFileName[] = "saved.wbmp";
const uint32_t kPassValue1 = 0x11110001u;
const uint32_t kChangedPassValue1 = 0x99990009u;
const uint32_t kPassValue2 = 0x22220002u;
const uint32_t kPassValue3 = 0x33330003u;
const uint64_t kMaxImageBytes = 1u << 16;
const int32_t kMaxRows = 1 << 11;

// The conversion object: width and height at byte offsets 12 and 16.
struct Conversion {
    uint8_t hostReserved[12];
    int32_t width;
    int32_t height;
};

struct SaveRun {
    fuzz::InputReader* input;
    Bitmap* bitmap;
    uint32_t rowBytes;
    uint32_t bufferBytes;  // rowBytes, or 0 when no row may be fetched
    bool validConversion;
    int32_t beginResult;
    uint8_t beginFills;  // on failure: 1 conversion, 2 row buffer, 4 colour info
    bool changePassValue1;
    int32_t getRowMode;
    int32_t failRow;
    int32_t failValue;

    Conversion* conversion = nullptr;
    uint8_t* rowBuffer = nullptr;
    uint8_t* colorInfo = nullptr;
    uint32_t* passValue1Cell = nullptr;
    uint32_t passValue1 = kPassValue1;
    int begins = 0;
    int getRows = 0;
    int ends = 0;
    std::vector<Bytes> written;  // every row as the file must hold it
};

SaveRun* run = nullptr;

Bytes encodeSaverForm(uint32_t value) {
    Bytes groups;
    groups.push_back(value & 0x7F);
    value >>= 7;
    while (value >= 128) {
        groups.push_back(value & 0x7F);
        value >>= 7;
    }
    groups.push_back(static_cast<uint8_t>(value));
    Bytes out;
    for (size_t i = groups.size(); i-- > 0;) out.push_back(groups[i] | (i > 0 ? 0x80 : 0));
    return out;
}

int32_t begin(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel, uint32_t* passValue1, uint8_t** rowBuffer,
              int32_t one, uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo) {
    SaveRun& r = *run;
    r.begins += 1;
    FUZZ_CHECK(bitmap == r.bitmap && bitsPerPixel == 1 && one == 1, "beginCallback arguments");
    FUZZ_CHECK(passValue2 == kPassValue2 && passValue3 == kPassValue3, "pass values");
    FUZZ_CHECK(*conversion == nullptr && *rowBuffer == nullptr && *colorInfo == nullptr,
               "out-cells not null before beginCallback");
    FUZZ_CHECK(*passValue1 == kPassValue1, "passValue1 cell holds %08X", *passValue1);
    r.passValue1Cell = passValue1;
    if (r.changePassValue1) *passValue1 = kChangedPassValue1;
    r.passValue1 = *passValue1;

    const bool fails = r.beginResult < 1;
    if (!fails || (r.beginFills & 1)) {
        r.conversion = static_cast<Conversion*>(malloc(sizeof(Conversion)));
        memset(r.conversion, 0xCC, sizeof(Conversion));
        r.conversion->width = static_cast<int32_t>(bitmap->width);
        r.conversion->height = bitmap->height;
        *conversion = r.conversion;
    }
    if (!fails || (r.beginFills & 2)) {
        // Exactly a row, so that any access beyond it is caught; empty when
        // no row may be fetched (a header the writer refuses, no rows).
        r.rowBuffer = static_cast<uint8_t*>(malloc(r.bufferBytes));
        *rowBuffer = r.rowBuffer;
    }
    if (!fails || (r.beginFills & 4)) {
        r.colorInfo = static_cast<uint8_t*>(malloc(11));
        memset(r.colorInfo, 0, 11);
        *colorInfo = r.colorInfo;
    }
    return r.beginResult;
}

int32_t getRow(Bitmap* bitmap, void* conversion, uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
               uint32_t passValue1, uint32_t passValue2, uint32_t passValue3, uint8_t* colorInfo) {
    SaveRun& r = *run;
    FUZZ_CHECK(r.ends == 0, "getRowCallback after endCallback");
    FUZZ_CHECK(bitmap == r.bitmap && conversion == r.conversion && rowBuffer == r.rowBuffer &&
                   colorInfo == r.colorInfo && one == 1,
               "getRowCallback arguments");
    FUZZ_CHECK(passValue1 == r.passValue1, "getRowCallback got passValue1 %08X, the cell holds %08X", passValue1,
               r.passValue1);
    FUZZ_CHECK(passValue2 == kPassValue2 && passValue3 == kPassValue3, "pass values");
    FUZZ_CHECK(rowIndex == r.getRows, "row %d asked for, expected %d", rowIndex, r.getRows);
    FUZZ_CHECK(rowIndex < bitmap->height, "row %d beyond the height %d", rowIndex, bitmap->height);
    FUZZ_CHECK(r.validConversion, "row %d fetched after a header with a negative size", rowIndex);
    r.getRows += 1;
    if (r.getRowMode == 1 && rowIndex == r.failRow) return r.failValue;

    colorInfo[10] = r.input->byte();
    r.input->bytes(rowBuffer, r.rowBytes);
    Bytes row(rowBuffer, rowBuffer + r.rowBytes);
    if (colorInfo[10] >= 127) {
        for (uint8_t& b : row) b ^= 0xFF;
    }
    r.written.push_back(row);
    switch (r.getRowMode) {
        case 2: return 5;
        case 3: return ResultMoreRows;
        default: return ResultOk;
    }
}

int32_t end(Bitmap* bitmap, void** conversion, uint32_t* passValue1, uint8_t** rowBuffer, uint8_t** colorInfo) {
    SaveRun& r = *run;
    r.ends += 1;
    FUZZ_CHECK(r.ends == 1, "endCallback called %d times", r.ends);
    FUZZ_CHECK(fake::kernel().count(fake::Op::Close) == 0, "file closed before endCallback");
    FUZZ_CHECK(bitmap == r.bitmap, "endCallback Bitmap");
    FUZZ_CHECK(passValue1 == r.passValue1Cell, "endCallback got another passValue1 cell");
    FUZZ_CHECK(*passValue1 == r.passValue1, "passValue1 cell holds %08X at the end", *passValue1);
    FUZZ_CHECK(*conversion == r.conversion && *rowBuffer == r.rowBuffer && *colorInfo == r.colorInfo,
               "endCallback cells hold other pointers than beginCallback delivered");
    // Released as a host does; a second endCallback would free them twice.
    free(*conversion);
    free(*rowBuffer);
    free(*colorInfo);
    return ResultOk;
}

// Reads `file` back and checks it against the rows written.
void readBack(const SaveRun& r, uint32_t width, int32_t height) {
    fake::Kernel& k = fake::kernel();
    k.clearCalls();
    const int32_t handle = k.openDirect(kFileName);
    FUZZ_CHECK(handle >= 0, "saved file missing");
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    const int32_t infoResult = fltInfo(&query);
    k.closeDirect(handle);
    if (width > 0 && height > 0) {
        FUZZ_CHECK(infoResult == ResultOk, "fltInfo of the saved %u x %d file gave %d", width, height, infoResult);
        FUZZ_CHECK(info.width == width && info.height == static_cast<uint32_t>(height), "FileInfo says %u x %u",
                   info.width, info.height);
    } else {
        FUZZ_CHECK(infoResult == ErrorBadFormat, "fltInfo of the saved %u x %d file gave %d", width, height,
                   infoResult);
    }

    struct Reader {
        const SaveRun* save;
        int32_t rows;
        uint32_t full;
    } reader{&r, 0, fuzz::bytesForWidth(width)};
    static Reader* active;
    active = &reader;
    Bitmap bitmap = {};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.layout = 1;
    LoadRequest load = {};
    load.fileName = kFileName;
    load.bitmap = &bitmap;
    load.rowCallback = [](uint32_t, Bitmap* b, uint8_t* row, uint32_t, int32_t index, int32_t, uint32_t) -> int32_t {
        Reader& rd = *active;
        FUZZ_CHECK(index == rd.rows && index < b->height, "row %d read back out of order", index);
        FUZZ_CHECK(static_cast<size_t>(index) < rd.save->written.size(), "more rows read than written");
        const Bytes& expected = rd.save->written[static_cast<size_t>(index)];
        FUZZ_CHECK(rd.full == 0 || memcmp(row, expected.data(), rd.full) == 0, "row %d reads back differently", index);
        rd.rows += 1;
        return ResultOk;
    };
    const int32_t loadResult = fltLoad(&load);
    active = nullptr;
    if (height > 0) {
        FUZZ_CHECK(loadResult == ResultOk, "fltLoad of the saved file gave %d", loadResult);
        FUZZ_CHECK(reader.rows == height, "%d rows read back of %d", reader.rows, height);
    } else {
        FUZZ_CHECK(loadResult == ErrorBadFormat, "fltLoad of a header-only file gave %d", loadResult);
    }
    const std::string leaks = k.leaks();
    FUZZ_CHECK(leaks.empty(), "after reading back: %s", leaks.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    const uint8_t flags = input.byte();
    const uint32_t width = input.u32();
    int32_t height = static_cast<int32_t>(input.u32());
    const uint8_t beginChoice = input.byte();
    const uint8_t getRowChoice = input.byte();
    const int32_t failRow = input.u16();
    const uint8_t allocFault = input.byte();
    const uint8_t writeChoice = input.byte();

    const uint32_t rowBytes = fuzz::bytesForWidth(width);
    const bool validConversion = static_cast<int32_t>(width) >= 0 && height >= 0;
    // Bounded work: very wide images are saved without rows.
    if (validConversion) {
        if (rowBytes > kMaxImageBytes) height = 0;
        const int64_t cap = rowBytes == 0 ? kMaxRows : static_cast<int64_t>(kMaxImageBytes / rowBytes);
        if (height > cap) height = static_cast<int32_t>(cap);
        if (height > kMaxRows) height = kMaxRows;
    }

    fake::Kernel& k = fake::kernel();
    k.reset();
    const bool openFails = flags & 4;
    if (openFails) k.injectFault(fake::Op::Open, 1);
    if (allocFault) k.injectFault(fake::Op::Alloc, allocFault);
    const int writeFault = writeChoice & 31;
    const int64_t writeMoves = (writeChoice >> 5) == 7 ? -1 : (writeChoice >> 5);
    if (writeFault) k.injectFault(fake::Op::Write, writeFault, writeMoves);

    Bitmap bitmap = {};
    bitmap.firstWord = 0xF1F2F3F4u;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.layout = (flags & 2) ? 0 : 1;

    SaveRun r;
    r.input = &input;
    r.bitmap = &bitmap;
    r.rowBytes = rowBytes;
    r.validConversion = validConversion;
    r.bufferBytes = validConversion && height > 0 ? rowBytes : 0;
    switch (beginChoice & 3) {
        case 1: r.beginResult = (beginChoice & 4) ? 0 : -20; break;
        case 2: r.beginResult = 7; break;
        default: r.beginResult = ResultOk;
    }
    r.beginFills = (beginChoice >> 3) & 7;
    r.changePassValue1 = flags & 8;
    r.getRowMode = getRowChoice & 3;
    r.failRow = failRow;
    r.failValue = (getRowChoice & 4) ? 0 : -2;

    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = kFileName;
    request.bitmap = &bitmap;
    request.bitsPerPixel = (flags & 1) ? 8 : 1;
    request.passValue1 = kPassValue1;
    request.passValue2 = kPassValue2;
    request.passValue3 = kPassValue3;
    request.beginCallback = begin;
    request.endCallback = end;
    request.getRowCallback = getRow;
    run = &r;
    const int32_t result = fltSave(&request);
    run = nullptr;

    // What the save must have done, step by step.
    int32_t expected = ResultOk;
    Bytes file;
    bool opened = false;
    bool rowsDone = false;
    int writes = 0;
    auto write = [&](const Bytes& bytes) {
        writes += 1;
        if (writes == writeFault) {
            if (writeMoves > 0) {
                const size_t moved = std::min<size_t>(static_cast<size_t>(writeMoves), bytes.size());
                file.insert(file.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(moved));
                return moved == bytes.size();
            }
            return writeMoves == 0 && bytes.empty();
        }
        file.insert(file.end(), bytes.begin(), bytes.end());
        return true;
    };
    if (request.bitsPerPixel != 1) {
        expected = ErrorBitsPerPixel;
    } else if (r.beginResult < 1) {
        expected = r.beginResult;
    } else if (openFails) {
        expected = ErrorOpenWrite;
    } else {
        opened = true;
        if (allocFault == 1) {
            expected = ErrorNoMemory;
        } else if (!validConversion) {
            expected = ErrorBadFormat;
        } else if (!write(Bytes(2, 0))) {
            expected = ErrorWrite;
        } else if (allocFault == 2 || allocFault == 3) {
            expected = ErrorNoMemory;
        } else if (!write(encodeSaverForm(width))) {
            expected = ErrorWrite;
        } else if (allocFault == 4 || allocFault == 5) {
            expected = ErrorNoMemory;
        } else if (!write(encodeSaverForm(static_cast<uint32_t>(height)))) {
            expected = ErrorWrite;
        } else {
            for (int32_t row = 0; row < height; ++row) {
                if (r.getRowMode == 1 && row == r.failRow) {
                    expected = r.failValue;
                    break;
                }
                FUZZ_CHECK(static_cast<size_t>(row) < r.written.size(), "row %d was never fetched", row);
                if (!write(r.written[static_cast<size_t>(row)])) {
                    expected = ErrorWrite;
                    break;
                }
            }
            rowsDone = expected == ResultOk;
        }
    }

    FUZZ_CHECK(result <= ResultOk, "fltSave returned %d", result);
    FUZZ_CHECK(result == expected, "fltSave returned %d, expected %d (%u x %d)", result, expected, width, height);
    const int beganExpected = request.bitsPerPixel == 1 ? 1 : 0;
    FUZZ_CHECK(r.begins == beganExpected && r.ends == beganExpected, "%d beginCallback, %d endCallback", r.begins,
               r.ends);
    FUZZ_CHECK(k.count(fake::Op::AdjustBitmap) == (beganExpected && bitmap.layout != 1 ? 1 : 0),
               "%d hostAdjustBitmap calls", k.count(fake::Op::AdjustBitmap));
    FUZZ_CHECK(k.count(fake::Op::Close) == (opened ? 1 : 0), "%d closes", k.count(fake::Op::Close));
    if (opened) {
        const std::vector<fake::Call> opens = k.calls(fake::Op::Open);
        FUZZ_CHECK(opens.size() == 1 && opens[0].mode == (HostOpenReadWrite | HostOpenCreate) &&
                       opens[0].permission == HostPermitWrite,
                   "the file was not created read-write with write permission");
        FUZZ_CHECK(k.contents(kFileName) == file, "the file holds %zu bytes, expected %zu",
                   k.contents(kFileName).size(), file.size());
    } else {
        FUZZ_CHECK(!k.hasFile(kFileName), "a file was created");
    }
    FUZZ_CHECK(request.passValue1 == kPassValue1, "the request's passValue1 was written");
    const std::string leaks = k.leaks();
    FUZZ_CHECK(leaks.empty(), "after fltSave: %s", leaks.c_str());

    if (rowsDone) readBack(r, width, height);
    return 0;
}
