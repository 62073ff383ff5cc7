// The tool's own pieces without the filter: the PNM and PNG readers, the
// threshold and the dither, the half-block preview and the batch's names.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "Halftone.h"
#include "ImageSource.h"
#include "Show.h"
#include "ToolTestSupport.h"

using namespace wbmptool;
using tooltest::ScratchDir;
using tooltest::writeFile;

namespace {

std::unique_ptr<ImageSource> openBytes(const ScratchDir& dir, const std::string& bytes, std::string& error) {
    writeFile(dir / "image", bytes);
    return openImageSource(dir / "image", error);
}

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

std::vector<uint8_t> readAllBits(ImageSource& source) {
    std::vector<uint8_t> all;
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
    std::vector<float> luminance;
};

TEST(PnmReader, GreyAndColourVariants) {
    const double third = 255.0 / 3.0;
    const std::vector<GreyCase> cases = {
        {"P2", "P2\n3 1\n255\n0 128 255\n", 3, 1, {0, 128, 255}},
        {"P2 comments everywhere", "P2 # kind\n# a line\n2#w\n 1 # h\n3 # maxval\n0\n3\n", 2, 1, {0, 255}},
        {"P2 maxval 1000", "P2\n2 1\n1000\n500 1000\n", 2, 1, {127.5f, 255}},
        {"P5", std::string("P5\n2 2\n255\n\x00\x40\x80\xff", 15), 2, 2, {0, 64, 128, 255}},
        {"P5 maxval 3", std::string("P5 2 1 3\n\x01\x03", 11), 2, 1, {static_cast<float>(third), 255}},
        {"P5 16-bit", std::string("P5\n2 1\n65535\n\x80\x00\xff\xff", 17), 2, 1, {32768 * 255.0f / 65535, 255}},
        {"P5 raster starts with a space byte", std::string("P5\n1 1\n255\n\x20", 12), 1, 1, {32}},
        {"P3", "P3\n2 1\n255\n255 0 0  10 10 10\n", 2, 1, {0.299f * 255, 10}},
        {"P6", std::string("P6\n2 1\n255\n\x00\xff\x00\x00\x00\xff", 17), 2, 1, {0.587f * 255, 0.114f * 255}},
        {"P6 16-bit", std::string("P6\n1 1\n65535\n\xff\xff\xff\xff\xff\xff", 19), 1, 1, {255}},
    };
    for (const GreyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string error;
        std::unique_ptr<ImageSource> source = openBytes(dir, c.bytes, error);
        ASSERT_TRUE(source) << error;
        EXPECT_FALSE(source->bilevel());
        EXPECT_EQ(source->width(), c.width);
        EXPECT_EQ(source->height(), c.height);
        const std::vector<float> got = readAllLuminance(*source);
        ASSERT_EQ(got.size(), c.luminance.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.luminance[i], 0.01) << i;
    }
}

struct BitsCase {
    const char* name;
    std::string bytes;
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> rows;  // 1 for black
};

TEST(PnmReader, BilevelVariants) {
    const std::vector<BitsCase> cases = {
        {"P1", "P1\n3 2\n1 0 1\n0 1 0\n", 3, 2, {0xA0, 0x40}},
        {"P1 without spaces and with comments", "P1\n# c\n10 1\n1111100001\n", 10, 1, {0xF8, 0x40}},
        {"P1 digits across lines", "P1 2 2 1\n1\n0 0\n", 2, 2, {0xC0, 0x00}},
        {"P4", std::string("P4\n9 2\n\xff\x80\x00\x00", 11), 9, 2, {0xFF, 0x80, 0x00, 0x00}},
        // Padding bits in the file do not reach the rows.
        {"P4 padding cleared", std::string("P4\n3 1\n\xff", 8), 3, 1, {0xE0}},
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
    if (pipe(ends) != 0 || bytes.size() > 60000) {
        error = "cannot make a pipe";
        return nullptr;
    }
    const bool written = write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(ends[1]);
    std::unique_ptr<ImageSource> source;
    if (written) source = openImageSource("/dev/fd/" + std::to_string(ends[0]), error);
    close(ends[0]);  // the source holds its own descriptor
    return source;
}

struct BadCase {
    const char* name;
    std::string bytes;
    std::string openError;  // empty: opening succeeds and a row read fails with rowError
    std::string rowError;
    // A regular file too short for its rows is refused when it is opened,
    // with rowError; a stream only fails at the rows.
    bool shortAtOpen = false;
};

TEST(PnmReader, BadFilesSayWhatIsWrong) {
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
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (piped ? " (piped)" : " (file)"));
            ScratchDir dir;
            std::string error;
            std::unique_ptr<ImageSource> source = piped ? openPiped(c.bytes, error) : openBytes(dir, c.bytes, error);
            if (!c.openError.empty() || (c.shortAtOpen && !piped)) {
                EXPECT_FALSE(source);
                EXPECT_EQ(error, c.openError.empty() ? c.rowError : c.openError);
                continue;
            }
            ASSERT_TRUE(source) << error;
            std::vector<float> grey(source->width());
            std::vector<uint8_t> bits(source->width() / 8 + 1);
            bool ok = true;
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
    int bitDepth;
    int colorType;
    bool interlaced;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_color> palette;
    std::vector<uint8_t> paletteAlpha;
};

bool writePngFile(const std::string& path, const PngLayout& layout) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!layout.palette.empty())
        png_set_PLTE(png, info, const_cast<png_colorp>(layout.palette.data()), static_cast<int>(layout.palette.size()));
    if (!layout.paletteAlpha.empty())
        png_set_tRNS(png, info, const_cast<png_bytep>(layout.paletteAlpha.data()),
                     static_cast<int>(layout.paletteAlpha.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    for (const std::vector<uint8_t>& row : layout.rows) pointers.push_back(const_cast<png_bytep>(row.data()));
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

struct PngCase {
    const char* name;
    PngLayout layout;
    std::vector<float> luminance;
};

TEST(PngReader, EveryColourTypeAndDepth) {
    const std::vector<PngCase> cases = {
        {"grey 8", {3, 1, 8, PNG_COLOR_TYPE_GRAY, false, {{0, 100, 255}}, {}, {}}, {0, 100, 255}},
        {"grey 1", {10, 1, 1, PNG_COLOR_TYPE_GRAY, false, {{0xA5, 0xC0}}, {}, {}},
         {255, 0, 255, 0, 0, 255, 0, 255, 255, 255}},
        {"grey 2", {4, 1, 2, PNG_COLOR_TYPE_GRAY, false, {{0x1B}}, {}, {}}, {0, 85, 170, 255}},
        {"grey 16", {2, 1, 16, PNG_COLOR_TYPE_GRAY, false, {{0x80, 0x80, 0xFF, 0xFF}}, {}, {}}, {128, 255}},
        {"grey + alpha", {3, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {{0, 255, 0, 0, 0, 128}}, {}, {}},
         {0, 255, 127}},
        {"RGB", {2, 1, 8, PNG_COLOR_TYPE_RGB, false, {{255, 0, 0, 0, 0, 255}}, {}, {}}, {0.299f * 255, 0.114f * 255}},
        {"RGB 16", {1, 1, 16, PNG_COLOR_TYPE_RGB, false, {{0, 0, 0xFF, 0xFF, 0, 0}}, {}, {}}, {0.587f * 255}},
        // RGBA on white: transparent black is white, half-covered black is mid grey.
        {"RGBA", {3, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {{0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128}}, {}, {}},
         {0, 255, 127}},
        {"palette", {3, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {{0, 1, 2}}, {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}}, {}},
         {0, 255, 0.114f * 255}},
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
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.luminance[i], 0.6) << i;
    }
}

