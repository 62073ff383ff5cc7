// SPDX-License-Identifier: MIT
// Pixel values to linear light. Every reader turns its samples into
// luminance through these functions, so the same pixel values give the same
// luminance whatever file they came from: 8-bit and 16-bit samples (and any
// other maxval) go through one table of the sRGB curve, indexed by the
// sample scaled to 16 bits.
#ifndef WBMP_PICTURES_LUMINANCE_H
#define WBMP_PICTURES_LUMINANCE_H

#include <atomic>
#include <cstdint>

namespace pictures {

namespace detail {
// The table of linear light for every 16-bit sample, built on first use
// (about a millisecond) so that a program that never reads grey never
// pays for it; the pointer is set once it is whole.
extern std::atomic<const float*> linearTable;
const float* buildLinearTable();
}  // namespace detail

inline const float* linearTable() {
    const float* table = detail::linearTable.load(std::memory_order_acquire);
    return table != nullptr ? table : detail::buildLinearTable();
}

// Linear light (0 black .. 1 white) of an sRGB-encoded sample from 0 to
// `maxval` (1 .. 65535). Samples above maxval count as maxval.
inline float linearOfSample(uint32_t sample, uint32_t maxval) {
    if (maxval == 0) return 0.0f;
    if (sample >= maxval) return 1.0f;
    if (maxval == 65535) return linearTable()[sample];
    if (maxval == 255) return linearTable()[sample * 257u];
    // Scaled to 16 bits, rounded: 8-bit samples land exactly on v * 257.
    return linearTable()[(static_cast<uint64_t>(sample) * 65535u + maxval / 2) / maxval];
}

// The same for 8-bit and 16-bit samples: linearOf8(v) == linearOf16(v * 257).
inline float linearOf8(uint8_t sample) { return linearTable()[sample * 257u]; }
inline float linearOf16(uint16_t sample) { return linearTable()[sample]; }

// The luminance of a colour in linear light, sRGB primaries (0.2126 red,
// 0.7152 green, 0.0722 blue). Equal channels give exactly their value, so
// a grey stored as colour halftones as the grey does.
inline float luminanceOfLinear(float red, float green, float blue) {
    if (red == green && green == blue) return red;
    const float value = 0.2126f * red + 0.7152f * green + 0.0722f * blue;
    return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
}

// A colour's samples (0 .. maxval each, sRGB-encoded) to luminance.
inline float luminanceOfSamples(uint32_t red, uint32_t green, uint32_t blue, uint32_t maxval) {
    return luminanceOfLinear(linearOfSample(red, maxval), linearOfSample(green, maxval), linearOfSample(blue, maxval));
}

// A pixel of luminance `linear` and coverage `alpha` (0 transparent .. 1
// opaque, alpha being linear by nature) composed on `background`.
inline float composeOn(float linear, float alpha, float background) {
    return linear * alpha + background * (1.0f - alpha);
}

// The sRGB 8-bit level (0 .. 255) nearest to a linear value: the scale of
// --threshold and of the histogram that Otsu's method reads.
uint8_t levelOfLinear(float linear);

// The linear light of an sRGB 8-bit level (linearOf8).
inline float linearOfLevel(uint8_t level) { return linearOf8(level); }

}  // namespace pictures

#endif
