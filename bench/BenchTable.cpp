// SPDX-License-Identifier: MIT
#include "BenchTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace bench {

namespace {

// Turns benchmark results into the Markdown and tab-separated text of the report. TableReporter
// gathers samples under names of the form work/image/who, from benchmark runs through ReportRuns
// and from other measurements through add and fail. makeTable, makeGoals, makeWithAndWithout and
// makeChartData look the same names up again, so a name must be spelled alike where it is recorded
// and where it is read. Times are nanoseconds inside, and 0 stands for no usable figure.
// readPreviousFigures takes figures back out of an earlier table by column position and time
// format, which ties it to makeTable.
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
    // Reached only for a unit the switch does not list; the value then passes through unscaled.
    return value;
}

// Picks unit and decimals by size to keep about three digits: 1234 ns gives "1.23 µs", 12345 ns
// "12.3 µs" and 8530000 ns "8.53 ms". parseTime reads this form back, so a new unit or spacing has
// to be added there too.
std::string formatTime(double ns) {
    char text[32];
    // 0 is the mark for no figure, so it must not appear as a time.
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
    // Written as a negated comparison so that NaN is caught as well. Infinity comes from dividing
    // by a floor that has no figure, so callers need not test the divisor themselves.
    if (!(ratio > 0) || !std::isfinite(ratio)) return "-";
    char text[32];
    // Below 0.1 two significant digits replace two decimals: 0.0123 prints as "0.012", where two
    // decimals would leave "0.01".
    snprintf(text, sizeof text, ratio < 0.1 ? "%.2g" : "%.2f", ratio);
    return text;
}

// Gives only the scaled number, with the unit left to the caller: 80e6 becomes "80.0 M" and 2000
// becomes "2.0 k".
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
    // The number after the first x is the height: "8x4000000" gives 4000000. A name without an x
    // gives 0, which the callers take as too few rows to report.
    const size_t x = image.find('x');
    return x == std::string::npos ? 0 : std::atof(image.c_str() + x + 1);
}

// One table cell. `ns` stays 0 unless there is a usable time, so callers test it before they form
// a ratio and can print `text` in any case.
struct Cell {
    double ns = 0;
    std::string text;  // time, or why there is none
    size_t samples = 0;
};

// Tells three cases apart: a name never recorded gives "-", a failed one "failed", anything else
// its median. A failure wins over samples that were collected before it.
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
    // Fewer than three samples make a weak median, so the count is shown, as in "8.53 ms (1×)".
    // parseTime stops at the space after the unit and so ignores this and the mark below.
    if (cell.samples < 3) cell.text += " (" + std::to_string(cell.samples) + "×)";
    if (m->wrongOutput) cell.text += " ‡";
    return cell;
}

// Maps a kind of work to the raw operation it is measured against. Both file decodes share one
// floor, and any name not listed falls to the memcpy floor, so a new kind of file work needs a
// case here and in floorTitle.
const char* floorWork(const std::string& work) {
    if (work == "decode_disk" || work == "decode_once") return "floor_read";
    if (work == "encode_disk") return "floor_write";
    return "floor_memcpy";
}

// The wording for the floor that floorWork picks; the two must branch alike or the table describes
// another floor than the one it shows.
const char* floorTitle(const std::string& work) {
    if (work == "decode_disk" || work == "decode_once") return "open+read+close into new memory";
    if (work == "encode_disk") return "create+write+close";
    return "memcpy into new memory";
}

// The peers' work beside the project's: a peer reads a file its own way.
std::string peerWork(const std::string& work) {
    return work == "decode_once" ? "decode_disk" : work;
}

}  // namespace

// The one place that builds the key. For example "decode_disk", "96x65" and "project" give
// "decode_disk/96x65/project".
std::string benchName(const std::string& work, const std::string& image, const std::string& who) {
    return work + "/" + image + "/" + who;
}

