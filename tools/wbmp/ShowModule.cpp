// SPDX-License-Identifier: MIT
// The terminal drawing library: libchafa behind the plain table of
// ShowModule.h. It recognises the terminal from its environment through
// chafa's terminal database and takes the best it offers: kitty, iTerm or
// sixel graphics, else Unicode block symbols in true colour, 240, 16 or 8
// colours, each cell with explicit foreground and background colours so
// that black is black and white is white whatever the terminal's theme. In
// plain mode it writes symbols alone: ink for black (the caller inverts the
// grey levels for white ink), greys by an ordered dither. Uses no C++
// runtime, so that loading it maps libchafa, GLib and nothing of its own.
#include <chafa.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ShowModule.h"
#include "Terminfo.h"

namespace {

struct Renderer {
    ChafaTermInfo* term;
    ChafaSymbolMap* symbols;
    ChafaCanvasConfig* config;
    ChafaCanvas* canvas;  // kept while the geometry stays the same
    uint32_t canvasColumns;
    uint32_t canvasLines;
    WbmpShowCells cells;
    uint8_t* rgba;  // the band of pixels handed to chafa
    size_t rgbaBytes;
};

// The value of NAME in a NAME=VALUE list, or null.
const char* valueOf(const char* const* environment, const char* name) {
    const size_t length = strlen(name);
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    return nullptr;
}

// Whether the locale's characters are UTF-8: the first of LC_ALL, LC_CTYPE
// and LANG that is set names it; none is the C locale, ASCII.
bool utf8Locale(const char* const* environment) {
    static const char* const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* name : names) {
        const char* value = valueOf(environment, name);
        if (value == nullptr || value[0] == '\0') continue;
        for (const char* p = value; *p != '\0'; ++p)
            if (strncasecmp(p, "utf-8", 5) == 0 || strncasecmp(p, "utf8", 4) == 0) return true;
        return false;
    }
    return false;
}

// The colours the terminal's terminfo entry gives: 0 for none, -1 when
// terminfo does not know the terminal.
int terminfoColours(const char* const* environment) {
    return terminfoColourCount(valueOf(environment, "TERM"));
}

// A terminal multiplexer between the tool and the terminal passes no
// graphics on.
bool insideMultiplexer(const char* const* environment) {
    const char* tmux = valueOf(environment, "TMUX");
    const char* screen = valueOf(environment, "STY");
    return (tmux != nullptr && tmux[0] != '\0') || (screen != nullptr && screen[0] != '\0');
}

void setMessage(char* message, size_t capacity, const char* text) {
    if (message == nullptr || capacity == 0) return;
    size_t length = strlen(text);
    if (length >= capacity) length = capacity - 1;
    memcpy(message, text, length);
    message[length] = '\0';
}

bool has(const ChafaTermInfo* term, ChafaTermSeq seq) { return chafa_term_info_have_seq(term, seq) != FALSE; }

// Image pixels per cell for symbols: chafa's own work cell, so that it
// never rescales what the tool has reduced by area.
const uint32_t kSymbolPixels = 8;
// A terminal cell is about twice as tall as it is wide.
const uint32_t kDefaultCellWidth = 10;
const uint32_t kDefaultCellHeight = 20;

void symbolCells(const WbmpShowTarget* target, WbmpShowCells* cells) {
    cells->pixelWidth = kSymbolPixels;
    cells->pixelHeight = kSymbolPixels;
    const bool known = target != nullptr && target->cellWidth > 0 && target->cellHeight > 0;
    cells->aspectWidth = known ? target->cellWidth : kDefaultCellWidth;
    cells->aspectHeight = known ? target->cellHeight : kDefaultCellHeight;
    cells->graphics = 0;
}

void releaseCanvas(Renderer* renderer) {
    if (renderer->canvas != nullptr) chafa_canvas_unref(renderer->canvas);
    renderer->canvas = nullptr;
}

void closeRenderer(void* handle) {
    Renderer* renderer = static_cast<Renderer*>(handle);
    if (renderer == nullptr) return;
    releaseCanvas(renderer);
    if (renderer->config != nullptr) chafa_canvas_config_unref(renderer->config);
    if (renderer->symbols != nullptr) chafa_symbol_map_unref(renderer->symbols);
    if (renderer->term != nullptr) chafa_term_info_unref(renderer->term);
    free(renderer->rgba);
    free(renderer);
}

