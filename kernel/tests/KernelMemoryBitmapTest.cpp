// SPDX-License-Identifier: MIT
// The kernel's memory and bitmap operations and its standard host
// callbacks, called directly.
#include <string.h>

#include <climits>

#include "KernelTestFiles.h"

// Some cases ask for impossible amounts of memory and expect null; under
// the sanitizers' allocators that needs this option.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// Each sanitizer runtime looks up its own hook by this exact unmangled name as the program starts,
// so both need C linkage and neither can be set from inside a test.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace kerneltest {
namespace {

const char16_t kTag[] = u"test";

// ---- Memory --------------------------------------------------------------------

TEST_F(KernelTest, AllocRefusesNegativeAndOverflowingSizes) {
    // The refused sizes include products that look harmless once cut to 32 bits: 65536 x 65536
    // wraps to 0, 65537 x 65537 to 131073, and -1 x -1 gives 1. 46341 is the smallest number whose
    // square (2147488281) passes INT32_MAX, and 2 x INT32_MAX would still fit an unsigned 32-bit
    // size, so the limit is the signed one. A zero in either place is a valid request for an empty
    // block.
    const struct {
        int32_t count;
        int32_t size;
        bool gives;
    } cases[] = {
        {0, 0, true},           {0, 5, true},           {5, 0, true},         {1, 1, true},
        {1000, 4, true},        {-1, 1, false},         {1, -1, false},       {-1, -1, false},
        {INT32_MIN, -1, false}, {INT32_MAX, 2, false},  {65536, 65536, false}, {65537, 65537, false},
        {46341, 46341, false},  {2, INT32_MAX, false},  {INT32_MAX, INT32_MAX, false},
    };
    for (const auto& c : cases) {
        // The count is taken afresh for each case, so blocks that are already live do not matter
        // and a leak is pinned to the case that caused it.
        const int64_t before = kernelLiveBlockCount();
        void* block = hostAlloc(c.count, c.size, __LINE__, kTag);
        EXPECT_EQ(block != nullptr, c.gives) << c.count << " x " << c.size;
        if (block != nullptr) {
            // Every byte of it is usable (AddressSanitizer checks the end).
            memset(block, 0x77, static_cast<size_t>(c.count) * static_cast<size_t>(c.size));
            // This holds for empty blocks too: 0 x 5 adds one live block although the memset above
            // writes nothing.
            EXPECT_EQ(kernelLiveBlockCount(), before + 1);
        }
        // For a refused size this frees null, which must succeed and leave the count alone. The
        // check below therefore also shows that a refused request was never counted.
        EXPECT_EQ(hostFree(block, __LINE__, kTag), ResultOk);
        EXPECT_EQ(kernelLiveBlockCount(), before);
    }
}

// A request for zero bytes gives a real address of its own, so callers can take null to mean
// failure. Both blocks are held at once, because an address could be given out again after a free.
TEST_F(KernelTest, EmptyBlocksAreDistinct) {
    void* a = hostAlloc(0, 1, __LINE__, kTag);
    void* b = hostAlloc(1, 0, __LINE__, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    hostFree(a, __LINE__, kTag);
    hostFree(b, __LINE__, kTag);
}

TEST_F(KernelTest, FillWritesExactlyCountBytes) {
    // Only the low byte of the value is used: 0x1FF and -1 both fill with 0xFF. A count of zero or
    // less writes nothing and still succeeds.
    const struct {
        int32_t value;
        int32_t count;
        uint8_t expected;  // the filled bytes
    } cases[] = {{0, 5, 0x00}, {0xAB, 5, 0xAB}, {0x1FF, 3, 0xFF}, {-1, 2, 0xFF}, {0, 0, 0}, {0, -1, 0}, {0, INT32_MIN, 0}};
    for (const auto& c : cases) {
        uint8_t bytes[8];
        // The largest count is 5, so at least three of the eight bytes must keep 0xEE; a fill that
        // runs too far shows there instead of damaging the stack.
        memset(bytes, 0xEE, sizeof bytes);
        EXPECT_EQ(hostFill(bytes, c.value, c.count), ResultOk);
        const int32_t filled = c.count > 0 ? c.count : 0;
        for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i < filled ? c.expected : 0xEE) << c.count << " " << i;
    }
    // Null is accepted even with a positive count, unlike in hostSetPalette, which refuses a null
    // table unless the count is 0.
    EXPECT_EQ(hostFill(nullptr, 0, 4), ResultOk);
    EXPECT_EQ(hostFree(nullptr, __LINE__, kTag), ResultOk);
}

// ---- Colour tables ---------------------------------------------------------------

// A prepared KernelBitmap between two guards, its colour table and the
// fields behind it set to known values, so a write outside the table shows.
struct GuardedBitmap {
    uint8_t before[64];
    KernelBitmap bitmap;
    uint8_t after[64];

