// SPDX-License-Identifier: MIT
#include "Pnm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "Luminance.h"
#include "Messages.h"

namespace wbmptool {

namespace {

const uint32_t kMaxDimension = std::numeric_limits<int32_t>::max();

// readHeader must succeed before any pixel is read, since it sets the format, size and maxval that
// the readers rely on. PBM rows come through readBits, grey and colour through readLuminanceSpan.
class PnmSource : public ImageSource {
public:
    PnmSource(FILE* file) : file_(file) {}
    // The object owns the file from construction, so dropping it after a failed header also closes
    // the file.
    ~PnmSource() override { std::fclose(file_); }

    bool readHeader(const InputFacts& facts, const ReadLimits& limits, std::string& error);

    bool bilevel() const override { return kind_ == 1; }
    bool readBits(uint8_t* row) override;
    bool readLuminanceSpan(float* out, uint32_t count) override;

private:
    bool isPlain() const { return format_ <= '3'; }
    int channels() const { return kind_ == 3 ? 3 : 1; }
    // The maxval decides the width of a raw sample: 255 still takes one byte, 256 takes two.
    size_t bytesPerSample() const { return maxval_ > 255 ? 2 : 1; }
    float luminance(const uint32_t* sample, int channels) const {
        return channels == 1 ? pictures::linearOfSample(sample[0], maxval_)
                             : pictures::luminanceOfSamples(sample[0], sample[1], sample[2], maxval_);
    }
    // The next byte of text (header, comment, plain sample), EOF at the end
    // of the file or once the text allowance is used up.
    int nextText() {
        // The flag tells a spent allowance from the real end of the file, since both are reported
        // as EOF.
        if (textLeft_ == 0) {
            textTooLong_ = true;
            return EOF;
        }
        --textLeft_;
        return std::getc(file_);
    }
    // The header shares one allowance, while each plain sample or pixel gets a new one. This
    // bounds the filler between two values, not the length of the whole image.
    void allowText() {
        textLeft_ = kMaxHeaderBytes;
        textTooLong_ = false;
    }
    bool skipSpaceAndComments();
    bool readNumber(uint32_t& value, const char* what, std::string& error);
    bool readSample(uint32_t& value);
    bool fitsTheFile(const InputFacts& facts) const;
    bool failShort() {
        // The allowance is tested first, because in that case the file has neither failed nor
        // ended.
        if (textTooLong_) return fail("the space and comments between two samples run past 1 MiB");
        if (std::ferror(file_)) return fail("cannot read the file: " + systemError(errno));
        return fail("the file ends inside its rows");
    }
    static std::string headerTooLong() { return "its header and comments run past 1 MiB before the pixels"; }

    // Raw samples are read in pieces of this many bytes (a multiple of
    // every pixel size, 1 to 6 bytes), whatever the width.
    static const size_t kChunkBytes = 12288;

    FILE* file_;
    char format_ = 0;  // '1' to '6'
    int kind_ = 0;     // 1 PBM, 2 PGM, 3 PPM
    // Stays 1 for PBM, whose header has no maxval.
    uint32_t maxval_ = 1;
    uint32_t textLeft_ = 0;
    bool textTooLong_ = false;
    uint8_t raw_[kChunkBytes];
};

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// On success the first byte that is neither space nor comment is back in the stream for the caller
// to read. False means that nextText gave EOF, also inside a comment.
bool PnmSource::skipSpaceAndComments() {
    for (;;) {
        int c = nextText();
        if (c == EOF) return false;
        if (c == '#') {
            do c = nextText();
            while (c != EOF && c != '\n' && c != '\r');
            if (c == EOF) return false;
            continue;
        }
        if (!isSpace(c)) {
            std::ungetc(c, file_);
            return true;
        }
    }
}

bool PnmSource::readNumber(uint32_t& value, const char* what, std::string& error) {
    if (!skipSpaceAndComments()) {
        error = textTooLong_ ? headerTooLong() : std::string("the file ends before its ") + what;
        return false;
    }
    int c = nextText();
    if (c < '0' || c > '9') {
        error = std::string("its ") + what + " is not a number";
        return false;
    }
    // Checked after each digit, the number is at most 4294967295 before it is multiplied, so 64
    // bits hold the next step without overflow.
    uint64_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > std::numeric_limits<uint32_t>::max()) {
            error = std::string("its ") + what + " is too large";
            return false;
        }
        c = nextText();
    }
    // If the allowance ran out among the digits, the number may be only a prefix of the one in the
    // file, so it is refused.
    if (textTooLong_) {
        error = headerTooLong();
        return false;
    }
    // The byte behind the number goes back: for raw formats readHeader still has to see it as the
    // separator.
    if (c != EOF) std::ungetc(c, file_);
    value = static_cast<uint32_t>(number);
    return true;
}

