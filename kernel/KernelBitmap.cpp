// SPDX-License-Identifier: MIT
// The kernel's bitmaps: hostSetPalette and hostAdjustBitmap, the
// KernelBitmap helpers and the standard host callbacks that move rows
// between a KernelBitmap and the filter.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "HostKernel.h"
#include "KernelInternal.h"
#include "WbmpKernel.h"

namespace {

using wbmpkernel::refuse;
using wbmpkernel::rowBytesForWidth;

const int32_t kMaxColors = 256;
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

// Prepared records are known to the kernel: a table of slots, each with
// the address of the record it holds. kernelBitmapInit takes a slot and
// marks the record in its Bitmap's reserved bytes 20 to 31: a magic value
// and the slot's index. A record is prepared while the slot its mark names
// holds its own address, so a copy elsewhere, a record released (even with
// its mark put back) and a plain Bitmap are not; only the Bitmap record's
// own bytes are read to tell. The check takes no lock (the callbacks make it
// for every row); kernelBitmapInit and kernelBitmapRelease take one. A free
// slot holds an odd number, which no record's address is: 1 plus twice the
// index of the next free slot plus one (1 alone ends the list).
const size_t kMarkOffset = offsetof(Bitmap, hostReserved20);
const uint32_t kPreparedMagic = 0x4B424D32u;

struct Mark {
    uint32_t magic;
    uint32_t slot;
    uint32_t unused;  // 0
};
static_assert(sizeof(Bitmap::hostReserved20) >= sizeof(Mark), "room for the mark");

const uint32_t kSlots = 65536;  // records prepared at once
pthread_mutex_t preparedLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uintptr_t> slots[kSlots];  // 0: never used
uint32_t slotsUsed = 0;                // under preparedLock
uintptr_t firstFree = 1;               // under preparedLock, coded as a free slot's value

uintptr_t freeValue(uintptr_t nextFree) { return 1 + 2 * nextFree; }

Mark readMark(const Bitmap* bitmap) {
    Mark mark;
    memcpy(&mark, reinterpret_cast<const uint8_t*>(bitmap) + kMarkOffset, sizeof mark);
    return mark;
}

inline bool isPrepared(const Bitmap* bitmap) {
    if (bitmap == nullptr) return false;
    const Mark mark = readMark(bitmap);
    return mark.magic == kPreparedMagic && mark.slot < kSlots &&
           slots[mark.slot].load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(bitmap);
}

// Takes a slot for `bitmap` and marks it; false when every slot is taken.
bool prepare(Bitmap* bitmap) {
    pthread_mutex_lock(&preparedLock);
    uint32_t index = kSlots;
    if (firstFree != 1) {
        index = static_cast<uint32_t>((firstFree - 1) / 2 - 1);
        firstFree = slots[index].load(std::memory_order_relaxed);
    } else if (slotsUsed < kSlots) {
        index = slotsUsed++;
    }
    if (index < kSlots) slots[index].store(reinterpret_cast<uintptr_t>(bitmap), std::memory_order_release);
    pthread_mutex_unlock(&preparedLock);
    if (index == kSlots) return false;
    const Mark mark = {kPreparedMagic, index, 0};
    memcpy(reinterpret_cast<uint8_t*>(bitmap) + kMarkOffset, &mark, sizeof mark);
    return true;
}

// Ends the preparation of `bitmap` (prepared): frees its slot, clears its mark.
void unprepare(Bitmap* bitmap) {
    const Mark mark = readMark(bitmap);
    pthread_mutex_lock(&preparedLock);
    slots[mark.slot].store(firstFree, std::memory_order_release);
    firstFree = freeValue(mark.slot + 1);
    pthread_mutex_unlock(&preparedLock);
    memset(reinterpret_cast<uint8_t*>(bitmap) + kMarkOffset, 0, sizeof mark);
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

// The refusal of a row outside the usable rows: one that the height
// promises but kernelBitmapInit never prepared, or one beyond both.
int32_t refuseRow(const KernelBitmap* kernel, int32_t row) {
    return refuse(row >= 0 && row < kernel->bitmap.height ? KernelRuleHeightRaised : KernelRuleRowOutside);
}

// The refusal of a Bitmap that is not a prepared one (null included).
int32_t refuseUnprepared(const Bitmap* bitmap) {
    return refuse(bitmap == nullptr ? KernelRuleNullArgument : KernelRuleNotPrepared);
}

// Row `row` in memory of a prepared record, the row inside.
uint8_t* rowAt(KernelBitmap* kernel, int32_t row) {
    return kernel->pixels + static_cast<size_t>(row) * static_cast<size_t>(kernel->stride);
}

// Copies a row without a call for the narrow ones (a byte or two).
inline void copyRow(uint8_t* to, const uint8_t* from, uint32_t count) {
    if (count <= 16) {
        for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
    } else {
        memcpy(to, from, count);
    }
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
    if (kernel == nullptr) return refuseUnprepared(bitmap);
    if (count < 0 || count > kMaxColors || (table == nullptr && count > 0)) return refuse(KernelRulePaletteSize);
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
    if (kernel == nullptr) return refuseUnprepared(bitmap);
    if (bitmap->layout == 1) return ResultOk;
    // Rows beyond those prepared do not exist to be flipped.
    if (bitmap->height > kernel->preparedHeight) return refuse(KernelRuleHeightRaised);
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
    if (bitmap == nullptr) return refuse(KernelRuleNullArgument);
    // A record prepared before and not released gives up its slot (its rows
    // are the host's to release first).
    if (isPrepared(&bitmap->bitmap)) unprepare(&bitmap->bitmap);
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
        bitmap->pixels = static_cast<uint8_t*>(wbmpkernel::allocateClearedBlock(static_cast<size_t>(bytes)));
        if (bitmap->pixels == nullptr) {
            memset(bitmap, 0, sizeof *bitmap);
            return ErrorNoMemory;
        }
    }
    if (!prepare(&bitmap->bitmap)) {
        wbmpkernel::freeBlock(bitmap->pixels);
        memset(bitmap, 0, sizeof *bitmap);
        return ErrorNoMemory;
    }
    return ResultOk;
}

WBMP_KERNEL_EXPORT void kernelBitmapRelease(KernelBitmap* bitmap) {
    // A copy shares the original's rows: only the prepared record frees them.
    if (bitmap == nullptr || !isPrepared(&bitmap->bitmap)) {
        refuseUnprepared(bitmap == nullptr ? nullptr : &bitmap->bitmap);
        return;
    }
    wbmpkernel::freeBlock(bitmap->pixels);
    bitmap->pixels = nullptr;
    unprepare(&bitmap->bitmap);
}

WBMP_KERNEL_EXPORT int32_t kernelBitmapIsPrepared(const Bitmap* bitmap) {
    return isPrepared(bitmap) ? 1 : 0;
}

WBMP_KERNEL_EXPORT KernelBitmap* kernelBitmapOf(Bitmap* bitmap) {
    return preparedOf(bitmap);
}

WBMP_KERNEL_EXPORT uint8_t* kernelBitmapRow(KernelBitmap* bitmap, int32_t row) {
    if (bitmap == nullptr || !isPrepared(&bitmap->bitmap)) {
        refuseUnprepared(bitmap == nullptr ? nullptr : &bitmap->bitmap);
        return nullptr;
    }
    if (bitmap->pixels == nullptr) {
        refuse(KernelRuleNoRows);
        return nullptr;
    }
    if (!rowInside(bitmap, row)) {
        refuseRow(bitmap, row);
        return nullptr;
    }
    return rowAt(bitmap, row);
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
    if (kernel == nullptr) return refuseUnprepared(bitmap);
    if (row == nullptr) return refuse(KernelRuleNullArgument);
    if (!rowInside(kernel, rowIndex)) return refuseRow(kernel, rowIndex);
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    // A width grown after kernelBitmapInit would not fit the rows.
    if (rowBytes > static_cast<uint32_t>(kernel->stride)) return refuse(KernelRuleWidthRaised);
    if (kernel->pixels != nullptr) {
        copyRow(rowAt(kernel, rowIndex), row, rowBytes);
        return ResultOk;
    }
    if (kernel->rowSink != nullptr) {
        const int32_t result = kernel->rowSink(kernel->context, rowIndex, row, static_cast<int32_t>(rowBytes));
        return result < 1 ? result : ResultOk;
    }
    return refuse(KernelRuleNoRows);  // nowhere to put the row
}

WBMP_KERNEL_EXPORT int32_t kernelBeginSave(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel,
                                           uint32_t* passValue1, uint8_t** rowBuffer, int32_t one,
                                           uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo) {
    (void)passValue1;
    (void)one;
    (void)passValue2;
    (void)passValue3;
    if (bitmap == nullptr || conversion == nullptr || rowBuffer == nullptr || colorInfo == nullptr) {
        return refuse(KernelRuleNullArgument);
    }
    const KernelBitmap* kernel = preparedOf(bitmap);
    if (kernel == nullptr) return refuseUnprepared(bitmap);
    if (bitsPerPixel != 1) return ErrorBitsPerPixel;
    // The header holds the width as a signed 32-bit value.
    if (bitmap->width > static_cast<uint32_t>(INT32_MAX)) return refuse(KernelRuleTooWide);
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    // A save of rows that were never prepared, or that have nowhere to come
    // from, is refused before any file is created or truncated: a grown
    // height, rows in memory narrower than the width, neither rows in
    // memory nor a row source.
    if (bitmap->height > kernel->preparedHeight) return refuse(KernelRuleHeightRaised);
    if (kernel->pixels != nullptr && rowBytes > static_cast<uint32_t>(kernel->stride)) {
        return refuse(KernelRuleWidthRaised);
    }
    if (kernel->pixels == nullptr && kernel->rowSource == nullptr && bitmap->height > 0) {
        return refuse(KernelRuleNoRows);
    }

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
    if (kernel == nullptr) return refuseUnprepared(bitmap);
    if (rowBuffer == nullptr) return refuse(KernelRuleNullArgument);
    if (!rowInside(kernel, rowIndex)) return refuseRow(kernel, rowIndex);
    const uint32_t rowBytes = rowBytesForWidth(bitmap->width);
    // The row buffer was sized by kernelBeginSave; a width changed since
    // then, or rows allocated for a narrower bitmap, would not fit.
    const Conversion* made = static_cast<const Conversion*>(conversion);
    if (made != nullptr && made->magic == kConversionMagic && rowBytes > static_cast<uint32_t>(made->rowBytes)) {
        return refuse(KernelRuleWidthRaised);
    }
    if (kernel->pixels != nullptr) {
        if (rowBytes > static_cast<uint32_t>(kernel->stride)) return refuse(KernelRuleWidthRaised);
        copyRow(rowBuffer, rowAt(kernel, rowIndex), rowBytes);
        return ResultOk;
    }
    if (kernel->rowSource != nullptr) {
        const int32_t result = kernel->rowSource(kernel->context, rowIndex, rowBuffer, static_cast<int32_t>(rowBytes));
        return result < 1 ? result : ResultOk;
    }
    return refuse(KernelRuleNoRows);  // no rows to save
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
    kernelClearRefusal();
    if (request == nullptr) return;
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = bitmap == nullptr ? nullptr : &bitmap->bitmap;
    request->rowCallback = kernelRowCallback;
}

WBMP_KERNEL_EXPORT void kernelPrepareSaveRequest(SaveRequest* request, const char* fileName, KernelBitmap* bitmap) {
    kernelClearRefusal();
    if (request == nullptr) return;
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = bitmap == nullptr ? nullptr : &bitmap->bitmap;
    request->bitsPerPixel = 1;
    request->beginCallback = kernelBeginSave;
    request->endCallback = kernelEndSave;
    request->getRowCallback = kernelGetRow;
}
