#include "BenchTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace bench {

namespace {

double toNanoseconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond:
        return value;
    case benchmark::kMicrosecond:
        return value * 1e3;
    case benchmark::kMillisecond:
        return value * 1e6;
    case benchmark::kSecond:
        return value * 1e9;
    }
    return value;
}

std::string formatTime(double ns) {
    char text[32];
    if (ns <= 0) return "-";
    if (ns < 1e3)
        snprintf(text, sizeof text, "%.0f ns", ns);
    else if (ns < 1e4)
        snprintf(text, sizeof text, "%.2f µs", ns / 1e3);
    else if (ns < 1e6)
        snprintf(text, sizeof text, "%.1f µs", ns / 1e3);
    else if (ns < 1e7)
        snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else if (ns < 1e9)
        snprintf(text, sizeof text, "%.1f ms", ns / 1e6);
    else
        snprintf(text, sizeof text, "%.2f s", ns / 1e9);
    return text;
}

std::string formatRatio(double ratio) {
    if (!(ratio > 0) || !std::isfinite(ratio)) return "-";
    char text[32];
    snprintf(text, sizeof text, ratio < 0.1 ? "%.2g" : "%.2f", ratio);
    return text;
}

std::string formatRate(double perSecond) {
    char text[32];
    if (perSecond >= 1e6)
        snprintf(text, sizeof text, "%.1f M", perSecond / 1e6);
    else if (perSecond >= 1e3)
        snprintf(text, sizeof text, "%.1f k", perSecond / 1e3);
    else
        snprintf(text, sizeof text, "%.0f", perSecond);
    return text;
}

// Rows per image name "WxH".
double rowsOf(const std::string& image) {
    const size_t x = image.find('x');
    return x == std::string::npos ? 0 : std::atof(image.c_str() + x + 1);
}

struct Cell {
    double ns = 0;
    std::string text;  // time, or why there is none
    size_t samples = 0;
};

Cell cellOf(const TableReporter& results, const std::string& name) {
    Cell cell;
    const Measured* m = results.find(name);
    if (m == nullptr) {
        cell.text = "-";
        return cell;
    }
    if (m->failed) {
        cell.text = "failed";
        return cell;
    }
    cell.ns = m->median();
    cell.samples = m->samples.size();
    cell.text = formatTime(cell.ns);
    if (cell.samples < 3) cell.text += " (" + std::to_string(cell.samples) + "×)";
    return cell;
}

const char* floorWork(const std::string& work) {
    if (work == "decode_disk") return "floor_read";
    if (work == "encode_disk") return "floor_write";
    return "floor_memcpy";
}

const char* floorTitle(const std::string& work) {
    if (work == "decode_disk") return "open+read+close";
    if (work == "encode_disk") return "create+write+close";
    return "memcpy";
}

}  // namespace

std::string benchName(const std::string& work, const std::string& image, const std::string& who) {
    return work + "/" + image + "/" + who;
}

