// SPDX-License-Identifier: MIT
// The WBMP filter: the three entry points, the header reader, the
// information query, the loader and the saver.
//
// Every file access and allocation goes through the host's kernel services.
// Every step returns a result code; a failure (below 1) is handed up
// unchanged after the caller has released what it holds.
#include "Wbmp.h"

#include <string.h>

#include "HostKernel.h"
#include "WbmpTools.h"

#ifdef _WIN32
#define WBMP_EXPORT extern "C" /* the exports are named in wbmpfilter.def */
#else
#define WBMP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

const char16_t kSourceTag[] = u".\\Common\\Wbmp";

// A 14-byte file that begins like a WBMP header but is another format.
const uint8_t kForeignSignature[14] = {0x00, 0x00, 0x58, 0x69, 0x6F, 0x6E, 0x69,
                                       0x63, 0x73, 0x20, 0x46, 0x1B, 0x7F, 0x00};

// Bytes 0 to 3 decide the type, the fixed header and the first bytes of the
// width and the height; a shorter probe cannot be judged.
const int32_t kMinimumProbe = 4;

// Whole bytes that `width` one-bit pixels need; unsigned, so no overflow.
uint32_t bytesForWidth(uint32_t width) {
    return width / 8 + (width % 8 != 0 ? 1 : 0);
}

// The host's row stride for one bit per pixel, padded to 32-bit words, and
// the image size; both in 32-bit arithmetic, low bits kept. `fits` tells
// whether the exact values fit 32 bits.
struct HostImageSize {
    uint32_t stride;
    uint32_t size;
    bool fits;
};

HostImageSize hostImageSize(uint32_t width, uint32_t height) {
    const uint32_t bitsPerPixel = 1;
    HostImageSize result;
    result.stride = (bitsPerPixel * width + 31u) / 32u * 4u;
    result.size = result.stride * height;
    const uint64_t exactStride = (uint64_t{bitsPerPixel} * width + 31u) / 32u * 4u;
    const uint64_t exactSize = exactStride * height;
    result.fits = exactStride == result.stride && exactSize == result.size;
    return result;
}

// Rounds up to a multiple of 4 in 32-bit arithmetic (wrapping to 0 at the top).
uint32_t roundUpToFour(uint32_t value) {
    return (value + 3u) & ~3u;
}

void fillFileInfo(FileInfo* info, const ReadState* state, uint32_t sizeInBytes) {
    info->format = WbmpFormatCode;
    info->width = state->width;
    info->height = state->height;
    info->bitsPerPixel = 1;
    info->hostFlagB = 0;
    info->hostFlagA = 1;
    info->sizeInBytes = sizeInBytes;
}

