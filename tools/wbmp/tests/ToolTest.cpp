// SPDX-License-Identifier: MIT
// The wbmp tool run as a process: every command on good and bad files, the
// exit status, the message, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

#include "SaveTestSupport.h"
#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

// The tests compare whole error lines against this text and the next one, so a change of the
// tool's wording has to be made here too.
const std::string kBadFormat = "not a WBMP image, or its header does not fit the file";
const std::string kEndsInside = "the file ends inside its header or rows";

// 8 x 8, header in its shortest form: 12 bytes, a checkerboard of 2 x 2 cells.
std::string eightByEight() {
    // The header takes one byte each for type, fixed header, width and height, then each of the 8
    // rows is one byte: 4 + 8 = 12. A set WBMP bit is white, so rows 0 and 1 (white, black, white,
    // black pairs) are 0xCC and rows 2 and 3 are 0x33.
    Picture picture;
    picture.width = 8;
    picture.height = 8;
    // The pixels go in row by row, one flag each, so pixel (x, y) sits at index y * 8 + x. The
    // cell at the top left has an even sum and is white.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) picture.black.push_back(((x / 2 + y / 2) % 2) != 0);
    return toWbmp(picture);
}

// True when the folder differs from `expected` in either direction, so a vanished input counts
// just like a forgotten temporary file. The vectors compare in order, hence lists of expected
// names are written in name order.
bool hasLeftovers(const std::string& folder, const std::vector<std::string>& expected) {
    return listFolder(folder) != expected;
}

class ToolTest : public ::testing::Test {
protected:
    // The previews here are of block symbols, which a UTF-8 locale gets.
    void SetUp() override {
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
    }

    ScratchDir dir;
};

// Permission bits do not stop root. A test of them run as root runs the
// tool as user nobody instead, and hands nobody the test's folder, so the
// files the test makes there are another user's to the tool, unless the
// test hands them over too.
class AsOrdinaryUser {
public:
    // For a user other than root this returns at once: asNobody_ stays false, why_ stays empty,
    // and run() starts the tool as the current user. As root it either fills uid_ and gid_ or
    // leaves a reason in why_, which the test must look at before it calls run().
    explicit AsOrdinaryUser(const ScratchDir& dir) {
        if (geteuid() != 0) return;
        asNobody_ = true;
        why_ = savetest::nobodyUnavailable(dir.path());
        // getpwnam() returns a pointer into storage that a later call may overwrite, so the two
        // ids are copied out below instead of keeping the pointer.
        const passwd* nobody = why_.empty() ? getpwnam("nobody") : nullptr;
        if (why_.empty() && nobody == nullptr) why_ = "there is no user nobody";
        // Returning here also guards the lines below: `nobody` is null exactly when why_ holds a
        // reason.
        if (!why_.empty()) {
            why_ = "running as root, whom permission bits do not stop, and " + why_;
            return;
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        // This has to come after the ids are set, since handOver() reads them. Without it the
        // tool, run as nobody, might be stopped by the folder when a test means to check a single
        // file.
        handOver(dir.path());
    }

    // Why the tool cannot run as a user that permission bits stop; empty
    // when it can.
    const std::string& unavailable() const { return why_; }

    // Makes `path` belong to the user that the tool runs as.
    void handOver(const std::string& path) {
        // Does nothing unless the tool runs as nobody, since otherwise the files already belong to
        // the right user. A failed chown marks the test as failed but lets it go on. It changes
        // this one path, not what a folder contains, so a test calls it for the folder and for
        // each file in it.
        if (asNobody_ && chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "cannot hand over " << path;
    }

    RunResult run(const std::vector<std::string>& args) {
        // Does for these tests what runTool() does for the others, and gives the outcome the same
        // shape so that both are checked alike. A process that did not exit by itself gets status
        // -1, which no exit status can equal.
        savetest::Launch launch;
        launch.args = args;
        launch.asNobody = asNobody_;
        const savetest::Ended ended = launcher_.run(launch);
        RunResult result;
        result.status = ended.exited ? ended.status : -1;
        result.out = ended.out;
        result.err = ended.err;
        return result;
    }

private:
    // These defaults stand for the case of an ordinary user, where the constructor sets nothing.
    bool asNobody_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string why_;
    savetest::Launcher launcher_;
};

// The memory figure counts rows padded to 32 bits, not the bytes in the file. A width of 8 takes 4
// bytes a row, times 8 rows is 32; a width of 100 takes (100 + 31) / 32 = 4 words or 16 bytes,
// times 50 rows is 800.
TEST_F(ToolTest, InfoReportsSizeAndMemoryForEveryFile) {
    Picture wide = patternPicture(100, 50, 1);
    writeFile(dir / "a.wbmp", eightByEight());
    writeFile(dir / "b.wbmp", toWbmp(wide));
    const RunResult result = runTool({"info", dir / "a.wbmp", dir / "b.wbmp"});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, dir / "a.wbmp" + ": 8 x 8, 1 bit per pixel, 32 bytes in memory\n" + dir / "b.wbmp" +
                              ": 100 x 50, 1 bit per pixel, 800 bytes in memory\n");
    EXPECT_EQ(result.err, "");
}

// A BadInput's showReason for a picture that show draws.
const char kShownAsPicture[] = "(shown as a picture)";

struct BadInput {
    const char* name;
    std::string bytes;  // the file's content; unused for the special kinds
    enum Kind { Content, Missing, Directory } kind;
    std::string reason;
    std::string lenientNote = "";  // what info and decode add of --lenient
    // What show says instead, which reads a file that begins as another
    // picture as that picture (kShownAsPicture: it shows it).
    std::string showReason = "";
};

std::vector<BadInput> badWbmpInputs() {
    const std::string good = eightByEight();
    return {
        {"missing", "", BadInput::Missing, "cannot open the file: No such file or directory"},
        {"directory", "", BadInput::Directory, "is a directory, not a file"},
        {"empty", "", BadInput::Content, "the file is empty"},
        // What the file is, where its first bytes tell.
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), BadInput::Content,
         "is a PNG image, not a WBMP image: 'wbmp encode' converts it", "", "the file ends inside its image data"},
        {"pgm", "P5\n8 8\n255\n" + std::string(64, '\x80'), BadInput::Content,
         "is a PGM image, not a WBMP image: 'wbmp encode' converts it", "", kShownAsPicture},
        {"gif", "GIF89a\x08\x00\x08\x00\x80\x00\x00\x00\x00\x00", BadInput::Content,
         "is a GIF image, not a WBMP image: 'wbmp encode' converts it", "",
         "cannot read the GIF file: Unexpected end of GIF source data"},
        {"text", "hello, this is not a picture\n", BadInput::Content, kBadFormat},
        {"type one", std::string("\x01\x00\x08\x08", 4) + std::string(8, '\xff'), BadInput::Content,
         "is a WBMP image of type 1: only type 0 is read"},
        {"extension headers", std::string("\x00\x80\x08\x08", 4) + std::string(8, '\xff'), BadInput::Content,
         "is a WBMP image with extension headers (type 0): only type 0 without them is read"},
        {"zeros", std::string(32, '\0'), BadInput::Content, "its header gives a size of 0 x 0 pixels"},
        // 100 x 50 (654 bytes complete) one byte short of what its rows may
        // lack, which the filter refuses itself.
        {"rows cut short", toWbmp(patternPicture(100, 50, 1)).substr(0, 653), BadInput::Content,
         "damaged WBMP file: 1 byte missing (its header's 100 x 50 pixels need 650 bytes of rows, the file holds 649)",
         "; --lenient cannot read it either: the filter reads no file whose rows would be 12 bytes (for a width of 100 "
         "it reads rows of 13 to 16 bytes)"},
        {"rows cut", good.substr(0, 9), BadInput::Content,
         "damaged WBMP file: 3 bytes missing (its header's 8 x 8 pixels need 8 bytes of rows, the file holds 5)",
         "; --lenient cannot read it either: the filter reads no file whose rows would be 0 bytes (for a width of 8 it "
         "reads rows of 1 to 4 bytes)"},
        {"inside header", std::string("\x00\x00\x81\x81\x81", 5), BadInput::Content, kEndsInside},
        {"three bytes", std::string("\x00\x00\x08", 3), BadInput::Content, kEndsInside},
    };
}

