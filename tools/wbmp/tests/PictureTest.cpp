// SPDX-License-Identifier: MIT
// Pictures of every format the tool reads, brought to a display's size:
// the formats through libvips and through the tool's own readers, the
// recorded orientation, the geometry options in their order, transparency
// on the background, CMYK, and the failures a user meets. The pictures are
// ImageMagick's built-in ones and patterns written here (as PGM and SVG,
// and by ImageMagick in the other formats).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

#define REQUIRE_PROGRAM(var, name)                                   \
    const std::string var = findProgram(name);                       \
    if (var.empty()) GTEST_SKIP() << name << " is not installed"

// A W x H grey picture as raw PGM: its left `blackColumns` columns black,
// the rest white.
std::string halfBlackPgm(uint32_t width, uint32_t height, uint32_t blackColumns) {
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pgm += static_cast<char>(x < blackColumns ? 0 : 255);
    return pgm;
}

// The same picture drawn as SVG, which is drawn at the size it is fitted to.
std::string halfBlackSvg(uint32_t width, uint32_t height, uint32_t blackColumns) {
    return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
           "\" height=\"" + std::to_string(height) + "\"><rect width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" fill=\"white\"/><rect width=\"" + std::to_string(blackColumns) +
           "\" height=\"" + std::to_string(height) + "\" fill=\"black\"/></svg>\n";
}

bool blackAt(const Picture& picture, uint32_t x, uint32_t y) { return picture.black[y * picture.width + x] != 0; }

size_t differingPixels(const Picture& a, const Picture& b) {
    size_t count = 0;
    for (size_t i = 0; i < a.black.size() && i < b.black.size(); ++i) count += a.black[i] != b.black[i];
    return count;
}

