// SPDX-License-Identifier: MIT
// The tool's outputs never lose a file: streams written where they stand,
// outputs that are inputs, links, write protection, other users' files,
// what a replaced file keeps, temporary names, and the order in which a
// save syncs and renames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "SaveTestSupport.h"
#include "ToolTestSupport.h"

using namespace tooltest;
using namespace savetest;

namespace {

// What a test takes as "the same file": device and inode tell which file it is, and mode, owner
// and group tell how it is protected. Size and times are left out, so a log that merely grew still
// compares equal. The mode is the whole st_mode, including the file type bits, which is why tests
// can ask S_ISLNK of it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode && mode == other.mode && uid == other.uid &&
               gid == other.gid;
    }
};

// Describes the path itself and not what it leads to: lstat does not follow a final link. The link
// tests depend on that, since with stat a kept link and a file put in its place would look alike.
Identity identityOf(const std::string& path) {
    struct stat info;
    Identity identity;
    // A path that cannot be examined gives the all-zero identity. Its mode 0 has no type bits, so
    // S_ISLNK on it is false and a link that has vanished fails the check instead of passing it.
    if (lstat(path.c_str(), &info) != 0) return identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.mode = info.st_mode;
    identity.uid = info.st_uid;
    identity.gid = info.st_gid;
    return identity;
}

// Keeps the order of the names and drops those that begin with the prefix. A name shorter than the
// prefix compares unequal and stays. With the prefix "log", {"in.pbm", "log"} becomes {"in.pbm"}.
std::vector<std::string> withoutPrefix(const std::vector<std::string>& names, const std::string& prefix) {
    std::vector<std::string> left;
    for (const std::string& name : names)
        if (name.compare(0, prefix.size(), prefix) != 0) left.push_back(name);
    return left;
}

// A plain substring test, used because messages carry paths and system error texts around the part
// that matters. An empty part is found in any text, so a case that expects a message must not
// leave it empty.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Googletest builds a new fixture for each test, so the tests share no files. Many of them compare
// the complete listing of the folder, which makes in.pbm and in.wbmp part of the contract: another
// file written in SetUp would have to be added to those lists.
class OutputSafety : public ::testing::Test {
protected:
    // in.wbmp comes from the test support, while the expected output comes from the tool, and the
    // two need not agree byte for byte. Tests therefore compare an untouched input with
    // toWbmp(picture) and a written output with wbmp(). The reference run writes to "-", so it
    // leaves no extra file in the folder.
    void SetUp() override {
        writeFile(dir / "in.pbm", toPbm(picture));
        writeFile(dir / "in.wbmp", toWbmp(picture));
        // The tool's own bytes for the picture (its header and padding are
        // its choice), checked against the picture once.
        const RunResult reference = runTool({"encode", dir / "in.pbm", "-"});
        Picture back;
        // The conditions run from left to right: the bytes are parsed only after a successful run,
        // and compared only after a successful parse. A fatal failure here keeps the test body
        // from running with an empty reference.
        ASSERT_TRUE(reference.status == 0 && parseWbmp(reference.out, back) && back == picture)
            << tooltest::describe(reference);
        encoded = reference.out;
    }

    // The bytes expected of any encode of the small picture; valid once SetUp has passed.
    const std::string& wbmp() const { return encoded; }
    std::string pbm() const { return toPbm(picture); }

    // A large image, so that its output does not fit a pipe's buffer.
    void writeLargeInputs() {
        // 2000 times 1200 is 2,400,000 pixels, or 300,000 bytes at one bit each, well above the 64
        // KiB that a Linux pipe holds by default. The tool is thus still writing when the reader
        // leaves.
        const Picture big = patternPicture(2000, 1200, 5);
        writeFile(dir / "big.pbm", toPbm(big));
        writeFile(dir / "big.wbmp", toWbmp(big));
    }

    ScratchDir dir;
    Launcher launcher;
    // Neither 21 nor 9 is a multiple of 8, so rows packed at one bit per pixel end in padding
    // bits. The initializer runs before SetUp, which already needs the picture.
    Picture picture = patternPicture(21, 9, 3);
    std::string encoded;
};

