// SPDX-License-Identifier: MIT
// The WBMP header writer and its multi-byte integer encoder.
#include "WbmpTools.h"

#include <string.h>

#include "HostKernel.h"

namespace {

const char16_t kSourceTag[] = u".\\Common\\WbmpTools";

// Both encoder buffers are this long; a 32-bit value needs at most five.
const int32_t kEncodeBufferBytes = 14;

// Where the header writer finds the size in the host's conversion object.
const int kConversionWidthOffset = 12;
const int kConversionHeightOffset = 16;

int32_t readConversionField(const void* conversion, int offset) {
    int32_t value;
    memcpy(&value, static_cast<const uint8_t*>(conversion) + offset, sizeof value);
    return value;
}

// Encodes one value and writes its bytes with one hostWrite.
int32_t writeHeaderInt(int32_t handle, int32_t value, int32_t* count) {
    uint8_t* output = nullptr;
    int32_t result = encodeMultiByteInt(value, &output, count);
    if (result != ResultOk) return result;
    if (hostWrite(handle, output, *count) != *count) result = ErrorWrite;
    hostFree(output, __LINE__, kSourceTag);
    return result;
}

}  // namespace

int32_t encodeMultiByteInt(int32_t value, uint8_t** output, int32_t* count) {
    *count = 0;
    uint8_t* bytes = static_cast<uint8_t*>(hostAlloc(kEncodeBufferBytes, 1, __LINE__, kSourceTag));
    if (bytes == nullptr) return ErrorNoMemory;
    hostFill(bytes, 0, kEncodeBufferBytes);
    uint8_t* groups = static_cast<uint8_t*>(hostAlloc(kEncodeBufferBytes, 1, __LINE__, kSourceTag));
    if (groups == nullptr) {
        hostFree(bytes, __LINE__, kSourceTag);
        return ErrorNoMemory;
    }
    hostFill(groups, 0, kEncodeBufferBytes);

    // 7-bit groups, least significant first; always at least two, so a
    // value below 128 is written as 0x80 and the value.
    uint32_t rest = static_cast<uint32_t>(value);
    int32_t groupCount = 0;
    groups[groupCount++] = rest & 0x7Fu;
    rest >>= 7;
    while (rest >= 128u) {
        groups[groupCount++] = rest & 0x7Fu;
        rest >>= 7;
    }
    groups[groupCount++] = static_cast<uint8_t>(rest);

    // Most significant first, with the continuation bit on all but the last.
    for (int32_t i = groupCount - 1; i >= 0; --i) {
        bytes[(*count)++] = static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80u : 0u));
    }
    hostFree(groups, __LINE__, kSourceTag);
    *output = bytes;
    return ResultOk;
}

int32_t writeWbmpHeader(SaveState* state) {
    uint8_t zeros[2];
    hostFill(zeros, 0, sizeof zeros);
    int32_t* count = static_cast<int32_t*>(hostAlloc(1, sizeof(int32_t), __LINE__, kSourceTag));
    if (count == nullptr) return ErrorNoMemory;

    const int32_t width = readConversionField(state->conversion, kConversionWidthOffset);
    const int32_t height = readConversionField(state->conversion, kConversionHeightOffset);
    int32_t result = ResultOk;
    if (width < 0 || height < 0) {
        result = ErrorBadFormat;  // no WBMP header holds a negative size
    } else if (hostWrite(state->handle, zeros, sizeof zeros) != static_cast<int32_t>(sizeof zeros)) {
        result = ErrorWrite;
    } else {
        result = writeHeaderInt(state->handle, width, count);
        if (result == ResultOk) result = writeHeaderInt(state->handle, height, count);
    }
    hostFree(count, __LINE__, kSourceTag);
    return result;
}
