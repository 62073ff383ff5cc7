// SPDX-License-Identifier: MIT
// The kernel's file operations under faults that real systems produce only
// now and then: a transfer or an open interrupted by a signal before any
// byte moved, a partial transfer, an error in the middle, an fstat or a
// close that fails. This binary defines read, write, pread64, pwrite64, the
// vector variants, open64, fstat64 and close itself; each forwards to the
// next definition (libc, or a sanitizer's interceptor) unless the calling
// thread armed a plan, which then decides call by call. No signal and no
// timing is involved.
//
// Also here: descriptors left open by refused opens, the 31-bit position
// limit at its exact edges on sparse files, memory files and sinks at their
// edges, and the save report (first failure, its own handles only, buffered
// pieces that fail).
//
// plant_faults.sh plants faults in a copy of the kernel and checks that these
// tests and the kernel's others catch each.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

// ---- The interposed calls ------------------------------------------------------

namespace faults {

enum Family : unsigned { kReads = 1, kWrites = 2, kStats = 4, kCloses = 8, kOpens = 16 };

enum class Act {
    Pass,   // the real call
    Eintr,  // -1 with EINTR, nothing moved
    Short,  // the real call, moving at most `limit` bytes
    Fail,   // -1 with `error`, nothing moved (a close still closes)
};

struct Step {
    Act act;
    size_t limit;
    int error;
};

// What the arming thread's calls of the chosen families meet, in order;
// once the steps run out, every call is real.
struct Plan {
    unsigned families = 0;
    int fd = -1;  // only calls on this descriptor; -1: any
    std::vector<Step> steps;
    size_t next = 0;  // steps used
    int calls = 0;    // calls of the chosen families seen
};

thread_local Plan* armed = nullptr;

// The step for this call, or Pass when no plan covers it.
Step decide(unsigned family, int fd) {
    Plan* plan = armed;
    if (plan == nullptr || (plan->families & family) == 0 || (plan->fd >= 0 && plan->fd != fd)) {
        return Step{Act::Pass, 0, 0};
    }
    ++plan->calls;
    if (plan->next >= plan->steps.size()) return Step{Act::Pass, 0, 0};
    return plan->steps[plan->next++];
}

template <typename Function>
Function next(Function* cache, const char* name) {
    Function found = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (found == nullptr) {
        found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        if (found == nullptr) abort();
        __atomic_store_n(cache, found, __ATOMIC_RELEASE);
    }
    return found;
}

size_t shorter(size_t count, const Step& step) {
    return step.act == Act::Short && step.limit < count ? step.limit : count;
}

// The first `limit` bytes of an iovec list.
std::vector<iovec> cut(const iovec* vector, int count, size_t limit) {
    std::vector<iovec> parts;
    for (int i = 0; i < count && limit > 0; ++i) {
        iovec part = vector[i];
        if (part.iov_len > limit) part.iov_len = limit;
        limit -= part.iov_len;
        parts.push_back(part);
    }
    if (parts.empty()) parts.push_back(iovec{vector[0].iov_base, 0});
    return parts;
}

// Eintr and Fail: -1 with their errno; otherwise 0 and the real call goes on.
bool refuse(const Step& step) {
    if (step.act == Act::Eintr) {
        errno = EINTR;
        return true;
    }
    if (step.act == Act::Fail) {
        errno = step.error;
        return true;
    }
    return false;
}

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PreadFunction = ssize_t (*)(int, void*, size_t, off64_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off64_t);
using VectorFunction = ssize_t (*)(int, const iovec*, int);
using VectorAtFunction = ssize_t (*)(int, const iovec*, int, off64_t);
using VectorAtFlagsFunction = ssize_t (*)(int, const iovec*, int, off64_t, int);
using StatFunction = int (*)(int, struct stat64*);
using CloseFunction = int (*)(int);
using OpenFunction = int (*)(const char*, int, ...);

ReadFunction realRead;
WriteFunction realWrite;
PreadFunction realPread;
PwriteFunction realPwrite;
VectorFunction realReadv, realWritev;
VectorAtFunction realPreadv, realPwritev;
VectorAtFlagsFunction realPreadv2, realPwritev2;
StatFunction realFstat;
CloseFunction realClose;
OpenFunction realOpen;

}  // namespace faults

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
    const faults::Step step = faults::decide(faults::kReads, fd);
    if (faults::refuse(step)) return -1;
    return faults::next(&faults::realRead, "read")(fd, buffer, faults::shorter(count, step));
}

ssize_t write(int fd, const void* buffer, size_t count) {
    const faults::Step step = faults::decide(faults::kWrites, fd);
    if (faults::refuse(step)) return -1;
    return faults::next(&faults::realWrite, "write")(fd, buffer, faults::shorter(count, step));
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t at) {
    const faults::Step step = faults::decide(faults::kReads, fd);
    if (faults::refuse(step)) return -1;
    return faults::next(&faults::realPread, "pread64")(fd, buffer, faults::shorter(count, step), at);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t at) {
    const faults::Step step = faults::decide(faults::kWrites, fd);
    if (faults::refuse(step)) return -1;
    return faults::next(&faults::realPwrite, "pwrite64")(fd, buffer, faults::shorter(count, step), at);
}

ssize_t readv(int fd, const struct iovec* vector, int count) {
    const faults::Step step = faults::decide(faults::kReads, fd);
    if (faults::refuse(step)) return -1;
    auto real = faults::next(&faults::realReadv, "readv");
    if (step.act != faults::Act::Short || count <= 0) return real(fd, vector, count);
    const std::vector<iovec> parts = faults::cut(vector, count, step.limit);
    return real(fd, parts.data(), static_cast<int>(parts.size()));
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    const faults::Step step = faults::decide(faults::kWrites, fd);
    if (faults::refuse(step)) return -1;
    auto real = faults::next(&faults::realWritev, "writev");
    if (step.act != faults::Act::Short || count <= 0) return real(fd, vector, count);
    const std::vector<iovec> parts = faults::cut(vector, count, step.limit);
    return real(fd, parts.data(), static_cast<int>(parts.size()));
}

ssize_t preadv64(int fd, const struct iovec* vector, int count, off64_t at) {
    const faults::Step step = faults::decide(faults::kReads, fd);
    if (faults::refuse(step)) return -1;
    auto real = faults::next(&faults::realPreadv, "preadv64");
    if (step.act != faults::Act::Short || count <= 0) return real(fd, vector, count, at);
    const std::vector<iovec> parts = faults::cut(vector, count, step.limit);
    return real(fd, parts.data(), static_cast<int>(parts.size()), at);
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t at) {
    const faults::Step step = faults::decide(faults::kWrites, fd);
    if (faults::refuse(step)) return -1;
    auto real = faults::next(&faults::realPwritev, "pwritev64");
    if (step.act != faults::Act::Short || count <= 0) return real(fd, vector, count, at);
    const std::vector<iovec> parts = faults::cut(vector, count, step.limit);
    return real(fd, parts.data(), static_cast<int>(parts.size()), at);
}

ssize_t preadv64v2(int fd, const struct iovec* vector, int count, off64_t at, int flags) {
    const faults::Step step = faults::decide(faults::kReads, fd);
    if (faults::refuse(step)) return -1;
    auto real = faults::next(&faults::realPreadv2, "preadv64v2");
    if (step.act != faults::Act::Short || count <= 0) return real(fd, vector, count, at, flags);
    const std::vector<iovec> parts = faults::cut(vector, count, step.limit);
    return real(fd, parts.data(), static_cast<int>(parts.size()), at, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* vector, int count, off64_t at, int flags) {
    const faults::Step step = faults::decide(faults::kWrites, fd);
    if (faults::refuse(step)) return -1;
    auto real = faults::next(&faults::realPwritev2, "pwritev64v2");
    if (step.act != faults::Act::Short || count <= 0) return real(fd, vector, count, at, flags);
    const std::vector<iovec> parts = faults::cut(vector, count, step.limit);
    return real(fd, parts.data(), static_cast<int>(parts.size()), at, flags);
}

int fstat64(int fd, struct stat64* status) noexcept {
    const faults::Step step = faults::decide(faults::kStats, fd);
    if (faults::refuse(step)) return -1;
    return faults::next(&faults::realFstat, "fstat64")(fd, status);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned int));
        va_end(arguments);
    }
    const faults::Step step = faults::decide(faults::kOpens, -1);
    if (faults::refuse(step)) return -1;
    return faults::next(&faults::realOpen, "open64")(path, flags, mode);
}

// A failing close has still released the descriptor, as on Linux.
int close(int fd) {
    const faults::Step step = faults::decide(faults::kCloses, fd);
    const int closed = faults::next(&faults::realClose, "close")(fd);
    if (faults::refuse(step)) return -1;
    return closed;
}

}  // extern "C"

