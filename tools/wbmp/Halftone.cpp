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
    // Cell x + 1 holds the error for pixel x.
    float* here = current_.data();
    float* below = next_.data();
    for (uint32_t x = 0; x < width_; ++x) {
        const size_t cell = static_cast<size_t>(x) + 1;
        const float value = luminance[x] + here[cell];
        const bool white = value >= threshold;
        if (!white) bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        const float error = value - (white ? 255.0f : 0.0f);
        here[cell + 1] += error * (7.0f / 16.0f);
        below[cell - 1] += error * (3.0f / 16.0f);
        below[cell] += error * (5.0f / 16.0f);
        below[cell + 1] += error * (1.0f / 16.0f);
    }
    // The margins take the error that falls off the edges.
    std::swap(current_, next_);
    std::fill(next_.begin(), next_.end(), 0.0f);
}

}  // namespace wbmptool
