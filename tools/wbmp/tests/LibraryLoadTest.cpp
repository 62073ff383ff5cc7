// SPDX-License-Identifier: MIT
// Which libraries the tool maps: PNG support (libpng, zlib) only for work
// that reads or writes PNG, terminal drawing (libchafa, GLib) only for
// `show`, and a clear failure, which touches no target,
// when the PNG library is missing or is not the tool's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

bool mentions(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

class LibraryLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        picture = patternPicture(29, 7, 3);
        writeFile(dir / "in.wbmp", toWbmp(picture));
        writeFile(dir / "in.pbm", toPbm(picture));
        ASSERT_EQ(runTool({"decode", dir / "in.wbmp", dir / "in.png"}).status, 0);
    }

    // Runs the tool with the dynamic loader reporting every file it maps
    // (on standard error, with the tool's own messages).
    RunResult runReportingLibraries(const std::string& tool, const std::vector<std::string>& args) {
        const std::string env = findProgram("env");
        std::vector<std::string> all = {"LD_DEBUG=files", tool};
        all.insert(all.end(), args.begin(), args.end());
        return run(env, all);
    }

    // A copy of the installed layout under `prefix`: bin/wbmp, which is
    // `tool`, and lib/wbmp/libwbmpfilter.so, with no other library.
    void installLayout(const std::string& prefix, const std::string& tool) {
        for (const char* folder : {"", "/bin", "/lib", "/lib/wbmp"})
            ASSERT_EQ(mkdir((prefix + folder).c_str(), 0755), 0) << folder;
        writeFile(tool, readFile(toolPath()));
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        writeFile(prefix + "/lib/wbmp/libwbmpfilter.so", readFile(WBMP_FILTER_LIBRARY));
    }

    ScratchDir dir;
    Picture picture;
};

TEST_F(LibraryLoadTest, OnlyPngWorkMapsLibpng) {
    if (findProgram("env").empty()) GTEST_SKIP() << "no env program on PATH";
    writeFile(dir / "in.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"4\"/>");
    struct Case {
        std::vector<std::string> args;
        bool png;
        bool show;
        bool vips = false;
    };
    const std::vector<Case> cases = {
        {{"decode", dir / "in.wbmp", dir / "out.pbm"}, false, false},
        {{"decode", dir / "in.wbmp", "-"}, false, false},
        {{"info", dir / "in.wbmp"}, false, false},
        {{"show", "--width", "20", dir / "in.wbmp"}, false, true},
        {{"encode", dir / "in.pbm", dir / "out.wbmp"}, false, false},
        {{"decode", "--out-dir", dir / "batch", "--format", "pbm", "--jobs", "2", dir / "in.wbmp"}, false, false},
        {{"decode", dir / "in.wbmp", dir / "out.png"}, true, false},
        {{"encode", dir / "in.png", dir / "again.wbmp"}, true, false},
        {{"encode", dir / "in.svg", dir / "svg.wbmp"}, false, false, true},
        {{"encode", "--fit", "20x10", dir / "in.pbm", dir / "fitted.wbmp"}, false, false, true},
        {{"show", "--width", "20", dir / "in.svg"}, false, true, true},
    };
    for (const Case& c : cases) {
        const RunResult result = runReportingLibraries(toolPath(), c.args);
        const std::string what = c.args[0] + " " + c.args.back();
        ASSERT_EQ(result.status, 0) << what << "\n" << describe(result);
        // The loader's report is there at all: the filter is always mapped.
        ASSERT_TRUE(mentions(result.err, "file=") && mentions(result.err, "libwbmpfilter.so")) << what << "\n"
                                                                                                 << result.err;
        EXPECT_EQ(mentions(result.err, "libwbmppng.so"), c.png) << what << "\n" << result.err;
        // libvips maps libpng and zlib for its own PNG loader.
        for (const char* library : {"libpng16.so", "libz.so"})
            EXPECT_EQ(mentions(result.err, library), c.png || c.vips) << what << ": " << library << "\n" << result.err;
        for (const char* library : {"libwbmpshow.so", "libchafa.so"})
            EXPECT_EQ(mentions(result.err, library), c.show) << what << ": " << library << "\n" << result.err;
        EXPECT_EQ(mentions(result.err, "libglib-2.0.so"), c.show || c.vips) << what << "\n" << result.err;
        for (const char* library : {"libwbmpvips.so", "libvips.so"})
            EXPECT_EQ(mentions(result.err, library), c.vips) << what << ": " << library << "\n" << result.err;
        // The program carries the kernel, and outside the sanitizer builds
        // the C++ runtime too: without PNG nothing but libc, the filter and
        // for `show` its drawing library, which needs no C++ runtime either.
        std::vector<std::string> never = {"libwbmpkernel.so"};
        if (WBMP_TOOL_STATIC_RUNTIME && !c.png && !c.vips) never.insert(never.end(), {"libstdc++.so", "libgcc_s.so"});
        for (const std::string& library : never)
            EXPECT_FALSE(mentions(result.err, library)) << what << ": " << library << "\n" << result.err;
    }
    Picture back;
    ASSERT_TRUE(parseWbmp(readFile(dir / "again.wbmp"), back));
    EXPECT_EQ(back, picture);
}

