// SPDX-License-Identifier: MIT
// Turns luminance rows into one-bit rows, by a threshold or by
// Floyd-Steinberg error diffusion. Holds two rows of error, never the image.
#ifndef WBMP_TOOL_HALFTONE_H
#define WBMP_TOOL_HALFTONE_H

#include <cstdint>
#include <vector>

namespace wbmptool {

struct HalftoneOptions {
    int threshold = 128;  // luminance >= threshold is white
    bool dither = false;
};

class Halftone {
public:
    Halftone(uint32_t width, const HalftoneOptions& options);

    // The next `count` pixels of the current row (0 black .. 255 white),
    // rows top first and each from left to right, into the row's
    // ceil(width / 8) bytes `bits` with 1 for black; the bits behind the
    // last pixel become 0. The rows of error grow with the pixels converted,
    // so a row that never arrives takes no memory. False only when that
    // memory cannot be had.
    bool convertSpan(const float* luminance, uint32_t count, uint8_t* bits);

    // One whole row of `width` values.
    bool convertRow(const float* luminance, uint8_t* bits) { return convertSpan(luminance, width_, bits); }

private:
    uint32_t width_;
    HalftoneOptions options_;
    uint32_t column_ = 0;  // pixels of the current row converted so far
    // Error carried into the current and the next row, with one cell of
    // margin on either side so the diffusion needs no edge tests.
    std::vector<float> current_;
    std::vector<float> next_;
    // The diffusion's running terms within a row (see convertSpan).
    float carry_ = 0.0f;
    float belowLeft_ = 0.0f;
    float belowHere_ = 0.0f;
};

}  // namespace wbmptool

#endif
