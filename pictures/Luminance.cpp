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

namespace detail {

std::atomic<const float*> linearTable{nullptr};

const float* buildLinearTable() {
    const float* table = tables().linear;
    linearTable.store(table, std::memory_order_release);
    return table;
}

}  // namespace detail

uint8_t levelOfLinear(float linear) {
    const float* bounds = tables().levelBounds;
    return static_cast<uint8_t>(std::upper_bound(bounds, bounds + 255, linear) - bounds);
}

}  // namespace pictures
