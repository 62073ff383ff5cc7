// SPDX-License-Identifier: MIT
// The tool's own pieces without the filter: the PNM and PNG readers, the
// threshold and the dither, the preview's reduction by area and the batch's names.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "Convert.h"
#include "ImageSource.h"
#include "Luminance.h"
#include "Show.h"
#include "ToolTestSupport.h"

using namespace wbmptool;
using tooltest::ScratchDir;
using tooltest::writeFile;

namespace {

// Every call writes the same path, `image`, so an earlier source from the same directory should be
// read out before the next call. The name has no extension, which leaves only the bytes to tell
// the format by.
std::unique_ptr<ImageSource> openBytes(const ScratchDir& dir, const std::string& bytes, std::string& error) {
    writeFile(dir / "image", bytes);
    return openImageSource(dir / "image", error);
}

// A failed row is recorded without ending the test, and the rows read so far are returned. The
// shorter vector then trips the caller's size check before any element is compared.
std::vector<float> readAllLuminance(ImageSource& source) {
    std::vector<float> all;
    std::vector<float> row(source.width());
    for (uint32_t y = 0; y < source.height(); ++y) {
        if (!source.readLuminance(row.data())) {
            ADD_FAILURE() << "row " << y << ": " << source.error();
            return all;
        }
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

// A linear light value back on the sRGB scale of 0 .. 255, by the curve's
// formula rather than the readers' table.
double encoded(double linear) {
    // Below 0.0031308 the curve is a straight line, above it a power. The light 127 / 255 = 0.498,
    // for example, gives 0.734 and so about 187.2 on the 0 .. 255 scale.
    const double value = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return 255.0 * value;
}

std::vector<uint8_t> readAllBits(ImageSource& source) {
    std::vector<uint8_t> all;
    // The bytes of a packed row, rounded up without adding to the width first, so a width near the
    // top of uint32_t could not wrap: 10 pixels give 1 + 1 = 2 bytes, 16 give 2 + 0.
    std::vector<uint8_t> row(source.width() / 8 + (source.width() % 8 != 0));
    for (uint32_t y = 0; y < source.height(); ++y) {
        if (!source.readBits(row.data())) {
            ADD_FAILURE() << "row " << y << ": " << source.error();
            return all;
        }
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

struct GreyCase {
    const char* name;
    std::string bytes;
    uint32_t width;
    uint32_t height;
    // Expected values on the sRGB scale of 0 .. 255, not the linear light the readers return; the
    // test passes each result through encoded() before comparing.
    std::vector<float> luminance;
};

TEST(PnmReader, GreyAndColourVariants) {
    const double third = 255.0 / 3.0;
    // Inputs with a zero byte in the raster are built with an explicit length, since a plain
    // literal would end at that byte: "P5", "2 2" and "255" with their line ends take 11 bytes,
    // and 4 samples make 15. Samples of two bytes come high byte first, so 80 00 is 32768, which
    // at maxval 65535 is 127.5 of 255.
    const std::vector<GreyCase> cases = {
        {"P2", "P2\n3 1\n255\n0 128 255\n", 3, 1, {0, 128, 255}},
        {"P2 comments everywhere", "P2 # kind\n# a line\n2#w\n 1 # h\n3 # maxval\n0\n3\n", 2, 1, {0, 255}},
        {"P2 maxval 1000", "P2\n2 1\n1000\n500 1000\n", 2, 1, {127.5f, 255}},
        {"P5", std::string("P5\n2 2\n255\n\x00\x40\x80\xff", 15), 2, 2, {0, 64, 128, 255}},
        {"P5 maxval 3", std::string("P5 2 1 3\n\x01\x03", 11), 2, 1, {static_cast<float>(third), 255}},
        {"P5 16-bit", std::string("P5\n2 1\n65535\n\x80\x00\xff\xff", 17), 2, 1, {32768 * 255.0f / 65535, 255}},
        // 256 is the first maxval with two bytes a sample.
        {"P5 maxval 256", std::string("P5\n3 1\n256\n\x01\x00\x00\x80\x00\x01", 17), 3, 1,
         {255, 128 * 255.0f / 256, 255.0f / 256}},
        {"P5 maxval 255", std::string("P5\n3 1\n255\n\x01\x00\x80", 14), 3, 1, {1, 0, 128}},
        {"P2 maxval 256", "P2\n2 1\n256\n256 128\n", 2, 1, {255, 127.5f}},
        {"P5 raster starts with a space byte", std::string("P5\n1 1\n255\n\x20", 12), 1, 1, {32}},
        // As netpbm reads it: a comment right behind maxval ends the header
        // with its line end; behind the separating whitespace it is raster.
        {"P5 comment right after maxval", "P5\n2 1\n255# a comment\n" + std::string("\x00\x80", 2), 2, 1, {0, 128}},
        {"P5 comment after maxval's whitespace", "P5\n2 1\n255\n#c", 2, 1, {35, 99}},
        {"P6 comment right after maxval", "P6 1 1 255#\r\x10\x10\x10", 1, 1, {16}},
        // Colour: luminance in linear light, by the sRGB primaries' weights.
        {"P3", "P3\n2 1\n255\n255 0 0  10 10 10\n", 2, 1, {static_cast<float>(encoded(0.2126)), 10}},
        {"P6", std::string("P6\n2 1\n255\n\x00\xff\x00\x00\x00\xff", 17), 2, 1,
         {static_cast<float>(encoded(0.7152)), static_cast<float>(encoded(0.0722))}},
        {"P6 16-bit", std::string("P6\n1 1\n65535\n\xff\xff\xff\xff\xff\xff", 19), 1, 1, {255}},
    };
    for (const GreyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string error;
        std::unique_ptr<ImageSource> source = openBytes(dir, c.bytes, error);
        // A fatal check: a source that did not open would be dereferenced below. It also ends the
        // whole test, so the cases after it are not run.
        ASSERT_TRUE(source) << error;
        EXPECT_FALSE(source->bilevel());
        EXPECT_EQ(source->width(), c.width);
        EXPECT_EQ(source->height(), c.height);
        const std::vector<float> got = readAllLuminance(*source);
        // Must stay fatal, because the loop below indexes c.luminance by the size of `got`.
        ASSERT_EQ(got.size(), c.luminance.size());
        // The tolerance is on the 0 .. 255 scale and far below one grey step, so a sample scaled
        // by 255 instead of its maxval, or by a wrong channel weight, shows up here.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(encoded(got[i]), c.luminance[i], 0.01) << i;
    }
}

struct BitsCase {
    const char* name;
    std::string bytes;
    uint32_t width;
    uint32_t height;
    // Packed rows one after the other, leftmost pixel in the highest bit, each row starting on a
    // new byte: pixels 1 0 1 are 1010 0000, or 0xA0.
    std::vector<uint8_t> rows;  // 1 for black
};

TEST(PnmReader, BilevelVariants) {
    // In plain P1 the digits need no separators and line breaks do not end a row: the ten digits
    // 1111100001 pack into 0xF8 0x40, and the 2 x 2 case takes its first row from two lines. In P4
    // a row of 3 pixels keeps the top three bits of its byte, so 0xFF must come back as 0xE0.
    const std::vector<BitsCase> cases = {
        {"P1", "P1\n3 2\n1 0 1\n0 1 0\n", 3, 2, {0xA0, 0x40}},
        {"P1 without spaces and with comments", "P1\n# c\n10 1\n1111100001\n", 10, 1, {0xF8, 0x40}},
        {"P1 digits across lines", "P1 2 2 1\n1\n0 0\n", 2, 2, {0xC0, 0x00}},
        {"P4", std::string("P4\n9 2\n\xff\x80\x00\x00", 11), 9, 2, {0xFF, 0x80, 0x00, 0x00}},
        // Padding bits in the file do not reach the rows.
        {"P4 padding cleared", std::string("P4\n3 1\n\xff", 8), 3, 1, {0xE0}},
        {"P4 comment right after the height", "P4\n3 1# c\n\xff", 3, 1, {0xE0}},
    };
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string error;
        std::unique_ptr<ImageSource> source = openBytes(dir, c.bytes, error);
        ASSERT_TRUE(source) << error;
        EXPECT_TRUE(source->bilevel());
        EXPECT_EQ(source->width(), c.width);
        EXPECT_EQ(source->height(), c.height);
        EXPECT_EQ(readAllBits(*source), c.rows);
    }
}

// The bytes as a stream (a pipe, which has no length to check against),
// through its /dev/fd name.
std::unique_ptr<ImageSource> openPiped(const std::string& bytes, std::string& error) {
    int ends[2];
    // All bytes are written before anything reads, so they must fit into the pipe's own buffer,
    // 65536 bytes by default on Linux; a larger input would block in write() for good.
    if (pipe(ends) != 0 || bytes.size() > 60000) {
        error = "cannot make a pipe";
        return nullptr;
    }
    const bool written = write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Closed before the reading starts: while a write end is open, a reader that wants more bytes
    // than there are waits instead of seeing the end of the stream.
    close(ends[1]);
    std::unique_ptr<ImageSource> source;
    // The name refers to this process's descriptor, so ends[0] has to stay open until the call
    // returns.
    if (written) source = openImageSource("/dev/fd/" + std::to_string(ends[0]), error);
    close(ends[0]);  // the source holds its own descriptor
    return source;
}

struct BadCase {
    const char* name;
    std::string bytes;
    // When this is set the test expects no source and this text, and rowError plays no part.
    std::string openError;  // empty: opening succeeds and a row read fails with rowError
    std::string rowError;
    // A regular file too short for its rows is refused when it is opened,
    // with rowError; a stream only fails at the rows.
    bool shortAtOpen = false;
};

TEST(PnmReader, BadFilesSayWhatIsWrong) {
    // The short cases miss by little: "P4 cut" needs 2 rows of 2 bytes and has 3 bytes, "P5 16-bit
    // cut" needs 2 samples of 2 bytes and has 3. "P1 cut" has the flag unset, so even as a regular
    // file it opens and fails only at its row. The sample 0x65 is 101, one above its maxval of
    // 100.
    const std::vector<BadCase> cases = {
        {"no width", "P5\n", "the file ends before its width", ""},
        {"width not a number", "P2\nx 3\n", "its width is not a number", ""},
        {"no maxval", "P2 2 2", "the file ends before its maxval", ""},
        {"zero height", "P4 3 0\n", "the image has no pixels (width or height 0)", ""},
        {"huge width", "P4 4294967296 1\n", "its width is too large", ""},
        {"too large for WBMP", "P4 2147483648 1\n", "the image is too large for a WBMP file", ""},
        {"maxval 0", "P5 1 1 0\n\0", "its maxval 0 is outside 1 to 65535", ""},
        {"raw header without space", "P5 1 1 255", "the file ends inside its rows", ""},
        {"P4 cut", "P4 16 2\n\xff\xff\xff", "", "the file ends inside its rows", true},
        {"P5 16-bit cut", std::string("P5 2 1 65535\n\x00\x01\x02", 16), "", "the file ends inside its rows", true},
        {"P6 cut", "P6 1 1 255\n\x01\x02", "", "the file ends inside its rows", true},
        {"P2 too short for its samples", "P2 3 1 255\n1 2", "", "the file ends inside its rows", true},
        {"P1 too short for its pixels", "P1 4 1\n10", "", "the file ends inside its rows", true},
        {"P1 cut", "P1 4 1\n1 0", "", "the file ends inside its rows"},
        {"P1 stray digit", "P1 2 1\n1 2", "", "a pixel is neither 0 nor 1"},
        {"P3 stray letter", "P3 1 1 255\n1 2 z", "", "a sample is not a number"},
        {"P5 sample above maxval", std::string("P5 1 1 100\n\x65", 12), "", "a sample exceeds the maxval"},
    };
    for (const BadCase& c : cases) {
        // Both ways share one table, so apart from shortAtOpen a message has to be the same
        // whether or not the reader can learn the file's length.
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (piped ? " (piped)" : " (file)"));
            ScratchDir dir;
            std::string error;
            std::unique_ptr<ImageSource> source = piped ? openPiped(c.bytes, error) : openBytes(dir, c.bytes, error);
            if (!c.openError.empty() || (c.shortAtOpen && !piped)) {
                EXPECT_FALSE(source);
                // With openError empty this branch was reached through shortAtOpen, and the text
                // that a stream would give at its row is expected at the opening.
                EXPECT_EQ(error, c.openError.empty() ? c.rowError : c.openError);
                // There is no source to read from, so the row checks below must be skipped.
                continue;
            }
            ASSERT_TRUE(source) << error;
            std::vector<float> grey(source->width());
            // One byte more than needed when the width is a multiple of 8, and exactly enough
            // otherwise: 16 pixels get 3 bytes, 3 pixels get 1.
            std::vector<uint8_t> bits(source->width() / 8 + 1);
            bool ok = true;
            // Stops at the first failing row, so the error checked below belongs to that call and
            // not to a later one.
            for (uint32_t y = 0; y < source->height() && ok; ++y)
                ok = source->bilevel() ? source->readBits(bits.data()) : source->readLuminance(grey.data());
            EXPECT_FALSE(ok);
            EXPECT_EQ(source->error(), c.rowError);
        }
    }
}

// Writes a PNG with libpng: `rows` holds the packed samples of each row.
struct PngLayout {
    uint32_t width;
    uint32_t height;
    // Bits per sample, not per pixel. At 16 the rows hold each sample as two bytes, high byte
    // first; below 8 several samples share a byte, the leftmost in the high bits.
    int bitDepth;
    int colorType;
    bool interlaced;
    // One entry for each of the `height` rows, long enough for the width: libpng is given only
    // pointers and cannot check the lengths. The rows are whole rows in the interlaced case too.
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_color> palette;
    // Alpha for the first palette entries, in order; by the PNG format, entries beyond its end are
    // opaque. Empty means that no transparency chunk is written.
    std::vector<uint8_t> paletteAlpha;
};

// Returns false when the file cannot be opened, when libpng reports an error, or when closing
// fails. The tests check this result first, so a problem in writing is not mistaken for one in the
// reader.
bool writePngFile(const std::string& path, const PngLayout& layout) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point with a nonzero value, so this branch
    // is the cleanup for each png_ call below it. It has to be set up before the first of them
    // that can fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, which writes the chunks that
    // come ahead of the image data. The casts only satisfy libpng's parameter types.
    if (!layout.palette.empty())
        png_set_PLTE(png, info, const_cast<png_colorp>(layout.palette.data()), static_cast<int>(layout.palette.size()));
    if (!layout.paletteAlpha.empty())
        png_set_tRNS(png, info, const_cast<png_bytep>(layout.paletteAlpha.data()),
                     static_cast<int>(layout.paletteAlpha.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // Points into layout.rows without copying, so the layout must stay unchanged until the image
    // is written.
    for (const std::vector<uint8_t>& row : layout.rows) pointers.push_back(const_cast<png_bytep>(row.data()));
    // Writes the whole image and runs the seven Adam7 passes itself when the header asks for
    // interlacing, so one set of rows serves both layouts.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may only reach the disk here, so a failing fclose means an incomplete file
    // and counts as a failure.
    return std::fclose(file) == 0;
}

struct PngCase {
    const char* name;
    PngLayout layout;
    // Expected values on the sRGB scale of 0 .. 255, as in GreyCase.
    std::vector<float> luminance;
};

TEST(PngReader, EveryColourTypeAndDepth) {
    // Packed samples are taken from the high bits down: 0x1B at 2 bits is 0, 1, 2, 3, which scale
    // to 0, 85, 170, 255. Black with alpha 128 lets 255 - 128 = 127 parts in 255 of the white
    // ground through. In the 4-bit palette case 0x01 is the indices 0 and 1, and index 0 has alpha
    // 0, so its black entry turns white.
    const std::vector<PngCase> cases = {
        {"grey 8", {3, 1, 8, PNG_COLOR_TYPE_GRAY, false, {{0, 100, 255}}, {}, {}}, {0, 100, 255}},
        {"grey 1", {10, 1, 1, PNG_COLOR_TYPE_GRAY, false, {{0xA5, 0xC0}}, {}, {}},
         {255, 0, 255, 0, 0, 255, 0, 255, 255, 255}},
        {"grey 2", {4, 1, 2, PNG_COLOR_TYPE_GRAY, false, {{0x1B}}, {}, {}}, {0, 85, 170, 255}},
        {"grey 16", {2, 1, 16, PNG_COLOR_TYPE_GRAY, false, {{0x80, 0x80, 0xFF, 0xFF}}, {}, {}}, {128, 255}},
        // All 16 bits count, not the high byte alone: 0xC800 is 199.2 of
        // 255 (black at threshold 200), 0xC8FF 200.2; both 200 when cut.
        {"grey 16 scaled", {2, 1, 16, PNG_COLOR_TYPE_GRAY, false, {{0xC8, 0x00, 0xC8, 0xFF}}, {}, {}}, {199, 200}},
        // Composed in linear light: half-covered black on white is half the
        // light of white, 188 of 255.
        {"grey + alpha", {3, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {{0, 255, 0, 0, 0, 128}}, {}, {}},
         {0, 255, static_cast<float>(encoded(127.0 / 255))}},
        {"RGB", {2, 1, 8, PNG_COLOR_TYPE_RGB, false, {{255, 0, 0, 0, 0, 255}}, {}, {}},
         {static_cast<float>(encoded(0.2126)), static_cast<float>(encoded(0.0722))}},
        {"RGB 16", {1, 1, 16, PNG_COLOR_TYPE_RGB, false, {{0, 0, 0xFF, 0xFF, 0, 0}}, {}, {}},
         {static_cast<float>(encoded(0.7152))}},
        // RGBA on white: transparent black is white, half-covered black is
        // half the light.
        {"RGBA", {3, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {{0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128}}, {}, {}},
         {0, 255, static_cast<float>(encoded(127.0 / 255))}},
        {"palette", {3, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {{0, 1, 2}}, {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}}, {}},
         {0, 255, static_cast<float>(encoded(0.0722))}},
        {"palette 4-bit with transparency",
         {2, 1, 4, PNG_COLOR_TYPE_PALETTE, false, {{0x01}}, {{0, 0, 0}, {10, 10, 10}}, {0, 255}},
         {255, 10}},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(writePngFile(dir / "in.png", c.layout));
        std::string error;
        std::unique_ptr<ImageSource> source = openImageSource(dir / "in.png", error);
        ASSERT_TRUE(source) << error;
        EXPECT_FALSE(source->bilevel());
        EXPECT_EQ(source->width(), c.layout.width);
        EXPECT_EQ(source->height(), c.layout.height);
        const std::vector<float> got = readAllLuminance(*source);
        ASSERT_EQ(got.size(), c.luminance.size());
        // Wider than the PNM tolerance because some expected values are rounded, 199.2 to 199 for
        // instance, but still under one step: a reader that kept only the high byte would give 200
        // for that sample and fail.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(encoded(got[i]), c.luminance[i], 0.6) << i;
    }
}

TEST(PngReader, InterlacedGivesTheSameRows) {
    // Neither side is a multiple of 8, so the 8 x 8 pattern of Adam7 is cut off at the right and
    // bottom edges.
    PngLayout layout{11, 9, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}};
    std::vector<float> expected;
    for (uint32_t y = 0; y < layout.height; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < layout.width; ++x) {
            // Steps differ along x and y, so swapped or misplaced rows and columns give other
            // values. The product wraps: x = 10, y = 8 gives 286, stored as 30.
            row.push_back(static_cast<uint8_t>((x * 23 + y * 7) % 256));
            expected.push_back(pictures::linearOf8(row.back()));
        }
        layout.rows.push_back(row);
    }
    for (bool interlaced : {false, true}) {
        layout.interlaced = interlaced;
        ScratchDir dir;
        ASSERT_TRUE(writePngFile(dir / "in.png", layout));
        std::string error;
        std::unique_ptr<ImageSource> source = openImageSource(dir / "in.png", error);
        ASSERT_TRUE(source) << error;
        // Compared exactly: `expected` was made with the same linear values for 8-bit samples, so
        // no rounding separates the two, and both layouts must give identical floats.
        EXPECT_EQ(readAllLuminance(*source), expected) << "interlaced " << interlaced;
    }
}

