// SPDX-License-Identifier: MIT
#include "Png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Luminance.h"
#include "Messages.h"

// libpng reports errors by longjmp to the setjmp of the function that called
// it. Every function below that calls libpng sets its own jump point and
// keeps no object with a destructor alive across the calls.

namespace wbmptool {

namespace {

const uint32_t kMaxDimension = std::numeric_limits<int32_t>::max();

struct ErrorSlot {
    char message[200];
    int savedErrno;  // errno when libpng gave up, for failed reads and writes
};

void storeError(png_structp png, png_const_charp message) {
    ErrorSlot* slot = static_cast<ErrorSlot*>(png_get_error_ptr(png));
    const int savedErrno = errno;
    if (slot != nullptr) {
        slot->savedErrno = savedErrno;
        std::snprintf(slot->message, sizeof slot->message, "%s", message != nullptr ? message : "unknown error");
    }
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// zlib's deflate turns at most this many bytes into one byte (a match of
// 258 bytes coded in 2 bits), so compressed data of n bytes never holds
// more than n times this of image data.
const uint64_t kDeflateMaxRatio = 1032;
// Ancillary chunks are skipped, but each one libpng looks at may take at
// most this much memory, and only so many are kept.
const png_alloc_size_t kChunkMallocMax = 1 << 20;
const png_uint_32 kChunkCacheMax = 128;
// libpng reads every chunk it skips, so the chunks before the image data
// may take at most this much of the file altogether.
const uint64_t kMaxBytesBeforeImage = uint64_t{64} << 20;
const char kTooMuchBeforeImage[] = "its chunks before the image data run past 64 MiB";

// Frees what calloc gave.
struct FreeBlock {
    void operator()(png_byte* block) const { std::free(block); }
};

class PngSource : public ImageSource {
public:
    explicit PngSource(FILE* file) : file_(file) {
        slot_.message[0] = '\0';
        slot_.savedErrno = 0;
    }
    ~PngSource() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
        std::fclose(file_);
    }

    bool open(const InputFacts& facts, const ReadLimits& limits, std::string& error);
    bool bilevel() const override { return false; }
    bool readLuminanceSpan(float* out, uint32_t count) override;

private:
    static void readData(png_structp png, png_bytep data, size_t length);
    bool readHeader();  // libpng part of open, up to the first image data
    bool startRows();                           // libpng's transformations and row buffers
    bool readNextRow();                         // into row_ (non-interlaced)
    bool readWholeImage();                      // into image_ (interlaced)
    std::string libpngError() const {
        if (beforeImage_ && bytesRead_ > kMaxBytesBeforeImage) return kTooMuchBeforeImage;
        if (std::ferror(file_)) return "cannot read the file: " + systemError(slot_.savedErrno);
        if (std::strstr(slot_.message, "Read Error") != nullptr) return "the file ends inside its image data";
        return std::string("a damaged PNG file: ") + slot_.message;
    }

    FILE* file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    ErrorSlot slot_;
    float background_ = 1.0f;  // what transparency is composed on, in linear light
    bool beforeImage_ = true;  // the image data has not begun
    uint64_t bytesRead_ = 0;   // of the file, while beforeImage_
    int bitDepth_ = 0;
    int colorType_ = 0;
    int channels_ = 0;
    int sampleBytes_ = 1;  // 2 for 16-bit samples, most significant byte first
    int passes_ = 1;
    bool interlaced_ = false;
    size_t rowBytes_ = 0;
    std::vector<png_byte> row_;
    // The interlaced image, from calloc: its pages take memory only once
    // libpng writes rows into them.
    std::unique_ptr<png_byte, FreeBlock> image_;
    const png_byte* current_ = nullptr;  // the row being handed out
};

// libpng's reads, as its own through stdio, counted until the image data.
void PngSource::readData(png_structp png, png_bytep data, size_t length) {
    PngSource* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (source->beforeImage_) {
        source->bytesRead_ += length;
        if (source->bytesRead_ > kMaxBytesBeforeImage) png_error(png, kTooMuchBeforeImage);
    }
    if (std::fread(data, 1, length, source->file_) != length) png_error(png, "Read Error");
}

bool PngSource::readHeader() {
    if (setjmp(png_jmpbuf(png_))) return false;
    // libpng's own limit on each dimension (a million by default) gives
    // way to the pixel limit, which open checks with a clear message.
    png_set_user_limits(png_, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(png_, kChunkMallocMax);
    png_set_chunk_cache_max(png_, kChunkCacheMax);
    // Only IHDR, PLTE, tRNS, IDAT and IEND matter here; text, profiles and
    // everything else are skipped unread.
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(png_, this, readData);
    png_read_info(png_, info_);
    beforeImage_ = false;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int interlace = 0;
    png_get_IHDR(png_, info_, &width, &height, &bitDepth_, &colorType_, &interlace, nullptr, nullptr);
    width_ = width;
    height_ = height;
    interlaced_ = interlace != PNG_INTERLACE_NONE;
    return true;
}

bool PngSource::startRows() {
    if (setjmp(png_jmpbuf(png_))) return false;
    // Everything becomes grey or RGB of 8 or 16 bits (16-bit samples keep
    // their precision, as a PGM's do), with an alpha channel where the file
    // has transparency; alpha is composed on the background by hand.
    if (colorType_ == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (colorType_ == PNG_COLOR_TYPE_GRAY && bitDepth_ < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    if (interlaced_) passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    channels_ = png_get_channels(png_, info_);
    sampleBytes_ = png_get_bit_depth(png_, info_) == 16 ? 2 : 1;
    rowBytes_ = png_get_rowbytes(png_, info_);
    return true;
}

bool PngSource::open(const InputFacts& facts, const ReadLimits& limits, std::string& error) {
    background_ = limits.background / 255.0f;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &slot_, storeError, ignoreWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) {
        error = "not enough memory to read the file";
        return false;
    }
    if (!readHeader()) {
        error = libpngError();
        return false;
    }
    if (width_ == 0 || height_ == 0) {
        error = "the image has no pixels (width or height 0)";
        return false;
    }
    // The image data declared must fit in what is left of a regular file,
    // at deflate's best ratio, before libpng sizes its rows by the width.
    if (facts.regular) {
        const long here = std::ftell(file_);
        const uint64_t left =
            here >= 0 && static_cast<uint64_t>(here) < facts.size ? facts.size - static_cast<uint64_t>(here) : 0;
        const int samples = png_get_channels(png_, info_);
        uint64_t pixels = 0;
        uint64_t bits = 0;
        if (!multiplySizes(width_, height_, pixels) ||
            !multiplySizes(pixels, static_cast<uint64_t>(samples * bitDepth_), bits) ||
            bits / 8 > left * kDeflateMaxRatio + 1024) {
            error = "the file is too short for an image of " + std::to_string(width_) + " x " +
                    std::to_string(height_) + " pixels";
            return false;
        }
    }
    error = checkPixelLimit(width_, height_, limits);
    if (!error.empty()) return false;
    // libpng sizes its row buffers by the width, in the widest form a row
    // takes: as stored, or expanded to 8-bit channels. A stream gives no
    // length to hold that against, so a row may take at most one byte per
    // pixel of the limit.
    {
        const uint64_t samples = png_get_channels(png_, info_);
        const uint64_t stored = (static_cast<uint64_t>(width_) * samples * bitDepth_ + 7) / 8;
        const bool alpha = (colorType_ & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        const uint64_t channels = ((colorType_ & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1) + (alpha ? 1 : 0);
        const uint64_t expanded = static_cast<uint64_t>(width_) * channels * (bitDepth_ == 16 ? 2 : 1);
        const uint64_t rowBytes = stored > expanded ? stored : expanded;
        if (rowBytes > limits.maxPixels) {
            error = "a row of this PNG image takes " + std::to_string(rowBytes) +
                    " bytes in memory, more than the limit of " + std::to_string(limits.maxPixels) +
                    " (--max-pixels raises it)";
            return false;
        }
    }
    if (!startRows()) {
        error = libpngError();
        return false;
    }
    if (channels_ < 1 || channels_ > 4 || rowBytes_ != static_cast<size_t>(width_) * channels_ * sampleBytes_) {
        error = "an unsupported PNG layout";
        return false;
    }
    if (interlaced_) {
        // Interlaced rows are complete only after the last pass, so the
        // image is held whole, and that may take at most one byte per pixel
        // of the pixel limit.
        uint64_t bytes = 0;
        if (!multiplySizes(rowBytes_, height_, bytes) || bytes > limits.maxPixels) {
            error = "an interlaced PNG image is held whole in memory, and this one needs " +
                    std::to_string(bytes) + " bytes, more than the limit of " + std::to_string(limits.maxPixels) +
                    " (--max-pixels raises it)";
            return false;
        }
        image_.reset(static_cast<png_byte*>(std::calloc(static_cast<size_t>(bytes), 1)));
        if (!image_) {
            error = "not enough memory to read the file";
            return false;
        }
    }
    return true;
}

bool PngSource::readNextRow() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row_.data(), nullptr);
    return true;
}

bool PngSource::readWholeImage() {
    if (setjmp(png_jmpbuf(png_))) return false;
    // What png_read_image does, without its table of row pointers.
    png_byte* image = image_.get();
    for (int pass = 0; pass < passes_; ++pass)
        for (uint32_t y = 0; y < height_; ++y) png_read_row(png_, image + rowBytes_ * y, nullptr);
    return true;
}

bool PngSource::readLuminanceSpan(float* out, uint32_t count) {
    if (!checkSpan(count)) return false;
    if (column_ == 0) {
        if (interlaced_) {
            if (rowsRead_ == 0 && !readWholeImage()) return fail(libpngError());
            current_ = image_.get() + rowBytes_ * rowsRead_;
        } else {
            if (row_.empty()) {
                try {
                    row_.resize(rowBytes_);
                } catch (const std::bad_alloc&) {
                    return fail("not enough memory to read the file");
                }
            }
            if (!readNextRow()) return fail(libpngError());
            current_ = row_.data();
        }
    }
    const size_t pixelBytes = static_cast<size_t>(channels_) * sampleBytes_;
    const png_byte* p = current_ + static_cast<size_t>(column_) * pixelBytes;
    const uint32_t maxval = sampleBytes_ == 2 ? 65535 : 255;
    uint32_t sample[4] = {0, 0, 0, 0};
    for (uint32_t x = 0; x < count; ++x, p += pixelBytes) {
        for (int k = 0; k < channels_; ++k)
            sample[k] = sampleBytes_ == 2 ? (static_cast<uint32_t>(p[2 * k]) << 8 | p[2 * k + 1]) : p[k];
        const bool colour = channels_ >= 3;
        const float value = colour ? pictures::luminanceOfSamples(sample[0], sample[1], sample[2], maxval)
                                   : pictures::linearOfSample(sample[0], maxval);
        const bool alpha = channels_ == 2 || channels_ == 4;
        out[x] = alpha ? pictures::composeOn(value, static_cast<float>(sample[channels_ - 1]) / maxval, background_) : value;
    }
    countSpan(count);
    return true;
}

}  // namespace

bool isPngSignature(const unsigned char* bytes) {
    return png_sig_cmp(const_cast<png_bytep>(bytes), 0, 8) == 0;
}

std::unique_ptr<ImageSource> openPng(FILE* file, const InputFacts& facts, const ReadLimits& limits,
                                     std::string& error) {
    std::unique_ptr<PngSource> source = newImageSource<PngSource>(file, error);
    if (!source || !source->open(facts, limits, error)) return nullptr;
    return source;
}

struct PngWriter::State {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorSlot slot;
};

namespace {

bool writeHeader(png_structp png, png_infop info, FILE* file, uint32_t width, uint32_t height) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    return true;
}

bool writeOneRow(png_structp png, const uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, const_cast<png_bytep>(row));
    return true;
}

bool writeEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

}  // namespace

PngWriter::PngWriter(FILE* file) : state_(new State) {
    state_->file = file;
    state_->slot.message[0] = '\0';
    state_->slot.savedErrno = 0;
}

std::string PngWriter::failure() const {
    if (std::ferror(state_->file)) return "cannot write the file: " + systemError(state_->slot.savedErrno);
    return std::string("cannot write the PNG image: ") + state_->slot.message;
}

PngWriter::~PngWriter() {
    if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
}

bool PngWriter::begin(uint32_t width, uint32_t height) {
    state_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_->slot, storeError, ignoreWarning);
    if (state_->png != nullptr) state_->info = png_create_info_struct(state_->png);
    if (state_->png == nullptr || state_->info == nullptr) {
        error_ = "not enough memory to write the file";
        return false;
    }
    if (!writeHeader(state_->png, state_->info, state_->file, width, height)) {
        error_ = failure();
        return false;
    }
    return true;
}

bool PngWriter::writeRow(const uint8_t* row) {
    if (!writeOneRow(state_->png, row)) {
        error_ = failure();
        return false;
    }
    return true;
}

bool PngWriter::finish() {
    if (!writeEnd(state_->png, state_->info)) {
        error_ = failure();
        return false;
    }
    return true;
}

}  // namespace wbmptool
