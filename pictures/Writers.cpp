// SPDX-License-Identifier: MIT
#include "Writers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pictures {

namespace {

// Turns packed one-bit rows into text or binary output by switching on the format at three points:
// writerBegin appends the heading, writerRow one row, writerFinish the closing. The BitmapWriter
// carries everything between these calls, so the order is fixed. Its rowsSeen is the index of the
// row being written and decides separators, the bit of a page and the last flush; its band gathers
// rows that cannot go out one by one. The name tables serve lookups in both directions, and
// readEscPosBands undoes the ESC/POS path.
size_t bytesForWidth(uint32_t width) {
    return width / 8 + (width % 8 != 0);
}

// The cast to unsigned char is required: tolower is undefined for negative values, which a plain
// char above 0x7F can be.
std::string lowered(const std::string& text) {
    std::string low = text;
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low;
}

struct FormatName {
    BitmapFormat format;
    const char* word;       // --format
    const char* extension;  // of a batch's outputs
};
// Order matters where a format has two entries: extensionOf returns the first match, so CArray
// gives ".h" and not ".c". Both lookups by name go through the same entries, so a new format needs
// its word and its extension, dot included, here.
const FormatName kFormats[] = {
    {BitmapFormat::Wbmp, "wbmp", ".wbmp"}, {BitmapFormat::Xbm, "xbm", ".xbm"},
    {BitmapFormat::CArray, "h", ".h"},     {BitmapFormat::CArray, "c", ".c"},
    {BitmapFormat::EscPos, "escpos", ".escpos"}, {BitmapFormat::Pbm, "pbm", ".pbm"},
    {BitmapFormat::Png, "png", ".png"},
};

struct LayoutName {
    CLayout layout;
    const char* word;
};
const LayoutName kLayouts[] = {
    {CLayout::Gfx, "gfx"}, {CLayout::Xbm, "xbm"}, {CLayout::Ssd1306, "ssd1306"}, {CLayout::Lvgl, "lvgl"}};

// Words that cIdentifierOf must not return as they are. They cover C and C++ because a generated
// header may be included from either; main is no keyword but would clash with the program's entry
// point. The comparison is case-sensitive, so Int passes unchanged.
const char* const kKeywords[] = {
    "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else", "enum", "extern",
    "float", "for", "goto", "if", "inline", "int", "long", "register", "restrict", "return", "short", "signed",
    "sizeof", "static", "struct", "switch", "typedef", "union", "unsigned", "void", "volatile", "while", "bool",
    "true", "false", "alignas", "alignof", "asm", "catch", "class", "constexpr", "const_cast", "decltype",
    "delete", "dynamic_cast", "explicit", "export", "friend", "mutable", "namespace", "new", "noexcept",
    "nullptr", "operator", "private", "protected", "public", "reinterpret_cast", "static_assert", "static_cast",
    "template", "this", "thread_local", "throw", "try", "typeid", "typename", "using", "virtual", "wchar_t",
    "char8_t", "char16_t", "char32_t", "concept", "requires", "co_await", "co_return", "co_yield", "and", "or",
    "not", "xor", "bitand", "bitor", "compl", "and_eq", "or_eq", "xor_eq", "not_eq", "main"};

// Two digits come out even for small values, so 5 becomes 0x05 and the columns of an array line
// up.
void appendHex(std::string& out, uint8_t byte) {
    static const char digits[] = "0123456789abcdef";
    out += "0x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// Bytes as the lines of a C initializer: at most 16 to a line, each line
// indented, every byte followed by a comma (C allows the last one).
void appendBytes(std::string& out, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The count starts anew with each call, so each row or page begins on its own line. A row
        // of 20 bytes makes a line of 16 and a line of 4.
        out += i % 16 == 0 ? "  " : " ";
        appendHex(out, bytes[i]);
        out += ',';
        if (i % 16 == 15 || i + 1 == count) out += '\n';
    }
}

// Swaps the two nibbles, then the pairs of bits in each nibble, then the neighbours in each pair,
// which mirrors the byte. 0x01 goes to 0x10, then 0x40, then 0x80. It bridges rows with the
// leftmost pixel in the top bit and formats that want it in the lowest.
uint8_t reversedBits(uint8_t byte) {
    byte = static_cast<uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

// Takes 32 bits, so callers cast rowBytes down. Nothing is lost: the widest 32-bit width needs
// 536870912 bytes a row.
std::string number(uint32_t value) {
    return std::to_string(value);
}

std::string upper(const std::string& text) {
    std::string up = text;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

// X bitmap: the X11 text format, least significant bit leftmost, 1 black.
void xbmBegin(const BitmapWriter& writer, std::string& out) {
    // The name is pasted into the source text as it stands, so it has to be a C identifier
    // already, as cIdentifierOf makes it.
    const std::string& name = writer.options.name;
    out += "#define " + name + "_width " + number(writer.width) + "\n";
    out += "#define " + name + "_height " + number(writer.height) + "\n";
    out += "static unsigned char " + name + "_bits[] = {\n";
}

void xbmRow(const BitmapWriter& writer, const uint8_t* bits, std::string& out) {
    const size_t total = writer.rowBytes * writer.height;
    // The position counts bytes of the whole picture, not of the row, so lines of 12 run on across
    // row ends. With 3 bytes a row, row 4 starts at byte 12 and opens a new line. This relies on
    // rowsSeen not yet including the current row.
    size_t written = writer.rowBytes * writer.rowsSeen;
    for (size_t i = 0; i < writer.rowBytes; ++i) {
        out += written % 12 == 0 ? "   " : " ";
        appendHex(out, reversedBits(bits[i]));
        ++written;
        // The last byte of the picture gets neither comma nor line break; writerFinish puts the
        // closing brace on the same line.
        if (written < total) out += ',';
        if (written % 12 == 0 && written < total) out += '\n';
    }
}

// `text` in lines of at most 76 columns, each indented by three.
std::string wrapped(const std::string& text) {
    std::string out;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // 73 columns of text and the indent of three make 76. A single word longer than that is
        // not split but gets a line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > 73) {
            out += "   " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    // The last line is left without a line break, because cArrayBegin closes the comment right
    // behind it.
    out += "   " + line;
    // \x01 holds words together.
    for (char& c : out)
        if (c == '\x01') c = ' ';
    return out;
}

// The comment of a C array that says how its bytes hold the pixels.
std::string layoutComment(const BitmapWriter& writer) {
    const WriterOptions& options = writer.options;
    const std::string& name = options.name;
    const std::string rowBytes = number(static_cast<uint32_t>(writer.rowBytes));
    const std::string ink =
        options.inverted ? "1 = a white pixel of the picture (inverted)." : "1 = a black pixel (ink).";
    const uint32_t width = writer.width;
    const uint32_t height = writer.height;
    std::string text;
    switch (options.layout) {
    case CLayout::Gfx:
        text = "Layout gfx: rows top to bottom, " + rowBytes +
               " bytes a row (padded to a whole byte); in each byte the most significant bit is the leftmost "
               "pixel; " + ink + " For drawBitmap(x, y, " + name + ", " + name + "_width, " + name +
               "_height, colour); on AVR the array is in program memory (PROGMEM).";
        break;
    case CLayout::Xbm:
        text = "Layout xbm: rows top to bottom, " + rowBytes +
               " bytes a row (padded to a whole byte); in each byte the least significant bit is the leftmost "
               "pixel; " + ink + " For drawXBitmap and drawXBM(x, y, " + name + "_width, " + name + "_height, " +
               name + "); on AVR the array is in program memory (PROGMEM): drawXBMP there.";
        break;
    case CLayout::Ssd1306:
        // The page count rounds up: 20 rows need (20 + 7) / 8 = 3 pages. The \x01 keeps the
        // coordinate pair on one line. A hex escape swallows each hex digit that follows it, so it
        // works here only because y is not one.
        text = "Layout ssd1306: vertical pages of 8 rows, " + number((height + 7) / 8) +
               ((height + 7) / 8 == 1 ? " page of " : " pages of ") + number(width) +
               " bytes; pixel (x,\x01y) is bit y % 8 (bit 0 the top row of its page) of byte x + "
               "(y / 8) * " + number(width) + "; " +
               (options.inverted ? "1 = lit, a black pixel of the picture (inverted)."
                                 : "1 = lit, a white pixel of the picture.") +
               " As SSD1306 and SH1106 controllers hold their display memory.";
        break;
    case CLayout::Lvgl:
        text = "Layout lvgl: an LVGL 9 image of colour format I1. " + name +
               "_map holds the palette (two colours of 4 bytes: blue, green, red, alpha) and then the rows, top "
               "to bottom, " + rowBytes + " bytes a row (the stride); the most significant bit is the leftmost "
               "pixel and indexes the palette, " +
               (options.inverted ? "1 (black) for a white pixel of the picture (inverted)." : "1 for black.") +
               " Show it with lv_image_set_src(image, &" + name + ").";
        break;
    }
    return wrapped(text);
}

// A C array in one of the layouts, with a comment that says which.
void cArrayBegin(BitmapWriter& writer, std::string& out) {
    const WriterOptions& options = writer.options;
    const uint32_t width = writer.width;
    const uint32_t height = writer.height;
    const std::string& name = options.name;
    const std::string size = number(width) + " x " + number(height) + " pixels";
    out += "/* " + name + ": " + size + ", written by wbmp.\n" + layoutComment(writer) + " */\n";
    // The guard opened here is closed by cArrayFinish under the same condition.
    if (!options.cSource) out += "#ifndef " + upper(name) + "_H\n#define " + upper(name) + "_H\n";
    out += "\n";
    // A header may be included by several source files, and static gives each its own copy instead
    // of a duplicate definition at link time. A .c file leaves it out so that other files can
    // refer to the array.
    const std::string storage = options.cSource ? "const " : "static const ";
    if (options.layout == CLayout::Lvgl) {
        out += "#include \"lvgl.h\"\n\n";
        out += "#define " + name + "_width " + number(width) + "\n";
        out += "#define " + name + "_height " + number(height) + "\n\n";
        out += storage + "uint8_t " + name + "_map[] = {\n";
        out += "  /* palette: index 0 white, index 1 black (blue, green, red, alpha) */\n";
        // White comes first because a 0 bit in the rows is white and a 1 bit black. With the
        // palette in this order the rows can follow without being changed.
        const uint8_t palette[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF};
        appendBytes(out, palette, 8);
        out += "  /* " + number(height) + " rows of " + number(static_cast<uint32_t>(writer.rowBytes)) + " bytes */\n";
        // The array stays open here, with the palette as its first 8 bytes; the rows are appended
        // to the same initializer. The program memory macro below is for the other layouts only.
        return;
    }
    out += "#include <stdint.h>\n";
    // The macro expands to PROGMEM on AVR and to nothing elsewhere, so one declaration compiles on
    // both. It carries the array's name so that several generated files can be used together.
    out += "#ifdef __AVR__\n#include <avr/pgmspace.h>\n#define " + name + "_PROGMEM PROGMEM\n#else\n#define " + name +
           "_PROGMEM\n#endif\n\n";
    out += "#define " + name + "_width " + number(width) + "\n";
    out += "#define " + name + "_height " + number(height) + "\n\n";
    out += storage + "uint8_t " + name + "[] " + name + "_PROGMEM = {\n";
    // One byte for each column, all dark. cArrayRow only sets bits, so a page has to start from
    // zeros.
    if (options.layout == CLayout::Ssd1306) writer.band.assign(static_cast<size_t>(width), 0);
}

void cArrayRow(BitmapWriter& writer, const uint8_t* bits, std::string& out) {
    std::vector<uint8_t>& band = writer.band;
    switch (writer.options.layout) {
    case CLayout::Gfx:
    case CLayout::Lvgl: appendBytes(out, bits, writer.rowBytes); break;
    case CLayout::Xbm: {
        // Here band is just scratch space for the mirrored row, because the caller's bits are
        // const. Nothing carries over to the next row.
        band.resize(writer.rowBytes);
        for (size_t i = 0; i < writer.rowBytes; ++i) band[i] = reversedBits(bits[i]);
        appendBytes(out, band.data(), writer.rowBytes);
        break;
    }
    case CLayout::Ssd1306: {
        // A lit pixel is a white one: a 0 of the rows given.
        const uint32_t bit = writer.rowsSeen % 8;
        // Stops at the width rather than at the end of the bytes: the padding bits are 0 and would
        // otherwise count as lit.
        for (uint32_t x = 0; x < writer.width; ++x)
            if ((bits[x / 8] >> (7 - x % 8) & 1) == 0) band[x] = static_cast<uint8_t>(band[x] | 1u << bit);
        // A page goes out when its eighth row is in or when the picture ends. With 20 rows that is
        // after rows 7, 15 and 19, and the last page keeps bits 4 to 7 dark. The zeros filled in
        // afterwards keep one page from showing through in the next.
        if (bit == 7 || writer.rowsSeen + 1 == writer.height) {
            appendBytes(out, band.data(), band.size());
            std::fill(band.begin(), band.end(), 0);
        }
        break;
    }
    }
}

// The comma after the last byte is still in place, which C allows before the closing brace.
void cArrayFinish(const BitmapWriter& writer, std::string& out) {
    const WriterOptions& options = writer.options;
    out += "};\n";
    const std::string& name = options.name;
    if (options.layout == CLayout::Lvgl) {
        out += "\n" + std::string(options.cSource ? "const " : "static const ") + "lv_image_dsc_t " + name + " = {\n";
        out += "  .header = {\n";
        out += "    .magic = LV_IMAGE_HEADER_MAGIC,\n";
        out += "    .cf = LV_COLOR_FORMAT_I1,\n";
        out += "    .flags = 0,\n";
        out += "    .w = " + number(writer.width) + ",\n";
        out += "    .h = " + number(writer.height) + ",\n";
        out += "    .stride = " + number(static_cast<uint32_t>(writer.rowBytes)) + ",\n";
        out += "  },\n";
        // sizeof takes in the 8 palette bytes along with the rows, as both sit in the one map
        // array.
        out += "  .data_size = sizeof(" + name + "_map),\n";
        out += "  .data = " + name + "_map,\n";
        out += "};\n";
    }
    if (!options.cSource) out += "\n#endif\n";
}

// ESC/POS raster: GS v 0 bands of at most bandRows rows, most significant
// bit leftmost, 1 a printed dot.
uint32_t bandRowsOf(const WriterOptions& options) {
    return std::max<uint32_t>(1, options.bandRows);
}

// Emits the gathered rows behind an 8-byte header: the command, mode 0, then the bytes per row and
// the number of rows, both low byte first. A band 384 dots wide and 256 rows high has 48 as 0x30
// 0x00 and 256 as 0x00 0x01. Each count has 16 bits, which is why sizeProblem limits both.
void escPosFlush(BitmapWriter& writer, std::string& out) {
    std::vector<uint8_t>& band = writer.band;
    const size_t rowBytes = writer.rowBytes;
    const size_t rows = band.size() / rowBytes;
    const char head[8] = {0x1D, 0x76, 0x30, 0x00, static_cast<char>(rowBytes & 0xFF),
                          static_cast<char>(rowBytes >> 8 & 0xFF), static_cast<char>(rows & 0xFF),
                          static_cast<char>(rows >> 8 & 0xFF)};
    out.append(head, sizeof head);
    out.append(reinterpret_cast<const char*>(band.data()), band.size());
    // Clearing keeps the capacity, so the memory reserved in writerBegin serves each following
    // band.
    band.clear();
}

void escPosRow(BitmapWriter& writer, const uint8_t* bits, std::string& out) {
    writer.band.insert(writer.band.end(), bits, bits + writer.rowBytes);
    // The last band may be short: 600 rows at 256 a band go out as 256, 256 and 88. The current
    // row is not counted in rowsSeen yet, hence the + 1.
    if (writer.band.size() == writer.rowBytes * bandRowsOf(writer.options) || writer.rowsSeen + 1 == writer.height)
        escPosFlush(writer, out);
}

}  // namespace

bool formatOfName(const std::string& name, BitmapFormat& format) {
    const std::string low = lowered(name);
    for (const FormatName& entry : kFormats) {
        const size_t length = std::strlen(entry.extension);
        // The name must be longer than the extension, so a bare ".png" with nothing before it is
        // not recognized.
        if (low.size() > length && low.compare(low.size() - length, length, entry.extension) == 0) {
            format = entry.format;
            return true;
        }
    }
    return false;
}

// Unlike formatOfName, this compares case-sensitively. "h" and "c" both give CArray, so the result
// alone does not say which was asked for; the caller has to set WriterOptions::cSource itself.
bool formatByName(const std::string& word, BitmapFormat& format) {
    for (const FormatName& entry : kFormats)
        if (word == entry.word) {
            format = entry.format;
            return true;
        }
    return false;
}

const char* extensionOf(BitmapFormat format) {
    for (const FormatName& entry : kFormats)
        if (entry.format == format) return entry.extension;
    return "";
}

bool cLayoutByName(const std::string& word, CLayout& layout) {
    for (const LayoutName& entry : kLayouts)
        if (word == entry.word) {
            layout = entry.layout;
            return true;
        }
    return false;
}

const char* nameOfCLayout(CLayout layout) {
    for (const LayoutName& entry : kLayouts)
        if (entry.layout == layout) return entry.word;
    return "gfx";
}

// Example: "out/my-logo.v2.h" loses its directory, then its last extension, and "my-logo.v2"
// becomes my_logo_v2. The directory has to go first, or a dot in a folder's name could be taken
// for the extension.
std::string cIdentifierOf(const std::string& outputName) {
    std::string base = outputName;
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A dot in first place does not start an extension, so ".logo" keeps its text and ends as
    // image__logo.
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    for (char& c : base)
        if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_') c = '_';
    if (base.empty() || std::isdigit(static_cast<unsigned char>(base[0])) || base[0] == '_') base = "image_" + base;
    for (const char* keyword : kKeywords)
        if (base == keyword) return base + "_";
    return base;
}

// Meant to be asked before writerBegin, which does not check sizes itself. An ESC/POS picture may
// have more than 65535 rows, because the limit applies to each band and not to the height.
std::string sizeProblem(BitmapFormat format, const WriterOptions& options, uint32_t width, uint32_t height) {
    if (format == BitmapFormat::CArray && options.layout == CLayout::Lvgl && (width > 65535 || height > 65535))
        return "an LVGL image is at most 65535 x 65535 pixels";
    if (format == BitmapFormat::EscPos && bytesForWidth(width) > 65535)
        return "an ESC/POS raster row is at most 65535 bytes (524280 dots)";
    if (format == BitmapFormat::EscPos && (options.bandRows == 0 || options.bandRows > 65535))
        return "an ESC/POS band has 1 to 65535 rows";
    return "";
}

bool writerHandles(BitmapFormat format) {
    // Without a default branch, a compiler that warns about unhandled enumerators can point here
    // when a format is added.
    switch (format) {
    case BitmapFormat::Xbm:
    case BitmapFormat::CArray:
    case BitmapFormat::EscPos:
    case BitmapFormat::Pbm: return true;
    case BitmapFormat::Wbmp:
    case BitmapFormat::Png: break;
    }
    return false;
}

BitmapWriter writerBegin(BitmapFormat format, const WriterOptions& options, uint32_t width, uint32_t height,
                         std::string& out) {
    BitmapWriter writer;
    writer.format = format;
    writer.options = options;
    writer.width = width;
    writer.height = height;
    writer.rowBytes = bytesForWidth(width);
    switch (format) {
    case BitmapFormat::Xbm: xbmBegin(writer, out); break;
    case BitmapFormat::CArray: cArrayBegin(writer, out); break;
    case BitmapFormat::EscPos:
        // A band never holds more rows than the picture has, so a small picture with a large
        // bandRows reserves only what it needs.
        writer.band.reserve(writer.rowBytes * std::min(bandRowsOf(options), height));
        break;
    // Binary PBM: a short text header, then raw bytes. Its rows have the same bit order, polarity
    // and padding as the rows given, so writerRow copies them unchanged.
    case BitmapFormat::Pbm: out += "P4\n" + number(width) + " " + number(height) + "\n"; break;
    case BitmapFormat::Wbmp:
    case BitmapFormat::Png: break;
    }
    return writer;
}

void writerRow(BitmapWriter& writer, const uint8_t* bits, std::string& out) {
    switch (writer.format) {
    case BitmapFormat::Xbm: xbmRow(writer, bits, out); break;
    case BitmapFormat::CArray: cArrayRow(writer, bits, out); break;
    case BitmapFormat::EscPos: escPosRow(writer, bits, out); break;
    case BitmapFormat::Pbm: out.append(reinterpret_cast<const char*>(bits), writer.rowBytes); break;
    case BitmapFormat::Wbmp:
    case BitmapFormat::Png: break;
    }
    // Counted only after the row is written, since the row functions above read rowsSeen as the
    // index of the current row.
    ++writer.rowsSeen;
}

void writerFinish(BitmapWriter& writer, std::string& out) {
    switch (writer.format) {
    case BitmapFormat::Xbm: out += " };\n"; break;
    case BitmapFormat::CArray: cArrayFinish(writer, out); break;
    case BitmapFormat::EscPos:
        // After the full number of rows the band is already empty. This flush matters when fewer
        // rows than the height were given.
        if (!writer.band.empty()) escPosFlush(writer, out);
        break;
    case BitmapFormat::Pbm:
    case BitmapFormat::Wbmp:
    case BitmapFormat::Png: break;
    }
}

// Gives an empty string for Wbmp and Png. The rows must lie back to back, each ceil(width / 8)
// bytes long, with no other stride between them.
std::string writeBitmap(BitmapFormat format, const WriterOptions& options, uint32_t width, uint32_t height,
                        const uint8_t* rows) {
    std::string out;
    if (!writerHandles(format)) return out;
    BitmapWriter writer = writerBegin(format, options, width, height, out);
    for (uint32_t y = 0; y < height; ++y) writerRow(writer, rows + writer.rowBytes * y, out);
    writerFinish(writer, out);
    return out;
}

// Walks from header to header, each one telling how far the next lies. Empty input succeeds with
// no rows and a width of 0. On failure the outputs keep the bands read before the bad one, and
// reason is set only then.
bool readEscPosBands(const std::string& bytes, uint32_t& widthBytes, std::vector<uint8_t>& rows, uint32_t& height,
                     std::string& reason) {
    rows.clear();
    height = 0;
    widthBytes = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        // Making sure of 8 bytes first allows the header reads below and keeps the later
        // subtraction of 8 from wrapping around.
        if (bytes.size() - at < 8 || bytes.compare(at, 3, "\x1D\x76\x30") != 0) {
            reason = "no GS v 0 band at byte " + std::to_string(at);
            return false;
        }
        // Read as unsigned bytes, because a plain char of 0x80 or more could turn negative and
        // spoil the 16-bit counts.
        const uint8_t* head = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        const uint32_t x = head[4] | static_cast<uint32_t>(head[5]) << 8;
        const uint32_t y = head[6] | static_cast<uint32_t>(head[7]) << 8;
        if (head[3] != 0) {
            reason = "a band at byte " + std::to_string(at) + " is not of normal size (mode " +
                     std::to_string(head[3]) + ")";
            return false;
        }
        // A widthBytes of 0 means that no band has set the width yet.
        if (widthBytes != 0 && x != widthBytes) {
            reason = "the bands are of different widths";
            return false;
        }
        widthBytes = x;
        const size_t data = static_cast<size_t>(x) * y;
        // Compares with what is left rather than adding to the position, so the sum cannot
        // overflow. A band of 48 bytes by 256 rows needs 12288 bytes behind its header and moves
        // the position on by 12296.
        if (bytes.size() - at - 8 < data) {
            reason = "the band at byte " + std::to_string(at) + " is cut short";
            return false;
        }
        rows.insert(rows.end(), head + 8, head + 8 + data);
        height += y;
        at += 8 + data;
    }
    return true;
}

}  // namespace pictures