// Returns the same path whatever the kind. A file is simply overwritten by the next input, but a
// folder has to be removed by the caller before the next call.
std::string prepare(const ScratchDir& dir, const BadInput& input) {
    const std::string path = dir / "input.wbmp";
    if (input.kind == BadInput::Content) writeFile(path, input.bytes);
    if (input.kind == BadInput::Directory) mkdir(path.c_str(), 0755);
    return path;
}

TEST_F(ToolTest, ReadingCommandsNameTheFileAndTheFault) {
    // Each command that reads a WBMP file, with what it is given besides.
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"decode", "@", dir / "out.pbm"}, {"decode", "@", dir / "out.png"}, {"show", "--width", "20"}};
    for (const BadInput& input : badWbmpInputs()) {
        for (const std::vector<std::string>& command : commands) {
            const std::string path = prepare(dir, input);
            std::vector<std::string> args = command;
            if (args.size() > 1 && args[1] == "@") {
                args[1] = path;
            } else {
                args.push_back(path);
            }
            const RunResult result = runTool(args);
            SCOPED_TRACE(std::string(input.name) + " / " + command[0] + "\n" + describe(result));
            const std::string note = command[0] == "show" ? "" : input.lenientNote;
            const bool shown = command[0] == "show" && !input.showReason.empty();
            if (shown && input.showReason == kShownAsPicture) {
                EXPECT_EQ(result.status, 0);
                continue;
            }
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "wbmp: " + path + ": " + (shown ? input.showReason : input.reason + note) + "\n");
            EXPECT_EQ(result.out, "");
            // No output, and no temporary file beside it.
            EXPECT_FALSE(hasLeftovers(dir.path(), input.kind == BadInput::Missing
                                                      ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"input.wbmp"}))
                << ::testing::PrintToString(listFolder(dir.path()));
            if (input.kind == BadInput::Directory) rmdir(path.c_str());
        }
    }
}

// The bad file comes first on purpose: the good one must still be reported, and its success must
// not turn the exit status back to 0.
TEST_F(ToolTest, InfoGoesOnAfterABadFile) {
    writeFile(dir / "good.wbmp", eightByEight());
    const RunResult result = runTool({"info", dir / "none.wbmp", dir / "good.wbmp"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, dir / "good.wbmp" + ": 8 x 8, 1 bit per pixel, 32 bytes in memory\n");
    EXPECT_EQ(result.err, "wbmp: " + dir / "none.wbmp" + ": cannot open the file: No such file or directory\n");
}

// Mode 0 shuts out the owner as well as others, so the test holds both when an ordinary user runs
// it on their own files and when root's files meet a tool running as nobody.
TEST_F(ToolTest, UnreadableFileIsReported) {
    AsOrdinaryUser user(dir);
    if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
    writeFile(dir / "locked.wbmp", eightByEight());
    chmod((dir / "locked.wbmp").c_str(), 0);
    const RunResult info = user.run({"info", dir / "locked.wbmp"});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "wbmp: " + dir / "locked.wbmp" + ": cannot open the file: Permission denied\n");
    writeFile(dir / "locked.pbm", toPbm(patternPicture(3, 3, 1)));
    chmod((dir / "locked.pbm").c_str(), 0);
    const RunResult encode = user.run({"encode", dir / "locked.pbm", dir / "out.wbmp"});
    EXPECT_EQ(encode.status, 1);
    EXPECT_EQ(encode.err, "wbmp: " + dir / "locked.pbm" + ": cannot open the file: Permission denied\n");
    // The tool's user may create files in this folder, so the absence of out.wbmp shows that
    // encode made none, not that it was prevented.
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"locked.pbm", "locked.wbmp"}));
}

TEST_F(ToolTest, DecodeWritesPbmFileAndStandardOutput) {
    // A width of 13 leaves 3 unused bits in the second byte of each row, so the exact comparisons
    // below also pin what decode writes into the padding.
    const Picture picture = patternPicture(13, 7, 2);
    writeFile(dir / "in.wbmp", toWbmp(picture));
    const RunResult toFile = runTool({"decode", dir / "in.wbmp", dir / "out.pbm"});
    ASSERT_EQ(toFile.status, 0) << describe(toFile);
    EXPECT_EQ(readFile(dir / "out.pbm"), toPbm(picture));
    const RunResult toStdout = runTool({"decode", dir / "in.wbmp", "-"});
    ASSERT_EQ(toStdout.status, 0) << describe(toStdout);
    EXPECT_EQ(toStdout.out, toPbm(picture));
    // The list also shows that "-" was taken as standard output and not as the name of a file to
    // create.
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.wbmp", "out.pbm"}));
}

// Standard input and the names of a stream, as a redirected file and as a
// pipe: what info, decode and encode make of them matches the same bytes
// read from a file.
TEST_F(ToolTest, StandardInputFeedsInfoDecodeAndEncode) {
    const Picture picture = patternPicture(13, 7, 2);
    const std::string wbmp = toWbmp(picture);
    writeFile(dir / "in.wbmp", wbmp);
    ASSERT_EQ(runTool({"decode", dir / "in.wbmp", dir / "in.png"}).status, 0);
    const std::string png = readFile(dir / "in.png");
    std::vector<std::string> names = {"-", "/dev/fd/0", "/proc/self/fd/0"};
    if (fileExists("/dev/stdin")) names.push_back("/dev/stdin");
    for (const bool pipe : {false, true}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name + (pipe ? " on a pipe" : " on a file"));
            auto feed = [&](const std::vector<std::string>& args, const std::string& input) {
                return pipe ? runToolPiped(args, input) : runTool(args, input);
            };
            const RunResult info = feed({"info", name}, wbmp);
            EXPECT_EQ(info.status, 0) << describe(info);
            EXPECT_EQ(info.out, name + ": 13 x 7, 1 bit per pixel, 28 bytes in memory\n");
            const RunResult toFile = feed({"decode", name, dir / "out.pbm"}, wbmp);
            EXPECT_EQ(toFile.status, 0) << describe(toFile);
            EXPECT_EQ(readFile(dir / "out.pbm"), toPbm(picture));
            const RunResult toStdout = feed({"decode", name, "-"}, wbmp);
            EXPECT_EQ(toStdout.status, 0) << describe(toStdout);
            EXPECT_EQ(toStdout.out, toPbm(picture));
            for (const std::string& image : {toPbm(picture), png}) {
                const RunResult encoded = feed({"encode", name, dir / "out.wbmp"}, image);
                EXPECT_EQ(encoded.status, 0) << describe(encoded);
                Picture saved;
                EXPECT_TRUE(parseWbmp(readFile(dir / "out.wbmp"), saved));
                EXPECT_EQ(saved, picture);
            }
            // An empty stream and one that is no WBMP name "-" or the path.
            const RunResult empty = feed({"decode", name, dir / "none.pbm"}, "");
            EXPECT_EQ(empty.status, 1);
            EXPECT_EQ(empty.err,
                      "wbmp: " + name + ": " + (name == "-" ? "standard input is empty" : "the file is empty") + "\n");
            const RunResult text = feed({"info", name}, "hello, this is not a picture\n");
            EXPECT_EQ(text.status, 1);
            EXPECT_EQ(text.err, "wbmp: " + name + ": " + kBadFormat + "\n");
            EXPECT_FALSE(fileExists(dir / "none.pbm"));
        }
    }
    // A batch names its outputs after their inputs: "-" has no name.
    for (const char* command : {"decode", "encode"}) {
        const RunResult batch = runToolPiped({command, "--out-dir", dir / "batch", "-"}, wbmp);
        EXPECT_EQ(batch.status, 2) << describe(batch);
        EXPECT_NE(batch.err.find("convert standard input on its own"), std::string::npos) << batch.err;
        EXPECT_FALSE(fileExists(dir / "batch"));
    }
    // Standard input on the output file itself is refused as the input.
    writeFile(dir / "same.pbm", wbmp);
    const RunResult same =
        run("/bin/sh", {"-c", "exec \"$0\" decode - \"$1\" < \"$1\"", toolPath(), dir / "same.pbm"});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "wbmp: " + dir / "same.pbm" + ": is the same file as the input -; choose another output\n");
    EXPECT_EQ(readFile(dir / "same.pbm"), wbmp);
}

