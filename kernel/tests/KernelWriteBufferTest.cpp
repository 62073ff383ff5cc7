// SPDX-License-Identifier: MIT
// Buffered writes under a save report: the bytes reach the file in large
// pieces, the close writes the last one, and a failure anywhere (the first
// piece, one in the middle, only the final one at the close) fails the save:
// fltSave's result or the report, and the report always. Without a report,
// writes go straight through. The filter's code is linked in.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// The kernel writes pieces of this size (256 KiB); the cases below place
// their failures with it.
const int64_t kPiece = 256 * 1024;

// A save's outcome: the filter's result, the report, the file's length.
struct Outcome {
    int32_t result;
    int report;
    int64_t size;
};

// An image of width x height with rows of a pattern, in memory.
struct Image {
    KernelBitmap bitmap;
    Bytes rows;
    Image(uint32_t width, int32_t height) {
        if (kernelBitmapInit(&bitmap, width, height, 1) != ResultOk) {
            ADD_FAILURE() << "no bitmap";
            return;
        }
        const size_t rowBytes = (width + 7) / 8;
        rows = patternBytes(rowBytes * static_cast<size_t>(height), width ^ static_cast<uint32_t>(height));
        for (int32_t row = 0; row < height; ++row)
            memcpy(kernelBitmapRow(&bitmap, row), rows.data() + row * rowBytes, rowBytes);
    }
    ~Image() { kernelBitmapRelease(&bitmap); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

// 600,006 bytes: two full pieces, then 75,718 bytes written at the close.
const uint32_t kLargeWidth = 8000;
const int32_t kLargeHeight = 600;
const int64_t kLargeFile = 600006;
// 131 bytes: one piece, written at the close.
const uint32_t kSmallWidth = 40;
const int32_t kSmallHeight = 25;
const int64_t kSmallFile = 131;

Outcome reportedSave(Image& image, const std::string& path, bool withReport = true) {
    SaveRequest request;
    kernelPrepareSaveRequest(&request, path.c_str(), &image.bitmap);
    Outcome outcome;
    if (withReport) kernelBeginWriteReport();
    outcome.result = fltSave(&request);
    outcome.report = withReport ? kernelEndWriteReport() : 0;
    struct stat status;
    outcome.size = stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
    return outcome;
}

// The file holds the image whole: header as the filter writes it, then the rows.
void expectWhole(const std::string& path, const Image& image, int64_t size) {
    const Bytes bytes = readFile(path);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), size);
    const size_t header = bytes.size() - image.rows.size();
    EXPECT_TRUE(std::equal(image.rows.begin(), image.rows.end(), bytes.begin() + static_cast<long>(header)));
}

TEST_F(KernelTest, ReportedSavesWriteWholeFiles) {
    for (const auto& size : {std::make_pair(kSmallWidth, kSmallHeight), std::make_pair(kLargeWidth, kLargeHeight),
                             std::make_pair(uint32_t{1}, int32_t{300000})}) {
        Image image(size.first, size.second);
        const std::string path = dir.file("out.wbmp");
        // Over a longer file, which must not keep its tail.
        ASSERT_TRUE(writeFile(path, patternBytes(900000, 2)));
        const Outcome outcome = reportedSave(image, path);
        EXPECT_EQ(outcome.result, ResultOk) << size.first << "x" << size.second;
        EXPECT_EQ(outcome.report, 0);
        const Outcome plain = reportedSave(image, path + ".plain", false);
        EXPECT_EQ(plain.result, ResultOk);
        EXPECT_EQ(readFile(path), readFile(path + ".plain")) << "buffered and written-through differ";
        expectWhole(path, image, outcome.size);
    }
}