TEST(PngReader, InterlacedGivesTheSameRows) {
    PngLayout layout{11, 9, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}};
    std::vector<float> expected;
    for (uint32_t y = 0; y < layout.height; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < layout.width; ++x) {
            row.push_back(static_cast<uint8_t>((x * 23 + y * 7) % 256));
            expected.push_back(row.back());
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
        EXPECT_EQ(readAllLuminance(*source), expected) << "interlaced " << interlaced;
    }
}

TEST(PngReader, DamagedFilesFail) {
    ScratchDir dir;
    // Noise, so that the image data are long and a cut falls inside them.
    PngLayout layout{64, 64, 8, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}};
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
    ASSERT_TRUE(cut) << error;
    std::vector<float> row(64);
    bool ok = true;
    for (int y = 0; y < 64 && ok; ++y) ok = cut->readLuminance(row.data());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(cut->error().empty());
    // A damaged header checksum.
    std::string bad = good;
    bad[29] = static_cast<char>(bad[29] ^ 0x55);
    EXPECT_FALSE(openBytes(dir, bad, error));
    EXPECT_NE(error.find("damaged PNG"), std::string::npos) << error;
}

TEST(ImageSourceKinds, UnknownAndEmptyFiles) {
    ScratchDir dir;
    std::string error;
    EXPECT_FALSE(openBytes(dir, "", error));
    EXPECT_EQ(error, "the file is empty");
    EXPECT_FALSE(openBytes(dir, "BM6\0\0\0", error));
    EXPECT_EQ(error, "not a PBM, PGM, PPM or PNG image");
    EXPECT_FALSE(openImageSource(dir / "missing", error));
    EXPECT_EQ(error, "cannot open the file: No such file or directory");
}