    GuardedBitmap() {
        // This must come before kernelBitmapInit, since it paints the whole object, bitmap
        // included. The lines after the init then replace what it stored with values the tests can
        // recognise.
        memset(this, 0xC3, sizeof *this);
        kernelBitmapInit(&bitmap, 8, 1, 0);
        memset(bitmap.colorTable, 0xC3, sizeof bitmap.colorTable);
        bitmap.colorCount = 77;
        // The object's own address serves as a marker, so a copied GuardedBitmap would fail
        // guardsIntact: its context would still point at the original.
        bitmap.context = this;
        bitmap.pixels = nullptr;
        bitmap.stride = 12345;
    }
    // Leaves out colorCount and the table itself, which an accepted hostSetPalette changes; the
    // test checks those two separately.
    bool guardsIntact() const {
        for (uint8_t b : before) if (b != 0xC3) return false;
        for (uint8_t b : after) if (b != 0xC3) return false;
        return bitmap.context == this && bitmap.pixels == nullptr && bitmap.stride == 12345;
    }
};

TEST_F(KernelTest, SetPaletteStaysInsideTheColourTable) {
    // Four entries more than the table's 256, so even the refused counts of 257 and 260 lie within
    // the source, and a wrong copy would show in the guards rather than as a read past this array.
    uint8_t source[260 * 4];
    // Multiplying by 7, an odd number, gives 256 different values in any 256 neighbouring bytes,
    // so a copy that is shifted by a few entries does not compare equal.
    for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    // The count is in entries of four bytes. A missing table is refused only when entries are
    // asked for: count 2 with null fails, count 0 with null empties the table.
    const struct {
        int32_t count;
        bool table;
        int32_t result;
    } cases[] = {{0, true, ResultOk},     {1, true, ResultOk},          {2, true, ResultOk},
                 {256, true, ResultOk},   {257, true, ErrorBadFormat},  {260, true, ErrorBadFormat},
                 {-1, true, ErrorBadFormat}, {INT32_MIN, true, ErrorBadFormat}, {2, false, ErrorBadFormat},
                 {0, false, ResultOk}};
    for (const auto& c : cases) {
        auto guarded = std::make_unique<GuardedBitmap>();
        EXPECT_EQ(hostSetPalette(&guarded->bitmap.bitmap, c.table ? source : nullptr, c.count), c.result) << c.count;
        EXPECT_TRUE(guarded->guardsIntact()) << c.count;
        if (c.result == ResultOk) {
            EXPECT_EQ(guarded->bitmap.colorCount, c.count);
            EXPECT_EQ(memcmp(guarded->bitmap.colorTable, source, static_cast<size_t>(c.count) * 4), 0);
            // Entries behind the new ones are cleared, not left over: with count 2, bytes 8 to
            // 1023 must be 0 although the constructor had set them to 0xC3.
            for (int32_t i = c.count * 4; i < 256 * 4; ++i) ASSERT_EQ(guarded->bitmap.colorTable[i], 0) << i;
        } else {
            // The count must be checked before anything is stored, so that a refusal leaves the
            // former table and its count in force.
            EXPECT_EQ(guarded->bitmap.colorCount, 77) << "a refused table was stored";
            EXPECT_EQ(guarded->bitmap.colorTable[0], 0xC3);
        }
    }
    EXPECT_EQ(hostSetPalette(nullptr, source, 2), ErrorBadFormat);
}

TEST_F(KernelTest, OneIsBlackComparesTheTwoEntries) {
    // The answer is 1 only if entry 1 is darker than entry 0; equal greys give 0. The three colour
    // bytes do not weigh the same: 255 in byte 1 outweighs 255 in byte 0, while 255 in byte 2 does
    // not. With one entry the answer is 0 even though entry 0 is white and the cleared entry 1 is
    // black, so the count decides before the colours do.
    const struct {
        uint8_t table[8];
        int32_t count;
        int32_t oneIsBlack;
    } cases[] = {
        {{0, 0, 0, 0, 255, 255, 255, 0}, 2, 0},   {{255, 255, 255, 0, 0, 0, 0, 0}, 2, 1},
        {{128, 128, 128, 0, 128, 128, 128, 0}, 2, 0}, {{200, 200, 200, 0, 100, 100, 100, 0}, 2, 1},
        {{0, 255, 0, 0, 255, 0, 0, 0}, 2, 1},     {{0, 0, 255, 0, 255, 0, 0, 0}, 2, 0},
        {{255, 255, 255, 0, 0, 0, 0, 0}, 1, 0},   {{255, 255, 255, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 8, 1, 0), ResultOk);
        ASSERT_EQ(hostSetPalette(&bitmap.bitmap, c.table, c.count), ResultOk);
        EXPECT_EQ(kernelBitmapOneIsBlack(&bitmap), c.oneIsBlack) << int(c.table[0]) << " " << int(c.table[4]);
    }
    EXPECT_EQ(kernelBitmapOneIsBlack(nullptr), 0);
}

// ---- Bitmaps in memory -------------------------------------------------------------

TEST_F(KernelTest, BitmapInitSetsUpRowsAndTable) {
    // A row takes one bit a pixel, rounded up to whole 32-bit words: 33 pixels need two words, so
    // 8 bytes, and 100 need four, so 16. The widest row gives 2^29 bytes, which fails if the
    // rounding is done in 32 bits, where adding 31 wraps. Its height is 0, so no such memory is
    // asked for. The last case is 2048 x 2050 = 4198400 bytes, just above 4 MiB.
    const struct {
        uint32_t width;
        int32_t height;
        int32_t stride;
    } cases[] = {{0, 3, 0}, {1, 1, 4}, {12, 2, 4}, {32, 2, 4}, {33, 1, 8}, {100, 5, 16}, {0xFFFFFFFFu, 0, 1 << 29},
                 // 4 MiB and more: rows in a mapping of their own
                 {16384, 2050, 2048}};
    for (const auto& c : cases) {
        KernelBitmap bitmap;
        // Every field starts as rubbish, so a null or zero found below was put there by the init.
        memset(&bitmap, 0xC3, sizeof bitmap);
        ASSERT_EQ(kernelBitmapInit(&bitmap, c.width, c.height, 1), ResultOk) << c.width;
        EXPECT_EQ(bitmap.bitmap.width, c.width);
        EXPECT_EQ(bitmap.bitmap.height, c.height);
        EXPECT_EQ(bitmap.bitmap.layout, 1u);
        EXPECT_EQ(bitmap.stride, c.stride);
        EXPECT_EQ(bitmap.colorCount, 2);
        const uint8_t blackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
        EXPECT_EQ(memcmp(bitmap.colorTable, blackWhite, 8), 0);
        EXPECT_EQ(bitmap.rowSink, nullptr);
        EXPECT_EQ(bitmap.rowSource, nullptr);
        EXPECT_EQ(bitmap.context, nullptr);
        if (c.height > 0) {
            ASSERT_NE(bitmap.pixels, nullptr);
            for (int32_t row = 0; row < c.height; ++row) {
                uint8_t* bytes = kernelBitmapRow(&bitmap, row);
                ASSERT_EQ(bytes, bitmap.pixels + static_cast<size_t>(row) * c.stride);
                for (int32_t i = 0; i < c.stride; ++i) ASSERT_EQ(bytes[i], 0) << "rows start cleared";
            }
        }
        EXPECT_EQ(kernelBitmapRow(&bitmap, -1), nullptr);
        EXPECT_EQ(kernelBitmapRow(&bitmap, c.height), nullptr);
        if (c.height > 0) {
            // Every row is writable up to its stride (a mapping cut too short would fault).
            for (int32_t row = 0; row < c.height; ++row) memset(kernelBitmapRow(&bitmap, row), 0xA5, c.stride);
        }
        // Release sets pixels to null, which is what lets the second call find nothing to free.
        kernelBitmapRelease(&bitmap);
        EXPECT_EQ(bitmap.pixels, nullptr);
        kernelBitmapRelease(&bitmap);  // twice is harmless
    }
    // With 0 as the last argument no rows are kept: pixels stays null and kernelBitmapRow gives
    // null even for an index within the height. Such a bitmap passes its rows through rowSink or
    // rowSource.
    KernelBitmap streaming;
    ASSERT_EQ(kernelBitmapInit(&streaming, 16, 4, 0), ResultOk);
    EXPECT_EQ(streaming.pixels, nullptr);
    EXPECT_EQ(kernelBitmapRow(&streaming, 0), nullptr);
    // The way back from the Bitmap that callbacks receive to the KernelBitmap around it. It works
    // only for a Bitmap that is embedded in one.
    EXPECT_EQ(kernelBitmapOf(&streaming.bitmap), &streaming);
    EXPECT_EQ(kernelBitmapInit(nullptr, 1, 1, 1), ErrorBadFormat);
}

TEST_F(KernelTest, BitmapInitReportsNoMemory) {
    // The product is about 2^60, which still fits a 64-bit size, so the refusal cannot rest on an
    // overflow check in 64 bits alone.
    KernelBitmap bitmap;
    // 2^29 bytes a row times 2^31 - 1 rows.
    EXPECT_EQ(kernelBitmapInit(&bitmap, 0xFFFFFFFFu, INT32_MAX, 1), ErrorNoMemory);
    EXPECT_EQ(bitmap.pixels, nullptr);
}

TEST_F(KernelTest, AdjustBitmapFlipsRowsInMemory) {
    // Layout 1 is the only one left as it is; 0, 2 and 0xFFFFFFFF all reverse the rows. Heights 0
    // and 1 are marked as not flipping because a reversal would change nothing there.
    const struct {
        int32_t height;
        uint32_t layout;
        bool flips;
    } cases[] = {{0, 0, false}, {1, 0, false}, {2, 0, true}, {3, 0, true}, {4, 0, true},
                 {5, 2, true},  {4, 1, false}, {3, 0xFFFFFFFFu, true}};
    for (const auto& c : cases) {
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 40, c.height, 1), ResultOk);
        for (int32_t row = 0; row < c.height; ++row) {
            // 40 pixels give a stride of 8, so row r holds r * 16 to r * 16 + 7 and no two rows
            // share a value. After a flip of four rows, row 0 starts with 48. With an odd height
            // the middle row must stay where it is.
            for (int32_t i = 0; i < bitmap.stride; ++i) kernelBitmapRow(&bitmap, row)[i] = static_cast<uint8_t>(row * 16 + i);
        }
        bitmap.bitmap.layout = c.layout;
        EXPECT_EQ(hostAdjustBitmap(0, &bitmap.bitmap, bitmap.bitmap.firstWord, 1), ResultOk);
        EXPECT_EQ(bitmap.bitmap.layout, 1u);
        for (int32_t row = 0; row < c.height; ++row) {
            const int32_t from = c.flips ? c.height - 1 - row : row;
            for (int32_t i = 0; i < bitmap.stride; ++i) {
                ASSERT_EQ(kernelBitmapRow(&bitmap, row)[i], static_cast<uint8_t>(from * 16 + i)) << c.height << " " << row;
            }
        }
        kernelBitmapRelease(&bitmap);
    }
    // Without rows in memory there is nothing to reverse, but the layout must still become 1.
    KernelBitmap streaming;
    ASSERT_EQ(kernelBitmapInit(&streaming, 8, 3, 0), ResultOk);
    streaming.bitmap.layout = 0;
    EXPECT_EQ(hostAdjustBitmap(0, &streaming.bitmap, 0, 1), ResultOk);
    EXPECT_EQ(streaming.bitmap.layout, 1u);
    EXPECT_EQ(hostAdjustBitmap(0, nullptr, 0, 1), ErrorBadFormat);
}

