// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: the failure report, a reader of the
// fuzz input, the bytes of a row, and a repeatable hash.
#ifndef WBMP_FUZZ_SUPPORT_H
#define WBMP_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A property that must hold for every input. On failure the target prints
// where and what, and aborts, which libFuzzer reports as a crash (and the
// replay program as a failure) with the input that caused it.
#define FUZZ_CHECK(condition, ...)                                                     \
    do {                                                                               \
        if (!(condition)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                                              \
            fprintf(stderr, "\n");                                                     \
            abort();                                                                   \
        }                                                                              \
    } while (0)

namespace fuzz {

// Takes values from the front of the input; past its end every value is 0.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t u16() {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    uint32_t u32() {
        uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }
    // Copies the next bytes; bytes past the input's end are 0.
    void bytes(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = byte();
    }
    size_t remaining() const { return size_ - position_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// The bytes of a row of `width` one-bit pixels: ceil(width / 8).
inline uint32_t bytesForWidth(uint32_t width) {
    return width / 8 + (width % 8 != 0 ? 1 : 0);
}

// FNV-1a: a choice that depends on every byte of the input but not on the
// order in which the fuzzer found it.
inline uint32_t hashBytes(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

}  // namespace fuzz

#endif
