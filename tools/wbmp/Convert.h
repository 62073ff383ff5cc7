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
#include "Picture.h"
#include "Progress.h"
#include "Writers.h"

namespace wbmptool {

// A failure is a sentence that begins with the name of the file at fault.
struct Outcome {
    bool ok = true;
    std::string message;

    static Outcome success() { return Outcome(); }
    static Outcome failure(const std::string& file, const std::string& reason);
};

// The formats an output is written in (pictures/Writers.h).
using OutputFormat = pictures::BitmapFormat;

// How the bitmap is written beyond its format: a C array's layout (its
// name, when empty, comes from the output's name), ESC/POS's band rows, and
// --invert, which swaps black and white.
struct OutputOptions {
    pictures::WriterOptions writer;
    bool invert = false;
};

// What encode makes of a picture. `halftone.invert` swaps black and white
// of grey and of one-bit inputs alike; with `otsu`, the threshold is the
// level that Otsu's method finds in the picture, read once before.
struct EncodeOptions {
    pictures::HalftoneOptions halftone;
    bool otsu = false;
    pictures::WriterOptions writer;
    PictureGeometry geometry;  // what the picture is brought to first
};

// Otsu's level of the picture in `path`, read through once (see
// pictures::otsuLevel). Standard input and other streams are refused: the
// picture is read again to be converted.
// The level is that of the picture brought to `geometry`.
Outcome otsuLevelOfFile(const std::string& path, const ReadLimits& limits, uint8_t& level,
                        const PictureGeometry& geometry = PictureGeometry());

struct WbmpInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t sizeInBytes = 0;
    // Set when the file's data behind the header does not come to the rows
    // the header's size needs (wbmpCheckHandle of WbmpCheck.h): the
    // sentence, read with --lenient anyway.
    std::string damage;
};

// How a WBMP input is read. A file whose length gives rows of another
// length than its width needs (truncated, or with trailing bytes that
// shift the rows) is refused, unless `lenient`: then it is read as the
// filter reads it, and `warn` gets the sentence (null: printed on standard
// error). `offerLenient` adds the hint to a refusal.
struct WbmpReadOptions {
    bool lenient = false;
    bool offerLenient = false;
    std::function<void(const std::string& message)> warn;
};

// The most bytes a WBMP input may have: a file of 2 GiB or more has no
// length for the kernel.
const uint64_t kMaxWbmpFileBytes = uint64_t{1} << 31;

// A WBMP file read from a stream, in one block from malloc.
struct StreamBytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    StreamBytes() = default;
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;
    ~StreamBytes();
};

// Reads descriptor `fd` (a pipe, a FIFO, a device; blocking or not) to its
// end into `bytes`. Stops early with a sentence in `reason` when the first
// bytes are no WBMP type 0 header, when the header's size needs a file of
// `limit` bytes or more, when `limit` bytes have come, and as soon as the
// bytes behind the header make the file damaged whatever follows (with
// `options.lenient`: too long for the filter to read). The block grows with
// what arrives (to the header's size at once), never beyond `limit`.
bool readWbmpStream(int fd, uint64_t limit, StreamBytes& bytes, std::string& reason,
                    const WbmpReadOptions& options = WbmpReadOptions());

// Queries `path` with fltInfo on a handle that hostOpen gave. "-" is
// standard input; a WBMP from a pipe or another stream is read whole into
// memory first (below 2 GiB). A damaged file is refused unless lenient.
Outcome queryWbmp(const Filter& filter, const std::string& path, WbmpInfo& info,
                  const WbmpReadOptions& options = WbmpReadOptions());

// Receives the rows of a load with 1 for white, ceil(width / 8) bytes, the
// bits behind the last pixel 0. Returns false (with a reason) to stop.
using RowReceiver = std::function<bool(uint32_t rowIndex, const uint8_t* row, std::string& error)>;

// Loads `path` through fltLoad, sized by fltInfo; `begin` learns the size
// before the first row. A failure of `begin` or `receive` is reported as a
// failure of `sinkName`.
Outcome loadWbmp(const Filter& filter, const std::string& path,
                 const std::function<bool(const WbmpInfo&, std::string& error)>& begin, const RowReceiver& receive,
                 const std::string& sinkName, const WbmpReadOptions& options = WbmpReadOptions());

// How an output is saved: where, and in a batch the group that completes
// the save (sync and rename) later, with the item's tag. `progress`, when
// set, counts the rows written (for the progress bar of one conversion).
struct SaveOptions {
    SavePlan plan;
    SaveGroup* group = nullptr;
    size_t tag = 0;
    RowProgress* progress = nullptr;
};

// Decodes a WBMP file into any format but WBMP.
Outcome decodeFile(const Filter& filter, const std::string& input, const std::string& output, OutputFormat format,
                   const SaveOptions& save = SaveOptions(), const WbmpReadOptions& read = WbmpReadOptions(),
                   const OutputOptions& options = OutputOptions());
// Encodes `input` in `format`. Its declared size is checked against
// `limits` and against what the format can hold (a WBMP file stops below
// 2 GiB) before `output` is made.
Outcome encodeFile(const Filter& filter, const std::string& input, const std::string& output, OutputFormat format,
                   const EncodeOptions& options, const ReadLimits& limits = ReadLimits(),
                   const SaveOptions& save = SaveOptions());

// The bitmap that encodeFile writes for `input`, its rows handed to
// `receive` with 1 for white (as loadWbmp hands them), after `begin` learns
// the size. A failure of `begin` or `receive` is reported as a failure of
// `sinkName`.
Outcome renderPicture(const std::string& input, const EncodeOptions& options, const ReadLimits& limits,
                      const std::function<bool(const WbmpInfo&, std::string& error)>& begin,
                      const RowReceiver& receive, const std::string& sinkName);

}  // namespace wbmptool

#endif
