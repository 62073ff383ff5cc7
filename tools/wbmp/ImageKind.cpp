// SPDX-License-Identifier: MIT
#include "ImageKind.h"

#include <cstdint>
#include <cstring>

namespace wbmptool {

namespace {

enum class Kind { Unknown, Png, Pnm, Pam, Gif, Jpeg, Bmp, Tiff, Webp, Wbmp, WbmpOtherType, WbmpExtensions };

struct Recognized {
    Kind kind = Kind::Unknown;
    std::string name;   // "a PNG image", "a PGM image"
    unsigned type = 0;  // of a WBMP image
    uint32_t width = 0, height = 0;
};

bool startsWith(const unsigned char* bytes, size_t length, const char* prefix, size_t count) {
    return length >= count && std::memcmp(bytes, prefix, count) == 0;
}

// A WBMP multi-byte integer at `at`, in at most 5 bytes; false when it does
// not end within `length`.
bool readInteger(const unsigned char* bytes, size_t length, size_t& at, uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5 && at < length; ++i) {
        const unsigned char byte = bytes[at++];
        value = value * 128u + (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) return true;
    }
    return false;
}

Recognized recognize(const unsigned char* b, size_t n) {
    Recognized found;
    auto is = [&](Kind kind, const char* name) {
        found.kind = kind;
        found.name = name;
        return found;
    };
    if (startsWith(b, n, "\x89PNG\r\n\x1a\n", 8)) return is(Kind::Png, "a PNG image");
    if (n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
        (b[2] == ' ' || b[2] == '\t' || b[2] == '\n' || b[2] == '\r' || b[2] == '#')) {
        static const char* const names[] = {"a PBM image", "a PGM image", "a PPM image"};
        if (b[1] == '7') return is(Kind::Pam, "a PAM image");
        return is(Kind::Pnm, names[(b[1] - '1') % 3]);
    }
    if (startsWith(b, n, "GIF87a", 6) || startsWith(b, n, "GIF89a", 6)) return is(Kind::Gif, "a GIF image");
    if (startsWith(b, n, "\xff\xd8\xff", 3)) return is(Kind::Jpeg, "a JPEG image");
    if (startsWith(b, n, "BM", 2) && n >= 14) return is(Kind::Bmp, "a BMP image");
    if (startsWith(b, n, "II*\0", 4) || startsWith(b, n, "MM\0*", 4)) return is(Kind::Tiff, "a TIFF image");
    if (startsWith(b, n, "RIFF", 4) && n >= 12 && std::memcmp(b + 8, "WEBP", 4) == 0) return is(Kind::Webp, "a WebP image");
    // WBMP: a type (0 the only one defined), a fixed header byte whose top
    // bit announces extension headers and whose low 5 bits are reserved,
    // then width and height. A small type and a plausible header byte make
    // a WBMP of another type; without extension headers its size must read.
    if (n >= 4 && b[0] < 10 && (b[1] & 0x1F) == 0) {
        found.type = b[0];
        if ((b[1] & 0x80) != 0) return is(Kind::WbmpExtensions, "a WBMP image with extension headers");
        if (b[1] != 0) return found;
        size_t at = 2;
        if (!readInteger(b, n, at, found.width) || !readInteger(b, n, at, found.height)) return found;
        if (b[0] != 0) return is(Kind::WbmpOtherType, "a WBMP image of another type");
        return is(Kind::Wbmp, "a WBMP image");
    }
    return found;
}

}  // namespace

std::string notWbmpReason(const unsigned char* bytes, size_t length) {
    const Recognized found = recognize(bytes, length);
    switch (found.kind) {
    case Kind::Png:
    case Kind::Pnm:
        return "is " + found.name + ", not a WBMP image: 'wbmp encode' converts it";
    case Kind::Pam:
        return "is a PAM image, not a WBMP image: convert it to PBM, PGM or PPM (e.g. with pamtopnm) for "
               "'wbmp encode'";
    case Kind::Gif:
    case Kind::Jpeg:
    case Kind::Bmp:
    case Kind::Tiff:
    case Kind::Webp:
        return "is " + found.name + ", not a WBMP image: 'wbmp encode' converts it";
    case Kind::WbmpOtherType:
        return "is a WBMP image of type " + std::to_string(found.type) + ": only type 0 is read";
    case Kind::WbmpExtensions:
        return "is a WBMP image with extension headers (type " + std::to_string(found.type) +
               "): only type 0 without them is read";
    case Kind::Wbmp:
        // In the words of the verdict that hosts give (WbmpCheck.h).
        if (found.width == 0 || found.height == 0)
            return "its header gives a size of " + std::to_string(found.width) + " x " + std::to_string(found.height) +
                   " pixels";
        return "";
    default:
        return "";
    }
}

std::string notEncodableReason(const unsigned char* bytes, size_t length) {
    const Recognized found = recognize(bytes, length);
    switch (found.kind) {
    case Kind::Wbmp:
    case Kind::WbmpOtherType:
    case Kind::WbmpExtensions:
        return "is " + found.name + " already: encode reads other pictures ('wbmp decode' converts WBMP)";
    default:
        return "";
    }
}

}  // namespace wbmptool