TEST_F(LibraryLoadTest, MissingOrForeignPngLibraryFailsClearly) {
    // A copy of the installed layout: bin/wbmp and lib/wbmp/libwbmpfilter.so,
    // and in lib/wbmp/ no PNG library, a file that is no library, a library
    // without the entry, and one of another version.
    const std::string prefix = dir / "prefix";
    const std::string tool = prefix + "/bin/wbmp";
    ASSERT_NO_FATAL_FAILURE(installLayout(prefix, tool));
    const std::string module = prefix + "/bin/../lib/wbmp/libwbmppng.so";

    struct Case {
        std::string name;
        std::string contents;  // of lib/wbmp/libwbmppng.so; empty: none there
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"missing", "", "which cannot be loaded"},
        {"not a library", "not a library", "which cannot be loaded"},
        {"no entry", readFile(WBMP_FILTER_LIBRARY), "is not the one built with this program"},
        {"another version", readFile(WBMP_WRONG_PNG_MODULE), "is not the one built with this program"},
    };
    for (const Case& c : cases) {
        std::remove(module.c_str());
        if (!c.contents.empty()) writeFile(module, c.contents);
        const std::string out = dir / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        writeFile(out + "/old.png", "old picture");

        const RunResult decoded = run(tool, {"decode", dir / "in.wbmp", out + "/old.png"});
        EXPECT_EQ(decoded.status, 1) << c.name << "\n" << describe(decoded);
        EXPECT_TRUE(mentions(decoded.err, "wbmp: " + out + "/old.png: PNG needs the library " + module))
            << c.name << "\n" << decoded.err;
        EXPECT_TRUE(mentions(decoded.err, c.fragment)) << c.name << "\n" << decoded.err;
        EXPECT_EQ(readFile(out + "/old.png"), "old picture") << c.name;

        const RunResult encoded = run(tool, {"encode", dir / "in.png", out + "/new.wbmp"});
        EXPECT_EQ(encoded.status, 1) << c.name << "\n" << describe(encoded);
        EXPECT_TRUE(mentions(encoded.err, "wbmp: " + dir / "in.png: PNG needs the library " + module))
            << c.name << "\n" << encoded.err;
        EXPECT_TRUE(mentions(encoded.err, c.fragment)) << c.name << "\n" << encoded.err;
        EXPECT_EQ(listFolder(out), std::vector<std::string>{"old.png"}) << c.name;

        // Work without PNG does not need the library.
        const RunResult pbm = run(tool, {"decode", dir / "in.wbmp", out + "/new.pbm"});
        EXPECT_EQ(pbm.status, 0) << c.name << "\n" << describe(pbm);
        Picture back;
        EXPECT_TRUE(parsePbm(readFile(out + "/new.pbm"), back) && back == picture) << c.name;

        std::remove((out + "/old.png").c_str());
        std::remove((out + "/new.pbm").c_str());
        ASSERT_EQ(rmdir(out.c_str()), 0) << c.name;
    }
}

