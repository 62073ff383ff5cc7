// SPDX-License-Identifier: MIT
// The pictures component: one luminance for every sample size, each
// halftone against small pictures worked out by hand and against the
// brightness it must keep, and the bytes of the writers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Halftone.h"
#include "Luminance.h"
#include "Writers.h"

using namespace pictures;

namespace {

size_t bytesForWidth(uint32_t width) {
    return width / 8 + (width % 8 != 0);
}

// The sRGB curve by its formula, as the table must give it.
double decodeSrgb(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

TEST(Luminance, OneTableForEverySampleSize) {
    for (uint32_t v = 0; v < 256; ++v) {
        EXPECT_EQ(linearOf8(static_cast<uint8_t>(v)), linearOf16(static_cast<uint16_t>(v * 257))) << v;
        EXPECT_EQ(linearOfSample(v, 255), linearOf8(static_cast<uint8_t>(v))) << v;
        EXPECT_NEAR(linearOf8(static_cast<uint8_t>(v)), decodeSrgb(v / 255.0), 1e-6) << v;
        EXPECT_EQ(levelOfLinear(linearOf8(static_cast<uint8_t>(v))), v);
    }
    for (uint32_t v = 0; v < 65536; v += 257 * 3 + 1) EXPECT_EQ(linearOfSample(v, 65535), linearOf16(static_cast<uint16_t>(v)));
    // Any maxval lands on the same scale: half of 1000 and half of 256
    // are (as near as 16 bits go) half of 65535.
    EXPECT_EQ(linearOfSample(500, 1000), linearOf16(32768));
    EXPECT_EQ(linearOfSample(128, 256), linearOf16(32768));
    EXPECT_EQ(linearOfSample(1, 3), linearOf16(21845));
    EXPECT_EQ(linearOfSample(70000, 65535), 1.0f);
    // Strictly rising over all 16-bit samples, 0 and 1 at the ends.
    EXPECT_EQ(linearOf16(0), 0.0f);
    EXPECT_EQ(linearOf16(65535), 1.0f);
    for (uint32_t v = 1; v < 65536; ++v)
        ASSERT_LT(linearOf16(static_cast<uint16_t>(v - 1)), linearOf16(static_cast<uint16_t>(v))) << v;
    // The grey of 16-bit 32768 lies below level 128 (127.5 of 255).
    EXPECT_LT(linearOf16(32768), linearOfLevel(128));
}

TEST(Luminance, ColourAndTransparency) {
    // Equal channels give their grey exactly; colours weigh their light.
    for (uint32_t v : {0u, 1u, 77u, 128u, 254u, 255u})
        EXPECT_EQ(luminanceOfSamples(v, v, v, 255), linearOf8(static_cast<uint8_t>(v)));
    EXPECT_NEAR(luminanceOfSamples(255, 0, 0, 255), 0.2126, 1e-6);
    EXPECT_NEAR(luminanceOfSamples(0, 65535, 0, 65535), 0.7152, 1e-6);
    EXPECT_NEAR(luminanceOfSamples(0, 0, 255, 255), 0.0722, 1e-6);
    // Half-covered black on white is half the light, on black it stays black.
    EXPECT_FLOAT_EQ(composeOn(0.0f, 0.5f, 1.0f), 0.5f);
    EXPECT_FLOAT_EQ(composeOn(0.0f, 0.5f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(composeOn(0.25f, 1.0f, 1.0f), 0.25f);
}

// Rows of ceil(width / 8) bytes, 1 for black, from `values` row after row.
std::vector<uint8_t> halftoneRows(uint32_t width, const std::vector<float>& values, const HalftoneOptions& options) {
    HalftoneState halftone = halftoneBegin(width, options);
    std::vector<uint8_t> out;
    for (size_t y = 0; y * width < values.size(); ++y) {
        std::vector<uint8_t> row(bytesForWidth(width), 0xEE);
        EXPECT_TRUE(halftoneRow(halftone, values.data() + y * width, row.data()));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

HalftoneOptions with(Dither dither, bool serpentine = false) {
    HalftoneOptions options;
    options.dither = dither;
    options.serpentine = serpentine;
    return options;
}

TEST(Halftone, ThresholdDecidesEachPixel) {
    struct Case {
        float threshold;
        std::vector<float> values;
        std::vector<uint8_t> bits;
    };
    const std::vector<Case> cases = {
        {0.5f, {0, 0.49f, 0.4999f, 0.5f, 0.8f, 1, 1, 1, 0}, {0xE0, 0x80}},
        {0.01f, {0, 0.005f, 0.01f, 1}, {0xC0}},
        {0.0f, {0, 0, 0}, {0x00}},
        {1.0f, {0.999f, 1, 1}, {0x80}},
    };
    for (const Case& c : cases) {
        HalftoneOptions options;
        options.threshold = c.threshold;
        EXPECT_EQ(halftoneRows(static_cast<uint32_t>(c.values.size()), c.values, options), c.bits)
            << "threshold " << c.threshold;
    }
}

TEST(Halftone, InvertSwapsBlackAndWhiteButNotThePadding) {
    const std::vector<float> values = {0, 0.3f, 0.7f, 1, 0.5f, 0, 1, 1, 0.2f, 0.9f};
    for (Dither dither : {Dither::None, Dither::FloydSteinberg, Dither::Ordered}) {
        HalftoneOptions plain = with(dither);
        HalftoneOptions inverted = plain;
        inverted.invert = true;
        const std::vector<uint8_t> a = halftoneRows(10, values, plain);
        const std::vector<uint8_t> b = halftoneRows(10, values, inverted);
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(b[0], static_cast<uint8_t>(~a[0])) << nameOfDither(dither);
        EXPECT_EQ(b[1], static_cast<uint8_t>(~a[1] & 0xC0)) << nameOfDither(dither);
    }
}

// Floyd-Steinberg gives 7/16 of the error to the right and 3/16, 5/16,
// 1/16 below left, below and below right. 4 x 4 of linear 0.45 against
// the threshold 0.5, by hand (the values each pixel is decided on):
//   0.45 0.647 0.296 0.579 / 0.524 0.215 0.536 0.134 /
//   0.342 0.550 0.146 0.527 / 0.472 0.565 0.189 0.394
// Swapping the 3 and the 5 gives the rows a0 b0 a0 a0; scanning every
// other row right to left (mirrored weights) gives a0 50 a0 50, its second
// row seen as 0.631 0.243 0.589 0.337 from the right.
TEST(Halftone, FloydSteinbergByHand) {
    const std::vector<float> grey(16, 0.45f);
    EXPECT_EQ(halftoneRows(4, grey, with(Dither::FloydSteinberg)), (std::vector<uint8_t>{0xA0, 0x50, 0xA0, 0xB0}));
    EXPECT_EQ(halftoneRows(4, grey, with(Dither::FloydSteinberg, true)),
              (std::vector<uint8_t>{0xA0, 0x50, 0xA0, 0x50}));
    // One row of mid grey alternates.
    EXPECT_EQ(halftoneRows(8, std::vector<float>(8, 0.5f), with(Dither::FloydSteinberg)), (std::vector<uint8_t>{0x55}));
}

// Atkinson gives 1/8 of the error to each of six neighbours (the two to
// the right, below left, below and below right, and two below) and drops
// the remaining quarter. 4 x 3 of linear 0.3, by hand:
//   0.3 0.3375 0.3797 0.3896 / 0.3797 0.4746 0.5451 0.3986 /
//   0.4443 0.4477 0.5113 0.3365
// gives f0 d0 d0. Spreading the whole error (sixths) would give f0 b0 c0,
// leaving out the pixel two to the right f0 f0 a0, the one two below
// f0 d0 f0.
TEST(Halftone, AtkinsonByHand) {
    EXPECT_EQ(halftoneRows(4, std::vector<float>(12, 0.3f), with(Dither::Atkinson)),
              (std::vector<uint8_t>{0xF0, 0xD0, 0xD0}));
    const DiffusionKernel* kernel = diffusionKernel(Dither::Atkinson);
    ASSERT_NE(kernel, nullptr);
    int spread = 0;
    int neighbours = 0;
    for (const auto& row : kernel->weights)
        for (int weight : row) {
            spread += weight;
            neighbours += weight != 0;
        }
    EXPECT_EQ(neighbours, 6);
    EXPECT_EQ(spread * 4, kernel->divisor * 3);
}

// The 8 x 8 Bayer matrix on flat greys: a quarter of the light lights the
// pixels of order 0 .. 15, every other pixel of every other row; a half is
// the checkerboard.
TEST(Halftone, OrderedByHand) {
    std::vector<uint8_t> quarter;
    std::vector<uint8_t> half;
    for (int y = 0; y < 16; ++y) {
        quarter.push_back(y % 2 == 0 ? 0x55 : 0xFF);
        half.push_back(y % 2 == 0 ? 0x55 : 0xAA);
    }
    EXPECT_EQ(halftoneRows(8, std::vector<float>(128, 0.25f), with(Dither::Ordered)), quarter);
    EXPECT_EQ(halftoneRows(8, std::vector<float>(128, 0.5f), with(Dither::Ordered)), half);
    EXPECT_EQ(halftoneRows(8, std::vector<float>(16, 0.0f), with(Dither::Ordered)), std::vector<uint8_t>(2, 0xFF));
    EXPECT_EQ(halftoneRows(8, std::vector<float>(16, 1.0f), with(Dither::Ordered)), std::vector<uint8_t>(2, 0x00));
    // Every order appears once in the matrix.
    std::vector<int> seen(64, 0);
    for (const auto& row : kBayer8)
        for (uint8_t order : row) ++seen.at(order);
    EXPECT_EQ(seen, std::vector<int>(64, 1));
}

// The share of white pixels over a 256 x 256 patch of every sRGB grey
// level is the level's linear light, within 1 %, for the ditherings that
// pass on the whole error and for the ordered matrix.
TEST(Halftone, FlatGreysKeepTheirBrightness) {
    const uint32_t side = 256;
    for (Dither dither : {Dither::FloydSteinberg, Dither::Ordered, Dither::Jarvis, Dither::Stucki, Dither::Sierra}) {
        for (bool serpentine : {false, true}) {
            if (dither == Dither::Ordered && serpentine) continue;
            for (int level = 0; level < 256; ++level) {
                const float light = linearOfLevel(static_cast<uint8_t>(level));
                HalftoneState halftone = halftoneBegin(side, with(dither, serpentine));
                const std::vector<float> row(side, light);
                std::vector<uint8_t> bits(side / 8);
                size_t black = 0;
                for (uint32_t y = 0; y < side; ++y) {
                    ASSERT_TRUE(halftoneRow(halftone, row.data(), bits.data()));
                    for (uint8_t byte : bits) black += static_cast<size_t>(__builtin_popcount(byte));
                }
                const double white = 1.0 - static_cast<double>(black) / (side * side);
                EXPECT_NEAR(white, light, 0.01) << nameOfDither(dither) << (serpentine ? " serpentine" : "")
                                                << " level " << level;
            }
        }
    }
}

// Atkinson trades tone for contrast: the darkest greys come out black and
// the lightest white, where Floyd-Steinberg keeps some of each.
TEST(Halftone, AtkinsonLosesTheExtremeGreys) {
    const uint32_t side = 64;
    auto whiteShare = [&](Dither dither, float light) {
        const std::vector<uint8_t> bits = halftoneRows(side, std::vector<float>(side * side, light), with(dither));
        size_t black = 0;
        for (uint8_t byte : bits) black += static_cast<size_t>(__builtin_popcount(byte));
        return 1.0 - static_cast<double>(black) / (side * side);
    };
    EXPECT_EQ(whiteShare(Dither::Atkinson, 0.05f), 0.0);
    EXPECT_EQ(whiteShare(Dither::Atkinson, 0.95f), 1.0);
    EXPECT_GT(whiteShare(Dither::FloydSteinberg, 0.05f), 0.03);
    EXPECT_LT(whiteShare(Dither::FloydSteinberg, 0.95f), 0.97);
}

TEST(Halftone, SpansGiveTheSameBitsAsWholeRows) {
    const uint32_t width = 301;
    const uint32_t height = 5;
    std::vector<float> values;
    for (uint32_t i = 0; i < width * height; ++i) values.push_back(static_cast<float>((i * 37) % 256) / 255.0f);
    for (Dither dither : {Dither::None, Dither::FloydSteinberg, Dither::Atkinson, Dither::Jarvis, Dither::Stucki,
                          Dither::Sierra, Dither::Ordered}) {
        for (bool serpentine : {false, true}) {
            const HalftoneOptions options = with(dither, serpentine);
            const std::vector<uint8_t> expected = halftoneRows(width, values, options);
            for (uint32_t span : {1u, 3u, 8u, 13u, 64u, 300u}) {
                HalftoneState halftone = halftoneBegin(width, options);
                std::vector<uint8_t> out;
                for (uint32_t y = 0; y < height; ++y) {
                    std::vector<uint8_t> row(bytesForWidth(width), 0xEE);
                    for (uint32_t x = 0; x < width; x += span)
                        ASSERT_TRUE(halftoneSpan(halftone, values.data() + y * width + x, std::min(span, width - x),
                                                 row.data()));
                    EXPECT_EQ(row.back() & 0x07, 0) << "padding bits";
                    out.insert(out.end(), row.begin(), row.end());
                }
                EXPECT_EQ(out, expected) << nameOfDither(dither) << (serpentine ? " serpentine" : "")
                                         << " in spans of " << span;
            }
        }
    }
}

TEST(Halftone, DitherNames) {
    for (const char* name : {"none", "floyd-steinberg", "atkinson", "jarvis", "stucki", "sierra", "ordered"}) {
        Dither dither;
        ASSERT_TRUE(ditherByName(name, dither)) << name;
        EXPECT_STREQ(nameOfDither(dither), name);
        EXPECT_EQ(diffusionKernel(dither) == nullptr, dither == Dither::None || dither == Dither::Ordered) << name;
    }
    Dither dither;
    EXPECT_FALSE(ditherByName("floyd", dither));
    EXPECT_FALSE(ditherByName("", dither));
}

// Otsu's threshold splits the histogram where the two classes lie apart
// most; of equal splits (a gap) it takes the middle.
TEST(Halftone, OtsuLevel) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint64_t>> counts;
        int level;
    };
    const std::vector<Case> cases = {
        {"two levels: the middle of the gap 11 .. 200", {{10, 100}, {200, 100}}, 106},
        {"two close dark levels and a light one", {{20, 50}, {30, 50}, {200, 100}}, 116},
        {"a dark level apart from two light ones", {{20, 100}, {180, 50}, {190, 50}}, 101},
        {"one level", {{77, 1000}}, 128},
        {"no pixels", {}, 128},
    };
    for (const Case& c : cases) {
        uint64_t histogram[256] = {0};
        for (const auto& count : c.counts) histogram[count.first] = count.second;
        EXPECT_EQ(otsuLevel(histogram), c.level) << c.name;
    }
}

// 10 x 9, white but for black pixels at (1, 0) and (9, 8): odd in both
// directions, so the rows have padding and the last page holds one row.
std::vector<uint8_t> sparseBitmap() {
    std::vector<uint8_t> rows(2 * 9, 0);
    rows[0] = 0x40;
    rows[2 * 8 + 1] = 0x40;
    return rows;
}

TEST(Writers, LayoutsByHand) {
    const std::vector<uint8_t> rows = sparseBitmap();
    WriterOptions options;
    options.name = "dot";
    auto arrayBytes = [&](CLayout layout) {
        options.layout = layout;
        const std::string text = writeBitmap(BitmapFormat::CArray, options, 10, 9, rows.data());
        // The numbers between the array's braces.
        const size_t open = text.find("[] ");
        const size_t begin = text.find('{', open);
        const size_t end = text.find("};", begin);
        std::vector<uint8_t> bytes;
        for (size_t at = text.find("0x", begin); at < end; at = text.find("0x", at + 2))
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 4), nullptr, 16)));
        return bytes;
    };
    std::vector<uint8_t> gfx(18, 0);
    gfx[0] = 0x40;
    gfx[17] = 0x40;
    EXPECT_EQ(arrayBytes(CLayout::Gfx), gfx);
    std::vector<uint8_t> xbm(18, 0);
    xbm[0] = 0x02;
    xbm[17] = 0x02;
    EXPECT_EQ(arrayBytes(CLayout::Xbm), xbm);
    // Pages: 8 rows lit (white) but (1, 0); then row 8 alone in bit 0,
    // lit but (9, 8).
    std::vector<uint8_t> pages(20, 0xFF);
    pages[1] = 0xFE;
    for (int x = 10; x < 20; ++x) pages[x] = x == 19 ? 0x00 : 0x01;
    EXPECT_EQ(arrayBytes(CLayout::Ssd1306), pages);
    // LVGL: the palette (white, black as blue, green, red, alpha), then the rows.
    std::vector<uint8_t> lvgl = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF};
    lvgl.insert(lvgl.end(), gfx.begin(), gfx.end());
    EXPECT_EQ(arrayBytes(CLayout::Lvgl), lvgl);

    const std::string pbm = writeBitmap(BitmapFormat::Pbm, options, 10, 9, rows.data());
    EXPECT_EQ(pbm, "P4\n10 9\n" + std::string(rows.begin(), rows.end()));
}

