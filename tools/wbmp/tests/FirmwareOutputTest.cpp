// SPDX-License-Identifier: MIT
// The outputs for firmware and printers as their users take them: each C
// layout compiled with cc into a program that prints the pixels back, XBM
// read by netpbm and ImageMagick, ESC/POS bands joined by a reader of their
// own; each compared with the WBMP of the same conversion. Also the same
// luminance from 16-bit PNG and PGM, --threshold auto and batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

// The test pattern of the manual: an F, a 1 and a dot in the corner
// opposite the F's top, 16 x 8, so that a swapped bit order, a mirror or a
// flip shows at once.
const char* const kPattern[] = {
    "XXXXXX..........",  //
    "XX..............",  //
    "XXXXX.......X...",  //
    "XX.........XX...",  //
    "XX..........X...",  //
    "XX..........X...",  //
    "XX.........XXX..",  //
    "...............X",
};

Picture patternOf(const char* const* rows, uint32_t width, uint32_t height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) picture.black.push_back(rows[y][x] == 'X');
    return picture;
}

Picture testPattern() {
    return patternOf(kPattern, 16, 8);
}

// A plain PGM of a diagonal ramp, odd in both directions, so dithered rows
// have padding and the last page of vertical pages is partial.
std::string rampPgm(uint32_t width, uint32_t height) {
    std::string pgm = "P2\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pgm += std::to_string((x * 255 / width + y * 7) % 256) + " ";
    return pgm + "\n";
}

// What a program built from `source` prints: one line per row, 1 black.
Picture printedPicture(const std::string& out) {
    Picture picture;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (picture.width == 0) picture.width = static_cast<uint32_t>(line.size());
        for (char c : line) picture.black.push_back(c == '1');
        ++picture.height;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return picture;
}

// The reading rule of each layout, as its comment states it, in C.
std::string readerProgram(const std::string& layout, const std::string& include, const std::string& name) {
    std::string black;
    if (layout == "gfx")
        black = "(" + name + "[y * ((" + name + "_width + 7) / 8) + x / 8] >> (7 - x % 8)) & 1";
    else if (layout == "xbm")
        black = "(" + name + "[y * ((" + name + "_width + 7) / 8) + x / 8] >> (x % 8)) & 1";
    else if (layout == "ssd1306")
        black = "!((" + name + "[x + (y / 8) * " + name + "_width] >> (y % 8)) & 1)";
    else  // lvgl: the pixel's bit indexes the palette; black is 0, 0, 0
        black = "palette_black(" + name + ".data, (" + name + ".data[8 + y * " + name + ".header.stride + x / 8] >> (7 - x % 8)) & 1)";
    std::string program = "#include <stdio.h>\n#include \"" + include + "\"\n";
    if (layout == "lvgl") {
        program += "static int palette_black(const uint8_t *data, int index) {\n"
                   "  return data[index * 4] == 0 && data[index * 4 + 1] == 0 && data[index * 4 + 2] == 0;\n}\n";
    }
    program += "int main(void) {\n";
    if (layout == "lvgl")
        program += "  if (" + name + ".header.cf != LV_COLOR_FORMAT_I1 || " + name +
                   ".header.magic != LV_IMAGE_HEADER_MAGIC || " + name + ".header.w != " + name + "_width || " + name +
                   ".header.h != " + name + "_height || (unsigned long)" + name + ".data_size != 8ul + (unsigned long)" +
                   name + ".header.stride * " + name + "_height) return 3;\n";
    program += "  for (int y = 0; y < " + name + "_height; ++y) {\n"
               "    for (int x = 0; x < " + name + "_width; ++x) putchar((" + black + ") ? '1' : '0');\n"
               "    putchar('\\n');\n  }\n  return 0;\n}\n";
    return program;
}

