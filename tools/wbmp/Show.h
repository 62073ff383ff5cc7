// SPDX-License-Identifier: MIT
// A terminal preview of a one-bit image: two pixel rows per text line with
// Unicode half blocks, scaled down to a number of columns.
#ifndef WBMP_TOOL_SHOW_H
#define WBMP_TOOL_SHOW_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Convert.h"

namespace wbmptool {

// Builds the preview from rows that arrive one at a time; holds a few
// numbers per preview column and one finished pixel row, never the image
// and nothing per source column. Black pixels are drawn as blocks (white
// ones with `invert`).
class HalfBlockRenderer {
public:
    using LineSink = std::function<void(const std::string& line)>;

    HalfBlockRenderer(uint32_t width, uint32_t height, unsigned columns, bool invert, LineSink sink);

    // A row of ceil(width / 8) bytes with 1 for white.
    void addRow(const uint8_t* row);
    // Emits what is left; call once after the last row.
    void finish();

    unsigned outputWidth() const { return outWidth_; }

private:
    void closeBand();
    void emit(const std::vector<uint8_t>& top, const std::vector<uint8_t>* bottom);

    uint32_t width_;
    bool invert_;
    LineSink sink_;
    double scale_;  // source pixels per preview pixel, in each direction
    unsigned outWidth_;
    std::vector<uint32_t> firstColumn_;  // first source column of each preview column, and width_ at the end
    std::vector<uint64_t> inkCount_;     // inked source pixels in the band, per preview column
    uint32_t band_ = 0;                  // preview row being gathered
    uint32_t bandRows_ = 0;
    uint32_t rowsSeen_ = 0;
    bool haveTop_ = false;
    std::vector<uint8_t> top_;
    std::vector<uint8_t> current_;
};

// The terminal's width in columns (TIOCGWINSZ on standard output, then
// standard error), or 80.
unsigned terminalColumns();

// Loads `path` and writes its preview to standard output.
Outcome showFile(const Filter& filter, const std::string& path, unsigned columns, bool invert);

}  // namespace wbmptool

#endif
