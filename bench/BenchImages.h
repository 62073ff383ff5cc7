// SPDX-License-Identifier: MIT
// Test images for the benchmarks: generated in memory, written as WBMP
// files into a temporary folder, removed when the program ends.
#ifndef WBMP_BENCH_IMAGES_H
#define WBMP_BENCH_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Image {
    std::string name;          // "96x65", used in benchmark names
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;     // ceil(width / 8)
    std::vector<uint8_t> rows; // rowBytes * height bytes, top row first
    std::vector<uint8_t> file; // the whole WBMP file
    std::string path;          // the file on disk
    // A copy under another name. Decodes from disk take the two by turns,
    // so that none reads the file that the decode before it read: a kernel
    // may keep a small file it has just read to serve its next open, which
    // a host decoding many files does not get.
    std::string copyPath;
};

// An image of pseudo-random pixels (the same for every run), with the bits
// behind the last pixel of a row cleared.
Image makeImage(uint32_t width, uint32_t height, uint32_t seed);

// The WBMP header in its shortest form (one byte for a value below 128).
std::vector<uint8_t> wbmpHeader(uint32_t width, uint32_t height);

// Whether `bytes` are a WBMP of the image (type 0, any header form, the same
// pixels and nothing after them); otherwise `why` says what is wrong.
bool isWbmpOf(const std::vector<uint8_t>& bytes, const Image& image, std::string* why);

// A binary PBM (P4) of the same pixels: PBM's 1 is black, WBMP's 1 white.
std::vector<uint8_t> pbmOf(const Image& image);

// A temporary folder that is removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool readFile(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace bench

#endif