TEST_F(LibraryLoadTest, MissingOrForeignShowLibraryFailsClearly) {
    // The installed layout again, with lib/wbmp/ lacking the drawing
    // library of `show` or holding something else under its name.
    const std::string prefix = dir / "prefix";
    const std::string tool = prefix + "/bin/wbmp";
    ASSERT_NO_FATAL_FAILURE(installLayout(prefix, tool));
    const std::string module = prefix + "/bin/../lib/wbmp/libwbmpshow.so";
    struct Case {
        std::string name;
        std::string contents;  // of lib/wbmp/libwbmpshow.so; empty: none there
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"missing", "", "which cannot be loaded"},
        {"not a library", "not a library", "which cannot be loaded"},
        {"no entry", readFile(WBMP_FILTER_LIBRARY), "is not the one built with this program"},
    };
    for (const Case& c : cases) {
        std::remove(module.c_str());
        if (!c.contents.empty()) writeFile(module, c.contents);
        const RunResult shown = run(tool, {"show", "--width", "20", dir / "in.wbmp"});
        EXPECT_EQ(shown.status, 1) << c.name << "\n" << describe(shown);
        EXPECT_EQ(shown.out, "") << c.name;
        EXPECT_TRUE(mentions(shown.err, "wbmp: " + dir / "in.wbmp: show needs the library " + module))
            << c.name << "\n" << shown.err;
        EXPECT_TRUE(mentions(shown.err, c.fragment)) << c.name << "\n" << shown.err;
        // Other work does not need it.
        const RunResult info = run(tool, {"info", dir / "in.wbmp"});
        EXPECT_EQ(info.status, 0) << c.name << "\n" << describe(info);
    }
}

TEST_F(LibraryLoadTest, MissingPictureLibraryFailsClearly) {
    // The installed layout without lib/wbmp/libwbmpvips.so: pictures other
    // than PNM, PNG and WBMP, and every size or rotation, fail naming it;
    // the rest works.
    const std::string prefix = dir / "prefix";
    const std::string tool = prefix + "/bin/wbmp";
    ASSERT_NO_FATAL_FAILURE(installLayout(prefix, tool));
    const std::string module = prefix + "/bin/../lib/wbmp/libwbmpvips.so";
    writeFile(dir / "in.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"4\"/>");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", dir / "in.svg", dir / "out.wbmp"},
          {"encode", "--rotate", "90", dir / "in.pbm", dir / "out.wbmp"},
          {"encode", "--fit", "8x4", dir / "in.pbm", dir / "out.wbmp"}}) {
        const RunResult result = run(tool, args);
        EXPECT_EQ(result.status, 1) << describe(result);
        EXPECT_TRUE(mentions(result.err, "this picture needs the library " + module + ", which cannot be loaded"))
            << result.err;
        EXPECT_FALSE(fileExists(dir / "out.wbmp"));
    }
    const RunResult pbm = run(tool, {"encode", dir / "in.pbm", dir / "out.wbmp"});
    EXPECT_EQ(pbm.status, 0) << describe(pbm);
}

}  // namespace

