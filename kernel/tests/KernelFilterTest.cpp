// SPDX-License-Identifier: MIT
// The kernel and the real filter together: saves and loads of real files
// through the standard callbacks, with rows in memory and streamed, and
// the failures a real file system gives.
//
// The filter's entry points are either linked in (wbmpfilter_core) or, with
// WBMP_FILTER_LIBRARY defined, taken with dlopen from the shared filter,
// which then resolves its host* operations from this kernel.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "KernelFilterEntries.h"
#include "KernelTestFiles.h"

namespace kerneltest {
namespace {

// fltInfo as a host asks it: on a handle of the kernel's own, closed
// afterwards. A file that cannot be opened fails the test.
int32_t queryFile(const std::string& path, FileInfo* info) {
    // The path goes through the kernel's own open, so the filter sees the same kind of handle a
    // host would pass, not a raw descriptor.
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    if (handle < 0) {
        // The failure is recorded here because the return value may not show it: a caller that
        // only expects a result below 1 would be content with INT32_MIN.
        ADD_FAILURE() << "cannot open " << path;
        return INT32_MIN;
    }
    // Cleared first, so that a field the filter does not reach before it gives up reads as 0 and
    // not as stack contents.
    memset(info, 0, sizeof *info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = info;
    const int32_t result = filter().info(&query);
    // The filter leaves the handle open after a query, so whoever opened it closes it, whatever
    // the result was.
    hostClose(handle);
    return result;
}

// Base of the tests that call the filter. A fatal failure in SetUp makes GoogleTest skip the test
// body, so no test calls through a null entry point; the reason found while loading is printed
// instead.
class KernelWithFilter : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_TRUE(filter().problem.empty()) << filter().problem;
    }
};

// A memory bitmap of width x height with the given rows (ceil(width/8)
// bytes each).
void fillBitmap(KernelBitmap& bitmap, uint32_t width, const Bytes& rows) {
    // Rounds up to whole bytes: 12 pixels give (12 + 7) / 8 = 2.
    const size_t rowBytes = (width + 7) / 8;
    for (int32_t row = 0; row < bitmap.bitmap.height; ++row) {
        // Copied row by row because the two sides are spaced differently: rows is packed, while
        // rows in the bitmap lie a stride apart, a multiple of 4 bytes. rows must hold height *
        // rowBytes bytes.
        memcpy(kernelBitmapRow(&bitmap, row), rows.data() + row * rowBytes, rowBytes);
    }
}

// The reverse of fillBitmap: gathers the rows packed and drops the bytes between rowBytes and the
// stride, so the result compares directly with the rows of a file.
Bytes bitmapRows(KernelBitmap& bitmap) {
    const size_t rowBytes = (bitmap.bitmap.width + 7) / 8;
    Bytes rows;
    for (int32_t row = 0; row < bitmap.bitmap.height; ++row) {
        const uint8_t* bytes = kernelBitmapRow(&bitmap, row);
        rows.insert(rows.end(), bytes, bytes + rowBytes);
    }
    return rows;
}

TEST_F(KernelWithFilter, SavesTheExactBytes) {
    // Four bytes an entry: index 0 is black and index 1 is white, which is how WBMP reads its
    // bits. The other table swaps them.
    const uint8_t blackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    const uint8_t whiteBlack[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    // In each file 0x80 0x0C is the width 12 and 0x80 0x02 the height 2, in groups of seven bits
    // with the top bit meaning that more follow. With white first the pixel bytes are inverted
    // whole, so 0x01 becomes 0xFE, including the four padding bits past pixel 12.
    const struct {
        const uint8_t* table;
        uint32_t layout;
        Bytes file;
    } cases[] = {
        {blackWhite, 1, {0x00, 0x00, 0x80, 0x0C, 0x80, 0x02, 0x00, 0x01, 0x10, 0x11}},
        {whiteBlack, 1, {0x00, 0x00, 0x80, 0x0C, 0x80, 0x02, 0xFF, 0xFE, 0xEF, 0xEE}},
        // Bottom row first in memory: saved top row first.
        {blackWhite, 0, {0x00, 0x00, 0x80, 0x0C, 0x80, 0x02, 0x10, 0x11, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("out.wbmp");
        // A longer file there before must not leave its tail.
        ASSERT_TRUE(writeFile(path, patternBytes(100, 1)));
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 12, 2, 1), ResultOk);
        fillBitmap(bitmap, 12, {0x00, 0x01, 0x10, 0x11});
        ASSERT_EQ(hostSetPalette(&bitmap.bitmap, c.table, 2), ResultOk);
        // Set after the rows were filled, so nothing moves in memory and only the meaning changes:
        // with 0, row 0 is the bottom of the image and must come last in the file.
        bitmap.bitmap.layout = c.layout;
        SaveRequest request;
        kernelPrepareSaveRequest(&request, path.c_str(), &bitmap);
        EXPECT_EQ(filter().save(&request), ResultOk);
        // The whole file is compared, so anything left of the 100 bytes written before would show
        // after the ten expected ones.
        EXPECT_EQ(readFile(path), c.file);
        kernelBitmapRelease(&bitmap);
    }
}

struct RoundTrip {
    uint32_t width;
    int32_t height;
};

// GoogleTest finds this by argument lookup and prints a failing size as "7 x 3" instead of as raw
// bytes.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.width << " x " << c.height; }

class RoundTrips : public KernelWithFilter, public ::testing::WithParamInterface<RoundTrip> {};

// Save from memory, query, load into memory and through a sink: the same
// rows every way, and a file of exactly the WBMP layout.
TEST_P(RoundTrips, SaveQueryLoad) {
    const RoundTrip& c = GetParam();
    const size_t rowBytes = (c.width + 7) / 8;
    // The seed depends on both sides, so sizes get differing patterns: 7 x 3 uses 7 * 31 + 3 =
    // 220. Later comparisons are of whole bytes, so any padding bits the pattern sets must survive
    // as well.
    const Bytes rows = patternBytes(rowBytes * static_cast<size_t>(c.height), c.width * 31 + c.height);
    const std::string path = dir.file("image.wbmp");

    KernelBitmap source;
    ASSERT_EQ(kernelBitmapInit(&source, c.width, c.height, 1), ResultOk);
    fillBitmap(source, c.width, rows);
    SaveRequest save;
    kernelPrepareSaveRequest(&save, path.c_str(), &source);
    ASSERT_EQ(filter().save(&save), ResultOk);
    kernelBitmapRelease(&source);
    const Bytes file = readFile(path);
    // Fatal, because everything below reads this file back and would only repeat the failure.
    ASSERT_EQ(file, wbmpFile(c.width, static_cast<uint32_t>(c.height), rows, 2));

    // Opened here and not through queryFile, because the position of the handle after the query is
    // checked before it is closed.
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    FileInfo info;
    memset(&info, 0, sizeof info);
    query.handle = handle;
    query.fileInfo = &info;
    EXPECT_EQ(filter().info(&query), ResultOk);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, static_cast<uint32_t>(c.height));
    // The size of the rows in memory, padded to 4 bytes each, not that of the file: 100 x 5 gives
    // (100 + 31) / 32 * 4 = 16 bytes a row and 80 in all, while the file holds 13 * 5 = 65 bytes
    // of rows.
    EXPECT_EQ(info.sizeInBytes, (c.width + 31) / 32 * 4 * static_cast<uint32_t>(c.height));
    // A seek of 0 from the current position moves nothing and returns the position.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), static_cast<int32_t>(file.size())) << "left at the end";
    hostClose(handle);

    KernelBitmap loaded;
    ASSERT_EQ(kernelBitmapInit(&loaded, info.width, static_cast<int32_t>(info.height), 1), ResultOk);
    // kernelBitmapInit already sets black and white, so the table is spoiled first; otherwise the
    // check below would pass even if the load never stored one.
    memset(loaded.colorTable, 0x99, 8);
    LoadRequest load;
    kernelPrepareLoadRequest(&load, path.c_str(), &loaded);
    EXPECT_EQ(filter().load(&load), ResultOk);
    EXPECT_EQ(bitmapRows(loaded), rows);
    const uint8_t blackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    EXPECT_EQ(memcmp(loaded.colorTable, blackWhite, 8), 0);
    EXPECT_EQ(loaded.colorCount, 2);
    kernelBitmapRelease(&loaded);

    // What the sink has seen so far. It stands on the stack and is reached through the bitmap's
    // context, so it must outlive the load.
    struct Collected {
        Bytes rows;
        int32_t next = 0;
        bool inOrder = true;
    } collected;
    KernelBitmap streamed;
    // The last argument 0 asks for no rows in memory, which leaves the sink as the only place for
    // them to go.
    ASSERT_EQ(kernelBitmapInit(&streamed, c.width, c.height, 0), ResultOk);
    streamed.context = &collected;
    streamed.rowSink = [](void* context, int32_t rowIndex, const uint8_t* row, int32_t bytes) -> int32_t {
        Collected* into = static_cast<Collected*>(context);
        // Rows must come as 0, 1, 2 and so on. After the first mismatch the && no longer advances
        // next, so inOrder stays false for good.
        into->inOrder = into->inOrder && rowIndex == into->next++;
        into->rows.insert(into->rows.end(), row, row + bytes);
        return 1;
    };
    kernelPrepareLoadRequest(&load, path.c_str(), &streamed);
    EXPECT_EQ(filter().load(&load), ResultOk);
    EXPECT_TRUE(collected.inOrder);
    // Equality of the joined bytes also proves the number of rows and the length passed for each
    // one.
    EXPECT_EQ(collected.rows, rows);
}

// 7, 8 and 9 lie around a whole byte, 127 and 128 around the point where a header number needs a
// second group of seven bits. 100 x 12000 is many short rows, 156000 bytes in all; 1000000 x 1 is
// a single row of 125000 bytes.
INSTANTIATE_TEST_SUITE_P(Kernel, RoundTrips,
                         ::testing::Values(RoundTrip{1, 1}, RoundTrip{7, 3}, RoundTrip{8, 1}, RoundTrip{9, 2},
                                           RoundTrip{100, 5}, RoundTrip{127, 128}, RoundTrip{128, 127},
                                           // Rows across the kernel's read buffer.
                                           RoundTrip{100, 12000}, RoundTrip{70000, 3}, RoundTrip{1000000, 1}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique within the suite; "100x5" meets both.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(KernelWithFilter, StreamedSaveUsesTheSourceAndItsFailures) {
    // The answer of a failing source comes back from the save unchanged, 0 included. Rows
    // delivered before it stay in the file: failing at row 2 leaves the 6 header bytes and rows 0
    // and 1, and failing at row 0 leaves the header alone.
    const struct {
        int32_t failAtRow;  // -1: never
        int32_t answer;
        int32_t result;
        size_t rowsInFile;
    } cases[] = {{-1, 1, ResultOk, 4}, {2, 0, 0, 2}, {0, -2, -2, 0}, {3, ErrorNoMemory, ErrorNoMemory, 3}};
    for (const auto& c : cases) {
        struct Source {
            int32_t failAtRow;
            int32_t answer;
        } source{c.failAtRow, c.answer};
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 16, 4, 0), ResultOk);
        bitmap.context = &source;
        // A lambda without captures, since rowSource is a plain function pointer; its state
        // arrives through context.
        bitmap.rowSource = [](void* context, int32_t rowIndex, uint8_t* row, int32_t rowBytes) -> int32_t {
            const Source* from = static_cast<const Source*>(context);
            if (rowIndex == from->failAtRow) return from->answer;
            // 16 pixels are 2 bytes, so row 3 holds 6 and 7, and a row that was swapped or
            // repeated shows in the file.
            for (int32_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(rowIndex * 2 + i);
            return 1;
        };
        const std::string path = dir.file("streamed.wbmp");
        SaveRequest request;
        kernelPrepareSaveRequest(&request, path.c_str(), &bitmap);
        EXPECT_EQ(filter().save(&request), c.result) << c.failAtRow;
        // The header for 16 x 4, written before the first row is asked for, so it is there even
        // when row 0 fails.
        Bytes expected = {0x00, 0x00, 0x80, 0x10, 0x80, 0x04};
        for (size_t row = 0; row < c.rowsInFile; ++row) {
            expected.push_back(static_cast<uint8_t>(row * 2));
            expected.push_back(static_cast<uint8_t>(row * 2 + 1));
        }
        EXPECT_EQ(readFile(path), expected) << c.failAtRow;
    }
}

TEST_F(KernelWithFilter, LoadSinkFailureEndsTheLoad) {
    const std::string path = dir.file("image.wbmp");
    ASSERT_TRUE(writeFile(path, wbmpFile(32, 3, patternBytes(12, 2))));
    // int32_t{ErrorNoMemory} gives the list a single element type. Zero counts as a stop just as
    // the negative answers do.
    for (const int32_t answer : {0, -3, int32_t{ErrorNoMemory}}) {
        int32_t calls = 0;
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 32, 3, 0), ResultOk);
        struct Sink {
            int32_t* calls;
            int32_t answer;
        } sink{&calls, answer};
        bitmap.context = &sink;
        bitmap.rowSink = [](void* context, int32_t, const uint8_t*, int32_t) -> int32_t {
            Sink* to = static_cast<Sink*>(context);
            // Accepts the first row and answers the second with the failure. The count of 2
            // afterwards shows that the third row was not offered.
            return ++*to->calls == 2 ? to->answer : 1;
        };
        LoadRequest request;
        kernelPrepareLoadRequest(&request, path.c_str(), &bitmap);
        EXPECT_EQ(filter().load(&request), answer);
        EXPECT_EQ(calls, 2);
    }
}