// LVGL 9's image descriptor as its documentation describes the fields, for
// compiling the lvgl layout without LVGL.
const char kLvglStub[] =
    "#include <stdint.h>\n"
    "#define LV_IMAGE_HEADER_MAGIC 0x19\n"
    "#define LV_COLOR_FORMAT_I1 0x07\n"
    "typedef struct {\n"
    "  uint32_t magic : 8; uint32_t cf : 8; uint32_t flags : 16;\n"
    "  uint32_t w : 16; uint32_t h : 16; uint32_t stride : 16; uint32_t reserved_2 : 16;\n"
    "} lv_image_header_t;\n"
    "typedef struct {\n"
    "  lv_image_header_t header; uint32_t data_size; const uint8_t *data; const void *reserved;\n"
    "} lv_image_dsc_t;\n";

// The ESC/POS reader of the test: GS v 0 bands of one width back to one
// picture (1 a printed dot, most significant bit leftmost); the rows of
// each band into `bandRows`.
bool readEscPos(const std::string& bytes, Picture& picture, std::vector<uint32_t>& bandRows) {
    picture = Picture();
    size_t at = 0;
    uint32_t widthBytes = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8 || bytes.compare(at, 4, std::string("\x1D\x76\x30\x00", 4)) != 0) return false;
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
        const uint32_t x = byte(4) | static_cast<uint32_t>(byte(5)) << 8;
        const uint32_t y = byte(6) | static_cast<uint32_t>(byte(7)) << 8;
        if ((widthBytes != 0 && x != widthBytes) || bytes.size() - at - 8 < static_cast<size_t>(x) * y) return false;
        widthBytes = x;
        for (uint32_t row = 0; row < y; ++row)
            for (uint32_t i = 0; i < x * 8; ++i)
                picture.black.push_back(byte(8 + row * x + i / 8) >> (7 - i % 8) & 1);
        picture.height += y;
        bandRows.push_back(y);
        at += 8 + static_cast<size_t>(x) * y;
    }
    picture.width = widthBytes * 8;
    return true;
}

// The picture cut to `width` columns (ESC/POS rows are whole bytes).
Picture cropped(const Picture& picture, uint32_t width) {
    Picture out;
    out.width = width;
    out.height = picture.height;
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < width; ++x) out.black.push_back(picture.black[y * picture.width + x]);
    return out;
}

class FirmwareOutput : public ::testing::Test {
protected:
    ScratchDir dir;

    // The picture of `input` converted with `options` as WBMP.
    Picture asWbmp(const std::string& input, const std::vector<std::string>& options) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        args.push_back(dir / "reference.wbmp");
        const RunResult result = runTool(args);
        EXPECT_EQ(result.status, 0) << describe(result);
        Picture picture;
        EXPECT_TRUE(parseWbmp(readFile(dir / "reference.wbmp"), picture));
        return picture;
    }

    RunResult encode(const std::string& input, const std::vector<std::string>& options, const std::string& output) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        args.push_back(output);
        return runTool(args);
    }
};

struct Conversion {
    const char* name;
    std::string input;  // file name in the scratch folder
    std::vector<std::string> options;
};

std::vector<Conversion> conversions() {
    return {
        {"the test pattern", "pattern.pbm", {}},
        {"the test pattern inverted", "pattern.pbm", {"--invert"}},
        {"a ramp, Floyd-Steinberg", "ramp.pgm", {"--dither"}},
        {"a ramp, Atkinson, inverted", "ramp.pgm", {"--dither", "atkinson", "--invert"}},
        {"a ramp, ordered", "ramp.pgm", {"--dither=ordered"}},
    };
}

void writeInputs(const ScratchDir& dir) {
    writeFile(dir / "pattern.pbm", toPlainPbm(testPattern()));
    writeFile(dir / "ramp.pgm", rampPgm(29, 11));
}