double Measured::median() const {
    if (samples.empty()) return 0;
    // Sorts a copy, since the method is const and the samples keep the order they were recorded
    // in.
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Called by the benchmark library with finished runs. It files the repetitions under their name
// and then hands the same runs to the console reporter, so the usual output still appears.
void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // With repetitions the library also reports aggregates such as mean and standard
        // deviation. Counting those as samples would distort the median.
        if (run.run_type != Run::RT_Iteration) continue;
        // function_name is the name as registered, without the suffixes the library adds for
        // options, so it matches what benchName builds. The lookup creates the entry on first use,
        // and further repetitions add to it.
        Measured& m = results_[run.run_name.function_name];
        // Only the presence of the counter matters, not its value, and one marked run marks the
        // whole entry.
        if (run.counters.count("wrong_output") != 0) m.wrongOutput = true;
        if (run.error_occurred) {
            m.failed = true;
            m.message = run.error_message;
            // A run that ended in an error has no valid time, so it must not reach the samples.
            continue;
        }
        // The adjusted time is per iteration and in the unit the benchmark chose, so it is
        // converted before it joins samples of other benchmarks.
        m.samples.push_back(toNanoseconds(run.GetAdjustedRealTime(), run.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
}

// Returns a pointer into the stored results, or null for a name never recorded. It does not create
// an entry, so asking for a name cannot make it appear in all().
const Measured* TableReporter::find(const std::string& name) const {
    const auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
}

// For figures measured outside the benchmark library. The samples must already be in nanoseconds
// and are added to any that the name has.
void TableReporter::add(const std::string& name, const std::vector<double>& samples) {
    Measured& m = results_[name];
    m.samples.insert(m.samples.end(), samples.begin(), samples.end());
}

// Samples already stored remain, but cellOf and medianOf ignore them once `failed` is set. A
// second failure replaces the first message.
void TableReporter::fail(const std::string& name, const std::string& message) {
    Measured& m = results_[name];
    m.failed = true;
    m.message = message;
}

std::string makeTable(const TableReporter& results, const TableInput& input) {
    std::ostringstream out;
    const char* works[] = {"decode_disk", "decode_once", "decode_mem", "encode_disk", "encode_mem"};

    out << "| Work | Image | Project | Floor | Project/floor |";
    for (const PeerTitle& peer : input.peers) out << " " << peer.title << " | Project/" << peer.title << " |";
    // The separator must have as many columns as the header: five fixed ones and two for each
    // peer.
    out << "\n|---|---|---:|---:|---:|";
    for (size_t i = 0; i < input.peers.size(); ++i) out << "---:|---:|";
    out << "\n";

    for (const char* work : works) {
        const std::string w = work;
        const bool memory = w == "decode_mem" || w == "encode_mem";
        for (const std::string& image : input.images) {
            const std::string projectName = benchName(w, image, "project");
            Cell project = cellOf(results, projectName);
            const Cell floor = cellOf(results, benchName(floorWork(w), image, "floor"));
            // A row appears if the project or at least one peer has an entry, even a failed one. A
            // floor alone does not make a row.
            bool any = results.find(projectName) != nullptr;
            for (const PeerTitle& peer : input.peers)
                any = any || results.find(benchName(peerWork(w), image, peer.name));
            if (!any) continue;
            // A memory row can exist through its peers alone; the project's cell then says so in
            // words instead of showing "-".
            if (memory && results.find(projectName) == nullptr) project.text = "not measured";
            // The project's time is checked but the floor's is not: a floor of 0 makes the
            // quotient infinite, which formatRatio prints as "-".
            out << "| " << w << " | " << image << " | " << project.text << " | " << floorTitle(w) << " "
                << floor.text << " | " << (project.ns > 0 ? formatRatio(project.ns / floor.ns) : "-") << " |";
            for (const PeerTitle& peer : input.peers) {
                // For decode_once this names the peer's decode_disk, so the same peer times stand
                // beside both project rows.
                const std::string name = benchName(peerWork(w), image, peer.name);
                const Measured* m = results.find(name);
                Cell cell = cellOf(results, name);
                if (m == nullptr) cell.text = "skipped";
                out << " " << cell.text << " | "
                    << (cell.ns > 0 && project.ns > 0 ? formatRatio(project.ns / cell.ns) : "-") << " |";
            }
            out << "\n";
        }
    }
    out << "\ndecode_disk is the README's flow (the query and the load each open the file by name), decode_once a "
           "host that opens the file once and names its descriptor for both; beside it the peers' decode_disk. "
           "The decode floors take new memory for each call (malloc, read or memcpy, free), as a decoder's new "
           "image does.\n";
    out << "\nProject/peer below 1: the project is faster.";
    bool wrong = false;
    // Looks through all entries because the mark can come from any of them; the legend is printed
    // only when a mark exists.
    for (const auto& entry : results.all()) wrong = wrong || entry.second.wrongOutput;
    if (wrong) out << " ‡ the peer's output is not a WBMP of the image (see the notes): its time stands.";
    out << "\n";

    // Rows per second where the rows are many.
    for (const std::string& image : input.images) {
        const double rows = rowsOf(image);
        // Keeps out images where the fixed cost per file hides the cost per row: 16384x16384 has
        // 16384 rows and is skipped, 8x4000000 is reported.
        if (rows < 1e5) continue;
        const Cell decode = cellOf(results, benchName("decode_disk", image, "project"));
        const Cell encode = cellOf(results, benchName("encode_disk", image, "project"));
        // Rows per nanosecond times 1e9 is rows per second: 4000000 rows in 50 ms give "80.0 M".
        out << "\n" << image << ": the project decodes " << (decode.ns > 0 ? formatRate(rows / decode.ns * 1e9) : "-")
            << " rows/s and encodes " << (encode.ns > 0 ? formatRate(rows / encode.ns * 1e9) : "-") << " rows/s.";
    }
    out << "\n";

    if (!input.batchImage.empty()) {
        // readPreviousFigures finds this header by its "Batch of" and " files of " and takes the
        // word after them as the image, so the wording cannot change on one side only.
        out << "\n| Batch of " << input.batchFiles << " files of " << input.batchImage
            << " (wbmp tool) | Jobs | Time | Files/s | Speed-up | Floor, same threads | Floor files/s | Time/floor |\n"
               "|---|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const std::string work : {"batch_decode", "batch_encode"}) {
            double single = 0;
            for (int jobs : input.batchJobs) {
                const std::string who = "jobs:" + std::to_string(jobs);
                const Cell cell = cellOf(results, benchName(work, input.batchImage, who));
                const Cell floor = cellOf(results, benchName("floor_" + work, input.batchImage, who));
                // The speed-up is measured against the one-job row, so 1 has to come before the
                // other counts in batchJobs; rows ahead of it show "-".
                if (jobs == 1) single = cell.ns;
                const double speedup = cell.ns > 0 && single > 0 ? single / cell.ns : 0;
                // The time is for the whole batch, not one file: 1000 files in 0.5 s are 2000
                // files/s, shown as "2.0 k". The last ratio sets it against a floor with as many
                // threads.
                out << "| " << work << " | " << jobs << " | " << cell.text << " | "
                    << (cell.ns > 0 ? formatRate(input.batchFiles / cell.ns * 1e9) : "-") << " | "
                    << formatRatio(speedup) << " | " << floor.text << " | "
                    << (floor.ns > 0 ? formatRate(input.batchFiles / floor.ns * 1e9) : "-") << " | "
                    << (cell.ns > 0 && floor.ns > 0 ? formatRatio(cell.ns / floor.ns) : "-") << " |\n";
            }
        }
        out << "\nEvery output of a batch is on disk before it replaces its target. The floor of a batch writes the "
               "same bytes into one folder on as many threads as the batch has jobs, each taking the next file: per "
               "file one create + write under a temporary name; per group of 64 files of a thread the tool's sync "
               "(one syncfs on ext4, xfs, btrfs, f2fs and tmpfs, else one fsync per file), then one rename and "
               "close per file and one fsync of the folder.\n";
    }

    out << "\n| The wbmp tool as a whole process | Project | Peer | Project/peer |\n|---|---:|---:|---:|\n";
    if (!input.startupImage.empty()) {
        // Both sides are whole processes, so their figures include start-up, and a missing side
        // leaves "-" in the ratio.
        const Cell project = cellOf(results, benchName("startup", input.startupImage, "project"));
        const Cell netpbm = cellOf(results, benchName("startup", input.startupImage, "netpbm"));
        out << "| `wbmp decode " << input.startupImage << ".wbmp -` against `wbmptopbm " << input.startupImage
            << ".wbmp`, median of " << input.startupRuns << " runs each | " << project.text << " | " << netpbm.text
            << " | " << (project.ns > 0 && netpbm.ns > 0 ? formatRatio(project.ns / netpbm.ns) : "-") << " |\n";
    } else {
        out << "| start-up: " << input.startupMissing << " | - | - | - |\n";
    }
    if (!input.peaks.empty()) {
        for (const PeakMemory& peak : input.peaks) {
            char text[32];
            // The peak is in KiB. The text is formatted before the test, but the row uses it only
            // for a peak above 0 and otherwise prints the reason.
            snprintf(text, sizeof text, "%.1f MiB", peak.kib / 1024.0);
            out << "| peak memory (maximum resident set size) of `" << peak.command << "`, " << input.peakImage
                << " | " << (peak.kib > 0 ? text : peak.why.c_str()) << " | - | - |\n";
        }
    } else {
        out << "| peak memory: " << input.peakMissing << " | - | - | - |\n";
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
        // Puts a short placeholder in place of the temporary folder's path, wherever the message
        // has it. The empty test is needed because find matches an empty string at position 0 each
        // time and the loop would not end.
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
    std::string met;  // "yes", "NO" with the shortfall, or why there is no figure
};

// Gives 0 both for a name never recorded and for a failed one, so a failure can never count as a
// fast time in a goal. cellOf keeps the two cases apart for display.
double medianOf(const TableReporter& results, const std::string& name) {
    const Measured* m = results.find(name);
    return m == nullptr || m->failed ? 0 : m->median();
}

// Takes a fraction: 0.2 gives "20 %".
std::string percent(double fraction) {
    char text[32];
    snprintf(text, sizeof text, "%.0f %%", fraction * 100);
    return text;
}

// A figure that must stay at or below `limit` (a time ratio: smaller is
// better). `strict`: below, not equal.
GoalRow atMost(const std::string& goal, double value, double limit, const std::string& what, bool strict = false,
               const std::string& missing = "not measured") {
    // `missing` goes into the last column first and stays there unless there is a figure, so a
    // goal without a measurement reads as neither met nor missed.
    GoalRow row{goal, what + (strict ? " < " : " ≤ ") + formatRatio(limit), formatRatio(value), missing};
    if (value > 0) {
        // Judged on the exact value, not the printed one: 1.504 against 1.5 shows as 1.50 and is
        // still over. A value of 1.8 against 1.5 gives "NO, 20 % over".
        const bool met = strict ? value < limit : value <= limit;
        row.met = met ? "yes" : "NO, " + percent(value / limit - 1) + " over";
    }
    return row;
}

// A figure that must reach at least `limit` (a rate or a speed-up: larger is
// better), printed by `format`.
GoalRow atLeast(const std::string& goal, double value, double limit, const std::string& what,
                std::string (*format)(double), const std::string& missing = "not measured") {
    // The same formatter prints target and figure, so both carry the same unit. `missing` is kept
    // as in atMost when the value is 0.
    GoalRow row{goal, what + " ≥ " + format(limit), value > 0 ? format(value) : "-", missing};
    // The shortfall is a share of the limit: 2.4 against 3 gives "NO, 20 % short".
    if (value > 0) row.met = value >= limit ? "yes" : "NO, " + percent(1 - value / limit) + " short";
    return row;
}

// A plain function, because atLeast takes its formatter as a function pointer with one argument.
std::string formatRateRows(double perSecond) { return formatRate(perSecond) + " rows/s"; }

// The goals name fixed images; this test leaves out the goals of an image that the run did not
// include.
bool hasImage(const TableInput& input, const std::string& image) {
    return std::find(input.images.begin(), input.images.end(), image) != input.images.end();
}

// Tells a peer that was built but has no figure from one that is absent, which decides the reason
// a goal row gives.
bool hasPeer(const TableInput& input, const std::string& name) {
    for (const PeerTitle& peer : input.peers)
        if (peer.name == name) return true;
    return false;
}

// Falls back to the short name when the peer is not in the input, so goal rows can name absent
// peers too.
std::string peerTitle(const TableInput& input, const std::string& name) {
    for (const PeerTitle& peer : input.peers)
        if (peer.name == name) return peer.title;
    return name;
}

// For display only. Lookups need the plain x, so the result must not go into benchName.
std::string pretty(const std::string& image) {
    std::string text = image;
    const size_t x = text.find('x');
    if (x != std::string::npos) text.replace(x, 1, "×");
    return text;
}

}  // namespace

std::string makeGoals(const TableReporter& results, const TableInput& input) {
    std::vector<GoalRow> rows;
    // Shorthand for a median by its three name parts, 0 if there is none or it failed.
    auto t = [&](const std::string& work, const std::string& image, const std::string& who) {
        return medianOf(results, benchName(work, image, who));
    };
    // Gives 0 unless both figures exist, which atMost and atLeast then report with their reason
    // instead of dividing by 0.
    auto over = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0; };
    const std::string small = "96x65", big = "16384x16384", tall = "8x4000000";
    const std::string peerMissing = "peer not built";

    if (hasImage(input, small)) {
        rows.push_back(atMost("decode " + pretty(small) + ", file opened once",
                              over(t("decode_once", small, "project"), t("floor_read", small, "floor")), 1.5,
                              "project/open+read+close into new memory"));
        // Peer over project here, so larger is better and the goal is a minimum. The peer's figure
        // is its decode_disk, the counterpart peerWork also uses for decode_once.
        rows.push_back(atLeast("decode " + pretty(small) + ", file opened once",
                               over(t("decode_disk", small, "freeimage"), t("decode_once", small, "project")), 3,
                               "FreeImage/project", formatRatio,
                               hasPeer(input, "freeimage") ? "not measured" : peerMissing));
        rows.push_back(atMost("decode " + pretty(small) + ", the README's two opens",
                              over(t("decode_disk", small, "project"), t("floor_read", small, "floor")), 2.5,
                              "project/open+read+close into new memory"));
    }
    if (hasImage(input, big)) {
        rows.push_back(atMost("decode " + pretty(big) + " from a file",
                              over(t("decode_disk", big, "project"), t("floor_read", big, "floor")), 1.3,
                              "project/read into new memory"));
        rows.push_back(atMost("encode " + pretty(big) + " to a file",
                              over(t("encode_disk", big, "project"), t("floor_write", big, "floor")), 1.5,
                              "project/write floor"));
    }
    if (hasImage(input, tall)) {
        // Turned into a rate for atLeast: 4000000 rows in 40 ms are 100 M rows/s, above the 80 M
        // asked for, which equals 50 ms.
        const double d = t("decode_disk", tall, "project");
        rows.push_back(atLeast("decode " + pretty(tall) + " from a file", d > 0 ? rowsOf(tall) / d * 1e9 : 0, 80e6,
                               "project", formatRateRows));
        const double e = t("encode_disk", tall, "project");
        rows.push_back(atLeast("encode " + pretty(tall) + " to a file", e > 0 ? rowsOf(tall) / e * 1e9 : 0, 80e6,
                               "project", formatRateRows));
    }
    if (hasImage(input, small)) {
        rows.push_back(atMost("encode " + pretty(small) + " to a file", over(t("encode_disk", small, "project"),
                                                                        t("floor_write", small, "floor")),
                              1.5, "project/create+write+close"));
        // Strict: a tie with FreeImage is not enough. The same work has a second goal, above,
        // against the floor.
        GoalRow row = atMost("encode " + pretty(small) + " to a file",
                             over(t("encode_disk", small, "project"), t("encode_disk", small, "freeimage")), 1,
                             "project/FreeImage", true, hasPeer(input, "freeimage") ? "not measured" : peerMissing);
        const Measured* m = results.find(benchName("encode_disk", small, "freeimage"));
        // Added after the row was judged, so the mark only qualifies the figure and leaves the
        // verdict alone.
        if (m != nullptr && m->wrongOutput) row.measured += " ‡";
        rows.push_back(row);
    }
    if (!input.batchImage.empty()) {
        const std::string files = std::to_string(input.batchFiles) + " files of " + pretty(input.batchImage);
        for (const std::string work : {"batch_decode", "batch_encode"}) {
            const std::string what = std::string(work == "batch_decode" ? "batch decode, " : "batch encode, ") + files;
            for (int jobs : input.batchJobs) {
                // Counts above 8 appear in the table but carry no goal.
                if (jobs > 8) continue;
                const std::string who = "jobs:" + std::to_string(jobs);
                // Used only if there is no figure: more jobs than cores is given as the reason
                // when the core count is known, that is above 0. A figure that exists is judged in
                // either case.
                const std::string missing = input.cores > 0 && jobs > input.cores
                                                ? "more jobs than the " + std::to_string(input.cores) + " cores"
                                                : "not measured";
                // One job may take twice its floor, several jobs 1.5 times. The floor has the same
                // number of threads, so the goal is about overhead and not about how well the disk
                // scales.
                rows.push_back(atMost(what + ", " + std::to_string(jobs) + (jobs == 1 ? " job" : " jobs"),
                                      over(t(work, input.batchImage, who), t("floor_" + work, input.batchImage, who)),
                                      jobs == 1 ? 2 : 1.5,
                                      jobs == 1 ? "time/floor" : "time/floor on " + std::to_string(jobs) + " threads",
                                      false, missing));
            }
        }
    }
    for (const std::string work : {"decode_mem", "encode_mem"}) {
        for (const std::string& image : {small, big}) {
            if (!hasImage(input, image)) continue;
            // Without a project figure there is nothing to compare, so the row says "not measured"
            // even if the peer is absent as well.
            const bool measured = results.find(benchName(work, image, "project")) != nullptr;
            for (const std::string peer : {"freeimage", "libgd"}) {
                const std::string missing =
                    !measured || hasPeer(input, peer) ? "not measured" : peerMissing;
                // One row for each pairing of work, image and peer, and the project has to be
                // strictly faster.
                GoalRow row = atMost(std::string(work == "decode_mem" ? "decode " : "encode ") + pretty(image) +
                                         (work == "decode_mem" ? " from memory" : " to memory"),
                                     over(t(work, image, "project"), t(work, image, peer)), 1,
                                     "project/" + peerTitle(input, peer), true, missing);
                const Measured* m = results.find(benchName(work, image, peer));
                if (m != nullptr && m->wrongOutput) row.measured += " ‡";
                rows.push_back(row);
            }
        }
    }
    if (!input.startupImage.empty())
        rows.push_back(atMost("`wbmp decode " + input.startupImage + ".wbmp -` as a whole process",
                              over(t("startup", input.startupImage, "project"), t("startup", input.startupImage, "netpbm")),
                              1, "project/wbmptopbm"));
    else
        rows.push_back(GoalRow{"`wbmp decode small.wbmp -` as a whole process", "project/wbmptopbm ≤ 1", "-",
                               input.startupMissing});
    if (!input.peaks.empty()) {
        for (const PeakMemory& peak : input.peaks) {
            char text[32];
            snprintf(text, sizeof text, "%.1f MiB", peak.kib / 1024.0);
            // Starts with the reason for a missing peak in the last column; the lines below
            // replace it when there is a figure.
            GoalRow row{"peak memory of `" + peak.command + "`, " + pretty(input.peakImage), "< 16 MiB",
                        peak.kib > 0 ? text : "-", peak.why};
            // Compares KiB with 16 MiB, which is 16384 KiB, and equality misses the goal. A peak
            // of 20480 KiB gives "NO, 25 % over".
            if (peak.kib > 0)
                row.met = peak.kib < 16 * 1024 ? "yes" : "NO, " + percent(peak.kib / (16.0 * 1024) - 1) + " over";
            rows.push_back(row);
        }
    } else {
        rows.push_back(GoalRow{"peak memory of the tool, 16384×16384", "< 16 MiB", "-", input.peakMissing});
    }

    // Against the previous full run: the worst of the project's figures.
    std::vector<std::pair<double, std::string>> worse;
    double worst = 0;
    std::string worstName;
    // The keys of `previous` are full benchmark names, looked up as they stand in the new results.
    for (const auto& entry : input.previous) {
        const double now = medianOf(results, entry.first);
        // A figure missing from either run cannot be compared and has no part in the verdict; the
        // table below still lists it.
        if (now <= 0 || entry.second <= 0) continue;
        const double ratio = now / entry.second;
        if (ratio > worst) {
            worst = ratio;
            worstName = entry.first;
        }
        // The same limit as the goal below, so this list has entries exactly when the worst ratio
        // is over it.
        if (ratio > 1.1) worse.push_back({ratio, entry.first});
    }
    if (input.previous.empty()) {
        rows.push_back(GoalRow{"no figure more than 10 % worse than in the previous RESULTS.md",
                               "now/previous ≤ 1.10", "-", "no previous figures"});
    } else {
        // The worst ratio alone decides: if it is within the limit, all the others are too.
        GoalRow row = atMost("no figure more than 10 % worse than in the previous RESULTS.md", worst, 1.1,
                             "now/previous");
        // Names the figure behind the ratio, for example "1.24 (decode_mem/96x65/project)".
        row.measured = formatRatio(worst) + " (" + worstName + ")";
        // Replaces the percentage from atMost with the number of figures over the limit.
        if (!worse.empty()) row.met = "NO, " + std::to_string(worse.size()) + " figures over (see the table above)";
        rows.push_back(row);
    }

    std::ostringstream out;
    if (!input.previous.empty()) {
        // Written before the goals, which the verdict above relies on when it points to the table
        // above.
        out << "The project's figures against the previous RESULTS.md (the figures of both runs; now/previous "
               "above 1: slower now):\n\n| Figure | Previous | Now | Now/previous |\n|---|---:|---:|---:|\n";
        for (const auto& entry : input.previous) {
            // 0 if this run has no figure: the time and the ratio then show "-", and the mark for
            // slower figures stays off.
            const double now = medianOf(results, entry.first);
            out << "| " << entry.first << " | " << formatTime(entry.second) << " | " << formatTime(now) << " | "
                << (now > 0 ? formatRatio(now / entry.second) : "-") << (now / entry.second > 1.1 ? " ✗" : "")
                << " |\n";
        }
        out << "\n";
    }
    out << "| Goal | Target | Measured | Met |\n|---|---|---:|---|\n";
    for (const GoalRow& row : rows)
        out << "| " << row.goal << " | " << row.target << " | " << row.measured << " | " << row.met << " |\n";
    return out.str();
}

