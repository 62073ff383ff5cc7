// SPDX-License-Identifier: MIT
// Collects the runs of the benchmark program and turns them into one
// Markdown table: per work, the project's median, each peer's median, the
// ratios project/peer and project/floor, the batch scaling and the goals.
#ifndef WBMP_BENCH_TABLE_H
#define WBMP_BENCH_TABLE_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Benchmark names are "<work>/<image>/<who>": work is decode_disk (the
// README's flow: the query and the load each open the file), decode_once (a
// host that opens the file once), decode_mem, encode_disk, encode_mem,
// floor_read, floor_write, floor_memcpy, batch_decode, batch_encode,
// floor_batch_decode, floor_batch_encode, or startup, startup_png and
// startup_show (whole processes of the tool); who is "project", a peer's
// name, "floor", "netpbm" (its wbmptopbm), "jobs:N" for a batch and its
// floor, or a variant without one of the project's optimisations:
// "project-unbuffered" (encode_disk without the kernel's write buffering),
// "shared-runtime" and "linked-png", "linked-show", "linked-vips" (the
// tool's start-up).
std::string benchName(const std::string& work, const std::string& image, const std::string& who);

struct Measured {
    std::vector<double> samples;  // real time per iteration of each repetition, ns
    bool failed = false;
    bool wrongOutput = false;     // timed, but what it produced is wrong
    std::string message;
    double median() const;        // 0 without samples
};

// Prints like Google Benchmark's console reporter, without colour (its
// output goes to a log), and keeps every repetition's time.
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override;
    const Measured* find(const std::string& name) const;
    // Results measured outside Google Benchmark (whole processes).
    void add(const std::string& name, const std::vector<double>& samples);
    void fail(const std::string& name, const std::string& message);
    const std::map<std::string, Measured>& all() const { return results_; }

private:
    std::map<std::string, Measured> results_;
};

struct PeerTitle {
    std::string name;   // as in benchmark names
    std::string title;  // as in the table
};

// The peak memory of one run of the tool.
struct PeakMemory {
    std::string command;  // as shown, "wbmp decode IN.wbmp OUT.pbm"
    long kib = 0;         // maximum resident set size; 0 when the run failed
    std::string why;      // what failed
};

struct TableInput {
    std::vector<std::string> images;        // in table order
    std::vector<PeerTitle> peers;           // present peers
    std::vector<std::string> missingPeers;  // sentences
    std::vector<std::string> notes;         // printed under the table
    std::string batchImage;                 // the batch's name part, or empty
    std::vector<int> batchJobs;
    int batchFiles = 0;
    int cores = 0;
    std::string tempFolder;  // replaced by "<temp>" in failure messages
    std::string startupImage;       // the start-up measure's name part, or empty
    int startupRuns = 0;            // runs of each program
    std::string startupMissing;     // why there is no start-up measure
    std::string peakImage;          // image of the peak-memory runs
    std::vector<PeakMemory> peaks;  // empty: not measured
    std::string peakMissing;        // why there is no peak memory
    // Figures of the previous full run (its RESULTS.md), by benchmark name.
    std::map<std::string, double> previous;
};

// The project's figures in a RESULTS.md that bench/run wrote: the times of
// the main table, of the batches and of the tool as a whole process, by
// benchmark name (ns).
std::map<std::string, double> readPreviousFigures(const std::string& markdown);

std::string makeTable(const TableReporter& results, const TableInput& input);
// Each optimisation that remains, with the figures with it and without it
// from this run, and whether it buys the 10 % that it must.
std::string makeWithAndWithout(const TableReporter& results, const TableInput& input);
// The goals set for the project, each with its figure from this run.
std::string makeGoals(const TableReporter& results, const TableInput& input);
// The table's times as tab-separated columns for the chart: a header line
// ("work", then one title per column), then one line per work with its
// label and a time in µs per column, "-" where there is none.
std::string makeChartData(const TableReporter& results, const TableInput& input);

}  // namespace bench

#endif
