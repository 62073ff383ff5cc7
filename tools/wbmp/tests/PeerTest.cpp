// SPDX-License-Identifier: MIT
// The tool against independent WBMP codecs used as black boxes: netpbm's
// pbmtowbmp and wbmptopbm, and ImageMagick's convert. Files that one side
// writes must read back as the same pixels on the other.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

// Checks that pictures survive a trip through the tool on one side and an outside codec on the
// other. A generated picture is written as PBM or WBMP, one side encodes it, the other decodes it,
// and the parsed result is compared pixel by pixel with the picture it started from. The list of
// sizes drives the four one-way tests, while the pipeline test has its own short list and the
// threshold test uses a sample image. A test whose peer programs are not found is skipped rather
// than failed.
struct Size {
    uint32_t width;
    uint32_t height;
};

// The fixed sizes include widths that do not fill a byte (1, 7, 9, 100) as well as exact multiples
// of 8. A side of 1000 does not fit one 7-bit group of a WBMP header number, so it takes two
// bytes: 1000 = 7 * 128 + 104.
std::vector<Size> sizes() {
    std::vector<Size> list = {{1, 1},   {7, 3},  {8, 8},    {9, 2},  {96, 65},
                              {100, 50}, {1000, 3}, {3, 1000}, {16, 1}, {1, 16}};
    std::mt19937 random(20261222);  // fixed, so a failure can be repeated
    for (int i = 0; i < 6; ++i) {
        // The remainder is 0 to 299, so adding 1 gives sides of 1 to 300 and never an empty
        // picture.
        const uint32_t width = 1 + static_cast<uint32_t>(random() % 300);
        list.push_back({width, 1 + static_cast<uint32_t>(random() % 300)});
    }
    return list;
}

std::string sizeName(const Size& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The peer program, or a skip that says which one is missing.
#define REQUIRE_PROGRAM(var, name)                                                        \
    const std::string var = findProgram(name);                                            \
    if (var.empty()) GTEST_SKIP() << name << " is not installed (netpbm / imagemagick)"

class PeerTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests do not share this folder. Within one
    // test the same file names are overwritten from size to size.
    ScratchDir dir;
};

TEST_F(PeerTest, WbmptopbmReadsWhatWbmpEncodeWrites) {
    // The macro declares the variable and may return from the function through GTEST_SKIP, so it
    // has to stand directly in the test body, before the first use of the path.
    REQUIRE_PROGRAM(wbmptopbm, "wbmptopbm");
    for (const Size& size : sizes()) {
        SCOPED_TRACE(sizeName(size));
        // The third argument depends on the size alone, so a rerun asks for the same picture; 7x3
        // gives 7 * 7 + 3 = 52.
        const Picture picture = patternPicture(size.width, size.height, size.width * 7 + size.height);
        writeFile(dir / "in.pbm", toPbm(picture));
        const RunResult encoded = runTool({"encode", dir / "in.pbm", dir / "out.wbmp"});
        // ASSERT ends the whole test here; going on could compare against an out.wbmp left by the
        // size before.
        ASSERT_EQ(encoded.status, 0) << describe(encoded);
        const RunResult peer = run(wbmptopbm, {dir / "out.wbmp"});
        ASSERT_EQ(peer.status, 0) << describe(peer);
        Picture decoded;
        ASSERT_TRUE(parsePbm(peer.out, decoded));
        EXPECT_EQ(decoded, picture);
    }
}

TEST_F(PeerTest, WbmpDecodeReadsWhatPbmtowbmpWrites) {
    REQUIRE_PROGRAM(pbmtowbmp, "pbmtowbmp");
    for (const Size& size : sizes()) {
        SCOPED_TRACE(sizeName(size));
        const Picture picture = patternPicture(size.width, size.height, size.width + 31 * size.height);
        // The peer gets no arguments and takes the PBM from standard input, so its WBMP arrives in
        // peer.out and has to be saved before the tool can open it by name.
        const RunResult peer = run(pbmtowbmp, {}, toPbm(picture));
        ASSERT_EQ(peer.status, 0) << describe(peer);
        writeFile(dir / "peer.wbmp", peer.out);
        const RunResult decoded = runTool({"decode", dir / "peer.wbmp", "-"});
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        Picture back;
        ASSERT_TRUE(parsePbm(decoded.out, back));
        EXPECT_EQ(back, picture);
    }
}

