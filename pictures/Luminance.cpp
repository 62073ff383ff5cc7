// SPDX-License-Identifier: MIT
#include "Luminance.h"

#include <algorithm>
#include <cmath>

namespace pictures {

namespace {

// The sRGB curve, from an encoded value in 0 .. 1 to linear light.
double decodeSrgb(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// Linear light of every 16-bit sample, and the linear values halfway
// between neighbouring 8-bit levels (where levelOfLinear turns over).
// Built on first use: 256 KiB, about a millisecond.
struct Tables {
    float linear[65536];
    float levelBounds[255];

    Tables() {
        for (uint32_t i = 0; i < 65536; ++i) linear[i] = static_cast<float>(decodeSrgb(i / 65535.0));
        for (int k = 0; k < 255; ++k) levelBounds[k] = static_cast<float>(decodeSrgb((k + 0.5) / 255.0));
    }
};

const Tables& tables() {
    static const Tables built;
    return built;
}

}  // namespace

float linearOf16(uint16_t sample) {
    return tables().linear[sample];
}

float linearOf8(uint8_t sample) {
    return tables().linear[sample * 257u];
}

float linearOfSample(uint32_t sample, uint32_t maxval) {
    if (maxval == 0) return 0.0f;
    if (sample >= maxval) return 1.0f;
    if (maxval == 65535) return tables().linear[sample];
    // Scaled to 16 bits, rounded: 8-bit samples land exactly on v * 257.
    const uint64_t index = (static_cast<uint64_t>(sample) * 65535u + maxval / 2) / maxval;
    return tables().linear[index];
}

float luminanceOfLinear(float red, float green, float blue) {
    if (red == green && green == blue) return red;
    const float value = 0.2126f * red + 0.7152f * green + 0.0722f * blue;
    return std::min(1.0f, std::max(0.0f, value));
}

float luminanceOfSamples(uint32_t red, uint32_t green, uint32_t blue, uint32_t maxval) {
    return luminanceOfLinear(linearOfSample(red, maxval), linearOfSample(green, maxval), linearOfSample(blue, maxval));
}

uint8_t levelOfLinear(float linear) {
    const float* bounds = tables().levelBounds;
    return static_cast<uint8_t>(std::upper_bound(bounds, bounds + 255, linear) - bounds);
}

}  // namespace pictures
