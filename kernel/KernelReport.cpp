// SPDX-License-Identifier: MIT
// The save report (kernelBeginWriteReport, kernelEndWriteReport): brackets
// per thread, nested up to kMaxLevels deep. Each bracket has a number that
// grows with every begin on the thread; a handle remembers the innermost
// bracket open at its open and that bracket's depth. A bracket at depth i
// encloses the handle while it is open when i is at most the handle's depth
// and its number is at most the handle's bracket (a bracket begun after the
// handle's open has a higher number). A failure counts for every bracket
// that encloses the handle, so an outer end sees what an inner end saw.
#include <errno.h>

#include "KernelFile.h"
#include "KernelInternal.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"

namespace wbmpkernel {
namespace {

const int32_t kMaxLevels = 8;

struct Bracket {
    uint64_t number;
    int firstError;
    int32_t open;  // handles of the bracket not yet closed
};

struct ThreadReport {
    int32_t depth;
    int32_t refused;  // begins beyond kMaxLevels not yet ended
    uint64_t lastNumber;
    Bracket levels[kMaxLevels];
};

thread_local ThreadReport threadReport;

bool encloses(const ThreadReport& report, const ReportLink& link, int32_t level) {
    return link.report == &report && level <= link.level && level < report.depth &&
           report.levels[level].number <= link.bracket;
}

}  // namespace

bool reportOpen() { return threadReport.depth > 0; }

void joinReport(ReportLink* link) {
    ThreadReport& report = threadReport;
    if (report.depth == 0) {
        link->report = nullptr;
        return;
    }
    link->report = &report;
    link->level = report.depth - 1;
    link->bracket = report.levels[link->level].number;
    for (int32_t i = 0; i < report.depth; ++i) report.levels[i].open += 1;
}

void reportFailure(const ReportLink& link, int error) {
    ThreadReport& report = threadReport;
    for (int32_t i = 0; i < report.depth; ++i) {
        if (encloses(report, link, i) && report.levels[i].firstError == 0) {
            report.levels[i].firstError = error != 0 ? error : EIO;
        }
    }
}

void leaveReport(const ReportLink& link) {
    ThreadReport& report = threadReport;
    for (int32_t i = 0; i < report.depth; ++i) {
        if (encloses(report, link, i)) report.levels[i].open -= 1;
    }
}

}  // namespace wbmpkernel

using wbmpkernel::threadReport;

WBMP_KERNEL_EXPORT void kernelBeginWriteReport(void) {
    wbmpkernel::ThreadReport& report = threadReport;
    if (report.depth == wbmpkernel::kMaxLevels) {
        report.refused += 1;
        wbmpkernel::refuse(KernelRuleReportTooDeep);
        return;
    }
    wbmpkernel::Bracket& bracket = report.levels[report.depth];
    bracket.number = ++report.lastNumber;
    bracket.firstError = 0;
    bracket.open = 0;
    report.depth += 1;
}

WBMP_KERNEL_EXPORT int kernelEndWriteReport(void) {
    wbmpkernel::ThreadReport& report = threadReport;
    if (report.refused > 0) {
        report.refused -= 1;
        return EMLINK;
    }
    if (report.depth == 0) return wbmpkernel::refuse(KernelRuleUnpairedReport, 0);
    report.depth -= 1;
    const wbmpkernel::Bracket& bracket = report.levels[report.depth];
    // A handle of the save still open may hold bytes that never reached the file.
    if (bracket.firstError == 0 && bracket.open > 0) return wbmpkernel::refuse(KernelRuleReportHandleOpen, EBUSY);
    return bracket.firstError;
}
