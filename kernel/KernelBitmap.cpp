// SPDX-License-Identifier: MIT
// The kernel's bitmaps: hostSetPalette and hostAdjustBitmap, the
// KernelBitmap helpers and the standard host callbacks that move rows
// between a KernelBitmap and the filter.
#include <stdlib.h>
#include <string.h>

#include "HostKernel.h"
#include "KernelInternal.h"
#include "WbmpKernel.h"

namespace {

using wbmpkernel::rowBytesForWidth;

const int32_t kMaxColors = 256;
// Rows in memory from this size on get a mapping of their own (huge pages).
const uint64_t kMappedPixelBytes = uint64_t{4} << 20;
const int32_t kColorInfoBytes = 16;
const int kColorInfoInvertByte = 10;

// The save's conversion object. The filter reads width and height at byte
// offsets 12 and 16.
struct Conversion {
    uint32_t magic;
    int32_t rowBytes;
    uint8_t reserved8[4];
    int32_t width;
    int32_t height;
};
static_assert(offsetof(Conversion, width) == 12, "Conversion.width");
static_assert(offsetof(Conversion, height) == 16, "Conversion.height");

const uint32_t kConversionMagic = 0x57424D50u;

// The mark of a prepared bitmap, in the Bitmap record's own reserved bytes
// 20 to 31: a magic value, then a check value derived from the record's
// address, so that a copy elsewhere or a record reused at another address
// is not taken for a prepared one.
const size_t kMarkOffset = offsetof(Bitmap, hostReserved20);
const uint32_t kPreparedMagic = 0x4B424D31u;
const uint64_t kAddressKey = 0x9E3779B97F4A7C15u;
static_assert(sizeof(Bitmap::hostReserved20) >= 12, "room for the mark");

uint64_t addressCheck(const Bitmap* bitmap) {
    const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bitmap));
    return (address * 0xBF58476D1CE4E5B9u) ^ kAddressKey;
}

void writeMark(Bitmap* bitmap) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(bitmap) + kMarkOffset;
    const uint64_t check = addressCheck(bitmap);
    memcpy(bytes, &kPreparedMagic, sizeof kPreparedMagic);
    memcpy(bytes + sizeof kPreparedMagic, &check, sizeof check);
}

void clearMark(Bitmap* bitmap) {
    memset(reinterpret_cast<uint8_t*>(bitmap) + kMarkOffset, 0, sizeof kPreparedMagic + sizeof(uint64_t));
}

bool isPrepared(const Bitmap* bitmap) {
    if (bitmap == nullptr) return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bitmap) + kMarkOffset;
    uint32_t magic;
    uint64_t check;
    memcpy(&magic, bytes, sizeof magic);
    memcpy(&check, bytes + sizeof magic, sizeof check);
    return magic == kPreparedMagic && check == addressCheck(bitmap);
}

// The prepared KernelBitmap behind `bitmap`, or null; nothing beyond the
// Bitmap record is read to tell.
KernelBitmap* preparedOf(Bitmap* bitmap) {
    return isPrepared(bitmap) ? reinterpret_cast<KernelBitmap*>(bitmap) : nullptr;
}

// Rows that may be read or written now: the height, but never more rows
// than kernelBitmapInit prepared.
int32_t usableRows(const KernelBitmap* kernel) {
    return kernel->bitmap.height < kernel->preparedHeight ? kernel->bitmap.height : kernel->preparedHeight;
}

bool rowInside(const KernelBitmap* kernel, int32_t row) {
    return row >= 0 && row < usableRows(kernel);
}

// Stride of rows in memory: one bit per pixel, padded to 32-bit words.
int64_t strideForWidth(uint32_t width) {
    return (int64_t{width} + 31) / 32 * 4;
}

// Perceived brightness of a colour-table entry, for comparing two entries.
int32_t brightness(const uint8_t* entry) {
    return 299 * entry[0] + 587 * entry[1] + 114 * entry[2];
}

template <typename T>
void freeCell(T** cell) {
    if (cell == nullptr) return;
    wbmpkernel::freeBlock(*cell);
    *cell = nullptr;
}

}  // namespace

