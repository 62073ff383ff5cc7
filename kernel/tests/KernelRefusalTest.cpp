// SPDX-License-Identifier: MIT
// The record of the kernel's refusals: each misuse a host makes, through
// the shared filter as a host loads it, names the rule it broke, while a
// bad file and a success name none; the record is per thread and starts
// afresh with each prepared request.
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

#include "KernelFilterEntries.h"
#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// Fixture that gives every test a valid small input file, an output path and two helpers that send
// a request through the loaded filter. The tests read the refusal record after a helper returns,
// so whatever runs in between, such as releasing a bitmap or forgetting a name, must itself
// succeed: a success leaves the record alone, while a second refusal would replace the one under
// test.
class KernelRefusal : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // filter that did not load.
        ASSERT_EQ(filter().problem, "");
        input = dir.path() + "/in.wbmp";
        output = dir.path() + "/out.wbmp";
        // Eight one-bit pixels fill one byte, so the four bytes are the four rows. Cases that use
        // an 8 x 4 bitmap therefore match the file, and its size cannot be what gets them refused.
        ASSERT_TRUE(writeFile(input, wbmpFile(8, 4, Bytes{0x11, 0x22, 0x33, 0x44})));
    }

    // Preparing the request also clears this thread's record. `instead` is put in afterwards, so
    // the request is complete except that its bitmap never went through kernelBitmapInit; those
    // callers pass a null `bitmap`.
    int32_t load(const char* name, KernelBitmap* bitmap, Bitmap* instead = nullptr) {
        LoadRequest request;
        kernelPrepareLoadRequest(&request, name, bitmap);
        if (instead != nullptr) request.bitmap = instead;
        return filter().load(&request);
    }
    // Counterpart of load for writing, with the same late swap of the bitmap.
    int32_t save(const char* name, KernelBitmap* bitmap, Bitmap* instead = nullptr) {
        SaveRequest request;
        kernelPrepareSaveRequest(&request, name, bitmap);
        if (instead != nullptr) request.bitmap = instead;
        return filter().save(&request);
    }

    std::string input;
    std::string output;
};

