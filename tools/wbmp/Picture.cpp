// SPDX-License-Identifier: MIT
// The tool's side of Picture.h: forwards to the picture library, which is
// loaded with dlopen on first use (once per process, on whichever thread
// comes first) and stays loaded. A missing library, or a missing libvips
// beneath it, fails that read with a sentence that names it.
#include "Picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "FilterLoader.h"
#include "ImageKind.h"
#include "Luminance.h"
#include "Messages.h"
#include "Png.h"
#include "Pnm.h"
#include "VipsModule.h"

#ifndef WBMP_VIPS_MODULE_RELATIVE
#define WBMP_VIPS_MODULE_RELATIVE "wbmp/libwbmpvips.so"
#endif

namespace wbmptool {

namespace {

const size_t kMessageBytes = 512;

struct LoadedModule {
    const WbmpVipsModule* table = nullptr;
    std::string error;  // why `table` is null
};

const LoadedModule& vipsModule() {
    static const LoadedModule loaded = [] {
        LoadedModule module;
        module.table = loadToolModule<WbmpVipsModule>(WBMP_VIPS_MODULE_RELATIVE, WBMP_VIPS_MODULE_ENTRY,
                                                      WBMP_VIPS_MODULE_VERSION, "this picture", module.error);
        return module;
    }();
    return loaded;
}

WbmpVipsGeometry tableGeometry(const PictureGeometry& geometry) {
    WbmpVipsGeometry g;
    std::memset(&g, 0, sizeof g);
    switch (geometry.mode) {
        case PictureGeometry::Mode::AsIs: g.mode = WbmpVipsAsIs; break;
        case PictureGeometry::Mode::Fit: g.mode = WbmpVipsFit; break;
        case PictureGeometry::Mode::Fill: g.mode = WbmpVipsFill; break;
        case PictureGeometry::Mode::Resize: g.mode = WbmpVipsResize; break;
    }
    g.width = geometry.width;
    g.height = geometry.height;
    g.rotate = geometry.rotate;
    g.mirror = geometry.mirror ? 1 : 0;
    g.background = geometry.blackBackground ? 0 : 255;
    return g;
}

// Grey rows from the library, handed out in spans.
class LibrarySource : public ImageSource {
public:
    explicit LibrarySource(const WbmpVipsModule* table) : table_(table) {}
    ~LibrarySource() override {
        if (reader_ != nullptr) table_->closeReader(reader_);
        if (file_ != nullptr) std::fclose(file_);
    }

    bool openFile(FILE* file, bool regular, const unsigned char* head, size_t headBytes, const ReadLimits& limits,
                  const PictureGeometry& geometry, std::string& error) {
        file_ = file;
        const WbmpVipsGeometry g = tableGeometry(geometry);
        char message[kMessageBytes] = "";
        reader_ = table_->openFile(file, regular ? 1 : 0, head, headBytes, limits.maxPixels, &g, &width_, &height_,
                                   &bands_, message, sizeof message);
        return started(message, error);
    }

    // Takes `source` over and streams its rows through the library.
    bool openRows(std::unique_ptr<ImageSource> source, const PictureGeometry& geometry, std::string& error) {
        own_ = std::move(source);
        try {
            if (own_->bilevel()) ownBits_.assign((own_->width() + 7) / 8, 0);
            else ownSpan_.assign(std::min<uint32_t>(own_->width(), 4096), 0.0f);
        } catch (const std::bad_alloc&) {
            error = "not enough memory for its rows";
            return false;
        }
        const WbmpVipsGeometry g = tableGeometry(geometry);
        char message[kMessageBytes] = "";
        reader_ = table_->openRows(pullRow, this, own_->width(), own_->height(), &g, &width_, &height_, &bands_,
                                   message, sizeof message);
        const bool failed = reader_ == nullptr;
        // What the tool's reader said comes before what the library made of it.
        if (failed && !own_->error().empty()) std::snprintf(message, sizeof message, "%s", own_->error().c_str());
        own_.reset();
        return started(message, error);
    }

    bool bilevel() const override { return false; }

