// SPDX-License-Identifier: MIT
// Saves cut short by a signal: SIGINT, SIGTERM and SIGHUP remove every
// temporary file and end the tool by the same signal; SIGKILL leaves no
// file where the system offers unnamed ones. The signal comes at a chosen
// system call, injected by strace, so nothing depends on timing. Batches
// as well: every old target stays whole, and what was converted is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SaveTestSupport.h"
#include "ToolTestSupport.h"

using namespace tooltest;
using namespace savetest;

namespace {

struct SignalCase {
    const char* name;
    int signal;
    const char* signalName;
};

const SignalCase kSignals[] = {
    {"SIGINT", SIGINT, "SIGINT"},
    {"SIGTERM", SIGTERM, "SIGTERM"},
    {"SIGHUP", SIGHUP, "SIGHUP"},
    {"SIGKILL", SIGKILL, "SIGKILL"},
};

// Where in a save the signal comes: the system call, and which of them on
// the thread that makes it.
struct Moment {
    const char* call;
    int when;
};

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = straceUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        writeFile(dir / "in.pbm", toPbm(picture));
        writeFile(dir / "in.wbmp", toWbmp(picture));
    }

    // Runs the tool under strace, which sends `signal` at the `when`th
    // call of `call` (of any thread).
    Ended runWithSignal(const std::vector<std::string>& args, const char* signalName, const Moment& moment,
                        bool named) {
        Launch launch;
        launch.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + moment.call,
                         "-e",
                         std::string("inject=") + moment.call + ":signal=" + signalName + ":when=" +
                             std::to_string(moment.when)};
        launch.args = args;
        launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + (named ? "1" : "0")};
        return launcher.run(launch);
    }

    ScratchDir dir;
    Launcher launcher;
    Picture picture = patternPicture(300, 40, 7);
};

TEST_F(SignalTest, InterruptedSaveLeavesTheTargetAndNoTemporaryFile) {
    // While the rows are written, once they are all in, and once the file
    // is synced but not yet renamed.
    const Moment moments[] = {{"write,pwrite64", 1}, {"fchmod", 1}, {"fsync", 1}};
    for (const SignalCase& s : kSignals) {
        for (const Moment& moment : moments) {
            for (const bool named : {false, true}) {
                for (const char* command : {"encode", "decode"}) {
                    SCOPED_TRACE(std::string(s.name) + " at " + moment.call + " #" + std::to_string(moment.when) +
                                 (named ? ", named temporaries, " : ", unnamed temporaries, ") + command);
                    const bool encode = std::string(command) == "encode";
                    const std::string target = dir / (encode ? "out.wbmp" : "out.png");
                    writeFile(target, "OLD");
                    const Ended ended = runWithSignal(
                        {command, dir / (encode ? "in.pbm" : "in.wbmp"), target}, s.signalName, moment, named);
                    EXPECT_FALSE(ended.exited) << describe(ended);
                    EXPECT_EQ(ended.signal, s.signal) << describe(ended);  // a shell shows 128 + the signal
                    EXPECT_EQ(readFile(target), "OLD");
                    std::vector<std::string> left = listFolder(dir.path());
                    if (s.signal == SIGKILL && named && left.size() == 4u) {
                        // Nothing could remove it then, and no later save
                        // does: it stays for its user, under its own name.
                        ASSERT_EQ(left[0].compare(0, 11, ".wbmp-save."), 0) << left[0];
                        const RunResult next = runTool({"encode", dir / "in.pbm", dir / "next.wbmp"});
                        ASSERT_EQ(next.status, 0) << tooltest::describe(next);
                        unlink((dir / "next.wbmp").c_str());
                        EXPECT_EQ(listFolder(dir.path()), left);
                        unlink((dir / left[0]).c_str());
                        left.erase(left.begin());
                    }
                    EXPECT_EQ(left, (std::vector<std::string>{"in.pbm", "in.wbmp", encode ? "out.wbmp" : "out.png"}));
                    unlink(target.c_str());
                }
            }
        }
    }
}

TEST_F(SignalTest, SignalDuringTheRenameLeavesOneWholeFile) {
    // Naming the new file and renaming it happen with the signals held back,
    // so the target is either the old file or the whole new one.
    const RunResult reference = runTool({"encode", dir / "in.pbm", "-"});
    ASSERT_EQ(reference.status, 0);
    const std::string expected = reference.out;
    for (const SignalCase& s : kSignals) {
        if (s.signal == SIGKILL) continue;
        for (const char* call : {"linkat", "renameat,renameat2"}) {
            SCOPED_TRACE(std::string(s.name) + " at " + call);
            writeFile(dir / "out.wbmp", "OLD");
            const Ended ended = runWithSignal({"encode", dir / "in.pbm", dir / "out.wbmp"}, s.signalName, {call, 1},
                                              false);
            EXPECT_EQ(ended.signal, s.signal) << describe(ended);
            const std::string now = readFile(dir / "out.wbmp");
            EXPECT_TRUE(now == "OLD" || now == expected) << now.size() << " bytes";
            EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.pbm", "in.wbmp", "out.wbmp"}));
        }
    }
}