TEST_F(FirmwareOutput, EveryCLayoutCompilesAndPrintsThePixelsBack) {
    const std::string cc = findProgram("cc");
    if (cc.empty()) GTEST_SKIP() << "no cc on PATH";
    const std::string cxx = findProgram("c++");
    writeInputs(dir);
    writeFile(dir / "lvgl.h", kLvglStub);
    for (const Conversion& c : conversions()) {
        const Picture expected = asWbmp(dir / c.input, c.options);
        for (const char* layout : {"gfx", "xbm", "ssd1306", "lvgl"}) {
            for (const char* extension : {".h", ".c"}) {
                SCOPED_TRACE(std::string(c.name) + ", " + layout + ", " + extension);
                const std::string name = std::string("img_") + layout;
                std::vector<std::string> options = c.options;
                options.push_back("--c-format");
                options.push_back(layout);
                const RunResult made = encode(dir / c.input, options, dir / (name + extension));
                ASSERT_EQ(made.status, 0) << describe(made);
                const std::string text = readFile(dir / (name + extension));
                EXPECT_NE(text.find(std::string("Layout ") + layout + ":"), std::string::npos) << text;
                writeFile(dir / "main.c", readerProgram(layout, name + extension, name));
                const RunResult built = run(cc, {"-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-I", dir.path(),
                                                 "-o", dir / "reader", dir / "main.c"});
                ASSERT_EQ(built.status, 0) << describe(built) << text;
                const RunResult printed = run(dir / "reader", {});
                ASSERT_EQ(printed.status, 0) << describe(printed);
                EXPECT_EQ(printedPicture(printed.out), expected) << printed.out;
                // Arduino builds a sketch as C++ (the LVGL descriptor leaves
                // the fields that differ between LVGL 9 releases to their
                // defaults, which -Wextra names in C++).
                if (!cxx.empty()) {
                    writeFile(dir / "main.cpp", readFile(dir / "main.c"));
                    const RunResult again =
                        run(cxx, {"-std=gnu++17", "-Wall", "-Wextra", "-Wno-missing-field-initializers", "-Werror", "-I",
                                  dir.path(), "-o", dir / "reader++", dir / "main.cpp"});
                    ASSERT_EQ(again.status, 0) << describe(again);
                    EXPECT_EQ(printedPicture(run(dir / "reader++", {}).out), expected);
                }
            }
        }
    }
}

TEST_F(FirmwareOutput, XbmReadsAsTheWbmpInNetpbmAndImageMagick) {
    writeInputs(dir);
    const std::string xbmtopbm = findProgram("xbmtopbm");
    const std::string convert = findProgram("convert");
    if (xbmtopbm.empty() && convert.empty()) GTEST_SKIP() << "neither xbmtopbm (netpbm) nor convert (ImageMagick)";
    for (const Conversion& c : conversions()) {
        SCOPED_TRACE(c.name);
        const Picture expected = asWbmp(dir / c.input, c.options);
        const RunResult made = encode(dir / c.input, c.options, dir / "out.xbm");
        ASSERT_EQ(made.status, 0) << describe(made);
        if (!xbmtopbm.empty()) {
            const RunResult netpbm = run(xbmtopbm, {dir / "out.xbm"});
            ASSERT_EQ(netpbm.status, 0) << describe(netpbm);
            Picture picture;
            ASSERT_TRUE(parsePbm(netpbm.out, picture));
            EXPECT_EQ(picture, expected) << "xbmtopbm";
        }
        if (!convert.empty()) {
            const RunResult magick = run(convert, {dir / "out.xbm", "pbm:-"});
            ASSERT_EQ(magick.status, 0) << describe(magick);
            Picture picture;
            ASSERT_TRUE(parsePbm(magick.out, picture));
            EXPECT_EQ(picture, expected) << "ImageMagick";
        }
    }
}

