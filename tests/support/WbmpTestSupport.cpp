// SPDX-License-Identifier: MIT
// Shared test helpers: see WbmpTestSupport.h.
#include "WbmpTestSupport.h"

#include <string.h>

#include <algorithm>
#include <cstdio>

namespace wbmptest {

// Builds WBMP byte vectors and host records for the tests, and supplies the callbacks that record
// what a load or save does. A LoadTarget or SaveSource stores its own address beside its Bitmap,
// and its request() passes that Bitmap on together with the callbacks. Each callback gets from the
// Bitmap back to its recorder, notes itself in the fake kernel, stores its arguments and answers
// as the test configured. The recorder must therefore outlive the use of its request, and its
// settings must be in place before the callbacks run.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes result;
    for (const Bytes& part : parts) result.insert(result.end(), part.begin(), part.end());
    return result;
}

Bytes repeat(uint8_t byte, size_t count) {
    return Bytes(count, byte);
}

// Cuts the value into 7-bit groups, lowest first, and writes them out in reverse with the top bit
// set on all but the last byte. 300 gives the groups 2C and 02 and so the bytes 82 2C.
Bytes multiByte(uint32_t value, bool saverForm) {
    Bytes groups;  // least significant first
    // Runs at least once, so that 0 still yields one group and is written as the byte 00.
    do {
        groups.push_back(static_cast<uint8_t>(value & 0x7Fu));
        value >>= 7;
    } while (value != 0);
    // The added zero group is the highest and comes out first as 80: 5 becomes 80 05 instead of
    // 05.
    if (saverForm && groups.size() < 2) groups.push_back(0);
    Bytes result;
    for (size_t i = groups.size(); i-- > 0;) result.push_back(static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80u : 0u)));
    return result;
}

Bytes header(uint32_t width, uint32_t height, bool saverForm) {
    return cat({Bytes{0, 0}, multiByte(width, saverForm), multiByte(height, saverForm)});
}

uint32_t rowBytesFor(uint32_t width) {
    // Adds the partial byte after dividing, because width + 7 would wrap for widths near the
    // 32-bit limit. Width 8 gives 1, width 9 gives 2.
    return width / 8 + (width % 8 != 0 ? 1 : 0);
}

Bytes wbmpFile(uint32_t width, uint32_t height, const Bytes& rows, bool saverForm) {
    // The size comes from the dimensions, not from `rows`: shorter input leaves zeros at the end
    // and longer input is cut. The cast makes the product a size_t before it can wrap at 32 bits.
    Bytes body(static_cast<size_t>(rowBytesFor(width)) * height, 0);
    std::copy_n(rows.begin(), std::min(rows.size(), body.size()), body.begin());
    return cat({header(width, height, saverForm), body});
}

// A linear congruential generator in wrapping 32-bit arithmetic, so the same seed gives the same
// bytes on every run and a failure can be repeated.
Bytes patternRows(uint32_t width, uint32_t height, uint32_t seed) {
    Bytes result(static_cast<size_t>(rowBytesFor(width)) * height);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : result) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, since the lowest bits of such a generator repeat after
        // very few steps.
        byte = static_cast<uint8_t>(state >> 16);
    }
    return result;
}

Bytes inverted(const Bytes& bytes) {
    Bytes result(bytes);
    for (uint8_t& byte : result) byte ^= 0xFFu;
    return result;
}

std::string hex(const Bytes& bytes) {
    std::string result;
    char text[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02X", bytes[i]);
        if (i > 0) result += ' ';
        result += text;
    }
    return result;
}

Bitmap makeBitmap(uint32_t width, int32_t height, uint32_t layout, uint32_t firstWord) {
    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.firstWord = firstWord;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.layout = layout;
    return bitmap;
}

FileInfo filledFileInfo(uint8_t filler) {
    FileInfo info;
    memset(&info, filler, sizeof info);
    return info;
}

InfoRequest infoRequest(int32_t handle, FileInfo* info) {
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.handle = handle;
    request.fileInfo = info;
    return request;
}

// ---- Loads -------------------------------------------------------------

LoadTarget::LoadTarget(uint32_t width, int32_t height) {
    host.bitmap = makeBitmap(width, height);
    // Lets recordRow find this object. The address is why the class cannot be copied: a copy's
    // owner would still point to the original.
    host.owner = this;
}

LoadRequest LoadTarget::request(const char* fileName, uint32_t userData, uint32_t param) {
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = fileName;
    request.bitmap = &host.bitmap;
    request.rowCallback = recordRow;
    request.callbackParam = param;
    request.userData = userData;
    return request;
}

Bytes LoadTarget::allBytes() const {
    Bytes result;
    for (const RowCall& call : calls) result.insert(result.end(), call.bytes.begin(), call.bytes.end());
    return result;
}

// Copies the row's bytes during the call, because the stored `row` pointer does not preserve them
// if the caller reuses its buffer.
int32_t recordRow(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags, int32_t rowIndex, int32_t rowCount,
                  uint32_t callbackParam) {
    // The cast holds only for a Bitmap that sits inside a HostBitmap with its owner set; a bare
    // one from makeBitmap must not reach this callback.
    LoadTarget* target = static_cast<LoadTarget*>(reinterpret_cast<HostBitmap*>(bitmap)->owner);
    fake::kernel().note("rowCallback " + std::to_string(rowIndex));
    // A negative copyBytes means the width decides; 0 is a real setting and copies nothing.
    const int32_t length = target->copyBytes >= 0 ? target->copyBytes : static_cast<int32_t>(rowBytesFor(bitmap->width));
    RowCall call{userData, bitmap, row, flags, rowIndex, rowCount, callbackParam, Bytes(row, row + length)};
    target->calls.push_back(call);
    // Looks up with find, as operator[] would insert a 0 for an unlisted row and return that
    // instead of ResultOk.
    auto it = target->results.find(rowIndex);
    return it == target->results.end() ? ResultOk : it->second;
}