    bool readLuminanceSpan(float* out, uint32_t count) override {
        if (!checkSpan(count)) return false;
        if (column_ == 0) {
            char message[kMessageBytes] = "";
            if (!table_->readRow(reader_, row_.data(), message, sizeof message)) return fail(message);
        }
        // The library's samples are sRGB; the halftone takes the luminance
        // in linear light, by the table every reader uses.
        const uint8_t* from = row_.data() + static_cast<size_t>(column_) * bands_;
        if (bands_ == 3) {
            for (uint32_t i = 0; i < count; ++i, from += 3)
                out[i] = pictures::luminanceOfSamples(from[0], from[1], from[2], 255);
        } else {
            for (uint32_t i = 0; i < count; ++i) out[i] = pictures::linearOf8(from[i]);
        }
        countSpan(count);
        return true;
    }

private:
    bool started(const char* message, std::string& error) {
        if (reader_ == nullptr) {
            error = message;
            return false;
        }
        if (bands_ != 1 && bands_ != 3) {
            error = "the picture library gave " + std::to_string(bands_) + " bands";
            return false;
        }
        try {
            row_.assign(static_cast<size_t>(width_) * bands_, 0);
        } catch (const std::bad_alloc&) {
            error = "not enough memory for its rows";
            return false;
        }
        return true;
    }

