// SPDX-License-Identifier: MIT
// The wbmp tool and other programs measured as whole processes: start-up
// time against a peer program, peak memory of one run, and the floor of a
// batch (the file system work that a batch of outputs cannot avoid).
#ifndef WBMP_BENCH_TOOL_H
#define WBMP_BENCH_TOOL_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Runs arguments[0] (a path) with its arguments, standard input and output
// on /dev/null, and waits. True on exit status 0.
bool runProgram(const std::vector<std::string>& arguments);

// The peak memory (maximum resident set size, KiB) of one run of a program,
// through /usr/bin/time (-f %M), which starts it from a small process: a
// child that this large process starts inherits its high-water mark across
// exec. `scratch` is a file for time's report. 0 when the run or time
// failed; `why` then says which.
long peakMemoryOf(const std::vector<std::string>& arguments, const std::string& scratch, std::string* why);

// Runs `first` and `second` one after the other, `runs` times each, and
// records the wall time of every run (ns). Alternating keeps both measured
// under the same load. False as soon as a run fails.
bool alternateRuns(const std::vector<std::string>& first, const std::vector<std::string>& second, int runs,
                   std::vector<double>* firstTimes, std::vector<double>* secondTimes);

// A program found on PATH, or empty.
std::string findProgram(const std::string& name);

// The floor of a batch: for each of `files` outputs, one create + write +
// close of `bytes` under a temporary name in `folder` and one rename onto
// its target there, then one syncfs for the whole batch. False on any error.
bool writeBatchFloor(const std::string& folder, const std::vector<uint8_t>& bytes, int files);

}  // namespace bench

#endif
