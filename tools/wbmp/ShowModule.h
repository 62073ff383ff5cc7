// SPDX-License-Identifier: MIT
// The interface between the wbmp tool and its terminal drawing library
// (libchafa behind a plain table), which the tool loads with dlopen for
// `show` only, so that no other command maps libchafa or GLib. Plain C
// types only, as for the PNG library.
#ifndef WBMP_TOOL_SHOW_MODULE_H
#define WBMP_TOOL_SHOW_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

// Raised whenever the table below changes; the tool refuses a library of
// another version.
#define WBMP_SHOW_MODULE_VERSION 1u
// The one symbol the library exports: a function returning its table.
#define WBMP_SHOW_MODULE_ENTRY "wbmpShowModule"

// What the tool knows of its standard output.
struct WbmpShowTarget {
    // 0: plain symbols, not one escape sequence (a file, a pipe, NO_COLOR).
    int colour;
    // The environment the terminal is recognised from (TERM, COLORTERM,
    // KITTY_WINDOW_ID, TERM_PROGRAM...), null-terminated.
    const char* const* environment;
    // One character cell in screen pixels, 0 when the terminal does not say.
    uint32_t cellWidth;
    uint32_t cellHeight;
};

// How the renderer wants its pixels: `pixelWidth` x `pixelHeight` image
// pixels per character cell, a cell being `aspectHeight` / `aspectWidth`
// times as tall as it is wide on screen.
struct WbmpShowCells {
    uint32_t pixelWidth;
    uint32_t pixelHeight;
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    // 1: a graphics protocol (kitty, iTerm, sixels), which takes the picture
    // as one image; 0: symbols, drawn a band of lines at a time.
    int graphics;
};

// Functions that fail return 0 (or null) and leave a sentence, truncated to
// `capacity` bytes and terminated, in `message`.
struct WbmpShowModule {
    uint32_t version;
    void* (*openRenderer)(const WbmpShowTarget* target, WbmpShowCells* cells, char* message, size_t capacity);
    // Gives up graphics for symbols (a picture too large for one image).
    void (*useSymbols)(void* renderer, WbmpShowCells* cells);
    // Draws `lines` text lines of `columns` cells from a grey image of
    // columns * pixelWidth by lines * pixelHeight pixels (0 black, 255
    // white, rows of `columns * pixelWidth` bytes); rows from `opaqueRows`
    // on lie below the picture and stay transparent. Writes to `out`, each
    // line ended by a line feed.
    int (*drawLines)(void* renderer, const uint8_t* grey, uint32_t columns, uint32_t lines, uint32_t opaqueRows,
                     FILE* out, char* message, size_t capacity);
    void (*closeRenderer)(void* renderer);
};

typedef const WbmpShowModule* (*WbmpShowModuleEntry)(void);

}  // extern "C"

#endif
