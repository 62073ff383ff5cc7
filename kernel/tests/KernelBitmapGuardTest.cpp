// SPDX-License-Identifier: MIT
// The kernel's bitmap guard: its bitmap operations and callbacks change only
// a bitmap that kernelBitmapInit prepared, never read or write beyond any
// other Bitmap record, and never reach rows beyond the prepared height.
// Called directly and through the shared filter, loaded with dlopen as a
// host loads it.
//
// Records under test sit in blocks of exactly their size (AddressSanitizer
// catches a byte past them) or just before a guard area (any build sees a
// write into it).
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "KernelFilterEntries.h"
#include "KernelTestFiles.h"

// A case asks for rows no memory holds and expects ErrorNoMemory; under the
// sanitizers' allocators that needs this option.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace kerneltest {
namespace {

const uint8_t kGuardByte = 0xC3;

// A block of exactly `bytes` bytes, every byte kGuardByte, freed with free().
struct ExactBlock {
    explicit ExactBlock(size_t bytes) : size(bytes), data(static_cast<uint8_t*>(malloc(bytes))) {
        memset(data, kGuardByte, size);
    }
    ~ExactBlock() { free(data); }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;

    size_t size;
    uint8_t* data;
};

// A Bitmap that the kernel did not prepare, in one of the forms a host may
// hand over, with a guard area behind it. The record's bytes are kept to
// check that nothing wrote them.
struct Unprepared {
    std::string name;
    ExactBlock block;      // the Bitmap record and, for a KernelBitmap, the rest of it
    size_t recordBytes;    // sizeof(Bitmap) or sizeof(KernelBitmap)
    Bytes recordBefore;
    KernelBitmap original; // a prepared record the copies are made from (rows in memory)
    Bytes originalRows;

    Unprepared(std::string kind, size_t guardBytes, size_t record)
        : name(std::move(kind)), block(record + guardBytes), recordBytes(record) {}