TEST_F(PeerTest, ConvertReadsWhatWbmpEncodeWrites) {
    REQUIRE_PROGRAM(convert, "convert");
    for (const Size& size : sizes()) {
        SCOPED_TRACE(sizeName(size));
        const Picture picture = patternPicture(size.width, size.height, 3 * size.width + size.height);
        writeFile(dir / "in.pbm", toPbm(picture));
        ASSERT_EQ(runTool({"encode", dir / "in.pbm", dir / "out.wbmp"}).status, 0);
        // The "/" binds tighter than "+", so the prefix goes before the finished path. "wbmp:"
        // names the input format outright, as WBMP has no signature to recognise, and "-compress
        // none" makes convert write the plain text form of PBM.
        const RunResult peer = run(convert, {"wbmp:" + dir / "out.wbmp", "-compress", "none", "pbm:-"});
        ASSERT_EQ(peer.status, 0) << describe(peer);
        Picture decoded;
        ASSERT_TRUE(parsePbm(peer.out, decoded)) << peer.out.substr(0, 100);
        EXPECT_EQ(decoded, picture);
    }
}

TEST_F(PeerTest, WbmpDecodeReadsWhatConvertWrites) {
    REQUIRE_PROGRAM(convert, "convert");
    for (const Size& size : sizes()) {
        SCOPED_TRACE(sizeName(size));
        // The height is shifted before it is mixed in: 8x8 gives 8 ^ 64 = 72.
        const Picture picture = patternPicture(size.width, size.height, size.width ^ (size.height << 3));
        writeFile(dir / "in.pbm", toPbm(picture));
        const RunResult peer = run(convert, {dir / "in.pbm", "wbmp:" + dir / "peer.wbmp"});
        ASSERT_EQ(peer.status, 0) << describe(peer);
        // Both outputs come from the same peer file, so a mismatch in just one of them points at
        // that output format and not at the reading of the WBMP.
        for (const char* output : {"out.pbm", "out.png"}) {
            const RunResult decoded = runTool({"decode", dir / "peer.wbmp", dir / output});
            ASSERT_EQ(decoded.status, 0) << describe(decoded);
        }
        Picture fromPbm;
        ASSERT_TRUE(parsePbm(readFile(dir / "out.pbm"), fromPbm));
        EXPECT_EQ(fromPbm, picture);
        // The PNG output, read by the peer.
        const RunResult png = run(convert, {dir / "out.png", "-compress", "none", "pbm:-"});
        ASSERT_EQ(png.status, 0) << describe(png);
        Picture fromPng;
        ASSERT_TRUE(parsePbm(png.out, fromPng));
        EXPECT_EQ(fromPng, picture);
    }
}

