// SPDX-License-Identifier: MIT
// One file at a time: the information line, decoding a WBMP file to PBM or
// PNG, encoding an image as WBMP, and a streaming load for other readers.
// Every call has its own records, so calls may run on several threads.
#ifndef WBMP_TOOL_CONVERT_H
#define WBMP_TOOL_CONVERT_H

#include <cstdint>
#include <functional>
#include <string>

#include "FilterLoader.h"
#include "Halftone.h"
#include "ImageSource.h"
#include "OutputFile.h"
#include "Progress.h"

namespace wbmptool {

// A failure is a sentence that begins with the name of the file at fault.
struct Outcome {
    bool ok = true;
    std::string message;

    static Outcome success() { return Outcome(); }
    static Outcome failure(const std::string& file, const std::string& reason);
};

enum class OutputFormat { Pbm, Png };

struct WbmpInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t sizeInBytes = 0;
};

// Queries `path` with fltInfo on a handle that hostOpen gave.
Outcome queryWbmp(const Filter& filter, const std::string& path, WbmpInfo& info);

// Receives the rows of a load with 1 for white, ceil(width / 8) bytes, the
// bits behind the last pixel 0. Returns false (with a reason) to stop.
using RowReceiver = std::function<bool(uint32_t rowIndex, const uint8_t* row, std::string& error)>;

// Loads `path` through fltLoad, sized by fltInfo; `begin` learns the size
// before the first row. A failure of `begin` or `receive` is reported as a
// failure of `sinkName`.
Outcome loadWbmp(const Filter& filter, const std::string& path,
                 const std::function<bool(const WbmpInfo&, std::string& error)>& begin, const RowReceiver& receive,
                 const std::string& sinkName);

// How an output is saved: where, and in a batch the group that completes
// the save (sync and rename) later, with the item's tag. `progress`, when
// set, counts the rows written (for the progress bar of one conversion).
struct SaveOptions {
    SavePlan plan;
    SaveGroup* group = nullptr;
    size_t tag = 0;
    RowProgress* progress = nullptr;
};

Outcome decodeFile(const Filter& filter, const std::string& input, const std::string& output, OutputFormat format,
                   const SaveOptions& save = SaveOptions());
// Encodes `input` as WBMP. Its declared size is checked against `limits`
// and against the 2 GiB that a WBMP file may take before `output` is made.
Outcome encodeFile(const Filter& filter, const std::string& input, const std::string& output,
                   const HalftoneOptions& options, const ReadLimits& limits = ReadLimits(),
                   const SaveOptions& save = SaveOptions());

}  // namespace wbmptool

#endif