TEST(Writers, XbmAndCArrayText) {
    const std::vector<uint8_t> rows = sparseBitmap();
    WriterOptions options;
    options.name = "dot";
    EXPECT_EQ(writeBitmap(BitmapFormat::Xbm, options, 10, 9, rows.data()),
              "#define dot_width 10\n#define dot_height 9\nstatic unsigned char dot_bits[] = {\n"
              "   0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,\n"
              "   0x00, 0x00, 0x00, 0x00, 0x00, 0x02 };\n");
    const std::string header = writeBitmap(BitmapFormat::CArray, options, 10, 9, rows.data());
    for (const char* part : {"#ifndef DOT_H\n", "#define dot_width 10\n", "#define dot_height 9\n",
                             "static const uint8_t dot[] dot_PROGMEM = {\n", "#ifdef __AVR__\n", "Layout gfx",
                             "Layout gfx: rows top to bottom, 2 bytes a row (padded to a whole byte);\n"
                             "   in each byte the most significant bit is the leftmost pixel; 1 = a black\n"
                             "   pixel (ink)."})
        EXPECT_NE(header.find(part), std::string::npos) << part;
    options.cSource = true;
    const std::string source = writeBitmap(BitmapFormat::CArray, options, 10, 9, rows.data());
    EXPECT_EQ(source.find("#ifndef"), std::string::npos);
    EXPECT_NE(source.find("\nconst uint8_t dot[] dot_PROGMEM = {\n"), std::string::npos);
    options.layout = CLayout::Lvgl;
    const std::string lvgl = writeBitmap(BitmapFormat::CArray, options, 10, 9, rows.data());
    for (const char* part : {"#include \"lvgl.h\"", ".cf = LV_COLOR_FORMAT_I1,", ".magic = LV_IMAGE_HEADER_MAGIC,",
                             ".w = 10,", ".h = 9,", ".stride = 2,", ".data_size = sizeof(dot_map),",
                             ".data = dot_map,", "const lv_image_dsc_t dot = {"})
        EXPECT_NE(lvgl.find(part), std::string::npos) << part;
}

