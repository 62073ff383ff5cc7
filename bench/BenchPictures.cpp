// SPDX-License-Identifier: MIT
#include "BenchPictures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "BenchTool.h"

namespace bench {

namespace {

// Times the wbmp tool and other image programs as child processes on generated JPEGs and returns
// the outcome as a Markdown section. measurePictures looks up the programs, makes the pictures in
// the scratch folder, then runs the contenders round by round and collects nanoseconds per picture
// in each Contender. The medians of these feed both the time table and the goals. Peak memory is
// taken afterwards in separate runs, two of which reuse argument lists of the contenders. A
// missing requirement ends the section early with its reason, and smoke mode stops before the
// goals.
struct Contender {
    Contender(std::string shownAs, std::vector<std::string> args, int pictures = 1)
        : shown(std::move(shownAs)), arguments(std::move(args)), batch(pictures) {}
    std::string shown;
    std::vector<std::string> arguments;
    int batch;                  // pictures one run converts
    std::vector<double> times;  // ns per picture
    // Set by the first run that fails; later rounds then skip the contender, and its row reads
    // "failed" whatever times it had collected.
    bool failed = false;
};

// Takes the samples by value because the sort would otherwise reorder the caller's. An even count
// averages the two middle values: 4, 1, 3, 2 gives 2.5. No samples give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The pattern must hold exactly one conversion, for a double. Text beyond 63 characters is cut by
// snprintf.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string verdict(bool met, double shortBy) {
    return met ? "yes" : "NO, " + format("%.0f", shortBy * 100) + " % off";
}

}  // namespace

