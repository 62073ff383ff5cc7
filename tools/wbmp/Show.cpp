// SPDX-License-Identifier: MIT
#include "Show.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FilterLoader.h"
#include "Messages.h"

#ifndef WBMP_SHOW_MODULE_RELATIVE
#define WBMP_SHOW_MODULE_RELATIVE "wbmp/libwbmpshow.so"
#endif

extern char** environ;

namespace wbmptool {

namespace {

using u128 = unsigned __int128;

// White pixels among bits [begin, end) of a row, leftmost pixel in bit 7.
uint64_t whiteBits(const uint8_t* row, uint32_t begin, uint32_t end) {
    // Single bits are counted up to a byte boundary, then whole bytes, then the remaining bits.
    // For [3, 21) that is bits 3 to 7, byte 1 by popcount, and bits 16 to 20.
    uint64_t count = 0;
    uint32_t x = begin;
    for (; x < end && x % 8 != 0; ++x) count += (row[x / 8] >> (7 - x % 8)) & 1;
    for (; x + 8 <= end; x += 8) count += static_cast<unsigned>(__builtin_popcount(row[x / 8]));
    for (; x < end; ++x) count += (row[x / 8] >> (7 - x % 8)) & 1;
    return count;
}

uint64_t bit(const uint8_t* row, uint32_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Reduced pixels a band of symbol lines holds at most (a band is at least
// one line), and the most pixels one graphics image may take; a larger
// picture is drawn with symbols.
const uint64_t kBandPixels = uint64_t{1} << 20;
const uint64_t kMaxGraphicsPixels = uint64_t{1} << 22;

const size_t kMessageBytes = 512;

struct LoadedModule {
    const WbmpShowModule* table = nullptr;
    std::string error;  // why `table` is null
};

LoadedModule loadModule() {
    LoadedModule loaded;
    loaded.table = loadToolModule<WbmpShowModule>(WBMP_SHOW_MODULE_RELATIVE, WBMP_SHOW_MODULE_ENTRY, WBMP_SHOW_MODULE_VERSION, "show", loaded.error);
    return loaded;
}

// What standard output is: a terminal's size in cells and pixels.
struct TerminalSize {
    // Zero columns means that standard output is no terminal or does not tell its size; a zero
    // cell size means not known.
    unsigned columns = 0;
    unsigned rows = 0;
    uint32_t cellWidth = 0;
    uint32_t cellHeight = 0;
};

TerminalSize stdoutSize() {
    TerminalSize size;
    struct winsize window;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) != 0 || window.ws_col == 0) return size;
    size.columns = window.ws_col;
    size.rows = window.ws_row;
    // A cell size beyond any font's is taken as not given.
    if (window.ws_row > 0 && window.ws_xpixel > 0 && window.ws_ypixel > 0) {
        // The division rounds down: 1000 pixels over 80 columns give a cell width of 12.
        const uint32_t w = window.ws_xpixel / window.ws_col, h = window.ws_ypixel / window.ws_row;
        if (w >= 1 && w <= 256 && h >= 1 && h <= 256) {
            size.cellWidth = w;
            size.cellHeight = h;
        }
    }
    return size;
}

// Colour codes only for a terminal that wants them.
bool wantsColour() {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const char* noColor = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set.
    if (noColor != nullptr && noColor[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

// Works out the reduced image for a given number of columns. Vertical sizes are kept as a ratio of
// whole numbers, a source row being sourceRowUnits tall and a reduced row outRowUnits, so
// AreaReducer can work without rounding.
ShowGeometry showGeometry(uint32_t width, uint32_t height, unsigned maxColumns, const WbmpShowCells& cells) {
    ShowGeometry g;
    g.width = width;
    g.height = height;
    // At least 1, because both the row ratio and the line count divide by these sizes.
    g.pixelWidth = std::max<uint32_t>(cells.pixelWidth, 1);
    g.pixelHeight = std::max<uint32_t>(cells.pixelHeight, 1);
    if (width == 0 || height == 0) return g;
    // There are never more columns than source pixels, and at least one even when maxColumns is 0.
    g.columns = std::max<uint32_t>(1, std::min<uint32_t>(std::max(maxColumns, 1u), width));
    g.outWidth = g.columns * g.pixelWidth;
    // A cell is width / columns source pixels wide and aspect times that
    // tall; a reduced row is a pixelHeight-th of it.
    const uint64_t aspectWidth = std::max<uint32_t>(cells.aspectWidth, 1);
    const uint64_t aspectHeight = std::max<uint32_t>(cells.aspectHeight, 1);
    // For 800 pixels in 80 columns, pixelHeight 2 and aspect 1 to 2, source is 80 * 2 * 1 = 160
    // and out is 800 * 2 = 1600. Reduced to 1 and 10, a reduced row covers ten source rows.
    uint64_t source = uint64_t{g.columns} * g.pixelHeight * aspectWidth;
    uint64_t out = uint64_t{width} * aspectHeight;
    // With a column for every pixel, symbols draw each pixel as half a
    // cell, two rows a line (half blocks), whatever the cell's exact shape:
    // the very bitmap, unblurred.
    if (g.columns == width && !cells.graphics) {
        // With pixelHeight 2 the ratio is 1 to 1, one reduced row for each source row; with 8 it
        // is 4 to 1, so each source row fills four.
        source = g.pixelHeight;
        out = 2;
    }
    const uint64_t common = gcd(source, out);
    g.sourceRowUnits = source / common;
    g.outRowUnits = out / common;
    const u128 covered = u128{height} * g.sourceRowUnits;
    // Rounded up so that a partly covered last row counts: 605 source rows at 1 to 10 give 61
    // opaque rows. With pixelHeight 2 these take 31 lines, or 62 total rows, the last of them
    // below the picture.
    g.opaqueRows = static_cast<uint64_t>((covered + g.outRowUnits - 1) / g.outRowUnits);
    g.lines = (g.opaqueRows + g.pixelHeight - 1) / g.pixelHeight;
    g.totalRows = g.lines * g.pixelHeight;
    return g;
}

ShowGeometry fitGeometry(uint32_t width, uint32_t height, unsigned maxColumns, uint64_t maxLines,
                         const WbmpShowCells& cells) {
    ShowGeometry g = showGeometry(width, height, maxColumns, cells);
    // A maxLines of 0 means no limit.
    if (maxLines == 0 || g.lines <= maxLines || g.columns <= 1) return g;
    // Fewer columns never make more lines: the most columns that fit.
    uint32_t fits = 1;
    uint32_t tooMany = g.columns;
    // Binary search: tooMany is a count known to exceed maxLines, and fits is either known to fit
    // or still 1. One column is the fallback, so a very tall picture can still take more than
    // maxLines.
    while (tooMany - fits > 1) {
        const uint32_t middle = fits + (tooMany - fits) / 2;
        if (showGeometry(width, height, middle, cells).lines <= maxLines)
            fits = middle;
        else
            tooMany = middle;
    }
    return showGeometry(width, height, fits, cells);
}

// Horizontal lengths use a unit in which the row is width * outWidth long, so every pixel edge is
// a whole number. For 5 pixels reduced to 2, a source pixel is 2 long and a reduced one 5: the
// first takes pixels 0 and 1 whole and half of pixel 2, 2 + 2 + 1 = 5.
AreaReducer::AreaReducer(const ShowGeometry& geometry, bool invert, RowSink sink)
    : geometry_(geometry), invert_(invert), sink_(std::move(sink)) {
    const uint32_t n = geometry_.outWidth;
    const uint64_t pixel = n;                // a source pixel's length
    const uint64_t reduced = geometry_.width;  // a reduced pixel's length
    firstPixel_.resize(n);
    lastPixel_.resize(n);
    firstShare_.resize(n);
    lastShare_.resize(n);
    for (uint32_t j = 0; j < n; ++j) {
        const uint64_t begin = j * reduced, end = begin + reduced;
        // The end is exclusive; without the - 1, a reduced pixel ending exactly on an edge would
        // also claim the next source pixel.
        const uint64_t first = begin / pixel, last = (end - 1) / pixel;
        firstPixel_[j] = static_cast<uint32_t>(first);
        lastPixel_[j] = static_cast<uint32_t>(last);
        // When the reduced pixel lies inside one source pixel, the first share carries all of it
        // and the last share is 0.
        firstShare_[j] = first == last ? reduced : (first + 1) * pixel - begin;
        lastShare_[j] = first == last ? 0 : end - last * pixel;
    }
    rowWhite_.assign(n, 0);
    white_.assign(n, 0);
    grey_.assign(n, 0);
}

// Rows must come from top to bottom. Each is first reduced across, then spread over the reduced
// rows it touches, weighted by the overlap. One call may complete no reduced row, one or several.
bool AreaReducer::addRow(const uint8_t* row) {
    if (outRow_ >= geometry_.opaqueRows) return true;
    const uint32_t n = geometry_.outWidth;
    const uint64_t pixel = n;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t first = firstPixel_[j], last = lastPixel_[j];
        uint64_t white = bit(row, first) * firstShare_[j];
        if (last > first) white += pixel * whiteBits(row, first + 1, last) + bit(row, last) * lastShare_[j];
        rowWhite_[j] = white;
    }
    // The products of row numbers and units are taken in 128 bits, as they can exceed 64.
    const u128 top = u128{sourceRow_} * geometry_.sourceRowUnits;
    const u128 bottom = top + geometry_.sourceRowUnits;
    ++sourceRow_;
    while (outRow_ < geometry_.opaqueRows) {
        const u128 rowTop = u128{outRow_} * geometry_.outRowUnits;
        const u128 rowBottom = rowTop + geometry_.outRowUnits;
        // The subtraction cannot wrap, because the loop never moves past a reduced row that begins
        // at `bottom`; there the overlap is 0.
        const u128 overlap = std::min(bottom, rowBottom) - std::max(top, rowTop);
        for (uint32_t j = 0; j < n; ++j) white_[j] += rowWhite_[j] * overlap;
        // This reduced row reaches further down than the source row, so it keeps its sum for the
        // next call.
        if (rowBottom > bottom) break;
        // The area is what an all-white reduced pixel would have gathered: width units across
        // times outRowUnits down.
        if (!emit(u128{geometry_.width} * geometry_.outRowUnits)) return false;
    }
    return true;
}

// Call once after the last row. Nothing remains when the picture ends exactly on a reduced row's
// edge.
bool AreaReducer::finish() {
    if (outRow_ >= geometry_.opaqueRows) return true;
    // The last row reaches below the picture: its area is the part inside.
    const u128 inside = u128{geometry_.height} * geometry_.sourceRowUnits - u128{outRow_} * geometry_.outRowUnits;
    // Using the smaller area keeps white at 255: with 605 rows at 1 to 10, row 60 has only 5 of
    // its 10 units inside the picture.
    return emit(u128{geometry_.width} * inside);
}

bool AreaReducer::emit(u128 area) {
    for (uint32_t j = 0; j < geometry_.outWidth; ++j) {
        // Computes 255 * white / area rounded to nearest: half white, 50 of 100, gives (25500 +
        // 100) / 200 = 128.
        const uint8_t level = static_cast<uint8_t>((white_[j] * 510 + area) / (area * 2));
        grey_[j] = invert_ ? static_cast<uint8_t>(255 - level) : level;
        // Cleared here so that the next reduced row starts its sum at zero.
        white_[j] = 0;
    }
    ++outRow_;
    return sink_(grey_.data());
}

unsigned terminalColumns() {
    const TerminalSize size = stdoutSize();
    if (size.columns > 0) return size.columns;
    const char* columns = std::getenv("COLUMNS");
    if (columns != nullptr) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        // The whole string has to be a number, so "80x" and an empty value are passed over and the
        // default of 80 applies.
        if (end != columns && *end == '\0' && value > 0 && value <= 100000) return static_cast<unsigned>(value);
    }
    return 80;
}

namespace {

// Whether `path` is to be shown as WBMP: all but a regular file that
// begins as a picture of another format does (a WBMP file begins with its
// type 0). Standard input is taken as WBMP, as it always was; the WBMP
// path names what is wrong with anything else.
bool showAsWbmp(const std::string& path) {
    if (path == "-") return true;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. If the open fails, the WBMP path is left to
    // report it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat info;
    unsigned char head[8] = {0};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Only regular files are read, so no bytes are consumed from a pipe or device before the real
    // reader opens it.
    const ssize_t got = regular ? pread(fd, head, sizeof head, 0) : 0;
    close(fd);
    if (got < 4 || head[0] == 0) return true;
    // The length is passed explicitly because one of the signatures contains a zero byte.
    auto starts = [&](const char* text, size_t length) { return std::memcmp(head, text, length) == 0; };
    const bool picture = (head[0] == 'P' && head[1] >= '1' && head[1] <= '6') || starts("\x89PNG", 4) ||
                         starts("\xFF\xD8\xFF", 3) || starts("GIF8", 4) || starts("RIFF", 4) || starts("II*", 3) ||
                         starts("MM\0*", 4) || starts("BM", 2) || head[0] == '<';
    return !picture;
}

}  // namespace

Outcome showFile(const Filter& filter, const std::string& path, unsigned columns, bool invert) {
    return showFile(filter, path, columns, invert, ShowPicture());
}

Outcome showFile(const Filter& filter, const std::string& path, unsigned columns, bool invert,
                 const ShowPicture& picture) {
    const bool wbmp = showAsWbmp(path);
    if (wbmp && picture.given)
        return Outcome::failure(path, "is a WBMP image, shown as it is: the size, rotation and dithering options are "
                                      "for other pictures");
    // Loaded once per process, at the first file that gets this far; a failure is kept and
    // reported for later files too.
    static const LoadedModule module = loadModule();
    if (module.table == nullptr) return Outcome::failure(path, module.error);
    const WbmpShowModule* table = module.table;

    const TerminalSize size = stdoutSize();
    // Without --width the preview fits the terminal: its width, and its
    // height but the line of the prompt that follows.
    uint64_t maxLines = 0;
    if (columns == 0) {
        columns = terminalColumns();
        // A terminal of 24 rows leaves 23 lines. With columns given by the caller, or no terminal,
        // maxLines stays 0 and the height is not limited.
        if (size.rows > 1) maxLines = size.rows - 1;
    }
    WbmpShowTarget target;
    target.colour = wantsColour() ? 1 : 0;
    target.environment = environ;
    target.cellWidth = size.cellWidth;
    target.cellHeight = size.cellHeight;
    WbmpShowCells cells;
    char message[kMessageBytes] = "";
    // The deleter closes the renderer on every later return and is not called when the open gave
    // null.
    std::unique_ptr<void, void (*)(void*)> renderer(table->openRenderer(&target, &cells, message, sizeof message),
                                                    table->closeRenderer);
    if (!renderer) return Outcome::failure("standard output", message);

    ShowGeometry geometry;
    std::unique_ptr<AreaReducer> reducer;
    std::vector<uint8_t> band;
    uint64_t bandLines = 0, bandRows = 0, linesDrawn = 0;
    std::string drawError;
    // The sink can only return false, so the library's sentence is kept in drawError for `receive`
    // or the end of the function to report.
    auto draw = [&](uint64_t lines, uint64_t opaqueRows) {
        char text[kMessageBytes] = "";
        if (table->drawLines(renderer.get(), band.data(), geometry.columns, static_cast<uint32_t>(lines),
                             static_cast<uint32_t>(opaqueRows), stdout, text, sizeof text))
            return true;
        drawError = text;
        return false;
    };
    auto begin = [&](const WbmpInfo& info, std::string&) {
        geometry = fitGeometry(info.width, info.height, columns, maxLines, cells);
        // useSymbols is given the cell description to update, so the geometry has to be computed
        // again, and before the band is sized from it.
        if (cells.graphics && uint64_t{geometry.outWidth} * geometry.totalRows > kMaxGraphicsPixels) {
            table->useSymbols(renderer.get(), &cells);
            geometry = fitGeometry(info.width, info.height, columns, maxLines, cells);
        }
        // Leaves the reducer null; `receive` then accepts rows without drawing them.
        if (geometry.lines == 0) return true;
        const uint64_t lineBytes = uint64_t{geometry.outWidth} * geometry.pixelHeight;
        // Graphics go out as one image, so the band holds every line. Symbols are drawn in pieces:
        // 160 by 8 pixels a line make 1280 bytes, so a band holds 1048576 / 1280 = 819 lines.
        bandLines = cells.graphics ? geometry.lines : std::max<uint64_t>(1, kBandPixels / lineBytes);
        bandLines = std::min(bandLines, geometry.lines);
        band.assign(bandLines * lineBytes, 0xFF);
        reducer.reset(new AreaReducer(geometry, invert, [&](const uint8_t* grey) {
            // The row is copied because the reducer reuses its buffer for the next one.
            std::memcpy(band.data() + bandRows * geometry.outWidth, grey, geometry.outWidth);
            if (++bandRows < bandLines * geometry.pixelHeight) return true;
            bandRows = 0;
            linesDrawn += bandLines;
            return draw(bandLines, bandLines * geometry.pixelHeight);
        }));
        return true;
    };
    auto receive = [&](uint32_t, const uint8_t* row, std::string& error) {
        if (!reducer || reducer->addRow(row)) return true;
        error = drawError;
        return false;
    };
    Outcome outcome = wbmp ? loadWbmp(filter, path, begin, receive, "standard output")
                           : renderPicture(path, picture.encode, picture.limits, begin, receive, "standard output");
    // After a failed read neither the unfinished row nor the partly filled band is drawn.
    if (outcome.ok && reducer) {
        bool drawn = reducer->finish();
        // Draws what is left in the band: of 1000 lines in bands of 819, the last 181. bandRows
        // says how many of its rows belong to the picture.
        if (drawn && linesDrawn < geometry.lines) drawn = draw(geometry.lines - linesDrawn, bandRows);
        if (!drawn) outcome = Outcome::failure("standard output", drawError);
    }
    // Flushes even after a failure, so that lines already drawn appear, but an earlier error is
    // not replaced by a write error.
    if (std::fflush(stdout) != 0 && outcome.ok)
        return Outcome::failure("standard output", "cannot write: " + systemError(errno));
    return outcome;
}

}  // namespace wbmptool
