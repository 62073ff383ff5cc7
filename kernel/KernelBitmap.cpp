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
    if (bitmap == nullptr || count < 0 || count > kMaxColors || (table == nullptr && count > 0)) {
        return ErrorBadFormat;
    }
    KernelBitmap* kernel = kernelBitmapOf(bitmap);
    if (count > 0) memcpy(kernel->colorTable, table, static_cast<size_t>(count) * 4);
    memset(kernel->colorTable + count * 4, 0, static_cast<size_t>(kMaxColors - count) * 4);
    kernel->colorCount = count;
    return ResultOk;
}

WBMP_KERNEL_EXPORT int32_t hostAdjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one) {
    (void)zero;
    (void)firstWord;
    (void)one;
    if (bitmap == nullptr) return ErrorBadFormat;
    if (bitmap->layout == 1) return ResultOk;
    KernelBitmap* kernel = kernelBitmapOf(bitmap);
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
    const uint8_t blackWhite[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(bitmap->colorTable, blackWhite, sizeof blackWhite);
    bitmap->colorCount = 2;
    bitmap->stride = static_cast<int32_t>(strideForWidth(width));  // at most 2^29
    if (withPixels && height > 0) {
        const uint64_t bytes = static_cast<uint64_t>(bitmap->stride) * static_cast<uint64_t>(height);
        if (bytes > SIZE_MAX) return ErrorNoMemory;
        if (bytes >= kMappedPixelBytes) {
            bitmap->pixels = static_cast<uint8_t*>(
                wbmpkernel::allocateMapping(static_cast<size_t>(bytes), &bitmap->pixelMapping));
        } else {
            bitmap->pixels = static_cast<uint8_t*>(wbmpkernel::allocateClearedBlock(static_cast<size_t>(bytes)));
        }
        if (bitmap->pixels == nullptr) return ErrorNoMemory;
    }
    return ResultOk;
}

WBMP_KERNEL_EXPORT void kernelBitmapRelease(KernelBitmap* bitmap) {
    if (bitmap == nullptr || bitmap->pixels == nullptr) return;
    if (bitmap->pixelMapping != 0) {
        wbmpkernel::freeMapping(bitmap->pixels, bitmap->pixelMapping);
    } else {
        wbmpkernel::freeBlock(bitmap->pixels);
    }
    bitmap->pixels = nullptr;
    bitmap->pixelMapping = 0;
}

WBMP_KERNEL_EXPORT KernelBitmap* kernelBitmapOf(Bitmap* bitmap) {
    return reinterpret_cast<KernelBitmap*>(bitmap);
}

WBMP_KERNEL_EXPORT uint8_t* kernelBitmapRow(KernelBitmap* bitmap, int32_t row) {
    if (bitmap == nullptr || bitmap->pixels == nullptr || row < 0 || row >= bitmap->bitmap.height) return nullptr;
    return bitmap->pixels + static_cast<size_t>(row) * static_cast<size_t>(bitmap->stride);
}

WBMP_KERNEL_EXPORT int32_t kernelBitmapOneIsBlack(const KernelBitmap* bitmap) {
    if (bitmap == nullptr || bitmap->colorCount < 2) return 0;
    return brightness(bitmap->colorTable + 4) < brightness(bitmap->colorTable) ? 1 : 0;
}

WBMP_KERNEL_EXPORT int32_t kernelRowCallback(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags,
                                             int32_t rowIndex, int32_t rowCount, uint32_t callbackParam) {
    (void)userData;
    (void)flags;
    (void)rowCount;
    (void)callbackParam;
    if (bitmap == nullptr || row == nullptr || rowIndex < 0 || rowIndex >= bitmap->height) return ErrorBadFormat;
    KernelBitmap* kernel = kernelBitmapOf(bitmap);
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    if (kernel->pixels != nullptr) {
        // A width changed after the rows were allocated would not fit.
        if (rowBytes > static_cast<uint32_t>(kernel->stride)) return ErrorBadFormat;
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
    if (bitsPerPixel != 1) return ErrorBitsPerPixel;
    // The header holds the width as a signed 32-bit value.
    if (bitmap->width > static_cast<uint32_t>(INT32_MAX)) return ErrorBadFormat;
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);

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
    info[kColorInfoInvertByte] = kernelBitmapOneIsBlack(kernelBitmapOf(bitmap)) ? 255 : 0;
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
    if (bitmap == nullptr || rowBuffer == nullptr || rowIndex < 0 || rowIndex >= bitmap->height) {
        return ErrorBadFormat;
    }
    KernelBitmap* kernel = kernelBitmapOf(bitmap);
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