// A dithered picture of 300 rows in bands: every band at most --band-rows
// rows, and the bands together the picture dithered once, without a seam.
TEST_F(FirmwareOutput, EscPosBandsJoinIntoThePicture) {
    writeFile(dir / "tall.pgm", rampPgm(53, 300));
    const std::vector<std::string> options = {"--dither", "--serpentine"};
    const Picture expected = asWbmp(dir / "tall.pgm", options);
    struct Case {
        std::vector<std::string> bandOption;
        std::vector<uint32_t> bands;
    };
    const std::vector<Case> cases = {
        {{}, {256, 44}},
        {{"--band-rows", "64"}, {64, 64, 64, 64, 44}},
        {{"--band-rows=300"}, {300}},
        {{"--band-rows", "1000"}, {300}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = options;
        all.insert(all.end(), c.bandOption.begin(), c.bandOption.end());
        const RunResult made = encode(dir / "tall.pgm", all, dir / "out.escpos");
        ASSERT_EQ(made.status, 0) << describe(made);
        Picture printed;
        std::vector<uint32_t> bands;
        ASSERT_TRUE(readEscPos(readFile(dir / "out.escpos"), printed, bands));
        EXPECT_EQ(bands, c.bands) << ::testing::PrintToString(c.bandOption);
        EXPECT_EQ(printed.width, 56u);
        EXPECT_EQ(cropped(printed, 53), expected);
        // The dots behind the picture's width are never printed.
        for (uint32_t y = 0; y < printed.height; ++y)
            for (uint32_t x = 53; x < 56; ++x) EXPECT_EQ(printed.black[y * 56 + x], 0) << x << ", " << y;
    }
}

// decode writes from a WBMP what encode writes from the picture.
TEST_F(FirmwareOutput, DecodeWritesWhatEncodeWrites) {
    writeInputs(dir);
    for (const Conversion& c : conversions()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> encodeOptions = c.options;
        std::vector<std::string> decodeOptions;
        // --invert is a decode option too; the halftone's stay with encode.
        const bool inverted = std::find(c.options.begin(), c.options.end(), "--invert") != c.options.end();
        encodeOptions.erase(std::remove(encodeOptions.begin(), encodeOptions.end(), "--invert"), encodeOptions.end());
        ASSERT_EQ(encode(dir / c.input, encodeOptions, dir / "plain.wbmp").status, 0);
        if (inverted) decodeOptions.push_back("--invert");
        for (const std::vector<std::string>& format :
             std::vector<std::vector<std::string>>{{"out.xbm"}, {"out.h"}, {"out.h", "--c-format", "xbm"},
                                                   {"out.h", "--c-format", "ssd1306"}, {"out.c", "--c-format", "lvgl"},
                                                   {"out.escpos", "--band-rows", "3"}, {"out.pbm"}, {"out.png"}}) {
            std::vector<std::string> extra(format.begin() + 1, format.end());
            std::vector<std::string> options = c.options;
            options.insert(options.end(), extra.begin(), extra.end());
            ASSERT_EQ(encode(dir / c.input, options, dir / ("encoded-" + format[0])).status, 0);
            std::vector<std::string> args = {"decode"};
            args.insert(args.end(), decodeOptions.begin(), decodeOptions.end());
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(dir / "plain.wbmp");
            args.push_back(dir / ("decoded-" + format[0]));
            const RunResult decoded = runTool(args);
            ASSERT_EQ(decoded.status, 0) << describe(decoded);
            std::string fromEncode = readFile(dir / ("encoded-" + format[0]));
            std::string fromDecode = readFile(dir / ("decoded-" + format[0]));
            // The C name follows the output's name.
            if (format[0] != "out.png" && format[0] != "out.escpos" && format[0] != "out.pbm") {
                for (std::string* text : {&fromEncode, &fromDecode}) {
                    for (const char* prefix : {"encoded_out", "decoded_out", "ENCODED_OUT", "DECODED_OUT"}) {
                        for (size_t at = text->find(prefix); at != std::string::npos; at = text->find(prefix))
                            text->replace(at, std::string(prefix).size(), "NAME");
                    }
                }
            }
            EXPECT_EQ(fromDecode, fromEncode) << format[0];
        }
    }
}

// The same 16-bit pixels from a PGM and a PNG give the same bitmap.
TEST_F(FirmwareOutput, SixteenBitPngAndPgmHalftoneAlike) {
    const std::string pnmtopng = findProgram("pnmtopng");
    if (pnmtopng.empty()) GTEST_SKIP() << "no pnmtopng (netpbm)";
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"one pixel of 32768 at threshold 128", 1, 1, {"--threshold", "128"}},
        {"a 640 x 480 gradient dithered", 640, 480, {"--dither"}},
        {"a 640 x 480 gradient at threshold 128", 640, 480, {"--threshold", "128"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pgm = "P5\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n65535\n";
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint32_t value =
                    c.width == 1 ? 32768 : (x * 65535u / (c.width - 1) * 3 + y * 65535u / (c.height - 1)) / 4;
                pgm += static_cast<char>(value >> 8);
                pgm += static_cast<char>(value & 0xFF);
            }
        writeFile(dir / "grey.pgm", pgm);
        const RunResult png = run(pnmtopng, {dir / "grey.pgm"});
        ASSERT_EQ(png.status, 0) << describe(png);
        ASSERT_GT(png.out.size(), 25u);
        ASSERT_EQ(static_cast<uint8_t>(png.out[24]), 16) << "the PNG has 16-bit samples";
        writeFile(dir / "grey.png", png.out);
        const Picture fromPgm = asWbmp(dir / "grey.pgm", c.options);
        const Picture fromPng = asWbmp(dir / "grey.png", c.options);
        EXPECT_EQ(fromPng, fromPgm);
        if (c.width == 1) EXPECT_EQ(fromPgm.black, std::vector<uint8_t>{1}) << "32768 is 127.5 of 255: black";
    }
}