// ---- The previous run -------------------------------------------------------

namespace {

// Splits a Markdown table row and trims the spaces: "| a | b |" gives "a" and "b". The scan starts
// after the leading bar, and text behind the last bar is dropped. A bar inside a cell would split
// it, as escapes are not handled.
std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    size_t at = 1;
    while (at < line.size()) {
        size_t end = line.find('|', at);
        if (end == std::string::npos) break;
        std::string cell = line.substr(at, end - at);
        while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        cells.push_back(cell);
        at = end + 1;
    }
    return cells;
}

// "10.9 µs", "8.53 ms (1×)", "45.3 ms ‡" in ns; 0 for anything else.
double parseTime(const std::string& text) {
    char* end = nullptr;
    // Reads the number and leaves `end` at the first character behind it; if nothing was read, as
    // for "failed" or "-", `end` is still at the start.
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || value <= 0) return 0;
    const std::string rest = end;
    if (rest.empty() || rest[0] != ' ') return 0;
    // The unit ends at the next space or at the end of the text. In "8.53 ms (1×)" the rest is "
    // ms (1×)", the space after the unit is at 3, and two characters from 1 give "ms".
    const std::string unit = rest.substr(1, rest.find(' ', 1) - 1);
    if (unit == "ns") return value;
    if (unit == "µs") return value * 1e3;
    if (unit == "ms") return value * 1e6;
    if (unit == "s") return value * 1e9;
    return 0;
}

}  // namespace

