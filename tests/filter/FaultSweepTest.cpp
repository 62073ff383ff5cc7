// SPDX-License-Identifier: MIT
// Single-fault sweeps: every failable kernel call of an entry point fails in
// turn. Each run must end with the result of the step that failed, release
// every block, close every file it opened exactly once (never the handle of
// fltInfo), and run endCallback exactly once after each beginCallback.
#include <string.h>

#include <set>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

// Runs a scenario once undisturbed to count its kernel calls, then repeats it for every kind of
// fault at every one of those calls. run() resets the shared fake kernel and starts again from
// nothing, and afterwards the kernel still holds that run's call log and open resources. The test
// must therefore examine them before the next run. The expected result comes from resultFor when
// the fault fixes it, and from the wider allowedResults in every case.
const char kName[] = "sweep.wbmp";

// `result` is what the fake kernel gives back for the chosen call; `name` serves the failure
// trace.
struct Kind {
    fake::Op op;
    int64_t result;
    const char* name;
};

// A result of 1 is a short transfer for most sizes but complete success for a call that asked for
// one byte; the test tells the two apart.
const Kind kKinds[] = {
    {fake::Op::Open, -1, "open fails"},       {fake::Op::Read, -1, "read fails"},
    {fake::Op::Read, 0, "read gives nothing"}, {fake::Op::Read, 1, "read gives one byte"},
    {fake::Op::Write, -1, "write fails"},     {fake::Op::Write, 0, "write takes nothing"},
    {fake::Op::Write, 1, "write takes one byte"}, {fake::Op::Alloc, 0, "alloc gives null"},
    {fake::Op::Seek, -1, "seek fails"},
};

enum class Entry { Info, Load, Save };

// Info and Load leave begins and ends at 0, so the callback checks bear on Save alone.
struct Outcome {
    int32_t result = 0;
    int begins = 0;
    int ends = 0;
    std::vector<int32_t> keepOpen;  // the host's own handle (fltInfo)
};

// Info ignores the bitmap size, and Save ignores `file`, as it creates its own.
struct Scenario {
    std::string name;
    Entry entry;
    Bytes file;      // for Info and Load
    uint32_t width;  // bitmap
    int32_t height;
    uint8_t colorByte;  // Save
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// `nth` counts calls of the fault's operation from 1. A null `fault` gives the undisturbed run,
// and `nth` is then unused.
Outcome run(const Scenario& s, const Kind* fault, int nth) {
    fake::Kernel& k = fake::kernel();
    k.reset();
    Outcome outcome;
    switch (s.entry) {
        case Entry::Info: {
            k.addFile(kName, s.file);
            const int32_t handle = k.openDirect(kName);
            // Armed after the host's own open, so the fault cannot be spent on it.
            if (fault != nullptr) k.injectFault(fault->op, nth, fault->result);
            FileInfo info = filledFileInfo();
            InfoRequest request = infoRequest(handle, &info);
            outcome.result = fltInfo(&request);
            // Exempts the host's handle from the leak check, since it is meant to stay open.
            outcome.keepOpen.push_back(handle);
            EXPECT_TRUE(k.isOpen(handle)) << "the host's handle was closed";
            EXPECT_EQ(k.count(fake::Op::Close), 0);
            break;
        }
        case Entry::Load: {
            k.addFile(kName, s.file);
            if (fault != nullptr) k.injectFault(fault->op, nth, fault->result);
            LoadTarget target(s.width, s.height);
            LoadRequest request = target.request(kName);
            outcome.result = fltLoad(&request);
            // Holds for failing runs too: rows handed over before the fault must fit the bitmap.
            // With height 0, even a row 0 fails this.
            for (const RowCall& call : target.calls) EXPECT_LT(call.index, s.height);
            break;
        }
        case Entry::Save: {
            if (fault != nullptr) k.injectFault(fault->op, nth, fault->result);
            SaveSource source(s.width, s.height, patternRows(s.width, s.height > 0 ? s.height : 0));
            source.colorByte = s.colorByte;
            SaveRequest request = source.request(kName);
            outcome.result = fltSave(&request);
            outcome.begins = static_cast<int>(source.begins.size());
            outcome.ends = static_cast<int>(source.ends.size());
            break;
        }
    }
    return outcome;
}

// The result a real fault of `op` must give, or 0 when several are allowed
// (a failed seek to a fixed offset is not examined, so the reading goes on
// from wherever the file stands).
int32_t resultFor(Entry entry, fake::Op op) {
    // A short or empty transfer counts like a failed one: a read that gives 0 bytes must end in
    // ErrorRead, not ErrorBadFormat. Seek falls to the default.
    switch (op) {
        case fake::Op::Open: return entry == Entry::Load ? ErrorOpenRead : ErrorOpenWrite;
        case fake::Op::Read: return ErrorRead;
        case fake::Op::Write: return ErrorWrite;
        case fake::Op::Alloc: return ErrorNoMemory;
        default: return 0;
    }
}

// The outer bound for every run, and the only check on the result after a failed seek. An entry
// not listed gets an empty set, which no result passes.
std::set<int32_t> allowedResults(Entry entry) {
    switch (entry) {
        case Entry::Info: return {ResultOk, ErrorRead, ErrorBadFormat};
        case Entry::Load: return {ResultOk, ErrorOpenRead, ErrorRead, ErrorBadFormat, ErrorNoMemory};
        case Entry::Save: return {ResultOk, ErrorOpenWrite, ErrorNoMemory, ErrorWrite};
    }
    return {};
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryCallFailingInTurn) {
    const Scenario& s = GetParam();
    fake::Kernel& k = fake::kernel();
    const Outcome clean = run(s, nullptr, 0);
    ASSERT_EQ(k.leaks(clean.keepOpen), "");
    std::map<fake::Op, int> counts;
    // Taken before the first faulty run, because run() clears the log. Kinds that share an
    // operation store the same number again.
    for (const Kind& kind : kKinds) counts[kind.op] = k.count(kind.op);

    int faultsTried = 0;
    for (const Kind& kind : kKinds) {
        // Up to the fault a run repeats the undisturbed one, so call `nth` is reached. Three reads
        // in the clean run, for example, give nine runs, three for each of the read kinds.
        for (int nth = 1; nth <= counts[kind.op]; ++nth) {
            SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(nth));
            const Outcome outcome = run(s, &kind, nth);
            EXPECT_EQ(k.leaks(outcome.keepOpen), "");
            EXPECT_EQ(outcome.ends, outcome.begins);
            EXPECT_LE(outcome.begins, 1);
            EXPECT_EQ(allowedResults(s.entry).count(outcome.result), 1u) << "result " << outcome.result;

            // Was the injected call a real failure (a result other than the
            // count asked for)?
            bool real = false;
            for (const fake::Call& call : k.calls(kind.op)) {
                if (!call.injected) continue;
                // A read of 16 bytes that gets 1 is a real failure; a read of 1 byte that gets 1
                // is not, and must leave the result as in the clean run. Injected open, alloc and
                // seek results count as failures whatever their value.
                real = kind.op == fake::Op::Read || kind.op == fake::Op::Write ? call.result != call.count : true;
            }
            const int32_t expected = resultFor(s.entry, kind.op);
            if (!real) {
                EXPECT_EQ(outcome.result, clean.result) << "a call that did its work changed the result";
            } else if (expected != 0) {
                EXPECT_EQ(outcome.result, expected);
            }
            ++faultsTried;
        }
    }
    // A scenario that makes no failable call would otherwise pass without testing anything.
    EXPECT_GT(faultsTried, 0);
}