TEST_F(FirmwareOutput, OtsuThresholdSplitsTheHistogram) {
    // Dark grey 40 on the left, light grey 170 on the right: any fixed
    // threshold above 170 or below 40 loses the picture, Otsu's does not.
    std::string pgm = "P5\n8 2\n255\n";
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) pgm += static_cast<char>(x < 3 ? 40 : 170);
    writeFile(dir / "two.pgm", pgm);
    Picture expected;
    expected.width = 8;
    expected.height = 2;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) expected.black.push_back(x < 3);
    EXPECT_EQ(asWbmp(dir / "two.pgm", {"--threshold", "auto"}), expected);
    EXPECT_EQ(asWbmp(dir / "two.pgm", {"--threshold=200"}).black, std::vector<uint8_t>(16, 1));
    // Standard input is read once, and Otsu's method reads the picture first.
    const RunResult piped = runTool({"encode", "--threshold", "auto", "-", dir / "x.wbmp"}, pgm);
    EXPECT_EQ(piped.status, 1) << describe(piped);
    EXPECT_NE(piped.err.find("--threshold auto reads the picture twice"), std::string::npos) << piped.err;
    EXPECT_FALSE(fileExists(dir / "x.wbmp"));
}

TEST_F(FirmwareOutput, BatchesInEveryFormat) {
    writeInputs(dir);
    writeFile(dir / "2nd picture.pgm", rampPgm(29, 11));
    for (const char* format : {"wbmp", "xbm", "h", "pbm", "png", "escpos", "c"}) {
        SCOPED_TRACE(format);
        const std::string out = dir / (std::string("out-") + format);
        const RunResult batch = runTool({"encode", "--quiet", "--dither", "--out-dir", out, "--format", format,
                                         dir / "ramp.pgm", dir / "2nd picture.pgm"});
        ASSERT_EQ(batch.status, 0) << describe(batch);
        EXPECT_EQ(listFolder(out), (std::vector<std::string>{std::string("2nd picture.") + format,
                                                             std::string("ramp.") + format}));
        if (std::string(format) == "h" || std::string(format) == "xbm") {
            const std::string text = readFile(out + "/2nd picture." + format);
            EXPECT_NE(text.find("#define image_2nd_picture_width 29\n"), std::string::npos) << text;
        }
    }
    const RunResult decoded = runTool({"decode", "--quiet", "--out-dir", dir / "from-wbmp", "--format", "h",
                                       "--c-format", "ssd1306", dir / "out-wbmp/ramp.wbmp"});
    ASSERT_EQ(decoded.status, 0) << describe(decoded);
    EXPECT_NE(readFile(dir / "from-wbmp/ramp.h").find("Layout ssd1306"), std::string::npos);
}