// A file whose length gives rows of another length than its header's width
// needs is refused with what is missing or extra, from a file, from a pipe
// and in a batch. --lenient reads it as the filter does, with a warning,
// exactly when the rows its data gives round up to the same multiple of 4
// bytes as the width's rows; where it cannot, both refusals say why. A pipe
// is read only until its verdict is certain.
TEST_F(ToolTest, DamagedFilesAreNamedAndLenientReadsThem) {
    struct Case {
        const char* name;
        uint32_t width, height;
        int change;               // bytes cut off (< 0) or appended (> 0)
        std::string damage;       // "" when the file decodes as usual
        std::string why;          // why --lenient cannot read it, "" when it can
        // From a pipe, when reading stops before the end: the damage, why
        // --lenient cannot read it ("" when it reads the whole stream), and
        // the hint of a strict refusal.
        std::string pipeDamage = "", pipeWhy = "", pipeHint = "";
    };
    const std::string nineTo12 = " (for a width of 96 it reads rows of 9 to 12 bytes)";
    const std::string pastRows96 =
        "damaged WBMP file: at least 65 extra bytes (its header's 96 x 65 pixels need 780 bytes of rows, the stream "
        "holds 845 or more)";
    const std::vector<Case> cases = {
        {"one byte short", 96, 65, -1,
         "damaged WBMP file: 1 byte missing (its header's 96 x 65 pixels need 780 bytes of rows, the file holds 779)",
         ""},
        {"300 trailing bytes", 96, 65, 300,
         "damaged WBMP file: 300 extra bytes (its header's 96 x 65 pixels need 780 bytes of rows, the file holds 1080)",
         "the filter reads no file whose rows would be 16 bytes" + nineTo12, pastRows96,
         "the filter reads no file whose rows would be more than 12 bytes" + nineTo12},
        {"65 trailing bytes, one more a row", 81, 65, 65,
         "damaged WBMP file: 65 extra bytes (its header's 81 x 65 pixels need 715 bytes of rows, the file holds 780)",
         "",
         "damaged WBMP file: at least 65 extra bytes (its header's 81 x 65 pixels need 715 bytes of rows, the stream "
         "holds 780 or more)",
         "", "; --lenient reads it if the stream holds at most 844 bytes of rows"},
        {"65 trailing bytes, one more a row beyond the padding", 96, 65, 65,
         "damaged WBMP file: 65 extra bytes (its header's 96 x 65 pixels need 780 bytes of rows, the file holds 845)",
         "the filter reads no file whose rows would be 13 bytes" + nineTo12, pastRows96,
         "the filter reads no file whose rows would be more than 12 bytes" + nineTo12},
        {"a row short", 96, 65, -12,
         "damaged WBMP file: 12 bytes missing (its header's 96 x 65 pixels need 780 bytes of rows, the file holds 768)",
         ""},
        {"three bytes a row missing", 640, 480, -1440,
         "damaged WBMP file: 1440 bytes missing (its header's 640 x 480 pixels need 38400 bytes of rows, the file "
         "holds 36960)",
         ""},
        {"more than three bytes a row missing", 640, 480, -1441,
         "damaged WBMP file: 1441 bytes missing (its header's 640 x 480 pixels need 38400 bytes of rows, the file "
         "holds 36959)",
         "the filter reads no file whose rows would be 76 bytes (for a width of 640 it reads rows of 77 to 80 bytes)"},
        {"64 trailing bytes, fewer than the rows", 96, 65, 64, "", ""},
        {"1 trailing byte", 81, 65, 1, "", ""},
    };
    for (const Case& c : cases) {
        const uint32_t height = c.height;
        const Picture picture = patternPicture(c.width, height, c.width + 5);
        std::string bytes = toWbmp(picture);
        const size_t offset = bytes.size() - (c.width + 7) / 8 * height;
        if (c.change < 0) bytes.resize(bytes.size() - static_cast<size_t>(-c.change));
        bytes.append(c.change > 0 ? static_cast<size_t>(c.change) : 0, '\xA5');
        // What the filter makes of it: rows of the length the data gives,
        // bytes behind a short row black.
        const size_t rowBytes = (bytes.size() - offset) / height;
        Picture lenient;
        lenient.width = c.width;
        lenient.height = height;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint8_t byte = x / 8 < rowBytes ? static_cast<uint8_t>(bytes[offset + y * rowBytes + x / 8]) : 0;
                lenient.black.push_back(((byte >> (7 - x % 8)) & 1) == 0);
            }
        if (c.damage.empty()) {
            EXPECT_EQ(lenient, picture) << c.name;
        }
        writeFile(dir / "in.wbmp", bytes);
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? " on a pipe" : " in a file"));
            const std::string name = pipe ? "-" : dir / "in.wbmp";
            auto tool = [&](const std::vector<std::string>& args) {
                return pipe ? runToolPiped(args, bytes) : runTool(args);
            };
            const bool stops = pipe && !c.pipeDamage.empty();
            const std::string damage = stops ? c.pipeDamage : c.damage;
            const std::string why = stops ? c.pipeWhy : c.why;
            const bool filterReads = why.empty();
            const std::string hint = stops && !c.pipeHint.empty() ? c.pipeHint
                                     : filterReads ? "; --lenient reads it as it stands"
                                                   : "; --lenient cannot read it either: " + why;
            const std::string refusal = "wbmp: " + name + ": " + damage + hint + "\n";
            const std::string warning = "wbmp: warning: " + name + ": " + c.damage + "; read as it stands, in rows of " +
                                        std::to_string(rowBytes) + " bytes\n";
            const std::string line = name + ": " + std::to_string(c.width) + " x " + std::to_string(height) +
                                     ", 1 bit per pixel, " +
                                     std::to_string((c.width + 31) / 32 * 4 * height) + " bytes in memory\n";
            const RunResult strict = tool({"decode", name, dir / "out.pbm"});
            const RunResult info = tool({"info", name});
            const RunResult relaxed = tool({"decode", "--lenient", name, dir / "lenient.pbm"});
            const RunResult relaxedInfo = tool({"info", "--lenient", name});
            if (c.damage.empty()) {
                EXPECT_EQ(strict.status, 0) << describe(strict);
                EXPECT_EQ(strict.err, "");
                EXPECT_EQ(readFile(dir / "out.pbm"), toPbm(picture));
                EXPECT_EQ(info.out, line);
                EXPECT_EQ(relaxed.err, "");
                EXPECT_EQ(readFile(dir / "lenient.pbm"), toPbm(picture));
            } else {
                EXPECT_EQ(strict.status, 1);
                EXPECT_EQ(strict.err, refusal);
                EXPECT_FALSE(fileExists(dir / "out.pbm"));
                EXPECT_EQ(info.status, 1);
                EXPECT_EQ(info.out, "");
                EXPECT_EQ(info.err, refusal);
                if (filterReads) {
                    EXPECT_EQ(relaxed.status, 0) << describe(relaxed);
                    EXPECT_EQ(relaxed.err, warning);
                    EXPECT_EQ(readFile(dir / "lenient.pbm"), toPbm(lenient));
                    EXPECT_EQ(relaxedInfo.status, 0);
                    EXPECT_EQ(relaxedInfo.out, line);
                    EXPECT_EQ(relaxedInfo.err, warning);
                } else {
                    const std::string lenientRefusal = "wbmp: " + name + ": " + damage + "; --lenient cannot read it: " +
                                                       why + "\n";
                    EXPECT_EQ(relaxed.status, 1);
                    EXPECT_EQ(relaxed.err, lenientRefusal);
                    EXPECT_FALSE(fileExists(dir / "lenient.pbm"));
                    EXPECT_EQ(relaxedInfo.status, 1);
                    EXPECT_EQ(relaxedInfo.out, "");
                    EXPECT_EQ(relaxedInfo.err, lenientRefusal);
                }
            }
            unlink((dir / "out.pbm").c_str());
            unlink((dir / "lenient.pbm").c_str());
        }
        // In a batch the damaged file fails alone.
        writeFile(dir / "good.wbmp", toWbmp(picture));
        const RunResult batch =
            runTool({"decode", "--format", "pbm", "--out-dir", dir / "out", dir / "in.wbmp", dir / "good.wbmp"});
        EXPECT_EQ(batch.status, c.damage.empty() ? 0 : 1) << describe(batch);
        EXPECT_EQ(readFile(dir / "out/good.pbm"), toPbm(picture));
        EXPECT_EQ(fileExists(dir / "out/in.pbm"), c.damage.empty()) << c.name;
        if (!c.damage.empty()) EXPECT_NE(batch.err.find(dir / "in.wbmp" + ": " + c.damage), std::string::npos);
        const RunResult lenientBatch = runTool(
            {"decode", "--lenient", "--format", "pbm", "--out-dir", dir / "out", dir / "in.wbmp", dir / "good.wbmp"});
        EXPECT_EQ(lenientBatch.status, c.why.empty() ? 0 : 1) << describe(lenientBatch);
        if (c.why.empty()) {
            EXPECT_EQ(readFile(dir / "out/in.pbm"), toPbm(lenient)) << c.name;
        }
        unlink((dir / "out/in.pbm").c_str());
    }
}

