// SPDX-License-Identifier: MIT
// An input image read one row at a time, top row first: either bi-level
// rows (PBM) or luminance rows (everything else).
#ifndef WBMP_TOOL_IMAGE_SOURCE_H
#define WBMP_TOOL_IMAGE_SOURCE_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace wbmptool {

// Limits that every reader checks against the sizes a file declares before
// it allocates anything for them.
struct ReadLimits {
    // 16384 x 16384. A larger image is refused unless the user raises this.
    static constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
    uint64_t maxPixels = kDefaultMaxPixels;
    // The grey that transparency is composed on (--background).
    uint8_t background = 255;
};

// The most a header takes before the pixels, comments included (and in
// plain PNM the most between two samples), so that a comment that runs to
// the end of a huge file is refused after this much instead of read whole.
const uint32_t kMaxHeaderBytes = 1 << 20;

// a * b into `product`; false when it does not fit in 64 bits. Every size
// computed from what a file declares is multiplied this way.
inline bool multiplySizes(uint64_t a, uint64_t b, uint64_t& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// What the reader knows of the file it reads.
struct InputFacts {
    bool regular = false;  // a regular file, so its length is known
    uint64_t size = 0;     // its length in bytes (regular files)
};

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

    // The next `count` pixels of the current row as luminance in linear
    // light, from 0 (black) to 1 (white), through pictures/Luminance.h so
    // that every reader gives the same value for the same samples;
    // transparency is composed on the background (ReadLimits::background,
    // white unless asked otherwise). A row is read
    // in spans from left to right; once `width` pixels are read the next
    // call begins the next row. The reader's own buffers grow with what the
    // file delivers, not with the width it declares.
    virtual bool readLuminanceSpan(float* out, uint32_t count);

    // The next whole row: `width` luminance values.
    bool readLuminance(float* row);

    // Why the last call failed.
    const std::string& error() const { return error_; }

protected:
    bool fail(const std::string& reason) {
        error_ = reason;
        return false;
    }

    // The order of a reader's spans: each lies within the current row, and
    // none comes after the last row.
    bool checkSpan(uint32_t count) {
        if (rowsRead_ >= height_) return fail("all rows have been read");
        if (count > width_ - column_) return fail("a span reaches beyond the end of its row");
        return true;
    }
    // Counts a span handed out; after `width` pixels the next row begins.
    void countSpan(uint32_t count) {
        column_ += count;
        if (column_ == width_) {
            column_ = 0;
            ++rowsRead_;
        }
    }

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t rowsRead_ = 0;  // whole rows handed out
    uint32_t column_ = 0;    // pixels of the current row handed out so far
    std::string error_;
};

// A new reader of type Source on `file`, which the reader owns from then
// on. Null, with the file closed and `error` set, when there is no memory
// for it.
template <class Source>
std::unique_ptr<Source> newImageSource(FILE* file, std::string& error) {
    std::unique_ptr<Source> source(new (std::nothrow) Source(file));
    if (!source) {
        std::fclose(file);
        error = "not enough memory to read the file";
    }
    return source;
}

// The sentence for an image above the pixel limit, or "" when it fits.
std::string checkPixelLimit(uint64_t width, uint64_t height, const ReadLimits& limits);

// Opens a PBM, PGM, PPM or PNG file, told apart by its first bytes. The
// file is opened first and then examined through its descriptor, so a name
// swapped meanwhile cannot make the tool wait on a pipe or read a folder.
// Returns null with a sentence in `error` when the file cannot be used.
std::unique_ptr<ImageSource> openImageSource(const std::string& path, const ReadLimits& limits,
                                             std::string& error);
std::unique_ptr<ImageSource> openImageSource(const std::string& path, std::string& error);

// Whether the descriptor is a FIFO with a name in a file system (not a pipe).
bool isNamedFifo(int fd, const struct stat& opened);

// What an input FIFO that gave nothing is told: it is never waited for (a
// FIFO put in a file's place must not hold the tool), so its writer must
// have it open before the tool starts.
extern const char kEmptyFifo[];

}  // namespace wbmptool

#endif