namespace kerneltest {
namespace {

using faults::Act;
using faults::Step;

const Step kEintr{Act::Eintr, 0, 0};
Step shortBy(size_t limit) { return Step{Act::Short, limit, 0}; }
Step failWith(int error) { return Step{Act::Fail, 0, error}; }

// Arms a plan for the calling thread for as long as it lives.
class Armed {
public:
    Armed(unsigned families, int fd, std::vector<Step> steps) {
        plan_.families = families;
        plan_.fd = fd;
        plan_.steps = std::move(steps);
        faults::armed = &plan_;
    }
    ~Armed() { faults::armed = nullptr; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

    // Every planned step met a call: the faults did reach the kernel.
    bool used() const { return plan_.next == plan_.steps.size(); }
    // The first planned step met a call (later ones may find no call left
    // to meet, as when a failure stops a save).
    bool reached() const { return plan_.steps.empty() || plan_.next > 0; }
    int calls() const { return plan_.calls; }

private:
    faults::Plan plan_;
};

// A kernel name, forgotten at the end of its scope.
struct KernelName {
    char text[KernelNameBytes] = {};
    bool made = false;
    KernelName() = default;
    KernelName(const KernelName&) = delete;
    KernelName& operator=(const KernelName&) = delete;
    ~KernelName() {
        if (made) kernelForgetName(text);
    }
    bool forget() {
        made = false;
        return kernelForgetName(text) == ResultOk;
    }
};

// Brackets a save on this thread; ends it (once) on request or at the end.
class WriteReport {
public:
    WriteReport() { kernelBeginWriteReport(); }
    ~WriteReport() {
        if (!ended_) kernelEndWriteReport();
    }
    WriteReport(const WriteReport&) = delete;
    WriteReport& operator=(const WriteReport&) = delete;
    int end() {
        ended_ = true;
        return kernelEndWriteReport();
    }

private:
    bool ended_ = false;
};

// Descriptors open in this process now (the folder's own one not counted).
int openDescriptorCount() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count - 1;
}

// The one descriptor of this process open on `path`, or -1.
int descriptorOn(const std::string& path) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    const int own = dirfd(folder);
    int found = -1;
    int matches = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd == own) continue;
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        char target[PATH_MAX];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (path == target) {
            found = fd;
            ++matches;
        }
    }
    closedir(folder);
    return matches == 1 ? found : -1;
}

// Position of a handle, without moving it.
int32_t positionOf(int32_t handle) { return hostSeek(handle, 0, HostSeekCurrent); }

// Raises the descriptor limit so the whole handle table fits; false if it cannot.
bool roomForFullTable() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t needed = 1100;
    if (limit.rlim_cur >= needed) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A FIFO in `dir` holding `content`, with a descriptor that keeps it open
// for reading and writing (so opening either end never waits).
struct Fifo {
    std::string path;
    int keeper = -1;
    ~Fifo() {
        if (keeper >= 0) close(keeper);
    }
};

bool makeFifo(Fifo* fifo, const std::string& path, const Bytes& content) {
    fifo->path = path;
    if (mkfifo(path.c_str(), 0600) != 0) return false;
    fifo->keeper = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fifo->keeper < 0) return false;
    return content.empty() ||
           write(fifo->keeper, content.data(), content.size()) == static_cast<ssize_t>(content.size());
}

// Everything a FIFO holds now.
Bytes drainFifo(int fd) {
    Bytes bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t step = read(fd, chunk, sizeof chunk);
        if (step <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + step);
    }
    return bytes;
}

// ---- Reads under faults ----------------------------------------------------------

enum class Source { Regular, Fifo };