// Reads every row in spans of `span` pixels (the last span of a row shorter).
std::vector<float> readAllInSpans(ImageSource& source, uint32_t span) {
    // Relies on spans following one another through the image: the source keeps its own position,
    // and this loop only has to ask for counts that add up to each row's width.
    std::vector<float> all;
    std::vector<float> piece(span);
    for (uint32_t y = 0; y < source.height(); ++y)
        for (uint32_t x = 0; x < source.width(); x += span) {
            // Cut at the row's end, because a span may not run into the next row: 3001 pixels in
            // spans of 1000 are read as 1000, 1000, 1000 and 1.
            const uint32_t count = std::min(span, source.width() - x);
            if (!source.readLuminanceSpan(piece.data(), count)) {
                ADD_FAILURE() << "row " << y << " at " << x << ": " << source.error();
                return all;
            }
            // Only `count` values are new; behind them the buffer still holds the span before.
            all.insert(all.end(), piece.begin(), piece.begin() + count);
        }
    return all;
}

TEST(ImageSourceSpans, SpansGiveTheWholeRows) {
    // Wide enough that raw rows take several of the reader's pieces (16-bit
    // colour: 6 bytes a pixel).
    const uint32_t width = 3001;
    // More than one row, so that the step from the last span of a row to the first of the next is
    // covered as well.
    const uint32_t height = 3;
    std::string p6 = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 65535\n";
    std::string p2 = "P2 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    PngLayout png{width, height, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}};
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < width; ++x) {
            // Pseudo-random but fixed: the factors spread neighbouring pixels over the 16-bit
            // range, so a span that starts a pixel too early or too late would not match.
            const uint32_t v = (x * 7919 + y * 104729) % 65536;
            // Each channel is shifted by another 1000, so exchanged channels change the luminance.
            // Sums above 65535 wrap, as only the low 16 bits are written, high byte first.
            for (int k = 0; k < 3; ++k) {
                p6 += static_cast<char>((v + k * 1000) >> 8 & 0xFF);
                p6 += static_cast<char>((v + k * 1000) & 0xFF);
            }
            // Line breaks fall after every 17th sample and not at the ends of rows, so the plain
            // reader cannot take a line for a row.
            p2 += std::to_string(v % 256) + (x % 17 == 0 ? "\n" : " ");
            row.push_back(static_cast<uint8_t>(v % 251));
        }
        png.rows.push_back(row);
    }
    ScratchDir dir;
    ASSERT_TRUE(writePngFile(dir / "plain.png", png));
    png.interlaced = true;
    ASSERT_TRUE(writePngFile(dir / "interlaced.png", png));
    writeFile(dir / "in.ppm", p6);
    writeFile(dir / "in.pgm", p2);
    for (const char* name : {"in.ppm", "in.pgm", "plain.png", "interlaced.png"}) {
        std::string error;
        std::unique_ptr<ImageSource> whole = openImageSource(dir / name, error);
        ASSERT_TRUE(whole) << name << ": " << error;
        // The reference is the same reader taking whole rows, so this test shows only that spans
        // and rows agree; whether the values are right is left to the tests above.
        const std::vector<float> expected = readAllLuminance(*whole);
        ASSERT_EQ(expected.size(), size_t{width} * height);
        // From single pixels to the whole row in one span. 2048 and 2049 leave remainders of 953
        // and 952 pixels, and 7 and 8 do not divide 3001 either, so a short last span occurs
        // often.
        for (uint32_t span : {1u, 7u, 8u, 1000u, 2048u, 2049u, width}) {
            std::unique_ptr<ImageSource> source = openImageSource(dir / name, error);
            ASSERT_TRUE(source) << error;
            EXPECT_EQ(readAllInSpans(*source, span), expected) << name << " in spans of " << span;
            float extra;
            // The last row is used up, so even one more pixel has to be refused rather than read
            // from whatever follows.
            EXPECT_FALSE(source->readLuminanceSpan(&extra, 1)) << "a row past the last";
        }
    }
    // A span may not reach beyond its row.
    std::string error;
    std::unique_ptr<ImageSource> source = openImageSource(dir / "in.pgm", error);
    ASSERT_TRUE(source) << error;
    // One element longer than the row, so the request below stays inside the buffer even if the
    // reader were to serve it.
    std::vector<float> row(width + 1);
    EXPECT_FALSE(source->readLuminanceSpan(row.data(), width + 1));
    EXPECT_EQ(source->error(), "a span reaches beyond the end of its row");
}

