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
// replaced by `extension` (such as ".wbmp"). Two inputs with the same output
// name: the later ones are marked as conflicts and not converted.
std::vector<BatchItem> planBatch(const std::vector<std::string>& inputs, const std::string& folder,
                                 const std::string& extension);

// Runs `convert` on every item with `jobs` threads. On a terminal a progress
// bar runs on standard error; at the end every failed file is listed with
// its reason. Returns the number of failures.
size_t runBatch(const std::vector<BatchItem>& items, unsigned jobs,
                const std::function<Outcome(const BatchItem&)>& convert);

}  // namespace wbmptool

#endif
