// SPDX-License-Identifier: MIT
// PNG images through libpng: a streaming reader of every colour type and bit
// depth (the whole image held in memory only when interlaced) and a writer
// of 1-bit grey.
#ifndef WBMP_TOOL_PNG_H
#define WBMP_TOOL_PNG_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ImageSource.h"

namespace wbmptool {

bool isPngSignature(const unsigned char* bytes);  // 8 bytes

// Reads the header from `file` (positioned at its start) and takes the file
// over. The declared size is checked against `limits` and, for a regular
// file, against what its compressed data can hold, before libpng allocates
// its rows. Null with a sentence in `error` on failure (the file is then
// closed).
std::unique_ptr<ImageSource> openPng(FILE* file, const InputFacts& facts, const ReadLimits& limits,
                                     std::string& error);

// Writes a 1-bit grey PNG row by row; rows are given with 1 for white.
class PngWriter {
public:
    explicit PngWriter(FILE* file);
    ~PngWriter();
    bool begin(uint32_t width, uint32_t height);
    bool writeRow(const uint8_t* row);  // ceil(width / 8) bytes
    bool finish();
    const std::string& error() const { return error_; }

private:
    std::string failure() const;
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

}  // namespace wbmptool

#endif