TEST(ImageSourceLimits, PixelLimitAndWhatTheFileCanHold) {
    ScratchDir dir;
    PngLayout layout{30, 20, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {}, {}, {}};
    for (uint32_t y = 0; y < layout.height; ++y) layout.rows.push_back(std::vector<uint8_t>(2 * layout.width, 200));
    ASSERT_TRUE(writePngFile(dir / "in.png", layout));
    layout.interlaced = true;
    ASSERT_TRUE(writePngFile(dir / "interlaced.png", layout));
    // Exactly the raster each header calls for: 30 x 20 = 600 bytes here, and for the bitmap below
    // 4 bytes a row (30 bits rounded up) times 20 = 80. The length therefore never decides the
    // result, only the limit does.
    writeFile(dir / "in.pgm", "P5 30 20 255\n" + std::string(600, '\x40'));
    writeFile(dir / "in.pbm", "P4 30 20\n" + std::string(80, '\x40'));
    struct Case {
        const char* file;
        // One number with two uses: it bounds the pixel count, and for PNG also the bytes of a row
        // or of an interlaced image held whole. That is why the 600-pixel interlaced file needs
        // 1200 to open.
        uint64_t maxPixels;
        std::string error;  // empty: opens
    };
    const std::string over = "the image has 30 x 20 pixels, more than the limit of 599 (--max-pixels raises it)";
    std::vector<Case> cases = {
        {"in.pgm", 600, ""},
        {"in.pgm", 599, over},
        {"in.pbm", 600, ""},
        {"in.pbm", 599, over},
        {"in.png", 600, ""},
        {"in.png", 599, over},
        // Held whole: 30 x 20 grey and alpha is 1200 bytes.
        {"interlaced.png", 1200, ""},
        {"interlaced.png", 1199, "an interlaced PNG image is held whole in memory, and this one needs 1200 bytes, "
                                 "more than the limit of 1199 (--max-pixels raises it)"},
    };
    // One row of 300 RGBA pixels: 300 pixels, but 1200 bytes a row.
    PngLayout wide{300, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {std::vector<uint8_t>(1200, 90)}, {}, {}};
    ASSERT_TRUE(writePngFile(dir / "wide.png", wide));
    // Each limit is tested at the value that just fits and at one below it, so an off-by-one in
    // the comparison shows.
    cases.push_back({"wide.png", 1200, ""});
    cases.push_back({"wide.png", 1199,
                     "a row of this PNG image takes 1200 bytes in memory, more than the limit of 1199 "
                     "(--max-pixels raises it)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.maxPixels));
        ReadLimits limits;
        limits.maxPixels = c.maxPixels;
        std::string error;
        std::unique_ptr<ImageSource> source = openImageSource(dir / c.file, limits, error);
        // A source and an error exclude each other: when opening succeeds, the error string must
        // still be empty, as the next check demands.
        EXPECT_EQ(source != nullptr, c.error.empty());
        EXPECT_EQ(error, c.error);
    }
    // A PNG whose image data cannot hold its declared size, even at
    // deflate's best: the header of a 100000 x 100000 image on 8 x 8 data.
    std::string png = tooltest::readFile(dir / "in.png");
    // The header chunk follows the 8-byte signature and takes 25 bytes: 4 of length, 4 of type, 13
    // of data and 4 of checksum.
    const std::string ihdr = png.substr(8, 25);
    std::string bigger = ihdr;
    // 100000 is 0x000186A0, written high byte first, once for the width and once for the height.
    const char size[8] = {0, 1, static_cast<char>(0x86), static_cast<char>(0xA0), 0, 1, static_cast<char>(0x86),
                          static_cast<char>(0xA0)};
    // Inside the chunk the width starts behind length and type, at offset 8, with the height right
    // after it.
    bigger.replace(8, 8, size, 8);
    // The checksum covers the type and the data, 4 + 13 = 17 bytes, but not the length field.
    // Without a matching one the file would be refused as damaged before its size was looked at.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bigger.data() + 4), 17);
    // The checksum sits at offset 4 + 4 + 13 = 21 of the chunk, high byte first.
    for (int i = 0; i < 4; ++i) bigger[21 + i] = static_cast<char>(crc >> (24 - 8 * i));
    png.replace(8, 25, bigger);
    std::string error;
    ReadLimits unlimited;
    // Far above the 10000000000 pixels the new header declares and the bytes they would take, so
    // the pixel limit cannot answer before the check on the file's length.
    unlimited.maxPixels = uint64_t{1} << 62;
    writeFile(dir / "short.png", png);
    EXPECT_FALSE(openImageSource(dir / "short.png", unlimited, error));
    EXPECT_EQ(error, "the file is too short for an image of 100000 x 100000 pixels");
}

TEST(PngReader, DamagedFilesFail) {
    ScratchDir dir;
    // Noise, so that the image data are long and a cut falls inside them.
    PngLayout layout{64, 64, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}};
    // A fixed seed, so the file holds the same pixels on each run. The top byte of each value is
    // used because the low bits of such a generator repeat after short periods.
    uint32_t noise = 12345;
    for (int y = 0; y < 64; ++y) {
        std::vector<uint8_t> row;
        for (int x = 0; x < 64; ++x) row.push_back(static_cast<uint8_t>((noise = noise * 1103515245u + 12345u) >> 24));
        layout.rows.push_back(row);
    }
    ASSERT_TRUE(writePngFile(dir / "good.png", layout));
    const std::string good = tooltest::readFile(dir / "good.png");
    // Cut inside the image data: the header reads, a later row does not.
    std::string error;
    std::unique_ptr<ImageSource> cut = openBytes(dir, good.substr(0, good.size() / 2), error);
    // The cut must not be noticed here: a PNG is opened from its header, and missing image data
    // come to light only when rows are decoded.
    ASSERT_TRUE(cut) << error;
    std::vector<float> row(64);
    bool ok = true;
    for (int y = 0; y < 64 && ok; ++y) ok = cut->readLuminance(row.data());
    EXPECT_FALSE(ok);
    // Only that there is some text is checked, as the wording for a cut stream is not fixed by
    // this test.
    EXPECT_FALSE(cut->error().empty());
    // A damaged header checksum.
    std::string bad = good;
    // Offset 29 is the first byte of the header chunk's checksum: 8 of signature, 4 of length, 4
    // of type and 13 of data come before it. The size fields stay intact, so only the checksum can
    // give the damage away.
    bad[29] = static_cast<char>(bad[29] ^ 0x55);
    EXPECT_FALSE(openBytes(dir, bad, error));
    EXPECT_NE(error.find("damaged PNG"), std::string::npos) << error;
}