TEST_F(KernelTest, BufferedHandleReadsWhatItWrote) {
    const std::string path = dir.file("file");
    kernelBeginWriteReport();
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    const Bytes bytes = patternBytes(1000, 9);
    EXPECT_EQ(hostWrite(handle, bytes.data(), 600), 600);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 600) << "the length counts what is buffered";
    // Back over what is buffered: the piece goes out first, then the new bytes.
    EXPECT_EQ(hostSeek(handle, 100, HostSeekSet), 100);
    EXPECT_EQ(hostWrite(handle, bytes.data() + 600, 400), 400);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    Bytes back(700);
    EXPECT_EQ(hostRead(handle, back.data(), 700), 600);
    Bytes expected(bytes.begin(), bytes.begin() + 100);
    expected.insert(expected.end(), bytes.begin() + 600, bytes.end());
    expected.insert(expected.end(), bytes.begin() + 500, bytes.begin() + 600);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 600), expected);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(kernelEndWriteReport(), 0);
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(KernelTest, ReportCoversOnlyItsOwnBracketAndThread) {
    // A failure outside any bracket, or in an earlier one, is not reported.
    if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const uint8_t byte = 1;
    const int32_t outside = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
    ASSERT_GE(outside, 0);
    kernelBeginWriteReport();
    EXPECT_EQ(hostWrite(outside, &byte, 1), -1) << "written through: the failure shows at once";
    EXPECT_EQ(hostClose(outside), 0);
    EXPECT_EQ(kernelEndWriteReport(), 0) << "opened before the bracket";

    kernelBeginWriteReport();
    const int32_t inside = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
    ASSERT_GE(inside, 0);
    EXPECT_EQ(hostWrite(inside, &byte, 1), 1) << "buffered";
    EXPECT_EQ(hostClose(inside), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(kernelEndWriteReport(), ENOSPC);
    kernelBeginWriteReport();
    EXPECT_EQ(kernelEndWriteReport(), 0) << "a new bracket starts clean";
}

TEST_F(KernelTest, ReportFailsWhileAHandleOfItsSaveIsOpen) {
    const std::string path = dir.file("file");
    kernelBeginWriteReport();
    const int32_t handle = hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    const uint8_t byte = 1;
    EXPECT_EQ(hostWrite(handle, &byte, 1), 1);
    EXPECT_EQ(kernelEndWriteReport(), EBUSY) << "the byte has not reached the file";
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(path).size(), 1u);
}

// Where a medium fails a save, and what the caller then sees.
enum class FailsAt {
    FirstByte,   // the first piece gets nothing
    Middle,      // a piece during the rows
    FinalFlush,  // only the last piece, written at the close
};

struct FailureCase {
    const char* name;
    bool large;
    FailsAt at;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// What every failing save must show: the report names the error; the
// filter itself can see failures before the close only.
void expectFailed(const Outcome& outcome, const FailureCase& c, int error) {
    EXPECT_EQ(outcome.report, error) << c.name;
    if (c.at == FailsAt::FinalFlush) {
        EXPECT_EQ(outcome.result, ResultOk) << c.name << ": the failure was meant for the close";
    } else {
        EXPECT_EQ(outcome.result, ErrorWrite) << c.name;
    }
}

class FullDevice : public KernelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FullDevice, FailsTheSave) {
    const FailureCase& c = GetParam();
    if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Image image(c.large ? kLargeWidth : kSmallWidth, c.large ? kLargeHeight : kSmallHeight);
    expectFailed(reportedSave(image, "/dev/full"), c, ENOSPC);
}

