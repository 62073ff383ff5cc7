// SPDX-License-Identifier: MIT
#include "Batch.h"

#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "Messages.h"
#include "Progress.h"
#include "Signals.h"

namespace wbmptool {

namespace {

// Turns a list of inputs into output names, fits a thread count and group size to the descriptors
// at hand, and converts the items in parallel. planBatch settles name clashes before any work
// starts, so a thread can take an item without asking about the others. batchLimits fixes how much
// each thread may hold open, and runBatch relies on that when it lets finished outputs wait in a
// group per thread. Failures carry the item's position, which puts the final list back in input
// order.
std::string baseName(const std::string& path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Only the last extension goes: "a.tar.gz" with ".wbmp" gives "a.tar.wbmp", and ".photo" gives
// ".photo.wbmp".
std::string withExtension(const std::string& name, const std::string& extension) {
    const size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return stem + extension;
}

struct Failure {
    // Position in the batch's items, the key for sorting the final list.
    size_t index;
    std::string message;
};

// The code point of the UTF-8 sequence at `at` and its length, or 0.
size_t decodeUtf8(const std::string& text, size_t at, uint32_t& point) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                                   : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    point = length == 1 ? first : first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        point = point << 6 | (next & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

void encodeUtf8(uint32_t point, std::string& out) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// `name` with its letters in lower case, as a folder that ignores case
// (vfat, exFAT, a casefolded ext4 folder) compares names: UTF-8 characters
// by their simple lower case in Unicode (ASCII letters alone where the
// system has no C.UTF-8 locale); bytes that are no UTF-8 as they are.
std::string foldedCase(const std::string& name) {
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string folded;
    for (size_t at = 0; at < name.size();) {
        uint32_t point = 0;
        const size_t length = decodeUtf8(name, at, point);
        if (length == 0) {
            folded += name[at++];
            continue;
        }
        if (point < 0x80) {
            if (point >= 'A' && point <= 'Z') point += 'a' - 'A';
        } else if (unicode != static_cast<locale_t>(0)) {
            point = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(point), unicode));
        }
        encodeUtf8(point, folded);
        at += length;
    }
    return folded;
}

}  // namespace

std::vector<BatchItem> planBatch(const std::vector<std::string>& inputs, const std::string& folder,
                                 const std::string& extension) {
    std::vector<BatchItem> items;
    std::map<std::string, std::string> owners;
    // The outputs by their names with case folded: the output and its input.
    std::map<std::string, std::pair<std::string, std::string>> folded;
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    auto sameFile = [](const std::string& a, const std::string& b) {
        if (a == b) return true;
        struct stat first;
        struct stat second;
        return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
               first.st_ino == second.st_ino;
    };
    for (const std::string& input : inputs) {
        BatchItem item;
        item.input = input;
        item.output = prefix + withExtension(baseName(input), extension);
        auto found = owners.find(item.output);
        auto alike = folded.find(foldedCase(item.output));
        if (found != owners.end()) {
            if (sameFile(found->second, input)) continue;  // listed again: read once
            item.conflict = "its output " + quotedName(item.output) + " is already the output of " +
                            quotedName(found->second);
        } else if (alike != folded.end()) {
            if (sameFile(alike->second.second, input)) continue;  // the same file, named in another case
            item.conflict = "its output " + quotedName(item.output) + " differs only in case from " +
                            quotedName(alike->second.first) + ", the output of " + quotedName(alike->second.second) +
                            ", and a folder that ignores case (vfat, exFAT, casefolded ext4) would make them one file";
        } else {
            owners.emplace(item.output, input);
            folded.emplace(foldedCase(item.output), std::make_pair(item.output, input));
        }
        items.push_back(item);
    }
    return items;
}

BatchLimits batchLimits(unsigned requested, size_t items) {
    // Descriptors of one conversion at work (its input, the filter's
    // handles, the new file and a stream over it, spare), of each finished
    // output waiting in a group (its new file), and of the process itself.
    const size_t perConversion = 8;
    const size_t reserved = 64;
    const size_t largestGroup = 64;
    // The kernel has 1024 handles; a conversion holds at most three (its
    // input's query and load, its save), with room to spare.
    const unsigned kernelJobs = 330;
    BatchLimits limits;
    struct rlimit files;
    size_t limit = 1024;  // the limit that applies, after raising it
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            struct rlimit raised = files;
            raised.rlim_cur = files.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
        limit = files.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(1) << 20 : static_cast<size_t>(files.rlim_cur);
    }
    size_t available = limit > reserved ? limit - reserved : 0;
    unsigned jobs = std::max(1u, requested);
    if (items > 0 && jobs > items) jobs = static_cast<unsigned>(items);
    const size_t fit = std::max<size_t>(1, available / (perConversion + 1));
    unsigned allowed = static_cast<unsigned>(std::min<size_t>(fit, kernelJobs));
    if (jobs > allowed) {
        limits.note = "running " + std::to_string(allowed) + (allowed == 1 ? " job" : " jobs") + " instead of " + std::to_string(jobs) + ": " +
                      (allowed == kernelJobs ? std::string("the kernel's file handles allow no more")
                                             : "the open-file limit is " + std::to_string(limit));
        jobs = allowed;
    }
    limits.jobs = jobs;
    // Room per job for waiting outputs; named temporary files also need
    // their places in the signal handler's table.
    size_t group = available / jobs > perConversion ? available / jobs - perConversion : 1;
    group = std::min(group, static_cast<size_t>(temporaryTableSize()) / jobs);
    limits.groupSize = std::max<size_t>(1, std::min(group, largestGroup));
    return limits;
}

