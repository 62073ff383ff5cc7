// SPDX-License-Identifier: MIT
// Every file of the corpus through the filter (on the in-memory kernel) and
// through the wbmp tool (as a process), against the results that
// manifest.tsv gives for it.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "HostInterface.h"
#include "WbmpCheck.h"

namespace {

// One data line of manifest.tsv, its fields in column order. info and load are the results
// expected of fltInfo and fltLoad, and rows is how often the row callback must run. loadWidth and
// loadHeight size the bitmap handed to fltLoad.
struct CorpusCase {
    std::string name;
    int32_t info;
    uint32_t loadWidth;
    int32_t loadHeight;
    int32_t load;
    int32_t rows;
    int toolExit;
    std::string toolMessage;  // empty: standard error stays empty
    int lenientExit;          // decode --lenient
    std::string pipeMessage;  // decode - with the file piped in, after "-: "
};

// gtest names a case by its file in test listings.
void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << c.name;
}

std::string corpusDir() {
    return WBMP_CORPUS_DIR;
}

// Only lines that split into ten fields become cases. getline yields no field after a final tab,
// so an empty last column leaves nine fields and the line gives no case; hence the marks "-" and
// "=" for columns with nothing of their own to say.
std::vector<CorpusCase> readManifest() {
    std::vector<CorpusCase> cases;
    std::ifstream in(corpusDir() + "/manifest.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) f.push_back(field);
        if (f.size() != 10) continue;  // reported by ManifestIsComplete
        CorpusCase c;
        c.name = f[0];
        c.info = std::stoi(f[1]);
        c.loadWidth = static_cast<uint32_t>(std::stoul(f[2]));
        c.loadHeight = std::stoi(f[3]);
        c.load = std::stoi(f[4]);
        c.rows = std::stoi(f[5]);
        c.toolExit = std::stoi(f[6]);
        c.toolMessage = f[7] == "-" ? "" : f[7];
        c.lenientExit = std::stoi(f[8]);
        // "=" repeats the tool's message after its "-" has become the empty string, so "-"
        // followed by "=" expects silence from the pipe run too.
        c.pipeMessage = f[9] == "=" ? c.toolMessage : f[9];
        cases.push_back(c);
    }
    return cases;
}

// Read on the first call and kept, so both test suites and the manifest test work on the same
// list. Being a local static, it is ready whenever gtest asks for the parameters, before any test
// runs.
const std::vector<CorpusCase>& manifest() {
    static const std::vector<CorpusCase> cases = readManifest();
    return cases;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names come in whatever order readdir gives, so a caller that compares several must sort them. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// gtest accepts only letters, digits and underscores here, so "a-b.wbmp" becomes "a_b_wbmp". Names
// must also be unique: two files that differ only in punctuation would collide.
std::string caseName(const testing::TestParamInfo<CorpusCase>& info) {
    std::string name;
    for (char ch : info.param.name) name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// ---- the manifest itself -------------------------------------------------

TEST(CorpusManifest, ListsEveryFileOnceAndNothingElse) {
    std::vector<std::string> listed;
    for (const CorpusCase& c : manifest()) listed.push_back(c.name);
    std::vector<std::string> present;
    for (const std::string& name : listFolder(corpusDir() + "/wbmp")) {
        if (name.compare(0, 8, "regress-") != 0) present.push_back(name);  // fuzzing finds: replay only
    }
    // Both lists need sorting: adjacent_find sees only neighbouring duplicates, and the comparison
    // below goes element by element.
    std::sort(listed.begin(), listed.end());
    std::sort(present.begin(), present.end());
    EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end()) == listed.end()) << "a file is listed twice";
    EXPECT_EQ(listed, present) << "manifest.tsv and wbmp/ disagree; rerun generate.py";
    // Guards against a manifest that was not found or barely parsed, which would leave the suites
    // below with few or no cases to run.
    EXPECT_GT(listed.size(), 100u);
}

// ---- the filter ----------------------------------------------------------

class CorpusFilter : public testing::TestWithParam<CorpusCase> {};

struct RowCounter {
    Bitmap* bitmap;
    int32_t rows = 0;
    bool inOrder = true;
    std::vector<uint8_t> copy;
};
// countRow has no parameter for a test's own data, so it finds its counter here. It uses the
// pointer unchecked: set it before fltLoad and keep the counter alive until the call returns.
RowCounter* counter = nullptr;

int32_t countRow(uint32_t, Bitmap* bitmap, uint8_t* row, uint32_t, int32_t index, int32_t, uint32_t) {
    // A host copies a full row of its bitmap from every row.
    if (!counter->copy.empty()) memcpy(counter->copy.data(), row, counter->copy.size());
    // index must equal the number of rows seen so far, so rows have to arrive as 0, 1, 2 with no
    // gap or repeat. One violation clears inOrder for good. The bitmap pointer is compared first,
    // so height is read only through the expected one.
    if (bitmap != counter->bitmap || index != counter->rows || index >= bitmap->height) counter->inOrder = false;
    counter->rows += 1;
    return ResultOk;
}

