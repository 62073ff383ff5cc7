// SPDX-License-Identifier: MIT
// The progress bar on standard error: a batch's files, or the rows of one
// long conversion. It is drawn only on a terminal and never with --quiet.
#ifndef WBMP_TOOL_PROGRESS_H
#define WBMP_TOOL_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wbmptool {

// The rows of one conversion: the converting thread sets `total` once it
// knows the height and `done` after each row; the bar reads both.
struct RowProgress {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> done{0};
};

// True when a progress bar may be drawn: standard error is a terminal and
// the user did not ask for quiet.
bool progressWanted(bool quiet);

// How long a single conversion runs before its bar appears: a second, so
// that quick conversions print nothing; WBMP_PROGRESS_DELAY=MILLISECONDS
// sets it (0 draws the bar from the start).
std::chrono::milliseconds singleConversionDelay();

// Draws "[####......] TEXT" on standard error, ten times a second, from a
// thread of its own. `describe` gives the share done (0 to 1) and the text;
// it runs on that thread, so it may read only atomics. Nothing is drawn
// before `delay` has passed; with a delay of 0 the bar is drawn before the
// constructor returns. stop() (or the destructor) draws the last state and
// ends the line, when the bar was drawn at all.
class ProgressBar {
public:
    using Describe = std::function<void(double& share, std::string& text)>;
    ProgressBar(Describe describe, std::chrono::milliseconds delay);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void stop();

private:
    void run();
    void draw();

    Describe describe_;
    std::chrono::steady_clock::time_point showAt_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool shown_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace wbmptool

#endif
