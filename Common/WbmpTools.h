// SPDX-License-Identifier: MIT
// The WBMP header writer and its multi-byte integer encoder.
#ifndef WBMP_COMMON_WBMP_TOOLS_H
#define WBMP_COMMON_WBMP_TOOLS_H

#include <stdint.h>

#include "Wbmp.h"

// Writes the header of the save in `state` at the start of its file: two
// zero bytes, then the conversion object's width and height as multi-byte
// integers of at least two bytes each. ResultOk, ErrorNoMemory, ErrorWrite,
// or ErrorBadFormat for a negative width or height (nothing written then).
int32_t writeWbmpHeader(SaveState* state);

// Encodes `value` (0 or more) into a new 14-byte block stored in `*output`,
// which the caller releases; `*count` receives the number of bytes (2 to 5).
// ResultOk, or ErrorNoMemory with nothing left allocated.
int32_t encodeMultiByteInt(int32_t value, uint8_t** output, int32_t* count);

#endif