std::vector<uint8_t> halftoneRows(uint32_t width, const std::vector<float>& values, const HalftoneOptions& options) {
    Halftone halftone(width, options);
    const size_t rowBytes = width / 8 + (width % 8 != 0);
    std::vector<uint8_t> out;
    for (size_t y = 0; y * width < values.size(); ++y) {
        std::vector<uint8_t> row(rowBytes, 0xEE);
        halftone.convertRow(values.data() + y * width, row.data());
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

TEST(Halftone, ThresholdDecidesEachPixel) {
    struct Case {
        int threshold;
        std::vector<float> values;
        std::vector<uint8_t> bits;
    };
    const std::vector<Case> cases = {
        {128, {0, 127, 127.9f, 128, 200, 255, 255, 255, 0}, {0xE0, 0x80}},
        {1, {0, 0.5f, 1, 255}, {0xC0}},
        {0, {0, 0, 0}, {0x00}},
        {255, {254.9f, 255, 255}, {0x80}},
    };
    for (const Case& c : cases) {
        HalftoneOptions options;
        options.threshold = c.threshold;
        EXPECT_EQ(halftoneRows(static_cast<uint32_t>(c.values.size()), c.values, options), c.bits)
            << "threshold " << c.threshold;
    }
}

TEST(Halftone, DitherKeepsFlatAreasAndTheirAverage) {
    HalftoneOptions options;
    options.dither = true;
    const uint32_t width = 61;  // odd, so the last byte has padding
    const uint32_t height = 40;
    for (float grey : {0.0f, 255.0f, 32.0f, 128.0f, 200.0f}) {
        const std::vector<uint8_t> bits = halftoneRows(width, std::vector<float>(width * height, grey), options);
        size_t black = 0;
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = bits.data() + y * 8;
            EXPECT_EQ(row[7] & 0x07, 0) << "padding bits of row " << y;
            for (uint32_t x = 0; x < width; ++x) black += (row[x / 8] >> (7 - x % 8)) & 1;
        }
        const double whiteShare = 1.0 - static_cast<double>(black) / (width * height);
        EXPECT_NEAR(whiteShare, grey / 255.0, 0.02) << "grey " << grey;
    }
}

TEST(Halftone, DitherSpreadsErrorToTheRight) {
    // One row of mid grey must alternate, not stay in one colour.
    HalftoneOptions options;
    options.dither = true;
    EXPECT_EQ(halftoneRows(8, std::vector<float>(8, 127.5f), options), std::vector<uint8_t>{0xAA});
}

std::vector<std::string> render(uint32_t width, const std::vector<std::vector<uint8_t>>& rows, unsigned columns,
                                 bool invert = false) {
    std::vector<std::string> lines;
    HalfBlockRenderer renderer(width, static_cast<uint32_t>(rows.size()), columns, invert,
                               [&](const std::string& line) { lines.push_back(line); });
    for (const std::vector<uint8_t>& row : rows) renderer.addRow(row.data());
    renderer.finish();
    return lines;
}

TEST(HalfBlockRenderer, PairsRowsAndScales) {
    const std::string full = "\u2588", upper = "\u2580", lower = "\u2584";
    struct Case {
        const char* name;
        uint32_t width;
        std::vector<std::vector<uint8_t>> rows;  // 1 for white
        unsigned columns;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one pixel black", 1, {{0x00}}, 80, {upper}},
        {"one pixel white", 1, {{0x80}}, 80, {" "}},
        {"three rows", 2, {{0x40}, {0x80}, {0x00}}, 80, {upper + lower, upper + upper}},
        {"full blocks", 2, {{0x00}, {0x00}}, 80, {full + full}},
        // 4 wide into 2 columns: 2 x 2 cells, at least half black inks a cell.
        {"scaled", 4, {{0x30}, {0x70}, {0xF0}, {0xF0}}, 2, {upper + " "}},
        {"padding ignored", 3, {{0x1F}}, 80, {upper + upper + upper}},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.width, c.rows, c.columns), c.lines) << c.name;
    EXPECT_EQ(render(2, {{0x40}}, 80, true), (std::vector<std::string>{" " + upper}));
}

TEST(BatchPlan, NamesOutputsAndFindsClashes) {
    const std::vector<BatchItem> items =
        planBatch({"a/photo.png", "b/photo.pbm", "c/.hidden", "d/archive.tar.pbm", "plain"}, "out", ".wbmp");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].output, "out/photo.wbmp");
    EXPECT_EQ(items[0].conflict, "");
    EXPECT_EQ(items[1].output, "out/photo.wbmp");
    EXPECT_EQ(items[1].conflict, "its output out/photo.wbmp is already the output of a/photo.png");
    EXPECT_EQ(items[2].output, "out/.hidden.wbmp");
    EXPECT_EQ(items[3].output, "out/archive.tar.wbmp");
    EXPECT_EQ(items[4].output, "out/plain.wbmp");
    EXPECT_EQ(planBatch({"x.wbmp"}, "dir/", ".png")[0].output, "dir/x.png");
}

}  // namespace