// Guards against a reader that asks for a fixed minimum of bytes before it looks at the header.
// The result is compared with what the tests' own parser makes of the same bytes, not with a
// second run of the tool.
TEST_F(ToolTest, DecodeReadsTheSmallestFiles) {
    // Files shorter than 14 bytes: 1 x 1 (5 bytes) and 8 x 8 (12 bytes).
    Picture one;
    one.width = one.height = 1;
    one.black = {1};
    for (const std::string& bytes : {toWbmp(one), eightByEight()}) {
        writeFile(dir / "small.wbmp", bytes);
        const RunResult result = runTool({"decode", dir / "small.wbmp", "-"});
        ASSERT_EQ(result.status, 0) << describe(result);
        Picture decoded;
        Picture expected;
        ASSERT_TRUE(parsePbm(result.out, decoded));
        ASSERT_TRUE(parseWbmp(bytes, expected));
        EXPECT_EQ(decoded, expected);
    }
}

TEST_F(ToolTest, EncodeThenDecodeKeepsEveryPixel) {
    // The widths lie on and around the edges of a byte: 7, 8 and 9 pixels leave 1, 0 and 7 unused
    // bits, and 17 starts a third byte with a single pixel.
    for (uint32_t width : {1u, 7u, 8u, 9u, 17u, 100u}) {
        const Picture picture = patternPicture(width, 5, width);
        writeFile(dir / "in.pbm", toPbm(picture));
        writeFile(dir / "plain.pbm", toPlainPbm(picture));
        for (const char* input : {"in.pbm", "plain.pbm"}) {
            SCOPED_TRACE(std::string(input) + " width " + std::to_string(width));
            const RunResult encoded = runTool({"encode", dir / input, dir / "x.wbmp"});
            ASSERT_EQ(encoded.status, 0) << describe(encoded);
            Picture fromWbmp;
            ASSERT_TRUE(parseWbmp(readFile(dir / "x.wbmp"), fromWbmp));
            EXPECT_EQ(fromWbmp, picture);
            const RunResult decoded = runTool({"decode", dir / "x.wbmp", dir / "y.pbm"});
            ASSERT_EQ(decoded.status, 0) << describe(decoded);
            EXPECT_EQ(readFile(dir / "y.pbm"), toPbm(picture));
        }
        // "-" reads the image from standard input.
        const RunResult piped = runTool({"encode", "-", dir / "z.wbmp"}, toPbm(picture));
        ASSERT_EQ(piped.status, 0) << describe(piped);
        // x.wbmp was last written from the plain PBM, so equal bytes here mean that neither the
        // kind of PBM nor the way it came in affects the output.
        EXPECT_EQ(readFile(dir / "z.wbmp"), readFile(dir / "x.wbmp"));
    }
}

