// An input image read one row at a time, top row first: either bi-level
// rows (PBM) or luminance rows (everything else).
#ifndef WBMP_TOOL_IMAGE_SOURCE_H
#define WBMP_TOOL_IMAGE_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>

namespace wbmptool {

class ImageSource {
public:
    virtual ~ImageSource() = default;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    // True when the rows are one bit per pixel already; they are then read
    // with readBits, otherwise with readLuminance.
    virtual bool bilevel() const = 0;

    // The next row as ceil(width / 8) bytes, leftmost pixel in bit 7, 1 for
    // black (as PBM), the bits behind the last pixel 0.
    virtual bool readBits(uint8_t* row);

    // The next row as `width` luminance values from 0 (black) to 255
    // (white), transparency composed on white.
    virtual bool readLuminance(float* row);

    // Why the last call failed.
    const std::string& error() const { return error_; }

protected:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::string error_;
};

// Luminance of a colour (Rec. 601 weights) on the samples' own scale. Equal
// samples give exactly their value, so grey stored as colour thresholds as
// grey does.
inline double lumaOf(uint32_t red, uint32_t green, uint32_t blue) {
    return (299.0 * red + 587.0 * green + 114.0 * blue) / 1000.0;
}

// Opens a PBM, PGM, PPM or PNG file, told apart by its first bytes. Returns
// null with a sentence in `error` when the file cannot be used.
std::unique_ptr<ImageSource> openImageSource(const std::string& path, std::string& error);

}  // namespace wbmptool

#endif
