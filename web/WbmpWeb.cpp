// SPDX-License-Identifier: MIT
// The page's way into the WebAssembly module. A WBMP file is read by the
// filter from the kernel's name for bytes in memory; a picture's pixels, as
// the browser decoded and sized them, are halftoned; the bits are written
// in each output format (WBMP by the filter into a kernel memory sink).
// The module holds one picture at a time: the last one read or halftoned.
// Every function returns 1 on success, 0 with a sentence in webMessage().
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Halftone.h"
#include "HostInterface.h"
#include "HostKernel.h"
#include "Luminance.h"
#include "WbmpCheck.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"
#include "Writers.h"

namespace {

// The largest picture the page takes, 16777216 pixels (4096 x 4096): its
// preview alone needs 64 MiB in the browser.
const uint64_t kMaxPixels = uint64_t{1} << 24;

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rows;  // ceil(width / 8) bytes a row, 1 for black
};

Picture picture;
std::vector<uint8_t> output;
std::string message;

uint32_t rowBytes(uint32_t width) {
    return width / 8 + (width % 8 != 0 ? 1 : 0);
}

int fail(const std::string& sentence) {
    message = sentence;
    return 0;
}

// What the filter's result means for a file being read.
std::string describeLoadResult(int32_t result) {
    switch (result) {
    case ErrorRead: return "the file ends inside its header or rows";
    case ErrorBadFormat: return "not a WBMP image, or its header does not fit the file";
    case ErrorNoMemory: return "not enough memory to read the file";
    default: return "the filter failed with result code " + std::to_string(result);
    }
}

