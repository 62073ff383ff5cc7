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

// Benchmark names are "<work>/<image>/<who>": work is decode_disk,
// decode_mem, encode_disk, encode_mem, floor_read, floor_write, floor_memcpy,
// batch_decode or batch_encode; who is "project", a peer's name, "floor",
// or "jobs:N" for a batch.
std::string benchName(const std::string& work, const std::string& image, const std::string& who);

struct Measured {
    std::vector<double> samples;  // real time per iteration of each repetition, ns
    bool failed = false;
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
    const std::map<std::string, Measured>& all() const { return results_; }

private:
    std::map<std::string, Measured> results_;
};

struct PeerTitle {
    std::string name;   // as in benchmark names
    std::string title;  // as in the table
};

struct TableInput {
    std::vector<std::string> images;        // in table order
    std::vector<PeerTitle> peers;           // present peers
    std::vector<std::string> missingPeers;  // sentences
    std::vector<std::string> notes;         // printed under the table
    std::string batchImage;                 // the batch's name part, or empty
    std::vector<int> batchJobs;
    int batchFiles = 0;
    std::string tempFolder;  // replaced by "<temp>" in failure messages
};

std::string makeTable(const TableReporter& results, const TableInput& input);
// The goals set for the project, each with its figure from this run.
std::string makeGoals(const TableReporter& results, const TableInput& input);

}  // namespace bench

#endif
