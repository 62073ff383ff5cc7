// SPDX-License-Identifier: MIT
// Batches: an input listed twice is read once, names with control bytes
// are quoted in messages, the thread count stays within the open-file
// limit, every output is on disk before it replaces its target (a group
// synced at once where one syncfs does that, each file on its own
// elsewhere), and what a batch does when its folder or its process is
// disturbed while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SaveTestSupport.h"
#include "ToolTestSupport.h"

using namespace tooltest;
using namespace savetest;

namespace {

// As the manual says: an input listed again under a name that gives the
// same output is converted once; a link of another name is converted under
// that name as well.
TEST(BatchSafety, InputListedTwiceIsReadOnce) {
    ScratchDir dir;
    const Picture picture = patternPicture(17, 5, 2);
    writeFile(dir / "a.wbmp", toWbmp(picture));
    mkdir((dir / "sub").c_str(), 0755);
    ASSERT_EQ(symlink("../a.wbmp", (dir / "sub/a.wbmp").c_str()), 0);
    ASSERT_EQ(link((dir / "a.wbmp").c_str(), (dir / "sub/hard.wbmp").c_str()), 0);
    ASSERT_EQ(symlink("../a.wbmp", (dir / "sub/soft.wbmp").c_str()), 0);
    const RunResult result = runTool({"decode", "--format", "pbm", "--out-dir", dir / "out", dir / "a.wbmp",
                                      dir / "a.wbmp", dir.path() + "/./a.wbmp", dir / "sub/a.wbmp"});
    ASSERT_EQ(result.status, 0) << tooltest::describe(result);
    EXPECT_EQ(result.err, "wbmp: wrote 1 file to " + dir / "out/" + "\n");
    EXPECT_EQ(listFolder(dir / "out"), std::vector<std::string>{"a.pbm"});
    EXPECT_EQ(readFile(dir / "out/a.pbm"), toPbm(picture));
    const RunResult links = runTool({"decode", "--format", "pbm", "--out-dir", dir / "links", dir / "a.wbmp",
                                     dir / "sub/hard.wbmp", dir / "sub/soft.wbmp", dir / "sub/a.wbmp"});
    ASSERT_EQ(links.status, 0) << tooltest::describe(links);
    EXPECT_EQ(links.err, "wbmp: wrote 3 files to " + dir / "links/" + "\n");
    EXPECT_EQ(listFolder(dir / "links"), (std::vector<std::string>{"a.pbm", "hard.pbm", "soft.pbm"}));
    for (const char* name : {"a.pbm", "hard.pbm", "soft.pbm"})
        EXPECT_EQ(readFile(dir / (std::string("links/") + name)), toPbm(picture)) << name;
}

TEST(BatchSafety, NamesWithControlBytesAreQuoted) {
    ScratchDir dir;
    // The whole name is quoted, in the shell's $'...' form, when it holds a
    // control byte (C0, DEL or C1) or bytes that are no UTF-8; the
    // characters of valid UTF-8 stay as they are.
    struct Case {
        std::string name;
        std::string escaped;  // "" when it is printed as it is
    };
    const std::vector<Case> cases = {
        {"new\nline.wbmp", "new\\nline.wbmp"},
        {"tab\there.wbmp", "tab\\there.wbmp"},
        {"esc\x1b[31m.wbmp", "esc\\x1b[31m.wbmp"},
        {"it's\n.wbmp", "it\\'s\\n.wbmp"},
        {"back\\slash\r.wbmp", "back\\\\slash\\r.wbmp"},
        {"c1 \xc2\x9b" "31m.wbmp", "c1 \\xc2\\x9b31m.wbmp"},      // U+009B, the one-byte CSI of C1
        {"c1 \xc2\x85.wbmp", "c1 \\xc2\\x85.wbmp"},              // U+0085, next line
        {"latin1 \xe9t\xe9.wbmp", "latin1 \\xe9t\\xe9.wbmp"},    // no UTF-8
        {"cut \xe2\x82.wbmp", "cut \\xe2\\x82.wbmp"},            // a sequence cut short
        {"overlong \xc0\xaf.wbmp", "overlong \\xc0\\xaf.wbmp"},  // '/' in two bytes
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8 \xc3\xa9\x1b.wbmp",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8 \xc3\xa9\\x1b.wbmp"},  // UTF-8 kept as it is
        {"plain name.wbmp", ""},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.wbmp", ""},
    };
    auto shown = [&](const Case& c) {
        return c.escaped.empty() ? dir / c.name : "$'" + dir.path() + "/" + c.escaped + "'";
    };
    std::vector<std::string> args = {"decode", "--out-dir", dir / "out"};
    std::string expected = "0 of " + std::to_string(cases.size()) + " files converted, " +
                           std::to_string(cases.size()) + " failed\n";
    for (const Case& c : cases) {
        writeFile(dir / c.name, "not an image");
        args.push_back(dir / c.name);
        expected += "  " + shown(c) + ": not a WBMP image, or its header does not fit the file\n";
    }
    const RunResult result = runTool(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, expected);
    // Every message is one line, quoted the same way in a single conversion.
    const RunResult single = runTool({"info", dir / cases[0].name});
    EXPECT_EQ(single.err, "wbmp: " + shown(cases[0]) + ": not a WBMP image, or its header does not fit the file\n");
    // And so are the names on standard output: info's line of each file.
    std::vector<std::string> info = {"info"};
    std::string lines;
    for (const Case& c : cases) {
        writeFile(dir / c.name, toWbmp(patternPicture(3, 2, 1)));
        info.push_back(dir / c.name);
        lines += shown(c) + ": 3 x 2, 1 bit per pixel, 8 bytes in memory\n";
    }
    const RunResult listed = runTool(info);
    EXPECT_EQ(listed.status, 0) << tooltest::describe(listed);
    EXPECT_EQ(listed.out, lines);
}