// Without /proc (a tmpfs over it, in a mount namespace of its own) the tool
// cannot read its own path. It then loads nothing relative to the current
// folder, where a library planted in ../lib/wbmp would run as the caller,
// nor through a /proc/self/exe that someone else's file system provides: it
// takes the library folder it was built to be installed in, or fails
// naming it.
TEST_F(LibraryLoadTest, NoLibraryComesFromTheCurrentFolderWithoutProc) {
    const std::string unshare = findProgram("unshare");
    if (unshare.empty()) GTEST_SKIP() << "no unshare program on PATH";
    // A folder that the user controls: bin/ to stand in, lib/wbmp/ with the
    // planted library under every name the tool loads.
    const std::string work = dir / "work";
    for (const char* folder : {"", "/bin", "/lib", "/lib/wbmp"})
        ASSERT_EQ(mkdir((work + folder).c_str(), 0755), 0) << folder;
    for (const char* name : {"libwbmpfilter.so", "libwbmppng.so", "libwbmpshow.so"})
        writeFile(work + "/lib/wbmp/" + name, readFile(WBMP_PLANTED_LIBRARY));
    writeFile(work + "/bin/wbmp", readFile(toolPath()));
    ASSERT_EQ(chmod((work + "/bin/wbmp").c_str(), 0755), 0);
    const std::string mark = dir / "mark";

    // Runs the tool from work/bin with /proc covered; `fakeExe` also puts a
    // link self/exe to it there.
    auto runWithoutProc = [&](const std::string& fakeExe, const std::vector<std::string>& args) {
        std::string script = "mount -t tmpfs none /proc || exit 97; ";
        if (!fakeExe.empty()) script += "mkdir /proc/self && ln -s '" + fakeExe + "' /proc/self/exe || exit 97; ";
        script += "cd '" + work + "/bin' && WBMP_PLANTED_MARK='" + mark + "' exec \"$@\"";
        std::vector<std::string> all = {"-m", "--", "sh", "-c", script, "sh", toolPath()};
        all.insert(all.end(), args.begin(), args.end());
        return run(unshare, all);
    };
    const RunResult probe = runWithoutProc("", {"--version"});
    if (probe.status == 97 || (probe.status != 0 && mentions(probe.err, "unshare")))
        GTEST_SKIP() << "no mount namespace here: " << describe(probe);
    if (probe.status != 0) GTEST_SKIP() << "this build of the tool does not start without /proc: " << describe(probe);

    // The folder installed: where the libraries come from without /proc.
    std::string folder = WBMP_INSTALLED_FILTER;
    folder.erase(folder.rfind('/'));
    const bool installed = access(WBMP_INSTALLED_FILTER, R_OK) == 0;
    // With --filter, the filter comes from where it names; the PNG and
    // show libraries are still the tool's own.
    const std::string filter = std::string("--filter=") + WBMP_FILTER_LIBRARY;
    struct Case {
        std::string fakeExe;
        std::vector<std::string> args;
        std::string refusal;  // what an install missing there gives
    };
    const std::vector<Case> cases = {
        {"", {"info", dir / "in.wbmp"}, "cannot load the filter library " + folder + "/libwbmpfilter.so"},
        {"", {"decode", filter, dir / "in.wbmp", dir / "out.png"}, "PNG needs the library " + folder + "/libwbmppng.so"},
        {"", {"show", filter, "--width", "20", dir / "in.wbmp"}, "show needs the library " + folder + "/libwbmpshow.so"},
        {work + "/bin/wbmp", {"info", dir / "in.wbmp"}, "cannot load the filter library " + folder + "/libwbmpfilter.so"},
        {work + "/bin/wbmp", {"encode", filter, dir / "in.png", dir / "out.wbmp"},
         "PNG needs the library " + folder + "/libwbmppng.so"},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.args) + (c.fakeExe.empty() ? "" : " with a fake exe");
        const RunResult result = runWithoutProc(c.fakeExe, c.args);
        EXPECT_FALSE(fileExists(mark)) << what << ": the planted library was loaded\n" << describe(result);
        std::remove(mark.c_str());
        if (installed) continue;  // an install there: whatever it does is its own
        EXPECT_EQ(result.status, 1) << what << "\n" << describe(result);
        EXPECT_TRUE(mentions(result.err, c.refusal)) << what << "\n" << result.err;
        EXPECT_TRUE(mentions(result.err, "the program's own folder is unknown: /proc/self/exe cannot be read"))
            << what << "\n" << result.err;
    }
}
