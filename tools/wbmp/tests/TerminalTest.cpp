// SPDX-License-Identifier: MIT
// What the tool prints on a terminal: the progress bars of a batch and of
// one conversion, and that --quiet silences both. Standard error is a
// pseudo-terminal; WBMP_PROGRESS_DELAY=0 makes a single conversion's bar
// appear from its start, so that nothing here depends on how long the
// conversion takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

extern char** environ;

using namespace tooltest;

namespace {

struct TerminalRun {
    int status = -1;
    std::string err;  // what reached the terminal
};

// The tool with standard error on a pseudo-terminal (standard input and
// output on /dev/null), `environment` added to this process's.
class OnTerminal {
public:
    OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            ADD_FAILURE() << "cannot open the pseudo-terminal: " << std::strerror(errno);
            return;
        }
        // Raw: the bytes arrive as the tool wrote them (no \n turned into \r\n).
        struct termios mode;
        if (tcgetattr(slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
        }
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

        const std::string tool = toolPath();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            if (dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(slave, 2) < 0) _exit(126);
            execve(tool.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(slave);
        close(null);
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    ~OnTerminal() {
        if (pid_ > 0) finish();
        if (master_ >= 0) close(master_);
    }

    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_; }

    // Reads what reached the terminal until `seen` holds for all of it;
    // false when the tool closed the terminal first, or wrote nothing for a
    // minute (a safeguard against a stuck tool, not a measure of speed).
    bool readUntil(const std::function<bool(const std::string&)>& seen) {
        while (!seen(err_)) {
            struct pollfd ready = {master_, POLLIN, 0};
            if (poll(&ready, 1, 60000) <= 0 || !readSome()) return false;
        }
        return true;
    }

    // Reads until the last holder of the terminal has closed it, then
    // waits for the tool.
    TerminalRun finish() {
        while (readSome()) {
        }
        TerminalRun result;
        result.err = err_;
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

private:
    bool readSome() {
        if (master_ < 0) return false;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) {
                err_.append(buffer, static_cast<size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            return false;  // EIO: closed
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::string err_;
};

TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    OnTerminal terminal(args, environment);
    return terminal.finish();
}

// The last state a bar drew: the text after its last carriage return,
// without the erase-to-end-of-line that follows it.
std::string lastDrawn(const std::string& err) {
    const size_t cr = err.rfind('\r');
    if (cr == std::string::npos) return "";
    std::string line = err.substr(cr + 1);
    const size_t newline = line.find('\n');
    if (newline != std::string::npos) line.erase(newline);
    const size_t erase = line.find("\033[K");
    if (erase != std::string::npos) line.erase(erase);
    return line;
}

std::string fullBar() { return "[" + std::string(30, '#') + "]"; }

// Skips the tests where no pseudo-terminal can be made (no /dev/pts).
class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(errno);
        close(master);
    }
};

TEST_F(Terminal, OneConversionShowsItsRows) {
    ScratchDir dir;
    const Picture picture = patternPicture(40, 65, 3);
    writeFile(dir / "in.pbm", toPbm(picture));
    writeFile(dir / "in.wbmp", toWbmp(picture));
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"encode", dir / "in.pbm", dir / "out.wbmp"}, dir / "out.wbmp"},
        {{"decode", dir / "in.wbmp", dir / "out.pbm"}, dir / "out.pbm"},
        {{"decode", dir / "in.wbmp", dir / "out.png"}, dir / "out.png"},
    };
    for (const Case& c : cases) {
        const TerminalRun run = runOnTerminal(c.args, {"WBMP_PROGRESS_DELAY=0"});
        EXPECT_EQ(run.status, 0) << c.output << "\n" << run.err;
        // Drawn from the start, at 0 rows, and last with every row; the line is ended.
        EXPECT_EQ(run.err.compare(0, 2, "\r["), 0) << c.output << "\n" << run.err;
        EXPECT_EQ(lastDrawn(run.err), fullBar() + " " + c.output + ": 65 of 65 rows") << run.err;
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line, nothing else
    }
    Picture saved;
    ASSERT_TRUE(parseWbmp(readFile(dir / "out.wbmp"), saved));
    EXPECT_EQ(saved, picture);
    EXPECT_EQ(readFile(dir / "out.pbm"), toPbm(picture));
}

TEST_F(Terminal, NoBarWhenQuietOrBeforeTheDelay) {
    ScratchDir dir;
    writeFile(dir / "in.pbm", toPbm(patternPicture(40, 65, 3)));
    struct Case {
        std::vector<std::string> args;
        std::string delay;
    };
    const std::vector<Case> cases = {
        {{"encode", "--quiet", dir / "in.pbm", dir / "a.wbmp"}, "0"},
        {{"-q", "encode", dir / "in.pbm", dir / "b.wbmp"}, "0"},
        // An hour: the conversion ends long before the bar would appear.
        {{"encode", dir / "in.pbm", dir / "c.wbmp"}, "3600000"},
    };
    for (const Case& c : cases) {
        const TerminalRun run = runOnTerminal(c.args, {"WBMP_PROGRESS_DELAY=" + c.delay});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "") << c.args[1];
    }
    for (const char* name : {"a.wbmp", "b.wbmp", "c.wbmp"}) EXPECT_TRUE(fileExists(dir / name)) << name;
}

