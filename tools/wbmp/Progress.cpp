// SPDX-License-Identifier: MIT
#include "Progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace wbmptool {

bool progressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

std::chrono::milliseconds singleConversionDelay() {
    const char* value = std::getenv("WBMP_PROGRESS_DELAY");
    if (value != nullptr && *value != '\0') {
        char* end = nullptr;
        // strtol tells overflow through errno, so it is cleared first. "250" gives 250 ms; "2s",
        // "-1" and an overflowing number fall through to the default.
        errno = 0;
        const long milliseconds = std::strtol(value, &end, 10);
        if (errno == 0 && *end == '\0' && milliseconds >= 0) return std::chrono::milliseconds(milliseconds);
    }
    return std::chrono::milliseconds(1000);
}

ProgressBar::ProgressBar(Describe describe, std::chrono::milliseconds delay)
    : describe_(std::move(describe)), showAt_(std::chrono::steady_clock::now() + delay) {
    // The thread does not exist yet, so shown_ and the drawing need no lock.
    if (delay.count() <= 0) {
        shown_ = true;
        draw();
    }
    thread_ = std::thread([this]() { run(); });
}

ProgressBar::~ProgressBar() { stop(); }

void ProgressBar::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Loops because a wait may wake early. A stop before showAt_ leaves shown_ false, and nothing
    // is printed.
    while (!stop_ && !shown_) {
        if (wake_.wait_until(lock, showAt_) == std::cv_status::timeout && !stop_) shown_ = true;
    }
    while (!stop_) {
        draw();
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (shown_) {
        draw();
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

// stopped_ turns a second call, such as the destructor's, away before a second join. The lock is
// released before the join, because run needs it to wake and leave.
void ProgressBar::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stop_ = true;
        wake_.notify_all();
    }
    thread_.join();
}

void ProgressBar::draw() {
    double share = 0;
    std::string text;
    describe_(share, text);
    // Written this way round, the test also catches NaN.
    if (!(share >= 0)) share = 0;
    if (share > 1) share = 1;
    const int width = 30;
    const int filled = static_cast<int>(share * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    // Redraws in place; the erase code removes the tail of a longer earlier text.
    std::fprintf(stderr, "\r[%s] %s\033[K", bar.c_str(), text.c_str());
    std::fflush(stderr);
}

}  // namespace wbmptool
