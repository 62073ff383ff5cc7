// SPDX-License-Identifier: MIT
// The tool's side of Png.h: forwards to the PNG support library, which is
// loaded with dlopen on the first PNG read or write (once per process, on
// whichever thread comes first) and stays loaded. A missing or mismatched
// library fails that read or write with a sentence that names it.

#include <cstring>
#include <memory>
#include <string>

#include "FilterLoader.h"
#include "ImageSource.h"
#include "Png.h"
#include "PngModule.h"

#ifndef WBMP_PNG_MODULE_RELATIVE
#define WBMP_PNG_MODULE_RELATIVE "wbmp/libwbmppng.so"
#endif

namespace wbmptool {

namespace {

// The library cuts its sentences to the capacity it is given, so a longer one arrives shortened
// but still terminated.
const size_t kMessageBytes = 512;

struct LoadedModule {
    const WbmpPngModule* table = nullptr;
    std::string error;  // why `table` is null
};

LoadedModule loadModule() {
    LoadedModule loaded;
    loaded.table = loadToolModule<WbmpPngModule>(WBMP_PNG_MODULE_RELATIVE, WBMP_PNG_MODULE_ENTRY, WBMP_PNG_MODULE_VERSION, "PNG", loaded.error);
    return loaded;
}

// The local static is initialised once even when threads race for it; latecomers wait. A failed
// load is kept as well, so later calls report the same sentence without a second attempt.
const LoadedModule& pngModule() {
    static const LoadedModule loaded = loadModule();
    return loaded;
}

// Wraps the library's reader: open has the image size written into this object's own fields, and
// pixels pass through the table straight into the caller's buffer.
class ModulePngSource : public ImageSource {
public:
    explicit ModulePngSource(const WbmpPngModule* table) : table_(table) {}
    ~ModulePngSource() override {
        // After a failed open the reader is null and the library has already closed the file, so
        // nothing is left to release.
        if (reader_ != nullptr) table_->closeReader(reader_);
    }

    bool open(FILE* file, const InputFacts& facts, const ReadLimits& limits, std::string& error) {
        char message[kMessageBytes] = "";
        reader_ = table_->openReader(file, facts.regular ? 1 : 0, facts.size, limits.maxPixels, limits.background,
                                     &width_, &height_,
                                     message, sizeof message);
        if (reader_ == nullptr) error = message;
        return reader_ != nullptr;
    }
    // Even a 1-bit PNG is delivered as luminance, the one form of pixels the table offers.
    bool bilevel() const override { return false; }
    bool readLuminanceSpan(float* out, uint32_t count) override {
        char message[kMessageBytes] = "";
        if (table_->readLuminanceSpan(reader_, out, count, message, sizeof message)) return true;
        error_ = message;
        return false;
    }

private:
    const WbmpPngModule* table_;
    void* reader_ = nullptr;
};

}  // namespace

// Needs no library, so a file's format can be tested without loading one.
bool isPngSignature(const unsigned char* bytes) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

std::unique_ptr<ImageSource> openPng(FILE* file, const InputFacts& facts, const ReadLimits& limits,
                                     std::string& error) {
    const LoadedModule& module = pngModule();
    if (module.table == nullptr) {
        // The promise to take the file over holds on this path too: the library has not seen the
        // file, so it is closed here.
        std::fclose(file);
        error = module.error;
        return nullptr;
    }
    std::unique_ptr<ModulePngSource> source(new ModulePngSource(module.table));
    // From this call on the library owns the file. On failure `source` is destroyed with a null
    // reader, which avoids a second close.
    if (!source->open(file, facts, limits, error)) return nullptr;
    return source;
}

struct PngWriter::State {
    FILE* file = nullptr;
    const WbmpPngModule* table = nullptr;
    void* writer = nullptr;
};

// Keeps the file for begin, which loads the library and hands the file to its writer.
PngWriter::PngWriter(FILE* file) : state_(new State) { state_->file = file; }

PngWriter::~PngWriter() {
    // A writer exists only once begin has set the table, so the table can be used here. The file
    // is left open for its owner.
    if (state_->writer != nullptr) state_->table->destroyWriter(state_->writer);
}

bool PngWriter::begin(uint32_t width, uint32_t height) {
    const LoadedModule& module = pngModule();
    if (module.table == nullptr) {
        error_ = module.error;
        return false;
    }
    // A second begin reuses the writer that the first one created.
    if (state_->writer == nullptr) {
        state_->table = module.table;
        state_->writer = module.table->createWriter(state_->file);
        // createWriter has no message buffer; its null has a single meaning, so the sentence is
        // supplied here.
        if (state_->writer == nullptr) {
            error_ = "not enough memory to write the file";
            return false;
        }
    }
    char message[kMessageBytes] = "";
    if (state_->table->beginImage(state_->writer, width, height, message, sizeof message)) return true;
    error_ = message;
    return false;
}

bool PngWriter::writeRow(const uint8_t* row) {
    char message[kMessageBytes] = "";
    // The writer stays null when begin was not called or could not create it. The table may then
    // be null as well, so this test must come before the call.
    if (state_->writer == nullptr) {
        error_ = "the PNG image was not begun";
        return false;
    }
    if (state_->table->writeRow(state_->writer, row, message, sizeof message)) return true;
    error_ = message;
    return false;
}

bool PngWriter::finish() {
    char message[kMessageBytes] = "";
    if (state_->writer == nullptr) {
        error_ = "the PNG image was not begun";
        return false;
    }
    if (state_->table->finishImage(state_->writer, message, sizeof message)) return true;
    error_ = message;
    return false;
}

}  // namespace wbmptool
