// SPDX-License-Identifier: MIT
// The load's open of a small file that the same thread has just read whole
// (the host's query) is served from those bytes, without opening the file
// again, only while the name still leads to the very same unchanged file: a
// file replaced or rewritten between the query and the load is read anew.
// Whether the load opened the file shows in the descriptors open while its
// rows arrive. The filter's code is linked in.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "KernelTestFiles.h"

namespace kerneltest {
namespace {

int openDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
}

// Waits until a change of `path` now would show in its change time against
// the bytes read now: the clock the file system stamps with has moved past
// the file's change time by more than its granularity. No result depends on
// how long this takes.
void waitUntilSettled(const std::string& path) {
    struct timespec tick;
    clock_getres(CLOCK_REALTIME_COARSE, &tick);
    struct statfs fs;
    statfs(path.c_str(), &fs);
    const bool fine = fs.f_type == 0xEF53 || fs.f_type == 0x01021994 || fs.f_type == 0x58465342 ||
                      fs.f_type == 0x9123683E || fs.f_type == 0xF2F52010;
    const int64_t margin = fine ? 3 * (tick.tv_sec * 1000000000LL + tick.tv_nsec) : 2100000000LL;
    struct stat status;
    stat(path.c_str(), &status);
    const int64_t changed = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec * 1000000000LL + now.tv_nsec > changed + margin) return;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

struct Loaded {
    int32_t queried = 0;
    int32_t loaded = 0;
    Bytes rows;
    bool opened = false;  // the load held a descriptor of its own while the rows came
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

    struct Context {
        Loaded* result;
        int baseline;
    } context = {&result, openDescriptors()};
    KernelBitmap bitmap;
    kernelBitmapInit(&bitmap, info.width, static_cast<int32_t>(info.height), 0);
    bitmap.context = &context;
    bitmap.rowSink = [](void* raw, int32_t rowIndex, const uint8_t* row, int32_t rowBytes) -> int32_t {
        Context* c = static_cast<Context*>(raw);
        if (rowIndex == 0) c->result->opened = openDescriptors() > c->baseline;
        c->result->rows.insert(c->result->rows.end(), row, row + rowBytes);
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

class SmallFileChanged : public KernelTest, public ::testing::WithParamInterface<ChangeCase> {};

const uint32_t kWidth = 96, kHeight = 65;

TEST_P(SmallFileChanged, IsReadAnew) {
    if (openDescriptors() < 0) GTEST_SKIP() << "no /proc/self/fd";
    const std::string path = dir.file("small.wbmp");
    const Bytes first = patternBytes(12 * kHeight, 1), second = patternBytes(12 * kHeight, 2);
    ASSERT_TRUE(writeFile(path, wbmpFile(kWidth, kHeight, first)));
    waitUntilSettled(path);

    // Unchanged: the load is served from what the query read.
    Loaded same = queryThenLoad(path, [] {});
    EXPECT_EQ(same.queried, ResultOk);
    EXPECT_EQ(same.loaded, ResultOk);
    EXPECT_EQ(same.rows, first);
    EXPECT_FALSE(same.opened) << "an unchanged small file is opened again";

    // Changed between the query and the load: never the old bytes.
    const ChangeCase& c = GetParam();
    Loaded changed = queryThenLoad(path, [&] { c.change(path, wbmpFile(kWidth, kHeight, second)); });
    EXPECT_EQ(changed.loaded, ResultOk);
    EXPECT_EQ(changed.rows, second) << c.name;
    EXPECT_TRUE(changed.opened) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, SmallFileChanged,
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

TEST_F(KernelTest, OnlySmallFilesReadWholeByThisThreadAreServed) {
    if (openDescriptors() < 0) GTEST_SKIP() << "no /proc/self/fd";
    // 32 KiB and less are kept; beyond that the load opens the file.
    const struct {
        uint32_t width;
        uint32_t height;
        bool served;
    } cases[] = {{8, 32762, true}, {8, 32763, false}, {1, 1, true}};  // 32768 and 32769 bytes
    for (const auto& c : cases) {
        const std::string path = dir.file("file-" + std::to_string(c.height) + ".wbmp");
        const Bytes rows = patternBytes((c.width + 7) / 8 * c.height, c.height);
        ASSERT_TRUE(writeFile(path, wbmpFile(c.width, c.height, rows)));
        waitUntilSettled(path);
        const Loaded loaded = queryThenLoad(path, [] {});
        EXPECT_EQ(loaded.loaded, ResultOk) << c.height;
        EXPECT_EQ(loaded.rows, rows) << c.height;
        EXPECT_EQ(loaded.opened, !c.served) << c.height;
    }

    // A load of another name, or after this thread opened another file, opens.
    const std::string a = dir.file("file-1.wbmp");
    const std::string other = dir.file("file-32762.wbmp");
    const Loaded afterOther = queryThenLoad(a, [&] {
        const int32_t handle = hostOpen(other.c_str(), HostOpenReadOnly, HostPermitRead);
        uint8_t byte;
        EXPECT_EQ(hostRead(handle, &byte, 1), 1);
        hostClose(handle);
    });
    EXPECT_EQ(afterOther.loaded, ResultOk);
    EXPECT_TRUE(afterOther.opened);
}

TEST_F(KernelTest, FreshlyChangedFileIsNotKept) {
    // Changed within the clock's last tick: a change right after the query
    // could carry the same times, so the load must open the file.
    if (openDescriptors() < 0) GTEST_SKIP() << "no /proc/self/fd";
    const std::string path = dir.file("fresh.wbmp");
    const Bytes rows = patternBytes(12 * kHeight, 3);
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_TRUE(writeFile(path, wbmpFile(kWidth, kHeight, rows)));
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        struct timespec tick;
        clock_getres(CLOCK_REALTIME_COARSE, &tick);
        const Loaded loaded = queryThenLoad(path, [] {});
        struct timespec after;
        clock_gettime(CLOCK_REALTIME_COARSE, &after);
        // Meaningful only when the query read within a tick of the change.
        const int64_t since = (after.tv_sec - status.st_ctim.tv_sec) * 1000000000LL + after.tv_nsec -
                              status.st_ctim.tv_nsec;
        if (since >= tick.tv_sec * 1000000000LL + tick.tv_nsec) continue;
        EXPECT_TRUE(loaded.opened);
        EXPECT_EQ(loaded.rows, rows);
        return;
    }
    GTEST_SKIP() << "the query never ran within the tick of the change";
}

}  // namespace
}  // namespace kerneltest
