// SPDX-License-Identifier: MIT
// The interface between the wbmp tool and its picture library (libvips
// behind a plain table), which the tool loads with dlopen on the first
// picture that is neither PNM nor WBMP, or that is fitted to a size, so that
// WBMP and PNM commands never map libvips. Plain C types only, as for the
// PNG library.
#ifndef WBMP_TOOL_VIPS_MODULE_H
#define WBMP_TOOL_VIPS_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

// Raised whenever the table below changes; the tool refuses a library of
// another version.
#define WBMP_VIPS_MODULE_VERSION 2u
// The one symbol the library exports: a function returning its table.
#define WBMP_VIPS_MODULE_ENTRY "wbmpVipsModule"

// How a picture is brought to the display: the orientation its file
// records first, then `rotate` degrees clockwise, then `mirror` (left and
// right swapped), then `mode` with `width` x `height`. The result is 8-bit
// sRGB, one band (grey) or three (red, green, blue): through the picture's
// ICC profile, or as sRGB without one, with transparency composed on
// `background`.
enum WbmpVipsMode {
    WbmpVipsAsIs = 0,    // the picture's own size (width and height unused)
    WbmpVipsFit = 1,     // all of it inside, proportions kept, centred on background
    WbmpVipsFill = 2,    // covers the size, proportions kept, the middle cut out
    WbmpVipsResize = 3,  // exactly the size
};

struct WbmpVipsGeometry {
    uint32_t mode;
    uint32_t width;
    uint32_t height;
    uint32_t rotate;  // 0, 90, 180 or 270
    int mirror;
    uint8_t background;  // 0 black, 255 white
};

// Functions that fail return 0 (or null) and leave a sentence, truncated to
// `capacity` bytes and terminated, in `message`.
struct WbmpVipsModule {
    uint32_t version;
    // Opens the picture in `file`, positioned at its start (a stream's
    // first bytes pushed back); it stays the caller's, open until
    // closeReader. A regular file is read through its descriptor. `head`
    // holds its first `headBytes` bytes, which tell the format. The
    // declared size is checked against `maxPixels` before any pixel is
    // decoded; a picture that is drawn (SVG) is drawn at the size it is
    // fitted to. Sets the size of the result and its bands (1 or 3).
    void* (*openFile)(FILE* file, int regular, const uint8_t* head, size_t headBytes, uint64_t maxPixels,
                      const WbmpVipsGeometry* geometry, uint32_t* width, uint32_t* height, uint32_t* bands,
                      char* message, size_t capacity);
    // The same for a grey picture of `width` x `height` pixels that the
    // tool reads itself: `pull` gives its rows in order, top first, each
    // `width` bytes from 0 black to 255 white, and returns 0 on failure.
    // The picture streams through libvips's averaging shrink; `pull` is
    // called from within this call only, one row at a time (perhaps on one
    // of libvips's threads).
    void* (*openRows)(int (*pull)(void* context, uint8_t* row), void* context, uint32_t width, uint32_t height,
                      const WbmpVipsGeometry* geometry, uint32_t* outWidth, uint32_t* outHeight, uint32_t* bands,
                      char* message, size_t capacity);
    // The next row of the result: `width` x `bands` bytes.
    int (*readRow)(void* reader, uint8_t* row, char* message, size_t capacity);
    void (*closeReader)(void* reader);
};

typedef const WbmpVipsModule* (*WbmpVipsModuleEntry)(void);

}  // extern "C"

#endif