bool checkSize(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return fail("the picture has no pixels");
    if (uint64_t{width} * height > kMaxPixels)
        return fail("the picture is " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels; the page takes at most " + std::to_string(kMaxPixels) + " pixels");
    return true;
}

// The size in a WBMP type 0 header, as the filter reads it: type and fixed
// header 0, then width and height as multi-byte integers. False when the
// bytes hold no such header.
bool headerSize(const uint8_t* bytes, uint32_t size, uint32_t& width, uint32_t& height) {
    if (size < 2 || bytes[0] != 0 || bytes[1] != 0) return false;
    uint32_t at = 2;
    for (uint32_t* field : {&width, &height}) {
        *field = 0;
        for (;;) {
            if (at >= size) return false;
            const uint8_t byte = bytes[at++];
            *field = *field * 128u + (byte & 0x7Fu);
            if ((byte & 0x80u) == 0) break;
        }
    }
    return true;
}

// Why the filter refused a file as not its format: for a header whose size
// no host holds (none, or beyond 4 GiB of rows) the verdict's sentence, as
// the tool gives it; else the filter's own.
std::string badFormatReason(const uint8_t* bytes, uint32_t size) {
    uint32_t width = 0;
    uint32_t height = 0;
    WbmpVerdict verdict;
    if (headerSize(bytes, size, width, height) && wbmpJudgeRows(width, height, 0, &verdict) == WbmpFileUnread)
        return verdict.text;
    return describeLoadResult(ErrorBadFormat);
}

// The luminance of a pixel as the tool reads an 8-bit RGBA PNG: its colour
// in linear light, composed on white by its alpha.
float luminanceOfRgba(const uint8_t* pixel) {
    const float colour = pictures::luminanceOfSamples(pixel[0], pixel[1], pixel[2], 255);
    return pixel[3] == 255 ? colour : pictures::composeOn(colour, pixel[3] / 255.0f, 1.0f);
}

// The filter's save into a kernel memory sink: `rows` with 1 for black,
// as the tool hands them to the filter.
struct SaveRows {
    const uint8_t* rows;
    uint32_t bytesPerRow;
};

int32_t WBMP_CDECL sourceRow(void* context, int32_t rowIndex, uint8_t* row, int32_t bytes) {
    const SaveRows* save = static_cast<const SaveRows*>(context);
    std::memcpy(row, save->rows + size_t(rowIndex) * save->bytesPerRow, size_t(bytes));
    return ResultOk;
}

std::string describeSaveResult(int32_t result) {
    switch (result) {
    case ErrorNoMemory: return "not enough memory to write the file";
    case ErrorBadFormat: return "the image is too large for a WBMP file";
    default: return "the filter failed with result code " + std::to_string(result);
    }
}

bool saveWbmp(const uint8_t* rows, uint32_t width, uint32_t height) {
    const KernelName sinkName = kernelMemorySinkName();
    if (sinkName.result != ResultOk) return fail(describeSaveResult(ErrorNoMemory));
    const char* sink = sinkName.text;
    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, width, static_cast<int32_t>(height), 0) != ResultOk) {
        kernelForgetName(sink);
        return fail(describeSaveResult(ErrorNoMemory));
    }
    // Index 0 white, 1 black: the save inverts the rows into WBMP's 1 for white.
    const uint8_t whiteBlack[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    std::memcpy(bitmap.colorTable, whiteBlack, sizeof whiteBlack);
    bitmap.colorCount = 2;
    SaveRows save = {rows, rowBytes(width)};
    bitmap.context = &save;
    bitmap.rowSource = sourceRow;
    SaveRequest request;
    kernelPrepareSaveRequest(&request, sink, &bitmap);
    const int32_t result = fltSave(&request);
    kernelBitmapRelease(&bitmap);
    void* bytes = nullptr;
    size_t size = 0;
    const bool taken = kernelTakeMemorySink(sink, &bytes, &size) == ResultOk;
    kernelForgetName(sink);
    if (taken) output.assign(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
    kernelFreeMemory(bytes);
    if (result != ResultOk) return fail(describeSaveResult(result));
    if (!taken) return fail(describeSaveResult(ErrorNoMemory));
    return true;
}

// A name of the kernel for bytes in memory, forgotten when it goes.
struct MemoryName {
    char name[KernelNameBytes];
    bool named = false;
    MemoryName(const void* bytes, size_t size) {
        const KernelName made = kernelMemoryName(bytes, size);
        named = made.result == ResultOk;
        memcpy(name, made.text, sizeof name);
    }
    ~MemoryName() {
        if (named) kernelForgetName(name);
    }
};

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE uint32_t webWidth() {
    return picture.width;
}

EMSCRIPTEN_KEEPALIVE uint32_t webHeight() {
    return picture.height;
}

// The rows of the picture: ceil(width / 8) bytes each, top row first,
// leftmost pixel in bit 7, 1 for black.
EMSCRIPTEN_KEEPALIVE const uint8_t* webRows() {
    return picture.rows.data();
}

EMSCRIPTEN_KEEPALIVE const char* webMessage() {
    return message.c_str();
}

EMSCRIPTEN_KEEPALIVE const uint8_t* webOutput() {
    return output.data();
}

EMSCRIPTEN_KEEPALIVE uint32_t webOutputSize() {
    return static_cast<uint32_t>(output.size());
}

// Reads a WBMP file of `size` bytes as the tool does: queried first, then a
// file whose rows do not fit its header's size is refused as damaged, in
// the words of WbmpCheck.h.
EMSCRIPTEN_KEEPALIVE int webReadWbmp(const uint8_t* bytes, uint32_t size) {
    picture = Picture();
    if (size == 0) return fail("the file is empty");
    MemoryName file(bytes, size);
    if (!file.named) return fail(describeLoadResult(ErrorNoMemory));
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    InfoRequest query;
    std::memset(&query, 0, sizeof query);
    query.fileInfo = &info;
    query.handle = hostOpen(file.name, HostOpenReadOnly, HostPermitRead);
    if (query.handle == -1) return fail(describeLoadResult(ErrorNoMemory));
    const int32_t result = fltInfo(&query);
    // The verdict every host gives on the rows behind the header.
    WbmpVerdict verdict;
    const bool damaged = wbmpCheckHandle(query.handle, result, &info, &verdict) == WbmpFileDamaged;
    hostClose(query.handle);
    if (damaged) return fail(verdict.text);
    if (result == ErrorBadFormat) return fail(badFormatReason(bytes, size));
    if (result != ResultOk) return fail(describeLoadResult(result));
    if (!checkSize(info.width, info.height)) return 0;

    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, info.width, static_cast<int32_t>(info.height), 1) != ResultOk)
        return fail(describeLoadResult(ErrorNoMemory));
    LoadRequest load;
    kernelPrepareLoadRequest(&load, file.name, &bitmap);
    const int32_t loaded = fltLoad(&load);
    if (loaded != ResultOk) {
        kernelBitmapRelease(&bitmap);
        return fail(describeLoadResult(loaded));
    }
    // The loaded rows hold WBMP's 1 for white (colour 1 of the table);
    // the picture keeps 1 for black, the padding bits 0.
    const uint32_t bytesPerRow = rowBytes(info.width);
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (info.width % 8 == 0 ? 8 : info.width % 8));
    picture.width = info.width;
    picture.height = info.height;
    picture.rows.resize(size_t{bytesPerRow} * info.height);
    for (uint32_t y = 0; y < info.height; ++y) {
        const uint8_t* from = kernelBitmapRow(&bitmap, static_cast<int32_t>(y));
        uint8_t* to = &picture.rows[size_t{y} * bytesPerRow];
        for (uint32_t i = 0; i < bytesPerRow; ++i) to[i] = static_cast<uint8_t>(~from[i]);
        to[bytesPerRow - 1] &= lastMask;
    }
    kernelBitmapRelease(&bitmap);
    return 1;
}