// Standard output as the shell leaves it: a log opened for appending, or a
// file that a group of commands writes in turn through one offset.
TEST_F(OutputSafety, StreamsAreWrittenWhereTheyStand) {
    // This link gives standard output an ordinary-looking name inside the folder. It stays for the
    // whole test, so the listing at the end of each round includes it.
    ASSERT_EQ(symlink("/dev/stdout", (dir / "to-stdout.wbmp").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        bool append;  // >>log, else { echo H; wbmp ...; echo T; } >file
        // Chooses the expected bytes: PBM for a decode, the reference WBMP for an encode.
        bool decode;
    };
    // The same descriptor is reached under several names. "//dev/./stdout" and the link show that
    // comparing the argument with a fixed text would not be enough to recognize it.
    const std::vector<Case> cases = {
        {{"encode", dir / "in.pbm", "-"}, true, false},
        {{"encode", dir / "in.pbm", "/dev/stdout"}, true, false},
        {{"encode", dir / "in.pbm", "/dev/fd/1"}, true, false},
        {{"encode", dir / "in.pbm", "/proc/self/fd/1"}, true, false},
        {{"encode", dir / "in.pbm", "//dev/./stdout"}, true, false},
        {{"encode", dir / "in.pbm", dir / "to-stdout.wbmp"}, true, false},
        {{"decode", dir / "in.wbmp", "-"}, true, true},
        {{"decode", dir / "in.wbmp", "/dev/stdout"}, true, true},
        {{"decode", "--format", "pbm", dir / "in.wbmp", "/dev/fd/1"}, true, true},
        {{"encode", dir / "in.pbm", "-"}, false, false},
        {{"encode", dir / "in.pbm", "/dev/stdout"}, false, false},
        {{"decode", dir / "in.wbmp", "-"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.append ? " >>log" : " in a group"));
        const std::string log = dir / "log";
        // Each round starts without the log. The append case opens without O_TRUNC, so a log from
        // the round before would keep its text and spoil the comparison.
        unlink(log.c_str());
        const int fd = c.append ? open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (c.append) {
            // Written through another descriptor after fd was opened. O_APPEND moves each write
            // through fd to the current end of the file, so the image still lands behind these
            // five bytes.
            writeFile(log, "HEAD\n");  // already there before the command
        } else {
            // Written through fd itself, which leaves the shared offset at 2. The tool's standard
            // output uses the same open file, so its bytes follow the H line. Opening the log anew
            // by way of /dev/stdout would begin at offset 0 and overwrite that line.
            ASSERT_EQ(write(fd, "H\n", 2), 2);
        }
        // Taken after the first text is in place and before the tool runs, so a difference later
        // can only come from the tool's run.
        const Identity before = identityOf(log);
        Launch launch;
        launch.args = c.args;
        launch.stdoutFd = fd;
        const Ended ended = launcher.run(launch);
        // The closing line goes to wherever the tool left the shared offset, which is 2 plus the
        // size of the image. It would overwrite part of the image if the tool had written through
        // an offset of its own.
        if (!c.append) {
            ASSERT_EQ(write(fd, "T\n", 2), 2);
        }
        close(fd);
        ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
        const std::string image = c.decode ? pbm() : wbmp();
        EXPECT_EQ(readFile(log), c.append ? "HEAD\n" + image : "H\n" + image + "T\n");
        EXPECT_EQ(identityOf(log), before);  // the same file, never replaced
        // The log is filtered out because its content is checked above. What remains must be the
        // inputs and the link, so a temporary file left beside them fails the round.
        EXPECT_EQ(withoutPrefix(listFolder(dir.path()), "log"),
                  (std::vector<std::string>{"in.pbm", "in.wbmp", "to-stdout.wbmp"}));
    }
}

TEST_F(OutputSafety, ClosedStandardOutputReceivesNothing) {
    // Closed descriptors 0-2 are put on /dev/null at start, so that no file
    // the tool opens (the input, an output) takes the place of one.
    // Every command that writes there fails at once, as decode - does.
    std::vector<std::vector<std::string>> writers = {
        {"decode", dir / "in.wbmp", "-"}, {"info", dir / "in.wbmp"}, {"show", dir / "in.wbmp"}};
    for (const char* name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
        writers.push_back({"encode", dir / "in.pbm", name});
    for (const std::vector<std::string>& args : writers) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Launch toStdout;
        toStdout.args = args;
        toStdout.stdoutFd = kClosed;
        const Ended refused = launcher.run(toStdout);
        EXPECT_TRUE(refused.exited && refused.status == 1) << describe(refused);
        EXPECT_TRUE(contains(refused.err, "standard output is closed")) << refused.err;
        EXPECT_EQ(readFile(dir / "in.pbm"), pbm());
    }

    for (const char* command : {"encode", "decode"}) {
        SCOPED_TRACE(command);
        const bool encode = std::string(command) == "encode";
        Launch toFile;
        toFile.args = {command, dir / (encode ? "in.pbm" : "in.wbmp"), dir / (encode ? "out.wbmp" : "out.png")};
        toFile.stdoutFd = kClosed;
        const Ended ended = launcher.run(toFile);
        ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
        EXPECT_EQ(readFile(dir / "in.pbm"), pbm());
        EXPECT_EQ(readFile(dir / "in.wbmp"), toWbmp(picture));
        if (encode) {
            EXPECT_EQ(readFile(dir / "out.wbmp"), wbmp());
        }
    }
    const RunResult back = runTool({"encode", dir / "out.png", dir / "back.wbmp"});
    ASSERT_EQ(back.status, 0) << tooltest::describe(back);
    EXPECT_EQ(readFile(dir / "back.wbmp"), wbmp());
}

// A reader that leaves early ends the tool by SIGPIPE, or by a message when
// SIGPIPE is ignored, through a pipe and through a FIFO.
TEST_F(OutputSafety, ReaderThatLeavesEndsTheTool) {
    writeLargeInputs();
    // One FIFO serves all rounds. The check at the end of each round examines it even when the
    // output went to a pipe.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // "@" stands for the output and is replaced in each round by the FIFO's path or by "-". The
    // formats are given outright because neither of these has an extension.
    const std::vector<std::vector<std::string>> commands = {
        {"encode", dir / "big.pbm", "@"},
        {"decode", "--format", "pbm", dir / "big.wbmp", "@"},
        {"decode", "--format", "png", dir / "big.wbmp", "@"},
    };
    const std::string env = findProgram("env");
    // Asks env itself whether it knows the option: one that does not exits with an error. The
    // empty test comes first, so nothing is run when no env was found.
    const bool canIgnore = !env.empty() && run(env, {"--ignore-signal=PIPE", "true"}).status == 0;
    for (const bool ignored : {false, true}) {
        if (ignored && !canIgnore) continue;  // env without --ignore-signal
        for (const bool fifo : {false, true}) {
            // The arguments are copied on purpose. Replacing "@" through a reference would change
            // the list for the later rounds, which would then find no "@" to replace.
            for (std::vector<std::string> args : commands) {
                SCOPED_TRACE(::testing::PrintToString(args) + (fifo ? " to a FIFO" : " to a pipe") +
                             (ignored ? ", SIGPIPE ignored" : ""));
                int readEnd = -1;
                Launch launch;
                // A caller may start the tool with SIGPIPE ignored: then a
                // message ends it, never a hang.
                if (ignored) launch.prefix = {"env", "--ignore-signal=PIPE"};
                if (fifo) {
                    // The reader is there first, so the tool's open does not wait.
                    readEnd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    // With O_NONBLOCK, opening a FIFO for reading returns at once even though no
                    // writer exists. A blocking open would wait here for a tool that is started
                    // only further down.
                    ASSERT_GE(readEnd, 0);
                    std::replace(args.begin(), args.end(), std::string("@"), dir / "fifo");
                } else {
                    int ends[2];
                    // O_CLOEXEC keeps the read end out of the started tool. If the tool held a
                    // copy, the pipe would still have a reader after the test closed its own, and
                    // the tool would block on a full pipe instead of learning that the reader
                    // left.
                    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
                    readEnd = ends[0];
                    launch.stdoutFd = ends[1];
                    std::replace(args.begin(), args.end(), std::string("@"), std::string("-"));
                }
                launch.args = args;
                const Child child = launcher.start(launch);
                // The tool has its own copy of the write end. With this one left open, a tool that
                // died before writing would not produce an end of file, and the poll below would
                // wait forever.
                if (!fifo) close(launch.stdoutFd);
                // Take the first bytes, then leave.
                struct pollfd ready = {readEnd, POLLIN, 0};
                // Waits without a time limit until there is something to read, because the FIFO's
                // descriptor is non-blocking and an early read could find nothing. A tool that
                // ended without output also wakes the poll, and the read then returns 0 and fails
                // its check.
                ASSERT_EQ(poll(&ready, 1, -1), 1);
                char first[10];
                EXPECT_GT(read(readEnd, first, sizeof first), 0);
                // This closes the last reader. A later write by the tool raises SIGPIPE, or fails
                // with EPIPE where the signal is ignored.
                close(readEnd);
                const Ended ended = launcher.wait(child);
                // Two different endings are right. An ignored signal stays ignored across exec, so
                // the tool started by env sees a failed write, reports "Broken pipe" and exits
                // with 1. Otherwise the signal kills it and there is no exit status to compare.
                const bool brokenPipe = ignored
                                            ? ended.exited && ended.status == 1 && contains(ended.err, "Broken pipe")
                                            : !ended.exited && ended.signal == SIGPIPE;
                EXPECT_TRUE(brokenPipe) << describe(ended);
                struct stat info;
                ASSERT_EQ(lstat((dir / "fifo").c_str(), &info), 0);
                EXPECT_TRUE(S_ISFIFO(info.st_mode));  // never replaced by a file
            }
        }
    }
}

TEST_F(OutputSafety, FifoOutputWaitsForItsReaderAndGetsEveryByte) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* command : {"encode", "decode"}) {
        SCOPED_TRACE(command);
        const bool encode = std::string(command) == "encode";
        Launch launch;
        launch.args = {command, "--format=pbm", dir / "in.wbmp", dir / "fifo"};
        if (encode) launch.args = {command, dir / "in.pbm", dir / "fifo"};
        // The tool is started without waiting for it. Waiting here would never finish: the tool's
        // open needs the reader that the next step provides.
        const Child child = launcher.start(launch);
        // Opening blocks until the tool opens its end for writing.
        const int readEnd = open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readEnd, 0);
        std::string got;
        char buffer[4096];
        // Reads until the tool closes its end, which gives 0. Stopping earlier would turn this
        // into the case of a reader that leaves.
        for (ssize_t n; (n = read(readEnd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
        close(readEnd);
        const Ended ended = launcher.wait(child);
        ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
        EXPECT_EQ(got, encode ? wbmp() : pbm());
    }
    // The FIFO is still listed and nothing new lies beside it, so the bytes went into the FIFO and
    // not through a temporary file renamed over it.
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"fifo", "in.pbm", "in.wbmp"}));
    // A batch does not wait: a FIFO under an output's name fails that
    // output, and the others are converted.
    mkdir((dir / "out").c_str(), 0755);
    // A batch names its outputs after its inputs, so in.pbm leads to out/in.wbmp, where this FIFO
    // stands. Nobody opens it for reading, and an open that waited for a reader would hold up the
    // whole batch.
    ASSERT_EQ(mkfifo((dir / "out/in.wbmp").c_str(), 0600), 0);
    writeFile(dir / "other.pbm", pbm());
    const RunResult batch = runTool({"encode", "--out-dir", dir / "out", dir / "in.pbm", dir / "other.pbm"});
    // One failed output is enough for status 1, although other.pbm is converted; the last check of
    // the test shows that it was.
    EXPECT_EQ(batch.status, 1) << tooltest::describe(batch);
    EXPECT_TRUE(contains(batch.err, dir / "out/in.wbmp" + ": cannot write the file: it is a FIFO without a reader"))
        << batch.err;
    EXPECT_EQ(readFile(dir / "out/other.wbmp"), wbmp());
}