INSTANTIATE_TEST_SUITE_P(Kernel, FullDevice,
                         ::testing::Values(FailureCase{"LargeAtTheFirstPiece", true, FailsAt::FirstByte},
                                           FailureCase{"SmallAtTheClose", false, FailsAt::FinalFlush}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Runs `work` in a child process and gives back what it wrote to the pipe;
// `skipReason` is set when the child could not set up its medium.
struct ChildResult {
    bool ran = false;
    std::string skipReason;
    Outcome outcome = {};
};

template <typename Work>
ChildResult inChild(Work work) {
    ChildResult child;
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return child;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        struct Message {
            int32_t skipped;
            char reason[200];
            Outcome outcome;
        } message = {};
        std::string reason;
        message.outcome = work(reason);
        message.skipped = reason.empty() ? 0 : 1;
        strncpy(message.reason, reason.c_str(), sizeof message.reason - 1);
        const ssize_t wrote = write(ends[1], &message, sizeof message);
        _exit(wrote == static_cast<ssize_t>(sizeof message) ? 0 : 1);
    }
    close(ends[1]);
    struct {
        int32_t skipped;
        char reason[200];
        Outcome outcome;
    } message = {};
    size_t got = 0;
    while (got < sizeof message) {
        const ssize_t n = read(ends[0], reinterpret_cast<char*>(&message) + got, sizeof message - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof message || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child failed (status " << status << ")";
        return child;
    }
    child.ran = message.skipped == 0;
    child.skipReason = message.reason;
    child.outcome = message.outcome;
    return child;
}

class FileSizeLimit : public KernelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FileSizeLimit, FailsTheSave) {
    const FailureCase& c = GetParam();
    // Where the limit cuts the large file: nothing, inside the second
    // piece, inside the last one.
    const rlim_t limit = c.at == FailsAt::FirstByte ? 0 : c.at == FailsAt::Middle ? kPiece + 1000 : kLargeFile - 1;
    const std::string path = dir.file("limited.wbmp");
    const ChildResult child = inChild([&](std::string& reason) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, nullptr);
        struct rlimit bound;
        getrlimit(RLIMIT_FSIZE, &bound);
        bound.rlim_cur = limit;
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0) reason = "no file-size limit";
        Image image(kLargeWidth, kLargeHeight);
        return reason.empty() ? reportedSave(image, path) : Outcome{};
    });
    if (!child.skipReason.empty()) GTEST_SKIP() << child.skipReason;
    ASSERT_TRUE(child.ran);
    expectFailed(child.outcome, c, EFBIG);
    EXPECT_EQ(child.outcome.size, static_cast<int64_t>(limit)) << "the file holds what the limit let in";
}

INSTANTIATE_TEST_SUITE_P(Kernel, FileSizeLimit,
                         ::testing::Values(FailureCase{"AtTheFirstByte", true, FailsAt::FirstByte},
                                           FailureCase{"InTheMiddle", true, FailsAt::Middle},
                                           FailureCase{"OnlyAtTheFinalFlush", true, FailsAt::FinalFlush}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

class FullTmpfs : public KernelTest, public ::testing::WithParamInterface<FailureCase> {};

// Mounts a small tmpfs in a mount namespace of the child's own and fills it
// up to `freePages` free pages; a reason when that is not possible here.
std::string prepareFullTmpfs(const std::string& folder, int64_t freePages) {
    if (geteuid() != 0) return "not root: cannot mount a tmpfs";
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + strerror(errno);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m,nr_inodes=16") != 0)
        return std::string("cannot mount a tmpfs: ") + strerror(errno);
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0 || fs.f_frsize != 4096) return "the tmpfs has no 4 KiB blocks";
    const int64_t fillPages = static_cast<int64_t>(fs.f_bavail) - freePages;
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const Bytes page(4096, 0);
    for (int64_t i = 0; i < fillPages; ++i) {
        if (write(fd, page.data(), page.size()) != 4096) break;
    }
    close(fd);
    if (statvfs(folder.c_str(), &fs) != 0 || static_cast<int64_t>(fs.f_bavail) != freePages)
        return "cannot leave exactly " + std::to_string(freePages) + " pages free";
    return "";
}

TEST_P(FullTmpfs, FailsTheSave) {
    const FailureCase& c = GetParam();
    // Free room: none; one piece and a little; two pieces and a little.
    const int64_t freePages = c.at == FailsAt::FirstByte ? 0 : c.at == FailsAt::Middle ? kPiece / 4096 + 2
                                                                                       : 2 * kPiece / 4096 + 2;
    const std::string folder = dir.file("mnt");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const ChildResult child = inChild([&](std::string& reason) {
        reason = prepareFullTmpfs(folder, freePages);
        if (!reason.empty()) return Outcome{};
        Image image(kLargeWidth, kLargeHeight);
        return reportedSave(image, folder + "/out.wbmp");
    });
    if (!child.skipReason.empty()) GTEST_SKIP() << child.skipReason;
    ASSERT_TRUE(child.ran);
    expectFailed(child.outcome, c, ENOSPC);
}

INSTANTIATE_TEST_SUITE_P(Kernel, FullTmpfs,
                         ::testing::Values(FailureCase{"AtTheFirstByte", true, FailsAt::FirstByte},
                                           FailureCase{"InTheMiddle", true, FailsAt::Middle},
                                           FailureCase{"OnlyAtTheFinalFlush", true, FailsAt::FinalFlush}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kerneltest