// A header of 0, 0, width 0x20 = 32 and height 3, then three rows of 32 / 8 = 4 bytes. In the row
// bytes the high digit is the row and the low digit the position, both from 1.
Bytes threeRows() {
    return {0, 0, 0x20, 0x03, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
}

// Several loads make file and bitmap disagree on purpose. LoadZeroByteRows declares 0x64 = 100
// rows but holds 12 bytes, just the three rows of 4 its bitmap takes; LoadBitmapTaller asks for a
// fourth row that the file lacks. In InfoZeroWidth the bytes 0x80, 0x00 are a two-byte number:
// seven bits each, the high bit announcing another byte, so the width is 0 and the height 5.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, FaultSweep,
    ::testing::Values(
        Scenario{"InfoW100H50", Entry::Info, wbmpFile(100, 50, patternRows(100, 50)), 0, 0, 0},
        Scenario{"InfoThreeRowsSaverForm", Entry::Info, wbmpFile(32, 3, patternRows(32, 3), true), 0, 0, 0},
        Scenario{"InfoSmall8x8", Entry::Info, wbmpFile(8, 8, patternRows(8, 8)), 0, 0, 0},
        Scenario{"InfoZeroWidth", Entry::Info, cat({Bytes{0, 0, 0x80, 0x00, 0x05}, repeat(0, 10)}), 0, 0, 0},
        Scenario{"LoadThreeRows", Entry::Load, threeRows(), 32, 3, 0},
        Scenario{"LoadTrailingBytes", Entry::Load, cat({threeRows(), Bytes{0xEE, 0xEE, 0xEE}}), 32, 3, 0},
        Scenario{"LoadSmall8x8", Entry::Load, wbmpFile(8, 8, patternRows(8, 8)), 8, 8, 0},
        Scenario{"LoadZeroByteRows", Entry::Load, cat({Bytes{0, 0, 0x20, 0x64}, repeat(0x11, 12)}), 32, 3, 0},
        Scenario{"LoadBitmapTaller", Entry::Load, threeRows(), 32, 4, 0},
        Scenario{"LoadWideBitmap", Entry::Load, threeRows(), 200, 3, 0},
        Scenario{"LoadBitmapWithoutRows", Entry::Load, threeRows(), 32, 0, 0},
        Scenario{"Save12x2", Entry::Save, {}, 12, 2, 0},
        Scenario{"Save100x3Inverted", Entry::Save, {}, 100, 3, 255},
        Scenario{"SaveWidth0", Entry::Save, {}, 0, 2, 0},
        Scenario{"SaveHeight0", Entry::Save, {}, 16, 0, 0},
        Scenario{"SaveWide", Entry::Save, {}, 20000, 2, 130}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
