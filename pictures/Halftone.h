// SPDX-License-Identifier: MIT
// Luminance rows in linear light to one-bit rows: a threshold, error
// diffusion by one of the kernels of one table, or the 8 x 8 Bayer matrix.
// Rows arrive in spans, top row first; the halftone holds a few rows of
// error (or one row, for a row scanned right to left), never the picture.
#ifndef WBMP_PICTURES_HALFTONE_H
#define WBMP_PICTURES_HALFTONE_H

#include <cstdint>
#include <string>
#include <vector>

namespace pictures {

enum class Dither { None, FloydSteinberg, Atkinson, Jarvis, Stucki, Sierra, Ordered };

// The names of --dither: none, floyd-steinberg, atkinson, jarvis, stucki,
// sierra, ordered. False for another name.
bool ditherByName(const std::string& name, Dither& dither);
const char* nameOfDither(Dither dither);

// An error-diffusion kernel: weights[row][column] of the error given to the
// pixel `row` rows below and `column - 2` columns to the right of the one
// just decided (row 0 holds only pixels to its right), each weight over
// `divisor`. Weights that sum to less than the divisor lose the rest.
struct DiffusionKernel {
    Dither dither;
    const char* name;
    int divisor;
    int weights[3][5];
};

// The kernel of an error-diffusing dither; null for None and Ordered.
const DiffusionKernel* diffusionKernel(Dither dither);

// The 8 x 8 Bayer matrix: the order (0 .. 63) in which pixels of a tile
// turn white as a flat grey grows. Pixel (x, y) is white when the grey's
// linear light is at least (bayer[y % 8][x % 8] + 0.5) / 64 (shifted by
// the threshold's distance from 0.5).
extern const uint8_t kBayer8[8][8];

struct HalftoneOptions {
    Dither dither = Dither::None;
    // Linear light (0 .. 1) from which a pixel is white; for diffusion the
    // level each pixel plus its carried error is held against. 0.5 is the
    // middle of the display's light; the tool's --threshold N gives
    // linearOfLevel(N).
    float threshold = 0.5f;
    bool serpentine = false;  // diffusion: every other row right to left
    bool invert = false;      // swap black and white in the result
};

// The options of the tool's and the page's controls: `dither`, with the
// threshold at sRGB level `level` (0 .. 255), or with none given (-1) at
// level 128 for a plain threshold and at half the light for a dithering.
HalftoneOptions halftoneOptions(Dither dither, int level, bool serpentine, bool invert);

// The state of one picture's halftone: its options, the row being
// decided and the rows of error carried below it. Made by halftoneBegin,
// then given the rows top first, each in spans left to right.
struct HalftoneState {
    uint32_t width = 0;
    HalftoneOptions options;
    const DiffusionKernel* kernel = nullptr;  // null: a threshold or Ordered
    // The kernel's non-zero weights, each as the share of the error it
    // gives (weight / divisor) to the cell `dx` columns on in row `dy`.
    struct Tap {
        int dy;
        int dx;
        float share;
    };
    Tap taps[15] = {};
    int tapCount = 0;
    uint32_t row = 0;     // rows completed
    uint32_t column = 0;  // pixels of the current row seen so far
    // Error for this row and the two below, with two cells of margin on
    // either side (cell x + 2 belongs to pixel x).
    std::vector<float> error[3];
    std::vector<float> reversed;  // a right-to-left row, until it is whole
};

// A halftone for rows of `width` pixels, before its first row.
HalftoneState halftoneBegin(uint32_t width, const HalftoneOptions& options);

// The next `count` pixels of the current row (linear light, 0 black ..
// 1 white), left to right, into `rowBits`: the whole row's ceil(width / 8)
// bytes, leftmost pixel in the most significant bit, 1 for black; the
// bits behind the last pixel become 0. A row scanned right to left is
// written when its last span arrives. The rows of error grow with the
// pixels seen, so a row that never arrives takes no memory. False only
// when that memory cannot be had.
bool halftoneSpan(HalftoneState& state, const float* linear, uint32_t count, uint8_t* rowBits);

// One whole row of `state.width` values.
bool halftoneRow(HalftoneState& state, const float* linear, uint8_t* rowBits);

// Otsu's threshold of a histogram of sRGB 8-bit levels (levelOfLinear of
// each pixel): the level from which pixels are white that best separates
// the two classes. 128 for a histogram with a single level or none.
uint8_t otsuLevel(const uint64_t histogram[256]);

}  // namespace pictures

#endif