struct ReadCase {
    const char* name;
    Source source;
    size_t fileSize;
    int32_t before;  // bytes read without faults first
    int32_t count;
    std::vector<Step> steps;
    int32_t expected;      // -1: the read fails
    int expectedErrno;     // when it fails
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class FaultyReads : public KernelTest, public ::testing::WithParamInterface<ReadCase> {};

// The bytes arrive in order however the system hands them out; an error
// fails the read without moving the position.
TEST_P(FaultyReads, DeliverEveryByteOrFailCleanly) {
    const ReadCase& c = GetParam();
    const Bytes content = patternBytes(c.fileSize, 21);
    const std::string path = dir.file(c.source == Source::Fifo ? "fifo" : "file");
    Fifo fifo;
    if (c.source == Source::Fifo) {
        ASSERT_TRUE(makeFifo(&fifo, path, content));
    } else {
        ASSERT_TRUE(writeFile(path, content));
    }
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    if (c.source == Source::Fifo) {
        // No writer left: the reader sees the end after the content.
        close(fifo.keeper);
        fifo.keeper = -1;
    }
    const int fd = descriptorOn(path);
    ASSERT_GE(fd, 0);
    Bytes head(static_cast<size_t>(c.before));
    {
        // A FIFO hands out the first bytes alone, as from a writer that sent them first.
        std::vector<Step> first;
        if (c.source == Source::Fifo) first.push_back(shortBy(static_cast<size_t>(c.before)));
        Armed plan(faults::kReads, fd, first);
        ASSERT_EQ(hostRead(handle, head.data(), c.before), c.before);
    }

    Bytes buffer(static_cast<size_t>(c.count) + 1, 0xEE);
    int32_t got;
    int readErrno;
    {
        Armed plan(faults::kReads, fd, c.steps);
        errno = 0;
        got = hostRead(handle, buffer.data(), c.count);
        readErrno = errno;
        EXPECT_TRUE(plan.used()) << "the kernel made fewer reads than faults were planned (" << plan.calls() << ")";
    }
    EXPECT_EQ(got, c.expected);
    if (got >= 0) {
        for (int32_t i = 0; i < got; ++i) ASSERT_EQ(buffer[i], content[c.before + i]) << "byte " << i;
        EXPECT_EQ(buffer[c.count], 0xEE) << "a byte behind the read was written";
        EXPECT_EQ(positionOf(handle), c.before + got);
        // What follows reads as it is.
        const int32_t at = c.before + got;
        uint8_t byte = 0;
        const int32_t more = hostRead(handle, &byte, 1);
        if (static_cast<size_t>(at) < content.size()) {
            EXPECT_EQ(more, 1);
            EXPECT_EQ(byte, content[at]);
        } else {
            EXPECT_EQ(more, 0);
        }
    } else {
        EXPECT_EQ(readErrno, c.expectedErrno);
        if (c.source == Source::Regular) {
            EXPECT_EQ(positionOf(handle), c.before) << "the failed read moved the position";
            // Nothing the failed read left behind is served afterwards.
            ASSERT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
            Bytes all(content.size() + 1, 0xEE);
            EXPECT_EQ(hostRead(handle, all.data(), static_cast<int32_t>(all.size())),
                      static_cast<int32_t>(content.size()));
            all.pop_back();
            EXPECT_TRUE(all == content) << "the file reads back wrong after a failed read";
        }
    }
    EXPECT_EQ(hostClose(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, FaultyReads,
    ::testing::Values(
        ReadCase{"SmallInterruptedFirst", Source::Regular, 1000, 0, 100, {kEintr}, 100, 0},
        ReadCase{"SmallInterruptedThrice", Source::Regular, 1000, 0, 1000, {kEintr, kEintr, kEintr}, 1000, 0},
        ReadCase{"LargeInterruptedFirst", Source::Regular, 200000, 3, 150000, {kEintr}, 150000, 0},
        ReadCase{"LargeInPiecesAndInterrupted", Source::Regular, 200000, 0, 150000,
                 {shortBy(1000), kEintr, shortBy(7), kEintr, shortBy(65536)}, 150000, 0},
        ReadCase{"RefillInterrupted", Source::Regular, 100000, 65530, 100, {kEintr}, 100, 0},
        ReadCase{"RefillInPieces", Source::Regular, 100000, 65530, 2000, {shortBy(1), kEintr, shortBy(3)}, 2000, 0},
        ReadCase{"InterruptedAtTheEnd", Source::Regular, 1000, 990, 100, {kEintr}, 10, 0},
        ReadCase{"ErrorFirst", Source::Regular, 1000, 0, 100, {failWith(EIO)}, -1, EIO},
        ReadCase{"ErrorAfterAPiece", Source::Regular, 100000, 65000, 5000, {shortBy(100), failWith(EIO)}, -1, EIO},
        ReadCase{"ErrorInTheFirstRefill", Source::Regular, 100000, 0, 100, {shortBy(30), failWith(EIO)}, -1, EIO},
        ReadCase{"LargeErrorAfterAPiece", Source::Regular, 300000, 5, 200000, {shortBy(70000), failWith(EIO)}, -1,
                 EIO},
        ReadCase{"InterruptedThenError", Source::Regular, 1000, 0, 100, {kEintr, failWith(ENOMEM)}, -1, ENOMEM},
        ReadCase{"FifoInterruptedFirst", Source::Fifo, 100, 0, 100, {kEintr}, 100, 0},
        ReadCase{"FifoInPiecesAndInterrupted", Source::Fifo, 300, 0, 300,
                 {shortBy(10), kEintr, shortBy(1), kEintr}, 300, 0},
        ReadCase{"FifoInterruptedAfterAHeader", Source::Fifo, 300, 4, 200, {kEintr, kEintr}, 200, 0},
        ReadCase{"FifoLargeInterrupted", Source::Fifo, 65000, 0, 65000, {kEintr, shortBy(100), kEintr}, 65000, 0},
        ReadCase{"FifoEndAfterInterruption", Source::Fifo, 50, 0, 100, {kEintr}, 50, 0},
        ReadCase{"FifoErrorFirst", Source::Fifo, 50, 0, 10, {failWith(EIO)}, -1, EIO}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// ---- Writes under faults ----------------------------------------------------------

struct WriteCase {
    const char* name;
    Source target;
    int32_t at;  // regular files: where the write starts in a file of 100 bytes
    int32_t count;
    std::vector<Step> steps;
    int32_t expected;  // what hostWrite returns: the bytes the file received, or -1
    int expectedErrno;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class FaultyWrites : public KernelTest, public ::testing::WithParamInterface<WriteCase> {};

// Interrupted and partial writes are completed; an error before any byte
// fails the write, an error after some reports what the file received; the
// position follows exactly what arrived, and nothing else in the file changes.
TEST_P(FaultyWrites, DeliverEveryByteOrReportWhatArrived) {
    const WriteCase& c = GetParam();
    const Bytes original = patternBytes(100, 31);
    const Bytes data = patternBytes(static_cast<size_t>(c.count), 32);
    const std::string path = dir.file(c.target == Source::Fifo ? "fifo" : "file");
    Fifo fifo;
    if (c.target == Source::Fifo) {
        ASSERT_TRUE(makeFifo(&fifo, path, Bytes()));
    } else {
        ASSERT_TRUE(writeFile(path, original));
    }
    const int32_t handle = hostOpen(path.c_str(), HostOpenWriteOnly, HostPermitWrite);
    ASSERT_GE(handle, 0);
    // The FIFO's keeper shares its path: there faults go to any descriptor of this thread.
    const int fd = c.target == Source::Fifo ? -1 : descriptorOn(path);
    if (c.target == Source::Regular) {
        ASSERT_GE(fd, 0);
    }
    if (c.target == Source::Regular) {
        ASSERT_EQ(hostSeek(handle, c.at, HostSeekSet), c.at);
    }
    int32_t wrote;
    int writeErrno;
    {
        Armed plan(faults::kWrites, fd, c.steps);
        errno = 0;
        wrote = hostWrite(handle, data.data(), c.count);
        writeErrno = errno;
        EXPECT_TRUE(plan.used()) << "the kernel made fewer writes than faults were planned (" << plan.calls() << ")";
    }
    EXPECT_EQ(wrote, c.expected);
    if (wrote < 0) {
        EXPECT_EQ(writeErrno, c.expectedErrno);
    }
    const int32_t arrived = wrote > 0 ? wrote : 0;
    const int32_t start = c.target == Source::Regular ? c.at : 0;
    EXPECT_EQ(positionOf(handle), start + arrived);
    EXPECT_EQ(hostClose(handle), 0);

    Bytes expected;
    Bytes actual;
    if (c.target == Source::Fifo) {
        expected.assign(data.begin(), data.begin() + arrived);
        actual = drainFifo(fifo.keeper);
    } else {
        expected = original;
        if (expected.size() < static_cast<size_t>(c.at + arrived)) expected.resize(c.at + arrived, 0);
        std::copy(data.begin(), data.begin() + arrived, expected.begin() + c.at);
        actual = readFile(path);
    }
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "the file holds other bytes than the ones reported written";
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, FaultyWrites,
    ::testing::Values(
        WriteCase{"InterruptedFirst", Source::Regular, 7, 50, {kEintr}, 50, 0},
        WriteCase{"InterruptedThenPartial", Source::Regular, 7, 50, {kEintr, shortBy(10), kEintr, shortBy(1)}, 50,
                  0},
        WriteCase{"PartialFiveTimes", Source::Regular, 0, 20,
                  {shortBy(1), shortBy(1), shortBy(1), shortBy(1), shortBy(1)}, 20, 0},
        WriteCase{"LargeInterruptedAndPartial", Source::Regular, 90, 300000, {shortBy(65536), kEintr, shortBy(3)},
                  300000, 0},
        WriteCase{"ErrorFirst", Source::Regular, 7, 50, {failWith(ENOSPC)}, -1, ENOSPC},
        WriteCase{"InterruptedThenError", Source::Regular, 7, 50, {kEintr, failWith(EIO)}, -1, EIO},
        WriteCase{"ErrorAfterAPiece", Source::Regular, 7, 50, {shortBy(10), failWith(EIO)}, 10, 0},
        WriteCase{"ErrorAfterPiecesAndInterruptions", Source::Regular, 95, 50,
                  {shortBy(2), kEintr, shortBy(3), failWith(EDQUOT)}, 5, 0},
        WriteCase{"FifoInterruptedFirst", Source::Fifo, 0, 100, {kEintr}, 100, 0},
        WriteCase{"FifoInterruptedThenPartial", Source::Fifo, 0, 3000, {kEintr, shortBy(10), kEintr, shortBy(1)},
                  3000, 0},
        WriteCase{"FifoErrorFirst", Source::Fifo, 0, 100, {failWith(EPIPE)}, -1, EPIPE},
        WriteCase{"FifoErrorAfterAPiece", Source::Fifo, 0, 100, {shortBy(40), failWith(EPIPE)}, 40, 0}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// ---- Descriptors: refused opens and closes ---------------------------------------

// Every refused open leaves the process with the descriptors it had, and
// says why.
TEST_F(KernelTest, RefusedOpensLeaveNoDescriptorOpen) {
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(10, 41)));
    const int host = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(host, 0);
    KernelName named, forgotten, memory;
    named.made = kernelNameDescriptor(host, named.text) == ResultOk;
    ASSERT_TRUE(named.made);
    forgotten.made = kernelNameDescriptor(host, forgotten.text) == ResultOk;
    ASSERT_TRUE(forgotten.forget());
    const Bytes bytes = patternBytes(10, 41);
    memory.made = kernelNameMemory(bytes.data(), bytes.size(), memory.text) == ResultOk;
    ASSERT_TRUE(memory.made);
    const struct {
        const char* name;
        std::string file;
        int32_t mode;
        std::vector<Step> statSteps;  // faults for the open's fstat
        int expectedErrno;
    } cases[] = {
        {"directory", dir.path(), HostOpenReadOnly, {}, EISDIR},
        {"directory for writing", dir.path(), HostOpenReadWrite, {}, EISDIR},
        {"missing file", dir.file("missing"), HostOpenReadOnly, {}, ENOENT},
        {"unknown mode", path, HostOpenReadOnly | 0x40, {}, EINVAL},
        {"access 3", path, 3, {}, EINVAL},
        {"fstat fails", path, HostOpenReadOnly, {failWith(EIO)}, EIO},
        {"fstat fails on a new file", dir.file("new"), HostOpenReadWrite | HostOpenCreate, {failWith(EOVERFLOW)},
         EOVERFLOW},
        {"fstat fails on a named descriptor", named.text, HostOpenReadWrite, {failWith(EIO)}, EIO},
        {"forgotten name", forgotten.text, HostOpenReadOnly, {}, ENOENT},
        {"memory file for writing", memory.text, HostOpenReadWrite, {}, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openDescriptorCount();
        ASSERT_GT(before, 0);
        int32_t handle;
        int openErrno;
        {
            Armed plan(faults::kStats, -1, c.statSteps);
            errno = 0;
            handle = hostOpen(c.file.c_str(), c.mode, HostPermitWrite);
            openErrno = errno;
            EXPECT_TRUE(plan.used());
        }
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(openErrno, c.expectedErrno);
        EXPECT_EQ(openDescriptorCount(), before) << "a refused open left a descriptor open";
        if (handle >= 0) hostClose(handle);
    }
    close(host);
}

// An open interrupted by a signal (a FIFO's open waits for the other side)
// is made again; a refusal of the system comes back as its errno.
TEST_F(KernelTest, InterruptedOpensAreRetried) {
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(10, 45)));
    const struct {
        const char* name;
        int32_t mode;
        std::vector<Step> steps;
        int expectedErrno;  // 0: the open succeeds
    } cases[] = {
        {"interrupted once", HostOpenReadOnly, {kEintr}, 0},
        {"interrupted thrice", HostOpenReadWrite, {kEintr, kEintr, kEintr}, 0},
        {"interrupted creating", HostOpenReadWrite | HostOpenCreate, {kEintr}, 0},
        {"no descriptor left", HostOpenReadOnly, {failWith(EMFILE)}, EMFILE},
        {"interrupted, then none left", HostOpenReadOnly, {kEintr, failWith(ENFILE)}, ENFILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openDescriptorCount();
        int32_t handle;
        int openErrno;
        {
            Armed plan(faults::kOpens, -1, c.steps);
            errno = 0;
            handle = hostOpen(path.c_str(), c.mode, HostPermitWrite);
            openErrno = errno;
            EXPECT_TRUE(plan.used()) << "the kernel made fewer opens than faults were planned";
        }
        if (c.expectedErrno == 0) {
            ASSERT_GE(handle, 0);
            uint8_t byte = 0;
            EXPECT_EQ(hostRead(handle, &byte, 1), (c.mode & HostOpenCreate) != 0 ? 0 : 1);
            EXPECT_EQ(hostClose(handle), 0);
        } else {
            EXPECT_EQ(handle, -1);
            EXPECT_EQ(openErrno, c.expectedErrno);
        }
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

// With all 1024 handles taken, an open is refused with EMFILE and closes
// the descriptor it made; a freed handle can be opened again.
TEST_F(KernelTest, FullHandleTableRefusesWithoutLeakingADescriptor) {
    if (!roomForFullTable()) GTEST_SKIP() << "the descriptor limit is below 1100 and cannot be raised";
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(3, 42)));
    std::vector<int32_t> handles;
    while (handles.size() < 1024) {
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(handle, 0) << "after " << handles.size() << " handles";
        handles.push_back(handle);
    }
    const int host = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    KernelName named, memory, sink;
    named.made = kernelNameDescriptor(host, named.text) == ResultOk;
    const Bytes bytes = patternBytes(3, 42);
    memory.made = kernelNameMemory(bytes.data(), bytes.size(), memory.text) == ResultOk;
    sink.made = kernelNameMemorySink(sink.text) == ResultOk;
    ASSERT_TRUE(named.made && memory.made && sink.made);
    const struct {
        const char* name;
        std::string file;
        int32_t mode;
    } refusals[] = {
        {"read", path, HostOpenReadOnly},
        {"read and write", path, HostOpenReadWrite},
        {"device", "/dev/null", HostOpenWriteOnly},
        {"named descriptor", named.text, HostOpenReadOnly},
        {"memory file", memory.text, HostOpenReadOnly},
        {"sink", sink.text, HostOpenReadWrite | HostOpenCreate},
        // Refused before open(2): neither truncated nor created.
        {"create over a file", path, HostOpenReadWrite | HostOpenCreate},
        {"create a new file", dir.file("new"), HostOpenWriteOnly | HostOpenCreate},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const int before = openDescriptorCount();
        errno = 0;
        EXPECT_EQ(hostOpen(r.file.c_str(), r.mode, HostPermitWrite), -1);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_EQ(openDescriptorCount(), before) << "the refused open left its descriptor open";
        EXPECT_EQ(kernelOpenHandleCount(), handlesAtStart + 1024);
    }
    // The refused opens changed nothing in the file and made no new one.
    EXPECT_EQ(readFile(path), patternBytes(3, 42));
    struct stat made;
    EXPECT_NE(stat(dir.file("new").c_str(), &made), 0) << "a refused open created its file";

    ASSERT_EQ(hostClose(handles[17]), 0);
    const int32_t again = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    EXPECT_GE(again, 0) << "the freed handle's place is not open again";
    EXPECT_NE(again, handles[17]) << "a closed handle's number came back at once";
    handles[17] = again;
    const int before = openDescriptorCount();
    for (const int32_t handle : handles) {
        if (handle >= 0) {
            EXPECT_EQ(hostClose(handle), 0);
        }
    }
    EXPECT_EQ(openDescriptorCount(), before - 1024) << "a close left a descriptor open";
    close(host);
}

// hostClose releases the handle and its descriptor whatever close(2) says,
// and reports a failing close.
TEST_F(KernelTest, CloseReleasesTheDescriptorAndReportsAFailure) {
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(10, 43)));
    const struct {
        const char* name;
        std::string file;
        int32_t mode;
        std::vector<Step> closeSteps;
        int32_t expected;
        int expectedErrno;
    } cases[] = {
        {"read", path, HostOpenReadOnly, {}, 0, 0},
        {"written", path, HostOpenReadWrite, {}, 0, 0},
        {"created", dir.file("new"), HostOpenWriteOnly | HostOpenCreate, {}, 0, 0},
        {"device", "/dev/null", HostOpenReadWrite, {}, 0, 0},
        {"close fails", path, HostOpenReadWrite, {failWith(EIO)}, -1, EIO},
        {"close fails on a created file", dir.file("other"), HostOpenWriteOnly | HostOpenCreate,
         {failWith(ENOSPC)}, -1, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openDescriptorCount();
        const int32_t handle = hostOpen(c.file.c_str(), c.mode, HostPermitWrite);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(openDescriptorCount(), before + 1);
        const uint8_t byte = 7;
        if (c.mode != HostOpenReadOnly) {
            EXPECT_EQ(hostWrite(handle, &byte, 1), 1);
        }
        int32_t closed;
        int closeErrno;
        {
            Armed plan(faults::kCloses, -1, c.closeSteps);
            errno = 0;
            closed = hostClose(handle);
            closeErrno = errno;
            EXPECT_TRUE(plan.used());
        }
        EXPECT_EQ(closed, c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(closeErrno, c.expectedErrno);
        }
        EXPECT_EQ(openDescriptorCount(), before) << "the close left a descriptor open";
        EXPECT_EQ(kernelOpenHandleCount(), handlesAtStart);
        errno = 0;
        EXPECT_EQ(hostClose(handle), -1) << "the handle stayed open";
        EXPECT_EQ(errno, EBADF);
    }
}

// ---- The 31-bit limit at its edges -------------------------------------------------

const int32_t kMax = INT32_MAX;

// A sparse file of `size` bytes with the byte `marker` at each of
// `markersAt` inside it, or false when the file system refuses one.
bool makeSparse(const std::string& path, off_t size, std::vector<off_t> markersAt, uint8_t marker) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool done = ftruncate(fd, size) == 0;
    for (const off_t at : markersAt) {
        if (done && at < size) done = pwrite(fd, &marker, 1, at) == 1;
    }
    close(fd);
    return done;
}

// A write of no bytes past the end moves nothing: the length stays what
// the file holds, for a file on disk (through the buffer or not) and a sink.
TEST_F(KernelTest, EmptyWritePastTheEndKeepsTheLength) {
    const std::string path = dir.file("file");
    KernelName sink;
    ASSERT_EQ(kernelNameMemorySink(sink.text), ResultOk);
    sink.made = true;
    for (const bool buffered : {false, true}) {
        for (const bool inMemory : {false, true}) {
            SCOPED_TRACE(std::string(buffered ? "buffered " : "") + (inMemory ? "sink" : "file"));
            ASSERT_TRUE(writeFile(path, patternBytes(10, 3)));
            if (buffered) kernelBeginWriteReport();
            const int32_t handle =
                hostOpen(inMemory ? sink.text : path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
            ASSERT_GE(handle, 0);
            const uint8_t byte = 7;
            ASSERT_EQ(hostWrite(handle, &byte, 1), 1);
            ASSERT_EQ(hostSeek(handle, 100, HostSeekSet), 100);
            EXPECT_EQ(hostWrite(handle, &byte, 0), 0);
            EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 1) << "an empty write made the file longer";
            EXPECT_EQ(hostClose(handle), 0);
            if (buffered) EXPECT_EQ(kernelEndWriteReport(), 0);
            if (!inMemory) EXPECT_EQ(readFile(path).size(), 1u);
        }
    }
}

// Writes may end exactly at INT32_MAX; one byte more is refused with EFBIG
// and nothing of it is written.
TEST_F(KernelTest, WritesMayEndExactlyAtTheLimit) {
    const struct {
        int32_t at;
        int32_t count;
        int32_t expected;
    } cases[] = {
        {kMax - 1, 1, 1},    {kMax - 1, 2, -1}, {kMax, 1, -1},      {kMax, 0, 0},          {kMax - 10, 10, 10},
        {kMax - 10, 11, -1}, {kMax - 70000, 70000, 70000},          {kMax - 69999, 70000, -1}, {1, kMax, -1},
        {kMax, kMax, -1},
    };
    const Bytes data = patternBytes(70000, 44);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "write of " << c.count << " at " << c.at);
        const std::string path = dir.file("big");
        unlink(path.c_str());
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostSeek(handle, c.at, HostSeekSet), c.at);
        errno = 0;
        const int32_t wrote = hostWrite(handle, data.data(), c.count);
        const int writeErrno = errno;
        EXPECT_EQ(wrote, c.expected);
        const int64_t end = c.expected > 0 ? int64_t{c.at} + c.expected : 0;
        if (c.expected < 0) {
            EXPECT_EQ(writeErrno, EFBIG);
            EXPECT_EQ(positionOf(handle), c.at) << "a refused write moved the position";
        } else {
            EXPECT_EQ(positionOf(handle), c.at + c.expected);
        }
        if (c.count > 0) {
            EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), end) << "the handle's length";
        }
        if (c.expected > 0) {
            // The last byte reads back, and nothing lies behind it.
            ASSERT_EQ(hostSeek(handle, kMax - 1, HostSeekSet), kMax - 1);
            uint8_t back[2] = {0, 0};
            EXPECT_EQ(hostRead(handle, back, 2), 1);
            EXPECT_EQ(back[0], data[static_cast<size_t>(c.expected - 1)]);
        }
        EXPECT_EQ(hostClose(handle), 0);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, end) << "the file's size";
        unlink(path.c_str());
    }
}