TEST_F(Terminal, BatchShowsItsFilesThenWhatItWrote) {
    ScratchDir dir;
    std::vector<std::string> args = {"encode", "--jobs", "3", "--out-dir", dir / "out"};
    for (int i = 0; i < 12; ++i) {
        const std::string name = dir / ("p" + std::to_string(i) + ".pbm");
        writeFile(name, toPbm(patternPicture(9 + i, 7, static_cast<uint32_t>(i))));
        args.push_back(name);
    }
    const TerminalRun run = runOnTerminal(args, {});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string summary = "wbmp: wrote 12 files to " + dir / "out/" + "\n";
    ASSERT_GE(run.err.size(), summary.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary) << run.err;
    const std::string bar = run.err.substr(0, run.err.size() - summary.size());
    EXPECT_EQ(bar.compare(0, 2, "\r["), 0) << run.err;
    EXPECT_EQ(lastDrawn(bar).compare(0, fullBar().size() + 22, fullBar() + " 12/12 files, 0 failed"), 0) << run.err;
    EXPECT_EQ(listFolder(dir / "out").size(), 12u);

    // The same with --quiet: nothing at all; with a failure: only the failure.
    args[4] = dir / "quiet";
    args.push_back("--quiet");
    const TerminalRun quiet = runOnTerminal(args, {});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    args.push_back(dir / "missing.pbm");
    const TerminalRun failed = runOnTerminal(args, {});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "wbmp: " + dir / "missing.pbm" + ": cannot open the file: No such file or directory\n");
}

// The bar counts each file as it is converted, not when its group of
// outputs is saved: with a batch waiting on its fourth input (a FIFO whose
// writer this test holds), it shows the three before.
TEST_F(Terminal, BatchCountsEachFileAsItIsConverted) {
    ScratchDir dir;
    std::vector<std::string> args = {"encode", "--jobs", "1", "--out-dir", dir / "out"};
    for (const char* name : {"p0", "p1", "p2", "fifo", "p3"}) {
        const std::string path = dir / (std::string(name) + ".pbm");
        if (std::string(name) != "fifo") writeFile(path, toPbm(patternPicture(20, 6, 1)));
        args.push_back(path);
    }
    ASSERT_EQ(mkfifo((dir / "fifo.pbm").c_str(), 0644), 0);
    const int fifo = open((dir / "fifo.pbm").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    OnTerminal terminal(args, {});
    const bool counted = terminal.readUntil(
        [](const std::string& err) { return lastDrawn(err).find("] 3/5 files, 0 failed") != std::string::npos; });
    EXPECT_TRUE(counted) << terminal.err();
    const std::string image = toPbm(patternPicture(20, 6, 2));
    EXPECT_EQ(write(fifo, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fifo);
    const TerminalRun run = terminal.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(fullBar() + " 5/5 files, 0 failed"), std::string::npos) << run.err;
    EXPECT_EQ(listFolder(dir / "out").size(), 5u);
}

TEST_F(Terminal, BatchWarningsComeAfterTheBar) {
    // A damaged file read with --lenient warns; the warning waits until the
    // bar's last line has ended, then the summary follows.
    ScratchDir dir;
    std::vector<std::string> args = {"decode", "--lenient", "--jobs", "2", "--format", "pbm", "--out-dir", dir / "out"};
    for (int i = 0; i < 6; ++i) {
        std::string bytes = toWbmp(patternPicture(16, 8, static_cast<uint32_t>(i)));
        if (i == 3) bytes.pop_back();  // one byte short
        const std::string name = dir / ("w" + std::to_string(i) + ".wbmp");
        writeFile(name, bytes);
        args.push_back(name);
    }
    const TerminalRun run = runOnTerminal(args, {});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t warning = run.err.find("wbmp: warning: " + dir / "w3.wbmp" + ": damaged WBMP file: 1 byte missing");
    ASSERT_NE(warning, std::string::npos) << run.err;
    EXPECT_EQ(run.err[warning - 1], '\n') << run.err;
    EXPECT_EQ(run.err.find('\r', warning), std::string::npos) << run.err;
    EXPECT_EQ(lastDrawn(run.err.substr(0, warning)).compare(0, fullBar().size() + 20, fullBar() + " 6/6 files, 0 failed"),
              0)
        << run.err;
    const std::string summary = "wbmp: wrote 6 files to " + dir / "out/" + "\n";
    EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary) << run.err;
}

TEST(NoTerminal, NoBarWhenStandardErrorIsNoTerminal) {
    ScratchDir dir;
    writeFile(dir / "in.pbm", toPbm(patternPicture(40, 65, 3)));
    setenv("WBMP_PROGRESS_DELAY", "0", 1);
    const RunResult result = runTool({"encode", dir / "in.pbm", dir / "out.wbmp"});
    unsetenv("WBMP_PROGRESS_DELAY");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.err, "");
}

}  // namespace
