// SPDX-License-Identifier: MIT
// Netpbm images: a streaming reader of PBM, PGM and PPM (plain and raw,
// maxval up to 65535) and a writer of raw PBM (P4).
#ifndef WBMP_TOOL_PNM_H
#define WBMP_TOOL_PNM_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ImageSource.h"

namespace wbmptool {

// Reads the header from `file` (positioned at its start) and takes the file
// over; rows are read on demand. The declared size is checked against
// `limits` and, for a regular file, against what the file can hold, before
// anything is allocated for it. Null with a sentence in `error` on failure
// (the file is then closed).
std::unique_ptr<ImageSource> openPnm(FILE* file, const InputFacts& facts, const ReadLimits& limits,
                                     std::string& error);

// Writes a raw PBM image row by row. Rows are given with 1 for black.
class PbmWriter {
public:
    explicit PbmWriter(FILE* file) : file_(file) {}
    bool begin(uint32_t width, uint32_t height);
    bool writeRow(const uint8_t* row);  // ceil(width / 8) bytes

private:
    FILE* file_;
    size_t rowBytes_ = 0;
};

}  // namespace wbmptool

#endif
