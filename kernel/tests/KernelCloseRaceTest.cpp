// SPDX-License-Identifier: MIT
// A handle closed on one thread while another thread is inside an operation
// on it: the close returns at once, the operation that was under way fails
// with EBADF once its system call returns, and the record and the
// descriptor are released exactly once, by whichever thread leaves last.
// The blocked transfers make the order certain: the closing thread waits
// until the other one sits in read(2) or write(2) on an empty or full pipe.
// Under AddressSanitizer or ThreadSanitizer any use after the free shows.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// Whether thread `tid` of this process sits in system call `number`.
bool inSystemCall(pid_t tid, long number) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    FILE* file = fopen(path, "re");
    if (file == nullptr) return false;
    long current = -1;
    const int fields = fscanf(file, "%ld", &current);
    fclose(file);
    return fields == 1 && current == number;
}

bool canSeeSystemCalls() {
    return inSystemCall(static_cast<pid_t>(syscall(SYS_gettid)), SYS_read) ||
           access("/proc/self/task", R_OK) == 0;
}

// Waits (without a time limit on success) until `tid` blocks in `number`;
// false after a generous bound, which only a broken kernel reaches.
bool waitUntilBlocked(const std::atomic<pid_t>& tid, long number) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        const pid_t id = tid.load();
        if (id != 0 && inSystemCall(id, number)) return true;
        std::this_thread::yield();
    }
    return false;
}

// Descriptors open in this process now.
int openDescriptors() {
    int count = 0;
    char path[64];
    for (int fd = 0; fd < 4096; ++fd) {
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (access(path, F_OK) == 0) ++count;
    }
    return count;
}

struct RaceCase {
    const char* name;
    bool write;           // a write blocked on a full pipe, else a read on an empty one
    bool openedByCloser;  // the closing thread opened the handle (it is the owner)
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class CloseDuringTransfer : public KernelTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(CloseDuringTransfer, FailsThatTransferAndFreesOnce) {
    const RaceCase& c = GetParam();
    if (!canSeeSystemCalls()) GTEST_SKIP() << "no /proc/self/task/*/syscall to see a blocked thread";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    int reader = ends[0], writer = ends[1];
    // The pipe end that the kernel's handle works on.
    const int used = c.write ? writer : reader;
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameDescriptor(used, name), ResultOk);
    size_t filled = 0;
    if (c.write) {
        // Fill the pipe so that the next write blocks.
        const int flags = fcntl(writer, F_GETFL);
        ASSERT_EQ(fcntl(writer, F_SETFL, flags | O_NONBLOCK), 0);
        uint8_t chunk[4096] = {};
        for (;;) {
            const ssize_t n = write(writer, chunk, sizeof chunk);
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
        }
        ASSERT_EQ(fcntl(writer, F_SETFL, flags), 0);
    }