class PictureTest : public ::testing::Test {
protected:
    // Encodes with `args` before IN OUT and parses the result.
    bool encode(const std::vector<std::string>& args, const std::string& input, Picture& picture,
                std::string* error = nullptr) {
        std::vector<std::string> all = {"encode"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(input);
        all.push_back(dir / "out.wbmp");
        const RunResult result = runTool(all);
        if (error != nullptr) *error = result.err;
        if (result.status != 0) {
            ADD_FAILURE() << input << ": " << describe(result);
            return false;
        }
        return parseWbmp(readFile(dir / "out.wbmp"), picture);
    }

    // `convert` with these arguments, asserting success.
    void magick(const std::string& convert, const std::vector<std::string>& args) {
        const RunResult result = run(convert, args);
        ASSERT_EQ(result.status, 0) << describe(result);
    }

    ScratchDir dir;
};

// One picture, 100 x 50 with its left half black, in every format; where
// its pixels must land after each geometry, sampled away from the edges.
TEST_F(PictureTest, GeometryIsTheSameForEveryFormat) {
    writeFile(dir / "half.pgm", halfBlackPgm(100, 50, 50));
    writeFile(dir / "half.svg", halfBlackSvg(100, 50, 50));
    std::vector<std::string> inputs = {dir / "half.pgm", dir / "half.svg"};
    const std::string convert = findProgram("convert");
    if (!convert.empty()) {
        for (const char* extension : {"png", "jpg", "gif", "tif", "bmp", "webp"}) {
            const std::string path = dir / (std::string("half.") + extension);
            magick(convert, {dir / "half.pgm", path});
            inputs.push_back(path);
        }
    } else {
        std::printf("convert is not installed: PGM and SVG only\n");
    }
    struct Point {
        uint32_t x, y;
        bool black;
    };
    struct Case {
        std::vector<std::string> args;
        uint32_t width, height;
        std::vector<Point> points;
    };
    const std::vector<Case> cases = {
        {{}, 100, 50, {{2, 2, true}, {47, 47, true}, {52, 2, false}, {97, 47, false}}},
        // 60 x 30 in the middle of 60 x 60, white above and below.
        {{"--fit", "60x60"}, 60, 60, {{30, 2, false}, {5, 30, true}, {25, 40, true}, {35, 30, false}, {5, 57, false}}},
        {{"--fit", "60x60", "--background", "black"}, 60, 60, {{30, 2, true}, {35, 30, false}, {45, 57, true}}},
        // 120 x 60 with its middle 60 columns kept: black then white.
        {{"--fill", "60x60"}, 60, 60, {{3, 3, true}, {26, 56, true}, {33, 3, false}, {56, 56, false}}},
        {{"--resize", "20x10"}, 20, 10, {{1, 1, true}, {8, 8, true}, {11, 1, false}, {18, 8, false}}},
        // Clockwise: the left half becomes the top half.
        {{"--rotate", "90"}, 50, 100, {{2, 2, true}, {47, 47, true}, {2, 52, false}, {47, 97, false}}},
        {{"--rotate", "270"}, 50, 100, {{2, 2, false}, {47, 47, false}, {2, 52, true}, {47, 97, true}}},
        {{"--rotate", "180"}, 100, 50, {{2, 2, false}, {97, 47, true}}},
        {{"--mirror"}, 100, 50, {{2, 2, false}, {97, 47, true}}},
        // Rotated first, then fitted: 15 x 30 in the middle of 60 x 30.
        {{"--rotate", "90", "--fit", "60x30"}, 60, 30, {{5, 15, false}, {30, 3, true}, {30, 26, false}}},
        // Rotated, mirrored (no change to a top half), then filled.
        {{"--fill", "30x60", "--rotate", "90", "--mirror"}, 30, 60, {{15, 3, true}, {15, 56, false}}},
    };
    for (const std::string& input : inputs) {
        for (const Case& c : cases) {
            std::string what = input;
            for (const std::string& arg : c.args) what += " " + arg;
            SCOPED_TRACE(what);
            Picture picture;
            if (!encode(c.args, input, picture)) continue;
            ASSERT_EQ(picture.width, c.width);
            ASSERT_EQ(picture.height, c.height);
            for (const Point& p : c.points) EXPECT_EQ(blackAt(picture, p.x, p.y), p.black) << p.x << "," << p.y;
        }
    }
}

// ImageMagick's built-in pictures read alike in every format: those
// without loss exactly alike through libvips, GIF's palette and JPEG close
// to them, and the PNG that the tool's own reader reads close too (it
// weighs colours on their stored values, libvips in linear light).
TEST_F(PictureTest, BuiltInPicturesReadAlikeInEveryFormat) {
    REQUIRE_PROGRAM(convert, "convert");
    for (const char* builtIn : {"granite:", "wizard:", "rose:", "logo:"}) {
        SCOPED_TRACE(builtIn);
        const std::string name = std::string(builtIn).substr(0, std::string(builtIn).size() - 1);
        magick(convert, {builtIn, "-alpha", "off", "-depth", "8", dir / (name + ".tif")});
        Picture reference;
        ASSERT_TRUE(encode({}, dir / (name + ".tif"), reference));
        struct Format {
            const char* extension;
            std::vector<std::string> options;
            double share;  // of the pixels that may differ
        };
        const std::vector<Format> formats = {
            {"bmp", {}, 0.0}, {"webp", {"-define", "webp:lossless=true"}, 0.0},
            {"png", {}, 0.08}, {"gif", {}, 0.15}, {"jpg", {"-quality", "95"}, 0.15},
        };
        for (const Format& format : formats) {
            SCOPED_TRACE(format.extension);
            const std::string path = dir / (name + "." + format.extension);
            std::vector<std::string> args = {dir / (name + ".tif")};
            args.insert(args.end(), format.options.begin(), format.options.end());
            args.push_back(path);
            magick(convert, args);
            Picture picture;
            if (!encode({}, path, picture)) continue;
            ASSERT_EQ(picture.width, reference.width);
            ASSERT_EQ(picture.height, reference.height);
            EXPECT_LE(differingPixels(picture, reference), reference.black.size() * format.share);
        }
    }
}

// A phone's JPEG records how it was held; the picture is turned upright
// first, exactly as --rotate turns the stored pixels.
TEST_F(PictureTest, JpegOrientationIsApplied) {
    REQUIRE_PROGRAM(convert, "convert");
    REQUIRE_PROGRAM(exiftool, "exiftool");
    magick(convert, {"rose:", dir / "stored.jpg"});
    struct Case {
        int orientation;
        std::vector<std::string> same;  // what does the same to the stored pixels
    };
    const std::vector<Case> cases = {
        {3, {"--rotate", "180"}}, {6, {"--rotate", "90"}}, {8, {"--rotate", "270"}}, {2, {"--mirror"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string held = dir / ("held" + std::to_string(c.orientation) + ".jpg");
        writeFile(held, readFile(dir / "stored.jpg"));
        const RunResult tagged =
            run(exiftool, {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(c.orientation), held});
        ASSERT_EQ(tagged.status, 0) << describe(tagged);
        Picture upright, turned;
        ASSERT_TRUE(encode({}, held, upright));
        ASSERT_TRUE(encode(c.same, dir / "stored.jpg", turned));
        EXPECT_EQ(upright, turned);
        // Fitted, it is the upright picture that is fitted.
        std::vector<std::string> fit = {"--fit", "40x40", "--dither"};
        ASSERT_TRUE(encode(fit, held, upright));
        fit.insert(fit.end(), c.same.begin(), c.same.end());
        ASSERT_TRUE(encode(fit, dir / "stored.jpg", turned));
        EXPECT_EQ(upright, turned);
    }
}

// Transparency lies on the background, for the tool's PNG reader and for
// libvips alike.
TEST_F(PictureTest, TransparencyIsComposedOnTheBackground) {
    REQUIRE_PROGRAM(convert, "convert");
    for (const char* extension : {"png", "gif", "webp", "tif"}) {
        SCOPED_TRACE(extension);
        const std::string path = dir / (std::string("clear.") + extension);
        magick(convert, {"-size", "16x8", "xc:none", path});
        for (const char* background : {"white", "black"}) {
            SCOPED_TRACE(background);
            Picture picture;
            ASSERT_TRUE(encode({"--background", background, "--dither"}, path, picture));
            const size_t black = differingPixels(picture, Picture{16, 8, std::vector<uint8_t>(16 * 8, 0)});
            EXPECT_EQ(black, std::string(background) == "black" ? 16u * 8 : 0u);
        }
    }
}

// A CMYK JPEG reads through its ICC profile, or libvips's CMYK profile when
// it has none, to the same greys as its RGB original.
TEST_F(PictureTest, CmykReadsLikeItsRgbOriginal) {
    REQUIRE_PROGRAM(convert, "convert");
    magick(convert, {"logo:", "-resize", "200x150", "-quality", "95", dir / "rgb.jpg"});
    magick(convert, {dir / "rgb.jpg", "-colorspace", "CMYK", "-quality", "95", dir / "cmyk.jpg"});
    std::vector<std::string> pictures = {dir / "cmyk.jpg"};
    // And one that carries its CMYK profile (libvips's own), read through it.
    const std::string vips = findProgram("vips");
    if (!vips.empty()) {
        const RunResult made =
            run(vips, {"icc_transform", dir / "rgb.jpg", dir / "profiled.jpg", "cmyk", "--input-profile", "srgb"});
        ASSERT_EQ(made.status, 0) << describe(made);
        pictures.push_back(dir / "profiled.jpg");
    }
    Picture rgb;
    ASSERT_TRUE(encode({}, dir / "rgb.jpg", rgb));
    for (const std::string& path : pictures) {
        SCOPED_TRACE(path);
        Picture cmyk;
        ASSERT_TRUE(encode({}, path, cmyk));
        ASSERT_EQ(cmyk.width, rgb.width);
        EXPECT_LE(differingPixels(rgb, cmyk), rgb.black.size() / 20);
    }
}

// Every reader takes the same luminance from the same colour, and a
// picture's ICC profile is applied: a flat red as PNG (the tool's reader),
// as TIFF (libvips), and converted to Display P3 with that profile embedded,
// are all white at its sRGB level (127) and all black a level above; read
// without its profile, the P3 red (234, 51, 34) would be darker.
TEST_F(PictureTest, ColoursReadAlikeThroughTheirProfiles) {
    REQUIRE_PROGRAM(convert, "convert");
    REQUIRE_PROGRAM(vips, "vips");
    magick(convert, {"-size", "16x8", "xc:#ff0000", dir / "red.png"});
    magick(convert, {dir / "red.png", dir / "red.tif"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"icc_transform", dir / "red.png", dir / "p3.v", "p3", "--input-profile", "srgb"},
          {"cast", dir / "p3.v", dir / "p3.tif", "uchar"}}) {
        const RunResult made = run(vips, args);
        ASSERT_EQ(made.status, 0) << describe(made);
    }
    for (const char* name : {"red.png", "red.tif", "p3.tif"}) {
        SCOPED_TRACE(name);
        for (const int level : {127, 128}) {
            Picture picture;
            ASSERT_TRUE(encode({"--threshold", std::to_string(level)}, dir / name, picture));
            const size_t black = differingPixels(picture, Picture{16, 8, std::vector<uint8_t>(16 * 8, 0)});
            EXPECT_EQ(black, level == 127 ? 0u : 16u * 8) << level;
        }
    }
}

// What a user gets wrong, and damaged pictures, are named and refused.
TEST_F(PictureTest, FailuresAreNamed) {
    writeFile(dir / "notes.txt", "a shopping list\n");
    writeFile(dir / "half.svg", halfBlackSvg(100, 50, 50));
    writeFile(dir / "cut.svg", halfBlackSvg(100, 50, 50).substr(0, 60));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"encode", dir / "notes.txt", dir / "o.wbmp"}, 1,
         "wbmp: " + dir / "notes.txt" +
             ": not a picture of a format this tool reads (PBM, PGM, PPM, PNG, JPEG, WebP, GIF, TIFF, BMP, SVG, WBMP)\n"},
        {{"encode", "--fit", "296", dir / "half.svg", dir / "o.wbmp"}, 2,
         "wbmp: --fit needs a size WxH, each from 1 to 65535 (such as 296x128), not '296'\n"},
        {{"encode", "--fit", "0x10", dir / "half.svg", dir / "o.wbmp"}, 2,
         "wbmp: --fit needs a size WxH, each from 1 to 65535 (such as 296x128), not '0x10'\n"},
        {{"encode", "--fit", "10x10", "--fill", "10x10", dir / "half.svg", dir / "o.wbmp"}, 2,
         "wbmp: --fit and --fill cannot be given together\n"},
        {{"encode", "--rotate", "45", dir / "half.svg", dir / "o.wbmp"}, 2,
         "wbmp: --rotate is 90, 180 or 270 (degrees clockwise), not '45'\n"},
        {{"encode", "--background", "grey", dir / "half.svg", dir / "o.wbmp"}, 2,
         "wbmp: --background is white or black, not 'grey'\n"},
        {{"encode", "--max-pixels", "4999", dir / "half.svg", dir / "o.wbmp"}, 1,
         "wbmp: " + dir / "half.svg" +
             ": the image has 100 x 50 pixels, more than the limit of 4999 (--max-pixels raises it)\n"},
    };
    for (const Case& c : cases) {
        const RunResult result = runTool(c.args);
        EXPECT_EQ(result.status, c.status) << describe(result);
        const std::string hint = c.status == 2 ? "Run 'wbmp encode --help' for its options.\n" : "";
        EXPECT_EQ(result.err, c.message + hint);
        EXPECT_FALSE(fileExists(dir / "o.wbmp"));
    }
    const RunResult cut = runTool({"encode", dir / "cut.svg", dir / "o.wbmp"});
    EXPECT_EQ(cut.status, 1) << describe(cut);
    EXPECT_EQ(cut.err.rfind("wbmp: " + dir / "cut.svg" + ": cannot read the SVG file: ", 0), 0u) << cut.err;
    EXPECT_FALSE(fileExists(dir / "o.wbmp"));

    // A JPEG cut short fails, whether it is read whole or shrunk on load.
    const std::string convert = findProgram("convert");
    if (convert.empty()) return;
    magick(convert, {"granite:", "-resize", "400x400", dir / "whole.jpg"});
    const std::string whole = readFile(dir / "whole.jpg");
    writeFile(dir / "cut.jpg", whole.substr(0, whole.size() / 2));
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--fit", "64x64"}}) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {dir / "cut.jpg", dir / "o.wbmp"});
        const RunResult result = runTool(args);
        EXPECT_EQ(result.status, 1) << describe(result);
        EXPECT_EQ(result.err.rfind("wbmp: " + dir / "cut.jpg" + ": cannot read the JPEG file: ", 0), 0u) << result.err;
        EXPECT_FALSE(fileExists(dir / "o.wbmp"));
    }
}

// Pictures come through pipes too, the formats that libvips must seek in
// (TIFF) as well.
TEST_F(PictureTest, PicturesComeThroughPipes) {
    REQUIRE_PROGRAM(convert, "convert");
    for (const char* extension : {"jpg", "png", "gif", "tif", "bmp", "webp", "svg"}) {
        SCOPED_TRACE(extension);
        const std::string path = dir / (std::string("in.") + extension);
        if (std::string(extension) == "svg")
            writeFile(path, halfBlackSvg(100, 50, 50));
        else
            magick(convert, {"wizard:", "-resize", "100x50!", path});
        const RunResult piped = runToolPiped({"encode", "--fit", "64x32", "-", dir / "piped.wbmp"}, readFile(path));
        ASSERT_EQ(piped.status, 0) << describe(piped);
        const RunResult named = runTool({"encode", "--fit", "64x32", path, dir / "named.wbmp"});
        ASSERT_EQ(named.status, 0) << describe(named);
        EXPECT_EQ(readFile(dir / "piped.wbmp"), readFile(dir / "named.wbmp"));
    }
}

}  // namespace