// The tool in shell pipelines with the peers: WBMP, PBM and PNG through
// standard input and output ("-", /dev/fd/0), netpbm's programs and
// ImageMagick's wbmp:- and pbm:- on the other ends. Each pipeline leaves
// a PBM or WBMP file that must hold the picture.
TEST_F(PeerTest, PipelinesWithNetpbmAndImageMagick) {
    const std::string bash = findProgram("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not installed";
    // The peers must name each netpbm or ImageMagick program the script calls, because a missing
    // one that is not listed makes the pipeline fail instead of being passed over.
    struct Pipeline {
        std::vector<const char*> peers;
        const char* script;  // $W the tool, $D the folder with in.pbm and in.png
        const char* output;  // out.pbm or out.wbmp
    };
    const std::vector<Pipeline> pipelines = {
        {{"pbmtowbmp"}, R"(pbmtowbmp "$D/in.pbm" | "$W" decode - "$D/out.pbm")", "out.pbm"},
        {{"wbmptopbm"}, R"(cat "$D/in.pbm" | "$W" encode - - | wbmptopbm > "$D/out.pbm")", "out.pbm"},
        {{"pbmtowbmp"}, R"(pbmtowbmp "$D/in.pbm" | "$W" decode - - | pbmtowbmp > "$D/out.wbmp")", "out.wbmp"},
        {{"pngtopnm"}, R"(pngtopnm "$D/in.png" | "$W" encode - "$D/out.wbmp")", "out.wbmp"},
        {{"pbmtowbmp"}, R"(pbmtowbmp "$D/in.pbm" | "$W" decode /dev/fd/0 "$D/out.pbm")", "out.pbm"},
        {{"convert"}, R"(convert "$D/in.pbm" wbmp:- | "$W" decode - "$D/out.pbm")", "out.pbm"},
        {{"convert"}, R"("$W" encode "$D/in.pbm" - | convert wbmp:- "pbm:$D/out.pbm")", "out.pbm"},
        {{"convert"}, R"(convert "$D/in.pbm" wbmp:- | "$W" decode - - | convert pbm:- "wbmp:$D/out.wbmp")",
         "out.wbmp"},
        {{"convert"}, R"(convert "$D/in.pbm" png:- | "$W" encode - "$D/out.wbmp")", "out.wbmp"},
        {{"convert"}, R"(cat "$D/in.png" | "$W" encode /dev/fd/0 - | convert wbmp:- "pbm:$D/out.pbm")", "out.pbm"},
        {{"convert", "pbmtowbmp"},
         R"(convert "$D/in.pbm" wbmp:- | "$W" decode - - | pbmtowbmp | "$W" decode - "$D/out.pbm")", "out.pbm"},
    };
    // Counts the pipelines that really ran, over the three sizes, so that a run with no peers can
    // be told from a pass.
    size_t ran = 0;
    for (const Size& size : {Size{96, 65}, Size{13, 7}, Size{1000, 3}}) {
        const Picture picture = patternPicture(size.width, size.height, size.width * 3 + size.height);
        writeFile(dir / "in.pbm", toPbm(picture));
        writeFile(dir / "in.wbmp", toWbmp(picture));
        // The PNG input is made by the tool itself from a WBMP built by the test support, so the
        // scripts that read in.png also rely on the tool's PNG output.
        ASSERT_EQ(runTool({"decode", dir / "in.wbmp", dir / "in.png"}).status, 0);
        for (const Pipeline& pipeline : pipelines) {
            bool present = true;
            for (const char* peer : pipeline.peers) present = present && !findProgram(peer).empty();
            if (!present) continue;
            SCOPED_TRACE(sizeName(size) + ": " + pipeline.script);
            ++ran;
            // Pipelines share output names. Without this, a script that wrote nothing could pass
            // on the file of the one before; when there is no such file yet, the failed call does
            // not matter.
            unlink((dir / pipeline.output).c_str());
            // With pipefail a failure in any stage gives a nonzero status, not just one in the
            // last stage. Bash hands the words after the script to it as $0 and $1, which become W
            // and D, so the paths need no quoting inside the script text.
            const RunResult result =
                run(bash, {"-o", "pipefail", "-c", std::string("W=\"$0\" D=\"$1\"; ") + pipeline.script, toolPath(),
                           dir.path()});
            ASSERT_EQ(result.status, 0) << describe(result);
            Picture out;
            const std::string bytes = readFile(dir / pipeline.output);
            // The name is wrapped in std::string because comparing two char pointers would compare
            // addresses, not text.
            const bool parsed = std::string(pipeline.output) == "out.pbm" ? parsePbm(bytes, out) : parseWbmp(bytes, out);
            ASSERT_TRUE(parsed) << bytes.substr(0, 40);
            EXPECT_EQ(out, picture);
        }
    }
    if (ran == 0) GTEST_SKIP() << "neither netpbm nor imagemagick is installed";
}

TEST_F(PeerTest, GreyPngThresholdMatchesConvert) {
    // ImageMagick's own threshold of the sample picture against ours: grey
    // only, so no colour weights are involved.
    REQUIRE_PROGRAM(convert, "convert");
    const std::string sample = WBMP_SAMPLE_PNG;
    ASSERT_EQ(runTool({"encode", sample, dir / "ours.wbmp"}).status, 0);
    // 50.01% of 255 is about 127.53, so grey 127 turns black and 128 turns white.
    const RunResult peer =
        run(convert, {sample, "-threshold", "50.01%", "-compress", "none", "pbm:-"});  // >= 128 of 255 white
    ASSERT_EQ(peer.status, 0) << describe(peer);
    Picture theirs;
    Picture ours;
    ASSERT_TRUE(parsePbm(peer.out, theirs));
    // PBM stores black as 1 and WBMP stores white as 1, so the two files are compared as parsed
    // pictures and not as bytes.
    ASSERT_TRUE(parseWbmp(readFile(dir / "ours.wbmp"), ours));
    EXPECT_EQ(ours, theirs);
}

}  // namespace