    Bitmap* bitmap() { return reinterpret_cast<Bitmap*>(block.data); }
    KernelBitmap* kernel() { return reinterpret_cast<KernelBitmap*>(block.data); }
    void keep() { recordBefore.assign(block.data, block.data + recordBytes); }
    bool recordIntact() const { return Bytes(block.data, block.data + recordBytes) == recordBefore; }
    bool guardIntact() const {
        for (size_t i = recordBytes; i < block.size; ++i) {
            if (block.data[i] != kGuardByte) return false;
        }
        return true;
    }
    bool originalIntact() {
        return original.pixels == nullptr ||
               Bytes(original.pixels, original.pixels + originalRows.size()) == originalRows;
    }
};

// The forms: a plain Bitmap of exactly its size; the same with a guard
// area behind it; a Bitmap record copied from a prepared one (its mark
// names another address); a whole KernelBitmap copied from a prepared one;
// a KernelBitmap after kernelBitmapRelease; a KernelBitmap never prepared;
// a plain Bitmap made (cleared, as a host makes one) where a prepared
// record was never released; a plain Bitmap carrying the bytes of a
// prepared record's Bitmap, mark included, put back at the same address
// after its release.
enum class Form {
    PlainExact,
    PlainGuarded,
    CopiedRecord,
    CopiedKernelBitmap,
    Released,
    NeverPrepared,
    PlainOverUnreleased,
    ReleasedMarkRestored
};

std::unique_ptr<Unprepared> makeUnprepared(Form form, uint32_t layout) {
    const uint32_t width = 20;
    const int32_t height = 3;
    std::unique_ptr<Unprepared> made;
    auto prepareOriginal = [&](Unprepared& u) {
        EXPECT_EQ(kernelBitmapInit(&u.original, width, height, 1), ResultOk);
        for (int32_t i = 0; i < u.original.stride * height; ++i) u.original.pixels[i] = static_cast<uint8_t>(i + 1);
        u.originalRows.assign(u.original.pixels, u.original.pixels + u.original.stride * height);
        u.original.bitmap.layout = layout;
    };
    switch (form) {
        case Form::PlainExact:
        case Form::PlainGuarded: {
            made.reset(new Unprepared(form == Form::PlainExact ? "plain Bitmap" : "plain Bitmap with a guard",
                                      form == Form::PlainExact ? 0 : sizeof(KernelBitmap), sizeof(Bitmap)));
            memset(&made->original, 0, sizeof made->original);
            memset(made->bitmap(), 0, sizeof(Bitmap));
            made->bitmap()->width = width;
            made->bitmap()->height = height;
            made->bitmap()->layout = layout;
            break;
        }
        case Form::CopiedRecord:
            made.reset(new Unprepared("Bitmap record copied from a prepared one", 0, sizeof(Bitmap)));
            prepareOriginal(*made);
            memcpy(made->bitmap(), &made->original.bitmap, sizeof(Bitmap));
            break;
        case Form::CopiedKernelBitmap:
            made.reset(new Unprepared("KernelBitmap copied from a prepared one", 0, sizeof(KernelBitmap)));
            prepareOriginal(*made);
            memcpy(made->kernel(), &made->original, sizeof(KernelBitmap));
            break;
        case Form::Released:
            made.reset(new Unprepared("released KernelBitmap", 0, sizeof(KernelBitmap)));
            memset(&made->original, 0, sizeof made->original);
            EXPECT_EQ(kernelBitmapInit(made->kernel(), width, height, 1), ResultOk);
            kernelBitmapRelease(made->kernel());
            made->bitmap()->layout = layout;
            break;
        case Form::PlainOverUnreleased:
            made.reset(new Unprepared("plain Bitmap where a prepared record was never released",
                                      sizeof(KernelBitmap) - sizeof(Bitmap), sizeof(Bitmap)));
            memset(&made->original, 0, sizeof made->original);
            // Without rows, so that the record never released leaks nothing.
            EXPECT_EQ(kernelBitmapInit(made->kernel(), width, height, 0), ResultOk);
            memset(made->block.data, kGuardByte, made->block.size);
            memset(made->bitmap(), 0, sizeof(Bitmap));
            made->bitmap()->width = width;
            made->bitmap()->height = height;
            made->bitmap()->layout = layout;
            break;
        case Form::ReleasedMarkRestored: {
            made.reset(new Unprepared("plain Bitmap with the bytes of a released record's Bitmap",
                                      sizeof(KernelBitmap) - sizeof(Bitmap), sizeof(Bitmap)));
            memset(&made->original, 0, sizeof made->original);
            EXPECT_EQ(kernelBitmapInit(made->kernel(), width, height, 0), ResultOk);
            Bitmap kept;
            memcpy(&kept, made->bitmap(), sizeof kept);
            kernelBitmapRelease(made->kernel());
            memset(made->block.data, kGuardByte, made->block.size);
            memcpy(made->bitmap(), &kept, sizeof kept);
            made->bitmap()->layout = layout;
            break;
        }
        case Form::NeverPrepared:
            made.reset(new Unprepared("KernelBitmap never prepared", 0, sizeof(KernelBitmap)));
            memset(&made->original, 0, sizeof made->original);
            memset(made->kernel(), 0, sizeof(KernelBitmap));
            made->bitmap()->width = width;
            made->bitmap()->height = height;
            made->bitmap()->layout = layout;
            break;
    }
    made->keep();
    return made;
}

const Form kForms[] = {Form::PlainExact,    Form::PlainGuarded,        Form::CopiedRecord,
                       Form::CopiedKernelBitmap, Form::Released,   Form::NeverPrepared,
                       Form::PlainOverUnreleased, Form::ReleasedMarkRestored};

class BitmapGuard : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_TRUE(filter().problem.empty()) << filter().problem;
    }
};

