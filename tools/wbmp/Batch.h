// SPDX-License-Identifier: MIT
// Converts many files on several threads. Each job has its own records; the
// threads share only the next-job and progress counters (atomics) and the
// list of failures (under a mutex).
#ifndef WBMP_TOOL_BATCH_H
#define WBMP_TOOL_BATCH_H

#include <functional>
#include <string>
#include <vector>

#include "Convert.h"

namespace wbmptool {

struct BatchItem {
    std::string input;
    std::string output;
    std::string conflict;  // set when the output name is not this item's alone
};

// One output per input in `folder`: the input's name with its extension
// replaced by `extension` (such as ".wbmp"). An input listed again (the same
// name, or another name of the same file, with the same output) is
// converted once. Two inputs with the same output name: the later ones are
// marked as conflicts and not converted.
std::vector<BatchItem> planBatch(const std::vector<std::string>& inputs, const std::string& folder,
                                 const std::string& extension);

// How many threads a batch runs and how many finished outputs each keeps
// waiting for one sync, within the open-file limit (whose soft value is
// raised to the hard one) and the kernel's handles. `note` explains a
// thread count lowered from `requested`, else stays empty.
struct BatchLimits {
    unsigned jobs = 1;
    size_t groupSize = 1;
    std::string note;
};
BatchLimits batchLimits(unsigned requested, size_t items);

// Runs `convert` on every item with `limits.jobs` threads. Each thread hands
// its finished outputs to a SaveGroup through `convert` (with the item's
// tag) and completes them `limits.groupSize` at a time, so one sync covers
// many files; each output is on disk before it replaces its target. On a
// terminal a progress bar runs on standard error (not when `quiet`); at the
// end every failed file is listed with its reason, after a count of them
// (not when `quiet`). Returns the number of failures.
using BatchConverter = std::function<Outcome(const BatchItem&, SaveGroup& group, size_t tag)>;
size_t runBatch(const std::vector<BatchItem>& items, const BatchLimits& limits, const BatchConverter& convert,
                bool quiet = false);

}  // namespace wbmptool

#endif
