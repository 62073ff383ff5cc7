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

// Runs the programs one after the other, `runs` rounds, and records the
// wall time of every run (ns), times[i] for programs[i]. Taking them by
// turns keeps all measured under the same load; each round runs them in a
// new order. False as soon as a run fails.
bool alternateRuns(const std::vector<std::vector<std::string>>& programs, int runs,
                   std::vector<std::vector<double>>* times);

// A program found on PATH, or empty.
std::string findProgram(const std::string& name);

// Whether one syncfs of the file system holding `fd` puts every file there
// on disk, as the wbmp tool decides it for a batch's groups: ext4, xfs,
// btrfs, f2fs and tmpfs (which has nothing to write).
bool syncfsFlushesEveryFile(int fd);

// The floor of a batch: the file system work of `files` outputs of `bytes`
// into `folder`, on `threads` threads that take the next file by turns, as
// the tool's jobs do: per file one create + write under a temporary name;
// per group of `group` files of a thread (and at its end) the tool's sync
// (one syncfs where that flushes every file, else one fsync per file), one
// rename and close per file and one fsync of the folder. False on any error.
bool writeBatchFloor(const std::string& folder, const std::vector<uint8_t>& bytes, int files, int threads,
                     int group);

}  // namespace bench

#endif
