#include "Png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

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

    bool open(std::string& error);
    bool bilevel() const override { return false; }
    bool readLuminance(float* row) override;

private:
    bool start();          // libpng part of open
    bool readNextRow();    // into row_ (non-interlaced)
    bool readWholeImage(); // into image_ (interlaced)
    std::string libpngError() const {
        if (std::ferror(file_)) return "cannot read the file: " + systemError(slot_.savedErrno);
        if (std::strstr(slot_.message, "Read Error") != nullptr) return "the file ends inside its image data";
        return std::string("a damaged PNG file: ") + slot_.message;
    }

    FILE* file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    ErrorSlot slot_;
    int channels_ = 0;
    bool interlaced_ = false;
    size_t rowBytes_ = 0;
    std::vector<png_byte> row_;
    std::vector<png_byte> image_;
    std::vector<png_bytep> rowPointers_;
    uint32_t rowsRead_ = 0;
};

bool PngSource::start() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_user_limits(png_, kMaxDimension, kMaxDimension);
    png_init_io(png_, file_);
    png_read_info(png_, info_);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int interlace = 0;
    png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    width_ = width;
    height_ = height;
    // Everything becomes 8-bit grey or RGB, with an alpha channel where
    // the file has transparency; alpha is composed on white by hand.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    if (bitDepth == 16) png_set_scale_16(png_);
    interlaced_ = interlace != PNG_INTERLACE_NONE;
    if (interlaced_) png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    channels_ = png_get_channels(png_, info_);
    rowBytes_ = png_get_rowbytes(png_, info_);
    return true;
}

bool PngSource::open(std::string& error) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &slot_, storeError, ignoreWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) {
        error = "not enough memory to read the file";
        return false;
    }
    if (!start()) {
        error = libpngError();
        return false;
    }
    if (width_ == 0 || height_ == 0) {
        error = "the image has no pixels (width or height 0)";
        return false;
    }
    if (channels_ < 1 || channels_ > 4 || rowBytes_ != static_cast<size_t>(width_) * channels_) {
        error = "an unsupported PNG layout";
        return false;
    }
    try {
        if (interlaced_) {
            image_.resize(rowBytes_ * height_);
            rowPointers_.resize(height_);
            for (uint32_t y = 0; y < height_; ++y) rowPointers_[y] = image_.data() + rowBytes_ * y;
        } else {
            row_.resize(rowBytes_);
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read the file";
        return false;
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
    png_read_image(png_, rowPointers_.data());
    return true;
}

bool PngSource::readLuminance(float* out) {
    if (rowsRead_ >= height_) {
        error_ = "all rows have been read";
        return false;
    }
    const png_byte* p;
    if (interlaced_) {
        if (rowsRead_ == 0 && !readWholeImage()) {
            error_ = libpngError();
            return false;
        }
        p = rowPointers_[rowsRead_];
    } else {
        if (!readNextRow()) {
            error_ = libpngError();
            return false;
        }
        p = row_.data();
    }
    for (uint32_t x = 0; x < width_; ++x, p += channels_) {
        double value;
        switch (channels_) {
        case 1: value = p[0]; break;
        case 2: value = (p[0] * p[1] + 255.0 * (255 - p[1])) / 255.0; break;
        case 3: value = lumaOf(p[0], p[1], p[2]); break;
        default: value = (lumaOf(p[0], p[1], p[2]) * p[3] + 255.0 * (255 - p[3])) / 255.0; break;
        }
        out[x] = static_cast<float>(value);
    }
    ++rowsRead_;
    return true;
}

}  // namespace

bool isPngSignature(const unsigned char* bytes) {
    return png_sig_cmp(const_cast<png_bytep>(bytes), 0, 8) == 0;
}

std::unique_ptr<ImageSource> openPng(FILE* file, std::string& error) {
    std::unique_ptr<PngSource> source(new PngSource(file));
    if (!source->open(error)) return nullptr;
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