TEST_F(KernelWithFilter, FileSystemFailures) {
    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, 16, 2, 1), ResultOk);
    // /dev/full opens but fails on writing, which separates ErrorWrite from ErrorOpenWrite. A
    // directory can be opened read-only at the system level, so the kernel has to refuse it itself
    // for ErrorOpenRead to result.
    const struct {
        std::string name;
        bool saving;
        int32_t result;
    } cases[] = {
        {"/dev/full", true, ErrorWrite},
        {dir.file("missing/out.wbmp"), true, ErrorOpenWrite},
        {dir.path(), true, ErrorOpenWrite},
        {dir.file("missing.wbmp"), false, ErrorOpenRead},
        {dir.path(), false, ErrorOpenRead},
    };
    for (const auto& c : cases) {
        if (c.name == "/dev/full" && !fileExists(c.name)) continue;
        if (c.saving) {
            SaveRequest request;
            kernelPrepareSaveRequest(&request, c.name.c_str(), &bitmap);
            EXPECT_EQ(filter().save(&request), c.result) << c.name;
        } else {
            LoadRequest request;
            kernelPrepareLoadRequest(&request, c.name.c_str(), &bitmap);
            EXPECT_EQ(filter().load(&request), c.result) << c.name;
        }
    }
    kernelBitmapRelease(&bitmap);
}