TEST(Writers, EscPosBandsRebuildTheRows) {
    std::vector<uint8_t> rows;
    for (int i = 0; i < 2 * 9; ++i) rows.push_back(static_cast<uint8_t>(i * 37 % 256 & (i % 2 == 1 ? 0xC0 : 0xFF)));
    for (uint32_t band : {1u, 4u, 8u, 9u, 256u}) {
        WriterOptions options;
        options.bandRows = band;
        const std::string bytes = writeBitmap(BitmapFormat::EscPos, options, 10, 9, rows.data());
        // GS v 0, normal size, 2 bytes a row, the first band's rows.
        const uint32_t first = std::min(band, 9u);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x1D\x76\x30\x00\x02\x00", 6) + static_cast<char>(first) + '\0');
        EXPECT_EQ(bytes.size(), 18 + 8 * ((9 + band - 1) / band)) << band;
        uint32_t widthBytes = 0;
        uint32_t height = 0;
        std::vector<uint8_t> back;
        std::string reason;
        ASSERT_TRUE(readEscPosBands(bytes, widthBytes, back, height, reason)) << reason;
        EXPECT_EQ(widthBytes, 2u);
        EXPECT_EQ(height, 9u);
        EXPECT_EQ(back, rows) << "bands of " << band;
    }
    uint32_t widthBytes = 0;
    uint32_t height = 0;
    std::vector<uint8_t> back;
    std::string reason;
    EXPECT_FALSE(readEscPosBands(std::string("\x1D\x76\x30\x00\x02\x00\x02\x00\x01", 9), widthBytes, back, height,
                                 reason));
    EXPECT_EQ(reason, "the band at byte 0 is cut short");
}