TEST_F(KernelRefusal, EveryMisuseNamesItsRuleAndABadFileNone) {
    const Bytes old = {'O', 'L', 'D'};
    // One misuse with the return code and the rule it must leave. Several rules share
    // ErrorBadFormat, so the code alone does not tell them apart. `run` is only called in the loop
    // below, after the record has been cleared.
    struct Case {
        const char* what;
        std::function<int32_t()> run;
        int32_t result;
        int32_t rule;
        bool saves;  // the old output must stay as it was
    };
    const Case cases[] = {
        {"a plain Bitmap",
         [&] {
             Bitmap plain = {};
             plain.width = 8;
             plain.height = 4;
             plain.layout = 1;
             return load(input.c_str(), nullptr, &plain);
         },
         ErrorBadFormat, KernelRuleNotPrepared, false},
        {"a copied KernelBitmap",
         [&] {
             KernelBitmap original;
             kernelBitmapInit(&original, 8, 4, 1);
             // A member-wise copy has the same field values as the original, yet counts as not
             // prepared. Only the original is released, since releasing a copy does nothing but
             // record a refusal.
             KernelBitmap copy = original;
             const int32_t result = load(input.c_str(), &copy);
             kernelBitmapRelease(&original);
             return result;
         },
         ErrorBadFormat, KernelRuleNotPrepared, false},
        {"no rows and no row sink",
         [&] {
             KernelBitmap streaming;
             // The last argument 0 asks for no row memory, and no rowSink is set afterwards, so
             // the load would have nowhere to put a row.
             kernelBitmapInit(&streaming, 8, 4, 0);
             const int32_t result = load(input.c_str(), &streaming);
             kernelBitmapRelease(&streaming);
             return result;
         },
         ErrorBadFormat, KernelRuleNoRows, false},
        {"a width raised after kernelBitmapInit",
         [&] {
             KernelBitmap bitmap;
             kernelBitmapInit(&bitmap, 8, 4, 1);
             // Only the field changes, not the memory: a row of 64 one-bit pixels needs 8 bytes,
             // where one of 8 pixels needs 1.
             bitmap.bitmap.width = 64;
             const int32_t result = load(input.c_str(), &bitmap);
             kernelBitmapRelease(&bitmap);
             return result;
         },
         ErrorBadFormat, KernelRuleWidthRaised, false},
        {"a height raised after kernelBitmapInit",
         [&] {
             KernelBitmap bitmap;
             // Prepared for two rows and then raised to the file's four, so rows 2 and 3 would lie
             // beyond what was prepared.
             kernelBitmapInit(&bitmap, 8, 2, 1);
             bitmap.bitmap.height = 4;
             const int32_t result = load(input.c_str(), &bitmap);
             kernelBitmapRelease(&bitmap);
             return result;
         },
         ErrorBadFormat, KernelRuleHeightRaised, false},
        {"a forgotten memory name",
         [&] {
             const Bytes bytes = readFile(input);
             char name[KernelNameBytes];
             kernelNameMemory(bytes.data(), bytes.size(), name);
             // The text stays in `name` after this, so the load receives a well-formed name that
             // no longer leads anywhere. That gives ErrorOpenRead, whereas forgetting such a name
             // again gives ErrorBadFormat.
             kernelForgetName(name);
             KernelBitmap bitmap;
             kernelBitmapInit(&bitmap, 8, 4, 1);
             const int32_t result = load(name, &bitmap);
             kernelBitmapRelease(&bitmap);
             return result;
         },
         ErrorOpenRead, KernelRuleUnknownName, false},
        {"a PNG file, no misuse",
         [&] {
             const std::string png = dir.path() + "/in.png";
             // The eight-byte PNG signature and the length of the first chunk. The result is the
             // same ErrorBadFormat as for many misuses, and only the empty record shows that the
             // file is at fault and not the host.
             writeFile(png, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});
             KernelBitmap bitmap;
             kernelBitmapInit(&bitmap, 8, 4, 1);
             const int32_t result = load(png.c_str(), &bitmap);
             kernelBitmapRelease(&bitmap);
             return result;
         },
         ErrorBadFormat, KernelRuleNone, false},
        {"a save without rows or row source",
         [&] {
             KernelBitmap streaming;
             kernelBitmapInit(&streaming, 8, 4, 0);
             const int32_t result = save(output.c_str(), &streaming);
             kernelBitmapRelease(&streaming);
             return result;
         },
         ErrorBadFormat, KernelRuleNoRows, true},
        {"a save of a height raised after kernelBitmapInit",
         [&] {
             KernelBitmap bitmap;
             kernelBitmapInit(&bitmap, 8, 2, 1);
             bitmap.bitmap.height = 4;
             const int32_t result = save(output.c_str(), &bitmap);
             kernelBitmapRelease(&bitmap);
             return result;
         },
         ErrorBadFormat, KernelRuleHeightRaised, true},
        {"a save of a plain Bitmap",
         [&] {
             Bitmap plain = {};
             plain.width = 8;
             plain.height = 4;
             plain.layout = 1;
             return save(output.c_str(), nullptr, &plain);
         },
         ErrorBadFormat, KernelRuleNotPrepared, true},
        {"a save into a memory name",
         [&] {
             const Bytes bytes = readFile(input);
             char name[KernelNameBytes];
             kernelNameMemory(bytes.data(), bytes.size(), name);
             KernelBitmap bitmap;
             kernelBitmapInit(&bitmap, 8, 4, 1);
             const int32_t result = save(name, &bitmap);
             kernelBitmapRelease(&bitmap);
             // Forgotten only after the save, so the name is still known when the save refuses it.
             // `bytes` outlives the name as well.
             kernelForgetName(name);
             return result;
         },
         ErrorOpenWrite, KernelRuleMemoryReadOnly, false},
        {"kernelEndWriteReport without a begin", [] { return static_cast<int32_t>(kernelEndWriteReport()); }, 0,
         KernelRuleUnpairedReport, false},
        {"kernelTakeMemorySink of a memory name",
         [&] {
             const uint8_t byte = 0;
             char name[KernelNameBytes];
             kernelNameMemory(&byte, 1, name);
             void* bytes = nullptr;
             size_t size = 0;
             const int32_t result = kernelTakeMemorySink(name, &bytes, &size);
             kernelForgetName(name);
             return result;
         },
         ErrorBadFormat, KernelRuleNotASink, false},
        {"kernelForgetName twice",
         [&] {
             char name[KernelNameBytes];
             kernelNameMemorySink(name);
             kernelForgetName(name);
             return kernelForgetName(name);
         },
         ErrorBadFormat, KernelRuleUnknownName, false},
        {"a colour table of 300 entries",
         [&] {
             KernelBitmap bitmap;
             kernelBitmapInit(&bitmap, 8, 4, 0);
             // The array really holds 300 entries of 4 bytes, 1200 in all, so the count passed
             // below is true and only its size can be refused.
             const uint8_t table[300 * 4] = {};
             const int32_t result = hostSetPalette(&bitmap.bitmap, table, 300);
             kernelBitmapRelease(&bitmap);
             return result;
         },
         ErrorBadFormat, KernelRulePaletteSize, false},
        {"a negative descriptor",
         [&] {
             char name[KernelNameBytes];
             return kernelNameDescriptor(-1, name);
         },
         ErrorBadFormat, KernelRuleBadDescriptor, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.saves) {
            // Written anew for each saving case, so a file damaged by one case cannot affect the
            // next.
            ASSERT_TRUE(writeFile(output, old));
        }
        // Needed for the cases that prepare no request, such as kernelEndWriteReport or
        // hostSetPalette: without it, a rule left by the case before could pass for theirs.
        kernelClearRefusal();
        EXPECT_EQ(c.run(), c.result);
        // kernelRefusalText returns null for KernelRuleNone, hence the substitute text in the
        // failure message.
        EXPECT_EQ(kernelLastRefusal(), c.rule) << (kernelRefusalText(kernelLastRefusal()) != nullptr
                                                       ? kernelRefusalText(kernelLastRefusal())
                                                       : "no rule");
        if (c.saves) {
            EXPECT_EQ(readFile(output), old) << "the old file was touched";
        }
    }
}