std::string measurePictures(const std::string& tool, const std::string& folder, bool smoke) {
    const std::string convert = findProgram("convert");
    const std::string vips = findProgram("vips");
    const std::string vipsthumbnail = findProgram("vipsthumbnail");
    const std::string djpeg = findProgram("djpeg");
    std::string report = "\n## Photos (the wbmp tool as a whole process)\n\n";
    if (access(tool.c_str(), X_OK) != 0) return report + "Not measured: the wbmp tool was not built.\n";
    // djpeg is not in this test: without it only its own row is left out, while the other three
    // are needed for the pictures and the goals.
    if (convert.empty() || vips.empty() || vipsthumbnail.empty())
        return report + "Not measured: ImageMagick's convert, vips and vipsthumbnail are needed (packages imagemagick "
                        "and libvips-tools).\n";

    // The pictures: a photo-sized plasma, a small one, and a huge black one
    // (beyond ImageMagick's resource policy) from libvips.
    const std::string photo = folder + "/photo.jpg";
    const std::string small = folder + "/small.jpg";
    const std::string huge = folder + "/huge.jpg";
    // The chain stops at the first program that fails, so the later pictures are then not made.
    if (!runProgram({convert, "-size", "4000x3000", "plasma:", photo}) ||
        !runProgram({convert, "-size", "400x300", "plasma:", small}) ||
        !runProgram({vips, "black", huge, "12000", "12000"}))
        return report + "Not measured: the pictures could not be made.\n";
    std::vector<std::string> copies;
    const int batchSize = 20;
    for (int i = 0; i < batchSize; ++i) {
        copies.push_back(folder + "/copy" + std::to_string(i) + ".jpg");
        // Each copy is another name for the one photo, so the batch converts the same bytes 20
        // times. symlink fails when the name already exists, so the folder must not hold links
        // from an earlier call.
        if (symlink(photo.c_str(), copies.back().c_str()) != 0) return report + "Not measured: no batch copies.\n";
    }

    // The order matters: the peaks and goals below pick the first three by index, 0 for wbmp, 1
    // for vipsthumbnail and 2 for convert. New contenders belong at the end, as djpeg and the
    // batch are added.
    std::vector<Contender> contenders = {
        {"`wbmp encode --fit 296x128 --dither atkinson IN OUT.h`",
         {tool, "encode", "--quiet", "--fit", "296x128", "--dither", "atkinson", photo, folder + "/photo.h"}},
        {"`vipsthumbnail IN -s 296x128`", {vipsthumbnail, photo, "-s", "296x128"}},
        {"`convert IN -resize 296x128 -dither FloydSteinberg -monochrome OUT.xbm`",
         {convert, photo, "-resize", "296x128", "-dither", "FloydSteinberg", "-monochrome", folder + "/photo.xbm"}},
    };
    if (!djpeg.empty())
        contenders.emplace_back("`djpeg -scale 1/8 -grayscale IN`",
                                std::vector<std::string>{djpeg, "-scale", "1/8", "-grayscale", photo});
    std::vector<std::string> batch = {tool,   "encode",       "--quiet", "--out-dir", folder + "/batch",
                                      "--format", "h",        "--jobs",  "1",         "--fit",
                                      "296x128", "--dither", "atkinson"};
    batch.insert(batch.end(), copies.begin(), copies.end());
    contenders.emplace_back("the same in a batch of " + std::to_string(batchSize) + " on one job, per photo", batch,
                            batchSize);

    // By turns, so that the load on the machine falls on all alike.
    const int runs = smoke ? 3 : 21;
    // Both counts are odd, so the median of a contender that never fails is one of its real
    // samples and not an average.
    for (int run = 0; run < runs; ++run) {
        for (Contender& c : contenders) {
            if (c.failed) continue;
            const auto start = std::chrono::steady_clock::now();
            c.failed = !runProgram(c.arguments);
            const auto end = std::chrono::steady_clock::now();
            // The wall time covers the whole process, start-up included, shared out over its
            // pictures: a batch run of 4 s counts as 200 ms for each of its 20.
            c.times.push_back(std::chrono::duration<double, std::nano>(end - start).count() / c.batch);
        }
    }
    const double project = median(contenders[0].times);
    report += "A 4000x3000 JPEG (`convert -size 4000x3000 plasma:`) to 296x128, median of " + std::to_string(runs) +
              " runs of each, by turns:\n\n| Command | Time | wbmp/this |\n|---|---:|---:|\n";
    for (const Contender& c : contenders) {
        if (c.failed) {
            report += "| " + c.shown + " | failed | - |\n";
            continue;
        }
        const double t = median(c.times);
        report += "| " + c.shown + " | " + format("%.1f ms", t / 1e6) + " | " + format("%.2f", project / t) + " |\n";
    }

    // One memory run: what the table shows, the command line, and the peak in KiB, where 0 or less
    // means there is no figure.
    struct Peak {
        Peak(std::string shownAs, std::vector<std::string> args)
            : shown(std::move(shownAs)), arguments(std::move(args)) {}
        std::string shown;
        std::vector<std::string> arguments;
        long kib = 0;
    };
    // Also read by index below: the goals compare 0 with 1 and 2 with 3.
    std::vector<Peak> peaks = {
        {"wbmp, the photo to a 296x128 header", contenders[0].arguments},
        {"vipsthumbnail, the photo to 296x128", contenders[1].arguments},
        {"wbmp, a 12000x12000 JPEG (`vips black`) fitted to 800x480",
         {tool, "encode", "--quiet", "--fit", "800x480", "--dither", huge, folder + "/huge.wbmp"}},
        {"wbmp, a 400x300 JPEG fitted to 800x480",
         {tool, "encode", "--quiet", "--fit", "800x480", "--dither", small, folder + "/small.wbmp"}},
    };
    report += "\nPeak memory (maximum resident set size, /usr/bin/time):\n\n| Run | Peak |\n|---|---:|\n";
    bool peaksMeasured = true;
    for (Peak& p : peaks) {
        std::string why;
        p.kib = peakMemoryOf(p.arguments, folder + "/peak-time.txt", &why);
        // One run without a figure drops both memory goals, while the table still shows the peaks
        // that were measured and the reason for the others.
        peaksMeasured = peaksMeasured && p.kib > 0;
        report += "| " + p.shown + " | " + (p.kib > 0 ? format("%.1f MiB", p.kib / 1024.0) : why) + " |\n";
    }

    if (smoke) return report + "\nGoals: judged by a full run only.\n";
    report += "\n| Goal | Target | Measured | Met |\n|---|---|---:|---|\n";
    // A goal row is written only if both sides ran without failure; otherwise the row is absent,
    // not marked as missed.
    if (!contenders[0].failed && !contenders[2].failed) {
        // Inverted against the table's last column, so larger is better here. A ratio of 3.2
        // against 4.0 gives 1 - 0.8, printed as "NO, 20 % off".
        const double ratio = median(contenders[2].times) / project;
        report += "| the photo to a header, against ImageMagick | convert/wbmp ≥ 4.00 | " + format("%.2f", ratio) + " | " +
                  verdict(ratio >= 4.0, 1.0 - ratio / 4.0) + " |\n";
    }
    if (!contenders[0].failed && !contenders[1].failed) {
        const double ratio = project / median(contenders[1].times);
        report += "| the photo to a header, against vipsthumbnail | wbmp/vipsthumbnail ≤ 1.25 | " +
                  format("%.2f", ratio) + " | " + verdict(ratio <= 1.25, ratio / 1.25 - 1.0) + " |\n";
    }
    if (peaksMeasured) {
        // KiB to MiB. Peaks of 61440 and 51200 KiB differ by 10.0 MiB, which is 25 % off the 8 MiB
        // goal. A negative difference, wbmp using less, meets it.
        const double photo = (peaks[0].kib - peaks[1].kib) / 1024.0;
        report += "| peak memory of the photo | wbmp − vipsthumbnail ≤ 8 MiB | " + format("%.1f MiB", photo) + " | " +
                  verdict(photo <= 8.0, photo / 8.0 - 1.0) + " |\n";
        // The source has 1200 times the pixels of the small one but the fitted size is the same,
        // so the difference shows how far memory grows with the input.
        const double fitted = (peaks[2].kib - peaks[3].kib) / 1024.0;
        report += "| peak memory, 12000x12000 against 400x300 fitted to 800x480 | difference ≤ 16 MiB | " +
                  format("%.1f MiB", fitted) + " | " + verdict(fitted <= 16.0, fitted / 16.0 - 1.0) + " |\n";
    }
    return report;
}

}  // namespace bench