// ---- Saves -------------------------------------------------------------

namespace {

// Has the same precondition as recordRow: the Bitmap must be the one inside a SaveSource's host.
SaveSource* sourceOf(Bitmap* bitmap) {
    return static_cast<SaveSource*>(reinterpret_cast<HostBitmap*>(bitmap)->owner);
}

}  // namespace

SaveSource::SaveSource(uint32_t width, int32_t height, const Bytes& rowData) {
    host.bitmap = makeBitmap(width, height);
    host.owner = this;
    rowBytes_ = rowBytesFor(width);
    memset(&conversion, 0xC5, sizeof conversion);
    conversion.width = static_cast<int32_t>(width);
    conversion.height = height;
    memset(colorInfo, 0x3C, sizeof colorInfo);
    const uint32_t length = rowBytesFor(width);
    // Splits rowData into rows of equal length: at width 9 a row has 2 bytes, so row 1, byte 1
    // comes from index 3. Indexes past the end of rowData stay 0, and a height of 0 or less gives
    // no rows.
    for (int32_t r = 0; r < height; ++r) {
        Bytes row(length, 0);
        for (uint32_t i = 0; i < length; ++i) {
            const size_t at = static_cast<size_t>(r) * length + i;
            if (at < rowData.size()) row[i] = rowData[at];
        }
        rows.push_back(row);
    }
}

SaveRequest SaveSource::request(const char* fileName, int32_t bitsPerPixel, uint32_t passValue1, uint32_t passValue2,
                                uint32_t passValue3) {
    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = fileName;
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = bitsPerPixel;
    request.passValue1 = passValue1;
    request.passValue2 = passValue2;
    request.passValue3 = passValue3;
    request.beginCallback = recordBegin;
    request.endCallback = recordEnd;
    request.getRowCallback = recordGetRow;
    return request;
}

int32_t recordBegin(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel, uint32_t* passValue1, uint8_t** rowBuffer,
                    int32_t one, uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo) {
    SaveSource* source = sourceOf(bitmap);
    fake::kernel().note("beginCallback");
    // Looked at before anything is stored, since the code below overwrites these cells. The same
    // holds for the value of passValue1 in the record.
    const bool cellsNull = *conversion == nullptr && *rowBuffer == nullptr && *colorInfo == nullptr;
    source->begins.push_back(BeginCall{bitmap, conversion, bitsPerPixel, passValue1, *passValue1, rowBuffer, one,
                                       passValue2, passValue3, colorInfo, cellsNull});
    if (source->changePassValue1) *passValue1 = source->newPassValue1;
    if (source->fillCells) {
        const int32_t length =
            source->rowBufferBytes >= 0 ? source->rowBufferBytes : static_cast<int32_t>(source->rowBytes());
        // Allocated at exactly the chosen length, so that AddressSanitizer notices access past its
        // end. A second begin releases the buffer of the first.
        source->rowBuffer.reset(new uint8_t[length]);
        memset(source->rowBuffer.get(), 0x77, length);
        source->colorInfo[10] = source->colorByte;
        *conversion = &source->conversion;
        *rowBuffer = source->rowBuffer.get();
        *colorInfo = source->colorInfo;
    }
    // Comes last so that the hook can replace or clear what was just stored; it also runs when
    // fillCells is false.
    if (source->onBegin) source->onBegin(*source, conversion, rowBuffer, colorInfo);
    // The result does not depend on the cells, so a test can report failure with all of them
    // filled, or success with none.
    return source->beginResult;
}

int32_t recordGetRow(Bitmap* bitmap, void* conversion, uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                     uint32_t passValue1, uint32_t passValue2, uint32_t passValue3, uint8_t* colorInfo) {
    SaveSource* source = sourceOf(bitmap);
    fake::kernel().note("getRowCallback " + std::to_string(rowIndex));
    const uint32_t length = source->rowBytes();
    // Saves the buffer's contents before the new row replaces them, which shows what the caller
    // left there since the previous row.
    GetRowCall call{bitmap,     conversion, rowBuffer,  rowIndex,  one,
                    passValue1, passValue2, passValue3, colorInfo, Bytes(rowBuffer, rowBuffer + length)};
    source->getRows.push_back(call);
    auto it = source->rowResults.find(rowIndex);
    const int32_t result = it == source->rowResults.end() ? ResultOk : it->second;
    // With a result below 1 the buffer stays as it was and onRow does not run.
    if (result >= 1) {
        if (rowIndex >= 0 && static_cast<size_t>(rowIndex) < source->rows.size()) {
            // Reads rowBytes() bytes, so a test that replaces an entry of `rows` must keep it at
            // least that long.
            std::copy_n(source->rows[rowIndex].begin(), length, rowBuffer);
        } else {
            memset(rowBuffer, 0, length);
        }
        if (source->onRow) source->onRow(*source, rowIndex);
    }
    return result;
}

int32_t recordEnd(Bitmap* bitmap, void** conversion, uint32_t* passValue1, uint8_t** rowBuffer, uint8_t** colorInfo) {
    SaveSource* source = sourceOf(bitmap);
    fake::kernel().note("endCallback");
    // Stores both the addresses of the cells and their contents at this moment. The row buffer is
    // not released here; it belongs to the SaveSource, so the recorded pointer stays valid until
    // the next begin that fills the cells or the end of that object.
    source->ends.push_back(
        EndCall{bitmap, conversion, passValue1, rowBuffer, colorInfo, *conversion, *passValue1, *rowBuffer, *colorInfo});
    return ResultOk;
}

}  // namespace wbmptest