TEST_F(KernelRefusal, EveryRuleHasItsOwnSentence) {
    std::set<std::string> sentences;
    for (int32_t rule = KernelRuleNone + 1; rule < KernelRuleCount; ++rule) {
        const char* text = kernelRefusalText(rule);
        // Fatal because building a std::string from a null pointer is undefined.
        ASSERT_NE(text, nullptr) << rule;
        sentences.insert(text);
    }
    // The set drops duplicates, so two rules sharing a sentence would leave it one short. The
    // expected size relies on KernelRuleNone being 0 and the rules following it without gaps.
    EXPECT_EQ(sentences.size(), static_cast<size_t>(KernelRuleCount - 1));
    EXPECT_EQ(kernelRefusalText(KernelRuleNone), nullptr);
    EXPECT_EQ(kernelRefusalText(KernelRuleCount), nullptr);
    EXPECT_EQ(kernelRefusalText(-1), nullptr);
    EXPECT_NE(std::string(kernelRefusalText(KernelRuleNotPrepared)).find("copy"), std::string::npos);
}

// The record lasts until the next prepared request or clear, a success
// leaves it, and another thread has its own.
TEST_F(KernelRefusal, TheRecordIsPerThreadAndStartsWithEachRequest) {
    Bitmap plain = {};
    plain.width = 8;
    plain.height = 4;
    plain.layout = 1;
    ASSERT_EQ(load(input.c_str(), nullptr, &plain), ErrorBadFormat);
    ASSERT_EQ(kernelLastRefusal(), KernelRuleNotPrepared);
    EXPECT_EQ(kernelOpenHandleCount(), handlesAtStart);  // a success elsewhere leaves it
    EXPECT_EQ(kernelLastRefusal(), KernelRuleNotPrepared);

    // Starts at a value that is no rule, so the check below cannot pass unless the thread has
    // stored its reading.
    int32_t seenOnAnotherThread = -1;
    std::thread other([&] {
        seenOnAnotherThread = kernelLastRefusal();
        kernelEndWriteReport();  // a refusal of its own
    });
    // Joining first makes the thread's write visible here, and its own refusal has then happened
    // before this thread's record is checked again.
    other.join();
    EXPECT_EQ(seenOnAnotherThread, KernelRuleNone);
    EXPECT_EQ(kernelLastRefusal(), KernelRuleNotPrepared);

    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, 8, 4, 1), ResultOk);
    EXPECT_EQ(load(input.c_str(), &bitmap), ResultOk);
    EXPECT_EQ(kernelLastRefusal(), KernelRuleNone) << "the prepared request started afresh";
    KernelBitmap copy = bitmap;
    kernelBitmapRelease(&copy);  // does nothing, and says why
    EXPECT_EQ(kernelLastRefusal(), KernelRuleNotPrepared);
    EXPECT_EQ(kernelBitmapIsPrepared(&bitmap.bitmap), 1) << "the original still needs its release";
    kernelClearRefusal();
    EXPECT_EQ(kernelLastRefusal(), KernelRuleNone);
    kernelBitmapRelease(&bitmap);
}