// A save that the file system cuts short fails, and leaves what arrived.
TEST_F(KernelWithFilter, SaveCutShortIsAWriteError) {
    FileSizeLimitScope sizeLimit;
    ASSERT_TRUE(sizeLimit.ok());
    // 64 pixels are 8 bytes a row; ten rows and the 6 header bytes make the 86.
    const Bytes rows = patternBytes(8 * 10, 6);
    const Bytes whole = wbmpFile(64, 10, rows, 2);  // 86 bytes
    // 4 cuts inside the header, 6 right after it, 40 within the rows and 85 one byte before the
    // end; 86 just fits.
    const struct {
        rlim_t limit;
        int32_t result;
    } cases[] = {{40, ErrorWrite}, {4, ErrorWrite}, {6, ErrorWrite}, {85, ErrorWrite}, {86, ResultOk}};
    for (const auto& c : cases) {
        const std::string path = dir.file("limited.wbmp");
        // Each case starts without a file, so the bytes found afterwards come from this save.
        unlink(path.c_str());
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 64, 10, 1), ResultOk);
        fillBitmap(bitmap, 64, rows);
        SaveRequest request;
        kernelPrepareSaveRequest(&request, path.c_str(), &bitmap);
        if (!sizeLimit.set(c.limit)) GTEST_SKIP() << "no file-size limit";
        const int32_t result = filter().save(&request);
        // The limit holds for the whole process, so it is lifted before anything else, such as
        // test output, might be written to a file.
        sizeLimit.lift();
        EXPECT_EQ(result, c.result) << c.limit;
        EXPECT_EQ(readFile(path), Bytes(whole.begin(), whole.begin() + static_cast<long>(c.limit))) << c.limit;
        kernelBitmapRelease(&bitmap);
    }
}