TEST(BatchSafety, JobsStayWithinTheOpenFileLimit) {
    if (findProgram("prlimit").empty()) GTEST_SKIP() << "prlimit is not installed";
    // The note gives the limit that applied, however low.
    struct Case {
        const char* limit;
        const char* jobs;
        int files;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"200", "200", 300, "jobs instead of 200: the open-file limit is 200\n"},
        {"10", "8", 3, " instead of 3: the open-file limit is 10\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("limit ") + c.limit);
        ScratchDir dir;
        std::vector<std::string> args = {"encode", "--jobs", c.jobs, "--out-dir", dir / "out"};
        for (int i = 0; i < c.files; ++i) {
            const std::string name = dir / ("p" + std::to_string(i) + ".pbm");
            writeFile(name, toPbm(patternPicture(9 + i % 30, 4, static_cast<uint32_t>(i))));
            args.push_back(name);
        }
        Launcher launcher;
        Launch launch;
        launch.prefix = {"prlimit", std::string("--nofile=") + c.limit + ":" + c.limit, "--"};
        launch.args = args;
        const Ended ended = launcher.run(launch);
        ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
        EXPECT_NE(ended.err.find(c.note), std::string::npos) << ended.err;
        ASSERT_EQ(listFolder(dir / "out").size(), static_cast<size_t>(c.files));
        for (int i = 0; i < c.files; ++i) {
            Picture saved;
            ASSERT_TRUE(parseWbmp(readFile(dir / ("out/p" + std::to_string(i) + ".wbmp")), saved)) << i;
            EXPECT_EQ(saved, patternPicture(9 + i % 30, 4, static_cast<uint32_t>(i))) << i;
        }
    }
}

// A limit that leaves room for one job says so in the singular.
TEST(BatchSafety, OneJobIsNotedInTheSingular) {
    if (findProgram("prlimit").empty()) GTEST_SKIP() << "prlimit is not installed";
    ScratchDir dir;
    writeFile(dir / "a.pbm", toPbm(patternPicture(9, 4, 1)));
    writeFile(dir / "b.pbm", toPbm(patternPicture(9, 4, 2)));
    Launcher launcher;
    Launch launch;
    launch.prefix = {"prlimit", "--nofile=16:16", "--"};
    launch.args = {"encode", "--jobs", "4", "--out-dir", dir / "out", dir / "a.pbm", dir / "b.pbm"};
    const Ended ended = launcher.run(launch);
    ASSERT_TRUE(ended.exited && ended.status == 0) << describe(ended);
    EXPECT_NE(ended.err.find("running 1 job instead of 2: "), std::string::npos) << ended.err;
}