// Whether the rest of a regular file is long enough for the rows declared:
// raw rows exactly, plain rows at their shortest (one digit per pixel for
// P1, digits with a separator for P2 and P3).
bool PnmSource::fitsTheFile(const InputFacts& facts) const {
    // A pipe or device has no known length; a short one is noticed when its rows are read.
    if (!facts.regular) return true;
    const long here = std::ftell(file_);
    if (here < 0) return true;  // the reads find out
    const uint64_t left = static_cast<uint64_t>(here) < facts.size ? facts.size - static_cast<uint64_t>(here) : 0;
    uint64_t pixels = 0;
    uint64_t samples = 0;
    // A product that overflows 64 bits is larger than any file.
    if (!multiplySizes(width_, height_, pixels) || !multiplySizes(pixels, channels(), samples)) return false;
    if (isPlain()) {
        if (kind_ == 1) return pixels <= left;
        // n samples take n digits and n - 1 separators, 2n - 1 bytes: with 5 bytes left, (5 + 1) /
        // 2 = 3 samples fit, as in "1 2 3".
        return samples <= (left + 1) / 2;
    }
    uint64_t rowBytes = width_ / 8 + (width_ % 8 != 0);
    // Grey and colour replace the PBM row size computed above: a PPM row of 100 pixels with maxval
    // 65535 takes 100 * 3 * 2 = 600 bytes.
    if (kind_ != 1 && !multiplySizes(static_cast<uint64_t>(width_) * channels(), bytesPerSample(), rowBytes))
        return false;
    // Dividing avoids the overflow that height times rowBytes could have. rowBytes is at least 1
    // because readHeader has refused a zero width.
    return height_ <= left / rowBytes;
}

bool PnmSource::readHeader(const InputFacts& facts, const ReadLimits& limits, std::string& error) {
    char magic[2];
    if (std::fread(magic, 1, 2, file_) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') {
        error = "not a PBM, PGM or PPM image";
        return false;
    }
    format_ = magic[1];
    // Plain and raw forms of a kind lie three digits apart: '2' gives 1 % 3 + 1 = 2 and '5' gives
    // 4 % 3 + 1 = 2, both PGM.
    kind_ = (format_ - '1') % 3 + 1;
    allowText();
    if (!readNumber(width_, "width", error) || !readNumber(height_, "height", error)) return false;
    // Must come before fitsTheFile, which divides by the row size.
    if (width_ == 0 || height_ == 0) {
        error = "the image has no pixels (width or height 0)";
        return false;
    }
    if (width_ > kMaxDimension || height_ > kMaxDimension) {
        error = "the image is too large for a WBMP file";
        return false;
    }
    if (kind_ != 1) {
        if (!readNumber(maxval_, "maxval", error)) return false;
        if (maxval_ == 0 || maxval_ > 65535) {
            error = "its maxval " + std::to_string(maxval_) + " is outside 1 to 65535";
            return false;
        }
    }
    if (!isPlain()) {
        // Exactly one whitespace character separates the header from the
        // raster, which may begin with any byte. As netpbm does, a comment
        // right behind the last number ends the header with its own line
        // end.
        int c = nextText();
        if (c == '#') {
            do c = nextText();
            while (c != EOF && c != '\n' && c != '\r');
        }
        if (c == EOF) {
            error = textTooLong_ ? headerTooLong() : "the file ends inside its rows";
            return false;
        }
        if (!isSpace(c)) {
            error = "its header is not followed by whitespace";
            return false;
        }
    }
    if (!fitsTheFile(facts)) {
        error = "the file ends inside its rows";
        return false;
    }
    // An empty sentence means that the size is within the limits.
    error = checkPixelLimit(width_, height_, limits);
    return error.empty();
}