void* openRenderer(const WbmpShowTarget* target, WbmpShowCells* cells, char* message, size_t capacity) {
    Renderer* renderer = static_cast<Renderer*>(calloc(1, sizeof(Renderer)));
    if (renderer == nullptr) {
        setMessage(message, capacity, "not enough memory for the preview");
        return nullptr;
    }
    // One thread: the output is the same on every run, and chafa's workers
    // would only pay off on pictures far larger than a terminal shows.
    chafa_set_n_threads(1);
    const char* const* environment = target != nullptr ? target->environment : nullptr;
    // A terminal whose terminfo entry gives no colours gets plain symbols;
    // one that gives 8, 16 or 256 no more than those.
    const int colours = terminfoColours(environment);
    const bool colour = target != nullptr && target->colour != 0 && colours != 0;
    ChafaCanvasMode canvasMode = CHAFA_CANVAS_MODE_FGBG;
    ChafaPixelMode pixelMode = CHAFA_PIXEL_MODE_SYMBOLS;
    if (colour) {
        renderer->term = chafa_term_db_detect(chafa_term_db_get_default(), const_cast<gchar**>(environment));
        const ChafaTermInfo* term = renderer->term;
        const bool upTo256 = colours < 0 || colours >= 256;
        const bool upTo16 = colours < 0 || colours >= 16;
        if (has(term, CHAFA_TERM_SEQ_SET_COLOR_FGBG_DIRECT) && upTo256) {
            canvasMode = CHAFA_CANVAS_MODE_TRUECOLOR;
        } else if (has(term, CHAFA_TERM_SEQ_SET_COLOR_FGBG_256) && upTo256) {
            // The 240 fixed colours: the first 16 follow the theme.
            canvasMode = CHAFA_CANVAS_MODE_INDEXED_240;
        } else if (has(term, CHAFA_TERM_SEQ_SET_COLOR_FGBG_16) && upTo16) {
            canvasMode = CHAFA_CANVAS_MODE_INDEXED_16;
        } else if (has(term, CHAFA_TERM_SEQ_SET_COLOR_FGBG_8)) {
            canvasMode = CHAFA_CANVAS_MODE_INDEXED_8;
        }
        if (insideMultiplexer(environment)) {
            // Symbols: tmux and screen drop the images.
        } else if (has(term, CHAFA_TERM_SEQ_BEGIN_KITTY_IMMEDIATE_IMAGE_V1)) {
            pixelMode = CHAFA_PIXEL_MODE_KITTY;
        } else if (has(term, CHAFA_TERM_SEQ_BEGIN_ITERM2_IMAGE)) {
            pixelMode = CHAFA_PIXEL_MODE_ITERM2;
        } else if (has(term, CHAFA_TERM_SEQ_BEGIN_SIXELS)) {
            pixelMode = CHAFA_PIXEL_MODE_SIXELS;
        }
    } else {
        // No sequence at all can be printed from an empty description.
        renderer->term = chafa_term_info_new();
    }
    symbolCells(target, cells);
    if (pixelMode != CHAFA_PIXEL_MODE_SYMBOLS) {
        const bool known = target->cellWidth > 0 && target->cellHeight > 0;
        cells->pixelWidth = known ? target->cellWidth : kDefaultCellWidth;
        cells->pixelHeight = known ? target->cellHeight : kDefaultCellHeight;
        cells->aspectWidth = cells->pixelWidth;
        cells->aspectHeight = cells->pixelHeight;
        cells->graphics = 1;
    }
    renderer->cells = *cells;

    // Block elements: every monospaced font with box drawing has them, and
    // they tile without gaps. A locale that is not UTF-8 gets ASCII.
    renderer->symbols = chafa_symbol_map_new();
    const bool utf8 = utf8Locale(environment);
    chafa_symbol_map_add_by_tags(renderer->symbols,
                                 static_cast<ChafaSymbolTags>(utf8 ? CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_SPACE |
                                                                         CHAFA_SYMBOL_TAG_SOLID
                                                                   : CHAFA_SYMBOL_TAG_ASCII | CHAFA_SYMBOL_TAG_SPACE));
    renderer->config = chafa_canvas_config_new();
    ChafaCanvasConfig* config = renderer->config;
    chafa_canvas_config_set_canvas_mode(config, canvasMode);
    chafa_canvas_config_set_pixel_mode(config, pixelMode);
    chafa_canvas_config_set_symbol_map(config, renderer->symbols);
    chafa_canvas_config_set_cell_geometry(config, static_cast<gint>(cells->pixelWidth),
                                          static_cast<gint>(cells->pixelHeight));
    // Plain symbols are ink on paper.
    chafa_canvas_config_set_fg_color(config, 0x000000);
    chafa_canvas_config_set_bg_color(config, 0xFFFFFF);
    chafa_canvas_config_set_preprocessing_enabled(config, FALSE);
    if (canvasMode == CHAFA_CANVAS_MODE_FGBG) {
        // Without colours a grey is a pattern: quadrant-sized grains, by a
        // fixed matrix, so that a band drawn alone matches its neighbours.
        chafa_canvas_config_set_dither_mode(config, CHAFA_DITHER_MODE_ORDERED);
        chafa_canvas_config_set_dither_grain_size(config, 4, 4);
    } else {
        chafa_canvas_config_set_dither_mode(config, CHAFA_DITHER_MODE_NONE);
    }
    return renderer;
}