// Goes through the lines once, remembers the image of the last batch header, and stores figures
// under the names benchName would build, so makeGoals can look them up directly. The values have
// only the precision they were printed with: 10.9 µs comes back as 10900 ns.
std::map<std::string, double> readPreviousFigures(const std::string& markdown) {
    std::map<std::string, double> figures;
    std::istringstream lines(markdown);
    std::string line;
    std::string batchImage;
    const std::string works[] = {"decode_disk", "decode_once", "decode_mem", "encode_disk", "encode_mem"};
    while (std::getline(lines, line)) {
        // Passes over prose and separator lines, which start with "|---".
        if (line.compare(0, 2, "| ") != 0) continue;
        const std::vector<std::string> cells = cellsOf(line);
        if (cells.size() < 3) continue;
        const std::string batchHeader = "Batch of ";
        if (cells[0].compare(0, batchHeader.size(), batchHeader) == 0) {
            const size_t of = cells[0].find(" files of ");
            // The literal has 10 characters, so the image starts at of + 10 and runs to the next
            // space: "Batch of 500 files of 96x65 (wbmp tool)" gives "96x65".
            batchImage = of == std::string::npos ? "" : cells[0].substr(of + 10, cells[0].find(' ', of + 10) - of - 10);
            continue;
        }
        // The first cell must be exactly a kind of work, so rows that begin with a full name such
        // as "decode_disk/96x65/project" are not taken.
        if (std::find(std::begin(works), std::end(works), cells[0]) != std::end(works)) {
            // The third column is the project's time in makeTable. A column put before it there
            // would make this read the wrong figure without an error.
            const double ns = parseTime(cells[2]);
            if (ns > 0) figures[benchName(cells[0], cells[1], "project")] = ns;
        } else if ((cells[0] == "batch_decode" || cells[0] == "batch_encode") && !batchImage.empty()) {
            const double ns = parseTime(cells[2]);
            // Batch rows carry the job count, not the image, in their second cell, so the image
            // comes from the header above them. This column is the batch time.
            if (ns > 0) figures[benchName(cells[0], batchImage, "jobs:" + cells[1])] = ns;
        } else if (cells[0].compare(0, 14, "`wbmp decode ") == 0 && cells[0].find("` against") != std::string::npos) {
            const std::string image = cells[0].substr(13, cells[0].find(".wbmp") - 13);
            const double ns = parseTime(cells[1]);
            if (ns > 0) figures[benchName("startup", image, "project")] = ns;
        }
    }
    return figures;
}