// Checks the trace of a batch that wrote `files` outputs: every output is
// on disk before it replaces its target (a sync of its file system, or of
// the file, by the same thread after the file was created and before its
// rename) and its folder is synced after the rename. With `eachFile`, the
// sync must be the file's own fsync and no syncfs may appear at all.
void expectSyncedBeforeRenames(const std::vector<Call>& calls, int files, bool eachFile) {
    std::set<std::string> renamed;
    for (size_t r = 0; r < calls.size(); ++r) {
        const Call& rename = calls[r];
        // A rename onto an output's name, or a link that gives a new
        // output its name at once.
        const bool linkedAtOnce = rename.name == "linkat" && rename.result == 0 &&
                                  rename.args[3].compare(0, 12, "\".wbmp-save.") != 0;
        if (!linkedAtOnce && ((rename.name != "renameat" && rename.name != "renameat2") || rename.result != 0))
            continue;
        const std::string finalName = rename.args[3];
        const std::string folderFd = rename.args[linkedAtOnce ? 2 : 0];
        renamed.insert(finalName);
        // The descriptor of the file renamed: its link, or its named creation.
        std::string fd;
        size_t namedAt = r;
        if (linkedAtOnce) {
            fd = rename.args[1].substr(std::string("\"/proc/self/fd/").size());
            fd.pop_back();
        }
        for (size_t i = r; fd.empty() && i-- > 0;) {
            const Call& call = calls[i];
            if (call.thread != rename.thread) continue;
            if (call.name == "linkat" && call.args[3] == rename.args[1]) {
                fd = call.args[1].substr(std::string("\"/proc/self/fd/").size());
                fd.pop_back();
                namedAt = i;
                break;
            }
            if (call.name == "openat" && call.args[1] == rename.args[1]) {
                fd = std::to_string(call.result);
                namedAt = i;
                break;
            }
        }
        ASSERT_FALSE(fd.empty()) << finalName;
        // Its creation: the last open by this thread that returned that
        // descriptor before it was named (or the named open itself).
        size_t createdAt = namedAt;
        if (calls[namedAt].name == "linkat")
            for (size_t i = namedAt; i-- > 0;)
                if (calls[i].thread == rename.thread && calls[i].name == "openat" &&
                    std::to_string(calls[i].result) == fd) {
                    createdAt = i;
                    break;
                }
        bool synced = false;
        for (size_t i = createdAt + 1; i < r; ++i) {
            const Call& call = calls[i];
            if (call.thread == rename.thread && call.result == 0 &&
                ((call.name == "syncfs" && !eachFile) ||
                 ((call.name == "fsync" || call.name == "fdatasync") && call.args[0] == fd)))
                synced = true;
        }
        EXPECT_TRUE(synced) << finalName << " was renamed before it was synced";
        bool folderSynced = false;
        for (size_t i = r + 1; i < calls.size(); ++i)
            if (calls[i].thread == rename.thread && calls[i].name == "fsync" && calls[i].args[0] == folderFd)
                folderSynced = true;
        EXPECT_TRUE(folderSynced) << finalName << ": its folder was not synced after the rename";
    }
    EXPECT_EQ(renamed.size(), static_cast<size_t>(files));
    if (eachFile) {
        for (const Call& call : calls) EXPECT_NE(call.name, "syncfs") << "a syncfs where it flushes no file";
    }
}