// A sample is black when it lies below the threshold. So 100 is white at threshold 100 and black
// at 101, threshold 0 makes nothing black, and 255 makes the whole ramp black, which ends at 250.
TEST_F(ToolTest, EncodeThresholdsGrey) {
    // A PGM ramp 0, 50, 100, ..., 250 against several thresholds.
    std::string pgm = "P5\n6 1\n255\n";
    // The samples are raw bytes. Adding them one char at a time also stores the leading 0, which a
    // string literal would drop.
    for (int v = 0; v <= 250; v += 50) pgm += static_cast<char>(v);
    writeFile(dir / "ramp.pgm", pgm);
    // 16-bit samples 0xC800 and 0xC8FF are 199.2 and 200.2 of 255: apart
    // at threshold 200 only when scaled, not cut to their high byte.
    writeFile(dir / "deep.pgm", std::string("P5\n2 1\n65535\n\xC8\x00\xC8\xFF", 17));
    struct Case {
        std::vector<std::string> options;
        std::vector<uint8_t> black;
        const char* input;
    };
    // The first case gives no option and so pins the default between 101 and 150: 100 is black and
    // 150 is white. Both spellings, with a space and with an equals sign, are covered.
    const std::vector<Case> cases = {
        {{}, {1, 1, 1, 0, 0, 0}, "ramp.pgm"},
        {{"--threshold", "100"}, {1, 1, 0, 0, 0, 0}, "ramp.pgm"},
        {{"--threshold=101"}, {1, 1, 1, 0, 0, 0}, "ramp.pgm"},
        {{"--threshold", "0"}, {0, 0, 0, 0, 0, 0}, "ramp.pgm"},
        {{"--threshold", "255"}, {1, 1, 1, 1, 1, 1}, "ramp.pgm"},
        {{"--threshold", "200"}, {1, 0}, "deep.pgm"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode"};
        // The options go between the command and the two file names.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir / c.input);
        args.push_back(dir / "ramp.wbmp");
        const RunResult result = runTool(args);
        ASSERT_EQ(result.status, 0) << describe(result);
        Picture picture;
        ASSERT_TRUE(parseWbmp(readFile(dir / "ramp.wbmp"), picture));
        EXPECT_EQ(picture.black, c.black) << ::testing::PrintToString(c.options);
    }
}

// Floyd-Steinberg gives 7/16 of a pixel's error to the right, 3/16 below
// left, 5/16 below and 1/16 below right. A 3 x 2 grey picture worked out by
// hand (linear light of the sRGB levels, white from 0.5 on):
//   (0,0) 150: 0.3050                          -> black, error +0.3050
//   (1,0) 170: 0.4020 + 7/16 of 0.3050 = 0.5354 -> white, error -0.4646
//   (2,0)  75: 0.0704 + 7/16 of -0.4646 = -0.1329 -> black, error -0.1329
//   (0,1) 200: 0.5776 + 5/16 of 0.3050 + 3/16 of -0.4646 = 0.5858 -> white, error -0.4142
//   (1,1) 230: 0.7913 + 1/16 of 0.3050 + 5/16 of -0.4646 + 3/16 of -0.1329
//              + 7/16 of -0.4142 = 0.4590       -> black, error +0.4590
//   (2,1) 135: 0.2423 + 1/16 of -0.4646 + 5/16 of -0.1329 + 7/16 of 0.4590
//              = 0.3725                         -> black
// Every decision is at least 0.035 from the threshold. Swapping any two of
// the weights (3 and 5, 7 and 1, ...), mirroring the kernel or not
// diffusing at all changes at least one pixel.
TEST_F(ToolTest, FloydSteinbergSpreadsItsWeightsAsWorkedOutByHand) {
    writeFile(dir / "grey.pgm", "P2\n3 2\n255\n150 170 75\n200 230 135\n");
    const Picture expected = {3, 2, {1, 0, 1, 0, 1, 1}};
    for (const char* option : {"--dither", "--dither=floyd-steinberg"}) {
        SCOPED_TRACE(option);
        const RunResult result = runTool({"encode", option, dir / "grey.pgm", "-"});
        ASSERT_EQ(result.status, 0) << describe(result);
        Picture got;
        ASSERT_TRUE(parseWbmp(result.out, got));
        EXPECT_EQ(got.black, expected.black);
        EXPECT_TRUE(got == expected);
    }
}

TEST_F(ToolTest, EncodeDitherKeepsTheAverageGrey) {
    // 64 x 64 of sRGB grey 64: white in the share of its linear light
    // (5.1 %), give or take a few pixels, as a display shows that grey.
    std::string pgm = "P5\n64 64\n255\n" + std::string(64 * 64, static_cast<char>(64));
    writeFile(dir / "grey.pgm", pgm);
    const RunResult result = runTool({"encode", "--dither", dir / "grey.pgm", dir / "grey.wbmp"});
    ASSERT_EQ(result.status, 0) << describe(result);
    Picture picture;
    ASSERT_TRUE(parseWbmp(readFile(dir / "grey.wbmp"), picture));
    size_t white = 0;
    for (uint8_t b : picture.black) white += b == 0;
    EXPECT_NEAR(static_cast<double>(white) / picture.black.size(), std::pow((64.0 / 255 + 0.055) / 1.055, 2.4), 0.01);
    // The same file by threshold is all black.
    ASSERT_EQ(runTool({"encode", dir / "grey.pgm", dir / "flat.wbmp"}).status, 0);
    ASSERT_TRUE(parseWbmp(readFile(dir / "flat.wbmp"), picture));
    EXPECT_EQ(std::count(picture.black.begin(), picture.black.end(), 1), 64 * 64);
}

// An empty standard input is named as such by every command, and a full
// standard output gives the system's reason.
TEST_F(ToolTest, StandardStreamsThatFailSayWhy) {
    writeFile(dir / "in.wbmp", eightByEight());
    writeFile(dir / "empty", "");
    struct Case {
        std::vector<std::string> args;
        bool emptyInput;  // else standard output is /dev/full
        std::string err;
    };
    const std::string empty = "wbmp: -: standard input is empty\n";
    const std::string full = "No space left on device\n";
    const std::vector<Case> cases = {
        {{"info", "-"}, true, empty},
        {{"decode", "-", dir / "out.pbm"}, true, empty},
        {{"show", "-"}, true, empty},
        {{"encode", "-", dir / "out.wbmp"}, true, empty},
        {{"info", dir / "in.wbmp"}, false, "wbmp: standard output: " + full},
        {{"show", "--width", "8", dir / "in.wbmp"}, false, "wbmp: standard output: cannot write: " + full},
        {{"decode", dir / "in.wbmp", "-"}, false, "wbmp: -: cannot write the file: " + full},
    };
    savetest::Launcher launcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        savetest::Launch launch;
        launch.args = c.args;
        if (c.emptyInput) {
            launch.stdinFd = open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            launch.stdoutFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        }
        const savetest::Ended ended = launcher.run(launch);
        if (launch.stdinFd >= 0) close(launch.stdinFd);
        if (launch.stdoutFd >= 0) close(launch.stdoutFd);
        EXPECT_TRUE(ended.exited && ended.status == 1) << savetest::describe(ended);
        EXPECT_EQ(ended.err, c.err);
        EXPECT_FALSE(fileExists(dir / "out.pbm"));
        EXPECT_FALSE(fileExists(dir / "out.wbmp"));
    }
}

// One image that encode must refuse, with the text expected between the input's path and the end
// of the line.
struct BadImage {
    const char* name;
    std::string bytes;
    std::string reason;
};

TEST_F(ToolTest, EncodeRejectsBadInputAndLeavesTheTargetAlone) {
    const std::vector<BadImage> cases = {
        {"empty", "", "the file is empty"},
        {"not an image", "hello, this is not a picture\n", "not a picture of a format this tool reads (PBM, PGM, PPM, "
                                                         "PNG, JPEG, WebP, GIF, TIFF, BMP, SVG, WBMP)"},
        // What the file is, where its first bytes tell.
        {"gif cut", "GIF89a....", "cannot read the GIF file: Unexpected end of GIF source data"},
        {"wbmp", eightByEight(), "is a WBMP image already: encode reads other pictures ('wbmp decode' converts WBMP)"},
        {"rows cut", "P4\n16 4\n\xff\xff\xff", "the file ends inside its rows"},
        {"plain rows cut", "P2\n3 2\n255\n1 2 3 4", "the file ends inside its rows"},
        {"sample above maxval", "P2\n2 1\n10\n5 11\n", "a sample exceeds the maxval"},
        {"zero width", "P5\n0 4\n255\n", "the image has no pixels (width or height 0)"},
        {"maxval too large", "P5\n1 1\n65536\n\0\0", "its maxval 65536 is outside 1 to 65535"},
        {"png cut", "\x89PNG\r\n\x1a\n", "the file ends inside its image data"},
    };
    const std::string original = "the existing target, which must survive";
    for (const BadImage& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "in.img", c.bytes);
        writeFile(dir / "target.wbmp", original);
        const RunResult result = runTool({"encode", dir / "in.img", dir / "target.wbmp"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "wbmp: " + dir / "in.img" + ": " + c.reason + "\n");
        EXPECT_EQ(readFile(dir / "target.wbmp"), original);
        EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.img", "target.wbmp"}));
    }
}