// The same edges for a save under a report, whose writes may be gathered in
// a buffer: each write follows a byte already written (so it joins pending
// bytes); a refused one writes nothing and fails the report with EFBIG.
TEST_F(KernelTest, BufferedWritesMayEndExactlyAtTheLimit) {
    const struct {
        int32_t at;
        int32_t count;
        int32_t expected;
    } cases[] = {
        {kMax - 1, 1, 1},           {kMax - 1, 2, -1},          {kMax, 1, -1},
        {kMax - 10, 10, 10},        {kMax - 10, 11, -1},        {kMax - 4000, 4000, 4000},
        {kMax - 4000, 4001, -1},    {kMax - 70000, 70000, 70000}, {kMax - 69999, 70000, -1},
        {kMax - 300000, 300000, 300000}, {kMax - 299999, 300000, -1},
    };
    const Bytes data = patternBytes(300000, 46);
    const uint8_t lead = 0x77;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "write of " << c.count << " at " << c.at);
        const std::string path = dir.file("big");
        unlink(path.c_str());
        WriteReport report;
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostSeek(handle, c.at - 1, HostSeekSet), c.at - 1);
        ASSERT_EQ(hostWrite(handle, &lead, 1), 1);
        errno = 0;
        const int32_t wrote = hostWrite(handle, data.data(), c.count);
        const int writeErrno = errno;
        EXPECT_EQ(wrote, c.expected);
        const int64_t end = int64_t{c.at} + (c.expected > 0 ? c.expected : 0);
        if (c.expected < 0) {
            EXPECT_EQ(writeErrno, EFBIG);
        }
        EXPECT_EQ(positionOf(handle), end);
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), end) << "the handle's length";
        hostClose(handle);
        EXPECT_EQ(report.end(), c.expected < 0 ? EFBIG : 0);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, end) << "the file's size";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint8_t back[2] = {0, 0};
        EXPECT_EQ(pread(fd, back, 2, c.at - 1), c.expected > 0 ? 2 : 1);
        EXPECT_EQ(back[0], lead);
        if (c.expected > 0) {
            EXPECT_EQ(back[1], data[0]);
        }
        close(fd);
        unlink(path.c_str());
    }
}

