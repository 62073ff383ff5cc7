// SPDX-License-Identifier: MIT
// The PNG support library: Png.cpp's reader and writer behind the plain
// table of PngModule.h. Built with its own copy of the tool's image code, in
// a namespace of its own, and exports nothing but the table's entry.
#include "PngModule.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "ImageSource.h"
#include "Png.h"

namespace wbmptool {

namespace {

// The "%s" keeps percent signs in the text from being read as a format, and snprintf terminates
// whatever it has to cut.
void setMessage(char* message, size_t capacity, const std::string& text) {
    if (message != nullptr && capacity > 0) std::snprintf(message, capacity, "%s", text.c_str());
}

const char kNoMemory[] = "not enough memory for the PNG image";

// Rebuilds the C++ structures from plain values. Running out of memory becomes a message and a
// null result, because a C++ exception must not cross into a caller that may use another copy of
// the runtime.
void* openReader(FILE* file, int regular, uint64_t size, uint64_t maxPixels, uint8_t background, uint32_t* width,
                 uint32_t* height, char* message, size_t capacity) {
    try {
        std::string error;
        InputFacts facts;
        facts.regular = regular != 0;
        facts.size = size;
        ReadLimits limits;
        limits.maxPixels = maxPixels;
        limits.background = background;
        std::unique_ptr<ImageSource> source = openPng(file, facts, limits, error);
        if (!source) {
            setMessage(message, capacity, error);
            return nullptr;
        }
        *width = source->width();
        *height = source->height();
        // Ownership passes to the caller as an untyped pointer. It is an ImageSource pointer at
        // this moment, and the other functions must cast it back to exactly that type.
        return source.release();
    } catch (const std::bad_alloc&) {
        setMessage(message, capacity, kNoMemory);
        return nullptr;
    }
}

// The reader has to come from openReader and not yet have been closed.
int readLuminanceSpan(void* reader, float* out, uint32_t count, char* message, size_t capacity) {
    ImageSource* source = static_cast<ImageSource*>(reader);
    try {
        if (source->readLuminanceSpan(out, count)) return 1;
        setMessage(message, capacity, source->error());
    } catch (const std::bad_alloc&) {
        setMessage(message, capacity, kNoMemory);
    }
    return 0;
}

// The destructor is virtual, so the concrete reader behind the base pointer is destroyed whole.
void closeReader(void* reader) { delete static_cast<ImageSource*>(reader); }

void* createWriter(FILE* file) {
    try {
        return new PngWriter(file);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Runs one step of the writer and copies its error out when it fails.
template <typename Step>
int writerStep(void* writer, char* message, size_t capacity, Step step) {
    // Matches the type createWriter returned. The lambdas passed as `step` capture by reference,
    // which holds because they run before this function returns.
    PngWriter* png = static_cast<PngWriter*>(writer);
    try {
        if (step(*png)) return 1;
        setMessage(message, capacity, png->error());
    } catch (const std::bad_alloc&) {
        setMessage(message, capacity, kNoMemory);
    }
    return 0;
}

int beginImage(void* writer, uint32_t width, uint32_t height, char* message, size_t capacity) {
    return writerStep(writer, message, capacity, [&](PngWriter& png) { return png.begin(width, height); });
}

int writeRow(void* writer, const uint8_t* row, char* message, size_t capacity) {
    return writerStep(writer, message, capacity, [&](PngWriter& png) { return png.writeRow(row); });
}

int finishImage(void* writer, char* message, size_t capacity) {
    return writerStep(writer, message, capacity, [&](PngWriter& png) { return png.finish(); });
}

void destroyWriter(void* writer) { delete static_cast<PngWriter*>(writer); }

// The entries are positional and must follow the order of the struct. The compiler does not catch
// every swap: closeReader and destroyWriter have the same type.
const WbmpPngModule kModule = {
    WBMP_PNG_MODULE_VERSION, openReader, readLuminanceSpan, closeReader, createWriter, beginImage, writeRow, finishImage,
    destroyWriter,
};

}  // namespace

}  // namespace wbmptool

// C linkage keeps the name unmangled, so it matches the string in WBMP_PNG_MODULE_ENTRY. The table
// is static and stays valid as long as the library is loaded.
extern "C" __attribute__((visibility("default"))) const WbmpPngModule* wbmpPngModule(void) {
    return &wbmptool::kModule;
}