// ---- Load callback -----------------------------------------------------------------

struct SinkLog {
    std::vector<int32_t> indexes;
    std::vector<Bytes> rows;
    int32_t answer = 1;
};

// Copies the row, so the log stays valid after the caller's buffer is gone, and keeps exactly
// rowBytes of it, which lets a test check the length it was handed. The returned answer is chosen
// by the test.
int32_t recordRow(void* context, int32_t rowIndex, const uint8_t* row, int32_t rowBytes) {
    SinkLog* log = static_cast<SinkLog*>(context);
    log->indexes.push_back(rowIndex);
    log->rows.emplace_back(row, row + rowBytes);
    return log->answer;
}

TEST_F(KernelTest, RowCallbackCopiesExactlyTheRowIntoMemory) {
    // The bytes copied are the width divided by 8, rounded up, not the stride: 9 pixels copy 2
    // bytes into a 4-byte row, and the 2 padding bytes must keep 0xEE.
    const struct {
        uint32_t width;
        int32_t rowBytes;
    } cases[] = {{1, 1}, {7, 1}, {8, 1}, {9, 2}, {12, 2}, {32, 4}, {33, 5}, {100, 13}};
    for (const auto& c : cases) {
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, c.width, 3, 1), ResultOk);
        memset(bitmap.pixels, 0xEE, static_cast<size_t>(bitmap.stride) * 3);
        // 64 bytes are more than the longest stride here (16), so copying too much would bring in
        // pattern bytes rather than read past the source.
        const Bytes row = patternBytes(64, c.width);
        // Row 1 of three is the target, so a wrong offset in either direction lands in a neighbour
        // that is checked below.
        EXPECT_EQ(kernelRowCallback(0, &bitmap.bitmap, const_cast<uint8_t*>(row.data()), 3, 1, 1, 0), ResultOk);
        for (int32_t i = 0; i < bitmap.stride; ++i) {
            EXPECT_EQ(kernelBitmapRow(&bitmap, 1)[i], i < c.rowBytes ? row[i] : 0xEE) << c.width << " " << i;
            EXPECT_EQ(kernelBitmapRow(&bitmap, 0)[i], 0xEE);
            EXPECT_EQ(kernelBitmapRow(&bitmap, 2)[i], 0xEE);
        }
        kernelBitmapRelease(&bitmap);
    }
}