TEST(ImageSourceKinds, UnknownAndEmptyFiles) {
    ScratchDir dir;
    std::string error;
    EXPECT_FALSE(openBytes(dir, "", error));
    EXPECT_EQ(error, "the file is empty");
    // The literal becomes a string that ends at its first zero byte, so the file holds just the
    // three characters BM6: enough to be taken for a BMP, too few for its header.
    EXPECT_FALSE(openBytes(dir, "BM6\0\0\0", error));
    EXPECT_EQ(error, "a damaged BMP file: its header is cut short");
    EXPECT_FALSE(openBytes(dir, "hello", error));
    EXPECT_EQ(error, "not a picture of a format this tool reads (PBM, PGM, PPM, PNG, JPEG, WebP, GIF, TIFF, BMP, SVG, "
                     "WBMP)");
    EXPECT_FALSE(openImageSource(dir / "missing", error));
    // The second half is the system's own text for a missing file, so the match depends on the
    // messages not being translated.
    EXPECT_EQ(error, "cannot open the file: No such file or directory");
    EXPECT_FALSE(openImageSource(dir.path(), error));
    EXPECT_EQ(error, "is a directory, not a file");
    EXPECT_FALSE(openBytes(dir, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n\x01", error));
    EXPECT_EQ(error, "PAM is not supported (convert it to PBM, PGM or PPM, e.g. with pamtopnm)");
}

// A WBMP stream through a pipe, written by a thread in pieces of `piece`
// bytes: what readWbmpStream keeps of it, and how many bytes the writer
// got out before the reader stopped.
struct StreamRead {
    bool ok = false;
    std::string bytes;
    std::string reason;
    size_t capacity = 0;
    // Advanced by the writer thread while the reader runs, so it may be looked at only after that
    // thread has been joined.
    size_t written = 0;
};

StreamRead readThroughPipe(const std::string& input, uint64_t limit, bool nonBlocking, size_t piece = 7) {
    StreamRead result;
    int ends[2];
    // pipe2 applies its flags to both ends, which is why the write end has to be switched back
    // below.
    if (pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) {
        ADD_FAILURE() << "no pipe";
        return result;
    }
    // Only the read end is non-blocking.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
    // Writing needs a thread of its own, since inputs can be larger than the pipe's buffer and a
    // single thread would block before it came to read.
    std::thread writer([&] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // Blocked in this thread only, which is enough because SIGPIPE goes to the thread whose
        // write failed. Without it, a reader that stops early would end the whole test program.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // a reader gone gives EPIPE
        while (result.written < input.size()) {
            const size_t count = std::min(piece, input.size() - result.written);
            const ssize_t put = write(ends[1], input.data() + result.written, count);
            // The expected way out when the reader has closed its end: the write fails, and
            // `written` stays at what went through before.
            if (put <= 0) break;
            result.written += static_cast<size_t>(put);
        }
        // Tells the reader that the stream is over; without it a read of a complete image would
        // wait for more.
        close(ends[1]);
    });
    StreamBytes bytes;
    result.ok = readWbmpStream(ends[0], limit, bytes, result.reason);
    // Before the join: if the reader stopped early, the writer may be stuck on a full pipe, and
    // only closing the read end makes its write fail. In the other order both threads would wait
    // for each other.
    close(ends[0]);
    writer.join();
    result.bytes.assign(reinterpret_cast<const char*>(bytes.data), bytes.size);
    result.capacity = bytes.capacity;
    return result;
}

TEST(WbmpStream, ReadsWholeAndStopsAtWhatCannotBeRead) {
    // A header of 4 bytes and 8 rows of one byte, 12 bytes in all.
    const std::string eight = std::string("\x00\x00\x08\x08", 4) + std::string(8, '\x5A');  // 8 x 8
    // More than a pipe holds and a first read takes: a reader that stops
    // early cannot have it all.
    const std::string large = std::string(1 << 20, '\x01');
    struct Case {
        const char* name;
        std::string input;
        uint64_t limit;
        bool ok;
        std::string reason;
        // Zero also stands for "not checked" where the stop depends on how much one read happens
        // to take.
        size_t kept;  // bytes read when it stops
    };
    // Sizes in the header are coded 7 bits to a byte, with the high bit set on all but the last:
    // 88 80 80 80 00 is 8 shifted left by 28, or 2147483648, and with 8 header bytes the file
    // needs 2147483656. The header for 8 x 96 needs 4 + 96 = 100 bytes, which already counts as
    // reaching a limit of 100.
    const std::vector<Case> cases = {
        {"an image", eight, 100, true, "", eight.size()},
        {"an image with trailing bytes", eight + "xyz", 100, true, "", eight.size() + 3},
        {"two bytes", std::string(2, '\0'), 100, true, "", 2},
        {"nothing", "", 100, true, "", 0},
        // What the filter refuses from the first bytes is not read on.
        {"type 1", std::string("\x01\x00\x08\x08", 4) + large, 1u << 31, false,
         "is a WBMP image of type 1: only type 0 is read", 0},
        {"width 0", std::string("\x00\x00\x80\x00\x08", 5) + large, 1u << 31, false,
         "its header gives a size of 0 x 8 pixels", 0},
        {"text", "hello, this is not a picture\n" + large, 1u << 31, false,
         "not a WBMP image, or its header does not fit the file", 0},
        // A header that needs the limit or more, and a stream that reaches it.
        {"header over the limit", std::string("\x00\x00\x08\x60", 4) + large, 100, false,
         "its header's 8 x 96 pixels need a file of 100 bytes, and files of 100 bytes or more are not supported", 0},
        {"header at 2 GiB", std::string("\x00\x00\x08\x88\x80\x80\x80\x00", 8) + large, 1u << 31, false,
         "its header's 8 x 2147483648 pixels need a file of 2147483656 bytes, and files of 2 GiB or more are not "
         "supported",
         0},
        // Trailing bytes that reach the limit before they damage the file
        // whatever follows (8 x 90: at 184 bytes), and ones that damage it
        // first (8 x 8: rows of 2 bytes at 20; the first read may take more).
        {"trailing bytes to the limit", std::string("\x00\x00\x08\x5a", 4) + large, 100, false,
         "files of 100 bytes or more are not supported", 100},
        {"trailing bytes that make rows too long", eight + large, 1u << 31, false,
         "damaged WBMP file: at least 8 extra bytes (its header's 8 x 8 pixels need 8 bytes of rows, the stream "
         "holds 16 or more)", 0},
    };
    for (const Case& c : cases) {
        // On a non-blocking end, "nothing there yet" comes back as an error and not as a wait; the
        // reader has to get the same result without taking it for the end.
        for (const bool nonBlocking : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nonBlocking ? ", non-blocking" : ""));
            // Pieces of 7 bytes split the 12-byte image into 7 and 5, so one read need not bring
            // it whole. The inputs of a megabyte go in pieces of 4096 to keep the number of writes
            // small.
            const StreamRead read = readThroughPipe(c.input, c.limit, nonBlocking, c.input.size() > 1000 ? 4096 : 7);
            EXPECT_EQ(read.ok, c.ok);
            EXPECT_EQ(read.reason, c.reason);
            // Holds for accepted and refused streams alike: the buffer may not grow past the
            // limit, even for a moment before the reader gives up.
            EXPECT_LE(read.capacity, c.limit);
            if (c.ok) EXPECT_EQ(read.bytes, c.input);
            if (c.kept > 0) EXPECT_EQ(read.bytes.size(), c.kept);
            // Shows that a refused stream was left before its end and not read whole and judged
            // afterwards.
            if (!c.ok) EXPECT_LT(read.bytes.size(), c.input.size());
        }
    }
}