// Each entry point, on each form: ErrorBadFormat (or null, or nothing
// done), and neither the record, the guard behind it, nor the rows of the
// prepared record it was copied from changed.
TEST_F(BitmapGuard, EntryPointsRefuseABitmapThatWasNotPrepared) {
    const uint8_t table[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    uint8_t row[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    uint8_t rowBuffer[8];
    struct EntryPoint {
        const char* name;
        std::function<int32_t(Bitmap*)> call;
        int32_t result;
    };
    const EntryPoint entryPoints[] = {
        {"hostSetPalette", [&](Bitmap* b) { return hostSetPalette(b, table, 2); }, ErrorBadFormat},
        {"hostSetPalette of 256 entries",
         [&](Bitmap* b) {
             static const uint8_t large[256 * 4] = {};
             return hostSetPalette(b, large, 256);
         },
         ErrorBadFormat},
        {"hostAdjustBitmap", [](Bitmap* b) { return hostAdjustBitmap(0, b, b->firstWord, 1); }, ErrorBadFormat},
        {"kernelRowCallback", [&](Bitmap* b) { return kernelRowCallback(0, b, row, RowFlagsAlways, 1, 1, 0); },
         ErrorBadFormat},
        {"kernelBeginSave",
         [](Bitmap* b) {
             void* conversion = nullptr;
             uint8_t* buffer = nullptr;
             uint8_t* colorInfo = nullptr;
             uint32_t passValue1 = 0;
             const int32_t result = kernelBeginSave(b, &conversion, 1, &passValue1, &buffer, 1, 0, 0, &colorInfo);
             EXPECT_EQ(conversion, nullptr);
             EXPECT_EQ(buffer, nullptr);
             EXPECT_EQ(colorInfo, nullptr);
             return result;
         },
         ErrorBadFormat},
        {"kernelGetRow",
         [&](Bitmap* b) {
             memset(rowBuffer, 0xEE, sizeof rowBuffer);
             const int32_t result = kernelGetRow(b, nullptr, rowBuffer, 1, 1, 0, 0, 0, nullptr);
             for (uint8_t byte : rowBuffer) EXPECT_EQ(byte, 0xEE) << "the row buffer was written";
             return result;
         },
         ErrorBadFormat},
        {"kernelBitmapIsPrepared", [](Bitmap* b) { return kernelBitmapIsPrepared(b); }, 0},
        {"kernelBitmapOf", [](Bitmap* b) { return kernelBitmapOf(b) == nullptr ? 0 : 1; }, 0},
    };
    for (const Form form : kForms) {
        for (const EntryPoint& entry : entryPoints) {
            const auto u = makeUnprepared(form, 0);
            EXPECT_EQ(entry.call(u->bitmap()), entry.result) << entry.name << " on a " << u->name;
            EXPECT_TRUE(u->recordIntact()) << entry.name << " wrote the record of a " << u->name;
            EXPECT_TRUE(u->guardIntact()) << entry.name << " wrote past a " << u->name;
            EXPECT_TRUE(u->originalIntact()) << entry.name << " changed the rows behind a " << u->name;
            kernelBitmapRelease(&u->original);
        }
    }
}

// The helpers that take a KernelBitmap: nothing from a record that is not
// prepared, and a release of a copy leaves the original's rows alone.
TEST_F(BitmapGuard, KernelBitmapHelpersIgnoreARecordThatIsNotPrepared) {
    for (const Form form : {Form::CopiedKernelBitmap, Form::Released, Form::NeverPrepared}) {
        const auto u = makeUnprepared(form, 0);
        EXPECT_EQ(kernelBitmapRow(u->kernel(), 0), nullptr) << u->name;
        EXPECT_EQ(kernelBitmapOneIsBlack(u->kernel()), 0) << u->name;
        const int64_t blocks = kernelLiveBlockCount();
        kernelBitmapRelease(u->kernel());
        EXPECT_EQ(kernelLiveBlockCount(), blocks) << "a release of a " << u->name << " freed rows";
        EXPECT_TRUE(u->recordIntact()) << u->name;
        EXPECT_TRUE(u->originalIntact()) << u->name;
        if (u->original.pixels != nullptr) {
            EXPECT_EQ(kernelBitmapRow(&u->original, 2), u->original.pixels + 2 * u->original.stride)
                << "the original stays usable";
        }
        kernelBitmapRelease(&u->original);
    }
}

TEST_F(BitmapGuard, PreparedUntilReleased) {
    KernelBitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    EXPECT_EQ(kernelBitmapIsPrepared(&bitmap.bitmap), 0);
    EXPECT_EQ(kernelBitmapIsPrepared(nullptr), 0);
    for (const int32_t withPixels : {0, 1}) {
        ASSERT_EQ(kernelBitmapInit(&bitmap, 16, 2, withPixels), ResultOk);
        EXPECT_EQ(kernelBitmapIsPrepared(&bitmap.bitmap), 1);
        EXPECT_EQ(kernelBitmapOf(&bitmap.bitmap), &bitmap);
        // The host's own fields do not hold the mark.
        bitmap.bitmap.firstWord = 0xFFFFFFFFu;
        bitmap.bitmap.width = 8;
        bitmap.bitmap.height = 1;
        bitmap.bitmap.layout = 7;
        EXPECT_EQ(kernelBitmapIsPrepared(&bitmap.bitmap), 1);
        kernelBitmapRelease(&bitmap);
        EXPECT_EQ(kernelBitmapIsPrepared(&bitmap.bitmap), 0);
        EXPECT_EQ(kernelBitmapOf(&bitmap.bitmap), nullptr);
    }
    // A failed init leaves nothing prepared.
    ASSERT_EQ(kernelBitmapInit(&bitmap, 0xFFFFFFFFu, INT32_MAX, 1), ErrorNoMemory);
    EXPECT_EQ(kernelBitmapIsPrepared(&bitmap.bitmap), 0);
    EXPECT_EQ(hostSetPalette(&bitmap.bitmap, nullptr, 0), ErrorBadFormat);
}

// The kernel knows 65,536 prepared records at once: one more is refused
// with ErrorNoMemory and left unprepared, and a release makes room again.
TEST_F(BitmapGuard, PreparedRecordsAreCountedAndTheirRoomComesBack) {
    std::vector<KernelBitmap> records(65537);
    size_t prepared = 0;
    while (prepared < records.size() && kernelBitmapInit(&records[prepared], 8, 1, 0) == ResultOk) ++prepared;
    // Other tests of this program leave a few records never released (their
    // memory reused as a plain Bitmap): those hold their room for good.
    EXPECT_LE(prepared, 65536u);
    EXPECT_GE(prepared, 65536u - 64);
    ASSERT_LT(prepared, records.size());
    EXPECT_EQ(kernelBitmapIsPrepared(&records[prepared].bitmap), 0);
    // Every record that the init took is prepared indeed.
    size_t notPrepared = 0;
    for (size_t i = 0; i < prepared; ++i) notPrepared += kernelBitmapIsPrepared(&records[i].bitmap) == 1 ? 0 : 1;
    EXPECT_EQ(notPrepared, 0u);
    kernelBitmapRelease(&records[100]);
    EXPECT_EQ(kernelBitmapInit(&records.back(), 8, 1, 0), ResultOk) << "no room after a release";
    EXPECT_EQ(kernelBitmapIsPrepared(&records.back().bitmap), 1);
    EXPECT_EQ(kernelBitmapIsPrepared(&records[100].bitmap), 0);
    for (KernelBitmap& record : records) kernelBitmapRelease(&record);
}

// The filter's load and save with a Bitmap that was not prepared: the
// documented failure, no write past the record, no file made or changed,
// nothing left open or allocated (the fixture checks).
TEST_F(BitmapGuard, FilterLoadAndSaveRefuseABitmapThatWasNotPrepared) {
    const std::string input = dir.file("in.wbmp");
    // 20 x 3, header in the filter's own form.
    const Bytes file = {0x00, 0x00, 0x80, 0x14, 0x80, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(writeFile(input, file));
    const std::string existing = dir.file("existing.wbmp");
    const Bytes old = patternBytes(40, 3);
    ASSERT_TRUE(writeFile(existing, old));

    for (const Form form : kForms) {
        for (const uint32_t layout : {1u, 0u}) {
            const auto u = makeUnprepared(form, layout);
            LoadRequest load;
            memset(&load, 0, sizeof load);
            load.fileName = input.c_str();
            load.bitmap = u->bitmap();
            load.rowCallback = kernelRowCallback;
            EXPECT_EQ(filter().load(&load), ErrorBadFormat) << "load into a " << u->name;
            EXPECT_TRUE(u->recordIntact()) << "load into a " << u->name;
            EXPECT_TRUE(u->guardIntact()) << "load into a " << u->name;
            EXPECT_TRUE(u->originalIntact()) << "load into a " << u->name;

            for (const std::string& target : {dir.file("new.wbmp"), existing}) {
                SaveRequest save;
                memset(&save, 0, sizeof save);
                save.fileName = target.c_str();
                save.bitmap = u->bitmap();
                save.bitsPerPixel = 1;
                save.beginCallback = kernelBeginSave;
                save.endCallback = kernelEndSave;
                save.getRowCallback = kernelGetRow;
                EXPECT_EQ(filter().save(&save), ErrorBadFormat) << "save of a " << u->name << " layout " << layout;
                EXPECT_TRUE(u->recordIntact()) << "save of a " << u->name << " layout " << layout;
                EXPECT_TRUE(u->guardIntact()) << "save of a " << u->name;
                EXPECT_TRUE(u->originalIntact()) << "save of a " << u->name;
            }
            EXPECT_FALSE(fileExists(dir.file("new.wbmp"))) << "save of a " << u->name;
            EXPECT_EQ(readFile(existing), old) << "save of a " << u->name;
            kernelBitmapRelease(&u->original);
        }
    }
}

// ---- Grown height -----------------------------------------------------------------

// A prepared bitmap of 3 rows, in memory or streamed, whose height a host
// raised afterwards. Rows in memory sit in a block of exactly 3 rows.
struct Grown {
    KernelBitmap bitmap;
    std::vector<int32_t> sunk;     // row indexes the sink received
    std::vector<int32_t> sourced;  // row indexes the source was asked for
    Bytes rowsBefore;

    static int32_t sink(void* context, int32_t rowIndex, const uint8_t*, int32_t) {
        static_cast<Grown*>(context)->sunk.push_back(rowIndex);
        return ResultOk;
    }
    static int32_t source(void* context, int32_t rowIndex, uint8_t* row, int32_t rowBytes) {
        static_cast<Grown*>(context)->sourced.push_back(rowIndex);
        memset(row, 0x11, static_cast<size_t>(rowBytes));
        return ResultOk;
    }

    Grown(bool inMemory, int32_t laterHeight) {
        EXPECT_EQ(kernelBitmapInit(&bitmap, 24, 3, inMemory ? 1 : 0), ResultOk);
        if (inMemory) {
            for (int32_t i = 0; i < bitmap.stride * 3; ++i) bitmap.pixels[i] = static_cast<uint8_t>(i + 1);
            rowsBefore.assign(bitmap.pixels, bitmap.pixels + bitmap.stride * 3);
        } else {
            bitmap.context = this;
            bitmap.rowSink = sink;
            bitmap.rowSource = source;
        }
        bitmap.bitmap.height = laterHeight;
    }
    ~Grown() { kernelBitmapRelease(&bitmap); }
    bool rowsIntact() const {
        return bitmap.pixels == nullptr || Bytes(bitmap.pixels, bitmap.pixels + bitmap.stride * 3) == rowsBefore;
    }
};

TEST_F(BitmapGuard, RowsBeyondThePreparedHeightAreRefused) {
    uint8_t row[3] = {0xAA, 0xBB, 0xCC};
    for (const bool inMemory : {true, false}) {
        for (const int32_t laterHeight : {4, 5, 1000, INT32_MAX}) {
            const std::string what = std::string(inMemory ? "rows in memory" : "streamed") + ", height 3 grown to " +
                                     std::to_string(laterHeight);
            {
                Grown g(inMemory, laterHeight);
                for (const int32_t index : {3, 4, laterHeight - 1}) {
                    EXPECT_EQ(kernelRowCallback(0, &g.bitmap.bitmap, row, RowFlagsAlways, index, 1, 0), ErrorBadFormat)
                        << what << ", row " << index;
                    EXPECT_EQ(kernelBitmapRow(&g.bitmap, index), nullptr) << what;
                }
                EXPECT_TRUE(g.sunk.empty()) << what;
                EXPECT_TRUE(g.rowsIntact()) << what;
                // The prepared rows still take their rows.
                EXPECT_EQ(kernelRowCallback(0, &g.bitmap.bitmap, row, RowFlagsAlways, 2, 1, 0), ResultOk) << what;
                if (inMemory) {
                    EXPECT_EQ(Bytes(kernelBitmapRow(&g.bitmap, 2), kernelBitmapRow(&g.bitmap, 2) + 3),
                              (Bytes{0xAA, 0xBB, 0xCC}));
                }
            }
            {
                Grown g(inMemory, laterHeight);
                g.bitmap.bitmap.layout = 0;
                EXPECT_EQ(hostAdjustBitmap(0, &g.bitmap.bitmap, 0, 1), ErrorBadFormat) << what;
                EXPECT_EQ(g.bitmap.bitmap.layout, 0u) << what;
                EXPECT_TRUE(g.rowsIntact()) << what << ": rows were flipped";
            }
            {
                Grown g(inMemory, laterHeight);
                void* conversion = nullptr;
                uint8_t* buffer = nullptr;
                uint8_t* colorInfo = nullptr;
                uint32_t passValue1 = 0;
                EXPECT_EQ(kernelBeginSave(&g.bitmap.bitmap, &conversion, 1, &passValue1, &buffer, 1, 0, 0, &colorInfo),
                          ErrorBadFormat)
                    << what;
                EXPECT_EQ(conversion, nullptr);
                EXPECT_EQ(buffer, nullptr);
                EXPECT_EQ(colorInfo, nullptr);
                // Grown after the save began: each row beyond is refused.
                g.bitmap.bitmap.height = 3;
                ASSERT_EQ(kernelBeginSave(&g.bitmap.bitmap, &conversion, 1, &passValue1, &buffer, 1, 0, 0, &colorInfo),
                          ResultOk);
                g.bitmap.bitmap.height = laterHeight;
                for (const int32_t index : {3, laterHeight - 1}) {
                    EXPECT_EQ(kernelGetRow(&g.bitmap.bitmap, conversion, buffer, index, 1, 0, 0, 0, colorInfo),
                              ErrorBadFormat)
                        << what << ", row " << index;
                }
                EXPECT_EQ(kernelGetRow(&g.bitmap.bitmap, conversion, buffer, 2, 1, 0, 0, 0, colorInfo), ResultOk) << what;
                EXPECT_EQ(g.sourced, inMemory ? std::vector<int32_t>{} : std::vector<int32_t>{2}) << what;
                EXPECT_EQ(kernelEndSave(&g.bitmap.bitmap, &conversion, &passValue1, &buffer, &colorInfo), ResultOk);
            }
        }
    }
}

// A shrunk height is no misuse: only the rows it covers are flipped.
TEST_F(BitmapGuard, AdjustFlipsOnlyTheCurrentRows) {
    Grown g(true, 2);
    g.bitmap.bitmap.layout = 0;
    ASSERT_EQ(hostAdjustBitmap(0, &g.bitmap.bitmap, 0, 1), ResultOk);
    const size_t stride = static_cast<size_t>(g.bitmap.stride);
    EXPECT_EQ(Bytes(g.bitmap.pixels, g.bitmap.pixels + stride),
              Bytes(g.rowsBefore.begin() + stride, g.rowsBefore.begin() + 2 * stride));
    EXPECT_EQ(Bytes(g.bitmap.pixels + stride, g.bitmap.pixels + 2 * stride),
              Bytes(g.rowsBefore.begin(), g.rowsBefore.begin() + stride));
    EXPECT_EQ(Bytes(g.bitmap.pixels + 2 * stride, g.bitmap.pixels + 3 * stride),
              Bytes(g.rowsBefore.begin() + 2 * stride, g.rowsBefore.end()));
}

// Through the filter: a load of a 4-row file into a bitmap prepared for 3
// and raised to 4 gets the 3 rows and the refusal; a save of it creates no
// file.
TEST_F(BitmapGuard, FilterWithAGrownHeight) {
    const std::string input = dir.file("four.wbmp");
    const Bytes rows = {0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42};
    Bytes file = {0x00, 0x00, 0x80, 0x18, 0x80, 0x04};
    file.insert(file.end(), rows.begin(), rows.end());
    ASSERT_TRUE(writeFile(input, file));
    for (const bool inMemory : {true, false}) {
        const char* what = inMemory ? "rows in memory" : "streamed";
        {
            Grown g(inMemory, 4);
            LoadRequest load;
            kernelPrepareLoadRequest(&load, input.c_str(), &g.bitmap);
            EXPECT_EQ(filter().load(&load), ErrorBadFormat) << what;
            if (inMemory) {
                for (int32_t r = 0; r < 3; ++r) {
                    EXPECT_EQ(Bytes(kernelBitmapRow(&g.bitmap, r), kernelBitmapRow(&g.bitmap, r) + 3),
                              Bytes(rows.begin() + 3 * r, rows.begin() + 3 * r + 3))
                        << what << " row " << r;
                }
            } else {
                EXPECT_EQ(g.sunk, (std::vector<int32_t>{0, 1, 2})) << what;
            }
        }
        for (const uint32_t layout : {1u, 0u}) {
            Grown g(inMemory, 4);
            g.bitmap.bitmap.layout = layout;
            const std::string output = dir.file("out.wbmp");
            SaveRequest save;
            kernelPrepareSaveRequest(&save, output.c_str(), &g.bitmap);
            EXPECT_EQ(filter().save(&save), ErrorBadFormat) << what << " layout " << layout;
            EXPECT_FALSE(fileExists(output)) << what << " layout " << layout;
            EXPECT_TRUE(g.rowsIntact()) << what << " layout " << layout;
            EXPECT_TRUE(g.sourced.empty()) << what;
        }
    }
}

}  // namespace
}  // namespace kerneltest
