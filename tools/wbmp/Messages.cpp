// SPDX-License-Identifier: MIT
#include "Messages.h"

#include <cstdio>
#include <cstring>

#include "HostInterface.h"

namespace wbmptool {

namespace {

// A savedErrno of 0 means that no system cause is known, and the sentence then ends without one.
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
    // The std::string is built before `buffer` goes out of scope, so the caller gets a copy of its
    // own wherever the text lay.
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

// Kept apart from describeLoadResult because one code can mean different things: ErrorBadFormat is
// a file that is not WBMP when loading, but an image too large when saving.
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

// The first pass only looks for control bytes; without one the name is returned untouched, even if
// it holds quotes or backslashes. The bytes are taken as unsigned, so those from 0x80 up, as in
// UTF-8 names, count as plain.
std::string quotedName(const std::string& name) {
    bool plain = true;
    for (unsigned char byte : name) plain = plain && byte >= 0x20 && byte != 0x7f;
    if (plain) return name;
    std::string quoted = "$'";
    for (unsigned char byte : name) {
        switch (byte) {
        case '\\': quoted += "\\\\"; break;
        case '\'': quoted += "\\'"; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                static const char hex[] = "0123456789abcdef";
                // Two hex digits, high half first: the escape byte 0x1b gives 1 and 11, so it is
                // written as \x1b.
                quoted += "\\x";
                quoted += hex[byte >> 4];
                quoted += hex[byte & 15];
            } else {
                quoted += static_cast<char>(byte);
            }
        }
    }
    return quoted + "'";
}

std::string fileMessage(const std::string& file, const std::string& reason) {
    return quotedName(file) + ": " + reason;
}

void printWarning(const std::string& message) {
    std::fprintf(stderr, "wbmp: warning: %s\n", message.c_str());
}

}  // namespace wbmptool