// Cells as the show library asks for symbols: 8 x 8 pixels, twice as tall
// as wide.
WbmpShowCells symbolCells() {
    WbmpShowCells cells;
    cells.pixelWidth = 8;
    cells.pixelHeight = 8;
    // A cell is 8 x 8 reduced pixels but twice as tall as wide, so each reduced pixel stands for
    // an area twice as tall as wide as well.
    cells.aspectWidth = 1;
    cells.aspectHeight = 2;
    cells.graphics = 0;
    return cells;
}

// One-bit rows of `white` flags (1 for white), ceil(width / 8) bytes each.
std::vector<std::vector<uint8_t>> packRows(uint32_t width, const std::vector<std::vector<int>>& white) {
    std::vector<std::vector<uint8_t>> rows;
    for (const std::vector<int>& flags : white) {
        // Starts out black, so only the white flags have to be set, and the padding bits stay zero
        // until a test fills them.
        std::vector<uint8_t> row((width + 7) / 8, 0);
        for (uint32_t x = 0; x < width; ++x)
            if (flags[x]) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::vector<uint8_t>> reduce(const ShowGeometry& geometry, const std::vector<std::vector<uint8_t>>& rows,
                                         bool invert = false) {
    std::vector<std::vector<uint8_t>> out;
    // The reducer hands over one finished row at a time, and the callback copies its outWidth
    // bytes. Returning true lets the work go on.
    AreaReducer reducer(geometry, invert, [&](const uint8_t* grey) {
        out.emplace_back(grey, grey + geometry.outWidth);
        return true;
    });
    for (const std::vector<uint8_t>& row : rows) EXPECT_TRUE(reducer.addRow(row.data()));
    // Called once after the last source row; rows still open at the bottom edge have to be in
    // `out` before it is compared.
    EXPECT_TRUE(reducer.finish());
    return out;
}

// A geometry by hand: `outWidth` x `outRows` reduced pixels, a source row
// `sourceUnits` long and a reduced row `outUnits`.
ShowGeometry handGeometry(uint32_t width, uint32_t height, uint32_t outWidth, uint64_t outRows, uint64_t sourceUnits,
                          uint64_t outUnits) {
    ShowGeometry g;
    g.width = width;
    g.height = height;
    g.columns = 1;
    g.pixelWidth = outWidth;
    g.pixelHeight = static_cast<uint32_t>(outRows);
    g.outWidth = outWidth;
    g.lines = 1;
    // All rows lie inside the picture, as opaqueRows is the same number, so the filling up of a
    // last text line plays no part in these cases.
    g.totalRows = outRows;
    g.opaqueRows = outRows;
    // Heights of a source row and a reduced row in one common unit; only their ratio counts. With
    // 2 and 3, three source rows and two reduced rows are both 6 units tall.
    g.sourceRowUnits = sourceUnits;
    g.outRowUnits = outUnits;
    return g;
}

TEST(ShowGeometry, FitsTheColumnsAndKeepsTheProportions) {
    struct Case {
        const char* name;
        uint32_t width, height;
        unsigned columns;
        uint32_t expectColumns;
        uint64_t expectLines, expectOpaqueRows;
    };
    // Worked for "scaled": 400 pixels in 50 columns are 8 a column and so 16 rows a line. 100 / 16
    // = 6.25 needs 7 lines, and a reduced row is 16 / 8 = 2 pixel rows, which makes 50 opaque rows
    // out of 56. In "one wide row" the picture covers far less than one reduced row and still gets
    // one.
    const std::vector<Case> cases = {
        // One column per pixel at most; a cell holds 1 x 2 pixels: 4 pixel
        // rows per reduced row of 8 per line.
        {"small", 4, 4, 10, 4, 2, 16},
        {"odd height: half a line below", 4, 3, 10, 4, 2, 12},
        // 8 pixels a column, 16 rows a line: 6.25 lines.
        {"scaled", 400, 100, 50, 50, 7, 50},
        {"exact", 1600, 800, 80, 80, 20, 160},
        {"one wide row", 2147483616u, 1, 40, 40, 1, 1},
        {"tall", 8, 4000000, 80, 8, 2000000, 16000000},
        {"empty", 0, 5, 80, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const ShowGeometry g = showGeometry(c.width, c.height, c.columns, symbolCells());
        EXPECT_EQ(g.columns, c.expectColumns) << c.name;
        EXPECT_EQ(g.lines, c.expectLines) << c.name;
        EXPECT_EQ(g.opaqueRows, c.expectOpaqueRows) << c.name;
        EXPECT_EQ(g.outWidth, c.expectColumns * 8) << c.name;
        EXPECT_EQ(g.totalRows, c.expectLines * 8) << c.name;
    }
    // Square pixels for graphics: 10 x 20 cells, 4 x 2 columns per pixel.
    WbmpShowCells graphics = {10, 20, 10, 20, 1};
    // 40 pixels in 10 columns of 10 dots make each dot 0.4 pixels wide and, being square, 0.4
    // tall. 40 / 0.4 gives 100 rows, and at 20 rows a cell that is 5 lines.
    const ShowGeometry g = showGeometry(40, 40, 10, graphics);
    EXPECT_EQ(g.columns, 10u);
    EXPECT_EQ(g.outWidth, 100u);
    EXPECT_EQ(g.opaqueRows, 100u);
    EXPECT_EQ(g.lines, 5u);
}

TEST(AreaReducer, CellValuesAreTheWhiteShareOfTheirArea) {
    struct Case {
        const char* name;
        uint32_t width;
        std::vector<std::vector<int>> white;
        uint32_t outWidth;
        // The number of reduced rows, then the heights of a source row and a reduced row in a
        // common unit, as handGeometry takes them.
        uint64_t outRows, sourceUnits, outUnits;
        std::vector<std::vector<uint8_t>> expected;
    };
    // In "rows shared" the source rows are 2 units tall and the reduced rows 3: the first takes
    // all of the white row and half of the black one, 2 / 3 of 255 = 170, and the second only
    // black. In "parts of pixels, one side" the right half covers half a white pixel and a whole
    // black one, 0.5 / 1.5 of 255 = 85.
    const std::vector<Case> cases = {
        // An exact half is 127.5, rounded up; one pixel either way moves it.
        {"exactly half inked", 2, {{1, 0}, {0, 1}}, 1, 1, 1, 2, {{128}}},
        {"half, in one row", 2, {{0, 1}}, 1, 1, 1, 1, {{128}}},
        {"one in four white", 4, {{1, 0, 0, 0}}, 1, 1, 1, 1, {{64}}},
        {"three in four white", 4, {{1, 1, 0, 1}}, 1, 1, 1, 1, {{191}}},
        {"one in eight white", 8, {{0, 0, 0, 0, 0, 0, 1, 0}}, 1, 1, 1, 1, {{32}}},
        {"white", 3, {{1, 1, 1}}, 1, 1, 1, 1, {{255}}},
        {"black", 3, {{0, 0, 0}}, 1, 1, 1, 1, {{0}}},
        // Three pixels into two: each reduced pixel takes one and a half.
        {"parts of pixels", 3, {{1, 0, 1}}, 2, 1, 1, 1, {{170, 170}}},
        {"parts of pixels, one side", 3, {{1, 1, 0}}, 2, 1, 1, 1, {{255, 85}}},
        // Two pixels into eight: each fills four.
        {"enlarged", 2, {{0, 1}}, 8, 1, 1, 1, {{0, 0, 0, 0, 255, 255, 255, 255}}},
        // Three rows into two: the middle one is shared.
        {"rows shared", 1, {{1}, {0}, {0}}, 1, 2, 2, 3, {{170}, {0}}},
        // One row into three.
        {"rows enlarged", 1, {{0}}, 1, 3, 3, 1, {{0}, {0}, {0}}},
        // The padding bits behind the last pixel are never read.
        {"padding", 7, {{0, 0, 0, 0, 0, 0, 0}}, 1, 1, 1, 1, {{0}}},
    };
    for (const Case& c : cases) {
        const ShowGeometry g = handGeometry(c.width, static_cast<uint32_t>(c.white.size()), c.outWidth, c.outRows,
                                            c.sourceUnits, c.outUnits);
        std::vector<std::vector<uint8_t>> rows = packRows(c.width, c.white);
        // Sets the unused low bits of the last byte to white, so reading them would brighten a
        // result. Width 7 gives the mask 1 and width 3 gives 0x1F; the outer % 8 turns the 8 of a
        // full byte into 0, which leaves real pixels alone.
        for (std::vector<uint8_t>& row : rows) row.back() |= static_cast<uint8_t>((1u << ((8 - c.width % 8) % 8)) - 1);
        EXPECT_EQ(reduce(g, rows), c.expected) << c.name;
        std::vector<std::vector<uint8_t>> inverted = c.expected;
        for (std::vector<uint8_t>& row : inverted)
            for (uint8_t& level : row) level = static_cast<uint8_t>(255 - level);
        EXPECT_EQ(reduce(g, rows, true), inverted) << c.name << " inverted";
    }
}

TEST(AreaReducer, LastRowBelowThePictureCountsThePartInside) {
    // 4 x 3 pixels at one column per pixel: 12 reduced rows of a line's 16,
    // each row a quarter of a pixel row; the lowest pixel row is white.
    const ShowGeometry g = showGeometry(4, 3, 80, symbolCells());
    // The row comparison below is laid out for exactly these 12 rows, so another count ends the
    // test here.
    ASSERT_EQ(g.opaqueRows, 12u);
    const std::vector<std::vector<uint8_t>> out = reduce(g, packRows(4, {{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 1, 1, 1}}));
    ASSERT_EQ(out.size(), 12u);
    const std::vector<uint8_t> black(32, 0), white(32, 255);
    std::vector<uint8_t> middle(32, 0);
    // Each source pixel is 8 reduced pixels wide, so white pixel 1 fills 8 .. 15 and white pixel 3
    // fills 24 .. 31.
    for (int x = 8; x < 16; ++x) middle[x] = middle[x + 16] = 255;
    for (size_t r = 0; r < out.size(); ++r) EXPECT_EQ(out[r], r < 4 ? black : r < 8 ? middle : white) << "row " << r;
    // 3 rows into one reduced row of 4 rows' height: the part inside counts.
    const ShowGeometry tall = handGeometry(1, 3, 1, 1, 1, 4);
    // The reduced row is 4 units tall but only 3 hold picture. Two white rows of three give 170;
    // dividing by the full height would give 128.
    EXPECT_EQ(reduce(tall, packRows(1, {{1}, {0}, {1}})), (std::vector<std::vector<uint8_t>>{{170}}));
}

TEST(AreaReducer, MatchesTheAreaRuleForAnyScale) {
    // Against the rule written out pixel by pixel, with exact fractions:
    // each reduced pixel is the white share of the source area it covers.
    struct Case {
        uint32_t width, height;
        unsigned columns;
    };
    // Covers shrinking and enlarging, with ratios that do not come out even. Where more columns
    // are asked for than there are pixels, as in 5 x 3 at 80, the geometry falls back to one
    // column per pixel.
    for (const Case& c : std::vector<Case>{{1000, 37, 7}, {1000, 30, 333}, {999, 5, 1000}, {97, 61, 13}, {64, 9, 3},
                                           {5, 3, 80}, {17, 200, 2}}) {
        const ShowGeometry g = showGeometry(c.width, c.height, c.columns, symbolCells());
        std::vector<std::vector<int>> white(c.height, std::vector<int>(c.width));
        uint32_t noise = c.width * 31 + c.columns;
        for (std::vector<int>& row : white)
            for (int& pixel : row) {
                noise = noise * 1103515245u + 12345u;
                // About one pixel in three is white, taken from the upper bits of the generator;
                // the seed depends on the case, so a failure can be repeated.
                pixel = (noise >> 16) % 3 == 0;
            }
        const std::vector<std::vector<uint8_t>> out = reduce(g, packRows(c.width, white));
        ASSERT_EQ(out.size(), g.opaqueRows) << c.width << " into " << c.columns;
        using u128 = unsigned __int128;
        // Across, a source pixel is outWidth units wide and a reduced pixel c.width units, so both
        // rows have the same length in whole units: 5 pixels of 40 units against 40 of 5. The
        // 128-bit type keeps the products of areas exact.
        const u128 sourceRow = g.sourceRowUnits, outRow = g.outRowUnits, pixel = g.outWidth, reduced = c.width;
        const u128 pictureBottom = u128{c.height} * sourceRow;
        for (uint64_t i = 0; i < g.opaqueRows; ++i) {
            // The last reduced row is cut at the picture's lower edge, so its share is taken of
            // the part inside only.
            const u128 top = i * outRow, bottom = std::min<u128>(top + outRow, pictureBottom);
            for (uint32_t j = 0; j < g.outWidth; ++j) {
                const u128 left = j * reduced, right = left + reduced;
                u128 w = 0;
                for (uint32_t y = 0; y < c.height; ++y) {
                    const u128 y0 = std::max<u128>(u128{y} * sourceRow, top);
                    const u128 y1 = std::min<u128>(u128{y + 1} * sourceRow, bottom);
                    // Has to come before the subtraction: the type is unsigned, and without an
                    // overlap y1 - y0 would wrap to a huge value. The test of x1 > x0 below does
                    // the same across.
                    if (y1 <= y0) continue;
                    for (uint32_t x = 0; x < c.width; ++x) {
                        const u128 x0 = std::max<u128>(u128{x} * pixel, left);
                        const u128 x1 = std::min<u128>(u128{x + 1} * pixel, right);
                        if (x1 > x0 && white[y][x]) w += (x1 - x0) * (y1 - y0);
                    }
                }
                const u128 area = reduced * (bottom - top);
                // 255 * w / area rounded to nearest with halves up, in whole numbers: for w = 1
                // and area = 2 it is (510 + 2) / 4 = 128.
                const unsigned expected = static_cast<unsigned>((w * 510 + area) / (area * 2));
                ASSERT_EQ(out[i][j], expected) << c.width << " into " << c.columns << " at " << j << "," << i;
            }
        }
    }
}

TEST(BatchPlan, NamesOutputsAndFindsClashes) {
    // Works on names alone, since none of these inputs exists. The order matters: of two inputs
    // that lead to the same output, the first keeps it.
    const std::vector<BatchItem> items =
        planBatch({"a/photo.png", "b/photo.pbm", "c/.hidden", "d/archive.tar.pbm", "plain"}, "out", ".wbmp");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].output, "out/photo.wbmp");
    EXPECT_EQ(items[0].conflict, "");
    EXPECT_EQ(items[1].output, "out/photo.wbmp");
    // The later item still carries its output name; the filled `conflict`, which names the earlier
    // input, is what marks it.
    EXPECT_EQ(items[1].conflict, "its output out/photo.wbmp is already the output of a/photo.png");
    // A dot at the start of a name does not begin an extension, so nothing is cut off and the new
    // one is added. Below, only the last extension is replaced, and .tar stays.
    EXPECT_EQ(items[2].output, "out/.hidden.wbmp");
    EXPECT_EQ(items[3].output, "out/archive.tar.wbmp");
    EXPECT_EQ(items[4].output, "out/plain.wbmp");
    // A directory given with a slash at its end does not get a second one.
    EXPECT_EQ(planBatch({"x.wbmp"}, "dir/", ".png")[0].output, "dir/x.png");
}

}  // namespace
