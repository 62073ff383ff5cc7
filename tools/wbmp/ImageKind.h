// SPDX-License-Identifier: MIT
// What a file is, told from its first bytes, for the messages of a reader
// that cannot read it: a PNG given to info, a WBMP given to encode.
#ifndef WBMP_TOOL_IMAGE_KIND_H
#define WBMP_TOOL_IMAGE_KIND_H

#include <cstddef>
#include <string>

namespace wbmptool {

// Enough of a file's start for the two functions below.
const size_t kImageKindBytes = 16;

// Why a file that the WBMP filter refuses as not its format is not a WBMP
// image of type 0, when its first bytes tell ("is a PNG image, not a WBMP
// image: 'wbmp encode' converts it"); "" when they do not.
std::string notWbmpReason(const unsigned char* bytes, size_t length);

// Why `encode` does not read a file, when its first bytes tell: a WBMP
// image ("is a WBMP image already: ..."); "" for everything else, which
// the picture library tries.
std::string notEncodableReason(const unsigned char* bytes, size_t length);

}  // namespace wbmptool

#endif
