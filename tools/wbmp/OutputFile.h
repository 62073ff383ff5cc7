// Writes an output without damaging what is there: a regular (or missing)
// target is written as a temporary file beside it, which replaces the
// target only when everything succeeded. A target that is not a regular
// file (a device, a pipe, "-" for standard output) is written directly.
#ifndef WBMP_TOOL_OUTPUT_FILE_H
#define WBMP_TOOL_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace wbmptool {

class OutputFile {
public:
    explicit OutputFile(std::string target) : target_(std::move(target)) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& target() const { return target_; }

    // Prepares a file that someone else opens by name (the filter's save):
    // pathToWrite() then names it. False with a reason in `error`.
    bool prepareNamed(std::string& error);
    // Prepares a stream to write to.
    bool openStream(std::string& error);

    const std::string& pathToWrite() const { return writePath_; }
    FILE* stream() const { return stream_; }

    // Flushes, syncs and moves the temporary file over the target. On
    // failure the temporary file is removed and the target left alone.
    bool commit(std::string& error);
    // Gives up: removes the temporary file, if any.
    void discard();

private:
    bool createTemporary(std::string& error);

    std::string target_;
    std::string finalPath_;  // the target, with a symbolic link followed
    std::string writePath_;
    FILE* stream_ = nullptr;
    bool direct_ = false;
    bool temporary_ = false;
    bool keepMode_ = false;
    unsigned keptMode_ = 0;
};

}  // namespace wbmptool

#endif
