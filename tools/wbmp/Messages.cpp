#include "Messages.h"

#include <cstring>

#include "HostInterface.h"

namespace wbmptool {

namespace {

std::string withErrno(const char* text, int savedErrno) {
    std::string sentence = text;
    if (savedErrno != 0) sentence += ": " + systemError(savedErrno);
    return sentence;
}

std::string unknownResult(int32_t result) {
    return "the filter failed with result code " + std::to_string(result);
}

}  // namespace

std::string systemError(int error) {
    char buffer[256];
    buffer[0] = '\0';
    // The GNU strerror_r returns the text, which may not be `buffer`.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "unknown error";
}

std::string describeLoadResult(int32_t result, int savedErrno) {
    switch (result) {
    case ErrorRead:
        return "the file ends inside its header or rows";
    case ErrorBadFormat:
        return "not a WBMP image, or its header does not fit the file";
    case ErrorOpenRead:
        return withErrno("cannot open the file", savedErrno);
    case ErrorNoMemory:
        return "not enough memory to read the file";
    case ErrorNoFileName:
        return "no file name was given";
    default:
        return unknownResult(result);
    }
}

std::string describeSaveResult(int32_t result, int savedErrno) {
    switch (result) {
    case ErrorOpenWrite:
        return withErrno("cannot create the file", savedErrno);
    case ErrorWrite:
        return withErrno("cannot write the file", savedErrno);
    case ErrorNoMemory:
        return "not enough memory to write the file";
    case ErrorBitsPerPixel:
        return "only images of 1 bit per pixel can be saved";
    case ErrorBadFormat:
        return "the image is too large for a WBMP file";
    default:
        return unknownResult(result);
    }
}

std::string fileMessage(const std::string& file, const std::string& reason) {
    return file + ": " + reason;
}

}  // namespace wbmptool
