// SPDX-License-Identifier: MIT
#include "Halftone.h"

#include <algorithm>
#include <new>

namespace wbmptool {

Halftone::Halftone(uint32_t width, const HalftoneOptions& options) : width_(width), options_(options) {}

bool Halftone::convertSpan(const float* luminance, uint32_t count, uint8_t* bits) {
    if (count > width_ - column_) count = width_ - column_;
    const uint32_t begin = column_;
    const uint32_t end = begin + count;
    const float threshold = static_cast<float>(options_.threshold);
    // Each byte is cleared at its first pixel, so the padding bits of the
    // last byte stay 0 and a span may begin inside a byte.
    if (!options_.dither) {
        for (uint32_t x = begin; x < end; ++x) {
            if (x % 8 == 0) bits[x / 8] = 0;
            if (luminance[x - begin] < threshold) bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        }
    } else {
        // The rows of error cover the pixels seen so far (plus the margin
        // cells): the first row grows them, later rows find them sized.
        const size_t cells = static_cast<size_t>(end) + 2;
        if (current_.size() < cells) {
            try {
                const size_t grown = std::min<size_t>(std::max(cells, current_.size() * 2), size_t{width_} + 2);
                current_.resize(grown, 0.0f);
                next_.resize(grown, 0.0f);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        // Cell x + 1 of a row of error belongs to pixel x; cells 0 and
        // width + 1 take what falls off the edges. The error for the pixel
        // to the right and the partial sums for the row below travel in
        // carry_, belowLeft_ (pixel x - 1 of the next row so far) and
        // belowHere_ (pixel x of the next row so far), so each cell of the
        // next row is written once.
        const float* here = current_.data();
        float* below = next_.data();
        float carry = carry_;
        float belowLeft = belowLeft_;
        float belowHere = belowHere_;
        for (uint32_t x = begin; x < end; ++x) {
            const float value = luminance[x - begin] + here[x + 1] + carry;
            const bool white = value >= threshold;
            if (x % 8 == 0) bits[x / 8] = 0;
            if (!white) bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            const float error = value - (white ? 255.0f : 0.0f);
            carry = error * (7.0f / 16.0f);
            below[x] = belowLeft + error * (3.0f / 16.0f);
            belowLeft = belowHere + error * (5.0f / 16.0f);
            belowHere = error * (1.0f / 16.0f);
        }
        carry_ = carry;
        belowLeft_ = belowLeft;
        belowHere_ = belowHere;
        if (end == width_) {
            below[width_] = belowLeft;
            below[static_cast<size_t>(width_) + 1] = belowHere;
            std::swap(current_, next_);
            carry_ = belowLeft_ = belowHere_ = 0.0f;
        }
    }
    column_ = end == width_ ? 0 : end;
    return true;
}

}  // namespace wbmptool