WBMP_KERNEL_EXPORT int32_t hostSetPalette(Bitmap* bitmap, const uint8_t* table, int32_t count) {
    KernelBitmap* kernel = preparedOf(bitmap);
    if (kernel == nullptr || count < 0 || count > kMaxColors || (table == nullptr && count > 0)) {
        return ErrorBadFormat;
    }
    if (count > 0) memcpy(kernel->colorTable, table, static_cast<size_t>(count) * 4);
    memset(kernel->colorTable + count * 4, 0, static_cast<size_t>(kMaxColors - count) * 4);
    kernel->colorCount = count;
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t hostAdjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one) {
    (void)zero;
    (void)firstWord;
    (void)one;
    KernelBitmap* kernel = preparedOf(bitmap);
    if (kernel == nullptr) return ErrorBadFormat;
    if (bitmap->layout == 1) return ResultOk;
    // Rows beyond those prepared do not exist to be flipped.
    if (bitmap->height > kernel->preparedHeight) return ErrorBadFormat;
    // Any layout other than 1 holds the rows bottom first: swap them in place.
    if (kernel->pixels != nullptr && bitmap->height > 1 && kernel->stride > 0) {
        const size_t stride = static_cast<size_t>(kernel->stride);
        uint8_t* top = kernel->pixels;
        uint8_t* bottom = kernel->pixels + static_cast<size_t>(bitmap->height - 1) * stride;
        while (top < bottom) {
            for (size_t i = 0; i < stride; ++i) {
                const uint8_t byte = top[i];
                top[i] = bottom[i];
                bottom[i] = byte;
            }
            top += stride;
            bottom -= stride;
        }
    }
    bitmap->layout = 1;
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t kernelBitmapInit(KernelBitmap* bitmap, uint32_t width, int32_t height,
                                            int32_t withPixels) {
    if (bitmap == nullptr) return ErrorBadFormat;
    memset(bitmap, 0, sizeof *bitmap);
    bitmap->bitmap.width = width;
    bitmap->bitmap.height = height;
    bitmap->bitmap.layout = 1;
    bitmap->preparedWidth = width;
    bitmap->preparedHeight = height;
    const uint8_t blackWhite[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(bitmap->colorTable, blackWhite, sizeof blackWhite);
    bitmap->colorCount = 2;
    bitmap->stride = static_cast<int32_t>(strideForWidth(width));  // at most 2^29
    if (withPixels && height > 0) {
        const uint64_t bytes = static_cast<uint64_t>(bitmap->stride) * static_cast<uint64_t>(height);
        if (bytes > SIZE_MAX) {
            memset(bitmap, 0, sizeof *bitmap);
            return ErrorNoMemory;
        }
        if (bytes >= kMappedPixelBytes) {
            bitmap->pixels = static_cast<uint8_t*>(
                wbmpkernel::allocateMapping(static_cast<size_t>(bytes), &bitmap->pixelMapping));
        } else {
            bitmap->pixels = static_cast<uint8_t*>(wbmpkernel::allocateClearedBlock(static_cast<size_t>(bytes)));
        }
        if (bitmap->pixels == nullptr) {
            memset(bitmap, 0, sizeof *bitmap);
            return ErrorNoMemory;
        }
    }
    writeMark(&bitmap->bitmap);
    return ResultOk;
}

WBMP_KERNEL_EXPORT void kernelBitmapRelease(KernelBitmap* bitmap) {
    // A copy shares the original's rows: only the prepared record frees them.
    if (bitmap == nullptr || !isPrepared(&bitmap->bitmap)) return;
    if (bitmap->pixels != nullptr) {
        if (bitmap->pixelMapping != 0) {
            wbmpkernel::freeMapping(bitmap->pixels, bitmap->pixelMapping);
        } else {
            wbmpkernel::freeBlock(bitmap->pixels);
        }
    }
    bitmap->pixels = nullptr;
    bitmap->pixelMapping = 0;
    clearMark(&bitmap->bitmap);
}

WBMP_KERNEL_EXPORT int32_t kernelBitmapIsPrepared(const Bitmap* bitmap) {
    return isPrepared(bitmap) ? 1 : 0;
}

WBMP_KERNEL_EXPORT KernelBitmap* kernelBitmapOf(Bitmap* bitmap) {
    return preparedOf(bitmap);
}

WBMP_KERNEL_EXPORT uint8_t* kernelBitmapRow(KernelBitmap* bitmap, int32_t row) {
    if (bitmap == nullptr || !isPrepared(&bitmap->bitmap) || bitmap->pixels == nullptr || !rowInside(bitmap, row)) {
        return nullptr;
    }
    return bitmap->pixels + static_cast<size_t>(row) * static_cast<size_t>(bitmap->stride);
}

WBMP_KERNEL_EXPORT int32_t kernelBitmapOneIsBlack(const KernelBitmap* bitmap) {
    if (bitmap == nullptr || !isPrepared(&bitmap->bitmap) || bitmap->colorCount < 2) return 0;
    return brightness(bitmap->colorTable + 4) < brightness(bitmap->colorTable) ? 1 : 0;
}

WBMP_KERNEL_EXPORT int32_t kernelRowCallback(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags,
                                             int32_t rowIndex, int32_t rowCount, uint32_t callbackParam) {
    (void)userData;
    (void)flags;
    (void)rowCount;
    (void)callbackParam;
    KernelBitmap* kernel = preparedOf(bitmap);
    if (kernel == nullptr || row == nullptr || !rowInside(kernel, rowIndex)) return ErrorBadFormat;
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    // A width grown after kernelBitmapInit would not fit the rows.
    if (rowBytes > static_cast<uint32_t>(kernel->stride)) return ErrorBadFormat;
    if (kernel->pixels != nullptr) {
        memcpy(kernelBitmapRow(kernel, rowIndex), row, rowBytes);
        return ResultOk;
    }
    if (kernel->rowSink != nullptr) {
        const int32_t result = kernel->rowSink(kernel->context, rowIndex, row, static_cast<int32_t>(rowBytes));
        return result < 1 ? result : ResultOk;
    }
    return ErrorBadFormat;  // nowhere to put the row
}

WBMP_KERNEL_EXPORT int32_t kernelBeginSave(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel,
                                           uint32_t* passValue1, uint8_t** rowBuffer, int32_t one,
                                           uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo) {
    (void)passValue1;
    (void)one;
    (void)passValue2;
    (void)passValue3;
    if (bitmap == nullptr || conversion == nullptr || rowBuffer == nullptr || colorInfo == nullptr) {
        return ErrorBadFormat;
    }
    const KernelBitmap* kernel = preparedOf(bitmap);
    if (kernel == nullptr) return ErrorBadFormat;
    if (bitsPerPixel != 1) return ErrorBitsPerPixel;
    // The header holds the width as a signed 32-bit value.
    if (bitmap->width > static_cast<uint32_t>(INT32_MAX)) return ErrorBadFormat;
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    // A save of rows that were never prepared is refused before any file
    // is written: a grown height, or rows in memory narrower than the width.
    if (bitmap->height > kernel->preparedHeight) return ErrorBadFormat;
    if (kernel->pixels != nullptr && rowBytes > static_cast<uint32_t>(kernel->stride)) return ErrorBadFormat;

    Conversion* made = static_cast<Conversion*>(wbmpkernel::allocateClearedBlock(sizeof(Conversion)));
    uint8_t* buffer = static_cast<uint8_t*>(wbmpkernel::allocateClearedBlock(rowBytes));
    uint8_t* info = static_cast<uint8_t*>(wbmpkernel::allocateClearedBlock(kColorInfoBytes));
    if (made == nullptr || buffer == nullptr || info == nullptr) {
        wbmpkernel::freeBlock(made);
        wbmpkernel::freeBlock(buffer);
        wbmpkernel::freeBlock(info);
        return ErrorNoMemory;
    }
    made->magic = kConversionMagic;
    made->rowBytes = static_cast<int32_t>(rowBytes);
    made->width = static_cast<int32_t>(bitmap->width);
    made->height = bitmap->height;
    // The file's 1 is white; a table whose entry 1 is the darker colour
    // needs every row inverted.
    info[kColorInfoInvertByte] = kernelBitmapOneIsBlack(kernel) ? 255 : 0;
    *conversion = made;
    *rowBuffer = buffer;
    *colorInfo = info;
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t kernelGetRow(Bitmap* bitmap, void* conversion, uint8_t* rowBuffer, int32_t rowIndex,
                                        int32_t one, uint32_t passValue1, uint32_t passValue2, uint32_t passValue3,
                                        uint8_t* colorInfo) {
    (void)one;
    (void)passValue1;
    (void)passValue2;
    (void)passValue3;
    (void)colorInfo;
    KernelBitmap* kernel = preparedOf(bitmap);
    if (kernel == nullptr || rowBuffer == nullptr || !rowInside(kernel, rowIndex)) return ErrorBadFormat;
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    // The row buffer was sized by kernelBeginSave; a width changed since
    // then, or rows allocated for a narrower bitmap, would not fit.
    const Conversion* made = static_cast<const Conversion*>(conversion);
    if (made != nullptr && made->magic == kConversionMagic && rowBytes > static_cast<uint32_t>(made->rowBytes)) {
        return ErrorBadFormat;
    }
    if (kernel->pixels != nullptr) {
        if (rowBytes > static_cast<uint32_t>(kernel->stride)) return ErrorBadFormat;
        memcpy(rowBuffer, kernelBitmapRow(kernel, rowIndex), rowBytes);
        return ResultOk;
    }
    if (kernel->rowSource != nullptr) {
        const int32_t result = kernel->rowSource(kernel->context, rowIndex, rowBuffer, static_cast<int32_t>(rowBytes));
        return result < 1 ? result : ResultOk;
    }
    return ErrorBadFormat;  // no rows to save
}

WBMP_KERNEL_EXPORT int32_t kernelEndSave(Bitmap* bitmap, void** conversion, uint32_t* passValue1,
                                         uint8_t** rowBuffer, uint8_t** colorInfo) {
    // Never reads the bitmap: the cells are freed for any Bitmap.
    (void)bitmap;
    (void)passValue1;
    freeCell(conversion);
    freeCell(rowBuffer);
    freeCell(colorInfo);
    return ResultOk;
}

WBMP_KERNEL_EXPORT void kernelPrepareLoadRequest(LoadRequest* request, const char* fileName, KernelBitmap* bitmap) {
    if (request == nullptr) return;
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = bitmap == nullptr ? nullptr : &bitmap->bitmap;
    request->rowCallback = kernelRowCallback;
}

WBMP_KERNEL_EXPORT void kernelPrepareSaveRequest(SaveRequest* request, const char* fileName, KernelBitmap* bitmap) {
    if (request == nullptr) return;
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = bitmap == nullptr ? nullptr : &bitmap->bitmap;
    request->bitsPerPixel = 1;
    request->beginCallback = kernelBeginSave;
    request->endCallback = kernelEndSave;
    request->getRowCallback = kernelGetRow;
}
