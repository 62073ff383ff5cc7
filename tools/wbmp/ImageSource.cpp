#include "ImageSource.h"

#include <cerrno>
#include <cstdio>

#include "Messages.h"
#include "Png.h"
#include "Pnm.h"

namespace wbmptool {

bool ImageSource::readBits(uint8_t*) {
    error_ = "the image has no one-bit rows";
    return false;
}

bool ImageSource::readLuminance(float*) {
    error_ = "the image has no grey rows";
    return false;
}

std::unique_ptr<ImageSource> openImageSource(const std::string& path, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open the file: " + systemError(errno);
        return nullptr;
    }
    unsigned char magic[8] = {0};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    if (std::ferror(file)) {
        error = "cannot read the file: " + systemError(errno);
        std::fclose(file);
        return nullptr;
    }
    std::rewind(file);
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') return openPnm(file, error);
    if (got == 8 && isPngSignature(magic)) return openPng(file, error);
    std::fclose(file);
    error = got == 0 ? "the file is empty" : "not a PBM, PGM, PPM or PNG image";
    return nullptr;
}

}  // namespace wbmptool
