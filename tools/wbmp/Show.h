// SPDX-License-Identifier: MIT
// A terminal preview of a one-bit image. The rows are reduced by area, as
// they arrive, to the small grey image that the terminal can show, and that
// is drawn by libchafa (in the show library, loaded for `show` only) a band
// of text lines at a time.
#ifndef WBMP_TOOL_SHOW_H
#define WBMP_TOOL_SHOW_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Convert.h"
#include "ShowModule.h"

namespace wbmptool {

// Where the preview's pixels come from. The reduced image is `outWidth` x
// `totalRows` pixels (columns x lines cells of cells.pixelWidth x
// cells.pixelHeight); its first `opaqueRows` rows cover the picture, the
// rest of the last line lies below it. Vertically a source row is
// `sourceRowUnits` long and a reduced row `outRowUnits`; horizontally a
// source pixel is `outWidth` long and a reduced pixel `width`.
struct ShowGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t columns = 0;
    uint64_t lines = 0;
    uint32_t pixelWidth = 0;
    uint32_t pixelHeight = 0;
    uint32_t outWidth = 0;
    uint64_t totalRows = 0;
    uint64_t opaqueRows = 0;
    uint64_t sourceRowUnits = 0;
    uint64_t outRowUnits = 0;
};

// At most `maxColumns` columns and one column per source pixel; the lines
// keep the picture's proportions for cells of the given aspect.
ShowGeometry showGeometry(uint32_t width, uint32_t height, unsigned maxColumns, const WbmpShowCells& cells);

// The same, with as many columns as keep it within `maxLines` lines (0: no
// bound); at least one column, however tall the picture.
ShowGeometry fitGeometry(uint32_t width, uint32_t height, unsigned maxColumns, uint64_t maxLines,
                         const WbmpShowCells& cells);

// Reduces one-bit rows, as they arrive, to grey rows of the geometry's
// outWidth pixels (0 black, 255 white; `invert` swaps them): each reduced
// pixel is the white share of the source area it covers, parts of pixels
// counted by their part, rounded to the nearest level (an exact half is
// 128). Holds a few numbers per reduced column, never the image.
class AreaReducer {
public:
    // A finished reduced row; returns false to stop.
    using RowSink = std::function<bool(const uint8_t* grey)>;

    AreaReducer(const ShowGeometry& geometry, bool invert, RowSink sink);

    // A row of ceil(width / 8) bytes with 1 for white.
    bool addRow(const uint8_t* row);
    // Emits the last, partly covered row, if any; call once after the last
    // row. Emits opaqueRows rows in all.
    bool finish();

private:
    bool emit(unsigned __int128 area);

    ShowGeometry geometry_;
    bool invert_;
    RowSink sink_;
    // Per reduced column: the source pixels it touches and the share of the
    // first and last of them.
    std::vector<uint32_t> firstPixel_;
    std::vector<uint32_t> lastPixel_;
    std::vector<uint64_t> firstShare_;
    std::vector<uint64_t> lastShare_;
    std::vector<uint64_t> rowWhite_;           // white of the current source row, per reduced column
    std::vector<unsigned __int128> white_;     // white gathered for the current reduced row
    std::vector<uint8_t> grey_;
    uint64_t sourceRow_ = 0;
    uint64_t outRow_ = 0;
};

// The terminal's width in columns: TIOCGWINSZ on standard output, else
// COLUMNS, else 80.
unsigned terminalColumns();

// Loads `path` and writes its preview to standard output, at most
// `columns` wide (0: the terminal's width, and no more lines than the
// terminal has but one).
Outcome showFile(const Filter& filter, const std::string& path, unsigned columns, bool invert);

// What `show` draws of a picture that is not WBMP: the bitmap that encode
// writes with the same options.
struct ShowPicture {
    EncodeOptions encode;
    ReadLimits limits;
    bool given = false;  // an option of these was given: a WBMP input is refused
};

Outcome showFile(const Filter& filter, const std::string& path, unsigned columns, bool invert,
                 const ShowPicture& picture);

}  // namespace wbmptool

#endif