// Reads the rows of a load into one buffer and hands each to rowCallback.
int32_t loadRows(ReadState* state) {
    uint8_t* buffer = static_cast<uint8_t*>(hostAlloc(state->bufferBytes, 1, __LINE__, kSourceTag));
    if (buffer == nullptr) return ErrorNoMemory;
    // Cleared so that the bytes behind a short row are zero for a host that
    // copies a full row of its bitmap.
    hostFill(buffer, 0, state->bufferBytes);
    int32_t result;
    do {
        if (hostRead(state->handle, buffer, state->rowBytes) != state->rowBytes) {
            result = ErrorRead;
            break;
        }
        result = deliverRow(state, buffer);
        if (result < 1) break;
        hostFill(buffer, 0, state->bufferBytes);
    } while (result == ResultMoreRows);
    hostFree(buffer, __LINE__, kSourceTag);
    return result < 1 ? result : ResultOk;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------

int32_t checkHeaderProbe(const HeaderProbe* probe) {
    const uint8_t* b = probe->bytes;
    if (probe->length < kMinimumProbe) return ErrorBadFormat;
    if (b[0] != 0) return ErrorBadFormat;                 // not type 0
    if (b[1] != 0) return ErrorBadFormat;                 // extension headers
    if (b[2] == 0) return ErrorBadFormat;                 // width 0 in one byte
    if (b[3] == 0 && b[2] < 0x80) return ErrorBadFormat;  // height 0 in one byte
    if (probe->length == 14 && memcmp(b + 2, kForeignSignature + 2, 12) == 0) return ErrorBadFormat;
    return ResultOk;
}

int32_t readMultiByteInt(ReadState* state, uint32_t* value) {
    hostSeek(state->handle, state->offset, HostSeekSet);
    uint32_t decoded = 0;
    for (;;) {
        // A handle addresses no byte beyond the 31-bit offsets.
        if (state->offset == INT32_MAX) return ErrorRead;
        uint8_t byte;
        if (hostRead(state->handle, &byte, 1) != 1) return ErrorRead;
        decoded = decoded * 128u + (byte & 0x7Fu);
        state->offset += 1;
        if ((byte & 0x80u) == 0) break;
    }
    *value = decoded;
    return ResultOk;
}

// The header steps that the query and the load share: probe, its check,
// width and height.
int32_t readHeader(ReadState* state) {
    hostSeek(state->handle, 0, HostSeekSet);
    HeaderProbe probe = {};
    probe.length = hostRead(state->handle, probe.bytes, sizeof probe.bytes);
    // A short file can still hold a complete image; fewer than the minimum
    // (or a failed read) means the header cannot be there.
    if (probe.length < kMinimumProbe || probe.length > 14) return ErrorRead;
    int32_t result = checkHeaderProbe(&probe);
    if (result != ResultOk) return result;
    state->offset = 2;
    result = readMultiByteInt(state, &state->width);
    if (result != ResultOk) return result;
    return readMultiByteInt(state, &state->height);
}

WBMP_EXPORT int32_t WBMP_CDECL fltInfo(InfoRequest* request) {
    // Without the record, or a FileInfo to fill, nothing is read.
    if (request == nullptr || request->fileInfo == nullptr) return ErrorBadFormat;
    ReadState state;
    hostFill(&state, 0, sizeof state);
    state.handle = request->handle;
    int32_t result = readHeader(&state);
    if (result != ResultOk) return result;

    const HostImageSize image = hostImageSize(state.width, state.height);
    fillFileInfo(request->fileInfo, &state, image.size);
    if (state.width == 0 || state.height == 0) return ErrorBadFormat;
    // A size the host cannot allocate from FileInfo is refused.
    if (!image.fits) return ErrorBadFormat;

    // The bytes per row that the data behind the header imply, rounded to
    // the host's padding, must come to the stride.
    const int32_t length = hostSeek(state.handle, 0, HostSeekEnd);
    const uint32_t impliedRow = (static_cast<uint32_t>(length) - static_cast<uint32_t>(state.offset)) / state.height;
    if (roundUpToFour(impliedRow) * state.height != image.size) return ErrorBadFormat;
    return ResultOk;
}

int32_t prepareLoad(ReadState* state) {
    const uint8_t colorTable[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};  // black, white
    Bitmap* bitmap = state->request->bitmap;

    // The row length comes from the file's length, not from the width.
    const int32_t length = hostSeek(state->handle, 0, HostSeekEnd);
    const int64_t rowBytes = (int64_t{length} - state->offset) / static_cast<int32_t>(state->height);
    if (length < 0 || rowBytes < 0) return ErrorBadFormat;  // no usable length
    state->rowBytes = static_cast<int32_t>(rowBytes);
    hostSeek(state->handle, state->offset, HostSeekSet);

    const uint32_t bitmapRowBytes = bytesForWidth(bitmap->width);
    state->bufferBytes = bitmapRowBytes > static_cast<uint32_t>(state->rowBytes) ? static_cast<int32_t>(bitmapRowBytes)
                                                                                 : state->rowBytes;
    hostSetPalette(bitmap, colorTable, 2);
    return ResultOk;
}

int32_t deliverRow(ReadState* state, uint8_t* buffer) {
    LoadRequest* request = state->request;
    state->rowsDelivered += 1;
    uint32_t flags = RowFlagsAlways;
    if (state->rowsDelivered == 1) flags |= RowFlagFirst;
    if (state->rowsDelivered == request->bitmap->height) flags |= RowFlagLast;
    const int32_t result = request->rowCallback(request->userData, request->bitmap, buffer, flags,
                                                state->rowsDelivered - 1, 1, request->callbackParam);
    if (result != ResultOk && result != ResultMoreRows) return result;
    return state->rowsDelivered >= request->bitmap->height ? ResultOk : ResultMoreRows;
}

WBMP_EXPORT int32_t WBMP_CDECL fltLoad(LoadRequest* request) {
    if (request == nullptr) return ErrorBadFormat;
    ReadState state;
    hostFill(&state, 0, sizeof state);
    if (request->fileName == nullptr) return ErrorNoFileName;
    // Rows need a bitmap and a callback to go to: without them no file is opened.
    if (request->bitmap == nullptr || request->rowCallback == nullptr) return ErrorBadFormat;
    state.handle = hostOpen(request->fileName, HostOpenReadOnly, HostPermitRead);
    if (state.handle == -1) return ErrorOpenRead;

    int32_t result = readHeader(&state);
    // A height of 0, or one of 2^31 or more, gives no usable row length.
    if (result == ResultOk && (state.height == 0 || state.height > INT32_MAX)) result = ErrorBadFormat;
    if (result == ResultOk) {
        state.request = request;
        result = prepareLoad(&state);
    }
    // A bitmap without rows takes none.
    if (result == ResultOk && request->bitmap->height > 0) result = loadRows(&state);
    hostClose(state.handle);
    return result;
}

// ---- Saving ----------------------------------------------------------------

int32_t beginSave(SaveState* state, SaveRequest* request) {
    Bitmap* bitmap = request->bitmap;
    state->request = request;
    if (bitmap->layout != 1) hostAdjustBitmap(0, bitmap, bitmap->firstWord, 1);

    // Out-cells start empty, so that an endCallback after a failing
    // beginCallback finds null wherever nothing was delivered.
    uint8_t* rowBufferCell = nullptr;
    state->conversion = nullptr;
    state->colorInfo = nullptr;
    state->passValue1 = request->passValue1;
    const int32_t begun = request->beginCallback(bitmap, &state->conversion, request->bitsPerPixel, &state->passValue1,
                                                 &rowBufferCell, 1, request->passValue2, request->passValue3,
                                                 &state->colorInfo);
    if (begun < 1) {
        request->endCallback(bitmap, &state->conversion, &state->passValue1, &rowBufferCell, &state->colorInfo);
        return begun;
    }
    // Success must come with all three objects; without one no file is made.
    if (state->conversion == nullptr || rowBufferCell == nullptr || state->colorInfo == nullptr) {
        request->endCallback(bitmap, &state->conversion, &state->passValue1, &rowBufferCell, &state->colorInfo);
        return ErrorBadFormat;
    }
    state->rowBuffer = rowBufferCell;

    state->handle = hostOpen(request->fileName, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    if (state->handle == -1) {
        request->endCallback(bitmap, &state->conversion, &state->passValue1, &rowBufferCell, &state->colorInfo);
        return ErrorOpenWrite;
    }
    return begun;
}

int32_t writeRows(SaveState* state) {
    SaveRequest* request = state->request;
    Bitmap* bitmap = request->bitmap;
    const int32_t rowBytes = static_cast<int32_t>(bytesForWidth(bitmap->width));
    for (int32_t row = 0; row < bitmap->height; ++row) {
        const int32_t result = request->getRowCallback(bitmap, state->conversion, state->rowBuffer, row, 1,
                                                       state->passValue1, request->passValue2, request->passValue3,
                                                       state->colorInfo);
        if (result < 1) return result;
        // The host asks for inversion row by row: its one-bit rows may use 1
        // for black, where the file uses 1 for white.
        if (state->colorInfo[10] >= 127) {
            for (int32_t i = 0; i < rowBytes; ++i) state->rowBuffer[i] ^= 0xFFu;
        }
        if (hostWrite(state->handle, state->rowBuffer, rowBytes) != rowBytes) return ErrorWrite;
    }
    return ResultOk;
}

WBMP_EXPORT int32_t WBMP_CDECL fltSave(SaveRequest* request) {
    if (request == nullptr) return ErrorBadFormat;
    if (request->bitsPerPixel != 1) return ErrorBitsPerPixel;
    // Without the bitmap or a callback nothing is called and no file made.
    if (request->bitmap == nullptr || request->beginCallback == nullptr || request->endCallback == nullptr ||
        request->getRowCallback == nullptr) {
        return ErrorBadFormat;
    }
    SaveState state = {};
    state.handle = -1;
    int32_t result = beginSave(&state, request);
    if (result < 1) return result;  // endCallback has run, no file is open

    result = writeWbmpHeader(&state);
    if (result == ResultOk) result = writeRows(&state);
    request->endCallback(request->bitmap, &state.conversion, &state.passValue1, &state.rowBuffer, &state.colorInfo);
    hostClose(state.handle);
    return result;
}