// ---- With and without ------------------------------------------------------

std::string makeWithAndWithout(const TableReporter& results, const TableInput& input) {
    // What the report shows and the two result names to compare: with the optimisation and without
    // it.
    struct Figure {
        std::string shown;
        std::string with;
        std::string without;
    };
    // An optimisation may have several figures; its verdict rests on the best of them.
    struct Optimisation {
        std::string name;
        std::vector<Figure> figures;
    };
    std::vector<Optimisation> list;
    Optimisation buffering{"write buffering in the kernel (a save inside a write report)", {}};
    for (const std::string& image : input.images)
        buffering.figures.push_back({"encode " + pretty(image) + " to a file (benchmark)",
                                     benchName("encode_disk", image, "project"),
                                     benchName("encode_disk", image, "project-unbuffered")});
    // Listed even if nothing was measured, since its figures depend only on the images. The ones
    // below need a start-up image.
    list.push_back(buffering);
    if (!input.startupImage.empty()) {
        const std::string& image = input.startupImage;
        const std::string runs = ", whole process, median of " + std::to_string(input.startupRuns) + " runs";
        // The figure with the optimisation is the ordinary "project" start-up, shared by the
        // entries below; each has its own build for the side without.
        list.push_back({"the tool with the kernel and the C++ runtime linked in (static)",
                        {{"`wbmp decode " + image + ".wbmp -`" + runs, benchName("startup", image, "project"),
                          benchName("startup", image, "shared-runtime")}}});
        // Two figures: one command that asks for no PNG and one that does, so the table shows both
        // where the module is left alone and where it is used.
        list.push_back({"PNG as a module loaded on first use",
                        {{"`wbmp decode " + image + ".wbmp -`" + runs, benchName("startup", image, "project"),
                          benchName("startup", image, "linked-png")},
                         {"`wbmp decode --format png " + image + ".wbmp -`" + runs,
                          benchName("startup_png", image, "project"), benchName("startup_png", image, "linked-png")}}});
        list.push_back({"`show` (libchafa) as a module loaded on first use",
                        {{"`wbmp decode " + image + ".wbmp -`" + runs, benchName("startup", image, "project"),
                          benchName("startup", image, "linked-show")},
                         {"`wbmp show " + image + ".wbmp >/dev/null`" + runs, benchName("startup_show", image, "project"),
                          benchName("startup_show", image, "linked-show")}}});
        list.push_back({"libvips as a module loaded on first use",
                        {{"`wbmp decode " + image + ".wbmp -`" + runs, benchName("startup", image, "project"),
                          benchName("startup", image, "linked-vips")}}});
    }

    std::ostringstream out;
    out << "| Optimisation | Figure | With | Without | Without/with |\n|---|---|---:|---:|---:|\n";
    std::vector<std::string> verdicts;
    for (const Optimisation& o : list) {
        double best = 0;
        std::string bestShown;
        for (const Figure& f : o.figures) {
            const Cell with = cellOf(results, f.with);
            const Cell without = cellOf(results, f.without);
            // The time without over the time with: 12 ms against 10 ms gives 1.20. If either is
            // missing the ratio is 0, which prints as "-" and never becomes the best.
            const double ratio = with.ns > 0 && without.ns > 0 ? without.ns / with.ns : 0;
            if (ratio > best) {
                best = ratio;
                bestShown = f.shown;
            }
            out << "| " << o.name << " | " << f.shown << " | " << with.text << " | " << without.text << " | "
                << formatRatio(ratio) << " |\n";
        }
        // No figure had both sides, so there is no ground for a verdict either way.
        if (best <= 0)
            verdicts.push_back(o.name + ": not measured in this run.");
        else
            verdicts.push_back(o.name + ": at best " + percent(best - 1) + " (" + bestShown + "): " +
                               (best >= 1.1 ? "it stays." : "less than 10 %, it goes."));
    }
    out << "\nWithout/with above 1: the optimisation makes the figure faster. It stays if it buys at least 10 % on "
           "one figure a user sees.\n\n";
    for (const std::string& verdict : verdicts) out << "- " << verdict << "\n";
    return out.str();
}

