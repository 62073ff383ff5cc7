// SPDX-License-Identifier: MIT
// One-bit rows to the bytes of the formats that firmware and printers take:
// XBM, C arrays in four layouts, ESC/POS raster bands, and PBM. A writer is
// fed row after row and appends its bytes to a string, which the caller
// writes wherever it writes (a file, a download in the browser); it holds
// at most one band of rows (eight for vertical pages, --band-rows for
// ESC/POS), never the picture. WBMP itself is written by the filter and
// PNG by libpng, outside this folder.
#ifndef WBMP_PICTURES_WRITERS_H
#define WBMP_PICTURES_WRITERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace pictures {

enum class BitmapFormat { Wbmp, Xbm, CArray, EscPos, Pbm, Png };

// The format an output name asks for by its extension (case ignored):
// .wbmp, .xbm, .h and .c (CArray), .escpos, .pbm, .png. False for any other.
bool formatOfName(const std::string& name, BitmapFormat& format);
// The names of --format: wbmp, xbm, h, c, escpos, pbm, png.
bool formatByName(const std::string& word, BitmapFormat& format);
// The extension the format's outputs get in a batch (".h" for CArray).
const char* extensionOf(BitmapFormat format);

// The layouts of a C array (--c-format).
enum class CLayout {
    Gfx,      // rows top first, most significant bit leftmost, padded to a byte, 1 ink
    Xbm,      // the same rows, least significant bit leftmost
    Ssd1306,  // vertical pages: byte x + (y / 8) * width, bit y % 8, 1 lit (white)
    Lvgl,     // an LVGL 9 lv_image_dsc_t, colour format I1, its palette first
};
bool cLayoutByName(const std::string& word, CLayout& layout);
const char* nameOfCLayout(CLayout layout);

// A valid C identifier from an output's name: its last path component
// without the extension, every other character than a letter, digit or _
// made _, a name that begins with a digit or _ (or is empty) prefixed with
// image_, and a C or C++ keyword given a trailing _. "my-logo.h" gives
// my_logo.
std::string cIdentifierOf(const std::string& outputName);

struct WriterOptions {
    CLayout layout = CLayout::Gfx;
    std::string name = "image";  // the C identifier (XBM and C arrays)
    bool cSource = false;        // a .c file: external names, no include guard
    bool inverted = false;       // the rows were inverted (--invert): said in the comments
    uint32_t bandRows = 256;     // ESC/POS: rows of one GS v 0 band (1 .. 65535)
};

// "" when the format can hold a bitmap of this size, else why not (an
// LVGL image and an ESC/POS band count in 16 bits).
std::string sizeProblem(BitmapFormat format, const WriterOptions& options, uint32_t width, uint32_t height);

// True for the formats written here: Xbm, CArray, EscPos and Pbm.
bool writerHandles(BitmapFormat format);

// The state of one bitmap being written. Rows given to it: ceil(width / 8)
// bytes, leftmost pixel in the most significant bit, 1 for black, the bits
// behind the last pixel 0 (as PBM and the halftone's rows).
struct BitmapWriter {
    BitmapFormat format = BitmapFormat::Pbm;
    WriterOptions options;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t rowBytes = 0;
    uint32_t rowsSeen = 0;
    // The rows being gathered: an ESC/POS band, an SSD1306 page of eight
    // rows, or one row with its bits reversed (the xbm layout).
    std::vector<uint8_t> band;
};

// Starts a bitmap of a format that writerHandles, of a size that passed
// sizeProblem, appending its first bytes to `out`; then writerRow for each
// of `height` rows and writerFinish after the last.
BitmapWriter writerBegin(BitmapFormat format, const WriterOptions& options, uint32_t width, uint32_t height,
                         std::string& out);
void writerRow(BitmapWriter& writer, const uint8_t* bits, std::string& out);
void writerFinish(BitmapWriter& writer, std::string& out);

// A whole bitmap at once: `rows` holds height rows as above.
std::string writeBitmap(BitmapFormat format, const WriterOptions& options, uint32_t width, uint32_t height,
                        const uint8_t* rows);

// The ESC/POS bands of `bytes` back to rows (1 for a printed dot); false
// with a reason when the bytes are not a sequence of GS v 0 bands of one
// width. For tests and for a preview of a printer file.
bool readEscPosBands(const std::string& bytes, uint32_t& widthBytes, std::vector<uint8_t>& rows,
                     uint32_t& height, std::string& reason);

}  // namespace pictures

#endif