double Measured::median() const {
    if (samples.empty()) return 0;
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.run_type != Run::RT_Iteration) continue;
        Measured& m = results_[run.run_name.function_name];
        if (run.error_occurred) {
            m.failed = true;
            m.message = run.error_message;
            continue;
        }
        m.samples.push_back(toNanoseconds(run.GetAdjustedRealTime(), run.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
}

const Measured* TableReporter::find(const std::string& name) const {
    const auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
}

std::string makeTable(const TableReporter& results, const TableInput& input) {
    std::ostringstream out;
    const char* works[] = {"decode_disk", "decode_mem", "encode_disk", "encode_mem"};

    out << "| Work | Image | Project | Floor | Project/floor |";
    for (const PeerTitle& peer : input.peers) out << " " << peer.title << " | Project/" << peer.title << " |";
    out << "\n|---|---|---:|---:|---:|";
    for (size_t i = 0; i < input.peers.size(); ++i) out << "---:|---:|";
    out << "\n";

    for (const char* work : works) {
        const std::string w = work;
        const bool memoryWork = w == "decode_mem" || w == "encode_mem";
        for (const std::string& image : input.images) {
            // The project's own work in memory where it ran (kernel memory files).
            const bool memory = memoryWork && results.find(benchName(w, image, "project")) == nullptr;
            const std::string projectWork = !memory ? w : w == "decode_mem" ? "decode_disk" : "encode_disk";
            const Cell project = cellOf(results, benchName(projectWork, image, "project"));
            const Cell floor = cellOf(results, benchName(floorWork(w), image, "floor"));
            bool any = results.find(benchName(projectWork, image, "project")) != nullptr;
            for (const PeerTitle& peer : input.peers) any = any || results.find(benchName(w, image, peer.name));
            if (!any) continue;
            out << "| " << w << " | " << image << " | " << project.text << (memory ? " †" : "") << " | "
                << floorTitle(w) << " " << floor.text << " | "
                << (memory ? "-" : formatRatio(project.ns / floor.ns)) << " |";
            for (const PeerTitle& peer : input.peers) {
                const std::string name = benchName(w, image, peer.name);
                const Measured* m = results.find(name);
                Cell cell = cellOf(results, name);
                if (m == nullptr) cell.text = "skipped";
                out << " " << cell.text << " | " << (cell.ns > 0 ? formatRatio(project.ns / cell.ns) : "-") << " |";
            }
            out << "\n";
        }
    }
    out << "\nProject/peer below 1: the project is faster. † the project has no decode or encode in memory (every "
           "byte goes through the host's files); its figure from disk stands there, against the peers' work in "
           "memory.\n";

    // Rows per second where the rows are many.
    for (const std::string& image : input.images) {
        const double rows = rowsOf(image);
        if (rows < 1e5) continue;
        const Cell decode = cellOf(results, benchName("decode_disk", image, "project"));
        const Cell encode = cellOf(results, benchName("encode_disk", image, "project"));
        out << "\n" << image << ": the project decodes " << (decode.ns > 0 ? formatRate(rows / decode.ns * 1e9) : "-")
            << " rows/s and encodes " << (encode.ns > 0 ? formatRate(rows / encode.ns * 1e9) : "-") << " rows/s.";
    }
    out << "\n";

    if (!input.batchImage.empty()) {
        out << "\n| Batch of " << input.batchFiles << " files of " << input.batchImage
            << " (wbmp tool) | Jobs | Time | Files/s | Speed-up | Speed-up/min(jobs, 8) |\n|---|---:|---:|---:|---:|---:|\n";
        for (const char* work : {"batch_decode", "batch_encode"}) {
            double single = 0;
            for (int jobs : input.batchJobs) {
                const Cell cell = cellOf(results, benchName(work, input.batchImage, "jobs:" + std::to_string(jobs)));
                if (jobs == 1) single = cell.ns;
                const double speedup = cell.ns > 0 && single > 0 ? single / cell.ns : 0;
                out << "| " << work << " | " << jobs << " | " << cell.text << " | "
                    << (cell.ns > 0 ? formatRate(input.batchFiles / cell.ns * 1e9) : "-") << " | "
                    << formatRatio(speedup) << " | " << formatRatio(speedup / std::min(jobs, 8)) << " |\n";
            }
        }
    }

    if (!input.missingPeers.empty()) {
        out << "\nMissing peers (not found when the benchmarks were configured):";
        for (const std::string& missing : input.missingPeers) out << " " << missing << ";";
        out << "\n";
    }
    for (const std::string& note : input.notes) out << "\n" << note << "\n";
    bool first = true;
    for (const auto& entry : results.all()) {
        if (!entry.second.failed) continue;
        if (first) out << "\nFailed:\n";
        first = false;
        std::string message = entry.second.message;
        for (size_t at; !input.tempFolder.empty() && (at = message.find(input.tempFolder)) != std::string::npos;)
            message.replace(at, input.tempFolder.size(), "<temp>");
        out << "- " << entry.first << ": " << message << "\n";
    }
    return out.str();
}

// ---- Goals -----------------------------------------------------------------

namespace {

struct GoalRow {
    std::string goal;
    std::string target;
    std::string measured;
    std::string met;  // "yes", "NO", or "-" without figures
};

double medianOf(const TableReporter& results, const std::string& name) {
    const Measured* m = results.find(name);
    return m == nullptr || m->failed ? 0 : m->median();
}

// A ratio that must stay at or below `limit`.
GoalRow ratioGoal(const std::string& goal, double value, double limit) {
    GoalRow row{goal, "≤ " + formatRatio(limit), formatRatio(value), "-"};
    if (value > 0) row.met = value <= limit ? "yes" : "NO";
    return row;
}

// The project's time against the fastest peer at the same work: the
// project is ahead when its time is the smaller.
GoalRow aheadGoal(const TableReporter& results, const TableInput& input, const std::string& work,
                  const std::string& image) {
    const double project = medianOf(results, benchName(work, image, "project"));
    double worst = 0;
    std::string worstPeer;
    for (const PeerTitle& peer : input.peers) {
        const double t = medianOf(results, benchName(work, image, peer.name));
        if (t > 0 && project > 0 && project / t > worst) {
            worst = project / t;
            worstPeer = peer.title;
        }
    }
    GoalRow row{work + " " + image + ": ahead of every peer", "project/fastest peer < 1",
                worst > 0 ? formatRatio(worst) + " (" + worstPeer + ")" : "-", "-"};
    if (worst > 0) row.met = worst < 1 ? "yes" : "NO";
    return row;
}

GoalRow rateGoal(const TableReporter& results, const std::string& work, const std::string& image) {
    const double t = medianOf(results, benchName(work, image, "project"));
    const double rate = t > 0 ? rowsOf(image) / t * 1e9 : 0;
    GoalRow row{work + " " + image + ": rows per second", "≥ 20 M", rate > 0 ? formatRate(rate) : "-", "-"};
    if (rate > 0) row.met = rate >= 20e6 ? "yes" : "NO";
    return row;
}

bool hasImage(const TableInput& input, const std::string& image) {
    return std::find(input.images.begin(), input.images.end(), image) != input.images.end();
}

}  // namespace

std::string makeGoals(const TableReporter& results, const TableInput& input) {
    std::vector<GoalRow> rows;
    auto ratio = [&](const std::string& work, const std::string& image, const std::string& other,
                     const std::string& otherImageWho) {
        const double a = medianOf(results, benchName(work, image, "project"));
        const double b = medianOf(results, benchName(other, image, otherImageWho));
        return a > 0 && b > 0 ? a / b : 0;
    };
    const std::string small = "96x65", big = "16384x16384", tall = "8x4000000", longRow = "4000000x1";
    if (hasImage(input, small)) {
        const double fi = medianOf(results, benchName("decode_disk", small, "freeimage"));
        const double project = medianOf(results, benchName("decode_disk", small, "project"));
        GoalRow row{"decode_disk 96x65: faster than FreeImage", "FreeImage/project ≥ 1.50",
                    fi > 0 && project > 0 ? formatRatio(fi / project) : "-", "-"};
        if (fi > 0 && project > 0) row.met = fi / project >= 1.5 ? "yes" : "NO";
        rows.push_back(row);
        rows.push_back(ratioGoal("decode_disk 96x65: project/open+read+close", ratio("decode_disk", small, "floor_read", "floor"), 2.0));
        rows.push_back(ratioGoal("encode_disk 96x65: project/create+write+close", ratio("encode_disk", small, "floor_write", "floor"), 2.0));
        rows.push_back(aheadGoal(results, input, "encode_disk", small));
    }
    if (hasImage(input, big)) {
        rows.push_back(ratioGoal("decode_disk 16384x16384: project/open+read+close", ratio("decode_disk", big, "floor_read", "floor"), 1.5));
        rows.push_back(ratioGoal("encode_disk 16384x16384: project/create+write+close", ratio("encode_disk", big, "floor_write", "floor"), 2.0));
    }
    if (hasImage(input, tall)) {
        rows.push_back(aheadGoal(results, input, "decode_disk", tall));
        rows.push_back(rateGoal(results, "decode_disk", tall));
        rows.push_back(aheadGoal(results, input, "encode_disk", tall));
        rows.push_back(rateGoal(results, "encode_disk", tall));
    }
    if (hasImage(input, longRow))
        rows.push_back(ratioGoal("decode_disk 4000000x1: project/open+read+close", ratio("decode_disk", longRow, "floor_read", "floor"), 3.0));
    if (!input.batchImage.empty()) {
        for (const char* work : {"batch_decode", "batch_encode"}) {
            const double single = medianOf(results, benchName(work, input.batchImage, "jobs:1"));
            for (int jobs : input.batchJobs) {
                if (jobs == 1) continue;
                const double t = medianOf(results, benchName(work, input.batchImage, "jobs:" + std::to_string(jobs)));
                const double share = t > 0 && single > 0 ? single / t / std::min(jobs, 8) : 0;
                GoalRow row{std::string(work) + " " + std::to_string(jobs) + " jobs: speed-up/min(jobs, 8)", "≥ 0.70",
                            share > 0 ? formatRatio(share) : "-", "-"};
                if (share > 0) row.met = share >= 0.7 ? "yes" : "NO";
                rows.push_back(row);
            }
        }
    }

    std::ostringstream out;
    out << "| Goal | Target | Measured | Met |\n|---|---|---:|---|\n";
    for (const GoalRow& row : rows)
        out << "| " << row.goal << " | " << row.target << " | " << row.measured << " | " << row.met << " |\n";
    return out.str();
}

}  // namespace bench