size_t runBatch(const std::vector<BatchItem>& items, const BatchLimits& limits, const BatchConverter& convert,
                bool quiet) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<size_t> failedCount{0};
    std::mutex failuresMutex;
    std::vector<Failure> failures;

    auto record = [&](size_t index, const std::string& message) {
        std::lock_guard<std::mutex> lock(failuresMutex);
        failures.push_back({index, message});
        failedCount.fetch_add(1);
    };
    auto worker = [&]() {
        SaveGroup group;
        auto complete = [&]() {
            for (const SaveGroup::Failure& failure : group.commit()) record(failure.tag, failure.message);
        };
        // After a signal (held, see Signals.h) no conversion starts, the one
        // that was running is given up, and the outputs converted before it
        // are saved as their group would have been.
        while (heldSignal() == 0) {
            const size_t index = next.fetch_add(1);
            if (index >= items.size()) break;
            const BatchItem& item = items[index];
            const size_t waiting = group.size();
            Outcome outcome =
                item.conflict.empty() ? convert(item, group, index) : Outcome::failure(item.input, item.conflict);
            if (heldSignal() != 0) {
                group.discardFrom(waiting);
                break;
            }
            if (!outcome.ok) record(index, outcome.message);
            done.fetch_add(1);
            if (group.size() >= limits.groupSize) complete();
        }
        complete();
    };

    std::unique_ptr<ProgressBar> progress;
    if (progressWanted(quiet)) {
        const size_t total = items.size();
        const auto start = std::chrono::steady_clock::now();
        progress.reset(new ProgressBar(
            [&done, &failedCount, total, start](double& share, std::string& text) {
                const size_t finished = done.load();
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                char line[128];
                if (heldSignal() != 0) {
                    std::snprintf(line, sizeof line,
                                  "%zu/%zu files, %zu failed, interrupted: saving the files converted "
                                  "(interrupt again to stop at once)",
                                  finished, total, failedCount.load());
                } else {
                    std::snprintf(line, sizeof line, "%zu/%zu files, %zu failed, %.0f files/s", finished, total,
                                  failedCount.load(), seconds > 0 ? finished / seconds : 0.0);
                }
                share = total == 0 ? 1.0 : static_cast<double>(finished) / total;
                text = line;
            },
            std::chrono::milliseconds(0)));
    }

    if (!limits.note.empty() && !quiet) std::fprintf(stderr, "wbmp: note: %s\n", limits.note.c_str());
    holdSaveSignals(true);
    const unsigned threads =
        std::max(1u, std::min<unsigned>(limits.jobs, static_cast<unsigned>(std::max<size_t>(items.size(), 1))));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();

    if (heldSignal() == 0) holdSaveSignals(false);
    if (progress) progress->stop();

    std::sort(failures.begin(), failures.end(),
              [](const Failure& a, const Failure& b) { return a.index < b.index; });
    const size_t saved = done.load() - failures.size();
    if (const int signal = heldSignal()) {
        // Said even with --quiet: the batch did not do what it was asked.
        std::fprintf(stderr, "wbmp: interrupted by %s: %zu of %zu files converted and saved, %zu failed; the other "
                             "targets were left as they were\n",
                     signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP", saved, items.size(),
                     failures.size());
    } else if (!failures.empty() && !quiet) {
        // The failures are always listed; --quiet drops only the count above them.
        std::fprintf(stderr, "%zu of %zu files converted, %zu failed\n", saved, items.size(), failures.size());
    }
    for (const Failure& failure : failures)
        std::fprintf(stderr, quiet ? "wbmp: %s\n" : "  %s\n", failure.message.c_str());
    return failures.size();
}

}  // namespace wbmptool