TEST_F(KernelTest, RowCallbackRefusesRowsOutsideTheBitmap) {
    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, 16, 2, 1), ResultOk);
    memset(bitmap.pixels, 0xEE, static_cast<size_t>(bitmap.stride) * 2);
    uint8_t row[2] = {1, 2};
    // 2 is the first index past the end; the extreme values would overflow if the offset were
    // computed in 32 bits before the range check.
    for (const int32_t index : {-1, 2, 3, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(kernelRowCallback(0, &bitmap.bitmap, row, 3, index, 1, 0), ErrorBadFormat) << index;
    }
    EXPECT_EQ(kernelRowCallback(0, &bitmap.bitmap, nullptr, 3, 0, 1, 0), ErrorBadFormat);
    for (int32_t i = 0; i < bitmap.stride * 2; ++i) EXPECT_EQ(bitmap.pixels[i], 0xEE);
    kernelBitmapRelease(&bitmap);

    // Neither pixels nor a sink: the row has nowhere to go and is refused, not dropped silently.
    KernelBitmap nowhere;
    ASSERT_EQ(kernelBitmapInit(&nowhere, 16, 2, 0), ResultOk);
    EXPECT_EQ(kernelRowCallback(0, &nowhere.bitmap, row, 3, 0, 1, 0), ErrorBadFormat);
}

