// SPDX-License-Identifier: MIT
// Every open reads what the file holds now: a file read through the kernel,
// changed, and read again gives its new bytes, however it changed (in place
// with its old times put back, replaced by a rename that keeps size and
// times, by a symbolic link) and on files whose times tell nothing
// (/proc/uptime). The query and the load are the filter's, linked in.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "KernelTestFiles.h"

namespace kerneltest {
namespace {

struct Loaded {
    int32_t queried = 0;
    int32_t loaded = 0;
    Bytes rows;
};

// A query on a handle of the host's own (closed before the load), then,
// after `between`, a load by name with its rows streamed.
Loaded queryThenLoad(const std::string& path, const std::function<void()>& between) {
    Loaded result;
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    if (handle < 0) return result;
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    result.queried = fltInfo(&query);
    hostClose(handle);
    between();

    KernelBitmap bitmap;
    kernelBitmapInit(&bitmap, info.width, static_cast<int32_t>(info.height), 0);
    bitmap.context = &result;
    bitmap.rowSink = [](void* raw, int32_t, const uint8_t* row, int32_t rowBytes) -> int32_t {
        Loaded* loaded = static_cast<Loaded*>(raw);
        loaded->rows.insert(loaded->rows.end(), row, row + rowBytes);
        return 1;
    };
    LoadRequest load;
    kernelPrepareLoadRequest(&load, path.c_str(), &bitmap);
    result.loaded = fltLoad(&load);
    kernelBitmapRelease(&bitmap);
    return result;
}

// Overwrites the file's bytes in place: same inode, same size.
void rewriteInPlace(const std::string& path, const Bytes& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

struct ChangeCase {
    const char* name;
    void (*change)(const std::string& path, const Bytes& other);
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class FileChanged : public KernelTest, public ::testing::WithParamInterface<ChangeCase> {};

const uint32_t kWidth = 96, kHeight = 65;

// A small file (the size of a display's image) queried and loaded, changed,
// then queried and loaded again: the second load gives the new rows.
TEST_P(FileChanged, IsReadAnew) {
    const std::string path = dir.file("small.wbmp");
    const Bytes first = patternBytes(12 * kHeight, 1), second = patternBytes(12 * kHeight, 2);
    ASSERT_TRUE(writeFile(path, wbmpFile(kWidth, kHeight, first)));

    const Loaded before = queryThenLoad(path, [] {});
    EXPECT_EQ(before.queried, ResultOk);
    EXPECT_EQ(before.loaded, ResultOk);
    EXPECT_EQ(before.rows, first);

    const ChangeCase& c = GetParam();
    c.change(path, wbmpFile(kWidth, kHeight, second));
    const Loaded after = queryThenLoad(path, [] {});
    EXPECT_EQ(after.loaded, ResultOk);
    EXPECT_EQ(after.rows, second) << c.name;

    // Changed between the query and the load: the load's rows are the new ones.
    c.change(path, wbmpFile(kWidth, kHeight, first));
    const Loaded between = queryThenLoad(path, [&] { c.change(path, wbmpFile(kWidth, kHeight, second)); });
    EXPECT_EQ(between.loaded, ResultOk);
    EXPECT_EQ(between.rows, second) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, FileChanged,
    ::testing::Values(
        ChangeCase{"ReplacedByRename",
                   [](const std::string& path, const Bytes& other) {
                       ASSERT_TRUE(writeFile(path + ".new", other));
                       ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
                   }},
        ChangeCase{"RewrittenInPlace", [](const std::string& path, const Bytes& other) { rewriteInPlace(path, other); }},
        ChangeCase{"RewrittenWithItsOldModificationTime",
                   [](const std::string& path, const Bytes& other) {
                       struct stat before;
                       ASSERT_EQ(stat(path.c_str(), &before), 0);
                       rewriteInPlace(path, other);
                       const struct timespec times[2] = {before.st_atim, before.st_mtim};
                       ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                   }},
        ChangeCase{"ReplacedByRenameKeepingSizeAndTimes",
                   [](const std::string& path, const Bytes& other) {
                       struct stat before;
                       ASSERT_EQ(stat(path.c_str(), &before), 0);
                       ASSERT_TRUE(writeFile(path + ".new", other));
                       const struct timespec times[2] = {before.st_atim, before.st_mtim};
                       ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
                       ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
                   }},
        ChangeCase{"ReplacedBySymlinkToAnother",
                   [](const std::string& path, const Bytes& other) {
                       ASSERT_TRUE(writeFile(path + ".other", other));
                       ASSERT_EQ(unlink(path.c_str()), 0);
                       ASSERT_EQ(symlink((path + ".other").c_str(), path.c_str()), 0);
                   }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// The whole of a file read through a handle of its own, opened by name.
std::string readThroughKernel(const char* path) {
    const int32_t handle = hostOpen(path, HostOpenReadOnly, HostPermitRead);
    if (handle < 0) return std::string();
    char bytes[256];
    const int32_t got = hostRead(handle, bytes, sizeof bytes);
    hostClose(handle);
    return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : std::string();
}

// The first field of /proc/uptime: seconds since boot, in hundredths.
long long hundredths(const std::string& uptime) {
    const size_t dot = uptime.find('.');
    if (dot == std::string::npos || dot + 3 > uptime.size()) return -1;
    return atoll(uptime.substr(0, dot).c_str()) * 100 + atoll(uptime.substr(dot + 1, 2).c_str());
}

// /proc/uptime has no size and no times that change: read twice, with the
// system's clock moved on in between, the second read gives the later value.
TEST_F(KernelTest, ProcUptimeReadTwiceGivesTheValueOfEachRead) {
    const std::string first = readThroughKernel("/proc/uptime");
    if (first.empty()) GTEST_SKIP() << "no /proc/uptime";
    const long long before = hundredths(first);
    ASSERT_GT(before, 0) << first;
    // Until the file itself shows another value (read without the kernel);
    // how long that takes does not matter.
    long long seen = before;
    for (int attempt = 0; attempt < 3000 && seen == before; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Bytes now = readFile("/proc/uptime");
        seen = hundredths(std::string(now.begin(), now.end()));
    }
    ASSERT_GT(seen, before) << "the uptime never moved";
    for (int round = 0; round < 2; ++round) {
        const long long again = hundredths(readThroughKernel("/proc/uptime"));
        EXPECT_GE(again, seen) << "a read gave the value of an earlier one";
        seen = again;
    }
}

}  // namespace
}  // namespace kerneltest
