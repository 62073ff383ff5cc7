// SPDX-License-Identifier: MIT
// Netpbm images: a streaming reader of PBM, PGM and PPM (plain and raw,
// maxval up to 65535). PBM is written by pictures/Writers.h.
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

}  // namespace wbmptool

#endif
