// SPDX-License-Identifier: MIT
// Helpers that the filter's tests share: WBMP byte vectors, a recording
// row callback for loads, recording save callbacks with a conversion object,
// and host records prepared for a call.
//
// The callbacks find their recorder through the Bitmap they receive: every
// Bitmap handed to the filter here is the first member of a HostBitmap,
// whose `owner` points to the recorder. Every callback also notes itself in
// the fake kernel's record ("rowCallback 0", "beginCallback",
// "getRowCallback 1", "endCallback"), so a test sees it among the kernel
// calls.
#ifndef WBMP_TESTS_WBMP_TEST_SUPPORT_H
#define WBMP_TESTS_WBMP_TEST_SUPPORT_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeKernel.h"
#include "HostInterface.h"

namespace wbmptest {

using Bytes = std::vector<uint8_t>;

// Concatenation of byte vectors.
Bytes cat(std::initializer_list<Bytes> parts);
// `count` copies of `byte`.
Bytes repeat(uint8_t byte, size_t count);
// A multi-byte integer: the shortest form, or the saver's form (at least
// two bytes).
Bytes multiByte(uint32_t value, bool saverForm = false);
// 00 00, width, height.
Bytes header(uint32_t width, uint32_t height, bool saverForm = false);
// ceil(width / 8).
uint32_t rowBytesFor(uint32_t width);
// A whole file: header and rows, each row ceil(width / 8) bytes from `rows`
// (row r, byte i: taken from `rows` in order; missing bytes are 0).
Bytes wbmpFile(uint32_t width, uint32_t height, const Bytes& rows, bool saverForm = false);
// Deterministic row bytes: distinct per row and byte.
Bytes patternRows(uint32_t width, uint32_t height, uint32_t seed = 1);
// Each byte xor 0xFF.
Bytes inverted(const Bytes& bytes);
// For failure messages: "00 00 80 64".
std::string hex(const Bytes& bytes);

// A Bitmap with a pointer to whoever handles its callbacks. Standard
// layout, so a Bitmap* from a callback converts back to it.
struct HostBitmap {
    Bitmap bitmap;
    void* owner;
};

// A Bitmap with width, height and layout 1, every other byte 0.
Bitmap makeBitmap(uint32_t width, int32_t height, uint32_t layout = 1, uint32_t firstWord = 0);

// A FileInfo whose every byte is `filler`, to see which bytes a query writes.
FileInfo filledFileInfo(uint8_t filler = 0x5A);

// A query of the file open on `handle` into `info`, every other byte 0.
InfoRequest infoRequest(int32_t handle, FileInfo* info);

// ---- Loads -------------------------------------------------------------

// One call of the row callback, with the bytes it copied.
struct RowCall {
    uint32_t userData;
    Bitmap* bitmap;
    const uint8_t* row;
    uint32_t flags;
    int32_t index;
    int32_t count;
    uint32_t param;
    Bytes bytes;
};

// Receives the rows of a load. Copies `copyBytes` bytes of each row (by
// default ceil(bitmap.width / 8), what a host copies into its bitmap) and
// returns results[index], or 1 for an index not in the map.
class LoadTarget {
public:
    LoadTarget(uint32_t width, int32_t height);
    LoadTarget(const LoadTarget&) = delete;
    LoadTarget& operator=(const LoadTarget&) = delete;

    Bitmap* bitmap() { return &host.bitmap; }
    // A request for this target: every byte 0 but the five the loader reads.
    LoadRequest request(const char* fileName, uint32_t userData = 0x1234ABCDu, uint32_t param = 0xC0FFEE01u);
    // All rows' copied bytes, one after another.
    Bytes allBytes() const;