TEST_F(KernelTest, RowCallbackHandsRowsToTheSink) {
    // Any positive answer of the sink becomes ResultOk, even 105. Zero and the error codes come
    // back unchanged, so the sink decides what the filter sees.
    const struct {
        int32_t sinkAnswer;
        int32_t result;
    } cases[] = {{1, ResultOk}, {2, ResultOk}, {105, ResultOk}, {0, 0}, {-3, -3}, {ErrorNoMemory, ErrorNoMemory}};
    for (const auto& c : cases) {
        SinkLog log;
        log.answer = c.sinkAnswer;
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 20, 4, 0), ResultOk);
        bitmap.context = &log;
        bitmap.rowSink = recordRow;
        uint8_t row[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        EXPECT_EQ(kernelRowCallback(0, &bitmap.bitmap, row, 3, 3, 1, 0), c.result) << c.sinkAnswer;
        ASSERT_EQ(log.rows.size(), 1u);
        EXPECT_EQ(log.indexes[0], 3);
        EXPECT_EQ(log.rows[0], (Bytes{9, 8, 7})) << "exactly ceil(20 / 8) bytes";
    }
}

// ---- Save callbacks ----------------------------------------------------------------

// A row source for saves whose rows are never fetched.
int32_t unusedRows(void*, int32_t, uint8_t*, int32_t) {
    return ResultOk;
}

// The cells a save keeps between its callbacks. kernelBeginSave fills them through their addresses
// and kernelEndSave frees what they hold and sets them to null again, so they must start as null
// for an end without a begin to work.
struct SaveCells {
    void* conversion = nullptr;
    uint8_t* rowBuffer = nullptr;
    uint8_t* colorInfo = nullptr;
    uint32_t passValue1 = 0;

    int32_t begin(KernelBitmap& bitmap, int32_t bitsPerPixel = 1) {
        return kernelBeginSave(&bitmap.bitmap, &conversion, bitsPerPixel, &passValue1, &rowBuffer, 1, 0, 0,
                               &colorInfo);
    }
    int32_t end(KernelBitmap& bitmap) {
        return kernelEndSave(&bitmap.bitmap, &conversion, &passValue1, &rowBuffer, &colorInfo);
    }
    // Reads an int32_t at a byte offset of the conversion object, whose type is opaque here;
    // memcpy avoids any demand on alignment. Valid only between begin and end, as conversion is
    // null otherwise.
    int32_t field(int offset) const {
        int32_t value;
        memcpy(&value, static_cast<const uint8_t*>(conversion) + offset, sizeof value);
        return value;
    }
};