TEST_F(ToolTest, EncodeOfMissingOrDirectoryInput) {
    mkdir((dir / "folder").c_str(), 0755);
    const RunResult missing = runTool({"encode", dir / "none.pbm", dir / "x.wbmp"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "wbmp: " + dir / "none.pbm" + ": cannot open the file: No such file or directory\n");
    const RunResult folder = runTool({"encode", dir / "folder", dir / "x.wbmp"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "wbmp: " + dir / "folder" + ": is a directory, not a file\n");
    // Neither attempt may create x.wbmp, which both name as their output.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"folder"});
}

TEST_F(ToolTest, SuccessfulSaveReplacesTheTargetAndKeepsItsMode) {
    const Picture picture = patternPicture(20, 3, 9);
    writeFile(dir / "in.pbm", toPbm(picture));
    writeFile(dir / "x.wbmp", std::string(4000, 'z'));  // longer than the new file
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so a save
    // that lost the old mode would be noticed.
    chmod((dir / "x.wbmp").c_str(), 0640);
    const RunResult result = runTool({"encode", dir / "in.pbm", dir / "x.wbmp"});
    ASSERT_EQ(result.status, 0) << describe(result);
    Picture saved;
    ASSERT_TRUE(parseWbmp(readFile(dir / "x.wbmp"), saved));  // nothing of the old bytes behind it
    EXPECT_EQ(saved, picture);
    struct stat info;
    ASSERT_EQ(stat((dir / "x.wbmp").c_str(), &info), 0);
    // The mask drops the file type, which st_mode holds in its higher bits.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.pbm", "x.wbmp"}));
}

TEST_F(ToolTest, StandardOutputAndLinkedTargets) {
    const Picture picture = patternPicture(11, 4, 8);
    writeFile(dir / "in.pbm", toPbm(picture));
    const RunResult piped = runTool({"encode", dir / "in.pbm", "-"});
    ASSERT_EQ(piped.status, 0) << describe(piped);
    Picture fromStdout;
    ASSERT_TRUE(parseWbmp(piped.out, fromStdout));
    EXPECT_EQ(fromStdout, picture);
    // A link as target: the file it points to is replaced, the link stays.
    writeFile(dir / "real.wbmp", "old");
    // The link's target is relative, so it is found from the folder of the link and not from the
    // folder the tool runs in.
    ASSERT_EQ(symlink("real.wbmp", (dir / "link.wbmp").c_str()), 0);
    const RunResult linked = runTool({"encode", dir / "in.pbm", dir / "link.wbmp"});
    ASSERT_EQ(linked.status, 0) << describe(linked);
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report the regular file, whether or
    // not the link had been kept.
    ASSERT_EQ(lstat((dir / "link.wbmp").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    Picture saved;
    ASSERT_TRUE(parseWbmp(readFile(dir / "real.wbmp"), saved));
    EXPECT_EQ(saved, picture);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.pbm", "link.wbmp", "real.wbmp"}));
}

// Covers two moments of failure: the output can't be created, or it opens and then refuses the
// data. Whichever it is, the message names the output and not the input.
TEST_F(ToolTest, SaveFailuresAreReported) {
    writeFile(dir / "in.pbm", toPbm(patternPicture(300, 300, 4)));
    writeFile(dir / "in.wbmp", toWbmp(patternPicture(300, 300, 4)));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"encode", dir / "in.pbm", dir / "no/such/folder/x.wbmp"},
         dir / "no/such/folder/x.wbmp" + ": cannot create the file: No such file or directory"},
        {{"decode", dir / "in.wbmp", dir / "no/such/folder/x.pbm"},
         dir / "no/such/folder/x.pbm" + ": cannot create the file: No such file or directory"},
        {{"encode", dir / "in.pbm", dir.path()}, dir.path() + ": cannot create the file: Is a directory"},
    };
    // /dev/full can be opened but answers each write with "no space left", which gives the second
    // kind of failure without filling a disk. Its name has no extension, so decode needs --format;
    // PNG and PBM are both tried.
    if (fileExists("/dev/full")) {
        cases.push_back({{"encode", dir / "in.pbm", "/dev/full"},
                         "/dev/full: cannot write the file: No space left on device"});
        cases.push_back({{"decode", dir / "in.wbmp", "/dev/full", "--format", "pbm"},
                         "/dev/full: cannot write the file: No space left on device"});
        cases.push_back({{"decode", dir / "in.wbmp", "/dev/full", "--format=png"},
                         "/dev/full: cannot write the file: No space left on device"});
    }
    for (const Case& c : cases) {
        const RunResult result = runTool(c.args);
        SCOPED_TRACE(describe(result));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "wbmp: " + c.message + "\n");
        // The inputs must be all that is left, so a failed save may not leave a temporary file in
        // this folder either.
        EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"in.pbm", "in.wbmp"}));
    }
}

TEST_F(ToolTest, ReadOnlyFolderLeavesTheTargetAlone) {
    AsOrdinaryUser user(dir);
    if (!user.unavailable().empty()) GTEST_SKIP() << user.unavailable();
    mkdir((dir / "ro").c_str(), 0755);
    writeFile(dir / "ro/x.wbmp", "old");
    writeFile(dir / "in.pbm", toPbm(patternPicture(5, 5, 1)));
    // When the tool runs as nobody this file is another user's, so it is made readable for
    // everyone whatever the umask; otherwise the run could fail on its input.
    chmod((dir / "in.pbm").c_str(), 0644);
    // The folder and its file are the tool's user's own: only the folder's
    // mode stands in the way.
    user.handOver(dir / "ro");
    // Handing over the folder doesn't include the file in it, so each gets its own call.
    user.handOver(dir / "ro/x.wbmp");
    chmod((dir / "ro/x.wbmp").c_str(), 0644);
    // This has to come after the files are in place: an ordinary user could no longer create
    // x.wbmp in a folder of mode 0555.
    chmod((dir / "ro").c_str(), 0555);
    const RunResult result = user.run({"encode", dir / "in.pbm", dir / "ro/x.wbmp"});
    EXPECT_EQ(result.status, 1);
    // The old file itself is writable by its owner, so the message has to blame the folder: the
    // save needs to put a new file there.
    EXPECT_EQ(result.err, "wbmp: " + dir / "ro/x.wbmp" + ": cannot replace the file: its folder " + dir / "ro" +
                              " does not allow new files: Permission denied\n");
    EXPECT_EQ(readFile(dir / "ro/x.wbmp"), "old");
}

