// Fuzz target: the wbmp tool's own decode path (decodeFile, the reference
// kernel, real files in a temporary folder) on arbitrary bytes, to PBM and
// to PNG.
//
// What must hold: the tool succeeds exactly when the filter accepts the file
// (WbmpModel.h), and then the PBM holds the file's rows (1 for black, the
// padding bits 0) and the PNG reads back as the same rows; a failure names
// the input with the reason for the filter's result; no output and no
// temporary file is left after a failure; no file descriptor stays open.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Convert.h"
#include "FuzzSupport.h"
#include "HostInterface.h"
#include "ImageSource.h"
#include "Messages.h"
#include "WbmpModel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libpng's default limit on each dimension.
const uint32_t kPngDimensionLimit = 1000000;

std::string folder;

void removeFolder() {
    if (folder.empty()) return;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

const std::string& workFolder() {
    if (folder.empty()) {
        const char* base = getenv("TMPDIR");
        std::string name = std::string(base != nullptr && *base ? base : P_tmpdir) + "/wbmp-fuzz-decode-XXXXXX";
        FUZZ_CHECK(mkdtemp(&name[0]) != nullptr, "cannot create a temporary folder in %s", name.c_str());
        folder = name;
        atexit(removeFolder);
    }
    return folder;
}

std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(workFolder().c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

Bytes readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows as the tool hands them out: 1 for black, padding bits 0.
std::vector<Bytes> blackRows(const uint8_t* data, const fuzz::ModelHeader& h, int64_t rowBytes) {
    const size_t full = h.width / 8 + (h.width % 8 != 0);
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
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good(), "cannot write the input file");
    }
    const fuzz::ModelHeader header = fuzz::modelHeader(data, size);
    const fuzz::ModelInfo info = fuzz::modelInfo(header, static_cast<int64_t>(size));
    std::string expectedMessage;
    if (size == 0) {
        expectedMessage = input + ": the file is empty";
    } else if (info.result != ResultOk) {
        expectedMessage = input + ": " + wbmptool::describeLoadResult(info.result, 0);
    }
    fuzz::ModelLoad load = {};
    if (expectedMessage.empty()) {
        load = fuzz::modelLoad(header, static_cast<int64_t>(size), static_cast<int32_t>(header.height), false);
        FUZZ_CHECK(load.result == ResultOk, "a file the query accepts must load");
    }

    const wbmptool::Filter filter{fltInfo, fltLoad, fltSave};
    const int descriptors = openDescriptors();
    const struct {
        wbmptool::OutputFormat format;
        const char* name;
    } outputs[] = {{wbmptool::OutputFormat::Pbm, "out.pbm"}, {wbmptool::OutputFormat::Png, "out.png"}};
    for (const auto& o : outputs) {
        const std::string output = workFolder() + "/" + o.name;
        const wbmptool::Outcome outcome = wbmptool::decodeFile(filter, input, output, o.format);
        FUZZ_CHECK(openDescriptors() == descriptors, "%d descriptors open after decoding to %s, %d before",
                   openDescriptors(), o.name, descriptors);
        const std::vector<std::string> entries = folderEntries();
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
            FUZZ_CHECK(readWhole(output) == expected, "the PBM differs from the file's rows");
        } else {
            std::string error;
            std::unique_ptr<wbmptool::ImageSource> png = wbmptool::openImageSource(output, error);
            FUZZ_CHECK(png != nullptr, "the PNG written cannot be read: %s", error.c_str());
            FUZZ_CHECK(png->width() == header.width && png->height() == header.height, "the PNG is %u x %u",
                       png->width(), png->height());
            // Read back as luminance: 0 for black, 255 for white.
            std::vector<float> luminance(header.width + 1, 0.0f);
            for (size_t r = 0; r < rows.size(); ++r) {
                FUZZ_CHECK(png->readLuminance(luminance.data()), "PNG row %zu: %s", r, png->error().c_str());
                for (uint32_t x = 0; x < header.width; ++x) {
                    const bool black = rows[r][x / 8] & (0x80u >> (x % 8));
                    FUZZ_CHECK(luminance[x] == (black ? 0.0f : 255.0f), "PNG row %zu pixel %u is %g", r, x,
                               luminance[x]);
                }
            }
        }
        unlink(output.c_str());
    }
    return 0;
}