TEST_P(CorpusFilter, GivesItsResults) {
    const CorpusCase& c = GetParam();
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(c.name, readFile(corpusDir() + "/wbmp/" + c.name));
    const int32_t handle = k.openDirect(c.name);
    ASSERT_GE(handle, 0);

    FileInfo info;
    // Filled with a non-zero pattern so that the expected result cannot depend on the caller
    // having cleared the struct.
    memset(&info, 0x5A, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    EXPECT_EQ(fltInfo(&query), c.info);
    // The query works on the caller's handle and must leave it open; the same handle is therefore
    // named to leaks() as one that may still exist.
    EXPECT_TRUE(k.isOpen(handle));
    EXPECT_EQ(k.leaks({handle}), "");

    Bitmap bitmap = {};
    // The size comes from the manifest and not from the query above, so fltLoad is also tested
    // where fltInfo refuses the file.
    bitmap.width = c.loadWidth;
    bitmap.height = c.loadHeight;
    bitmap.layout = 1;
    RowCounter rows;
    rows.bitmap = &bitmap;
    // Whole bytes for a row, rounded up: width 10 gives 1 + 1 = 2. Adding 7 before dividing could
    // overflow for widths near the 32-bit limit. Width 0 leaves copy empty, and countRow then
    // copies nothing.
    rows.copy.assign(c.loadWidth / 8 + (c.loadWidth % 8 != 0), 0);
    LoadRequest load = {};
    load.fileName = c.name.c_str();
    load.bitmap = &bitmap;
    load.rowCallback = countRow;
    counter = &rows;
    EXPECT_EQ(fltLoad(&load), c.load);
    counter = nullptr;
    EXPECT_EQ(rows.rows, c.rows);
    EXPECT_TRUE(rows.inOrder);
    EXPECT_EQ(k.leaks({handle}), "");
    k.closeDirect(handle);
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusFilter, testing::ValuesIn(manifest()), caseName);

// ---- the tool ------------------------------------------------------------

class CorpusTool : public testing::TestWithParam<CorpusCase> {
protected:
    void SetUp() override {
        // On a skip folder_ stays empty. gtest still calls TearDown, which then returns early.
        if (std::string(WBMP_TOOL_PATH).empty()) GTEST_SKIP() << "the wbmp tool is not built";
        const char* base = getenv("TMPDIR");
        std::string folder = std::string(base != nullptr && *base ? base : P_tmpdir) + "/wbmp-corpus-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs the string's own buffer. Every
        // test gets a fresh folder, which lets the tests check its exact contents.
        ASSERT_NE(mkdtemp(&folder[0]), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        if (folder_.empty()) return;
        // rmdir removes only an empty folder, so the files go first.
        for (const std::string& name : listFolder(folder_)) unlink((folder_ + "/" + name).c_str());
        rmdir(folder_.c_str());
    }

    // Runs the tool; returns its exit status (-1 for a signal) and what it
    // wrote to standard error. Standard input is `input`, or /dev/null.
    int runTool(const std::vector<std::string>& args, std::string& errors, const std::string& input = "") {
        // Beside the folder, not in it, so that listFolder(folder_) shows only what the tool left.
        const std::string errorFile = folder_ + ".stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            if (!input.empty()) {
                // The file arrives through a pipe, from a child of its own.
                int ends[2];
                if (pipe(ends) != 0) _exit(126);
                // A pipe holds a limited amount, so writing the whole file before execv could
                // block with nobody reading. A second process feeds it while the tool runs.
                if (fork() == 0) {
                    signal(SIGPIPE, SIG_DFL);
                    // With its own copy of the read end open, the writer would never learn that
                    // the tool had gone and could block for ever on a full pipe.
                    close(ends[0]);
                    const std::vector<uint8_t> bytes = readFile(input);
                    size_t done = 0;
                    while (done < bytes.size()) {
                        // write may take only part of the bytes, so done moves on by what was
                        // accepted.
                        const ssize_t put = write(ends[1], bytes.data() + done, bytes.size() - done);
                        if (put <= 0) _exit(0);  // the tool stopped reading
                        done += static_cast<size_t>(put);
                    }
                    _exit(0);
                }
                // The tool sees end of file only once every write end is closed, including this
                // copy, which would otherwise survive execv.
                close(ends[1]);
                dup2(ends[0], STDIN_FILENO);
                close(ends[0]);
            } else {
                freopen("/dev/null", "r", stdin);
            }
            freopen("/dev/null", "w", stdout);
            freopen(errorFile.c_str(), "w", stderr);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(WBMP_TOOL_PATH));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process.
            _exit(127);
        }
        int status = 0;
        // Waiting first means the error file is complete when it is read.
        waitpid(pid, &status, 0);
        const std::vector<uint8_t> bytes = readFile(errorFile);
        errors.assign(bytes.begin(), bytes.end());
        unlink(errorFile.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string folder_;
};

TEST_P(CorpusTool, DecodeReportsIt) {
    const CorpusCase& c = GetParam();
    const std::string input = corpusDir() + "/wbmp/" + c.name;
    const std::string output = folder_ + "/out.pbm";
    std::string errors;
    EXPECT_EQ(runTool({"decode", input, output}, errors), c.toolExit) << errors;
    if (c.toolMessage.empty()) {
        EXPECT_EQ(errors, "");
        // The exact listing also catches a temporary file left beside the output.
        EXPECT_EQ(listFolder(folder_), std::vector<std::string>{"out.pbm"});
    } else {
        EXPECT_NE(errors.find(input + ": " + c.toolMessage), std::string::npos) << errors;
        // No output and no temporary file left behind.
        EXPECT_EQ(listFolder(folder_), std::vector<std::string>{});
    }
}

// --lenient decodes a damaged file that the filter reads, with a warning
// that names it; everything else fails as without it.
TEST_P(CorpusTool, LenientDecodesWhatTheFilterReads) {
    const CorpusCase& c = GetParam();
    const std::string input = corpusDir() + "/wbmp/" + c.name;
    const std::string output = folder_ + "/out.pbm";
    std::string errors;
    EXPECT_EQ(runTool({"decode", "--lenient", input, output}, errors), c.lenientExit) << errors;
    if (c.toolMessage.empty()) {
        EXPECT_EQ(errors, "");
    } else if (c.lenientExit == 0) {
        EXPECT_NE(errors.find("wbmp: warning: " + input + ": " + c.toolMessage), std::string::npos) << errors;
        EXPECT_EQ(listFolder(folder_), std::vector<std::string>{"out.pbm"});
    } else {
        EXPECT_NE(errors.find(input + ": " + c.toolMessage), std::string::npos) << errors;
        EXPECT_EQ(listFolder(folder_), std::vector<std::string>{});
    }
}

// Piped in, the file gives the same result, named "-".
TEST_P(CorpusTool, DecodeFromAPipeReportsIt) {
    const CorpusCase& c = GetParam();
    const std::string input = corpusDir() + "/wbmp/" + c.name;
    const std::string output = folder_ + "/out.pbm";
    std::string errors;
    EXPECT_EQ(runTool({"decode", "-", output}, errors, input), c.toolExit) << errors;
    if (c.pipeMessage.empty()) {
        EXPECT_EQ(errors, "");
        EXPECT_EQ(listFolder(folder_), std::vector<std::string>{"out.pbm"});
    } else {
        EXPECT_NE(errors.find("-: " + c.pipeMessage), std::string::npos) << errors;
        EXPECT_EQ(listFolder(folder_), std::vector<std::string>{});
    }
}

// The verdict every host gets from WbmpCheck.h, on the filter's query, is
// the one `wbmp info` gives: whole files pass, damaged ones are refused in
// the same words, and a file without a verdict is refused without them.
TEST_P(CorpusTool, InfoGivesTheHostsVerdict) {
    const CorpusCase& c = GetParam();
    const std::string input = corpusDir() + "/wbmp/" + c.name;
    fake::Kernel& k = fake::kernel();
    k.reset();
    k.addFile(c.name, readFile(input));
    const int32_t handle = k.openDirect(c.name);
    ASSERT_GE(handle, 0);
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    const int32_t result = fltInfo(&query);
    WbmpVerdict verdict;
    // The check takes the handle as well as the query's result, so it runs before the handle is
    // closed.
    const int32_t state = wbmpCheckHandle(handle, result, &info, &verdict);
    k.closeDirect(handle);
    EXPECT_EQ(k.leaks(), "");

    std::string errors;
    const int status = runTool({"info", input}, errors);
    switch (state) {
    case WbmpFileWhole:
        EXPECT_EQ(result, ResultOk);
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(errors, "");
        break;
    case WbmpFileDamaged:
        EXPECT_EQ(status, 1);
        EXPECT_NE(errors.find(input + ": " + verdict.text), std::string::npos) << errors;
        break;
    // Neither whole nor damaged: the query itself must have failed, and the tool must not call the
    // file damaged.
    default:
        EXPECT_NE(result, ResultOk);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(errors.find("damaged"), std::string::npos) << errors;
        break;
    }
}

// Each manifest line gives one filter test and four tool tests.
INSTANTIATE_TEST_SUITE_P(Files, CorpusTool, testing::ValuesIn(manifest()), caseName);

}  // namespace