    const WbmpVipsModule* table_;
    void* reader_ = nullptr;
    FILE* file_ = nullptr;
    // One row of the tool's own reader, as grey bytes for the library.
    static int pullRow(void* context, uint8_t* row) {
        LibrarySource& self = *static_cast<LibrarySource*>(context);
        ImageSource& own = *self.own_;
        const uint32_t width = own.width();
        try {
            if (own.bilevel()) {
                if (!own.readBits(self.ownBits_.data())) return 0;
                for (uint32_t x = 0; x < width; ++x) row[x] = (self.ownBits_[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
                return 1;
            }
            for (uint32_t x = 0; x < width;) {
                const uint32_t count = std::min<uint32_t>(width - x, static_cast<uint32_t>(self.ownSpan_.size()));
                if (!own.readLuminanceSpan(self.ownSpan_.data(), count)) return 0;
                // Linear light back to the sRGB levels that libvips resamples.
                for (uint32_t i = 0; i < count; ++i) row[x + i] = pictures::levelOfLinear(self.ownSpan_[i]);
                x += count;
            }
            return 1;
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }

    std::unique_ptr<ImageSource> own_;  // the tool's reader, while the library pulls its rows
    std::vector<uint8_t> ownBits_;
    std::vector<float> ownSpan_;
    uint32_t bands_ = 1;  // of the library's rows: 1 grey, 3 red, green and blue
    std::vector<uint8_t> row_;
};

}  // namespace

bool parseDisplaySize(const std::string& text, uint32_t& width, uint32_t& height) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    auto number = [](const std::string& part, uint32_t& value) {
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long parsed = std::strtoul(part.c_str(), nullptr, 10);
        if (parsed < 1 || parsed > 65535) return false;
        value = static_cast<uint32_t>(parsed);
        return true;
    };
    return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

std::unique_ptr<ImageSource> openLibraryPicture(FILE* file, bool regular, const unsigned char* head, size_t headBytes,
                                                const ReadLimits& limits, const PictureGeometry& geometry,
                                                std::string& error) {
    const LoadedModule& module = vipsModule();
    if (module.table == nullptr) {
        std::fclose(file);
        error = module.error;
        return nullptr;
    }
    std::unique_ptr<LibrarySource> source(new (std::nothrow) LibrarySource(module.table));
    if (!source) {
        std::fclose(file);
        error = "not enough memory to read the file";
        return nullptr;
    }
    if (!source->openFile(file, regular, head, headBytes, limits, geometry, error)) return nullptr;
    return std::unique_ptr<ImageSource>(source.release());
}

std::unique_ptr<ImageSource> resamplePicture(std::unique_ptr<ImageSource> source, const PictureGeometry& geometry,
                                             std::string& error) {
    const LoadedModule& module = vipsModule();
    if (module.table == nullptr) {
        error = module.error;
        return nullptr;
    }
    std::unique_ptr<LibrarySource> resampled(new (std::nothrow) LibrarySource(module.table));
    if (!resampled) {
        error = "not enough memory to read the file";
        return nullptr;
    }
    if (!resampled->openRows(std::move(source), geometry, error)) return nullptr;
    return std::unique_ptr<ImageSource>(resampled.release());
}

std::unique_ptr<ImageSource> openImageSource(const std::string& path, std::string& error) {
    return openImageSource(path, ReadLimits(), error);
}

std::unique_ptr<ImageSource> openImageSource(const std::string& path, const ReadLimits& limits,
                                             std::string& error) {
    return openPicture(path, limits, PictureGeometry(), error);
}

std::unique_ptr<ImageSource> openPicture(const std::string& path, const ReadLimits& givenLimits,
                                         const PictureGeometry& geometry, std::string& error) {
    ReadLimits limits = givenLimits;
    limits.background = geometry.blackBackground ? 0 : 255;
    // "-" is standard input, read from where it stands. A name is opened
    // non-blocking, so that a FIFO put in the file's place does not hold the
    // open until a writer comes; the descriptor then tells what was opened.
    const int fd = path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the file: " + systemError(errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = "cannot read the file: " + systemError(errno);
        close(fd);
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "is a directory, not a file";
        close(fd);
        return nullptr;
    }
    // Refused rather than waited on: nobody types an image.
    if (isatty(fd)) {
        error = path == "-" ? "standard input is a terminal: pipe an image in, or name a file"
                            : "is a terminal: pipe an image in, or name a file";
        close(fd);
        return nullptr;
    }
    InputFacts facts;
    facts.regular = S_ISREG(info.st_mode);
    facts.size = facts.regular && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (facts.regular && facts.size == 0) {
        error = path == "-" ? "standard input is empty" : "the file is empty";
        close(fd);
        return nullptr;
    }
    // A pipe or a device named on purpose is read as it comes, waiting for
    // its data as any reader of a stream does.
    if (!facts.regular) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            error = "cannot read the file: " + systemError(errno);
            close(fd);
            return nullptr;
        }
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        error = "cannot read the file: " + systemError(errno);
        close(fd);
        return nullptr;
    }
    // The first bytes tell the format. The readers take them again from
    // this buffer, so a stream needs no rewinding.
    unsigned char magic[8] = {0};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    if (std::ferror(file)) {
        error = "cannot read the file: " + systemError(errno);
        std::fclose(file);
        return nullptr;
    }
    for (size_t i = got; i > 0; --i) {
        if (std::ungetc(magic[i - 1], file) == EOF) {
            // stdio promises a single pushed-back byte only; a stream that
            // refuses more starts again from its beginning where it can.
            if (std::fseek(file, 0, SEEK_SET) != 0) {
                error = "cannot read the file: " + systemError(errno);
                std::fclose(file);
                return nullptr;
            }
            break;
        }
    }
    if (got >= 2 && magic[0] == 'P' && magic[1] == '7') {
        std::fclose(file);
        error = "PAM is not supported (convert it to PBM, PGM or PPM, e.g. with pamtopnm)";
        return nullptr;
    }
    std::unique_ptr<ImageSource> source;
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') {
        source = openPnm(file, facts, limits, error);
    } else if (got == 8 && isPngSignature(magic)) {
        source = openPng(file, facts, limits, error);
    } else if (got != 0 && notEncodableReason(magic, got).empty()) {
        // Every other format is the picture library's, which applies the
        // geometry as it reads.
        return openLibraryPicture(file, facts.regular, magic, got, limits, geometry, error);
    } else {
        error = got != 0             ? notEncodableReason(magic, got)
                : isNamedFifo(fd, info) ? kEmptyFifo
                : path == "-"           ? "standard input is empty"
                                        : "the file is empty";
        std::fclose(file);
        return nullptr;
    }
    if (!source || !geometry.changesPixels()) return source;
    return resamplePicture(std::move(source), geometry, error);
}

}  // namespace wbmptool
