#include "Halftone.h"

#include <algorithm>
#include <cstring>

namespace wbmptool {

Halftone::Halftone(uint32_t width, const HalftoneOptions& options) : width_(width), options_(options) {
    if (options_.dither) {
        current_.assign(static_cast<size_t>(width) + 2, 0.0f);
        next_.assign(static_cast<size_t>(width) + 2, 0.0f);
    }
}

void Halftone::convertRow(const float* luminance, uint8_t* bits) {
    const size_t rowBytes = width_ / 8 + (width_ % 8 != 0);
    std::memset(bits, 0, rowBytes);
    const float threshold = static_cast<float>(options_.threshold);
    if (!options_.dither) {
        for (uint32_t x = 0; x < width_; ++x)
            if (luminance[x] < threshold) bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        return;
    }
    // Cell x + 1 of a row of error belongs to pixel x; cells 0 and
    // width + 1 take what falls off the edges. The error for the pixel to
    // the right and the partial sums for the row below travel in locals, so
    // each cell of the next row is written once.
    const float* here = current_.data();
    float* below = next_.data();
    float carry = 0.0f;      // 7/16 of the left neighbour's error
    float belowLeft = 0.0f;  // what pixel x - 1 of the next row has so far
    float belowHere = 0.0f;  // what pixel x of the next row has so far
    uint8_t byte = 0;
    for (uint32_t x = 0; x < width_; ++x) {
        const float value = luminance[x] + here[x + 1] + carry;
        const bool white = value >= threshold;
        byte = static_cast<uint8_t>(byte | (white ? 0 : 0x80u >> (x % 8)));
        if (x % 8 == 7) {
            bits[x / 8] = byte;
            byte = 0;
        }
        const float error = value - (white ? 255.0f : 0.0f);
        carry = error * (7.0f / 16.0f);
        below[x] = belowLeft + error * (3.0f / 16.0f);
        belowLeft = belowHere + error * (5.0f / 16.0f);
        belowHere = error * (1.0f / 16.0f);
    }
    if (width_ % 8 != 0) bits[width_ / 8] = byte;
    below[width_] = belowLeft;
    below[static_cast<size_t>(width_) + 1] = belowHere;
    std::swap(current_, next_);
}

}  // namespace wbmptool