    const int32_t mode = c.write ? HostOpenWriteOnly : HostOpenReadOnly;
    std::atomic<int32_t> handle{-1};
    if (c.openedByCloser) {
        handle = hostOpen(name, mode, HostPermitWrite);
        ASSERT_GE(handle.load(), 0);
    }
    std::atomic<pid_t> tid{0};
    std::atomic<bool> opened{c.openedByCloser};
    int32_t result = 0;
    int resultErrno = 0;
    std::thread user([&] {
        if (!c.openedByCloser) {
            handle = hostOpen(name, mode, HostPermitWrite);
            opened = true;
        }
        if (handle.load() < 0) return;
        uint8_t bytes[8192];
        memset(bytes, 0x33, sizeof bytes);
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        errno = 0;
        result = c.write ? hostWrite(handle, bytes, sizeof bytes) : hostRead(handle, bytes, 10);
        resultErrno = errno;
    });
    const bool blocked = waitUntilBlocked(tid, c.write ? SYS_write : SYS_read);
    EXPECT_TRUE(blocked) << "the transfer never blocked";
    EXPECT_GE(handle.load(), 0);
    const int32_t openBefore = kernelOpenHandleCount();
    const int descriptorsBefore = openDescriptors();
    EXPECT_EQ(hostClose(handle), 0) << "the close must not wait for the transfer";
    EXPECT_EQ(kernelOpenHandleCount(), openBefore - 1);
    // Its descriptor stays while the transfer uses it (a closed one could be
    // reused for another file under the transfer).
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "the descriptor was closed under the transfer";
    errno = 0;
    EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), -1) << "closed for everyone else at once";
    EXPECT_EQ(errno, EBADF);

    // Let the transfer finish.
    if (c.write) {
        Bytes sink(filled + 8192);
        size_t drained = 0;
        while (drained < filled + 8192) {
            const ssize_t n = read(reader, sink.data(), sink.size());
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
        }
    } else {
        const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(write(writer, bytes, sizeof bytes), 10);
    }
    user.join();
    EXPECT_EQ(result, -1) << "the transfer under way when the handle closed";
    EXPECT_EQ(resultErrno, EBADF);
    EXPECT_EQ(kernelForgetName(name), ResultOk);

    // The kernel's duplicate is closed now: with the test's own end closed
    // too, the other end sees the pipe's end.
    close(used);
    if (c.write) {
        uint8_t byte;
        EXPECT_EQ(read(reader, &byte, 1), 0) << "the kernel still holds the write end";
        close(reader);
    } else {
        struct sigaction ignore = {}, saved = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved);
        const uint8_t byte = 0;
        errno = 0;
        EXPECT_EQ(write(writer, &byte, 1), -1) << "the kernel still holds the read end";
        EXPECT_EQ(errno, EPIPE);
        sigaction(SIGPIPE, &saved, nullptr);
        close(writer);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, CloseDuringTransfer,
                         ::testing::Values(RaceCase{"ReadOwnerCloses", false, true},
                                           RaceCase{"ReadUserOwnsOtherCloses", false, false},
                                           RaceCase{"WriteOwnerCloses", true, true},
                                           RaceCase{"WriteUserOwnsOtherCloses", true, false}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// A handle that a thread used last and another thread closed: its
// descriptor closes once that thread goes on to other work, or ends.
TEST_F(KernelTest, HandleClosedElsewhereIsReleasedByItsLastUser) {
    const std::string path = dir.file("data");
    ASSERT_TRUE(writeFile(path, patternBytes(100, 1)));
    for (const bool exits : {false, true}) {
        const int before = openDescriptors();
        std::atomic<int> step{0};
        std::atomic<int32_t> handle{-1};
        std::thread user([&] {
            handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
            uint8_t byte;
            EXPECT_EQ(hostRead(handle, &byte, 1), 1);
            step = 1;
            while (step.load() != 2) std::this_thread::yield();
            if (!exits) {
                // Other work on this thread: a bad handle is enough.
                EXPECT_EQ(hostSeek(1023, 0, HostSeekSet), -1);
                step = 3;
                while (step.load() != 4) std::this_thread::yield();
            }
        });
        while (step.load() != 1) std::this_thread::yield();
        EXPECT_EQ(hostClose(handle), 0);
        step = 2;
        if (!exits) {
            while (step.load() != 3) std::this_thread::yield();
            EXPECT_EQ(openDescriptors(), before) << "still open after the user went on";
            step = 4;
        }
        user.join();
        EXPECT_EQ(openDescriptors(), before) << (exits ? "still open after the user ended" : "");
    }
}

// Threads each reading a handle of their own while the main thread closes
// all of them at some point: every read gives the file's bytes or EBADF,
// never anything else.
TEST_F(KernelTest, ReadsRacingACloseGetBytesOrBadHandle) {
    const std::string path = dir.file("data");
    const Bytes bytes = patternBytes(200000, 5);
    ASSERT_TRUE(writeFile(path, bytes));
    const int kRounds = 50, kReaders = 4;
    std::atomic<int> wrong{0};
    for (int round = 0; round < kRounds; ++round) {
        int32_t handles[kReaders];
        for (int32_t& handle : handles) {
            handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
            ASSERT_GE(handle, 0);
        }
        std::atomic<int> started{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                const int32_t handle = handles[r];
                Bytes got(70000);  // more than a read buffer, so some reads bypass it
                for (int32_t step = 0;; ++step) {
                    const int32_t at = (step * 9973 + r * 131) % 130000;
                    const int32_t count = step % 2 == 0 ? 70000 : 1 + step % 300;
                    errno = 0;
                    const int32_t sought = hostSeek(handle, at, HostSeekSet);
                    const int32_t n = sought < 0 ? -1 : hostRead(handle, got.data(), count);
                    if (step == 0) started.fetch_add(1);
                    if (n < 0) {
                        if (errno != EBADF) wrong.fetch_add(1);
                        return;
                    }
                    if (sought != at || n != count || memcmp(got.data(), bytes.data() + at, count) != 0)
                        wrong.fetch_add(1);
                }
            });
        }
        while (started.load() < kReaders) std::this_thread::yield();
        for (int32_t handle : handles) EXPECT_EQ(hostClose(handle), 0);
        for (auto& reader : readers) reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kerneltest