TEST_F(KernelTest, BeginSavePreparesConversionRowBufferAndColours) {
    const uint8_t blackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    const uint8_t whiteBlack[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    // The row buffer has the width's bytes rounded up, but never fewer than one: width 0 still
    // gets 1. Width 0x7FFFFFFF gives (2^31 - 1 + 7) / 8 = 0x10000000 bytes. A table with white
    // first sets the invert byte to 255. Zero and negative heights are passed on as they are.
    const struct {
        uint32_t width;
        int32_t height;
        const uint8_t* table;
        int32_t rowBytes;
        uint8_t invert;
    } cases[] = {{12, 2, blackWhite, 2, 0},      {12, 2, whiteBlack, 2, 255}, {0, 3, blackWhite, 1, 0},
                 {1, 0, whiteBlack, 1, 255},    {100, 7, blackWhite, 13, 0}, {16, -4, blackWhite, 2, 0},
                 {0x7FFFFFFFu, 1, blackWhite, 0x10000000, 0}};
    for (const auto& c : cases) {
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, c.width, c.height, 0), ResultOk);
        ASSERT_EQ(hostSetPalette(&bitmap.bitmap, c.table, 2), ResultOk);
        // Needed although no row is fetched: kernelBeginSave refuses a bitmap that has neither
        // rows in memory nor a source.
        bitmap.rowSource = unusedRows;
        SaveCells cells;
        cells.passValue1 = 0xDEADBEEF;
        ASSERT_EQ(cells.begin(bitmap), ResultOk) << c.width;
        ASSERT_NE(cells.conversion, nullptr);
        ASSERT_NE(cells.rowBuffer, nullptr);
        ASSERT_NE(cells.colorInfo, nullptr);
        EXPECT_EQ(cells.field(12), static_cast<int32_t>(c.width));
        EXPECT_EQ(cells.field(16), c.height);
        EXPECT_EQ(cells.colorInfo[10], c.invert);
        EXPECT_EQ(cells.passValue1, 0xDEADBEEFu);
        // The row buffer holds a whole row (AddressSanitizer checks the end).
        if (c.rowBytes < 1000) memset(cells.rowBuffer, 0x55, static_cast<size_t>(c.rowBytes));
        // For the widest case only this last byte is touched, which proves the size without
        // filling 256 MiB.
        cells.rowBuffer[c.rowBytes - 1] = 0x66;
        // All 16 bytes belong to the caller to write, and the end must still free everything after
        // they have been wiped.
        memset(cells.colorInfo, 0, 16);
        EXPECT_EQ(cells.end(bitmap), ResultOk);
        EXPECT_EQ(cells.conversion, nullptr);
        EXPECT_EQ(cells.rowBuffer, nullptr);
        EXPECT_EQ(cells.colorInfo, nullptr);
    }
}

TEST_F(KernelTest, BeginSaveRefusals) {
    // 0x80000000 is the first width that no longer fits the signed width field of the conversion
    // object; one less is accepted in the test above. Only one bit a pixel can be saved.
    const struct {
        uint32_t width;
        int32_t bitsPerPixel;
        int32_t result;
    } cases[] = {{16, 8, ErrorBitsPerPixel}, {16, 0, ErrorBitsPerPixel}, {0x80000000u, 1, ErrorBadFormat},
                 {0xFFFFFFFFu, 1, ErrorBadFormat}};
    for (const auto& c : cases) {
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, c.width, 2, 0), ResultOk);
        // With a source in place, the refusal can come only from the width or the bits per pixel.
        bitmap.rowSource = unusedRows;
        SaveCells cells;
        EXPECT_EQ(cells.begin(bitmap, c.bitsPerPixel), c.result) << c.width;
        EXPECT_EQ(cells.conversion, nullptr);
        EXPECT_EQ(cells.rowBuffer, nullptr);
        EXPECT_EQ(cells.colorInfo, nullptr);
        EXPECT_EQ(cells.end(bitmap), ResultOk);
    }
    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, 8, 1, 0), ResultOk);
    uint8_t* rowBuffer = nullptr;
    uint8_t* colorInfo = nullptr;
    uint32_t passValue1 = 0;
    EXPECT_EQ(kernelBeginSave(&bitmap.bitmap, nullptr, 1, &passValue1, &rowBuffer, 1, 0, 0, &colorInfo),
              ErrorBadFormat);
    EXPECT_EQ(rowBuffer, nullptr);
}

