// SPDX-License-Identifier: MIT
// What the filter must answer for a given file, worked out from the bytes
// alone in the plainest way, for the fuzz targets to compare against.
#ifndef WBMP_FUZZ_MODEL_H
#define WBMP_FUZZ_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "HostInterface.h"

namespace fuzz {

// A WBMP file's header as both reading calls decode it.
struct ModelHeader {
    int32_t failure = 0;  // 0 when decoded; else ErrorRead or ErrorBadFormat
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t offset = 0;  // header length
    uint64_t reads = 0;   // hostRead calls of the header: the probe, then one per integer byte
};

inline ModelHeader modelHeader(const uint8_t* data, size_t size) {
    static const uint8_t kForeign[14] = {0x00, 0x00, 0x58, 0x69, 0x6F, 0x6E, 0x69,
                                         0x63, 0x73, 0x20, 0x46, 0x1B, 0x7F, 0x00};
    ModelHeader h;
    h.reads = 1;
    const size_t probe = size < 14 ? size : 14;
    if (probe < 4) {
        h.failure = ErrorRead;
        return h;
    }
    if (data[0] != 0 || data[1] != 0 || data[2] == 0 || (data[3] == 0 && data[2] < 0x80) ||
        (probe == 14 && memcmp(data, kForeign, 14) == 0)) {
        h.failure = ErrorBadFormat;
        return h;
    }
    uint64_t at = 2;
    uint32_t values[2];
    for (uint32_t& value : values) {
        value = 0;
        for (;;) {
            h.reads += 1;
            if (at >= size) {
                h.failure = ErrorRead;
                return h;
            }
            const uint8_t byte = data[at++];
            value = value * 128u + (byte & 0x7Fu);
            if (!(byte & 0x80u)) break;
        }
    }
    h.width = values[0];
    h.height = values[1];
    h.offset = at;
    return h;
}

struct ModelInfo {
    int32_t result;
    bool filled;  // FileInfo written
    uint32_t sizeInBytes;
};

// `length` is what the seek to the end reports (-1 when it fails).
inline ModelInfo modelInfo(const ModelHeader& h, int64_t length) {
    if (h.failure != 0) return {h.failure, false, 0};
    const uint64_t stride = (uint64_t{h.width} + 31) / 32 * 4;
    const uint64_t size = stride * h.height;
    // What FileInfo receives: the same in 32-bit arithmetic, low bits kept.
    const uint32_t stride32 = (h.width + 31u) / 32u * 4u;
    const uint32_t size32 = stride32 * h.height;
    ModelInfo info{ErrorBadFormat, true, size32};
    if (h.width == 0 || h.height == 0) return info;
    // Refused when the 32-bit values differ from the exact ones: a stride
    // whose computation wraps (width near 2^32) counts as not fitting even
    // when the exact stride would fit.
    if (stride != stride32 || size != size32) return info;
    uint32_t q = (static_cast<uint32_t>(length) - static_cast<uint32_t>(h.offset)) / h.height;
    q = (q + 3u) & ~3u;
    if (static_cast<uint32_t>(q * h.height) == size32) info.result = ResultOk;
    return info;
}

// A load with a rowCallback that always accepts.
struct ModelLoad {
    int32_t result;
    bool paletteSet;
    int64_t rowBytes;  // valid when paletteSet
    int64_t rows;      // rows handed over
};

inline ModelLoad modelLoad(const ModelHeader& h, int64_t length, int32_t bitmapHeight, bool allocFails) {
    if (h.failure != 0) return {h.failure, false, 0, 0};
    if (h.height == 0 || h.height > INT32_MAX) return {ErrorBadFormat, false, 0, 0};
    const int64_t rowBytes = (length - static_cast<int64_t>(h.offset)) / static_cast<int32_t>(h.height);
    if (length < 0 || rowBytes < 0) return {ErrorBadFormat, false, 0, 0};  // no usable length
    if (bitmapHeight <= 0) return {ResultOk, true, rowBytes, 0};
    if (allocFails) return {ErrorNoMemory, true, rowBytes, 0};
    if (rowBytes == 0) return {ResultOk, true, 0, bitmapHeight};
    const int64_t whole = (length - static_cast<int64_t>(h.offset)) / rowBytes;
    if (whole >= bitmapHeight) return {ResultOk, true, rowBytes, bitmapHeight};
    return {ErrorRead, true, rowBytes, whole};
}

}  // namespace fuzz

#endif
