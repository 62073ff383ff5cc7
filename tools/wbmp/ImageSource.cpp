// SPDX-License-Identifier: MIT
#include "ImageSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ImageKind.h"
#include "Messages.h"
#include "Png.h"
#include "Pnm.h"

namespace wbmptool {

bool ImageSource::readBits(uint8_t*) {
    return fail("the image has no one-bit rows");
}

bool ImageSource::readLuminanceSpan(float*, uint32_t) {
    return fail("the image has no grey rows");
}

bool ImageSource::readLuminance(float* row) {
    return readLuminanceSpan(row, width_);
}

std::string checkPixelLimit(uint64_t width, uint64_t height, const ReadLimits& limits) {
    // width and height are below 2^32 each, so the product fits.
    if (width * height <= limits.maxPixels) return "";
    return "the image has " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than the limit of " + std::to_string(limits.maxPixels) + " (--max-pixels raises it)";
}

bool isNamedFifo(int fd, const struct stat& opened) {
    // A pipe's descriptor is also a FIFO, but one of the pipe file system.
    const long kPipeFileSystem = 0x50495045;
    struct statfs where;
    return S_ISFIFO(opened.st_mode) && fstatfs(fd, &where) == 0 && static_cast<long>(where.f_type) != kPipeFileSystem;
}

const char kEmptyFifo[] = "nothing came from the FIFO, which had no writer: start its writer first, or pipe the image into -";

std::unique_ptr<ImageSource> openImageSource(const std::string& path, std::string& error) {
    return openImageSource(path, ReadLimits(), error);
}

std::unique_ptr<ImageSource> openImageSource(const std::string& path, const ReadLimits& limits,
                                             std::string& error) {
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
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') return openPnm(file, facts, limits, error);
    if (got == 8 && isPngSignature(magic)) return openPng(file, facts, limits, error);
    if (got != 0) {
        error = notEncodableReason(magic, got);
        if (error.empty()) error = "not a PBM, PGM, PPM or PNG image";
    } else {
        error = isNamedFifo(fd, info) ? kEmptyFifo : path == "-" ? "standard input is empty" : "the file is empty";
    }
    std::fclose(file);
    return nullptr;
}

}  // namespace wbmptool