// A batch holds finished outputs back for one sync. SIGINT, SIGTERM or
// SIGHUP stops it: the conversion that was running is given up, and the
// outputs converted before the signal are synced and renamed as their
// group would have been; every other target stays whole. SIGKILL leaves
// every old target whole.
TEST_F(SignalTest, InterruptedBatchKeepsWhatWasConvertedAndEveryOldTargetWhole) {
    const std::string out = dir / "out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "p" + std::to_string(i);
        writeFile(dir / (name + ".pbm"), toPbm(patternPicture(40 + i, 30, i)));
        inputs.push_back(dir / (name + ".pbm"));
    }
    // At the group's sync, with every output converted, and at the fourth
    // output, with three outputs waiting. One job: strace counts calls per
    // thread, and would send a signal to each.
    const struct {
        Moment moment;
        const char* jobs;
        int converted;  // the outputs that are new afterwards
    } moments[] = {{{"syncfs", 1}, "1", 6}, {{"fchmod", 4}, "1", 3}};
    for (const SignalCase& s : kSignals) {
        for (const auto& at : moments) {
            for (const bool named : {false, true}) {
                const Moment& moment = at.moment;
                SCOPED_TRACE(std::string(s.name) + " at " + moment.call + (named ? ", named" : ", unnamed"));
                for (int i = 0; i < 6; ++i) writeFile(out + "/p" + std::to_string(i) + ".wbmp", "OLD");
                std::vector<std::string> args = {"encode", "--jobs", at.jobs, "--out-dir", out};
                args.insert(args.end(), inputs.begin(), inputs.end());
                const Ended ended = runWithSignal(args, s.signalName, moment, named);
                EXPECT_EQ(ended.signal, s.signal) << describe(ended);
                std::vector<std::string> left = listFolder(out);
                for (std::vector<std::string>::iterator it = left.begin(); it != left.end();) {
                    if (s.signal == SIGKILL && named && it->compare(0, 11, ".wbmp-save.") == 0) {
                        unlink((out + "/" + *it).c_str());
                        it = left.erase(it);
                    } else {
                        ++it;
                    }
                }
                ASSERT_EQ(left.size(), 6u) << ::testing::PrintToString(left);
                int converted = 0;
                for (int i = 0; i < 6; ++i) {
                    const std::string now = readFile(out + "/p" + std::to_string(i) + ".wbmp");
                    if (now == "OLD") continue;
                    Picture saved;
                    EXPECT_TRUE(parseWbmp(now, saved) && saved == patternPicture(40 + i, 30, i)) << i;
                    ++converted;
                }
                if (s.signal == SIGKILL) {
                    EXPECT_EQ(converted, 0);
                    continue;
                }
                for (int i = 0; i < 6; ++i)
                    EXPECT_EQ(readFile(out + "/p" + std::to_string(i) + ".wbmp") == "OLD", i >= at.converted) << i;
                EXPECT_NE(ended.err.find(std::string("wbmp: interrupted by ") + s.signalName + ": " +
                                         std::to_string(at.converted) + " of 6 files converted and saved"),
                          std::string::npos)
                    << ended.err;
            }
        }
    }
}

// A second signal ends a batch at once: held at the fourth output, then
// again while the three before it are synced. Nothing is renamed, and
// nothing but the old targets is left.
TEST_F(SignalTest, SecondSignalEndsABatchAtOnce) {
    const std::string out = dir / "out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> args = {"encode", "--jobs", "1", "--out-dir", out};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "p" + std::to_string(i);
        writeFile(dir / (name + ".pbm"), toPbm(patternPicture(40 + i, 30, i)));
        args.push_back(dir / (name + ".pbm"));
    }
    for (const SignalCase& s : kSignals) {
        if (s.signal == SIGKILL) continue;
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (named ? ", named" : ", unnamed"));
            for (int i = 0; i < 6; ++i) writeFile(out + "/p" + std::to_string(i) + ".wbmp", "OLD");
            Launch launch;
            launch.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchmod,syncfs,fsync",
                             "-e", std::string("inject=fchmod:signal=") + s.signalName + ":when=4",
                             "-e", std::string("inject=syncfs,fsync:signal=") + s.signalName + ":when=1"};
            launch.args = args;
            launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + (named ? "1" : "0")};
            const Ended ended = launcher.run(launch);
            EXPECT_EQ(ended.signal, s.signal) << describe(ended);
            EXPECT_EQ(listFolder(out).size(), 6u) << ::testing::PrintToString(listFolder(out));
            for (int i = 0; i < 6; ++i) EXPECT_EQ(readFile(out + "/p" + std::to_string(i) + ".wbmp"), "OLD") << i;
        }
    }
}

TEST_F(SignalTest, SignalIgnoredAtStartStaysIgnored) {
    // As under nohup: SIGHUP ignored by the caller does not end the save.
    Launch launch;
    launch.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                     "inject=fsync:signal=SIGHUP:when=1"};
    launch.args = {"encode", dir / "in.pbm", dir / "out.wbmp"};
    // The shell's nohup sets SIGHUP to be ignored, and exec keeps that.
    launch.prefix.insert(launch.prefix.begin(), findProgram("nohup"));
    if (launch.prefix.front().empty()) GTEST_SKIP() << "nohup is not installed";
    const Ended ended = launcher.run(launch);
    EXPECT_TRUE(ended.exited && ended.status == 0) << describe(ended);
    Picture saved;
    EXPECT_TRUE(parseWbmp(readFile(dir / "out.wbmp"), saved) && saved == picture);
}

}  // namespace