// Every dithering by name, each its own result on a ramp; --dither alone
// is Floyd-Steinberg, and a word after it that names none is a file.
TEST_F(FirmwareOutput, DitherNames) {
    writeInputs(dir);
    std::vector<Picture> seen;
    for (const char* name : {"none", "floyd-steinberg", "atkinson", "jarvis", "stucki", "sierra", "ordered"}) {
        const Picture picture = asWbmp(dir / "ramp.pgm", {"--dither", name});
        EXPECT_EQ(std::count(seen.begin(), seen.end(), picture), 0) << name;
        seen.push_back(picture);
        EXPECT_EQ(asWbmp(dir / "ramp.pgm", {std::string("--dither=") + name}), picture) << name;
    }
    EXPECT_EQ(asWbmp(dir / "ramp.pgm", {"--dither"}), seen[1]);
    EXPECT_EQ(asWbmp(dir / "ramp.pgm", {}), seen[0]);
    EXPECT_FALSE(asWbmp(dir / "ramp.pgm", {"--dither", "--serpentine"}) == seen[1]);
}

// The manual shows the test pattern in every layout: the bytes it lists are
// the ones the tool writes.
TEST_F(FirmwareOutput, TheManualsTestPatternIsWhatTheToolWrites) {
    const std::string groff = findProgram("groff");
    if (groff.empty()) GTEST_SKIP() << "no groff";
    const RunResult rendered = run(groff, {"-man", "-Tascii", "-P-cbou", WBMP_MAN_PAGE});
    ASSERT_EQ(rendered.status, 0) << describe(rendered);
    auto squeezed = [](const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != ' ' && c != '\n') out += c;
        return out;
    };
    const std::string page = squeezed(rendered.out);
    writeFile(dir / "pattern.pbm", toPlainPbm(testPattern()));
    // The numbers between an array's braces, as the manual lists them.
    auto arrayOf = [&](const std::string& text, const std::string& open) {
        const size_t begin = text.find('{', text.find(open));
        std::string bytes = squeezed(text.substr(begin + 1, text.find("};", begin) - begin - 1));
        if (!bytes.empty() && bytes.back() == ',') bytes.pop_back();
        // Comments inside the array (the LVGL palette's) are the tool's own.
        for (size_t at = bytes.find("/*"); at != std::string::npos; at = bytes.find("/*"))
            bytes.erase(at, bytes.find("*/", at) + 2 - at);
        return bytes;
    };
    for (const char* layout : {"gfx", "xbm", "ssd1306", "lvgl"}) {
        ASSERT_EQ(encode(dir / "pattern.pbm", {"--c-format", layout}, dir / "pattern.h").status, 0);
        const std::string bytes = arrayOf(readFile(dir / "pattern.h"), "[]");
        EXPECT_NE(page.find(std::string(layout) == "lvgl" ? bytes.substr(0, 39) : bytes), std::string::npos)
            << layout << ": " << bytes;
    }
    ASSERT_EQ(encode(dir / "pattern.pbm", {}, dir / "pattern.xbm").status, 0);
    EXPECT_NE(page.find(squeezed(readFile(dir / "pattern.xbm"))), std::string::npos) << readFile(dir / "pattern.xbm");
    auto hexOf = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (char c : bytes) {
            out += digits[static_cast<uint8_t>(c) >> 4];
            out += digits[static_cast<uint8_t>(c) & 15];
        }
        return out;
    };
    for (const char* name : {"pattern.wbmp", "pattern.escpos"}) {
        ASSERT_EQ(encode(dir / "pattern.pbm", {}, dir / name).status, 0);
        std::string bytes = hexOf(readFile(dir / name));
        // The manual gives the WBMP header and the ESC/POS band head apart
        // from the rows ("00 00 80 10 80 08 ... and ...", "..., then the bytes of .pbm").
        const size_t head = std::string(name) == "pattern.wbmp" ? 12 : 16;
        EXPECT_NE(page.find(bytes.substr(0, head)), std::string::npos) << name << ": " << bytes;
        if (head == 12) EXPECT_NE(page.find(bytes.substr(head)), std::string::npos) << name << ": " << bytes;
    }
    ASSERT_EQ(encode(dir / "pattern.pbm", {}, dir / "raw.pbm").status, 0);
    const std::string pbm = readFile(dir / "raw.pbm");
    EXPECT_NE(page.find(hexOf(pbm.substr(pbm.size() - 16))), std::string::npos);
}

}  // namespace
