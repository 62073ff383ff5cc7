// SPDX-License-Identifier: MIT
// A handle is good for one open: after its close, on any thread, every
// operation on it fails with EBADF and never reaches a file opened later,
// though that file may take the very place in the table the closed handle
// had. The table is filled up first, so that every open takes a place that
// a close has just given back.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// Takes every place of the handle table but `spare` with handles on a
// memory file (no descriptor each), closed at the end of the scope.
class FullTable {
public:
    explicit FullTable(int spare) {
        if (kernelNameMemory(bytes_, sizeof bytes_, name_) != ResultOk) return;
        for (;;) {
            const int32_t handle = hostOpen(name_, HostOpenReadOnly, HostPermitRead);
            if (handle < 0) break;
            handles_.push_back(handle);
        }
        for (int i = 0; i < spare && !handles_.empty(); ++i) {
            hostClose(handles_.back());
            handles_.pop_back();
        }
    }
    ~FullTable() {
        for (const int32_t handle : handles_) hostClose(handle);
        kernelForgetName(name_);
    }
    bool ok() const { return !handles_.empty(); }

private:
    uint8_t bytes_[4] = {1, 2, 3, 4};
    char name_[KernelNameBytes];
    std::vector<int32_t> handles_;
};

// Two threads open, read and close a file of their own, over and over, in
// the two places left free. After each close a thread tries its own closed
// handle and the one the other thread closed last: every operation on them
// fails with EBADF (a close too), and every read on a handle it holds open
// gives its own file's bytes.
TEST_F(KernelTest, ClosedHandlesNeverReachAFileOpenedLater) {
    const int kThreads = 2;
    const int kRounds = 5000;
    const size_t kSize = 100000;  // more than a read buffer: some reads refill it
    std::string paths[kThreads];
    Bytes contents[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        paths[t] = dir.file("file-" + std::to_string(t));
        contents[t] = patternBytes(kSize, 11 + t);
        ASSERT_TRUE(writeFile(paths[t], contents[t]));
    }
    FullTable table(kThreads);
    ASSERT_TRUE(table.ok());

    std::atomic<int32_t> closedLast[kThreads];
    for (auto& handle : closedLast) handle = -1;
    std::atomic<int> wrongBytes{0}, reachedClosed{0}, refusedOpens{0}, staleTries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Bytes& mine = contents[t];
            Bytes got(300);
            for (int round = 0; round < kRounds; ++round) {
                const int32_t handle = hostOpen(paths[t].c_str(), HostOpenReadOnly, HostPermitRead);
                if (handle < 0) {
                    refusedOpens.fetch_add(1);
                    continue;
                }
                for (int step = 0; step < 3; ++step) {
                    const int32_t at = static_cast<int32_t>((round * 7919 + step * 40009 + t * 131) % (kSize - 300));
                    const int32_t count = 1 + (round + step) % 300;
                    if (hostSeek(handle, at, HostSeekSet) != at || hostRead(handle, got.data(), count) != count ||
                        memcmp(got.data(), mine.data() + at, static_cast<size_t>(count)) != 0) {
                        wrongBytes.fetch_add(1);
                    }
                }
                if (hostClose(handle) != 0) wrongBytes.fetch_add(1);
                closedLast[t].store(handle);
                for (const int32_t stale : {handle, closedLast[(t + 1) % kThreads].load()}) {
                    if (stale < 0) continue;
                    staleTries.fetch_add(1);
                    uint8_t byte = 0;
                    errno = 0;
                    if (hostRead(stale, &byte, 1) != -1 || errno != EBADF) reachedClosed.fetch_add(1);
                    errno = 0;
                    if (hostSeek(stale, 0, HostSeekSet) != -1 || errno != EBADF) reachedClosed.fetch_add(1);
                    errno = 0;
                    if (hostWrite(stale, &byte, 1) != -1 || errno != EBADF) reachedClosed.fetch_add(1);
                    errno = 0;
                    if (hostClose(stale) != -1 || errno != EBADF) reachedClosed.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongBytes.load(), 0) << "a read gave bytes that are not its own file's";
    EXPECT_EQ(reachedClosed.load(), 0) << "an operation on a closed handle did not fail with EBADF";
    EXPECT_EQ(refusedOpens.load(), 0) << "an open found no free place";
    EXPECT_GT(staleTries.load(), kRounds);
}

// A handle closed on another thread than the one that opened it is closed
// for the opener too, and the next open works as usual.
TEST_F(KernelTest, HandleClosedOnAnotherThreadIsClosedForAll) {
    const std::string path = dir.file("data");
    ASSERT_TRUE(writeFile(path, patternBytes(100, 1)));
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    int32_t closed = 0;
    std::thread other([&] { closed = hostClose(handle); });
    other.join();
    EXPECT_EQ(closed, 0);
    uint8_t byte = 0;
    errno = 0;
    EXPECT_EQ(hostRead(handle, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hostClose(handle), -1);
    const int32_t next = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(next, 0);
    EXPECT_NE(next, handle);
    EXPECT_EQ(hostRead(next, &byte, 1), 1);
    EXPECT_EQ(byte, patternBytes(100, 1)[0]);
    EXPECT_EQ(hostClose(next), 0);
}

}  // namespace
}  // namespace kerneltest
