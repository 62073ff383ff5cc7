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

    // One row of `width` luminance values (0 black .. 255 white), top row
    // first, into ceil(width / 8) bytes with 1 for black, the bits behind
    // the last pixel 0.
    void convertRow(const float* luminance, uint8_t* bits);

private:
    uint32_t width_;
    HalftoneOptions options_;
    // Error carried into the current and the next row, with one cell of
    // margin on either side so the diffusion needs no edge tests.
    std::vector<float> current_;
    std::vector<float> next_;
};

}  // namespace wbmptool

#endif