TEST_F(KernelTest, EndSaveIsSafeOnEmptyCells) {
    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, 8, 1, 0), ResultOk);
    bitmap.rowSource = unusedRows;
    SaveCells cells;
    EXPECT_EQ(cells.end(bitmap), ResultOk);
    // The addresses of the cells may themselves be null, not just their contents.
    EXPECT_EQ(kernelEndSave(&bitmap.bitmap, nullptr, nullptr, nullptr, nullptr), ResultOk);
    // Twice after a begin frees each object once.
    ASSERT_EQ(cells.begin(bitmap), ResultOk);
    EXPECT_EQ(cells.end(bitmap), ResultOk);
    EXPECT_EQ(cells.end(bitmap), ResultOk);
}

// The counterpart of recordRow for saves: logs the index and writes rowIndex * 16 + i, so row 1
// starts with 16, 17.
int32_t fillRow(void* context, int32_t rowIndex, uint8_t* row, int32_t rowBytes) {
    SinkLog* log = static_cast<SinkLog*>(context);
    log->indexes.push_back(rowIndex);
    for (int32_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(rowIndex * 16 + i);
    return log->answer;
}

TEST_F(KernelTest, GetRowFetchesFromMemoryOrSource) {
    KernelBitmap memory;
    ASSERT_EQ(kernelBitmapInit(&memory, 20, 3, 1), ResultOk);
    for (int32_t i = 0; i < memory.stride * 3; ++i) memory.pixels[i] = static_cast<uint8_t>(i);
    SaveCells cells;
    ASSERT_EQ(cells.begin(memory), ResultOk);
    for (int32_t row = 0; row < 3; ++row) {
        // Wiped before each fetch, so bytes left from the previous row cannot pass for the new
        // ones. 20 pixels give 3 bytes of buffer, while rows in memory are 4 apart: row 2 must
        // read 8, 9, 10.
        memset(cells.rowBuffer, 0xEE, 3);
        EXPECT_EQ(kernelGetRow(&memory.bitmap, cells.conversion, cells.rowBuffer, row, 1, 0, 0, 0, cells.colorInfo),
                  ResultOk);
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(cells.rowBuffer[i], row * memory.stride + i);
    }
    for (const int32_t index : {-1, 3, INT32_MAX}) {
        EXPECT_EQ(kernelGetRow(&memory.bitmap, cells.conversion, cells.rowBuffer, index, 1, 0, 0, 0, cells.colorInfo),
                  ErrorBadFormat);
    }
    EXPECT_EQ(kernelGetRow(&memory.bitmap, cells.conversion, nullptr, 0, 1, 0, 0, 0, cells.colorInfo), ErrorBadFormat);
    cells.end(memory);
    kernelBitmapRelease(&memory);

    // The source's answer follows the same rule as the sink's: positive becomes ResultOk, anything
    // else is returned as it is.
    const struct {
        int32_t answer;
        int32_t result;
    } cases[] = {{1, ResultOk}, {5, ResultOk}, {0, 0}, {-2, -2}};
    for (const auto& c : cases) {
        SinkLog log;
        log.answer = c.answer;
        KernelBitmap streaming;
        ASSERT_EQ(kernelBitmapInit(&streaming, 12, 2, 0), ResultOk);
        streaming.context = &log;
        streaming.rowSource = fillRow;
        SaveCells streamCells;
        ASSERT_EQ(streamCells.begin(streaming), ResultOk);
        EXPECT_EQ(kernelGetRow(&streaming.bitmap, streamCells.conversion, streamCells.rowBuffer, 1, 1, 0, 0, 0,
                               streamCells.colorInfo),
                  c.result);
        EXPECT_EQ(log.indexes, std::vector<int32_t>{1});
        // Checked for failing answers as well: the source writes straight into the row buffer, so
        // its bytes are there whatever it returns.
        EXPECT_EQ(streamCells.rowBuffer[0], 16);
        EXPECT_EQ(streamCells.rowBuffer[1], 17);
        streamCells.end(streaming);
    }

    // Rows from nowhere: the save is refused at its begin, before the filter
    // opens (and truncates) its file; a source taken away after the begin
    // is refused at the row.
    KernelBitmap nowhere;
    ASSERT_EQ(kernelBitmapInit(&nowhere, 12, 2, 0), ResultOk);
    SaveCells nowhereCells;
    EXPECT_EQ(nowhereCells.begin(nowhere), ErrorBadFormat);
    EXPECT_EQ(kernelLastRefusal(), KernelRuleNoRows);
    EXPECT_EQ(nowhereCells.conversion, nullptr);
    nowhere.rowSource = unusedRows;
    ASSERT_EQ(nowhereCells.begin(nowhere), ResultOk);
    nowhere.rowSource = nullptr;
    EXPECT_EQ(kernelGetRow(&nowhere.bitmap, nowhereCells.conversion, nowhereCells.rowBuffer, 0, 1, 0, 0, 0,
                           nowhereCells.colorInfo),
              ErrorBadFormat);
    nowhereCells.end(nowhere);
}

// A host that widens the Bitmap after its rows or the save's row buffer
// were sized gets a refusal, not a write past their end.
TEST_F(KernelTest, WidthChangedAfterSetupIsRefused) {
    uint8_t row[16] = {};
    // What counts is the bytes a row needs, not the width itself. From 32 to 25 pixels both need 4
    // bytes and pass; 33 needs 5 and is refused. From 8 to 64 the need grows to 8 bytes, against a
    // stride of 4 and a row buffer of 1.
    const struct {
        uint32_t initialWidth;
        uint32_t laterWidth;
        int32_t result;
    } cases[] = {{32, 32, ResultOk}, {32, 25, ResultOk}, {32, 33, ErrorBadFormat}, {8, 64, ErrorBadFormat}};
    for (const auto& c : cases) {
        KernelBitmap memory;
        ASSERT_EQ(kernelBitmapInit(&memory, c.initialWidth, 2, 1), ResultOk);
        memory.bitmap.width = c.laterWidth;
        EXPECT_EQ(kernelRowCallback(0, &memory.bitmap, row, 3, 0, 1, 0), c.result) << c.laterWidth;

        // The first width has to be back before the begin, or the row buffer would be sized for
        // the later one and the fetch below would have nothing to refuse.
        memory.bitmap.width = c.initialWidth;
        SaveCells cells;
        ASSERT_EQ(cells.begin(memory), ResultOk);
        memory.bitmap.width = c.laterWidth;
        EXPECT_EQ(kernelGetRow(&memory.bitmap, cells.conversion, cells.rowBuffer, 0, 1, 0, 0, 0, cells.colorInfo),
                  c.result)
            << c.laterWidth;
        cells.end(memory);
        kernelBitmapRelease(&memory);
    }
}

// ---- Requests ----------------------------------------------------------------------

TEST_F(KernelTest, PrepareRequestsFillOnlyTheirFields) {
    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, 8, 1, 0), ResultOk);
    const char* name = "name.wbmp";

    LoadRequest load;
    // Filled with rubbish first, so that a field the function forgets to set shows up in the
    // comparison.
    memset(&load, 0xC3, sizeof load);
    kernelPrepareLoadRequest(&load, name, &bitmap);
    // Compares pointers, not text: the request borrows the caller's name, which must therefore
    // outlive it.
    EXPECT_EQ(load.fileName, name);
    EXPECT_EQ(load.bitmap, &bitmap.bitmap);
    EXPECT_EQ(load.rowCallback, &kernelRowCallback);
    LoadRequest loadExpected;
    memset(&loadExpected, 0, sizeof loadExpected);
    loadExpected.fileName = name;
    loadExpected.bitmap = &bitmap.bitmap;
    loadExpected.rowCallback = kernelRowCallback;
    // Compares the raw bytes, padding included, so the function has to clear the whole structure
    // before setting its fields. A new field that it sets must be added to the expected copy as
    // well.
    EXPECT_EQ(memcmp(&load, &loadExpected, sizeof load), 0);

    SaveRequest save;
    memset(&save, 0xC3, sizeof save);
    kernelPrepareSaveRequest(&save, name, &bitmap);
    SaveRequest saveExpected;
    memset(&saveExpected, 0, sizeof saveExpected);
    saveExpected.fileName = name;
    saveExpected.bitmap = &bitmap.bitmap;
    saveExpected.bitsPerPixel = 1;
    saveExpected.beginCallback = kernelBeginSave;
    saveExpected.endCallback = kernelEndSave;
    saveExpected.getRowCallback = kernelGetRow;
    EXPECT_EQ(memcmp(&save, &saveExpected, sizeof save), 0);
}

}  // namespace
}  // namespace kerneltest