TEST_F(ToolTest, ShowDrawsPlainSymbolsWhenNotOnATerminal) {
    // Standard output is a pipe here: symbols only, black pixels as ink.
    const std::string full = "\u2588", upper = "\u2580", lower = "\u2584";
    struct Case {
        const char* name;
        uint32_t width, height;
        std::vector<uint8_t> black;
        std::vector<std::string> args;
        std::string out;
    };
    // One character covers one column and two rows, so its upper and lower half are one pixel
    // each. In the first case rows 0 and 1 give a full block and three upper halves, then rows 2
    // and 3 give an upper half, two spaces and an upper half. A --width of 10 doesn't enlarge a
    // picture of 4 columns.
    const std::vector<Case> cases = {
        // 4 x 4: top row all black, then a column on the left, last row empty.
        {"half blocks", 4, 4, {1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}, {"--width", "10"},
         full + upper + upper + upper + "\n" + upper + "  " + upper + "\n"},
        {"inverted", 4, 4, {1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}, {"--width=10", "--invert"},
         " " + lower + lower + lower + "\n" + lower + full + full + lower + "\n"},
        {"one pixel black", 1, 1, {1}, {}, upper + "\n"},
        {"one pixel white", 1, 1, {0}, {}, " \n"},
        // An odd row count: the last line's lower half lies below the picture.
        {"three rows", 2, 3, {1, 0, 0, 1, 1, 1}, {}, upper + lower + "\n" + upper + upper + "\n"},
        {"full blocks", 2, 2, {1, 1, 1, 1}, {}, full + full + "\n"},
        // 4 wide into 2 columns: 2 x 4 pixels a cell; the top left quarter
        // three quarters black.
        {"scaled", 4, 4, {1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"--width", "2"}, upper + " \n"},
        {"padding bits ignored", 3, 1, {1, 1, 1}, {}, upper + upper + upper + "\n"},
    };
    for (const Case& c : cases) {
        Picture picture;
        picture.width = c.width;
        picture.height = c.height;
        picture.black = c.black;
        // No picture here is wider than 4 pixels, so each row is one byte and the rows are the
        // last `height` bytes of the file. For a width of 3 the mask below is (1 << 5) - 1 = 0x1F,
        // the 5 bits behind the last pixel.
        std::string bytes = toWbmp(picture);
        // Set the padding bits behind the last pixel: they must not show.
        if (c.width % 8 != 0)
            for (size_t i = bytes.size() - c.height; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(bytes[i] | ((1 << (8 - c.width % 8)) - 1));
        writeFile(dir / "p.wbmp", bytes);
        std::vector<std::string> args = {"show"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir / "p.wbmp");
        const RunResult result = runTool(args);
        ASSERT_EQ(result.status, 0) << c.name << "\n" << describe(result);
        EXPECT_EQ(result.out, c.out) << c.name;
        // An escape character would start a terminal sequence such as a colour, which has no place
        // in output sent to a pipe.
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << c.name;
    }
}

TEST_F(ToolTest, ShowOfAnExactlyHalfInkedCellIsItsGrey) {
    // 16 x 32 in one column: one cell, every reduced pixel of it 2 x 4
    // pixels of a checkerboard, exactly half inked, so one even grey that
    // plain symbols draw as the same quadrant pattern every time.
    Picture picture;
    picture.width = 16;
    picture.height = 32;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 16; ++x) picture.black.push_back((x + y) % 2);
    writeFile(dir / "half.wbmp", toWbmp(picture));
    const RunResult first = runTool({"show", "--width", "1", dir / "half.wbmp"});
    ASSERT_EQ(first.status, 0) << describe(first);
    // U+259A fills the upper left and the lower right quarter, so half of the character is ink,
    // like half of the cell.
    EXPECT_EQ(first.out, "\u259A\n");
    // A second run must give the same bytes, so the choice among equally good patterns may not
    // vary from run to run.
    EXPECT_EQ(runTool({"show", "--width", "1", dir / "half.wbmp"}).out, first.out);
}

TEST_F(ToolTest, ShowScalesToTheWidth) {
    const Picture picture = patternPicture(400, 100, 3);
    writeFile(dir / "p.wbmp", toWbmp(picture));
    const RunResult result = runTool({"show", "--width", "50", dir / "p.wbmp"});
    ASSERT_EQ(result.status, 0) << describe(result);
    // 400 / 50 = 8 pixels a column, 16 rows a line: 7 lines of 50.
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits at each line break; `end` is set in the loop's condition. Text behind the last break
    // would not be collected, so a missing final line break shows as a line too few.
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 7u);
    for (const std::string& line : lines) {
        size_t characters = 0;  // UTF-8 lead bytes
        // The block symbols take three bytes each in UTF-8, so the string's length says little
        // about the columns. Continuation bytes have the form 10xxxxxx and are left out of the
        // count.
        for (unsigned char byte : line) characters += (byte & 0xC0) != 0x80;
        EXPECT_EQ(characters, 50u) << line;
    }
}

// `fragment` is only a part of the expected message, so the rest of standard error may change
// without breaking the test.
struct UsageCase {
    std::vector<std::string> args;
    std::string fragment;  // expected in standard error
};

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
    const std::vector<UsageCase> cases = {
        {{}, "Usage: wbmp"},
        {{"convert", "a", "b"}, "unknown command 'convert'"},
        {{"decode", "only-one.wbmp"}, "decode needs IN.wbmp and OUT"},
        {{"decode", "a.wbmp", "b.gif"}, "cannot tell the format of 'b.gif'"},
        {{"decode", "--format", "gif", "a.wbmp", "b.pbm"}, "--format is xbm, h, c, escpos, pbm or png, not 'gif'"},
        {{"decode", "--format", "wbmp", "a.wbmp", "b.pbm"}, "--format is xbm, h, c, escpos, pbm or png, not 'wbmp'"},
        {{"decode", "a.wbmp", "b.wbmp"}, "decode writes other formats than WBMP"},
        {{"encode", "--format", "gif", "a.pbm", "b"}, "--format is wbmp, xbm, h, c, escpos, pbm or png, not 'gif'"},
        {{"encode", "--threshold", "half", "a.pbm", "b.wbmp"}, "--threshold needs a number from 0 to 255, or auto"},
        {{"encode", "--c-format", "u8g2", "a.pbm", "b.h"}, "--c-format is gfx, xbm, ssd1306 or lvgl, not 'u8g2'"},
        {{"encode", "--band-rows", "0", "a.pbm", "b.escpos"}, "--band-rows needs a number from 1 to 65535"},
        {{"encode", "--band-rows", "65536", "a.pbm", "b.escpos"}, "--band-rows needs a number from 1 to 65535"},
        {{"encode", "a.pbm"}, "encode needs IN and OUT.wbmp"},
        {{"encode", "--threshold", "256", "a.pbm", "b.wbmp"}, "--threshold needs a number from 0 to 255"},
        {{"encode", "--threshold", "x", "a.pbm", "b.wbmp"}, "--threshold needs a number from 0 to 255"},
        {{"encode", "--jobs", "0", "--out-dir", "d", "a.pbm"}, "--jobs needs a number"},
        {{"encode", "--out-dir"}, "option --out-dir needs a value"},
        {{"encode", "--out-dir", "", "a.pbm"}, "the folder name of --out-dir is empty"},
        {{"decode", "--out-dir=", "a.wbmp"}, "the folder name of --out-dir is empty"},
        {{"encode", "--dither=yes", "a", "b"},
         "--dither is floyd-steinberg, atkinson, jarvis, stucki, sierra, ordered or none, not 'yes'"},
        {{"encode", "--serpentine=yes", "a", "b"}, "option --serpentine takes no value"},
        {{"info", "--width", "3", "a"}, "unknown option --width for 'info'"},
        {{"show", "a.wbmp", "b.wbmp"}, "show needs exactly one FILE"},
        {{"info"}, "info needs at least one FILE"},
        // The bytes of one format never land under the name of another.
        {{"decode", "--format", "pbm", "a.wbmp", "y.png"},
         "--format pbm cannot write 'y.png': it is named as another image format; name it .pbm"},
        {{"decode", "--format=png", "a.wbmp", "y.PBM"},
         "--format png cannot write 'y.PBM': it is named as another image format; name it .png"},
        {{"encode", "--format", "xbm", "a.pbm", "y.png"},
         "--format xbm cannot write 'y.png': it is named as another image format; name it .xbm"},
    };
    for (const UsageCase& c : cases) {
        const RunResult result = runTool(c.args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.args) << describe(result);
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << describe(result);
        // The hint names the help of the command given, when one was.
        const std::string command = c.args.empty() ? "" : c.args[0];
        const bool known = command == "info" || command == "decode" || command == "encode" || command == "show";
        const std::string hint = known ? "\nRun 'wbmp " + command + " --help' for its options.\n"
                                       : "wbmp --help";
        if (!c.args.empty()) {
            EXPECT_NE(result.err.find(hint), std::string::npos) << describe(result);
        }
    }
}