TEST(Writers, NamesAndFormats) {
    struct Case {
        const char* output;
        const char* identifier;
    };
    const std::vector<Case> cases = {
        {"logo.h", "logo"},          {"dir/my-logo.c", "my_logo"}, {"badge 296x128.h", "badge_296x128"},
        {"2024.h", "image_2024"},    {"_x.h", "image__x"},         {".h", "image__h"},
        {"int.h", "int_"},           {"caf\xc3\xa9.h", "caf__"},   {"a.b.h", "a_b"},
        {"dir.d/plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(cIdentifierOf(c.output), c.identifier) << c.output;

    struct FormatCase {
        const char* name;
        bool known;
        BitmapFormat format;
    };
    const std::vector<FormatCase> formats = {
        {"a.wbmp", true, BitmapFormat::Wbmp}, {"a.XBM", true, BitmapFormat::Xbm},   {"a.h", true, BitmapFormat::CArray},
        {"a.c", true, BitmapFormat::CArray},  {"a.escpos", true, BitmapFormat::EscPos}, {"a.pbm", true, BitmapFormat::Pbm},
        {"a.png", true, BitmapFormat::Png},   {"a.jpg", false, BitmapFormat::Wbmp}, {"-", false, BitmapFormat::Wbmp},
        {".h", false, BitmapFormat::Wbmp},    {"a.hh", false, BitmapFormat::Wbmp},
    };
    for (const FormatCase& c : formats) {
        BitmapFormat format = BitmapFormat::Wbmp;
        EXPECT_EQ(formatOfName(c.name, format), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.name;
        }
    }
    WriterOptions options;
    options.layout = CLayout::Lvgl;
    EXPECT_EQ(sizeProblem(BitmapFormat::CArray, options, 65535, 10), "");
    EXPECT_NE(sizeProblem(BitmapFormat::CArray, options, 65536, 10), "");
    EXPECT_EQ(sizeProblem(BitmapFormat::EscPos, options, 65535 * 8, 10), "");
    EXPECT_NE(sizeProblem(BitmapFormat::EscPos, options, 65535 * 8 + 1, 10), "");
}

}  // namespace
