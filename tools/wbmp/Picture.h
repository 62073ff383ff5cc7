// SPDX-License-Identifier: MIT
// Pictures brought to the display's size: the geometry options, and the
// readers of the picture library (libvips, loaded on first use) for the
// formats the tool has no reader of its own for, and for resampling what
// its own readers give.
#ifndef WBMP_TOOL_PICTURE_H
#define WBMP_TOOL_PICTURE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ImageSource.h"

namespace wbmptool {

// In this order: the orientation the file records, `rotate` degrees
// clockwise, `mirror` (left and right swapped), then the size.
struct PictureGeometry {
    enum class Mode { AsIs, Fit, Fill, Resize };
    Mode mode = Mode::AsIs;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rotate = 0;  // 0, 90, 180 or 270
    bool mirror = false;
    bool blackBackground = false;  // what --fit leaves and transparency lies on

    // Whether the pixels differ from the picture's own.
    bool changesPixels() const { return mode != Mode::AsIs || rotate != 0 || mirror; }
};

// "WxH", each from 1 to 65535.
bool parseDisplaySize(const std::string& text, uint32_t& width, uint32_t& height);

// Opens a picture that no reader of the tool's own takes, from `file`
// (positioned at its start, its first `headBytes` bytes `head`; taken over,
// closed on failure too). Null with a sentence in `error`.
std::unique_ptr<ImageSource> openLibraryPicture(FILE* file, bool regular, const unsigned char* head, size_t headBytes,
                                                const ReadLimits& limits, const PictureGeometry& geometry,
                                                std::string& error);

// `source`'s pixels brought to `geometry` through the picture library,
// their rows streamed through its averaging shrink.
std::unique_ptr<ImageSource> resamplePicture(std::unique_ptr<ImageSource> source, const PictureGeometry& geometry,
                                             std::string& error);

// openImageSource with the geometry applied.
std::unique_ptr<ImageSource> openPicture(const std::string& path, const ReadLimits& limits,
                                         const PictureGeometry& geometry, std::string& error);

}  // namespace wbmptool

#endif