    HostBitmap host;
    std::vector<RowCall> calls;
    std::map<int32_t, int32_t> results;
    int32_t copyBytes = -1;
};

int32_t recordRow(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags, int32_t rowIndex, int32_t rowCount,
                  uint32_t callbackParam);

// ---- Saves -------------------------------------------------------------

// The host's conversion object: width and height at byte offsets 12 and 16.
struct Conversion {
    uint8_t hostReserved[12];
    int32_t width;
    int32_t height;
    uint8_t hostTail[8];
};

struct BeginCall {
    Bitmap* bitmap;
    void** conversionCell;
    int32_t bitsPerPixel;
    uint32_t* passValue1Cell;
    uint32_t passValue1;  // the cell's value on entry
    uint8_t** rowBufferCell;
    int32_t one;
    uint32_t passValue2;
    uint32_t passValue3;
    uint8_t** colorInfoCell;
    bool cellsNullOnEntry;
};

struct GetRowCall {
    Bitmap* bitmap;
    void* conversion;
    uint8_t* rowBuffer;
    int32_t index;
    int32_t one;
    uint32_t passValue1;
    uint32_t passValue2;
    uint32_t passValue3;
    uint8_t* colorInfo;
    Bytes bufferOnEntry;  // what the row buffer held before this row was put in
};

struct EndCall {
    Bitmap* bitmap;
    void** conversionCell;
    uint32_t* passValue1Cell;
    uint8_t** rowBufferCell;
    uint8_t** colorInfoCell;
    // What the cells held.
    void* conversion;
    uint32_t passValue1;
    uint8_t* rowBuffer;
    uint8_t* colorInfo;
};

// Drives a save. beginCallback stores the conversion object, a row buffer of
// exactly `rowBufferBytes` bytes (by default ceil(width / 8)) and a 16-byte
// colour information whose byte 10 is `colorByte`; getRowCallback puts
// rows[index] (zeros where missing) into the row buffer; endCallback records
// its cells. Results come from beginResult and rowResults (1 by default).
class SaveSource {
public:
    SaveSource(uint32_t width, int32_t height, const Bytes& rowData = Bytes());
    SaveSource(const SaveSource&) = delete;
    SaveSource& operator=(const SaveSource&) = delete;

    Bitmap* bitmap() { return &host.bitmap; }
    // A request for this source: every byte 0 but the fields the saver reads.
    SaveRequest request(const char* fileName, int32_t bitsPerPixel = 1, uint32_t passValue1 = 0x0A0B0C0Du,
                        uint32_t passValue2 = 0x22222222u, uint32_t passValue3 = 0x33333333u);
    // ceil(width / 8) for the width given to the constructor: the length of
    // the row buffer and of every row delivered.
    uint32_t rowBytes() const { return rowBytes_; }

    HostBitmap host;
    Conversion conversion;
    std::vector<Bytes> rows;
    uint8_t colorInfo[16];
    uint8_t colorByte = 0;  // byte 10 of the colour information, set at begin
    int32_t beginResult = 1;
    bool fillCells = true;             // beginCallback stores the three pointers
    bool changePassValue1 = false;     // beginCallback stores newPassValue1 in its cell
    uint32_t newPassValue1 = 0x99999999u;
    int32_t rowBufferBytes = -1;
    std::map<int32_t, int32_t> rowResults;
    // Runs in getRowCallback after the row is in the buffer (e.g. to set the
    // colour byte for this row).
    std::function<void(SaveSource&, int32_t index)> onRow;
    // Runs at the end of beginCallback with its three out-cells (e.g. to
    // leave one of them null).
    std::function<void(SaveSource&, void** conversion, uint8_t** rowBuffer, uint8_t** colorInfo)> onBegin;

    std::unique_ptr<uint8_t[]> rowBuffer;
    std::vector<BeginCall> begins;
    std::vector<GetRowCall> getRows;
    std::vector<EndCall> ends;

private:
    uint32_t rowBytes_;
};

int32_t recordBegin(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel, uint32_t* passValue1, uint8_t** rowBuffer,
                    int32_t one, uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo);
int32_t recordGetRow(Bitmap* bitmap, void* conversion, uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                     uint32_t passValue1, uint32_t passValue2, uint32_t passValue3, uint8_t* colorInfo);
int32_t recordEnd(Bitmap* bitmap, void** conversion, uint32_t* passValue1, uint8_t** rowBuffer, uint8_t** colorInfo);

}  // namespace wbmptest

#endif