// Reads stop at INT32_MAX, through the read buffer and straight into the
// caller's memory alike, on files ending at the limit and beyond it.
TEST_F(KernelTest, ReadsStopExactlyAtTheLimit) {
    const uint8_t lastByte = 0xA5;
    const struct {
        int32_t at;
        int32_t count;
        int32_t expected;
    } cases[] = {
        {kMax - 1, 1, 1},         {kMax - 1, 2, 1},           {kMax - 3, 3, 3},          {kMax - 3, 100, 3},
        {kMax, 1, 0},             {kMax - 10, 65536, 10},     {kMax - 70000, 70000, 70000},
        {kMax - 70000, 70001, 70000}, {kMax - 70000, 200000, 70000}, {kMax - 65536, 65537, 65536},
    };
    // Files ending at the limit and beyond it; beyond it lie bytes that no
    // read may hand out.
    const off_t sizes[] = {off_t{kMax}, off_t{kMax} + 100};
    for (const off_t size : sizes) {
        const std::string path = dir.file("big");
        if (!makeSparse(path, size, {off_t{kMax} - 1, off_t{kMax}, off_t{kMax} + 1}, lastByte)) {
            GTEST_SKIP() << "no sparse file of " << size << " bytes";
        }
        for (const int32_t mode : {HostOpenReadOnly, HostOpenReadWrite}) {
            const int32_t handle = hostOpen(path.c_str(), mode, HostPermitRead);
            ASSERT_GE(handle, 0);
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << "size " << size << " mode " << mode << " read of " << c.count
                                                << " at " << c.at);
                ASSERT_EQ(hostSeek(handle, c.at, HostSeekSet), c.at);
                Bytes buffer(static_cast<size_t>(c.count) + 1, 0xEE);
                EXPECT_EQ(hostRead(handle, buffer.data(), c.count), c.expected);
                if (c.expected > 0 && c.at + c.expected == kMax) {
                    EXPECT_EQ(buffer[static_cast<size_t>(c.expected - 1)], lastByte);
                }
                EXPECT_EQ(buffer[static_cast<size_t>(c.expected)], 0xEE) << "a byte beyond the limit was read";
                EXPECT_EQ(positionOf(handle), c.at + c.expected);
                EXPECT_EQ(hostRead(handle, buffer.data(), 1), c.at + c.expected == kMax ? 0 : 1);
            }
            hostClose(handle);
        }
        unlink(path.c_str());
    }
}

// Seeks reach INT32_MAX from every origin; one byte further fails and leaves
// the position where it was.
TEST_F(KernelTest, SeeksReachTheLimitAndNoFurther) {
    const std::string path = dir.file("big");
    if (!makeSparse(path, off_t{kMax} - 1, {}, 0)) GTEST_SKIP() << "no sparse file";
    const struct {
        int32_t from;
        int32_t offset;
        int32_t origin;
        int32_t expected;
    } cases[] = {
        {0, kMax, HostSeekSet, kMax},        {kMax - 1, 1, HostSeekCurrent, kMax},
        {kMax, 1, HostSeekCurrent, -1},      {5, 1, HostSeekEnd, kMax},
        {5, 2, HostSeekEnd, -1},             {5, 0, HostSeekEnd, kMax - 1},
        {kMax, 0, HostSeekCurrent, kMax},    {kMax, -kMax, HostSeekCurrent, 0},
        {1, kMax, HostSeekCurrent, -1},      {5, -(kMax - 1), HostSeekEnd, 0},
        {5, -kMax, HostSeekEnd, -1},
    };
    for (const int32_t mode : {HostOpenReadOnly, HostOpenReadWrite, HostOpenWriteOnly}) {
        const int32_t handle = hostOpen(path.c_str(), mode, HostPermitRead);
        ASSERT_GE(handle, 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " from " << c.from << " seek " << c.offset
                                            << " origin " << c.origin);
            ASSERT_EQ(hostSeek(handle, c.from, HostSeekSet), c.from);
            errno = 0;
            EXPECT_EQ(hostSeek(handle, c.offset, c.origin), c.expected);
            if (c.expected < 0) {
                EXPECT_TRUE(errno == EOVERFLOW || errno == EINVAL) << errno;
                EXPECT_EQ(positionOf(handle), c.from);
            } else {
                EXPECT_EQ(positionOf(handle), c.expected);
            }
        }
        hostClose(handle);
    }
}

// ---- Memory files ------------------------------------------------------------------