// The names of the dithers, of the C layouts: index 0 up, null behind the last.
EMSCRIPTEN_KEEPALIVE const char* webDitherName(int index) {
    static const pictures::Dither all[] = {pictures::Dither::None, pictures::Dither::FloydSteinberg,
                                           pictures::Dither::Atkinson, pictures::Dither::Jarvis,
                                           pictures::Dither::Stucki, pictures::Dither::Sierra,
                                           pictures::Dither::Ordered};
    return index >= 0 && index < int(sizeof all / sizeof all[0]) ? pictures::nameOfDither(all[index]) : nullptr;
}

EMSCRIPTEN_KEEPALIVE const char* webLayoutName(int index) {
    static const pictures::CLayout all[] = {pictures::CLayout::Gfx, pictures::CLayout::Xbm,
                                            pictures::CLayout::Ssd1306, pictures::CLayout::Lvgl};
    return index >= 0 && index < int(sizeof all / sizeof all[0]) ? pictures::nameOfCLayout(all[index]) : nullptr;
}

// Halftones `rgba` (width x height pixels of 4 bytes, as a canvas holds
// them) as the tool does the same picture: `level` is --threshold N (0 to
// 255), -1 the tool's default, -2 auto: Otsu's threshold of the picture.
EMSCRIPTEN_KEEPALIVE int webHalftone(const uint8_t* rgba, uint32_t width, uint32_t height, const char* dither,
                                     int level, int serpentine, int invert) {
    picture = Picture();
    if (!checkSize(width, height)) return 0;
    pictures::Dither chosen;
    if (!pictures::ditherByName(dither, chosen)) return fail(std::string("no dithering named ") + dither);
    std::vector<float> luminance(size_t{width} * height);
    for (size_t i = 0; i < luminance.size(); ++i) luminance[i] = luminanceOfRgba(rgba + 4 * i);
    // The tool's rule; a level out of range counts as none given.
    pictures::HalftoneOptions options = pictures::halftoneOptions(chosen, level >= 0 && level <= 255 ? level : -1,
                                                                  serpentine != 0, invert != 0);
    if (level == -2) {
        uint64_t histogram[256] = {};
        for (float value : luminance) ++histogram[pictures::levelOfLinear(value)];
        options.threshold = pictures::linearOfLevel(pictures::otsuLevel(histogram));
    }
    const uint32_t bytesPerRow = rowBytes(width);
    picture.rows.resize(size_t{bytesPerRow} * height);
    pictures::HalftoneState halftone = pictures::halftoneBegin(width, options);
    for (uint32_t y = 0; y < height; ++y)
        if (!pictures::halftoneRow(halftone, &luminance[size_t{y} * width], &picture.rows[size_t{y} * bytesPerRow]))
            return fail("not enough memory for the picture");
    picture.width = width;
    picture.height = height;
    return 1;
}

// Writes `rows` (width x height, 1 for black) as `format` (wbmp, xbm, h,
// c, escpos, pbm), a C array in `layout`, for an output named `name` plus
// the format's extension; the bytes are then in webOutput().
EMSCRIPTEN_KEEPALIVE int webWrite(const uint8_t* rows, uint32_t width, uint32_t height, const char* format,
                                  const char* layout, const char* name, int inverted) {
    output.clear();
    pictures::BitmapFormat chosen;
    if (!pictures::formatByName(format, chosen)) return fail(std::string("no format named ") + format);
    if (width == 0 || height == 0) return fail("the picture has no pixels");
    if (chosen == pictures::BitmapFormat::Wbmp) return saveWbmp(rows, width, height) ? 1 : 0;
    pictures::WriterOptions options;
    if (!pictures::cLayoutByName(layout, options.layout)) return fail(std::string("no C layout named ") + layout);
    // A .c file has external names and no include guard, as the tool writes it.
    options.cSource = std::strcmp(format, "c") == 0;
    const char* extension = options.cSource ? ".c" : pictures::extensionOf(chosen);
    options.name = pictures::cIdentifierOf(std::string(name) + extension);
    options.inverted = inverted != 0;
    const std::string problem = pictures::sizeProblem(chosen, options, width, height);
    if (!problem.empty()) return fail(problem);
    const std::string bytes = pictures::writeBitmap(chosen, options, width, height, rows);
    output.assign(bytes.begin(), bytes.end());
    return 1;
}

}  // extern "C"