bool PnmSource::readSample(uint32_t& value) {
    allowText();
    if (!skipSpaceAndComments()) return failShort();
    int c = nextText();
    if (c < '0' || c > '9') return c == EOF ? failShort() : fail("a sample is not a number");
    // 32 bits are enough: the value is at most 65535 before each multiplication, as anything above
    // the maxval fails at once. With maxval 255, "300" fails on its third digit.
    uint32_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<uint32_t>(c - '0');
        if (number > maxval_) return fail("a sample exceeds the maxval");
        c = nextText();
    }
    if (textTooLong_) return failShort();
    // The byte is put back rather than dropped, because a '#' right behind a sample begins a
    // comment that the next call must skip.
    if (c != EOF) std::ungetc(c, file_);
    value = number;
    return true;
}

bool PnmSource::readBits(uint8_t* row) {
    if (kind_ != 1) return ImageSource::readBits(row);
    if (rowsRead_ >= height_) return fail("all rows have been read");
    const size_t rowBytes = width_ / 8 + (width_ % 8 != 0);
    if (format_ == '4') {
        if (std::fread(row, 1, rowBytes, file_) != rowBytes) return failShort();
    } else {
        // The loop below only sets bits for 1 pixels, so the row has to start as zeros.
        std::memset(row, 0, rowBytes);
        for (uint32_t x = 0; x < width_; ++x) {
            // Plain PBM pixels are single digits, with or without space.
            int c;
            // The allowance is renewed for each pixel, so a wide row does not use it up.
            allowText();
            do {
                c = nextText();
                // A comment ends with c on its line end, which counts as space, so the outer loop
                // goes on to the next byte.
                if (c == '#') {
                    while (c != EOF && c != '\n' && c != '\r') c = nextText();
                }
            } while (c != EOF && isSpace(c));
            if (c == EOF) return failShort();
            if (c != '0' && c != '1') return fail("a pixel is neither 0 nor 1");
            // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
            if (c == '1') row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        }
    }
    // A raw file may hold anything in the padding bits, so they are cleared: a width of 10 keeps
    // the top two bits of the last byte, mask 0xC0.
    if (width_ % 8 != 0) row[rowBytes - 1] &= static_cast<uint8_t>(0xFFu << (8 - width_ % 8));
    ++rowsRead_;
    return true;
}

// Raw grey and colour rows have no padding, so a span can be read as one run of pixels without
// regard to row ends.
bool PnmSource::readLuminanceSpan(float* out, uint32_t count) {
    if (kind_ == 1) return ImageSource::readLuminanceSpan(out, count);
    if (!checkSpan(count)) return false;
    const int channels = this->channels();
    uint32_t sample[3] = {0, 0, 0};
    if (isPlain()) {
        for (uint32_t x = 0; x < count; ++x) {
            for (int k = 0; k < channels; ++k)
                if (!readSample(sample[k])) return false;
            out[x] = luminance(sample, channels);
        }
    } else {
        const size_t bytesPerSample = this->bytesPerSample();
        const size_t pixelBytes = channels * bytesPerSample;
        for (uint32_t done = 0; done < count;) {
            // Only whole pixels are taken, so no sample is split between two pieces: 6-byte pixels
            // come at most 12288 / 6 = 2048 at a time.
            const uint32_t pixels = static_cast<uint32_t>(std::min<size_t>(count - done, kChunkBytes / pixelBytes));
            const size_t length = pixels * pixelBytes;
            if (std::fread(raw_, 1, length, file_) != length) return failShort();
            const uint8_t* p = raw_;
            for (uint32_t x = 0; x < pixels; ++x) {
                for (int k = 0; k < channels; ++k) {
                    // Two-byte samples have the high byte first: 0x01 0x2C is 300.
                    sample[k] = bytesPerSample == 2 ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : p[0];
                    p += bytesPerSample;
                    // Raw bytes can exceed a maxval such as 100, so each sample is checked before
                    // it is converted to luminance.
                    if (sample[k] > maxval_) return fail("a sample exceeds the maxval");
                }
                out[done + x] = luminance(sample, channels);
            }
            done += pixels;
        }
    }
    // Reached only when the whole span was read; a failure leaves the count as it was, though part
    // of `out` may be filled.
    countSpan(count);
    return true;
}

}  // namespace

std::unique_ptr<ImageSource> openPnm(FILE* file, const InputFacts& facts, const ReadLimits& limits,
                                     std::string& error) {
    std::unique_ptr<PnmSource> source = newImageSource<PnmSource>(file, error);
    // Once the source exists it owns the file, so returning null after a failed header closes it.
    if (!source || !source->readHeader(facts, limits, error)) return nullptr;
    return source;
}

}  // namespace wbmptool