// A memory file serves exactly its range: reads stop at its end (never one
// byte of what lies behind it in memory), its length is the range's, and no
// open for writing is granted.
TEST_F(KernelTest, MemoryFileServesItsRangeAndNothingBehindIt) {
    // The range is the first 200 bytes; the 100 behind it must never be read.
    const Bytes storage = patternBytes(300, 51);
    KernelName name;
    name.made = kernelNameMemory(storage.data(), 200, name.text) == ResultOk;
    ASSERT_TRUE(name.made);
    const int32_t handle = hostOpen(name.text, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 200);
    const struct {
        int32_t at;
        int32_t count;
        int32_t expected;
    } cases[] = {{0, 200, 200}, {0, 201, 200}, {199, 5, 1}, {200, 1, 0},  {250, 10, 0},
                 {150, 100, 50}, {0, 0, 0},    {17, 30, 30}, {199, 1, 1}, {198, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "read of " << c.count << " at " << c.at);
        ASSERT_EQ(hostSeek(handle, c.at, HostSeekSet), c.at);
        Bytes buffer(static_cast<size_t>(c.count) + 1, 0xEE);
        ASSERT_EQ(hostRead(handle, buffer.data(), c.count), c.expected);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.expected, storage.begin() + c.at));
        EXPECT_EQ(buffer[static_cast<size_t>(c.expected)], 0xEE) << "a byte behind the read was written";
        EXPECT_EQ(positionOf(handle), c.at + c.expected);
    }
    EXPECT_EQ(hostClose(handle), 0);

    for (const int32_t mode : {int32_t{HostOpenWriteOnly}, int32_t{HostOpenReadWrite}, HostOpenReadWrite | HostOpenCreate,
                               HostOpenWriteOnly | HostOpenCreate}) {
        errno = 0;
        EXPECT_EQ(hostOpen(name.text, mode, HostPermitWrite), -1) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
    }
    EXPECT_EQ(storage, patternBytes(300, 51));

    // An empty range is an empty file.
    KernelName empty;
    empty.made = kernelNameMemory(nullptr, 0, empty.text) == ResultOk;
    ASSERT_TRUE(empty.made);
    const int32_t none = hostOpen(empty.text, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(none, 0);
    uint8_t byte = 0;
    EXPECT_EQ(hostRead(none, &byte, 1), 0);
    EXPECT_EQ(hostSeek(none, 0, HostSeekEnd), 0);
    EXPECT_EQ(hostClose(none), 0);
}

// Large reads in pieces of every size give the range byte for byte.
TEST_F(KernelTest, MemoryFileReadsInPiecesMatchTheRange) {
    const Bytes storage = patternBytes(300000, 52);
    KernelName name;
    name.made = kernelNameMemory(storage.data(), 250001, name.text) == ResultOk;
    ASSERT_TRUE(name.made);
    const int32_t handle = hostOpen(name.text, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    Bytes all;
    const int32_t pieces[] = {1, 13, 4096, 65535, 65536, 65537, 100000};
    for (size_t i = 0; all.size() < 250001; ++i) {
        const int32_t count = pieces[i % 7];
        Bytes buffer(static_cast<size_t>(count));
        const int32_t got = hostRead(handle, buffer.data(), count);
        ASSERT_GT(got, 0) << "after " << all.size();
        all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    }
    uint8_t byte = 0;
    EXPECT_EQ(hostRead(handle, &byte, 1), 0);
    EXPECT_EQ(all.size(), 250001u);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), storage.begin()));
    EXPECT_EQ(hostClose(handle), 0);
}

// A range of 2 GiB or more has no length, as a file of that size; reads
// stop at INT32_MAX. The range is an untouched reservation: only the pages
// read are ever made.
TEST_F(KernelTest, MemoryFileOfTwoGibibytesHasNoLength) {
    const size_t reserved = (size_t{1} << 31) + 4096;
    void* mapping = mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) GTEST_SKIP() << "no 2 GiB reservation";
    const struct {
        size_t size;
        int32_t length;  // the seek to the end
    } cases[] = {{size_t{INT32_MAX}, INT32_MAX}, {size_t{INT32_MAX} + 1, -1}, {reserved, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "range of " << c.size);
        KernelName name;
        name.made = kernelNameMemory(mapping, c.size, name.text) == ResultOk;
        ASSERT_TRUE(name.made);
        const int32_t handle = hostOpen(name.text, HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(handle, 0);
        errno = 0;
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), c.length);
        if (c.length < 0) {
            EXPECT_EQ(errno, EOVERFLOW);
        }
        ASSERT_EQ(hostSeek(handle, kMax - 4, HostSeekSet), kMax - 4);
        uint8_t buffer[16];
        EXPECT_EQ(hostRead(handle, buffer, 16), 4);
        EXPECT_EQ(hostRead(handle, buffer, 16), 0);
        EXPECT_EQ(hostClose(handle), 0);
    }
    munmap(mapping, reserved);
}

// ---- Memory sinks --------------------------------------------------------------------

Bytes takeSink(const char* name) {
    void* bytes = nullptr;
    size_t size = 0;
    if (kernelTakeMemorySink(name, &bytes, &size) != ResultOk) {
        ADD_FAILURE() << "the sink's bytes could not be taken";
        return Bytes();
    }
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    Bytes taken(begin, begin + size);
    kernelFreeMemory(bytes);
    return taken;
}

// Writes `data` in pieces of every size, as a save's header and rows.
void writeInPieces(int32_t handle, const Bytes& data) {
    const size_t pieces[] = {1, 13, 1000, 4096, 70000, 3};
    size_t done = 0;
    for (size_t i = 0; done < data.size(); ++i) {
        const size_t count = std::min(pieces[i % 6], data.size() - done);
        ASSERT_EQ(hostWrite(handle, data.data() + done, static_cast<int32_t>(count)), static_cast<int32_t>(count));
        done += count;
    }
}

// A sink behaves as a file: created over, it starts empty; a write beyond
// its end leaves zeros between; opened without creation it keeps its bytes.
TEST_F(KernelTest, SinkIsWrittenLikeAFile) {
    KernelName sink;
    sink.made = kernelNameMemorySink(sink.text) == ResultOk;
    ASSERT_TRUE(sink.made);
    const int32_t save = HostOpenReadWrite | HostOpenCreate;

    const Bytes first = patternBytes(100000, 53);
    int32_t handle = hostOpen(sink.text, save, HostPermitWrite);
    ASSERT_GE(handle, 0);
    writeInPieces(handle, first);
    EXPECT_EQ(hostClose(handle), 0);

    // A shorter save over it, with a hole.
    const Bytes second = patternBytes(10, 54);
    handle = hostOpen(sink.text, save, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 0) << "created over, the sink starts empty";
    ASSERT_EQ(hostSeek(handle, 5000, HostSeekSet), 5000);
    ASSERT_EQ(hostWrite(handle, second.data(), 10), 10);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 5010);
    Bytes expected(5010, 0);
    std::copy(second.begin(), second.end(), expected.begin() + 5000);
    ASSERT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    Bytes back(6000, 0xEE);
    EXPECT_EQ(hostRead(handle, back.data(), 6000), 5010);
    back.resize(5010);
    EXPECT_TRUE(back == expected) << "read back through the handle";
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_TRUE(takeSink(sink.text) == expected) << "the hole holds old bytes, or the old tail stayed";

    // Opened without creation, the bytes stay and are overwritten in place.
    handle = hostOpen(sink.text, save, HostPermitWrite);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(hostWrite(handle, "abcdef", 6), 6);
    EXPECT_EQ(hostClose(handle), 0);
    handle = hostOpen(sink.text, HostOpenReadWrite, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 6);
    ASSERT_EQ(hostSeek(handle, 1, HostSeekSet), 1);
    ASSERT_EQ(hostWrite(handle, "XY", 2), 2);
    EXPECT_EQ(hostClose(handle), 0);
    handle = hostOpen(sink.text, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    char text[8] = {};
    EXPECT_EQ(hostRead(handle, text, 8), 6);
    EXPECT_STREQ(text, "aXYdef");
    EXPECT_EQ(hostClose(handle), 0);
    const Bytes taken = takeSink(sink.text);
    EXPECT_EQ(std::string(taken.begin(), taken.end()), "aXYdef");
}

// Taking a sink's bytes empties it: a second take gives a block of its own
// and no bytes, a handle sees an empty file, and the next save starts over.
TEST_F(KernelTest, TakenSinkIsEmptyAndWritableAgain) {
    KernelName sink;
    sink.made = kernelNameMemorySink(sink.text) == ResultOk;
    ASSERT_TRUE(sink.made);
    const Bytes data = patternBytes(5000, 55);
    int32_t handle = hostOpen(sink.text, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    writeInPieces(handle, data);
    EXPECT_EQ(hostClose(handle), 0);

    void* first = nullptr;
    size_t firstSize = 0;
    ASSERT_EQ(kernelTakeMemorySink(sink.text, &first, &firstSize), ResultOk);
    ASSERT_EQ(firstSize, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), static_cast<const uint8_t*>(first)));
    void* second = nullptr;
    size_t secondSize = 99;
    ASSERT_EQ(kernelTakeMemorySink(sink.text, &second, &secondSize), ResultOk);
    EXPECT_EQ(secondSize, 0u);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first) << "the sink still owns the bytes it gave away";
    kernelFreeMemory(first);
    if (second != first) kernelFreeMemory(second);

    handle = hostOpen(sink.text, HostOpenReadWrite, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 0) << "a taken sink is empty";
    uint8_t byte = 0;
    EXPECT_EQ(hostRead(handle, &byte, 1), 0);
    ASSERT_EQ(hostWrite(handle, "again", 5), 5);
    EXPECT_EQ(hostClose(handle), 0);
    const Bytes taken = takeSink(sink.text);
    EXPECT_EQ(std::string(taken.begin(), taken.end()), "again");

    // What is not a sink cannot be taken.
    KernelName memory;
    memory.made = kernelNameMemory(data.data(), data.size(), memory.text) == ResultOk;
    void* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(kernelTakeMemorySink(memory.text, &bytes, &size), ErrorBadFormat);
    EXPECT_EQ(kernelTakeMemorySink("\x01wbmp-kernel:none", &bytes, &size), ErrorBadFormat);
    EXPECT_EQ(kernelTakeMemorySink(sink.text, nullptr, &size), ErrorBadFormat);
    EXPECT_EQ(kernelTakeMemorySink(sink.text, &bytes, nullptr), ErrorBadFormat);
}

