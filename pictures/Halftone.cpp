// SPDX-License-Identifier: MIT
#include "Halftone.h"

#include <algorithm>
#include <new>

#include "Luminance.h"

namespace pictures {

namespace {

// The error-diffusion kernels. Column 2 is the pixel just decided; row 0
// gives only to pixels on its right. Floyd-Steinberg and the kernels of
// Jarvis, Judice and Ninke, of Stucki and of Sierra (three rows) pass on
// the whole error; Atkinson gives 1/8 to six neighbours and drops a quarter.
const DiffusionKernel kKernels[] = {
    {Dither::FloydSteinberg, "floyd-steinberg", 16, {{0, 0, 0, 7, 0}, {0, 3, 5, 1, 0}, {0, 0, 0, 0, 0}}},
    {Dither::Atkinson, "atkinson", 8, {{0, 0, 0, 1, 1}, {0, 1, 1, 1, 0}, {0, 0, 1, 0, 0}}},
    {Dither::Jarvis, "jarvis", 48, {{0, 0, 0, 7, 5}, {3, 5, 7, 5, 3}, {1, 3, 5, 3, 1}}},
    {Dither::Stucki, "stucki", 42, {{0, 0, 0, 8, 4}, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1}}},
    {Dither::Sierra, "sierra", 32, {{0, 0, 0, 5, 3}, {2, 4, 5, 4, 2}, {0, 2, 3, 2, 0}}},
};

struct DitherName {
    Dither dither;
    const char* name;
};
const DitherName kNames[] = {
    {Dither::None, "none"},         {Dither::FloydSteinberg, "floyd-steinberg"}, {Dither::Atkinson, "atkinson"},
    {Dither::Jarvis, "jarvis"},     {Dither::Stucki, "stucki"},                  {Dither::Sierra, "sierra"},
    {Dither::Ordered, "ordered"},
};

// Margin cells on either side of a row of error.
const size_t kMargin = 2;

void setBit(uint8_t* bits, uint32_t x, bool black) {
    if (black)
        bits[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    else
        bits[x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
}

}  // namespace

const uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

bool ditherByName(const std::string& name, Dither& dither) {
    for (const DitherName& entry : kNames)
        if (name == entry.name) {
            dither = entry.dither;
            return true;
        }
    return false;
}

const char* nameOfDither(Dither dither) {
    for (const DitherName& entry : kNames)
        if (entry.dither == dither) return entry.name;
    return "none";
}

const DiffusionKernel* diffusionKernel(Dither dither) {
    for (const DiffusionKernel& kernel : kKernels)
        if (kernel.dither == dither) return &kernel;
    return nullptr;
}

HalftoneOptions halftoneOptions(Dither dither, int level, bool serpentine, bool invert) {
    HalftoneOptions options;
    options.dither = dither;
    options.serpentine = serpentine;
    options.invert = invert;
    if (level >= 0)
        options.threshold = linearOfLevel(static_cast<uint8_t>(std::min(level, 255)));
    else
        options.threshold = dither == Dither::None ? linearOfLevel(128) : 0.5f;
    return options;
}

HalftoneState halftoneBegin(uint32_t width, const HalftoneOptions& options) {
    HalftoneState state;
    state.width = width;
    state.options = options;
    state.kernel = diffusionKernel(options.dither);
    if (state.kernel == nullptr) return state;
    for (int dy = 0; dy < 3; ++dy)
        for (int column = 0; column < 5; ++column)
            if (state.kernel->weights[dy][column] != 0)
                state.taps[state.tapCount++] = {dy, column - 2,
                                                static_cast<float>(state.kernel->weights[dy][column]) /
                                                    static_cast<float>(state.kernel->divisor)};
    return state;
}

namespace {

bool growError(HalftoneState& state, size_t cells) {
    if (state.error[0].size() >= cells) return true;
    try {
        const size_t full = size_t{state.width} + 2 * kMargin;
        const size_t grown = std::min(std::max(cells, state.error[0].size() * 2), full);
        for (std::vector<float>& row : state.error) row.resize(grown, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Decides pixel x of the current row from its value plus the error carried
// to it, and hands the difference on by the kernel (mirrored on a row
// scanned right to left).
void diffuse(HalftoneState& state, uint32_t x, float value, uint8_t* bits, bool reverse) {
    const size_t cell = x + kMargin;
    const float seen = value + state.error[0][cell];
    const bool white = seen >= state.options.threshold;
    setBit(bits, x, white == state.options.invert);
    const float error = seen - (white ? 1.0f : 0.0f);
    for (int i = 0; i < state.tapCount; ++i) {
        const HalftoneState::Tap& tap = state.taps[i];
        state.error[tap.dy][static_cast<size_t>(static_cast<long>(cell) + (reverse ? -tap.dx : tap.dx))] +=
            error * tap.share;
    }
}

void endRow(HalftoneState& state) {
    if (state.kernel != nullptr) {
        std::vector<float> done = std::move(state.error[0]);
        state.error[0] = std::move(state.error[1]);
        state.error[1] = std::move(state.error[2]);
        std::fill(done.begin(), done.end(), 0.0f);
        state.error[2] = std::move(done);
    }
    ++state.row;
    state.column = 0;
}

}  // namespace

bool halftoneSpan(HalftoneState& state, const float* linear, uint32_t count, uint8_t* rowBits) {
    const uint32_t width = state.width;
    const HalftoneOptions& options = state.options;
    if (count > width - state.column) count = width - state.column;
    const uint32_t begin = state.column;
    const uint32_t end = begin + count;
    // Each byte is cleared at its first pixel, so the padding bits of the
    // last byte stay 0 and a span may begin inside a byte.
    for (uint32_t x = begin; x < end; ++x)
        if (x % 8 == 0) rowBits[x / 8] = 0;
    if (state.kernel == nullptr) {
        const bool ordered = options.dither == Dither::Ordered;
        const float shift = options.threshold - 0.5f;
        const uint8_t* bayer = kBayer8[state.row % 8];
        for (uint32_t x = begin; x < end; ++x) {
            const float level = ordered ? (bayer[x % 8] + 0.5f) / 64.0f + shift : options.threshold;
            setBit(rowBits, x, (linear[x - begin] >= level) == options.invert);
        }
    } else if (!growError(state, size_t{end} + 2 * kMargin)) {
        return false;
    } else if (!options.serpentine || state.row % 2 == 0) {
        for (uint32_t x = begin; x < end; ++x) diffuse(state, x, linear[x - begin], rowBits, false);
    } else {
        // Right to left: the row is kept until its last pixel has come.
        std::vector<float>& reversed = state.reversed;
        try {
            if (reversed.size() < end)
                reversed.resize(std::min<size_t>(std::max<size_t>(end, reversed.size() * 2), width));
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::copy(linear, linear + count, reversed.begin() + begin);
        if (end == width)
            for (uint32_t x = width; x-- > 0;) diffuse(state, x, reversed[x], rowBits, true);
    }
    state.column = end;
    if (end == width) endRow(state);
    return true;
}

bool halftoneRow(HalftoneState& state, const float* linear, uint8_t* rowBits) {
    return halftoneSpan(state, linear, state.width, rowBits);
}

uint8_t otsuLevel(const uint64_t histogram[256]) {
    double total = 0.0;
    double sum = 0.0;
    for (int level = 0; level < 256; ++level) {
        total += static_cast<double>(histogram[level]);
        sum += static_cast<double>(level) * static_cast<double>(histogram[level]);
    }
    // Pixels below level k are black. The between-class variance, up to a
    // constant factor, is w0 * w1 * (m0 - m1)^2.
    // Of equal best levels (a gap in the histogram), the middle one.
    double best = 0.0;
    int first = 128;
    int last = 127;
    double below = 0.0;
    double belowSum = 0.0;
    for (int k = 1; k < 256; ++k) {
        below += static_cast<double>(histogram[k - 1]);
        belowSum += static_cast<double>(k - 1) * static_cast<double>(histogram[k - 1]);
        const double above = total - below;
        if (below == 0.0 || above == 0.0) continue;
        const double difference = belowSum / below - (sum - belowSum) / above;
        const double variance = below * above * difference * difference;
        if (variance > best * (1.0 + 1e-12)) {
            best = variance;
            first = last = k;
        } else if (variance >= best * (1.0 - 1e-12)) {
            last = k;
        }
    }
    return static_cast<uint8_t>((first + last + 1) / 2);
}

}  // namespace pictures
