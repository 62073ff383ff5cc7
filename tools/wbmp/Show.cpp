// SPDX-License-Identifier: MIT
#include "Show.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace wbmptool {

namespace {

// White pixels among bits [begin, end) of a row, leftmost pixel in bit 7.
uint64_t whiteBits(const uint8_t* row, uint32_t begin, uint32_t end) {
    uint64_t count = 0;
    uint32_t x = begin;
    for (; x < end && x % 8 != 0; ++x) count += (row[x / 8] >> (7 - x % 8)) & 1;
    for (; x + 8 <= end; x += 8) count += static_cast<unsigned>(__builtin_popcount(row[x / 8]));
    for (; x < end; ++x) count += (row[x / 8] >> (7 - x % 8)) & 1;
    return count;
}

}  // namespace

HalfBlockRenderer::HalfBlockRenderer(uint32_t width, uint32_t /*height: rows are counted as they come*/,
                                     unsigned columns, bool invert, LineSink sink)
    : width_(width), invert_(invert), sink_(std::move(sink)) {
    if (columns == 0) columns = 1;
    scale_ = width_ > columns ? static_cast<double>(width_) / columns : 1.0;
    outWidth_ = static_cast<unsigned>(std::ceil(width_ / scale_));
    if (outWidth_ > columns) outWidth_ = columns;
    if (outWidth_ == 0) outWidth_ = 1;
    // Source column x belongs to preview column min(x / scale, outWidth - 1).
    // The first column of each cell is found from an estimate and then
    // corrected by that very rule, so rounding cannot move a boundary.
    auto cellOf = [this](uint64_t x) {
        const uint64_t c = static_cast<uint64_t>(x / scale_);
        return c < outWidth_ ? c : outWidth_ - 1;
    };
    firstColumn_.assign(outWidth_ + 1, width_);
    firstColumn_[0] = 0;
    for (unsigned c = 1; c < outWidth_; ++c) {
        uint64_t x = static_cast<uint64_t>(c * scale_);
        if (x > width_) x = width_;
        while (x > 0 && cellOf(x - 1) >= c) --x;
        while (x < width_ && cellOf(x) < c) ++x;
        firstColumn_[c] = static_cast<uint32_t>(x);
    }
    inkCount_.assign(outWidth_, 0);
    current_.assign(outWidth_, 0);
}

void HalfBlockRenderer::addRow(const uint8_t* row) {
    const uint32_t band = static_cast<uint32_t>(rowsSeen_ / scale_);
    if (band != band_ && bandRows_ > 0) closeBand();
    band_ = band;
    for (unsigned c = 0; c < outWidth_; ++c) {
        const uint32_t begin = firstColumn_[c];
        const uint32_t end = firstColumn_[c + 1];
        const uint64_t white = whiteBits(row, begin, end);
        inkCount_[c] += invert_ ? white : (end - begin) - white;
    }
    ++bandRows_;
    ++rowsSeen_;
}

void HalfBlockRenderer::closeBand() {
    // A preview pixel is inked when at least half of its pixels are.
    for (unsigned c = 0; c < outWidth_; ++c)
        current_[c] = 2 * inkCount_[c] >= uint64_t{firstColumn_[c + 1] - firstColumn_[c]} * bandRows_ ? 1 : 0;
    std::fill(inkCount_.begin(), inkCount_.end(), 0);
    bandRows_ = 0;
    if (haveTop_) {
        emit(top_, &current_);
        haveTop_ = false;
    } else {
        top_ = current_;
        haveTop_ = true;
    }
}

void HalfBlockRenderer::finish() {
    if (bandRows_ > 0) closeBand();
    if (haveTop_) {
        emit(top_, nullptr);
        haveTop_ = false;
    }
}

void HalfBlockRenderer::emit(const std::vector<uint8_t>& top, const std::vector<uint8_t>* bottom) {
    static const char* const kCells[4] = {" ", "\u2584", "\u2580", "\u2588"};  // none, lower, upper, full
    std::string line;
    line.reserve(outWidth_ * 3);
    for (unsigned c = 0; c < outWidth_; ++c) {
        const int upper = top[c] ? 2 : 0;
        const int lower = bottom != nullptr && (*bottom)[c] ? 1 : 0;
        line += kCells[upper | lower];
    }
    sink_(line);
}

unsigned terminalColumns() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct winsize size;
        if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    }
    return 80;
}

Outcome showFile(const Filter& filter, const std::string& path, unsigned columns, bool invert) {
    std::unique_ptr<HalfBlockRenderer> renderer;
    auto print = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    };
    auto begin = [&](const WbmpInfo& info, std::string&) {
        renderer.reset(new HalfBlockRenderer(info.width, info.height, columns, invert, print));
        return true;
    };
    auto receive = [&](uint32_t, const uint8_t* row, std::string&) {
        renderer->addRow(row);
        return true;
    };
    Outcome outcome = loadWbmp(filter, path, begin, receive, "standard output");
    if (outcome.ok) renderer->finish();
    if (std::fflush(stdout) != 0 && outcome.ok) return Outcome::failure("standard output", "cannot write");
    return outcome;
}

}  // namespace wbmptool
