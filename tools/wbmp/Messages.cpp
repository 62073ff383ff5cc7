// SPDX-License-Identifier: MIT
#include "Messages.h"

#include <cstdio>
#include <cstring>

#include "HostInterface.h"

namespace wbmptool {

namespace {

// A saved errno of 0 means the system gave no reason, so the text then stands alone without a
// colon.
std::string withErrno(const char* text, int savedErrno) {
    std::string sentence = text;
    if (savedErrno != 0) sentence += ": " + systemError(savedErrno);
    return sentence;
}

std::string unknownResult(int32_t result) {
    return "the filter failed with result code " + std::to_string(result);
}

// strerror_r's text in either of its forms: the GNU one returns the text,
// which may not be `buffer`; the POSIX one (the WebAssembly page's C
// library) fills `buffer` and returns 0.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int failed, const char* buffer) { return failed == 0 ? buffer : nullptr; }

}  // namespace

// The result is copied into a string before returning, because the text may lie in the local
// buffer.
std::string systemError(int error) {
    char buffer[256];
    buffer[0] = '\0';
    // The return type of strerror_r picks the errorText overload at compile time, so the other one
    // stays unused in that build.
    const char* text = errorText(strerror_r(error, buffer, sizeof buffer), buffer);
    return text != nullptr ? text : "unknown error";
}

// savedErrno is used only for a failed open; the other results have fixed sentences.
// ErrorBadFormat means something else here than in describeSaveResult, so the two switches cannot
// be merged.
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

// Returns the sequence's length in bytes, or 0 when it is malformed or cut off by the end of the
// text. After a 0, `point` may hold a partial value and must not be used.
size_t decodeUtf8(const std::string& text, size_t at, uint32_t& point) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 upward would pass U+10FFFF, so none of them may lead.
    size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                                   : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the point goes from 0x2 to 0x82 to 0x20AC.
    point = length == 1 ? first : first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        point = point << 6 | (next & 0x3F);
    }
    // Two-byte overlong forms need no test here, since the lead byte range already excludes them.
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

namespace {

// Whether the byte or sequence at `at` may reach a terminal as it is: its
// length, 0 for a control byte, a C1 control (U+0080 to U+009F) or a byte
// that starts no UTF-8 sequence.
size_t printableLength(const std::string& text, size_t at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) return 0;
    uint32_t point = 0;
    const size_t length = decodeUtf8(text, at, point);
    const bool c1 = length != 0 && point >= 0x80 && point <= 0x9F;
    return c1 ? 0 : length;
}

}  // namespace

std::string quotedName(const std::string& name) {
    bool plain = true;
    // A length of 0 clears `plain`, which ends the loop although `at` does not advance.
    for (size_t at = 0; plain && at < name.size();) {
        const size_t length = printableLength(name, at);
        plain = length != 0;
        at += length;
    }
    // A name of printable characters is returned without quotes, even if it holds a backslash or
    // an apostrophe; those are escaped only inside $'...'.
    if (plain) return name;
    // Control bytes (C0, DEL, C1) and bytes of no UTF-8 character are
    // escaped; every other character stays as it is.
    std::string quoted = "$'";
    for (size_t at = 0; at < name.size();) {
        const unsigned char byte = static_cast<unsigned char>(name[at]);
        const size_t length = printableLength(name, at);
        if (length > 1) {
            quoted.append(name, at, length);
            at += length;
            continue;
        }
        switch (byte) {
        case '\\': quoted += "\\\\"; break;
        case '\'': quoted += "\\'"; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        default:
            // U+009B, stored as C2 9B, gets length 0 at both bytes and becomes \xc2\x9b.
            if (length == 0) {
                static const char hex[] = "0123456789abcdef";
                quoted += "\\x";
                quoted += hex[byte >> 4];
                quoted += hex[byte & 15];
            } else {
                quoted += static_cast<char>(byte);
            }
        }
        // Only one byte is passed, so a valid character right after a bad byte is still recognized
        // and kept whole.
        ++at;
    }
    return quoted + "'";
}

std::string fileMessage(const std::string& file, const std::string& reason) {
    return quotedName(file) + ": " + reason;
}

// The message is an argument and not the format, so a percent sign in a file name is printed as it
// is.
void printWarning(const std::string& message) {
    std::fprintf(stderr, "wbmp: warning: %s\n", message.c_str());
}

}  // namespace wbmptool