// ---- Chart -----------------------------------------------------------------

std::string makeChartData(const TableReporter& results, const TableInput& input) {
    struct Column {
        std::string title;
        std::string who;  // "project", "floor", a peer's name or "netpbm"
    };
    // The order here is the column order of the header and of every row, so each row has to write
    // one value or "-" per column.
    std::vector<Column> columns = {{"Project", "project"}, {"Floor (file I/O; memcpy in memory)", "floor"}};
    for (const PeerTitle& peer : input.peers) columns.push_back({peer.title, peer.name});
    if (!input.startupImage.empty()) columns.push_back({"netpbm wbmptopbm", "netpbm"});

    std::ostringstream out;
    out << "work";
    for (const Column& column : columns) out << "\t" << column.title;
    out << "\n";
    // Microseconds with six significant digits, without a unit, so that the column holds plain
    // numbers. A missing or failed figure becomes "-".
    auto value = [&](const std::string& name) {
        const double ns = medianOf(results, name);
        char text[32];
        snprintf(text, sizeof text, "%.6g", ns / 1e3);
        return ns > 0 ? std::string(text) : std::string("-");
    };
    // decode_once is left out, so the chart has one decode from a file per image.
    const char* works[] = {"decode_disk", "decode_mem", "encode_disk", "encode_mem"};
    for (const char* work : works) {
        const std::string w = work;
        for (const std::string& image : input.images) {
            bool any = false;
            // Only the project and the peers can bring a row about; a floor by itself is not worth
            // one. netpbm has figures for whole processes only.
            for (const Column& column : columns)
                any = any || (column.who != "floor" && column.who != "netpbm" && results.find(benchName(w, image, column.who)));
            if (!any) continue;
            // The first six letters are "decode" or "encode", and the ending tells memory from
            // file: "decode 96x65 memory".
            out << w.substr(0, 6) << " " << pretty(image) << (w.find("_mem") != std::string::npos ? " memory" : " file");
            for (const Column& column : columns) {
                if (column.who == "floor")
                    out << "\t" << value(benchName(floorWork(w), image, "floor"));
                else if (column.who == "netpbm")
                    out << "\t-";
                else
                    out << "\t" << value(benchName(w, image, column.who));
            }
            out << "\n";
        }
    }
    if (!input.batchImage.empty()) {
        for (const std::string work : {"batch_decode", "batch_encode"}) {
            // Skips the six characters of "batch_". Only the one-job figures are charted, so the
            // peer columns stay empty here.
            out << "batch " << work.substr(6) << " 1 job";
            for (const Column& column : columns) {
                if (column.who == "project")
                    out << "\t" << value(benchName(work, input.batchImage, "jobs:1"));
                else if (column.who == "floor")
                    out << "\t" << value(benchName("floor_" + work, input.batchImage, "jobs:1"));
                else
                    out << "\t-";
            }
            out << "\n";
        }
    }
    if (!input.startupImage.empty()) {
        // Only the project and netpbm are measured as whole processes, so the floor and the peers
        // get "-".
        out << "tool decode " << pretty(input.startupImage) << " process";
        for (const Column& column : columns) {
            if (column.who == "project" || column.who == "netpbm")
                out << "\t" << value(benchName("startup", input.startupImage, column.who));
            else
                out << "\t-";
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace bench