void useSymbols(void* handle, WbmpShowCells* cells) {
    Renderer* renderer = static_cast<Renderer*>(handle);
    releaseCanvas(renderer);
    WbmpShowTarget target = {1, nullptr, 0, 0};
    symbolCells(&target, cells);
    cells->aspectWidth = renderer->cells.aspectWidth;
    cells->aspectHeight = renderer->cells.aspectHeight;
    renderer->cells = *cells;
    chafa_canvas_config_set_pixel_mode(renderer->config, CHAFA_PIXEL_MODE_SYMBOLS);
    chafa_canvas_config_set_cell_geometry(renderer->config, static_cast<gint>(kSymbolPixels),
                                          static_cast<gint>(kSymbolPixels));
}

int drawLines(void* handle, const uint8_t* grey, uint32_t columns, uint32_t lines, uint32_t opaqueRows, FILE* out,
              char* message, size_t capacity) {
    Renderer* renderer = static_cast<Renderer*>(handle);
    const uint64_t width = uint64_t{columns} * renderer->cells.pixelWidth;
    const uint64_t height = uint64_t{lines} * renderer->cells.pixelHeight;
    if (columns == 0 || lines == 0 || width > INT32_MAX / 4 || height > INT32_MAX) {
        setMessage(message, capacity, "the preview is too large");
        return 0;
    }
    const uint64_t bytes = width * height * 4;
    if (bytes > renderer->rgbaBytes) {
        free(renderer->rgba);
        renderer->rgbaBytes = 0;
        renderer->rgba = static_cast<uint8_t*>(malloc(bytes));
        if (renderer->rgba == nullptr) {
            setMessage(message, capacity, "not enough memory for the preview");
            return 0;
        }
        renderer->rgbaBytes = bytes;
    }
    uint8_t* pixel = renderer->rgba;
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* row = grey + y * width;
        const bool opaque = y < opaqueRows;
        for (uint64_t x = 0; x < width; ++x, pixel += 4) {
            const uint8_t level = opaque ? row[x] : 0xFF;
            pixel[0] = pixel[1] = pixel[2] = level;
            pixel[3] = opaque ? 0xFF : 0;
        }
    }
    if (renderer->canvas == nullptr || renderer->canvasColumns != columns || renderer->canvasLines != lines) {
        releaseCanvas(renderer);
        chafa_canvas_config_set_geometry(renderer->config, static_cast<gint>(columns), static_cast<gint>(lines));
        renderer->canvas = chafa_canvas_new(renderer->config);
        if (renderer->canvas == nullptr) {
            setMessage(message, capacity, "not enough memory for the preview");
            return 0;
        }
        renderer->canvasColumns = columns;
        renderer->canvasLines = lines;
    }
    chafa_canvas_draw_all_pixels(renderer->canvas, CHAFA_PIXEL_RGBA8_UNASSOCIATED, renderer->rgba,
                                 static_cast<gint>(width), static_cast<gint>(height), static_cast<gint>(width * 4));
    GString* text = chafa_canvas_print(renderer->canvas, renderer->term);
    const bool written = fwrite(text->str, 1, text->len, out) == text->len && fputc('\n', out) != EOF;
    const int savedErrno = errno;
    g_string_free(text, TRUE);
    if (!written) {
        char reason[160];
        snprintf(reason, sizeof reason, "cannot write: %s", strerror(savedErrno));
        setMessage(message, capacity, reason);
        return 0;
    }
    return 1;
}

const WbmpShowModule kModule = {
    WBMP_SHOW_MODULE_VERSION, openRenderer, useSymbols, drawLines, closeRenderer,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const WbmpShowModule* wbmpShowModule(void) { return &kModule; }
