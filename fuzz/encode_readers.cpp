// SPDX-License-Identifier: MIT
// Fuzz target: the wbmp tool's encode (encodeFile: its PNM and PNG readers,
// the halftone, the row source, the reference kernel's save to a real file)
// on arbitrary bytes as the input image, with the threshold, the dither and
// a span length chosen from the input's hash.
//
// What must hold: a failure names the input or the output and leaves neither
// an output nor a temporary file; no file descriptor stays open; a success
// writes a WBMP file of the image's size whose rows are the ones that the
// reader and the halftone give when driven directly, the grey rows read in
// spans of the chosen length. Declared sizes are checked before anything is
// allocated for them, so no input of max_len bytes takes much memory; the
// run's -malloc_limit_mb and -rss_limit_mb catch one that does.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Convert.h"
#include "FuzzFiles.h"
#include "FuzzSupport.h"
#include "Halftone.h"
#include "HostInterface.h"
#include "ImageSource.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string& workFolder() {
    return fuzz::workFolder("wbmp-fuzz-encode");
}

bool readMultiByte(const Bytes& bytes, size_t& at, uint32_t& value) {
    uint64_t number = 0;
    for (int i = 0; i < 5 && at < bytes.size(); ++i) {
        const uint8_t byte = bytes[at++];
        number = number << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            value = static_cast<uint32_t>(number);
            return number <= UINT32_MAX;
        }
    }
    return false;
}

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = workFolder() + "/in.img";
    const std::string output = workFolder() + "/out.wbmp";
    fuzz::writeWhole(input, data, size);
    const uint32_t hash = fuzz::hashBytes(data, size);
    // The threshold, one of the ditherings (or none) and the scan order
    // from the input's hash.
    const pictures::Dither dithers[] = {pictures::Dither::None,     pictures::Dither::FloydSteinberg,
                                        pictures::Dither::Atkinson, pictures::Dither::Jarvis,
                                        pictures::Dither::Stucki,   pictures::Dither::Sierra,
                                        pictures::Dither::Ordered};
    wbmptool::EncodeOptions encode;
    encode.halftone = pictures::halftoneOptions(dithers[(hash >> 8) % 7], static_cast<int>(hash % 256),
                                                (hash >> 11 & 1) != 0, false);
    const pictures::HalftoneOptions& options = encode.halftone;
    const uint32_t span = 1 + (hash >> 12) % 5000;

    const wbmptool::Filter filter{fltInfo, fltLoad, fltSave};
    const int descriptors = fuzz::openDescriptors();
    const wbmptool::Outcome outcome = wbmptool::encodeFile(filter, input, output, wbmptool::OutputFormat::Wbmp, encode);
    FUZZ_CHECK(fuzz::openDescriptors() == descriptors, "%d descriptors open after the encode, %d before", fuzz::openDescriptors(),
               descriptors);
    const std::vector<std::string> entries = fuzz::workFolderEntries();
    if (!outcome.ok) {
        FUZZ_CHECK(startsWith(outcome.message, input + ": ") || startsWith(outcome.message, output + ": "),
                   "a failure that names neither file: %s", outcome.message.c_str());
        FUZZ_CHECK(entries == std::vector<std::string>{"in.img"}, "%zu files in the folder after a failed encode",
                   entries.size());
        return 0;
    }
    FUZZ_CHECK(entries.size() == 2, "%zu files in the folder after the encode", entries.size());

    // The image once more, straight from the reader and the halftone.
    std::string error;
    std::unique_ptr<wbmptool::ImageSource> source = wbmptool::openImageSource(input, error);
    FUZZ_CHECK(source != nullptr, "the input encoded, but does not open again: %s", error.c_str());
    const uint32_t width = source->width();
    const uint32_t height = source->height();
    const size_t rowBytes = fuzz::bytesForWidth(width);
    const uint8_t mask = width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFFu << (8 - width % 8));

    const Bytes wbmp = fuzz::readWhole(output);
    size_t at = 2;
    uint32_t savedWidth = 0;
    uint32_t savedHeight = 0;
    FUZZ_CHECK(wbmp.size() >= 4 && wbmp[0] == 0 && wbmp[1] == 0 && readMultiByte(wbmp, at, savedWidth) &&
                   readMultiByte(wbmp, at, savedHeight),
               "the output has no WBMP header");
    FUZZ_CHECK(savedWidth == width && savedHeight == height, "the output is %u x %u, the image %u x %u", savedWidth,
               savedHeight, width, height);
    FUZZ_CHECK(wbmp.size() == at + rowBytes * height, "the output has %zu bytes, expected %zu", wbmp.size(),
               at + rowBytes * height);

    pictures::HalftoneState halftone = pictures::halftoneBegin(width, options);
    std::vector<float> luminance(std::min(span, width));
    Bytes row(rowBytes);
    for (uint32_t y = 0; y < height; ++y) {
        if (source->bilevel()) {
            FUZZ_CHECK(source->readBits(row.data()), "row %u: %s", y, source->error().c_str());
        } else {
            for (uint32_t x = 0; x < width; x += span) {
                const uint32_t count = std::min(span, width - x);
                FUZZ_CHECK(source->readLuminanceSpan(luminance.data(), count), "row %u at %u: %s", y, x,
                           source->error().c_str());
                FUZZ_CHECK(pictures::halftoneSpan(halftone, luminance.data(), count, row.data()),
                           "no memory for the halftone");
            }
        }
        FUZZ_CHECK((row[rowBytes - 1] & ~mask) == 0, "row %u has padding bits set", y);
        for (size_t i = 0; i < rowBytes; ++i) {
            // WBMP has 1 for white; its padding bits are not the image's.
            const uint8_t pixels = i + 1 == rowBytes ? mask : 0xFF;
            const uint8_t expected = static_cast<uint8_t>(~row[i] & pixels);
            const uint8_t saved = static_cast<uint8_t>(wbmp[at + y * rowBytes + i] & pixels);
            FUZZ_CHECK(saved == expected, "row %u byte %zu is %02x, expected %02x", y, i, saved, expected);
        }
    }
    unlink(output.c_str());
    return 0;
}
