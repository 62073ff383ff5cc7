// SPDX-License-Identifier: MIT
// Batch conversion of many files on several threads, also run under
// ThreadSanitizer: every output right, failures listed, nothing left over.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

const int kFiles = 200;

std::string numbered(const std::string& stem, int i, const std::string& extension) {
    return stem + std::to_string(1000 + i) + extension;
}

Picture pictureFor(int i) {
    return patternPicture(1 + (i * 37) % 130, 1 + (i * 11) % 70, static_cast<uint32_t>(i));
}

TEST(ToolBatch, EncodeAndDecodeManyFilesOnSeveralJobs) {
    ScratchDir dir;
    std::vector<std::string> args = {"encode", "--jobs", "8", "--out-dir", dir / "wbmp"};
    for (int i = 0; i < kFiles; ++i) {
        writeFile(dir / numbered("p", i, ".pbm"), toPbm(pictureFor(i)));
        args.push_back(dir / numbered("p", i, ".pbm"));
    }
    const RunResult encoded = runTool(args);
    ASSERT_EQ(encoded.status, 0) << describe(encoded);
    // Not a terminal: no progress bar; nothing failed: only the count and the folder.
    EXPECT_EQ(encoded.err, "wbmp: wrote 200 files to " + dir / "wbmp/" + "\n");
    ASSERT_EQ(listFolder(dir / "wbmp").size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        Picture saved;
        ASSERT_TRUE(parseWbmp(readFile(dir / ("wbmp/" + numbered("p", i, ".wbmp"))), saved)) << i;
        EXPECT_EQ(saved, pictureFor(i)) << i;
    }

    for (const char* format : {"pbm", "png"}) {
        std::vector<std::string> back = {"decode", "--jobs=6", "--format", format, "--out-dir", dir / format};
        for (int i = 0; i < kFiles; ++i) back.push_back(dir / ("wbmp/" + numbered("p", i, ".wbmp")));
        // --quiet: not even the count.
        if (std::string(format) == "png") back.push_back("--quiet");
        const RunResult decoded = runTool(back);
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        EXPECT_EQ(decoded.err, std::string(format) == "png" ? "" : "wbmp: wrote 200 files to " + dir / "pbm/" + "\n");
        ASSERT_EQ(listFolder(dir / format).size(), static_cast<size_t>(kFiles));
    }
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(readFile(dir / ("pbm/" + numbered("p", i, ".pbm"))), toPbm(pictureFor(i))) << i;

    // The PNG outputs read back through the tool's own encoder.
    std::vector<std::string> again = {"encode", "--jobs", "5", "--out-dir", dir / "again"};
    for (int i = 0; i < kFiles; ++i) again.push_back(dir / ("png/" + numbered("p", i, ".png")));
    const RunResult reencoded = runTool(again);
    ASSERT_EQ(reencoded.status, 0) << describe(reencoded);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(readFile(dir / ("again/" + numbered("p", i, ".wbmp"))),
                  readFile(dir / ("wbmp/" + numbered("p", i, ".wbmp"))))
            << i;
}

TEST(ToolBatch, FailuresAreListedAndTheRestConverted) {
    ScratchDir dir;
    std::vector<std::string> args = {"decode", "--jobs", "4", "--out-dir", dir / "out"};
    std::set<int> bad = {3, 17, 40};
    for (int i = 0; i < 50; ++i) {
        const std::string name = dir / numbered("w", i, ".wbmp");
        writeFile(name, bad.count(i) ? std::string("junk that is no image") : toWbmp(pictureFor(i)));
        args.push_back(name);
    }
    args.push_back(dir / "missing.wbmp");
    args.push_back(dir / "sub/w1001.wbmp");  // the same output name as w1001.wbmp
    // The failures in the order given, each naming its file and what is wrong.
    auto failures = [&](const std::string& out) {
        std::vector<std::string> lines;
        for (int i : bad)
            lines.push_back(dir / numbered("w", i, ".wbmp") + ": not a WBMP image, or its header does not fit the file");
        lines.push_back(dir / "missing.wbmp" + ": cannot open the file: No such file or directory");
        lines.push_back(dir / "sub/w1001.wbmp" + ": its output " + out + "/w1001.png" + " is already the output of " +
                        dir / "w1001.wbmp");
        return lines;
    };
    const RunResult result = runTool(args);
    EXPECT_EQ(result.status, 1);
    std::string expected = "47 of 52 files converted, 5 failed\n";
    for (const std::string& line : failures(dir / "out")) expected += "  " + line + "\n";
    EXPECT_EQ(result.err, expected);
    const std::vector<std::string> outputs = listFolder(dir / "out");
    EXPECT_EQ(outputs.size(), 47u);  // nothing for the failures, no temporary files
    for (const std::string& name : outputs) EXPECT_EQ(name.substr(name.size() - 4), ".png") << name;

    // --quiet drops the count, never a failure.
    args[4] = dir / "quiet";
    args.push_back("--quiet");
    const RunResult quiet = runTool(args);
    EXPECT_EQ(quiet.status, 1);
    std::string listed;
    for (const std::string& line : failures(dir / "quiet")) listed += "wbmp: " + line + "\n";
    EXPECT_EQ(quiet.err, listed);
    EXPECT_EQ(listFolder(dir / "quiet").size(), 47u);
}

// An encode batch in which some inputs fail: the others are written, the
// failures named, and the status is 1, as for decode.
TEST(ToolBatch, EncodeWithSomeFailuresExitsOne) {
    ScratchDir dir;
    std::vector<std::string> args = {"encode", "--jobs", "3", "--out-dir", dir / "out"};
    const std::set<int> bad = {2, 9};
    for (int i = 0; i < 12; ++i) {
        const std::string name = dir / numbered("p", i, ".pbm");
        writeFile(name, bad.count(i) ? std::string("P4\n8 8\n\x01") : toPbm(pictureFor(i)));  // rows cut
        args.push_back(name);
    }
    const RunResult result = runTool(args);
    EXPECT_EQ(result.status, 1) << describe(result);
    for (int i = 0; i < 12; ++i) {
        const std::string output = dir / ("out/" + numbered("p", i, ".wbmp"));
        SCOPED_TRACE(output);
        if (bad.count(i)) {
            EXPECT_FALSE(fileExists(output));
            EXPECT_NE(result.err.find(dir / numbered("p", i, ".pbm") + ": the file ends inside its rows"),
                      std::string::npos)
                << result.err;
            continue;
        }
        Picture saved;
        ASSERT_TRUE(parseWbmp(readFile(output), saved));
        EXPECT_EQ(saved, pictureFor(i));
    }
    EXPECT_EQ(listFolder(dir / "out").size(), 10u);  // no temporary files
}

}  // namespace
