// SPDX-License-Identifier: MIT
// Several threads using the kernel at once, each on its own handles:
// file transfers, opening and closing, and whole filter saves and loads.
// Run under ThreadSanitizer (WBMP_TSAN) this also checks for data races.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "KernelTestFiles.h"

namespace kerneltest {
namespace {

// Starts a group of threads together and has each one report its first failure as text, which the
// test checks after joining them. The test bodies compare what the kernel returns with bytes or
// positions computed from the thread's index and its round or step, so data strayed from another
// thread shows as a mismatch. Transfers, saves and loads use one file per thread, while the open
// and close test has all threads open one file read-only.
const int kThreads = 8;

// Runs `work(index)` on kThreads threads at once and gathers their faults.
template <typename Work>
std::vector<std::string> runThreads(Work work) {
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock; the elements are read only after the joins.
    std::vector<std::string> faults(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i; the rest is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            faults[i] = work(i);
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> found;
    for (const auto& fault : faults) {
        if (!fault.empty()) found.push_back(fault);
    }
    return found;
}

TEST_F(KernelTest, TransfersOnDifferentHandlesAtOnce) {
    const auto faults = runThreads([&](int index) -> std::string {
        const std::string path = dir.file("thread" + std::to_string(index));
        std::mt19937 random(static_cast<uint32_t>(index + 1));
        for (int round = 0; round < 20; ++round) {
            // Between 1000 and 150999 bytes. The path is reused each round, so a shorter file can
            // follow a longer one, and the length check below then fails if an old tail remains.
            const size_t size = 1000 + random() % 150000;
            const Bytes content = patternBytes(size, static_cast<uint32_t>(index * 100 + round));
            const int32_t out = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
            if (out < 0) return "open for writing failed";
            size_t done = 0;
            while (done < size) {
                const int32_t piece = static_cast<int32_t>(std::min<size_t>(size - done, 1 + random() % 9000));
                if (hostWrite(out, content.data() + done, piece) != piece) return "short write";
                done += static_cast<size_t>(piece);
            }
            hostClose(out);
            const int32_t in = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
            if (in < 0) return "open for reading failed";
            if (hostSeek(in, 0, HostSeekEnd) != static_cast<int32_t>(size)) return "wrong length";
            for (int read = 0; read < 50; ++read) {
                const int32_t at = static_cast<int32_t>(random() % size);
                const int32_t count = static_cast<int32_t>(random() % 2 == 0 ? 1 + random() % 20 : random() % 70000);
                Bytes buffer(static_cast<size_t>(count));
                if (hostSeek(in, at, HostSeekSet) != at) return "seek failed";
                // A read that reaches past the end must return just what is left: with size 1000,
                // position 990 and count 20, 10 bytes are expected.
                const int32_t expected = std::min<int32_t>(count, static_cast<int32_t>(size) - at);
                if (hostRead(in, buffer.data(), count) != expected) return "wrong read count";
                if (!std::equal(buffer.begin(), buffer.begin() + expected, content.begin() + at)) return "wrong bytes";
            }
            hostClose(in);
        }
        return "";
    });
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST_F(KernelTest, OpenAndCloseAtOnceGiveDistinctHandles) {
    const std::string path = dir.file("shared");
    ASSERT_TRUE(writeFile(path, patternBytes(64, 1)));
    const auto faults = runThreads([&](int index) -> std::string {
        // Each thread keeps a few handles open while it opens and closes
        // more; a handle given to two threads at once would show another
        // thread's position.
        std::vector<std::pair<int32_t, int32_t>> held;  // handle, position
        for (int step = 0; step < 400; ++step) {
            const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
            if (handle < 0) return "open failed";
            // Stays within the 64-byte file and differs between threads at the same step: step 3
            // gives 21 for index 0 and 31 for index 2.
            const int32_t at = (step * 7 + index * 5) % 64;
            if (hostSeek(handle, at, HostSeekSet) != at) return "seek failed";
            held.emplace_back(handle, at);
            if (held.size() > 4) {
                const auto oldest = held.front();
                held.erase(held.begin());
                // Seeking by 0 from the current position reports it without moving. Four more
                // opens came after this handle's own seek, leaving other threads time to disturb
                // it.
                if (hostSeek(oldest.first, 0, HostSeekCurrent) != oldest.second) return "a handle was shared";
                if (hostClose(oldest.first) != 0) return "close failed";
            }
        }
        for (const auto& entry : held) hostClose(entry.first);
        return "";
    });
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(kernelOpenHandleCount(), handlesAtStart);
}

TEST_F(KernelTest, FilterSavesAndLoadsAtOnce) {
    const auto faults = runThreads([&](int index) -> std::string {
        const std::string path = dir.file("image" + std::to_string(index) + ".wbmp");
        for (int round = 0; round < 10; ++round) {
            // Sizes differ by thread and round: index 2 in round 3 gives width 108, height 48 and
            // 14 bytes per row.
            const uint32_t width = static_cast<uint32_t>(1 + index * 37 + round * 11);
            const int32_t height = 1 + index * 13 + round * 7;
            const size_t rowBytes = (width + 7) / 8;
            const Bytes rows = patternBytes(rowBytes * static_cast<size_t>(height), width * 7 + round);
            KernelBitmap source;
            if (kernelBitmapInit(&source, width, height, 1) != ResultOk) return "no memory";
            for (int32_t row = 0; row < height; ++row) {
                memcpy(kernelBitmapRow(&source, row), rows.data() + row * rowBytes, rowBytes);
            }
            SaveRequest save;
            kernelPrepareSaveRequest(&save, path.c_str(), &source);
            const int32_t saved = fltSave(&save);
            // Released before the result is checked, so that a failed save does not also leave a
            // block for TearDown to report.
            kernelBitmapRelease(&source);
            if (saved != ResultOk) return "save failed";

            KernelBitmap loaded;
            if (kernelBitmapInit(&loaded, width, height, 1) != ResultOk) return "no memory";
            LoadRequest load;
            kernelPrepareLoadRequest(&load, path.c_str(), &loaded);
            const int32_t result = fltLoad(&load);
            bool same = result == ResultOk;
            for (int32_t row = 0; same && row < height; ++row) {
                // Compares whole bytes, so the unused bits at the end of a row must survive too: 4
                // of them at width 108.
                same = memcmp(kernelBitmapRow(&loaded, row), rows.data() + row * rowBytes, rowBytes) == 0;
            }
            kernelBitmapRelease(&loaded);
            if (!same) return "load gave other rows";
        }
        return "";
    });
    EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace
}  // namespace kerneltest