// Writes `files` PBM inputs into `inputs` and an old target for every
// second one into `out`, then encodes them with 3 jobs under strace.
std::vector<Call> tracedBatch(const std::string& inputs, const std::string& out, int files,
                              const std::string& named) {
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        const std::string name = "p" + std::to_string(i);
        writeFile(inputs + "/" + name + ".pbm", toPbm(patternPicture(12, 3 + i % 5, static_cast<uint32_t>(i))));
        if (i % 2 == 0) writeFile(out + "/" + name + ".wbmp", "OLD");
        names.push_back(inputs + "/" + name + ".pbm");
    }
    const std::string log = inputs + "/trace.log";
    Launcher launcher;
    Launch launch;
    launch.prefix = {"strace", "-f", "-qq", "-s", "4096", "-o", log, "-e",
                     "trace=openat,fsync,fdatasync,syncfs,sync,linkat,rename,renameat,renameat2"};
    launch.args = {"encode", "--jobs", "3", "--out-dir", out};
    launch.args.insert(launch.args.end(), names.begin(), names.end());
    launch.environment = {"WBMP_NAMED_TEMPORARIES=" + named};
    const Ended ended = launcher.run(launch);
    EXPECT_TRUE(ended.exited && ended.status == 0) << describe(ended);
    std::vector<Call> calls = readStraceLog(log);
    unlink(log.c_str());
    for (int i = 0; i < files; ++i) {
        Picture saved;
        EXPECT_TRUE(parseWbmp(readFile(out + "/p" + std::to_string(i) + ".wbmp"), saved)) << i;
        EXPECT_EQ(saved, patternPicture(12, 3 + i % 5, static_cast<uint32_t>(i))) << i;
    }
    EXPECT_EQ(listFolder(out).size(), static_cast<size_t>(files));
    return calls;
}

size_t countSyncs(const std::vector<Call>& calls) {
    size_t syncs = 0;
    for (const Call& call : calls)
        if (call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs" || call.name == "sync")
            ++syncs;
    return syncs;
}

// On the scratch folder's file system (ext4 or tmpfs, where one syncfs
// puts every file on disk) a group is synced at once: far fewer syncs than
// files.
TEST(BatchSafety, GroupIsSyncedBeforeItsRenamesAndTheFolderAfter) {
    const std::string why = straceUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ScratchDir dir;
    struct statfs system;
    ASSERT_EQ(statfs(dir.path().c_str(), &system), 0);
    const uint32_t type = static_cast<uint32_t>(system.f_type);
    if (type != EXT4_SUPER_MAGIC && type != XFS_SUPER_MAGIC && type != BTRFS_SUPER_MAGIC &&
        type != F2FS_SUPER_MAGIC && type != TMPFS_MAGIC)
        GTEST_SKIP() << "the scratch folder is on a file system where each file is synced on its own";
    const int files = 40;
    for (const char* named : {"0", "1"}) {
        SCOPED_TRACE(std::string("named temporaries ") + named);
        const std::string in = dir.path();
        const std::string out = dir / "out";
        mkdir(out.c_str(), 0755);
        const std::vector<Call> calls = tracedBatch(in, out, files, named);
        expectSyncedBeforeRenames(calls, files, false);
        EXPECT_LT(countSyncs(calls), static_cast<size_t>(files) / 2) << "one sync per file or more";
    }
}

// A file system mounted for one test, unmounted when it ends.
class Mount {
public:
    explicit Mount(std::string point) : point_(std::move(point)) {}
    ~Mount() {
        if (mounted_ && umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
    }
    // Empty when the mount worked, else why not.
    std::string ramfs() {
        if (::mount("none", point_.c_str(), "ramfs", 0, nullptr) != 0)
            return "mount -t ramfs: " + std::string(strerror(errno));
        mounted_ = true;
        return "";
    }
    std::string bindfs(const std::string& backing) {
        const std::string program = findProgram("bindfs");
        if (program.empty()) return "bindfs is not installed";
        const RunResult result = run(program, {backing, point_});
        if (result.status != 0) return "bindfs failed: " + result.err;
        mounted_ = true;
        return "";
    }

private:
    std::string point_;
    bool mounted_ = false;
};

// On a FUSE pass-through (whose syncfs sends no flush to its server) and on
// ramfs (a type the tool does not know), every output gets its own fsync
// before its rename, and no syncfs stands in for it.
TEST(BatchSafety, EachOutputIsSyncedWhereSyncfsIsNotKnownToFlushIt) {
    const std::string why = straceUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        uint32_t type;  // what statfs must say of the mount
    };
    const Case cases[] = {{"FUSE pass-through (bindfs)", 0x65735546u}, {"ramfs", RAMFS_MAGIC}};
    int tested = 0;
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string backing = dir / "backing";
        const std::string point = dir / "mounted";
        mkdir(backing.c_str(), 0755);
        mkdir(point.c_str(), 0755);
        Mount mounted(point);
        const std::string failed = c.type == RAMFS_MAGIC ? mounted.ramfs() : mounted.bindfs(backing);
        struct statfs system;
        if (!failed.empty()) {
            skipped += std::string(c.name) + ": " + failed + "; ";
            continue;
        }
        ASSERT_EQ(statfs(point.c_str(), &system), 0);
        ASSERT_EQ(static_cast<uint32_t>(system.f_type), c.type);
        const int files = 12;
        for (const char* named : {"0", "1"}) {
            SCOPED_TRACE(std::string("named temporaries ") + named);
            const std::string out = point + "/out";
            mkdir(out.c_str(), 0755);
            expectSyncedBeforeRenames(tracedBatch(dir.path(), out, files, named), files, true);
        }
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no file system to test on: " << skipped;
    if (!skipped.empty()) std::printf("skipped: %s\n", skipped.c_str());
}

}  // namespace

