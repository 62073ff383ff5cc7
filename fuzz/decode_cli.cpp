// SPDX-License-Identifier: MIT
// Fuzz target: the wbmp tool's own decode path (decodeFile, the reference
// kernel, real files in a temporary folder) on arbitrary bytes, to PBM and
// to PNG.
//
// What must hold: the tool succeeds exactly when the filter accepts the file
// (WbmpModel.h) and its length fits its header's size, and then the PBM holds the file's rows (1 for black, the
// padding bits 0) and the PNG reads back as the same rows; a failure names
// the input with the reason for the filter's result (for a file it refuses
// as not its format, what the first bytes show); no output and no
// temporary file is left after a failure; no file descriptor stays open.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Convert.h"
#include "FuzzFiles.h"
#include "FuzzSupport.h"
#include "HostInterface.h"
#include "ImageKind.h"
#include "ImageSource.h"
#include "Messages.h"
#include "WbmpCheck.h"
#include "WbmpModel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libpng's default limit on each dimension.
const uint32_t kPngDimensionLimit = 1000000;

const std::string& workFolder() {
    return fuzz::workFolder("wbmp-fuzz-decode");
}

// The rows as the tool hands them out: 1 for black, padding bits 0.
std::vector<Bytes> blackRows(const uint8_t* data, const fuzz::ModelHeader& h, int64_t rowBytes) {
    const size_t full = fuzz::bytesForWidth(h.width);
    const uint8_t mask = h.width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFFu << (8 - h.width % 8));
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < h.height; ++r) {
        Bytes row(full, 0);
        const uint8_t* start = data + h.offset + static_cast<uint64_t>(r) * static_cast<uint64_t>(rowBytes);
        for (size_t i = 0; i < full; ++i) row[i] = static_cast<uint8_t>(~(i < static_cast<uint64_t>(rowBytes) ? start[i] : 0));
        if (full > 0) row[full - 1] &= mask;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = workFolder() + "/in.wbmp";
    fuzz::writeWhole(input, data, size);
    const fuzz::ModelHeader header = fuzz::modelHeader(data, size);
    const fuzz::ModelInfo info = fuzz::modelInfo(header, static_cast<int64_t>(size));
    std::string expectedMessage;
    // A header that a host can hold, with a length that gives rows of
    // another length than the width needs: the tool names the damage.
    const uint64_t dataBytes = header.failure == 0 && size >= header.offset ? size - header.offset : 0;
    const bool holdable = header.failure == 0 && header.width > 0 && header.height > 0 &&
                          (uint64_t{header.width} + 31) / 32 * 4 * header.height <= UINT32_MAX;
    const bool damaged = holdable && dataBytes / header.height != fuzz::bytesForWidth(header.width);
    if (size == 0) {
        expectedMessage = input + ": the file is empty";
    } else if (damaged) {
        WbmpVerdict verdict;
        wbmpJudgeRows(header.width, header.height, dataBytes, &verdict);
        expectedMessage = input + ": " + verdict.text;
    } else if (info.result == ErrorBadFormat) {
        // What the first bytes show, else why no host holds the header's
        // size, else the filter's sentence.
        std::string reason = wbmptool::notWbmpReason(data, size < 16 ? size : 16);
        WbmpVerdict verdict;
        if (reason.empty() && header.failure == 0 &&
            wbmpJudgeRows(header.width, header.height, 0, &verdict) == WbmpFileUnread)
            reason = verdict.text;
        expectedMessage = input + ": " + (reason.empty() ? wbmptool::describeLoadResult(info.result, 0) : reason);
    } else if (info.result != ResultOk) {
        expectedMessage = input + ": " + wbmptool::describeLoadResult(info.result, 0);
    }
    fuzz::ModelLoad load = {};
    if (expectedMessage.empty()) {
        load = fuzz::modelLoad(header, static_cast<int64_t>(size), static_cast<int32_t>(header.height), false);
        FUZZ_CHECK(load.result == ResultOk, "a file the query accepts must load");
    }

    const wbmptool::Filter filter{fltInfo, fltLoad, fltSave};
    const int descriptors = fuzz::openDescriptors();
    const struct {
        wbmptool::OutputFormat format;
        const char* name;
    } outputs[] = {{wbmptool::OutputFormat::Pbm, "out.pbm"}, {wbmptool::OutputFormat::Png, "out.png"}};
    for (const auto& o : outputs) {
        const std::string output = workFolder() + "/" + o.name;
        const wbmptool::Outcome outcome = wbmptool::decodeFile(filter, input, output, o.format);
        FUZZ_CHECK(fuzz::openDescriptors() == descriptors, "%d descriptors open after decoding to %s, %d before",
                   fuzz::openDescriptors(), o.name, descriptors);
        const std::vector<std::string> entries = fuzz::workFolderEntries();
        if (!outcome.ok) {
            const bool pngLimit = o.format == wbmptool::OutputFormat::Png && expectedMessage.empty() &&
                                  (header.width > kPngDimensionLimit || header.height > kPngDimensionLimit);
            if (pngLimit) {
                FUZZ_CHECK(outcome.message.compare(0, output.size() + 2, output + ": ") == 0,
                           "PNG writer failure without the output's name: %s", outcome.message.c_str());
            } else {
                FUZZ_CHECK(outcome.message == expectedMessage, "decode to %s said \"%s\", expected \"%s\"", o.name,
                           outcome.message.c_str(), expectedMessage.c_str());
            }
            FUZZ_CHECK(entries.size() == 1, "%zu files in the folder after a failed decode", entries.size());
            continue;
        }
        FUZZ_CHECK(expectedMessage.empty(), "decode to %s succeeded, expected \"%s\"", o.name,
                   expectedMessage.c_str());
        FUZZ_CHECK(entries.size() == 2, "%zu files in the folder after decoding to %s", entries.size(), o.name);
        const std::vector<Bytes> rows = blackRows(data, header, load.rowBytes);
        if (o.format == wbmptool::OutputFormat::Pbm) {
            Bytes expected;
            const std::string head = "P4\n" + std::to_string(header.width) + " " + std::to_string(header.height) + "\n";
            expected.assign(head.begin(), head.end());
            for (const Bytes& row : rows) expected.insert(expected.end(), row.begin(), row.end());
            FUZZ_CHECK(fuzz::readWhole(output) == expected, "the PBM differs from the file's rows");
        } else {
            std::string error;
            std::unique_ptr<wbmptool::ImageSource> png = wbmptool::openImageSource(output, error);
            FUZZ_CHECK(png != nullptr, "the PNG written cannot be read: %s", error.c_str());
            FUZZ_CHECK(png->width() == header.width && png->height() == header.height, "the PNG is %u x %u",
                       png->width(), png->height());
            // Read back as luminance: 0 for black, 1 for white.
            std::vector<float> luminance(header.width + 1, 0.0f);
            for (size_t r = 0; r < rows.size(); ++r) {
                FUZZ_CHECK(png->readLuminance(luminance.data()), "PNG row %zu: %s", r, png->error().c_str());
                for (uint32_t x = 0; x < header.width; ++x) {
                    const bool black = rows[r][x / 8] & (0x80u >> (x % 8));
                    FUZZ_CHECK(luminance[x] == (black ? 0.0f : 1.0f), "PNG row %zu pixel %u is %g", r, x,
                               luminance[x]);
                }
            }
        }
        unlink(output.c_str());
    }
    return 0;
}
