// SPDX-License-Identifier: MIT
#include "BenchImages.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

// Groups are split off from the low end and emitted from the high end, with the continuation bit
// on all but the last. 200 splits into 0x48 and 0x01 and is written as 0x81 0x48. The do-while
// gives 0 its one byte, and five groups hold 35 bits, enough for any uint32_t.
void appendMultiByte(std::vector<uint8_t>* out, uint32_t value) {
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = value & 0x7Fu;
        value >>= 7;
    } while (value != 0);
    while (count > 1) out->push_back(static_cast<uint8_t>(groups[--count] | 0x80u));
    out->push_back(groups[0]);
}

// A nonzero result from remove makes nftw stop the walk, leaving the remaining entries in place.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

}  // namespace

// 96x65 gives 00 00 60 41, just the four bytes that checkHeaderProbe needs at least.
std::vector<uint8_t> wbmpHeader(uint32_t width, uint32_t height) {
    std::vector<uint8_t> header = {0x00, 0x00};
    appendMultiByte(&header, width);
    appendMultiByte(&header, height);
    return header;
}

namespace {

// Accepts leading zero groups, so 0x80 0x60 reads as 96 just like 0x60. `*at` moves on even when
// the read fails, while `*value` is set only on success.
bool readMultiByte(const std::vector<uint8_t>& bytes, size_t* at, uint32_t* value) {
    // Five groups can carry 35 bits; the wider type keeps the excess visible for the range check
    // below.
    uint64_t v = 0;
    for (int i = 0; i < 5 && *at < bytes.size(); ++i) {
        const uint8_t b = bytes[(*at)++];
        v = (v << 7) | (b & 0x7Fu);
        if ((b & 0x80u) == 0) {
            if (v > UINT32_MAX) return false;
            *value = static_cast<uint32_t>(v);
            return true;
        }
    }
    return false;
}

}  // namespace

bool isWbmpOf(const std::vector<uint8_t>& bytes, const Image& image, std::string* why) {
    size_t at = 0;
    uint32_t type = 0, width = 0, height = 0;
    // The last condition also guards the unchecked read of the next byte.
    if (!readMultiByte(bytes, &at, &type) || type != 0 || at >= bytes.size()) {
        *why = "no WBMP type 0 header";
        return false;
    }
    const uint8_t fixHeader = bytes[at++];
    if ((fixHeader & 0x80u) != 0) {
        *why = "extension headers";
        return false;
    }
    if (!readMultiByte(bytes, &at, &width) || !readMultiByte(bytes, &at, &height)) {
        *why = "a cut header";
        return false;
    }
    if (width != image.width || height != image.height) {
        *why = "a header that reads " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    // Equal lengths are established first, so the memcmp below stays inside both buffers.
    if (bytes.size() - at != image.rows.size()) {
        *why = std::to_string(bytes.size() - at) + " bytes of pixels instead of " + std::to_string(image.rows.size());
        return false;
    }
    if (memcmp(bytes.data() + at, image.rows.data(), image.rows.size()) != 0) {
        *why = "other pixels";
        return false;
    }
    return true;
}

// A nonzero height needs a nonzero width, because the masking loop addresses the last byte of each
// row. `path` and `copyPath` stay empty here.
Image makeImage(uint32_t width, uint32_t height, uint32_t seed) {
    Image image;
    image.name = std::to_string(width) + "x" + std::to_string(height);
    image.width = width;
    image.height = height;
    image.rowBytes = width / 8 + (width % 8 != 0 ? 1 : 0);
    image.rows.resize(size_t{image.rowBytes} * height);
    // A xorshift state of 0 would stay 0; the seed changes only the low 32 bits, so the constant's
    // upper half keeps the state nonzero.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < image.rows.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Taking bytes by shifts makes the pixels independent of the machine's byte order; the
        // second bound cuts the last word short.
        for (size_t k = 0; k < 8 && i + k < image.rows.size(); ++k) image.rows[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    // For width 65 the shift is 7 and the mask 0x80, keeping one pixel; for width 96 all eight
    // bits stay.
    const uint8_t lastMask = width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - width % 8));
    for (uint32_t r = 0; r < height; ++r) image.rows[size_t{r} * image.rowBytes + image.rowBytes - 1] &= lastMask;
    image.file = wbmpHeader(width, height);
    image.file.insert(image.file.end(), image.rows.begin(), image.rows.end());
    return image;
}

std::vector<uint8_t> pbmOf(const Image& image) {
    const std::string head = "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    const uint8_t lastMask =
        image.width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - image.width % 8));
    for (uint32_t r = 0; r < image.height; ++r) {
        for (uint32_t b = 0; b < image.rowBytes; ++b) {
            uint8_t byte = static_cast<uint8_t>(~image.rows[size_t{r} * image.rowBytes + b]);
            // The inversion turned the cleared padding bits into ones, so they are cleared again.
            if (b + 1 == image.rowBytes) byte &= lastMask;
            out.push_back(byte);
        }
    }
    return out;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/wbmp-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS keeps
    // the walk from following symbolic links out of the folder.
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data, so the loop continues from `done`.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that it runs after a short write too.
    return ::close(fd) == 0 && done == bytes.size();
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
        // A file that shrank since fstat ends the loop early, and the length comparison then
        // reports failure.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == bytes->size();
}

}  // namespace bench