// A batch that waits on one of its inputs (a FIFO whose writer this test
// holds) while something happens to it: its output folder is renamed or
// removed, or it gets a signal. It names the folder it wrote to, or the
// removed folder in its failures; a signal ends the wait and keeps the
// outputs converted before it; every old target stays whole.
TEST(BatchSafety, BatchThatWaitsOnAnInput) {
    ScratchDir dir;
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string root = real;
    free(real);
    const std::vector<std::string> names = {"p0", "p1", "p2", "fifo", "p3"};
    auto picture = [](size_t i) { return patternPicture(30 + static_cast<uint32_t>(i), 9, static_cast<uint32_t>(i)); };
    std::vector<std::string> inputs;
    for (size_t i = 0; i < names.size(); ++i) {
        inputs.push_back(root + "/" + names[i] + ".pbm");
        if (names[i] != "fifo") writeFile(inputs.back(), toPbm(picture(i)));
    }
    ASSERT_EQ(mkfifo((root + "/fifo.pbm").c_str(), 0644), 0);
    const std::string out = root + "/out";
    const std::string moved = root + "/moved";

    enum class Event { Rename, Remove, Signal };
    struct Case {
        const char* name;
        Event event;
        bool named;
    };
    const std::vector<Case> cases = {
        {"renamed", Event::Rename, false}, {"renamed, named temporaries", Event::Rename, true},
        {"removed", Event::Remove, false}, {"removed, named temporaries", Event::Remove, true},
        {"SIGINT", Event::Signal, false},  {"SIGINT, named temporaries", Event::Signal, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(findProgram("rm"), {"-rf", out, moved});
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        for (const std::string& name : names) writeFile(out + "/" + name + ".wbmp", "OLD");
        // This test is the FIFO's writer (and a reader, so the open waits for nothing).
        const int fifo = open((root + "/fifo.pbm").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        Launcher launcher;
        Launch launch;
        launch.args = {"encode", "--jobs", "1", "--out-dir", out};
        launch.args.insert(launch.args.end(), inputs.begin(), inputs.end());
        launch.environment = {std::string("WBMP_NAMED_TEMPORARIES=") + (c.named ? "1" : "0")};
        const Child child = launcher.start(launch);
        // The first three are converted once it reads the FIFO.
        ASSERT_TRUE(waitFor([&]() { return holdsOpen(child.pid, root + "/fifo.pbm"); }));
        switch (c.event) {
        case Event::Rename: ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0); break;
        case Event::Remove: run(findProgram("rm"), {"-rf", out}); break;
        case Event::Signal: kill(child.pid, SIGINT); break;

        }
        const std::string image = toPbm(picture(3));
        ASSERT_EQ(write(fifo, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fifo);
        const Ended ended = launcher.wait(child);
        // Where the outputs are now, and which of them are new.
        const std::string folder = c.event == Event::Rename ? moved : out;
        std::vector<bool> converted;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string now = readFile(folder + "/" + names[i] + ".wbmp");
            Picture saved;
            converted.push_back(now != "OLD" && parseWbmp(now, saved) && saved == picture(i));
            EXPECT_TRUE(now == "OLD" || converted.back() || c.event == Event::Remove) << names[i];
        }
        switch (c.event) {
        case Event::Rename:
            EXPECT_TRUE(ended.exited && ended.status == 0) << describe(ended);
            EXPECT_EQ(ended.err, "wbmp: wrote 5 files to " + moved + "/ (named " + out + "/ when the batch began)\n");
            EXPECT_EQ(converted, std::vector<bool>(5, true));
            break;
        case Event::Remove:
            EXPECT_TRUE(ended.exited && ended.status == 1) << describe(ended);
            // "cannot create" or "cannot replace": the outputs converted
            // before had found their old targets.
            for (const std::string& name : names)
                EXPECT_TRUE(std::regex_search(ended.err, std::regex("\n  " + out + "/" + name +
                                                                    "\\.wbmp: cannot (create|replace) the file: its "
                                                                    "folder " + out + " was removed\n")))
                    << ended.err;
            EXPECT_FALSE(fileExists(out));
            break;
        case Event::Signal:
            EXPECT_EQ(ended.signal, SIGINT) << describe(ended);
            EXPECT_NE(ended.err.find("wbmp: interrupted by SIGINT: 3 of 5 files converted and saved"),
                      std::string::npos)
                << ended.err;
            EXPECT_EQ(converted, (std::vector<bool>{true, true, true, false, false}));
            break;
        }
        if (c.event != Event::Remove) {
            std::vector<std::string> expected;
            for (const std::string& name : names) expected.push_back(name + ".wbmp");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listFolder(folder), expected);
        }
    }
}