// A load into a bitmap of another size than fltInfo reported is not
// refused, as WbmpKernel.h says: a lower or narrower one gets a cropped
// picture, a wider one black columns (index 0) beyond the file's width, a
// taller one ErrorRead after the file's rows.
TEST_F(KernelRefusal, ABitmapOfAnotherSizeGetsWhatTheTableSays) {
    // 16 x 3, rows AA BB, CC DD, EE FF.
    ASSERT_TRUE(writeFile(input, wbmpFile(16, 3, Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})));
    // `rows` needs one entry for each row of the bitmap, because the loop below indexes it up to
    // `height`. Each entry holds width / 8 bytes: 24 pixels give 3, the third being the black
    // columns.
    const struct {
        const char* what;
        uint32_t width;
        int32_t height;
        int32_t result;
        std::vector<Bytes> rows;
    } cases[] = {
        {"the reported size", 16, 3, ResultOk, {{0xAA, 0xBB}, {0xCC, 0xDD}, {0xEE, 0xFF}}},
        {"lower", 16, 2, ResultOk, {{0xAA, 0xBB}, {0xCC, 0xDD}}},
        {"narrower", 8, 3, ResultOk, {{0xAA}, {0xCC}, {0xEE}}},
        {"wider", 24, 3, ResultOk, {{0xAA, 0xBB, 0x00}, {0xCC, 0xDD, 0x00}, {0xEE, 0xFF, 0x00}}},
        {"taller", 16, 5, ErrorRead, {{0xAA, 0xBB}, {0xCC, 0xDD}, {0xEE, 0xFF}, {0x00, 0x00}, {0x00, 0x00}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, c.width, c.height, 1), ResultOk);
        EXPECT_EQ(load(input.c_str(), &bitmap), c.result);
        // Holds for the taller bitmap too: its ErrorRead tells of a file that ran out of rows, not
        // of a misuse.
        EXPECT_EQ(kernelLastRefusal(), KernelRuleNone);
        for (int32_t row = 0; row < c.height; ++row) {
            // Compares only the bytes that hold pixels, so the test does not depend on any padding
            // at the end of a row.
            const uint8_t* bytes = kernelBitmapRow(&bitmap, row);
            EXPECT_EQ(Bytes(bytes, bytes + c.rows[row].size()), c.rows[row]) << "row " << row;
        }
        kernelBitmapRelease(&bitmap);
    }
}

}  // namespace
}  // namespace kerneltest