// Handles on a sink stay valid after its name is forgotten: a writer writes
// and reads back its bytes, a reader opened after it reads them, until closed.
TEST_F(KernelTest, SinkHandlesOutliveTheName) {
    const Bytes data = patternBytes(20000, 56);
    for (int round = 0; round < 3; ++round) {
        KernelName sink;
        sink.made = kernelNameMemorySink(sink.text) == ResultOk;
        ASSERT_TRUE(sink.made);
        const int32_t writer = hostOpen(sink.text, HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(writer, 0);
        writeInPieces(writer, data);
        EXPECT_EQ(hostClose(writer), 0);
        const int32_t reader = hostOpen(sink.text, HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(reader, 0);
        ASSERT_TRUE(sink.forget());
        errno = 0;
        EXPECT_EQ(hostOpen(sink.text, HostOpenReadOnly, HostPermitRead), -1);
        EXPECT_EQ(errno, ENOENT);
        Bytes back(data.size());
        EXPECT_EQ(hostRead(reader, back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(data.size()));
        EXPECT_TRUE(back == data);
        EXPECT_EQ(hostClose(reader), 0);
    }
}

// ---- The save report ---------------------------------------------------------------

struct ReportCase {
    const char* name;
    std::vector<Step> writeSteps;  // faults for the writes of the save
    std::vector<Step> closeSteps;  // and for its close
    int expected;                  // what the report gives
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class SaveReports : public KernelTest, public ::testing::WithParamInterface<ReportCase> {};

// A save of 300,001 bytes in pieces: the report is 0 only when every byte
// reached the file and its close succeeded, otherwise the first error. The
// write calls may be hostWrite's own or a flush of a buffer: the faults meet
// whichever comes first.
TEST_P(SaveReports, GiveTheFirstFailureOfTheSave) {
    const ReportCase& c = GetParam();
    const std::string path = dir.file("saved");
    const Bytes data = patternBytes(300001, 57);
    WriteReport report;
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    const int fd = descriptorOn(path);
    ASSERT_GE(fd, 0);
    {
        Armed writes(faults::kWrites, fd, c.writeSteps);
        const size_t pieces[] = {1, 13, 1000, 4096, 70000, 3};
        size_t done = 0;
        // Like the filter, the save goes on to its close whatever a write gave.
        for (size_t i = 0; done < data.size(); ++i) {
            const size_t count = std::min(pieces[i % 6], data.size() - done);
            hostWrite(handle, data.data() + done, static_cast<int32_t>(count));
            done += count;
        }
        Armed closes(faults::kCloses, fd, c.closeSteps);
        hostClose(handle);
        EXPECT_TRUE(closes.used());
        EXPECT_TRUE(writes.reached()) << "the save made no write that a fault could meet";
    }
    EXPECT_EQ(report.end(), c.expected);
    if (c.expected == 0) {
        EXPECT_TRUE(readFile(path) == data) << "the report is 0, but the file is not what was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, SaveReports,
    ::testing::Values(ReportCase{"Clean", {}, {}, 0},
                      ReportCase{"InterruptedAndPartialWrites", {kEintr, shortBy(10), kEintr, shortBy(1)}, {}, 0},
                      ReportCase{"FirstWriteFails", {failWith(ENOSPC)}, {}, ENOSPC},
                      ReportCase{"WriteFailsAfterAPiece", {shortBy(100), failWith(EIO)}, {}, EIO},
                      ReportCase{"InterruptedThenFails", {kEintr, failWith(EDQUOT)}, {}, EDQUOT},
                      ReportCase{"TwoWritesFail", {failWith(EIO), failWith(ENOSPC)}, {}, EIO},
                      ReportCase{"CloseFails", {}, {failWith(EIO)}, EIO},
                      ReportCase{"WriteAndCloseFail", {failWith(EFBIG)}, {failWith(EIO)}, EFBIG}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// The last bytes of a save may wait in a buffer until the close: when the
// file refuses them there, the close fails with the reason, and so does
// the report. (A kernel that writes through fails the write instead.)
TEST_F(KernelTest, FailureOfTheLastPieceFailsTheClose) {
    const struct {
        const char* name;
        int32_t count;
        std::vector<Step> steps;
        int expected;
    } cases[] = {
        {"refused", 10, {failWith(ENOSPC)}, ENOSPC},
        {"taken in part", 300, {shortBy(100), failWith(EIO)}, EIO},
        {"interrupted, then refused", 10, {kEintr, failWith(EDQUOT)}, EDQUOT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("saved");
        const Bytes data = patternBytes(static_cast<size_t>(c.count), 61);
        WriteReport report;
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        const int fd = descriptorOn(path);
        ASSERT_GE(fd, 0);
        int32_t wrote, closed;
        int closeErrno;
        {
            Armed writes(faults::kWrites, fd, c.steps);
            wrote = hostWrite(handle, data.data(), c.count);
            errno = 0;
            closed = hostClose(handle);
            closeErrno = errno;
            EXPECT_TRUE(writes.reached());
        }
        if (wrote == c.count) {
            EXPECT_EQ(closed, -1) << "the close hid the failure of the last piece";
            EXPECT_EQ(closeErrno, c.expected);
        }
        EXPECT_EQ(report.end(), c.expected);
        unlink(path.c_str());
    }
}

// Once a piece of a buffered save failed, the handle takes no more bytes:
// every later write fails with the first error, and so do the close and
// the report, whether the failed piece was a full buffer or a large write
// that went out as it is.
TEST_F(KernelTest, BufferedWriteFailureIsFinal) {
    const struct {
        const char* name;
        int32_t first;  // bytes written before the failing piece (0: none)
    } cases[] = {{"after buffered bytes", 10}, {"large piece first", 0}};
    const Bytes data = patternBytes(700000, 62);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("saved");
        WriteReport report;
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        const int fd = descriptorOn(path);
        ASSERT_GE(fd, 0);
        if (c.first > 0) {
            Armed watch(faults::kWrites, fd, {});
            ASSERT_EQ(hostWrite(handle, data.data(), c.first), c.first);
            if (watch.calls() > 0) {
                hostClose(handle);
                report.end();
                GTEST_SKIP() << "this kernel writes through under a report";
            }
        }
        {
            Armed writes(faults::kWrites, fd, {failWith(EIO)});
            // More than two pieces of any buffer this kernel may use.
            errno = 0;
            EXPECT_EQ(hostWrite(handle, data.data() + c.first, 600000), -1);
            EXPECT_EQ(errno, EIO);
            const int calls = writes.calls();
            for (const int32_t count : {1, 100, 600000}) {
                errno = 0;
                EXPECT_EQ(hostWrite(handle, data.data(), count), -1) << "a write after the failure: " << count;
                EXPECT_EQ(errno, EIO);
            }
            EXPECT_EQ(writes.calls(), calls) << "bytes went out after the failure";
            errno = 0;
            EXPECT_EQ(hostClose(handle), -1);
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(report.end(), EIO);
        unlink(path.c_str());
    }
}

// Brackets nest: an inner end reports the failures of the handles opened
// inside it, and the outer end sees them too, with its own handles' and
// whatever failed after the inner end. A flush that fails (/dev/full takes
// no byte) counts in every bracket around the handle.
TEST_F(KernelTest, NestedReportsEachSeeTheFailuresWithinThem) {
    const Bytes data = patternBytes(1000, 57);
    const std::string path = dir.file("saved");
    const struct {
        const char* name;
        bool innerFails;  // the inner bracket's handle is on /dev/full
        bool outerFails;  // the outer bracket's own handle is on /dev/full
        bool afterFails;  // a handle opened after the inner end is on /dev/full
        int inner, outer;
    } cases[] = {
        {"nothing fails", false, false, false, 0, 0},
        {"the inner save fails", true, false, false, ENOSPC, ENOSPC},
        {"the outer save fails", false, true, false, 0, ENOSPC},
        {"a save after the inner end fails", false, false, true, 0, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto openFor = [&](bool failing) {
            return failing ? hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite)
                           : hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
        };
        kernelBeginWriteReport();
        const int32_t outer = openFor(c.outerFails);
        kernelBeginWriteReport();
        const int32_t inner = openFor(c.innerFails);
        if (outer < 0 || inner < 0) {
            kernelEndWriteReport();
            kernelEndWriteReport();
            if (outer >= 0) hostClose(outer);
            if (inner >= 0) hostClose(inner);
            GTEST_SKIP() << "no /dev/full";
        }
        // Buffered: the failure shows at the close's flush.
        EXPECT_EQ(hostWrite(inner, data.data(), 1000), 1000);
        EXPECT_EQ(hostClose(inner), c.innerFails ? -1 : 0);
        EXPECT_EQ(kernelEndWriteReport(), c.inner);
        const int32_t after = openFor(c.afterFails);
        ASSERT_GE(after, 0);
        EXPECT_EQ(hostWrite(after, data.data(), 1000), 1000);
        EXPECT_EQ(hostClose(after), c.afterFails ? -1 : 0);
        EXPECT_EQ(hostWrite(outer, data.data(), 1000), 1000);
        EXPECT_EQ(hostClose(outer), c.outerFails ? -1 : 0);
        EXPECT_EQ(kernelEndWriteReport(), c.outer);
    }
    EXPECT_EQ(kernelEndWriteReport(), 0) << "every bracket has ended";
}

// A handle of the outer bracket still open at the inner end is not the
// inner bracket's; the outer end waits for it.
TEST_F(KernelTest, NestedReportCountsOnlyItsOwnOpenHandles) {
    const std::string path = dir.file("saved");
    kernelBeginWriteReport();
    const int32_t outer = hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(outer, 0);
    kernelBeginWriteReport();
    EXPECT_EQ(kernelEndWriteReport(), 0) << "the outer bracket's open handle counted in the inner one";
    kernelBeginWriteReport();
    const int32_t inner = hostOpen(dir.file("inner").c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(inner, 0);
    EXPECT_EQ(kernelEndWriteReport(), EBUSY) << "the inner bracket's handle is still open";
    EXPECT_EQ(hostClose(inner), 0);
    EXPECT_EQ(hostClose(outer), 0);
    EXPECT_EQ(kernelEndWriteReport(), 0);
}

// Brackets nest eight deep; a begin beyond is refused: its end says so
// (EMLINK) and ends none of the brackets around it, which still see the
// failures inside it.
TEST_F(KernelTest, ReportsNestEightDeepAndRefuseMore) {
    for (int i = 0; i < 8; ++i) kernelBeginWriteReport();
    kernelBeginWriteReport();
    const int32_t full = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
    if (full < 0) {
        for (int i = 0; i < 9; ++i) kernelEndWriteReport();
        GTEST_SKIP() << "no /dev/full";
    }
    const uint8_t byte = 1;
    EXPECT_EQ(hostWrite(full, &byte, 1), 1);
    EXPECT_EQ(hostClose(full), -1);
    EXPECT_EQ(kernelEndWriteReport(), EMLINK) << "the ninth bracket was kept";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(kernelEndWriteReport(), ENOSPC) << "bracket " << 8 - i;
    EXPECT_EQ(kernelEndWriteReport(), 0);
}

// Failures without interposition: a full device, a write beyond 31 bits.
TEST_F(KernelTest, SaveReportNamesRealFailures) {
    {
        WriteReport report;
        const int32_t handle = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
        if (handle < 0) GTEST_SKIP() << "no /dev/full";
        const Bytes data = patternBytes(1000, 58);
        hostWrite(handle, data.data(), 1000);
        hostClose(handle);
        EXPECT_EQ(report.end(), ENOSPC);
    }
    {
        WriteReport report;
        const std::string path = dir.file("big");
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostWrite(handle, "ok", 2), 2);
        ASSERT_EQ(hostSeek(handle, kMax, HostSeekSet), kMax);
        errno = 0;
        EXPECT_EQ(hostWrite(handle, "x", 1), -1);
        EXPECT_EQ(errno, EFBIG);
        hostClose(handle);
        EXPECT_EQ(report.end(), EFBIG);
        unlink(path.c_str());
    }
    // The next save starts with a clean report.
    {
        WriteReport report;
        const std::string path = dir.file("next");
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostWrite(handle, "fine", 4), 4);
        EXPECT_EQ(hostClose(handle), 0);
        EXPECT_EQ(report.end(), 0) << "the report kept the failure of the save before";
        EXPECT_EQ(readFile(path), Bytes({'f', 'i', 'n', 'e'}));
    }
    EXPECT_EQ(kernelEndWriteReport(), 0) << "an end without a begin";
}

// A report counts only the handles its thread opened for writing inside
// the bracket: not one opened before it or in an earlier bracket, not a
// read, not another thread's save.
TEST_F(KernelTest, SaveReportCountsOnlyItsOwnHandles) {
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(100, 59)));
    const uint8_t byte = 1;

    const int32_t before = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
    if (before < 0) GTEST_SKIP() << "no /dev/full";
    {
        // Ended while its handle is still open (what that end reports is
        // not the question here).
        WriteReport earlier;
        const int32_t stale = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
        ASSERT_GE(stale, 0);
        earlier.end();

        WriteReport report;
        EXPECT_EQ(hostWrite(before, &byte, 1), -1) << "opened before any bracket, written through";
        hostClose(before);
        hostWrite(stale, &byte, 1);
        hostClose(stale);

        const int32_t reading = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(reading, 0);
        const int fd = descriptorOn(path);
        uint8_t buffer[10];
        {
            Armed reads(faults::kReads, fd, {failWith(EIO)});
            EXPECT_EQ(hostRead(reading, buffer, 10), -1);
        }
        EXPECT_EQ(hostClose(reading), 0);

        int other = -1;
        std::thread saver([&] {
            kernelBeginWriteReport();
            const int32_t full = hostOpen("/dev/full", HostOpenWriteOnly, HostPermitWrite);
            if (full >= 0) {
                hostWrite(full, &byte, 1);
                hostClose(full);
            }
            other = kernelEndWriteReport();
        });
        saver.join();
        EXPECT_EQ(other, ENOSPC) << "the other thread's own report";

        const int32_t mine = hostOpen(path.c_str(), HostOpenReadWrite, HostPermitWrite);
        ASSERT_GE(mine, 0);
        EXPECT_EQ(hostWrite(mine, &byte, 1), 1);
        EXPECT_EQ(hostClose(mine), 0);
        EXPECT_EQ(report.end(), 0) << "a failure of another handle was counted";
    }
}

// Under a bracket a handle that is read and written at random keeps what a
// file would: every read gives the bytes last written there, the length
// follows, and after the close the file holds exactly the model.
TEST_F(KernelTest, BracketedReadWriteHandleAgreesWithAModel) {
    const std::string path = dir.file("file");
    Bytes model = patternBytes(70000, 60);
    ASSERT_TRUE(writeFile(path, model));
    WriteReport report;
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite, HostPermitWrite);
    ASSERT_GE(handle, 0);
    uint32_t state = 12345;
    auto pick = [&](uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    int64_t position = 0;
    for (int step = 0; step < 2000; ++step) {
        const uint32_t kind = pick(10);
        const int64_t size = static_cast<int64_t>(model.size());
        if (kind < 3) {
            position = pick(static_cast<uint32_t>(size + 200));
            ASSERT_EQ(hostSeek(handle, static_cast<int32_t>(position), HostSeekSet), position);
        } else if (kind < 6) {
            const int32_t count = static_cast<int32_t>(pick(3) == 0 ? pick(100000) : pick(300));
            Bytes got(static_cast<size_t>(count) + 1, 0xEE);
            const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(count, size - position));
            ASSERT_EQ(hostRead(handle, got.data(), count), expected) << "step " << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + expected, model.begin() + position)) << step;
            ASSERT_EQ(got[static_cast<size_t>(expected)], 0xEE) << step;
            position += expected;
        } else {
            // Now and then more than two pieces of any write buffer at once.
            const uint32_t scale = pick(50);
            const int32_t count =
                static_cast<int32_t>(scale == 0 ? 500000 + pick(300000) : scale < 12 ? pick(100000) : pick(200));
            const Bytes data = patternBytes(static_cast<size_t>(count), static_cast<uint32_t>(step));
            ASSERT_EQ(hostWrite(handle, data.data(), count), count) << step;
            if (position + count > size) model.resize(static_cast<size_t>(position + count), 0);
            std::copy(data.begin(), data.end(), model.begin() + position);
            position += count;
        }
        ASSERT_EQ(positionOf(handle), position) << step;
        ASSERT_EQ(hostSeek(handle, 0, HostSeekEnd), static_cast<int32_t>(model.size())) << step;
        ASSERT_EQ(hostSeek(handle, static_cast<int32_t>(position), HostSeekSet), position);
    }
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(report.end(), 0);
    EXPECT_TRUE(readFile(path) == model);
}

}  // namespace
}  // namespace kerneltest
