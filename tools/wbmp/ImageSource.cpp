// SPDX-License-Identifier: MIT
#include "ImageSource.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>

#include "Messages.h"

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

}  // namespace wbmptool