// An output that is one of the inputs, by any name, is refused before any
// work, and the input stays as it was.
// An output that is one of the inputs, by its name, through a link or a
// second hard link on either side, is refused before anything is written.
TEST_F(OutputSafety, OutputThatIsAnInputIsRefused) {
    writeFile(dir / "picture", pbm());           // PBM bytes without an extension
    writeFile(dir / "named.wbmp", pbm());        // PBM bytes under the batch's output name
    ASSERT_EQ(link((dir / "in.pbm").c_str(), (dir / "hard.wbmp").c_str()), 0);
    ASSERT_EQ(symlink("in.pbm", (dir / "soft.wbmp").c_str()), 0);
    ASSERT_EQ(link((dir / "in.wbmp").c_str(), (dir / "hard.pbm").c_str()), 0);
    mkdir((dir / "sub").c_str(), 0755);
    ASSERT_EQ(symlink("../in.pbm", (dir / "sub/up.wbmp").c_str()), 0);
    // Inputs that are links to what is then named as the output.
    ASSERT_EQ(symlink("../in.wbmp", (dir / "sub/in-link.wbmp").c_str()), 0);
    ASSERT_EQ(symlink("../named.wbmp", (dir / "sub/named.pbm").c_str()), 0);
    ASSERT_EQ(link((dir / "in.pbm").c_str(), (dir / "sub/hard-in.pbm").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int appendTo;  // standard output appends to this input (-1: captured)
    };
    const std::vector<Case> cases = {
        {{"encode", dir / "picture", dir / "picture"}, dir / "picture" + ": is also the input", -1},
        {{"encode", dir / "in.pbm", dir / "hard.wbmp"}, dir / "hard.wbmp" + ": is the same file as the input " + dir / "in.pbm", -1},
        {{"encode", dir / "in.pbm", dir / "soft.wbmp"}, dir / "soft.wbmp" + ": is the same file as the input " + dir / "in.pbm", -1},
        {{"encode", dir / "in.pbm", dir / "sub/up.wbmp"}, dir / "sub/up.wbmp" + ": is the same file as the input", -1},
        {{"decode", "--format", "pbm", dir / "in.wbmp", dir / "in.wbmp"}, dir / "in.wbmp" + ": is also the input", -1},
        {{"decode", dir / "in.wbmp", dir / "hard.pbm"}, dir / "hard.pbm" + ": is the same file as the input", -1},
        {{"decode", dir / "in.wbmp", "-"}, "-: is the same file as the input " + dir / "in.wbmp", 1},
        {{"encode", dir / "in.pbm", "-"}, "-: is the same file as the input " + dir / "in.pbm", 0},
        {{"encode", "--out-dir", dir.path(), dir / "named.wbmp"}, dir / "named.wbmp" + ": is also the input", -1},
        {{"decode", "--format", "pbm", dir / "sub/in-link.wbmp", dir / "in.wbmp"},
         dir / "in.wbmp" + ": is the same file as the input " + dir / "sub/in-link.wbmp", -1},
        {{"decode", "--format", "pbm", dir / "hard.pbm", dir / "in.wbmp"},
         dir / "in.wbmp" + ": is the same file as the input " + dir / "hard.pbm", -1},
        {{"encode", dir / "sub/hard-in.pbm", dir / "soft.wbmp"},
         dir / "soft.wbmp" + ": is the same file as the input " + dir / "sub/hard-in.pbm", -1},
        {{"encode", "--out-dir", dir.path(), dir / "sub/named.pbm"},
         dir / "named.wbmp" + ": is the same file as the input " + dir / "sub/named.pbm", -1},
    };
    const std::vector<std::string> inputs = {"in.pbm", "in.wbmp"};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Launch launch;
        launch.args = c.args;
        if (c.appendTo >= 0) {
            launch.stdoutFd = open((dir / inputs[static_cast<size_t>(c.appendTo)]).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(launch.stdoutFd, 0);
        }
        const Ended ended = launcher.run(launch);
        if (launch.stdoutFd >= 0) close(launch.stdoutFd);
        EXPECT_TRUE(ended.exited && ended.status == 1) << describe(ended);
        EXPECT_TRUE(contains(ended.err, c.message)) << ended.err;
        EXPECT_EQ(readFile(dir / "in.pbm"), pbm());
        EXPECT_EQ(readFile(dir / "in.wbmp"), toWbmp(picture));
        EXPECT_EQ(readFile(dir / "picture"), pbm());
        EXPECT_EQ(readFile(dir / "named.wbmp"), pbm());
    }
}

TEST_F(OutputSafety, EncodeRefusesTheNameOfAnotherImageFormat) {
    // Names of formats that encode does not write; .png, .pbm, .xbm, .h,
    // .c and .escpos are formats of its own.
    for (const char* name : {"y.pgm", "y.ppm", "y.pnm", "y.pam", "y.jpg", "y.gif", "y.GIF", "y.bmp", "y.tiff"}) {
        const RunResult result = runTool({"encode", dir / "in.pbm", dir / name});
        EXPECT_EQ(result.status, 2) << name << tooltest::describe(result);
        EXPECT_TRUE(contains(result.err, "is named as another image format")) << result.err;
        EXPECT_FALSE(fileExists(dir / name)) << name;
    }
    for (const char* name : {"y.wbmp", "y", "y.bin", "y.png.wbmp"}) {
        const RunResult result = runTool({"encode", dir / "in.pbm", dir / name});
        EXPECT_EQ(result.status, 0) << name << tooltest::describe(result);
        EXPECT_EQ(readFile(dir / name), wbmp()) << name;
    }
    for (const char* name : {"y.png", "y.PNG", "y.pbm", "y.xbm", "y.h", "y.c", "y.escpos"}) {
        const RunResult result = runTool({"encode", dir / "in.pbm", dir / name});
        EXPECT_EQ(result.status, 0) << name << tooltest::describe(result);
        EXPECT_TRUE(fileExists(dir / name)) << name;
        EXPECT_NE(readFile(dir / name), wbmp()) << name;
    }
}

TEST_F(OutputSafety, LinksAreFollowedAsAnOpenFollowsThem) {
    mkdir((dir / "sub").c_str(), 0755);
    mkdir((dir / "folder").c_str(), 0755);
    struct Case {
        const char* name;
        // The first pair is the link given to the tool as its output; the others are further steps
        // of the chain.
        std::vector<std::pair<std::string, std::string>> links;  // name -> text
        std::string target;                                      // replaced file, or "" when refused
        std::string message;
    };
    // Relative text counts from the folder of the link that holds it: sub/out.wbmp with
    // "../real.wbmp" leads to real.wbmp in the main folder. In the dangling chain the first link
    // leads to an existing link, and only the second leads nowhere, so looking one step ahead is
    // not enough.
    const std::vector<Case> cases = {
        {"to a file", {{"out.wbmp", "real.wbmp"}}, "real.wbmp", ""},
        {"a chain", {{"out.wbmp", "mid.wbmp"}, {"mid.wbmp", "sub/real.wbmp"}}, "sub/real.wbmp", ""},
        {"absolute", {{"out.wbmp", dir / "sub/real.wbmp"}}, "sub/real.wbmp", ""},
        {"from a subfolder", {{"sub/out.wbmp", "../real.wbmp"}}, "real.wbmp", ""},
        {"dangling", {{"out.wbmp", "missing.wbmp"}}, "", "not writing through a dangling link"},
        {"dangling chain", {{"out.wbmp", "mid.wbmp"}, {"mid.wbmp", "gone/missing.wbmp"}}, "",
         "not writing through a dangling link"},
        {"to a folder", {{"out.wbmp", "folder"}}, "", "Is a directory"},
        {"a loop", {{"out.wbmp", "mid.wbmp"}, {"mid.wbmp", "out.wbmp"}}, "", "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are reset in each round, because an earlier round has replaced one of them
        // with an image.
        writeFile(dir / "real.wbmp", "old");
        writeFile(dir / "sub/real.wbmp", "old");
        // The order of creation does not matter, since symlink does not look at what its text
        // leads to. That also allows the loop and the dangling links.
        for (const auto& entry : c.links) ASSERT_EQ(symlink(entry.second.c_str(), (dir / entry.first).c_str()), 0);
        const std::string output = dir / c.links.front().first;
        const RunResult result = runTool({"encode", dir / "in.pbm", output});
        if (c.target.empty()) {
            EXPECT_EQ(result.status, 1) << tooltest::describe(result);
            EXPECT_TRUE(contains(result.err, output + ": ") && contains(result.err, c.message)) << result.err;
            EXPECT_FALSE(fileExists(dir / "missing.wbmp"));
        } else {
            ASSERT_EQ(result.status, 0) << tooltest::describe(result);
            EXPECT_EQ(readFile(dir / c.target), wbmp());
        }
        for (const auto& entry : c.links) {
            EXPECT_TRUE(S_ISLNK(identityOf(dir / entry.first).mode)) << entry.first;  // links stay links
            unlink((dir / entry.first).c_str());
        }
        // Looks at the file that should not have been touched. When the target is real.wbmp this
        // is sub/real.wbmp; for any other target, and for a refusal, it is real.wbmp.
        EXPECT_EQ(readFile(dir / (c.target == "real.wbmp" ? "sub/real.wbmp" : "real.wbmp")), "old");
        // With the links removed, both folders must hold just their starting files. A temporary
        // file left on either side of a link, or a file created through a dangling one, would make
        // a list longer.
        EXPECT_EQ(listFolder(dir.path()),
                  (std::vector<std::string>{"folder", "in.pbm", "in.wbmp", "real.wbmp", "sub"}));
        EXPECT_EQ(listFolder(dir / "sub"), std::vector<std::string>{"real.wbmp"});
    }
}

// In a folder that everybody may write to and only owners may delete from
// (as /tmp), another user's link is not followed, whatever the system's own
// protection of such links is set to.
TEST_F(OutputSafety, AnotherUsersLinkInASharedFolderIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    const std::string shared = dir / "shared";
    mkdir(shared.c_str(), 0755);
    // The mode is set again by chmod because mkdir applies the umask to its own. 01777 lets
    // everybody create files and, by the sticky bit, lets only owners remove or rename them.
    chmod(shared.c_str(), 01777);
    writeFile(dir / "victim", "root's private file");
    chmod((dir / "victim").c_str(), 0600);
    ASSERT_EQ(symlink((dir / "victim").c_str(), (shared + "/planted.wbmp").c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow it and give away the victim,
    // which has to remain root's private file.
    ASSERT_EQ(lchown((shared + "/planted.wbmp").c_str(), 65534, 65534), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", dir / "in.pbm", shared + "/planted.wbmp"},
          std::vector<std::string>{"decode", "--format", "pbm", dir / "in.wbmp", shared + "/planted.wbmp"}}) {
        const RunResult result = runTool(args);
        EXPECT_EQ(result.status, 1) << tooltest::describe(result);
        EXPECT_TRUE(contains(result.err, "is a link of another user in the shared folder")) << result.err;
        EXPECT_TRUE(contains(result.err, "Permission denied")) << result.err;
        EXPECT_EQ(readFile(dir / "victim"), "root's private file");
        EXPECT_EQ(identityOf(dir / "victim").mode & 07777, 0600u);
        EXPECT_TRUE(S_ISLNK(identityOf(shared + "/planted.wbmp").mode));
        EXPECT_EQ(listFolder(shared), std::vector<std::string>{"planted.wbmp"});
    }
    // The folder owner's own link there is followed.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (shared + "/own.wbmp").c_str()), 0);
    // This comes last because it replaces the victim's content. Root owns both the folder and this
    // link, so the save goes through, and the new file must still have mode 0600.
    const RunResult own = runTool({"encode", dir / "in.pbm", shared + "/own.wbmp"});
    EXPECT_EQ(own.status, 0) << tooltest::describe(own);
    EXPECT_EQ(readFile(dir / "victim"), wbmp());
    EXPECT_EQ(identityOf(dir / "victim").mode & 07777, 0600u);
}

// Write protection as cp has it, seen by a user other than root; and what
// the folder allows.
TEST_F(OutputSafety, WriteProtectionAndFoldersForAnotherUser) {
    const std::string why = nobodyUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    chmod(dir.path().c_str(), 0755);
    chmod((dir / "in.pbm").c_str(), 0644);
    chmod((dir / "in.wbmp").c_str(), 0644);
    // An input that fails only in its last row: a refusal that names the
    // output shows that the output was checked before the conversion.
    writeFile(dir / "cut.pbm", "P2\n2 2\n10\n1 2\n3 11\n");
    chmod((dir / "cut.pbm").c_str(), 0644);
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        mode_t fileMode;  // 0: no file there
        uid_t fileOwner;
        std::string input;
        std::string message;  // "" when the save succeeds
    };
    const std::vector<Case> cases = {
        {"root's read-only file in nobody's folder", 0755, nobody, 0444, 0, "in.pbm", "Permission denied"},
        {"nobody's read-only file", 0755, nobody, 0444, nobody, "in.pbm", "Permission denied"},
        {"writable file in a read-only folder", 0555, nobody, 0666, nobody, "in.pbm",
         "does not allow new files: Permission denied"},
        {"new file in a read-only folder", 0555, nobody, 0, 0, "in.pbm", "does not allow new files: Permission denied"},
        {"root's file in a shared sticky folder", 01777, 0, 0666, 0, "cut.pbm",
         "it belongs to another user, and its folder"},
        {"nobody's own file in a shared sticky folder", 01777, 0, 0644, nobody, "in.pbm", ""},
        // The rule of unlink(2) in sticky folders: the folder's owner may
        // replace another user's file there; a third user may not.
        {"root's file in nobody's shared sticky folder", 01777, nobody, 0666, 0, "in.pbm", ""},
        {"one user's file in another user's shared sticky folder", 01777, 1, 0666, 2, "cut.pbm",
         "it belongs to another user, and its folder"},
        {"root's writable file in nobody's folder", 0755, nobody, 0666, 0, "in.pbm", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir / "f";
        mkdir(folder.c_str(), 0700);
        const std::string target = folder + "/x.wbmp";
        if (c.fileMode != 0) {
            writeFile(target, "old");
            ASSERT_EQ(chown(target.c_str(), c.fileOwner, c.fileOwner), 0);
            chmod(target.c_str(), c.fileMode);
        }
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        chmod(folder.c_str(), c.folderMode);
        Launch launch;
        launch.asNobody = true;
        launch.args = {"encode", dir / c.input, target};
        const Ended ended = launcher.run(launch);
        if (c.message.empty()) {
            EXPECT_TRUE(ended.exited && ended.status == 0) << describe(ended);
            EXPECT_EQ(readFile(target), wbmp());
        } else {
            EXPECT_TRUE(ended.exited && ended.status == 1) << describe(ended);
            EXPECT_TRUE(contains(ended.err, target + ": ") && contains(ended.err, c.message)) << ended.err;
            if (c.fileMode != 0) {
                EXPECT_EQ(readFile(target), "old");
                EXPECT_EQ(identityOf(target).uid, c.fileOwner);
            }
        }
        EXPECT_EQ(listFolder(folder).size(), c.fileMode != 0 || c.message.empty() ? 1u : 0u)
            << ::testing::PrintToString(listFolder(folder));
        chmod(folder.c_str(), 0700);
        unlink(target.c_str());
        rmdir(folder.c_str());
    }
}

TEST_F(OutputSafety, RootReplacesAReadOnlyFileAsCpDoes) {
    if (geteuid() != 0) GTEST_SKIP() << "the exception is root's";
    writeFile(dir / "x.wbmp", "old");
    chmod((dir / "x.wbmp").c_str(), 0444);
    const RunResult result = runTool({"encode", dir / "in.pbm", dir / "x.wbmp"});
    ASSERT_EQ(result.status, 0) << tooltest::describe(result);
    EXPECT_EQ(readFile(dir / "x.wbmp"), wbmp());
    // The write permission check is skipped for root, but the mode is still carried over, so the
    // new file is as read-only as the old one.
    EXPECT_EQ(identityOf(dir / "x.wbmp").mode & 07777, 0444u);
}

TEST_F(OutputSafety, ReplacedFileKeepsModeOwnerGroupAndAttributes) {
    const bool root = geteuid() == 0;
    for (const mode_t mode : {0600u, 0640u, 0604u, 0755u}) {
        for (const char* command : {"encode", "decode"}) {
            // The mode appears in decimal in a failure's trace: 0600 is shown as 384 and 0755 as
            // 493.
            SCOPED_TRACE(std::string(command) + " mode " + std::to_string(mode));
            const bool encode = std::string(command) == "encode";
            const std::string target = dir / (encode ? "x.wbmp" : "x.pbm");
            // The old content is far longer than either small image, so bytes of it that survived
            // would show in the comparison. Writing it also gives each round a target that does
            // not yet hold the expected image.
            writeFile(target, std::string(3000, 'o'));
            if (root) {
                ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
            }
            chmod(target.c_str(), mode);
            // Not every file system accepts user attributes, so the attribute is checked later
            // only if it could be set here. The length 7 is that of "scanner" without its
            // terminating zero.
            const bool attribute = setxattr(target.c_str(), "user.origin", "scanner", 7, 0) == 0;
            const Identity before = identityOf(target);
            const RunResult result = runTool({command, dir / (encode ? "in.pbm" : "in.wbmp"), target});
            ASSERT_EQ(result.status, 0) << tooltest::describe(result);
            EXPECT_EQ(readFile(target), encode ? wbmp() : pbm());
            // The fields are compared one by one instead of with ==, because the inode has to
            // differ while the rest has to match.
            const Identity after = identityOf(target);
            EXPECT_NE(after.inode, before.inode);  // a new file, renamed over the old one
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
            if (attribute) {
                // The stored attribute has no terminating zero. The zero-filled buffer supplies
                // one, which EXPECT_STREQ needs.
                char value[16] = {0};
                EXPECT_EQ(getxattr(target.c_str(), "user.origin", value, sizeof value), 7);
                EXPECT_STREQ(value, "scanner");
            }
        }
    }
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.pbm", "in.wbmp", "x.pbm", "x.wbmp"}));
}

TEST_F(OutputSafety, NewFileModeFollowsTheUmask) {
    for (const mode_t mask : {022u, 027u, 077u, 0u}) {
        // The umask belongs to the process and is inherited by the tool. It is put back right
        // after the run, before an assertion can leave the test and let the mask affect later
        // ones.
        const mode_t previous = umask(mask);
        const RunResult result = runTool({"encode", dir / "in.pbm", dir / "new.wbmp"});
        umask(previous);
        ASSERT_EQ(result.status, 0) << tooltest::describe(result);
        // With mask 027, 0666 & ~027 is 0640: the group loses write permission and others lose
        // everything. With 077 the result is 0600.
        EXPECT_EQ(identityOf(dir / "new.wbmp").mode & 07777, 0666u & ~mask) << "umask " << mask;
        // The file must be gone before the next round, or that save would be a replacement and
        // keep the old mode instead of following the umask.
        unlink((dir / "new.wbmp").c_str());
    }
}

TEST_F(OutputSafety, ReplacingBreaksAHardLink) {
    // Documented: the file's other names keep the old image.
    writeFile(dir / "x.wbmp", "old");
    ASSERT_EQ(link((dir / "x.wbmp").c_str(), (dir / "other.wbmp").c_str()), 0);
    const RunResult result = runTool({"encode", dir / "in.pbm", dir / "x.wbmp"});
    ASSERT_EQ(result.status, 0) << tooltest::describe(result);
    EXPECT_EQ(readFile(dir / "x.wbmp"), wbmp());
    // The rename gives the name x.wbmp to a new inode, while other.wbmp still names the old one.
    // Writing into the existing file would have changed both.
    EXPECT_EQ(readFile(dir / "other.wbmp"), "old");
}

TEST_F(OutputSafety, LongestNamesFit) {
    // The name already uses all the bytes a file name may have. A temporary name made by putting a
    // prefix before the whole of it would be too long to create.
    const std::string name = std::string(250, 'n') + ".wbmp";  // 255 bytes, NAME_MAX
    // Both ways of saving are tried: with 1 the new file has a temporary name while it is written,
    // with 0 it can stay without a name until it is linked into the folder.
    for (const char* named : {"0", "1"}) {
        SCOPED_TRACE(std::string("named temporaries ") + named);
        for (int round = 0; round < 2; ++round) {  // new, then replaced
            Launch launch;
            launch.args = {"encode", dir / "in.pbm", dir / name};
            launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + named};
            const Ended ended = launcher.run(launch);
            ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
            EXPECT_EQ(readFile(dir / name), wbmp());
            EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.pbm", "in.wbmp", name}));
        }
    }
}

// A save that fails at any step (the file-size limit of ulimit -f, a
// failing write, sync, chmod, link or rename, injected by strace) names the
// target with the reason, leaves the old target or none, and leaves nothing
// else in the folder, whatever the temporary files are called.
TEST_F(OutputSafety, FailedSaveLeavesTheTargetAndNothingElse) {
    writeLargeInputs();
    const std::string why = straceUnavailable();
    const bool prlimit = !findProgram("prlimit").empty();
    struct Fault {
        std::string name;
        std::vector<std::string> prefix;
        std::string reason;
        const char* call;  // "link", "rename": made only by some saves
    };
    auto inject = [](const std::string& calls, const std::string& how) {
        return std::vector<std::string>{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                                        "-e", "inject=" + calls + ":" + how};
    };
    std::vector<Fault> faults;
    if (prlimit) faults.push_back({"ulimit -f", {"prlimit", "--fsize=1000", "--"}, "File too large", ""});
    if (why.empty()) {
        // A sanitizer's runtime makes write calls of its own, which would
        // take the fault; the file-size limit fails the writes there.
        if (WBMP_TOOL_STATIC_RUNTIME)
            faults.push_back({"write", inject("write,pwrite64", "error=ENOSPC:when=1"), "No space left on device", ""});
        faults.push_back({"fsync", inject("fsync,fdatasync", "error=EIO"), "Input/output error", ""});
        faults.push_back({"fchmod", inject("fchmod", "error=EPERM"),
                          "cannot set the file's permissions: Operation not permitted", ""});
        faults.push_back({"linkat", inject("linkat", "error=EIO"), "Input/output error", "link"});
        faults.push_back({"rename", inject("rename,renameat,renameat2", "error=EIO"), "Input/output error", "rename"});
    }
    if (faults.empty()) GTEST_SKIP() << "neither prlimit nor strace: " << why;
    const std::string out = dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    for (const Fault& fault : faults) {
        for (const bool named : {false, true}) {
            for (const bool existing : {false, true}) {
                for (const char* command : {"encode", "decode"}) {
                    SCOPED_TRACE(fault.name + (named ? ", named, " : ", unnamed, ") +
                                 (existing ? "existing target, " : "new target, ") + command);
                    const bool encode = std::string(command) == "encode";
                    const std::string target = out + (encode ? "/x.wbmp" : "/x.png");
                    if (existing) writeFile(target, "OLD");
                    // An unnamed new file is linked at its name, or under a
                    // temporary name and renamed over an existing target.
                    const bool made = std::string(fault.call) == "link"     ? !named
                                      : std::string(fault.call) == "rename" ? named || existing
                                                                            : true;
                    Launch launch;
                    launch.prefix = fault.prefix;
                    launch.args = {command, dir / (encode ? "big.pbm" : "big.wbmp"), target};
                    launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + (named ? "1" : "0")};
                    const Ended ended = launcher.run(launch);
                    if (made) {
                        EXPECT_TRUE(ended.exited && ended.status == 1) << describe(ended);
                        EXPECT_TRUE(contains(ended.err, "wbmp: " + target + ": ") && contains(ended.err, fault.reason))
                            << ended.err;
                        if (existing) {
                            EXPECT_EQ(readFile(target), "OLD");
                        } else {
                            EXPECT_FALSE(fileExists(target));
                        }
                    } else {
                        EXPECT_TRUE(ended.exited && ended.status == 0) << describe(ended);
                    }
                    const std::vector<std::string> left = listFolder(out);
                    EXPECT_EQ(left, (existing || !made ? std::vector<std::string>{encode ? "x.wbmp" : "x.png"}
                                                       : std::vector<std::string>{}));
                    for (const std::string& name : left) unlink((out + "/" + name).c_str());
                }
            }
        }
    }
    // A batch past the file-size limit: every output fails alone.
    if (!prlimit) return;
    for (const bool named : {false, true}) {
        for (const char* name : {"a", "b", "c"}) {
            writeFile(dir / (std::string(name) + ".pbm"), readFile(dir / "big.pbm"));
            writeFile(out + "/" + name + ".wbmp", "OLD");
        }
        Launch launch;
        launch.prefix = {"prlimit", "--fsize=1000", "--"};
        launch.args = {"encode", "--jobs", "2", "--out-dir", out, dir / "a.pbm", dir / "b.pbm", dir / "c.pbm"};
        launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + (named ? "1" : "0")};
        const Ended ended = launcher.run(launch);
        EXPECT_TRUE(ended.exited && ended.status == 1) << describe(ended);
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_TRUE(contains(ended.err, out + "/" + name + ".wbmp: cannot write the file: File too large"))
                << ended.err;
            EXPECT_EQ(readFile(out + "/" + name + ".wbmp"), "OLD");
        }
        EXPECT_EQ(listFolder(out), (std::vector<std::string>{"a.wbmp", "b.wbmp", "c.wbmp"}));
    }
}