// A FIFO reads, but has no length: the query and the load refuse it
// instead of guessing rows.
TEST_F(KernelWithFilter, FifoIsRefusedForWantOfALength) {
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const Bytes image = wbmpFile(32, 3, patternBytes(12, 5));
    for (const bool query : {true, false}) {
        // Opening a FIFO blocks until the other end is opened too, so the writer needs a thread of
        // its own while the filter reads on this one.
        std::thread writer([&] {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
            }
            close(fd);
        });
        if (query) {
            FileInfo info;
            // The result is a refusal, yet info is still read below: width and height are stored
            // before the missing length is noticed.
            EXPECT_EQ(queryFile(path, &info), ErrorBadFormat);
            EXPECT_EQ(info.width, 32u) << "the header itself reads through the buffer";
            EXPECT_EQ(info.height, 3u);
        } else {
            KernelBitmap bitmap;
            ASSERT_EQ(kernelBitmapInit(&bitmap, 32, 3, 1), ResultOk);
            LoadRequest request;
            kernelPrepareLoadRequest(&request, path.c_str(), &bitmap);
            EXPECT_EQ(filter().load(&request), ErrorBadFormat);
            kernelBitmapRelease(&bitmap);
        }
        // Joined before the next pass, so that an old writer cannot feed the next reader;
        // destroying a thread that was not joined would also end the program.
        writer.join();
    }
}

