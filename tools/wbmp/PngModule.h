// SPDX-License-Identifier: MIT
// The interface between the wbmp tool and its PNG support library, which the
// tool loads with dlopen on its first PNG read or write, so that a command
// without PNG never maps libpng or zlib. Plain C types only: the two sides
// may carry their own copies of the C++ runtime.
#ifndef WBMP_TOOL_PNG_MODULE_H
#define WBMP_TOOL_PNG_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

// Raised whenever the table below changes; the tool refuses a library of
// another version.
#define WBMP_PNG_MODULE_VERSION 4u
// The one symbol the library exports: a function returning its table.
#define WBMP_PNG_MODULE_ENTRY "wbmpPngModule"

// Functions that fail return 0 (or null) and leave a sentence, truncated to
// `capacity` bytes and terminated, in `message`.
struct WbmpPngModule {
    uint32_t version;
    // Reads the header of `file` (positioned at its start) and takes the file
    // over: it is closed by closeReader, or here when the open fails.
    // `regular` and `size` tell what is known of the file's length; the
    // declared size is checked against them and against `maxPixels`.
    // Transparency is composed on the grey `background` (0 black, 255
    // white).
    void* (*openReader)(FILE* file, int regular, uint64_t size, uint64_t maxPixels, uint8_t background,
                        uint32_t* width, uint32_t* height, char* message, size_t capacity);
    // The next `count` pixels as luminance in linear light, 0 black to 1
    // white, row after row (ImageSource::readLuminanceSpan).
    int (*readLuminanceSpan)(void* reader, float* out, uint32_t count, char* message, size_t capacity);
    void (*closeReader)(void* reader);
    // A 1-bit grey writer on `file`, which stays the caller's; null when
    // there is no memory.
    void* (*createWriter)(FILE* file);
    int (*beginImage)(void* writer, uint32_t width, uint32_t height, char* message, size_t capacity);
    // ceil(width / 8) bytes, 1 for white.
    int (*writeRow)(void* writer, const uint8_t* row, char* message, size_t capacity);
    int (*finishImage)(void* writer, char* message, size_t capacity);
    void (*destroyWriter)(void* writer);
};

typedef const WbmpPngModule* (*WbmpPngModuleEntry)(void);

}  // extern "C"

#endif