// Each help fits its command: the tool's names the commands and the most
// used options in a screen; a command's names its own options and the ones
// every command takes, its synopsis shows the options that combine, no line
// is wider than 80 columns or broken off, and every help ends with the
// command that opens the manual.
TEST_F(ToolTest, HelpFitsItsCommand) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> words;
    };
    const std::vector<std::string> common = {"--quiet", "--filter", "--help"};
    const std::vector<Case> cases = {
        {{"--help"}, {"info", "decode", "encode", "show", "--out-dir", "--threshold", "--dither", "--lenient",
                      "--quiet", "--version", "Exit status", "wbmp COMMAND --help"}},
        {{"info", "--help"}, {"Usage: wbmp info [--lenient]"}},
        {{"decode", "--help"},
         {"--out-dir", "--format", "--jobs", "--lenient", ".pbm", ".png", ".xbm", ".escpos", "--c-format", "--invert"}},
        {{"encode", "--help"},
         {"Usage: wbmp encode [--threshold N|auto] [--dither [NAME]] ", "--out-dir", "--jobs", "--max-pixels", "P6", "65535",
          "IN - reads standard input; OUT - writes standard output"}},
        {{"show", "--help"}, {"Usage: wbmp show [--width N] [--invert] ", "--width", "--invert"}},
    };
    for (const Case& c : cases) {
        const RunResult result = runTool(c.args);
        EXPECT_EQ(result.status, 0) << describe(result);
        std::vector<std::string> words = c.words;
        if (c.args.size() > 1) words.insert(words.end(), common.begin(), common.end());
        for (const std::string& word : words)
            EXPECT_NE(result.out.find(word), std::string::npos) << word << "\n" << result.out;
        size_t lines = 0;
        size_t start = 0;
        for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
            const std::string line = result.out.substr(start, end - start);
            EXPECT_LE(line.size(), 80u) << line;
            EXPECT_FALSE(line.size() >= 2 && line.compare(line.size() - 2, 2, " -") == 0) << "broken: " << line;
        }
        if (c.args.size() == 1) {
            EXPECT_LE(lines, 30u) << result.out;
        }
        // The build tree holds the page beside the tool, as an install does;
        // the tests' PATH does not lead to the tool.
        const size_t manual = result.out.find("man -l ");
        ASSERT_NE(manual, std::string::npos) << result.out;
        const std::string page = result.out.substr(manual + 7, result.out.find('\n', manual) - manual - 7);
        EXPECT_TRUE(fileExists(page)) << page;
        EXPECT_NE(readFile(page).find("\n.TH WBMP 1 "), std::string::npos) << page;
    }
    // With the tool's folder in PATH the page is found by name, and a tool
    // without a page beside it names none.
    const std::string tool = toolPath();
    const std::string folder = tool.substr(0, tool.rfind('/'));
    savetest::Launcher launcher;
    savetest::Launch onPath;
    onPath.args = {"--help"};
    onPath.environment = {"PATH=" + folder + ":/usr/bin:/bin"};
    const savetest::Ended found = launcher.run(onPath);
    EXPECT_NE(found.out.find("The manual: man wbmp\n"), std::string::npos) << found.out;
    writeFile(dir / "wbmp", readFile(tool));
    ASSERT_EQ(chmod((dir / "wbmp").c_str(), 0755), 0);
    const RunResult alone = run(dir / "wbmp", {"encode", "--help"});
    EXPECT_EQ(alone.status, 0) << describe(alone);
    EXPECT_EQ(alone.out.find("man "), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find("--max-pixels"), std::string::npos) << alone.out;
}

// --version prints the version of project() on its first line, whatever
// else is on the command line, and loads no filter.
TEST_F(ToolTest, VersionIsTheProjectsOnItsFirstLine) {
    // The last case names a library and an image that don't exist, so touching either of them
    // would show as a message or another status.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"encode", "--version"},
        {"--filter", dir / "none.so", "info", "--version", "no-such-file.wbmp"},
    };
    for (const auto& args : cases) {
        const RunResult result = runTool(args);
        EXPECT_EQ(result.status, 0) << describe(result);
        // Takes the text up to and including the first line break. Without a break, find gives
        // npos, npos + 1 wraps to 0, and the empty result fails the comparison.
        EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), "wbmp " WBMP_PROJECT_VERSION "\n") << describe(result);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(ToolTest, FilterOptionLoadsAnotherBuildOrSaysWhy) {
    writeFile(dir / "a.wbmp", eightByEight());
    writeFile(dir / "fake.so", "not a library");
    struct Case {
        std::string library;
        std::string fragment;
    };
    // Three ways to fail: no such file, a file that is no library, and a library that loads but
    // lacks what the tool looks up in it.
    const std::vector<Case> cases = {
        {dir / "none.so", "cannot load the filter library " + dir / "none.so"},
        {dir / "fake.so", "cannot load the filter library " + dir / "fake.so"},
        // A real library without the three entry points.
        {WBMP_KERNEL_LIBRARY, std::string("does not export fltInfo")},
    };
    for (const Case& c : cases) {
        // --filter stands before the command here and after it in the good run below, so both
        // places are covered.
        const RunResult result = runTool({"--filter", c.library, "info", dir / "a.wbmp"});
        EXPECT_EQ(result.status, 1) << describe(result);
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << describe(result);
    }
    // Naming a usable library must work as well, which shows that the failures above come from the
    // libraries and not from the option.
    const RunResult good = runTool({"info", "--filter", WBMP_FILTER_LIBRARY, dir / "a.wbmp"});
    EXPECT_EQ(good.status, 0) << describe(good);
}

TEST_F(ToolTest, DecodesToPngThatReadsBack) {
    // The tool's own encoder reads PNG: decode to PNG, encode it again.
    const Picture picture = patternPicture(37, 11, 5);
    writeFile(dir / "in.wbmp", toWbmp(picture));
    ASSERT_EQ(runTool({"decode", dir / "in.wbmp", dir / "out.png"}).status, 0);
    // Byte 0 of a PNG signature is 0x89 and the three letters follow it. This makes sure that the
    // extension .png chose the format, since encode would accept a PBM under that name too.
    EXPECT_EQ(readFile(dir / "out.png").substr(1, 3), "PNG");
    const RunResult again = runTool({"encode", dir / "out.png", dir / "again.wbmp"});
    ASSERT_EQ(again.status, 0) << describe(again);
    Picture back;
    ASSERT_TRUE(parseWbmp(readFile(dir / "again.wbmp"), back));
    // Width 37 leaves 3 unused bits in the last byte of each row, so the way through PNG and back
    // must neither lose pixels nor pick up padding.
    EXPECT_EQ(back, picture);
}

}  // namespace