TEST_F(KernelWithFilter, ShortFilesAndCutHeaders) {
    // {0x00, 0x00, 0x08} has a width but no height. In {0x00, 0x00, 0x81, 0x80} both last bytes
    // announce another one, so the width never ends. The 8 x 2 file is sound to the query, but the
    // load runs out of data at the third row of its bitmap.
    const struct {
        Bytes file;
        int32_t height;  // of the bitmap
        int32_t info;
        int32_t load;
    } cases[] = {
        // A complete 8 x 8 image in 12 bytes.
        {wbmpFile(8, 8, patternBytes(8, 3)), 8, ResultOk, ResultOk},
        {{0x00, 0x00, 0x08}, 8, ErrorRead, ErrorRead},
        {{0x00, 0x00, 0x81, 0x80}, 1, ErrorRead, ErrorRead},
        {{}, 1, ErrorRead, ErrorRead},
        // Fewer rows than the bitmap wants.
        {wbmpFile(8, 2, {0xAA, 0xBB}), 3, ResultOk, ErrorRead},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("short.wbmp");
        ASSERT_TRUE(writeFile(path, c.file));
        FileInfo info;
        EXPECT_EQ(queryFile(path, &info), c.info) << c.file.size();
        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 8, c.height, 1), ResultOk);
        LoadRequest request;
        kernelPrepareLoadRequest(&request, path.c_str(), &bitmap);
        EXPECT_EQ(filter().load(&request), c.load) << c.file.size();
        kernelBitmapRelease(&bitmap);
    }
}

TEST_F(KernelWithFilter, FilesOfTwoGibibytesAreRefused) {
    const std::string path = dir.file("big.wbmp");
    // A valid header of 32 x 3 at the start, then zeros up to the size.
    const Bytes head = wbmpFile(32, 3, patternBytes(12, 4));
    // One past INT32_MAX, then two sizes that look harmless if cut to 32 bits: 2^32 becomes 0 and
    // 2^32 + 16 becomes 16, exactly the 4 header and 12 row bytes of a complete 32 x 3 file.
    for (const off_t size : {off_t{INT32_MAX} + 1, off_t{1} << 32, (off_t{1} << 32) + 16}) {
        if (!writeFile(path, head)) GTEST_SKIP();
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Extending with ftruncate leaves a hole that reads as zeros, so gigabytes need not be
        // written; a file system that cannot do so skips the test.
        const bool sparse = ftruncate(fd, size) == 0;
        close(fd);
        if (!sparse) GTEST_SKIP() << "no sparse file of " << size << " bytes";

        FileInfo info;
        // Any failure will do for the query, that is, a value below 1; the load further down must
        // answer with ErrorBadFormat.
        EXPECT_LT(queryFile(path, &info), 1) << size;

        KernelBitmap bitmap;
        ASSERT_EQ(kernelBitmapInit(&bitmap, 32, 3, 1), ResultOk);
        LoadRequest request;
        kernelPrepareLoadRequest(&request, path.c_str(), &bitmap);
        EXPECT_EQ(filter().load(&request), ErrorBadFormat) << size;
        kernelBitmapRelease(&bitmap);
    }
}

}  // namespace
}  // namespace kerneltest