// Files named as the tool's temporaries are never touched: not a user's
// file of that name, not an old one, not one whose process is gone, not
// the tool's own output of an earlier run. The tool removes only what it
// created itself, and writes no output under such a name.
TEST_F(OutputSafety, FilesNamedLikeTemporariesAreNeverTouched) {
    const pid_t dead = fork();  // a process id that is gone
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead);
    const std::string out = dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    struct Planted {
        std::string name;
        mode_t mode;
        bool old;
    };
    const std::vector<Planted> planted = {
        {".wbmp-save." + gone + ".aaaaaaaa.x.wbmp", 0600, false},   // as a SIGKILL leaves it
        {".wbmp-save." + gone + ".bbbbbbbb.x.wbmp", 0600, true},    // and an hour later
        {".wbmp-save.1.cccccccc.notes.txt", 0644, false},            // a user's file, just written
        {".wbmp-save." + std::to_string(getpid()) + ".d.e.wbmp", 0644, true},
    };
    for (const Planted& p : planted) {
        const std::string path = out + "/" + p.name;
        writeFile(path, "keep " + p.name);
        ASSERT_EQ(chmod(path.c_str(), p.mode), 0);
        if (p.old) {
            struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
    // An input named so: the batch's output would have such a name too.
    const std::string oddInput = dir / (".wbmp-save." + gone + ".a.b.wbmp");
    writeFile(oddInput, wbmp());
    auto kept = [&]() {
        for (const Planted& p : planted)
            if (readFile(out + "/" + p.name) != "keep " + p.name) return false;
        return true;
    };
    struct Save {
        std::vector<std::string> args;
        int status;
        std::string refused;  // the output named in the refusal, or none
    };
    const std::vector<Save> saves = {
        {{"encode", dir / "in.pbm", out + "/x.wbmp"}, 0, ""},
        {{"encode", dir / "in.pbm", out + "/x.wbmp"}, 0, ""},  // replaces it
        {{"decode", "--out-dir", out, dir / "in.wbmp"}, 0, ""},
        {{"decode", "--out-dir", out, oddInput}, 1, out + "/.wbmp-save." + gone + ".a.b.png"},
        {{"encode", dir / "in.pbm", out + "/" + planted[0].name}, 1, out + "/" + planted[0].name},
        {{"decode", dir / "in.wbmp", out + "/.wbmp-save.new.png"}, 1, out + "/.wbmp-save.new.png"},
    };
    for (const char* named : {"0", "1"}) {
        for (const Save& save : saves) {
            SCOPED_TRACE(::testing::PrintToString(save.args) + " named " + named);
            Launch launch;
            launch.args = save.args;
            launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + named};
            const Ended ended = launcher.run(launch);
            ASSERT_TRUE(ended.exited && ended.status == save.status) << describe(ended);
            if (!save.refused.empty()) {
                EXPECT_TRUE(contains(ended.err, save.refused + ": is named as the tool's temporary files are"))
                    << ended.err;
            }
            EXPECT_TRUE(kept());
            // The outputs and the planted files, nothing else.
            std::vector<std::string> expected = {"x.wbmp"};
            if (fileExists(out + "/in.png")) expected.push_back("in.png");
            for (const Planted& p : planted) expected.push_back(p.name);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listFolder(out), expected);
        }
    }
    // What the manual gives to list them finds exactly these.
    const RunResult listed = run(findProgram("find"), {out, "-name", ".wbmp-save.*", "-type", "f"});
    std::vector<std::string> found;
    for (size_t at = 0; at < listed.out.size();) {
        const size_t end = listed.out.find('\n', at);
        found.push_back(listed.out.substr(at, end - at));
        at = end == std::string::npos ? listed.out.size() : end + 1;
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected;
    for (const Planted& p : planted) expected.push_back(out + "/" + p.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// The order a save's system calls come in: the new file is synced before
// it gets its name and replaces the target, and the folder is synced after.
TEST_F(OutputSafety, SaveSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
    const std::string why = straceUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    writeFile(dir / "old.wbmp", "old");
    writeFile(dir / "old.png", "old");
    struct Case {
        std::vector<std::string> args;
        std::string finalName;
        const char* named;
    };
    const std::vector<Case> cases = {
        {{"encode", dir / "in.pbm", dir / "new.wbmp"}, "new.wbmp", "0"},
        {{"encode", dir / "in.pbm", dir / "old.wbmp"}, "old.wbmp", "0"},
        {{"decode", dir / "in.wbmp", dir / "old.png"}, "old.png", "0"},
        {{"encode", dir / "in.pbm", dir / "old.wbmp"}, "old.wbmp", "1"},
        {{"decode", dir / "in.wbmp", dir / "old.png"}, "old.png", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " named " + c.named);
        const std::string log = dir / "trace.log";
        Launch launch;
        // The tool runs under strace, with -f so that calls from its threads and children are
        // recorded too. The long string limit keeps names whole, because they are compared as
        // complete texts below. The log goes to its own file and stays out of the tool's messages.
        launch.prefix = {"strace", "-f", "-qq", "-s", "4096", "-o", log, "-e",
                         "trace=openat,open,fsync,fdatasync,syncfs,sync,linkat,rename,renameat,renameat2"};
        launch.args = c.args;
        launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + c.named};
        const Ended ended = launcher.run(launch);
        ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
        const std::vector<Call> calls = readStraceLog(log);
        unlink(log.c_str());
        // The rename onto the final name, and the file it moves; or the link
        // that gives an unnamed new file its final name at once.
        const std::string quotedFinal = "\"" + c.finalName + "\"";
        // The size of the list stands for "not found", since no index reaches it. If several calls
        // match, the last one counts.
        size_t renameAt = calls.size();
        bool linkedAtOnce = false;
        for (size_t i = 0; i < calls.size(); ++i) {
            // Strings in the log keep their quotation marks, which is why the final name is
            // compared with its quotes. Argument 3 is the new name in both renameat and linkat,
            // and a call that failed does not count.
            if ((calls[i].name == "renameat" || calls[i].name == "renameat2") && calls[i].args.size() >= 4 &&
                calls[i].args[3] == quotedFinal && calls[i].result == 0) {
                renameAt = i;
                linkedAtOnce = false;
            }
            if (calls[i].name == "linkat" && calls[i].args.size() >= 4 && calls[i].args[3] == quotedFinal &&
                calls[i].result == 0) {
                renameAt = i;
                linkedAtOnce = true;
            }
        }
        ASSERT_LT(renameAt, calls.size()) << "no rename onto " << c.finalName;
        // The argument order is old folder, old name, new folder, new name. For a link the folder
        // that gains the name is argument 2, and the old name is a /proc path. For a rename the
        // folder and the temporary name are arguments 0 and 1.
        const std::string folderFd = calls[renameAt].args[linkedAtOnce ? 2 : 0];
        const std::string moved = linkedAtOnce ? quotedFinal : calls[renameAt].args[1];
        // The descriptor of the new file: the link that named it, or the
        // open that created it under that name.
        std::string fileFd;
        size_t namedAt = calls.size();
        // The range includes renameAt itself: a new file linked at once gets its name in that very
        // call, and the descriptor can be read only from there.
        for (size_t i = 0; i <= renameAt; ++i) {
            if (calls[i].name == "linkat" && calls[i].args.size() >= 4 && calls[i].args[3] == moved) {
                // Cuts the descriptor out of the quoted path: from "/proc/self/fd/7" with its
                // quotes, 15 characters go at the front, leaving 7 and the closing quote, which
                // pop_back removes.
                fileFd = calls[i].args[1].substr(std::string("\"/proc/self/fd/").size());
                fileFd.pop_back();
                namedAt = i;
            }
            if (calls[i].name == "openat" && calls[i].args.size() >= 2 && calls[i].args[1] == moved) {
                fileFd = std::to_string(calls[i].result);
                namedAt = i;
            }
        }
        ASSERT_FALSE(fileFd.empty()) << "cannot tell which file was renamed";
        // Descriptor numbers are reused, so a sync counts only at the right place in the log. With
        // a named temporary it must come after the open that created the file. Otherwise it must
        // come before the link, so that no name ever leads to data that has not reached the disk.
        bool fileSynced = false;
        for (size_t i = 0; i < renameAt; ++i)
            if ((calls[i].name == "fsync" || calls[i].name == "fdatasync" || calls[i].name == "syncfs") &&
                calls[i].args.size() == 1 && calls[i].args[0] == fileFd && calls[i].result == 0 &&
                (c.named[0] == '1' ? i > namedAt : i < namedAt))
                fileSynced = true;
        EXPECT_TRUE(fileSynced) << "the new file (descriptor " << fileFd << ") was not synced before the rename";
        // The sync must use the same folder descriptor as the rename or link and come after it.
        // Syncing the file does not cover the folder's entry, so without this a crash could lose
        // the new name.
        bool folderSynced = false;
        for (size_t i = renameAt + 1; i < calls.size(); ++i)
            if (calls[i].name == "fsync" && calls[i].args.size() == 1 && calls[i].args[0] == folderFd &&
                calls[i].result == 0)
                folderSynced = true;
        EXPECT_TRUE(folderSynced) << "the folder (descriptor " << folderFd << ") was not synced after the rename";
    }
}

// A save over a private file never makes the new image readable by others
// while it is written: the file is created 0600 and only given the target's
// mode through its descriptor; nothing is changed by path.
TEST_F(OutputSafety, NewImageIsNeverMoreOpenThanThePrivateTarget) {
    const std::string why = straceUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* named : {"0", "1"}) {
        for (const char* command : {"encode", "decode"}) {
            SCOPED_TRACE(std::string(command) + " named " + named);
            const bool encode = std::string(command) == "encode";
            const std::string target = dir / (encode ? "private.wbmp" : "private.png");
            writeFile(target, "secret");
            chmod(target.c_str(), 0600);
            const std::string log = dir / "trace.log";
            Launch launch;
            // The list covers the calls that create a file and those that change a mode or an
            // owner, both by path and by descriptor, so that the loop below can tell them apart.
            launch.prefix = {"strace", "-f", "-qq", "-s", "4096", "-o", log, "-e",
                             "trace=open,openat,creat,chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown"};
            launch.args = {command, dir / (encode ? "in.pbm" : "in.wbmp"), target};
            launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + named};
            const Ended ended = launcher.run(launch);
            ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
            const std::vector<Call> calls = readStraceLog(log);
            unlink(log.c_str());
            std::string created;  // the new file's descriptor
            for (const Call& call : calls) {
                // openat has a fourth argument only when it may create a file, so the mode can be
                // read from args[3]. The new file is recognized by O_TMPFILE or by its temporary
                // name; 12 is the length of the opening quote plus ".wbmp-save.".
                if (call.name == "openat" && call.args.size() == 4 &&
                    (call.args[2].find("O_TMPFILE") != std::string::npos ||
                     call.args[1].compare(0, 12, "\".wbmp-save.") == 0)) {
                    EXPECT_EQ(call.args[3], "0600") << "created with mode " << call.args[3];
                    // Remembered so that a later fchmod can be matched to the new file. Until then
                    // the text is empty and equals no descriptor.
                    created = std::to_string(call.result);
                }
                // Applies to every recorded call of the run. A path could lead to a different file
                // by the time the change is made, while a descriptor stays with the file that was
                // opened.
                EXPECT_TRUE(call.name != "chmod" && call.name != "fchmodat" &&
                            call.name != "chown" && call.name != "fchownat" && call.name != "lchown")
                    << call.name << " changes a file by its path";
                // The target has mode 0600, so that is also the only mode the new file may be
                // given on the way.
                if (call.name == "fchmod" && call.args.size() == 2 && call.args[0] == created) {
                    EXPECT_EQ(call.args[1], "0600");
                }
            }
            // Without this check the test would pass when no creation was recognized in the log,
            // since the mode checks above would not have run at all.
            EXPECT_FALSE(created.empty()) << "no new file was created";
            EXPECT_EQ(identityOf(target).mode & 07777, 0600u);
        }
    }
}

}  // namespace