// Two inputs whose outputs differ only in case would be one file in a folder
// that ignores case (vfat, exFAT, casefolded ext4): the later one is refused
// as an output name already taken is, the first converted.
TEST(BatchSafety, OutputsThatDifferOnlyInCaseAreRefused) {
    struct Case {
        std::string first;
        std::string second;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a/X.pbm", "b/x.pbm", true},
        {"a/Photo.pbm", "b/PHOTO.pgm", true},
        {"a/\xc3\x89t\xc3\xa9.pbm", "b/\xc3\xa9t\xc3\xa9.pbm", true},      // É and é
        {"a/\xce\xa3.pbm", "b/\xcf\x83.pbm", true},                        // Greek capital and small sigma
        {"a/x.pbm", "b/y.pbm", false},
        {"a/\xc3\x89.pbm", "b/\xc3\xa8.pbm", false},                        // É and è
        {"a/\xc9.pbm", "b/\xe9.pbm", false},                                // bytes of no UTF-8, as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " and " + c.second);
        ScratchDir dir;
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
        writeFile(dir / c.first, toPbm(patternPicture(8, 3, 1)));
        writeFile(dir / c.second, toPbm(patternPicture(8, 3, 2)));
        const RunResult result = runTool({"encode", "--out-dir", dir / "out", dir / c.first, dir / c.second});
        auto output = [&](const std::string& input) {
            return dir / ("out/" + input.substr(2, input.rfind('.') - 2) + ".wbmp");
        };
        Picture first;
        EXPECT_TRUE(parseWbmp(readFile(output(c.first)), first) && first == patternPicture(8, 3, 1));
        if (c.refused) {
            EXPECT_EQ(result.status, 1) << tooltest::describe(result);
            EXPECT_NE(result.err.find(dir / c.second + ": its output " + output(c.second) +
                                      " differs only in case from " + output(c.first) + ", the output of " +
                                      dir / c.first),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(listFolder(dir / "out").size(), 1u);
        } else {
            EXPECT_EQ(result.status, 0) << tooltest::describe(result);
            EXPECT_EQ(listFolder(dir / "out").size(), 2u);
        }
    }
}
