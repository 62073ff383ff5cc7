// SPDX-License-Identifier: MIT
// The kernel's file operations against real files: modes and permissions,
// truncation, seeks, the 31-bit limit, short and failed transfers, bad
// handles, FIFOs and devices, and buffered reads checked against pread.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <random>
#include <thread>

#include "KernelTestFiles.h"

namespace kerneltest {
namespace {

// ---- Modes and permissions ---------------------------------------------------

struct OpenCase {
    const char* name;
    int32_t mode;
    int32_t permission;
    bool existing;       // the file exists (10 bytes) before the open
    bool opens;
    int expectedErrno;   // when it does not open
    bool canRead;
    bool canWrite;
    // Compared after a successful open. Rows that are refused return before the size check, so
    // their value here is not looked at.
    int64_t sizeAfterOpen;  // -1: no file
    // 0 skips the permission check, as in the rows where the file was there before the open.
    mode_t createdMode;     // permission bits of a created file, 0: not created
};

// gtest finds this by argument-dependent lookup and prints the case name in failures instead of
// the raw bytes of the struct. It has to stay in the namespace of OpenCase to be found.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

// KernelTest already brings in ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base and make the class ambiguous.
class OpenModes : public KernelTest, public ::testing::WithParamInterface<OpenCase> {};

// Opens once as the row asks, then probes the handle in a fixed order: size on disk, one-byte
// write, seek back, one-byte read, close, and last the bytes that should have survived. Each step
// relies on the state left by the one before.
TEST_P(OpenModes, MapOntoTheFileAsAsked) {
    const OpenCase& c = GetParam();
    const std::string path = dir.file("file");
    const Bytes original = patternBytes(10, 1);
    if (c.existing) {
        ASSERT_TRUE(writeFile(path, original));
    }
    // The mask takes bits off the mode of a new file, so it is fixed for the open: the expected
    // 0644 and 0444 hold under 022, while a mask of 077 in the caller's shell would turn 0644 into
    // 0600. It belongs to the whole process and is put back right after.
    const mode_t savedMask = umask(022);
    errno = 0;
    const int32_t handle = hostOpen(path.c_str(), c.mode, c.permission);
    // Copied at once, because later library calls and the gtest macros may change errno.
    const int openErrno = errno;
    umask(savedMask);
    if (!c.opens) {
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(openErrno, c.expectedErrno);
        // A refused open must leave the directory as it was: no file created for a missing path,
        // and an existing one still there.
        EXPECT_EQ(fileExists(path), c.existing);
        return;
    }
    ASSERT_GE(handle, 0);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Taken by path before the first write, so the size shows what the open itself did: 10 when
    // the bytes were kept, 0 when the file was truncated or new.
    EXPECT_EQ(status.st_size, c.sizeAfterOpen);
    if (c.createdMode != 0) {
        EXPECT_EQ(status.st_mode & 0777, c.createdMode);
    }

    uint8_t byte = 0x5A;
    errno = 0;
    // The write goes first, at position 0. A handle without write access must fail with EBADF and
    // leave the file alone, which the read below relies on when it expects the original first
    // byte.
    const int32_t wrote = hostWrite(handle, &byte, 1);
    if (c.canWrite) {
        EXPECT_EQ(wrote, 1);
    } else {
        EXPECT_EQ(wrote, -1);
        EXPECT_EQ(errno, EBADF);
    }
    // A successful write moved the position to 1. Without going back, the read would miss the byte
    // just written.
    ASSERT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    uint8_t first = 0;
    errno = 0;
    const int32_t read = hostRead(handle, &first, 1);
    if (!c.canRead) {
        EXPECT_EQ(read, -1);
        EXPECT_EQ(errno, EBADF);
    } else if (c.canWrite) {
        EXPECT_EQ(read, 1);
        EXPECT_EQ(first, 0x5A);
    } else {
        // On a read-only handle the outcome depends on the length: a file just created is empty
        // and gives 0, which is the end and not an error; the existing one gives its first
        // original byte.
        EXPECT_EQ(read, c.sizeAfterOpen > 0 ? 1 : 0);
        if (c.sizeAfterOpen > 0) {
            EXPECT_EQ(first, original[0]);
        }
    }
    EXPECT_EQ(hostClose(handle), 0);

    // Without truncation the bytes behind the first stay.
    const Bytes after = readFile(path);
    // Byte 0 may have been overwritten with 0x5A, so the comparison starts at byte 1. Rows that
    // truncate have a size of 0 and skip this.
    if (c.existing && c.sizeAfterOpen == 10) {
        ASSERT_EQ(after.size(), 10u);
        EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), original.begin() + 1));
    }
}

const int32_t kRead = HostOpenReadOnly, kWrite = HostOpenWriteOnly, kBoth = HostOpenReadWrite, kCreate = HostOpenCreate;

// Creating with write access empties an existing file, while creating for reading keeps its 10
// bytes. CreateForBothReadPermission expects a 0444 file that the creating handle can still write,
// since the permission bits govern later opens. The lambda turns the names into test names, so
// each must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kernel, OpenModes,
    ::testing::Values(
        OpenCase{"ReadExisting", kRead, HostPermitRead, true, true, 0, true, false, 10, 0},
        OpenCase{"WriteExistingKeepsBytes", kWrite, HostPermitWrite, true, true, 0, false, true, 10, 0},
        OpenCase{"ReadWriteExistingKeepsBytes", kBoth, HostPermitWrite, true, true, 0, true, true, 10, 0},
        OpenCase{"ReadMissing", kRead, HostPermitRead, false, false, ENOENT, false, false, -1, 0},
        OpenCase{"ReadWriteMissingWithoutCreate", kBoth, HostPermitWrite, false, false, ENOENT, false, false, -1, 0},
        OpenCase{"CreateForReading", kRead | kCreate, HostPermitRead, false, true, 0, true, false, 0, 0444},
        OpenCase{"CreateForWriting", kWrite | kCreate, HostPermitWrite, false, true, 0, false, true, 0, 0644},
        OpenCase{"CreateForBoth", kBoth | kCreate, HostPermitWrite, false, true, 0, true, true, 0, 0644},
        OpenCase{"CreateForBothReadPermission", kBoth | kCreate, HostPermitRead, false, true, 0, true, true, 0,
                 0444},
        OpenCase{"CreateOverExistingTruncates", kBoth | kCreate, HostPermitWrite, true, true, 0, true, true, 0, 0},
        OpenCase{"CreateWriteOnlyOverExistingTruncates", kWrite | kCreate, HostPermitWrite, true, true, 0, false,
                 true, 0, 0},
        OpenCase{"CreateForReadingKeepsExisting", kRead | kCreate, HostPermitRead, true, true, 0, true, false, 10,
                 0},
        OpenCase{"AccessThreeRefused", 3, HostPermitWrite, true, false, EINVAL, false, false, 10, 0},
        OpenCase{"UnknownModeBitRefused", kRead | 0x200, HostPermitRead, true, false, EINVAL, false, false, 10, 0},
        OpenCase{"UnknownModeBitRefusedBeforeCreating", kBoth | kCreate | 0x10, HostPermitWrite, false, false,
                 EINVAL, false, false, -1, 0}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A directory is refused with EISDIR for reading too, although a plain POSIX open with O_RDONLY
// would accept it.
TEST_F(KernelTest, OpenRefusesDirectoriesAndKeepsTheReason) {
    const struct {
        int32_t mode;
        int expectedErrno;
    } cases[] = {{HostOpenReadOnly, EISDIR}, {HostOpenReadWrite, EISDIR}, {HostOpenReadWrite | HostOpenCreate, EISDIR}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(hostOpen(dir.path().c_str(), c.mode, HostPermitWrite), -1) << c.mode;
        EXPECT_EQ(errno, c.expectedErrno) << c.mode;
    }
    errno = 0;
    // Creating makes the file but not its parent directory, so the missing directory is reported
    // as ENOENT.
    EXPECT_EQ(hostOpen(dir.file("missing/file").c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(hostOpen(nullptr, HostOpenReadOnly, HostPermitRead), -1);
    // The value is left open; the test asks just that a null path sets some reason, which is why
    // errno is cleared first.
    EXPECT_NE(errno, 0);
}

// The handle does not reveal its descriptor, so the test predicts it: POSIX gives out the lowest
// free number, and the number of a descriptor just closed is free again. This holds as long as
// nothing else in the process opens a file in between.
TEST_F(KernelTest, OpenedDescriptorsCloseOnExec) {
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(4, 2)));
    // The descriptor behind the handle is the lowest free one.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    close(probe);
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    const int flags = fcntl(probe, F_GETFD);
    // Checked apart from the flag: if the prediction were wrong, fcntl would give -1, whose bits
    // are all set, and the FD_CLOEXEC test below would pass by accident.
    EXPECT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    hostClose(handle);
}

// ---- Bad handles -------------------------------------------------------------

TEST_F(KernelTest, BadHandlesFailEveryOperation) {
    // A number that was valid a moment ago tests more than a made-up one, since its place in the
    // table has been in use.
    const int32_t closed = hostOpen(dir.file("closed").c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(hostClose(closed), 0);
    // A closed handle, and numbers no open gives (a handle is not negative).
    const int32_t handles[] = {-1, -2, INT32_MIN, closed};
    uint8_t buffer[8] = {};
    for (const int32_t handle : handles) {
        // Cleared before each call, so that EBADF from the previous one cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(hostRead(handle, buffer, 1), -1) << handle;
        EXPECT_EQ(errno, EBADF) << handle;
        errno = 0;
        EXPECT_EQ(hostWrite(handle, buffer, 1), -1) << handle;
        EXPECT_EQ(errno, EBADF) << handle;
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1) << handle;
        // For the closed handle this is a second close, which must fail instead of closing
        // anything again.
        EXPECT_EQ(hostClose(handle), -1) << handle;
    }
}

// The handle is valid and open for both directions, so a failure here can come from the count or
// the pointer alone. A count of 0 is no error and gives 0.
TEST_F(KernelTest, BadArgumentsFailWithoutTransfer) {
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(16, 3)));
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite, HostPermitWrite);
    ASSERT_GE(handle, 0);
    uint8_t buffer[4] = {};
    EXPECT_EQ(hostRead(handle, buffer, -1), -1);
    EXPECT_EQ(hostRead(handle, nullptr, 4), -1);
    EXPECT_EQ(hostWrite(handle, buffer, -1), -1);
    EXPECT_EQ(hostWrite(handle, nullptr, 4), -1);
    EXPECT_EQ(hostRead(handle, buffer, 0), 0);
    EXPECT_EQ(hostWrite(handle, buffer, 0), 0);
    // Asks for the position without moving it. It is still 0, so neither the refused calls nor the
    // empty ones counted as a transfer.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), 0) << "nothing moved the position";
    EXPECT_EQ(readFile(path), patternBytes(16, 3));
    hostClose(handle);
}

TEST_F(KernelTest, HandleTableFullAndReused) {
    // 1024 handles need 1024 descriptors besides the test's own.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Leaves 76 descriptors beyond the 1024 handles for the standard streams and whatever else the
    // test process holds open.
    const rlim_t needed = 1100;
    // The soft limit may be raised up to the hard one without privileges. If even that is too low,
    // the test is skipped, because the descriptors would run out before the handle table is full.
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) GTEST_SKIP() << "too few descriptors";
        struct rlimit raised = limit;
        raised.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "too few descriptors";
    }
    const std::string path = dir.file("file");
    ASSERT_TRUE(writeFile(path, patternBytes(1, 4)));
    std::vector<int32_t> handles;
    for (;;) {
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
        if (handle < 0) {
            // Running out of descriptors gives EMFILE as well, so errno alone does not prove the
            // table was full. The count of exactly 1024 after the loop does.
            EXPECT_EQ(errno, EMFILE);
            break;
        }
        handles.push_back(handle);
        // Ends the loop at the 1025th handle, so a table that never reports being full cannot keep
        // it running.
        ASSERT_LE(handles.size(), 1024u);
    }
    // Other tests' handles are closed; the whole table was free.
    EXPECT_EQ(handles.size(), 1024u);
    // Sorting a copy puts equal numbers side by side for adjacent_find and keeps the original
    // order, whose entry 500 is used below.
    std::vector<int32_t> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a handle was given twice";
    // The freed place opens again, under a number of its own: the closed
    // handle stays closed.
    ASSERT_EQ(hostClose(handles[500]), 0);
    const int32_t again = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(again, 0);
    // If the number came back at once, a caller still holding the old handle would silently work
    // on the new file. The two reads below check both sides: the old number gives EBADF, the new
    // one reads.
    EXPECT_NE(again, handles[500]);
    uint8_t byte = 0;
    errno = 0;
    EXPECT_EQ(hostRead(handles[500], &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hostRead(again, &byte, 1), 1);
    // Takes the place of the stale number, so the loop closes the new handle and does not fail on
    // the closed one.
    handles[500] = again;
    for (const int32_t handle : handles) {
        if (handle >= 0) {
            EXPECT_EQ(hostClose(handle), 0);
        }
    }
}

// ---- Seeks -------------------------------------------------------------------

struct SeekCase {
    int32_t startAt;  // position set before the seek
    int32_t offset;
    int32_t origin;
    int32_t expected;  // -1: refused, position stays at startAt
    // Compared when expected is -1; the other rows carry 0.
    int expectedErrno;
};

void PrintTo(const SeekCase& c, std::ostream* out) {
    *out << "from " << c.startAt << " seek " << c.offset << " origin " << c.origin;
}

class Seeks : public KernelTest, public ::testing::WithParamInterface<SeekCase> {};

// Runs the same seek on read-only, read-write and write-only handles, because the position rules
// must not depend on the access mode.
TEST_P(Seeks, OnAHundredByteFile) {
    const SeekCase& c = GetParam();
    const std::string path = dir.file("file");
    const Bytes content = patternBytes(100, 5);
    ASSERT_TRUE(writeFile(path, content));
    for (const int32_t mode : {HostOpenReadOnly, HostOpenReadWrite, HostOpenWriteOnly}) {
        const int32_t handle = hostOpen(path.c_str(), mode, HostPermitRead);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostSeek(handle, c.startAt, HostSeekSet), c.startAt);
        errno = 0;
        EXPECT_EQ(hostSeek(handle, c.offset, c.origin), c.expected) << mode;
        if (c.expected == -1) {
            EXPECT_EQ(errno, c.expectedErrno) << mode;
        }
        // A refused seek must leave the position where it was: from 50, a move of -51 fails and
        // the next query still gives 50.
        const int32_t now = c.expected == -1 ? c.startAt : c.expected;
        EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), now) << mode;
        // Reading a byte proves that the reported position is the one really used. At 100 and
        // beyond, for example 150, the read gives 0; a write-only handle cannot be checked this
        // way.
        if (mode != HostOpenWriteOnly) {
            uint8_t byte = 0;
            const int32_t got = hostRead(handle, &byte, 1);
            if (now < 100) {
                EXPECT_EQ(got, 1);
                EXPECT_EQ(byte, content[now]);
            } else {
                EXPECT_EQ(got, 0);
            }
        }
        hostClose(handle);
    }
}

// The rows sit on both sides of each border. From the end of 100 bytes, INT32_MAX - 100 lands
// exactly on INT32_MAX and is allowed, while one more gives EOVERFLOW. A target below 0 gives
// EINVAL: 50 - 51 is -1, and so is INT32_MAX + INT32_MIN. Going past the end of the file is
// allowed, and origins 3 and -1 are refused with EINVAL.
INSTANTIATE_TEST_SUITE_P(Kernel, Seeks,
                         ::testing::Values(SeekCase{0, 0, HostSeekSet, 0, 0}, SeekCase{0, 50, HostSeekSet, 50, 0},
                                           SeekCase{0, 99, HostSeekSet, 99, 0},
                                           SeekCase{0, 150, HostSeekSet, 150, 0},
                                           SeekCase{10, -1, HostSeekSet, -1, EINVAL},
                                           SeekCase{50, 10, HostSeekCurrent, 60, 0},
                                           SeekCase{50, -50, HostSeekCurrent, 0, 0},
                                           SeekCase{50, -51, HostSeekCurrent, -1, EINVAL},
                                           SeekCase{7, 0, HostSeekEnd, 100, 0},
                                           SeekCase{7, -10, HostSeekEnd, 90, 0},
                                           SeekCase{7, -100, HostSeekEnd, 0, 0},
                                           SeekCase{7, -101, HostSeekEnd, -1, EINVAL},
                                           SeekCase{7, INT32_MAX - 100, HostSeekEnd, INT32_MAX, 0},
                                           SeekCase{7, INT32_MAX - 99, HostSeekEnd, -1, EOVERFLOW},
                                           SeekCase{7, INT32_MAX, HostSeekSet, INT32_MAX, 0},
                                           SeekCase{INT32_MAX, 1, HostSeekCurrent, -1, EOVERFLOW},
                                           SeekCase{INT32_MAX, INT32_MIN, HostSeekCurrent, -1, EINVAL},
                                           SeekCase{7, 0, 3, -1, EINVAL}, SeekCase{7, 0, -1, -1, EINVAL}));

// A seek to the end reports the length, so calling it after each write shows whether the handle
// keeps up with its own changes, first from 0 to 10 and later to 101.
TEST_F(KernelTest, LengthFollowsWritesOnWritableHandles) {
    const std::string path = dir.file("file");
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 0);
    const Bytes data = patternBytes(10, 6);
    ASSERT_EQ(hostWrite(handle, data.data(), 10), 10);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 10);
    // Overwriting inside the file does not change its length.
    ASSERT_EQ(hostSeek(handle, 2, HostSeekSet), 2);
    ASSERT_EQ(hostWrite(handle, data.data(), 3), 3);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 10);
    // A write behind the end leaves a hole of zeros.
    ASSERT_EQ(hostSeek(handle, 100, HostSeekSet), 100);
    ASSERT_EQ(hostWrite(handle, data.data(), 1), 1);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 101);
    // The seek to the end has also moved the position, here to the place where the write had
    // already left it.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), 101);
    hostClose(handle);
    // Read by path after the close, so the bytes are checked independently of the handle. Byte 2
    // is the start of the overwrite and byte 50 lies in the gap from 10 to 99.
    const Bytes file = readFile(path);
    ASSERT_EQ(file.size(), 101u);
    EXPECT_EQ(file[2], data[0]);
    EXPECT_EQ(file[50], 0);
    EXPECT_EQ(file[100], data[0]);
}

// ---- Short and failed transfers ------------------------------------------------

TEST_F(KernelTest, ReadsStopOnlyAtTheEnd) {
    const struct {
        // The rows cover reads inside the file, up to its end, across it, from the end and from
        // behind it. The large ones cross offset 65536: 100 bytes from 65530 run to 65629 and must
        // still arrive in one call.
        size_t fileSize;
        int32_t at;
        int32_t count;
        int32_t expected;
    } cases[] = {
        {10, 0, 20, 10},       {10, 4, 6, 6},         {10, 4, 7, 6},        {10, 10, 1, 0},
        {10, 20, 1, 0},        {0, 0, 14, 0},         {12, 0, 14, 12},      {70000, 0, 70000, 70000},
        {70000, 0, 80000, 70000}, {70000, 65530, 100, 100}, {70000, 69990, 65536, 10}, {200000, 1, 199999, 199999},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("file");
        const Bytes content = patternBytes(c.fileSize, 7);
        ASSERT_TRUE(writeFile(path, content));
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostSeek(handle, c.at, HostSeekSet), c.at);
        // One byte more than asked for, all set to 0xEE, so there is a guard byte to check even
        // when the read fills the whole count.
        Bytes buffer(static_cast<size_t>(c.count) + 1, 0xEE);
        ASSERT_EQ(hostRead(handle, buffer.data(), c.count), c.expected) << c.fileSize << " " << c.at << " " << c.count;
        for (int32_t i = 0; i < c.expected; ++i) ASSERT_EQ(buffer[i], content[c.at + i]) << i;
        EXPECT_EQ(buffer[c.expected], 0xEE) << "a byte behind what was read was written";
        // One more byte shows where the first read left the position. After 6 bytes from 4 in a
        // 10-byte file the end is reached and the result is 0; after 100 from 65530 in 70000 bytes
        // there is more and it is 1. The cast keeps the comparison signed.
        EXPECT_EQ(hostRead(handle, buffer.data(), 1), c.at + c.expected >= static_cast<int64_t>(c.fileSize) ? 0 : 1);
        hostClose(handle);
    }
}

// Writes to /dev/full fail with ENOSPC, so the error has to reach the caller from the same
// hostWrite call, for small counts as well as for one of 100000 bytes. A count of 0 has nothing to
// store and still succeeds.
TEST_F(KernelTest, FullDeviceReportsFailedWrites) {
    const int32_t handle = hostOpen("/dev/full", HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    if (handle < 0) GTEST_SKIP() << "no /dev/full";
    const Bytes data = patternBytes(100000, 8);
    for (const int32_t count : {1, 2, 13, 100000}) {
        errno = 0;
        EXPECT_EQ(hostWrite(handle, data.data(), count), -1) << count;
        EXPECT_EQ(errno, ENOSPC) << count;
    }
    EXPECT_EQ(hostWrite(handle, data.data(), 0), 0);
    EXPECT_EQ(hostClose(handle), 0);
}

// A file-size limit cuts a write short: the count tells what the file
// received, and the next write fails.
TEST_F(KernelTest, WritesCutShortReportWhatArrived) {
    FileSizeLimitScope sizeLimit;
    ASSERT_TRUE(sizeLimit.ok());
    if (!sizeLimit.set(40)) GTEST_SKIP() << "no file-size limit";

    const struct {
        // With a limit of 40 bytes, 100 from 0 stores 40, and 10 from 35 stores 40 - 35 = 5.
        // Starting at 40 leaves no room and gives EFBIG. The last two rows fit, one of them
        // exactly, and must not be cut.
        int32_t at;
        int32_t count;
        int32_t wrote;  // what the file received; -1: nothing
        int expectedErrno;
    } cases[] = {{0, 100, 40, 0}, {35, 10, 5, 0}, {40, 1, -1, EFBIG}, {0, 40, 40, 0}, {10, 20, 20, 0}};
    const Bytes data = patternBytes(100, 12);
    for (const auto& c : cases) {
        const std::string path = dir.file("limited");
        // Each case starts without the file. In the first round there is nothing to remove, so the
        // result is not checked.
        unlink(path.c_str());
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(hostSeek(handle, c.at, HostSeekSet), c.at);
        errno = 0;
        EXPECT_EQ(hostWrite(handle, data.data(), c.count), c.wrote) << c.at << " " << c.count;
        if (c.wrote == -1) {
            EXPECT_EQ(errno, c.expectedErrno);
        }
        // The offset behind the last byte stored: 35 + 5 = 40 in the second case. When nothing was
        // stored it equals the start.
        const int32_t end = c.at + (c.wrote > 0 ? c.wrote : 0);
        // The position moves by what was stored, not by what was asked for; a failed write leaves
        // it alone.
        EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), c.wrote > 0 ? end : c.at);
        // What a read-back through the same handle sees is what arrived.
        Bytes back(100, 0xEE);
        ASSERT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
        // Reads from 0, so for a write at 35 the result is 40: 35 zeros of the hole and then the 5
        // bytes. After the failed write at 40 the file is still empty, since a seek past the end
        // does not lengthen it.
        EXPECT_EQ(hostRead(handle, back.data(), 100), c.wrote > 0 ? end : 0);
        if (c.wrote > 0) {
            EXPECT_TRUE(std::equal(back.begin() + c.at, back.begin() + end, data.begin()));
        }
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), c.wrote > 0 ? end : 0);
        EXPECT_EQ(hostClose(handle), 0);
        // The length seen through the handle and the one on disk must agree once the handle is
        // closed.
        EXPECT_EQ(readFile(path).size(), static_cast<size_t>(c.wrote > 0 ? end : 0));
    }
}

// Four bytes from INT32_MAX - 2 would end at INT32_MAX + 2. The write is refused as a whole with
// EFBIG; it does not store the two bytes that would fit.
TEST_F(KernelTest, WritesBeyondThirtyOneBitsRefused) {
    const std::string path = dir.file("file");
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(hostSeek(handle, INT32_MAX - 2, HostSeekSet), INT32_MAX - 2);
    errno = 0;
    EXPECT_EQ(hostWrite(handle, data, 4), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 0) << "nothing was written";
    // 0 because the seek to the end just before moved the position there, not because of the
    // failed write.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), 0);
    hostClose(handle);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
}

// A sparse file of `size` bytes, or false when the filesystem refuses one.
bool makeSparseFile(const std::string& path, off_t size, const Bytes& head) {
    // The head is written first and ftruncate then extends the file without writing data, so the
    // head stays and the rest reads as zeros. The size must not be below that of the head, or the
    // head would be cut.
    if (!writeFile(path, head)) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The result is kept until the descriptor is closed, so success and failure both release it.
    const bool done = ftruncate(fd, size) == 0;
    close(fd);
    return done;
}

TEST_F(KernelTest, FilesOfTwoGibibytesHaveNoLength) {
    const struct {
        // INT32_MAX is the last length a 32-bit result can hold. The two sizes from 4 GiB up would
        // look like 0 and 10 if cut to their low 32 bits, so they catch a length narrowed before
        // it is checked.
        off_t size;
        int32_t length;  // the seek to the end
    } cases[] = {{off_t{INT32_MAX}, INT32_MAX}, {off_t{INT32_MAX} + 1, -1}, {off_t{1} << 32, -1},
                 {(off_t{1} << 32) + 10, -1}};
    const Bytes head = patternBytes(16, 9);
    for (const auto& c : cases) {
        const std::string path = dir.file("big");
        if (!makeSparseFile(path, c.size, head)) GTEST_SKIP() << "no sparse file of " << c.size << " bytes";
        for (const int32_t mode : {HostOpenReadOnly, HostOpenReadWrite}) {
            const int32_t handle = hostOpen(path.c_str(), mode, HostPermitRead);
            ASSERT_GE(handle, 0) << c.size;
            errno = 0;
            EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), c.length) << c.size;
            if (c.length == -1) {
                EXPECT_EQ(errno, EOVERFLOW);
                EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), 0) << "a failed seek moved the position";
            }
            // After the largest allowed length the seek to the end succeeded and left the position
            // at INT32_MAX, so it has to go back for the head.
            ASSERT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
            // The head reads as it is; the last addressable byte ends every read.
            Bytes buffer(16);
            EXPECT_EQ(hostRead(handle, buffer.data(), 16), 16);
            EXPECT_EQ(buffer, head);
            // From INT32_MAX - 4 a read of 16 gives 4 bytes and ends at INT32_MAX. In the first
            // case that is the end of the file; in the larger ones there are more bytes, but no
            // position to reach them.
            ASSERT_EQ(hostSeek(handle, INT32_MAX - 4, HostSeekSet), INT32_MAX - 4);
            EXPECT_EQ(hostRead(handle, buffer.data(), 16), 4) << c.size;
            EXPECT_EQ(hostRead(handle, buffer.data(), 16), 0) << c.size;
            // The position is INT32_MAX now, so one step further has no 32-bit result.
            EXPECT_EQ(hostSeek(handle, 1, HostSeekCurrent), -1);
            hostClose(handle);
        }
        unlink(path.c_str());
    }
}

// ---- FIFOs and interrupted transfers ------------------------------------------

TEST_F(KernelTest, FifoHasNoLengthButSeeksWithinWhatWasRead) {
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // 40 bytes fit into an empty FIFO, so the writer can finish and close before everything has
    // been read.
    const Bytes content = patternBytes(40, 10);
    // Opening one end of a FIFO blocks until the other end is opened. The writer needs a thread of
    // its own, or the two opens would wait for each other forever.
    std::thread writer([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The empty branch merely uses the result. A short write shows up in the byte counts
        // checked by the reading side.
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        }
        close(fd);
    });
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    uint8_t probe[14];
    ASSERT_EQ(hostRead(handle, probe, 14), 14);
    EXPECT_TRUE(std::equal(probe, probe + 14, content.begin()));
    // The filter's header reads seek back to byte 2.
    EXPECT_EQ(hostSeek(handle, 2, HostSeekSet), 2);
    uint8_t byte = 0;
    // A FIFO gives its bytes once, so byte 2 cannot be fetched from it again; it has to come from
    // what the handle kept of the first 14.
    ASSERT_EQ(hostRead(handle, &byte, 1), 1);
    EXPECT_EQ(byte, content[2]);
    errno = 0;
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1);
    EXPECT_EQ(errno, ESPIPE);
    // After the join all 40 bytes are written and the writing end is closed, so the large read
    // below meets the end of the data instead of waiting.
    writer.join();
    Bytes rest(100);
    // 2 + 1: the refused seek to the end did not move the position. That leaves 40 - 3 = 37 bytes
    // for the read of 100.
    ASSERT_EQ(hostSeek(handle, 0, HostSeekCurrent), 3);
    const int32_t got = hostRead(handle, rest.data(), 100);
    ASSERT_EQ(got, 37);
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 37, content.begin() + 3));
    EXPECT_EQ(hostClose(handle), 0);
}

// Does nothing, but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a blocked read or write.
void onPoke(int) {}

// Signals without SA_RESTART interrupt the reader and the writer while the
// other side moves the bytes in small pieces.
TEST_F(KernelTest, InterruptedAndPartialTransfersAreCompleted) {
    struct sigaction action = {};
    action.sa_handler = onPoke;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction saved;
    // The handler applies to the whole process, so the previous one is saved here and put back
    // after the last case.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    const struct {
        // 300000 bytes exceed the usual 65536-byte capacity of a Linux FIFO, so neither side can
        // move them in one step and both have to wait. With 100 bytes everything fits at once.
        int32_t count;  // bytes through the FIFO
        bool kernelReads;
    } cases[] = {{100, true}, {300000, true}, {300000, false}, {100, false}};
    for (const auto& c : cases) {
        const std::string path = dir.file("fifo");
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const Bytes content = patternBytes(static_cast<size_t>(c.count), 11);
        std::atomic<bool> finished{false};
        // The thread that calls hostRead or hostWrite. The signals are aimed at it with
        // pthread_kill; one sent to the process could be delivered to the helper thread instead.
        const pthread_t kernelThread = pthread_self();
        Bytes received;
        std::thread other([&] {
            const int fd = open(path.c_str(), (c.kernelReads ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
            if (fd < 0) return;
            size_t done = 0;
            uint8_t chunk[1000];
            for (;;) {
                if (done >= content.size()) break;
                if (c.kernelReads) {
                    // Pieces of 7 to 1006 bytes, changing with the progress: 7 at 0, 14 at 7, 28
                    // at 21. The reader therefore meets short transfers of many sizes. The minimum
                    // keeps the last piece inside the content.
                    const size_t piece = std::min<size_t>(content.size() - done, 7 + done % 1000);
                    const ssize_t step = write(fd, content.data() + done, piece);
                    if (step <= 0) break;
                    done += static_cast<size_t>(step);
                } else {
                    // Asks for 1 to 997 bytes, which fits into the chunk of 1000, so the writing
                    // side finds a full FIFO with little room freed at a time.
                    const ssize_t step = read(fd, chunk, 1 + done % 997);
                    if (step <= 0) break;
                    received.insert(received.end(), chunk, chunk + step);
                    done += static_cast<size_t>(step);
                }
                // Sent after each piece, when the other thread is likely to be waiting for it. The
                // flag ends the signals once the transfer is over.
                if (!finished.load()) pthread_kill(kernelThread, SIGUSR1);
                std::this_thread::yield();
            }
            close(fd);
        });
        const int32_t handle = hostOpen(path.c_str(), c.kernelReads ? HostOpenReadOnly : HostOpenWriteOnly,
                                        HostPermitWrite);
        ASSERT_GE(handle, 0);
        Bytes buffer(content.size());
        const int32_t moved = c.kernelReads ? hostRead(handle, buffer.data(), c.count)
                                            : hostWrite(handle, content.data(), c.count);
        EXPECT_EQ(moved, c.count);
        if (c.kernelReads) {
            EXPECT_EQ(buffer, content);
        }
        // The helper may have read the flag just before this and still send one more signal, which
        // is why a complete transfer joins the thread before the close.
        finished.store(true);
        // After a complete transfer the helper leaves its loop by itself and can be joined. After
        // a partial one it may be blocked on the FIFO, and joining it with the handle still open
        // could wait forever.
        if (moved == c.count) {
            // No signal may interrupt the close: the other side stops first.
            other.join();
            EXPECT_EQ(hostClose(handle), 0);
        } else {
            hostClose(handle);  // lets the other side see the end
            other.join();
        }
        // The helper thread fills this without a lock; both branches above have joined it, so it
        // can be read here.
        if (!c.kernelReads) {
            EXPECT_EQ(received, content);
        }
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

// ---- Buffered reads against pread ---------------------------------------------

struct DifferentialCase {
    const char* name;
    size_t fileSize;
    int32_t mode;
    // Drives both the file content and the sequence of steps, so a failing case repeats with the
    // same steps when run again.
    uint32_t seed;
};

void PrintTo(const DifferentialCase& c, std::ostream* out) { *out << c.name; }

class BufferedReads : public KernelTest, public ::testing::WithParamInterface<DifferentialCase> {};

// Random seeks, reads and (on read-write handles) writes; every read must
// give what pread gives on the same file at the same position, and every
// position and length must match a model of the file.
TEST_P(BufferedReads, AgreeWithPread) {
    // Three views of one file are kept in step: the handle under test, a second descriptor and the
    // bytes in memory. A step that makes them differ stops the test with its number.
    const DifferentialCase& c = GetParam();
    const std::string path = dir.file("file");
    Bytes model = patternBytes(c.fileSize, c.seed);
    ASSERT_TRUE(writeFile(path, model));
    const int32_t handle = hostOpen(path.c_str(), c.mode, HostPermitWrite);
    ASSERT_GE(handle, 0);
    // pread takes its offset as an argument and goes through a separate descriptor, so it does not
    // disturb the handle's position. It sees a write when the data has reached the file, so
    // hostWrite may not hold bytes back.
    const int reference = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reference, 0);
    const bool writable = c.mode == HostOpenReadWrite;

    std::mt19937 random(c.seed);
    // Both bounds are included.
    auto pick = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    int64_t position = 0;
    Bytes got;
    Bytes expected;
    for (int step = 0; step < 3000; ++step) {
        const int64_t size = static_cast<int64_t>(model.size());
        // 0 to 2 seek, 3 to 7 read, 8 and 9 write. Read-only cases draw up to 7 and so never reach
        // the write branch.
        const int64_t kind = pick(0, writable ? 9 : 7);
        if (kind <= 2) {
            // Seeks: near the position, anywhere, from the end, or invalid.
            int32_t origin = static_cast<int32_t>(pick(0, 2));
            int64_t offset = 0;
            // The first three choices replace the random origin with the one their offset is meant
            // for; the last keeps it.
            switch (pick(0, 3)) {
            case 0: offset = pick(-70, 70); origin = HostSeekCurrent; break;
            case 1: offset = pick(0, size + 100); origin = HostSeekSet; break;
            case 2: offset = -pick(0, size); origin = HostSeekEnd; break;
            // Subtracts the base of the chosen origin as well, so the target is negative whatever
            // the origin: with a size of 100, seeking from the end and a draw of 5, the offset is
            // -105 and the target -5.
            default: offset = -pick(1, 100) - (origin == HostSeekSet ? 0 : origin == HostSeekEnd ? size : position);
            }
            const int64_t base = origin == HostSeekSet ? 0 : origin == HostSeekCurrent ? position : size;
            const int64_t target = base + offset;
            const int32_t result = hostSeek(handle, static_cast<int32_t>(offset), origin);
            // Not limited to the deliberately invalid seeks: from position 10 a step of -70 gives
            // -60 too. The position is not updated then, and the check at the end of the step
            // confirms that the handle's did not move either.
            if (target < 0) {
                ASSERT_EQ(result, -1) << "step " << step << " origin " << origin << " offset " << offset;
            } else {
                ASSERT_EQ(result, target) << "step " << step << " origin " << origin << " offset " << offset;
                position = target;
            }
        } else if (kind <= 7) {
            int64_t count;
            // A mix of sizes: single bytes, small reads, counts on both sides of 65536, and counts
            // up to 140000, which is more than twice that.
            switch (pick(0, 4)) {
            case 0: count = 1; break;
            case 1: count = pick(0, 40); break;
            case 2: count = pick(0, 5000); break;
            case 3: count = pick(60000, 70000); break;
            default: count = pick(0, 140000);
            }
            got.assign(static_cast<size_t>(count), 0xEE);
            const int32_t result = hostRead(handle, got.data(), static_cast<int32_t>(count));
            expected.assign(static_cast<size_t>(count), 0);
            ssize_t want = 0;
            // pread may give less than asked for, so it is repeated until the count is full or it
            // returns 0 at the end of the file.
            while (want < count) {
                const ssize_t part = pread(reference, expected.data() + want, static_cast<size_t>(count - want),
                                           static_cast<off_t>(position + want));
                ASSERT_GE(part, 0);
                if (part == 0) break;
                want += part;
            }
            ASSERT_EQ(result, want) << "step " << step << " at " << position << " count " << count;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, expected.begin())) << step;
            // The part of the buffer behind the result must still hold 0xEE. The second range is
            // there because std::equal needs one; the predicate ignores it.
            ASSERT_TRUE(std::equal(got.begin() + want, got.end(), expected.begin() + want,
                                   [](uint8_t a, uint8_t) { return a == 0xEE; }))
                << "bytes behind the read were written, step " << step;
            // What the model has left from here: at 90 of 100 bytes a read of 40 gives 10. At 150
            // the difference is -50 and the lower bound makes it 0.
            const int64_t modelled = std::max<int64_t>(0, std::min<int64_t>(count, size - position));
            ASSERT_EQ(want, modelled) << step;
            // The position may lie past the end after a seek. The minimum keeps the iterator
            // inside the model, where the range to compare is empty anyway.
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, model.begin() + std::min(position, size))) << step;
            position += want;
        } else {
            const int64_t count = pick(0, 1) == 0 ? pick(1, 30) : pick(0, 80000);
            // Seeding with the step number makes the writes differ from one another, so data left
            // over from an earlier write is noticed.
            const Bytes data = patternBytes(static_cast<size_t>(count), static_cast<uint32_t>(step));
            ASSERT_EQ(hostWrite(handle, data.data(), static_cast<int32_t>(count)), count) << step;
            // Mirrors the hole in the file: with 100 bytes, writing 20 at 130 makes the model 150
            // long, with zeros from 100 to 129.
            if (position + count > size) model.resize(static_cast<size_t>(position + count), 0);
            std::copy(data.begin(), data.end(), model.begin() + position);
            position += count;
        }
        // Asked after each kind of step, so a wrong position is reported where it arises and not
        // many steps later.
        ASSERT_EQ(hostSeek(handle, 0, HostSeekCurrent), position) << step;
    }
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), static_cast<int32_t>(model.size()));
    close(reference);
    EXPECT_EQ(hostClose(handle), 0);
    // Compares the whole file after the close, including parts that no random read happened to
    // touch.
    EXPECT_EQ(readFile(path), model);
}

// The sizes lie below, at and above 65536, and 300001 is no multiple of it, so the last stretch is
// a partial one. ReadWriteFromEmpty has no content except what its own writes add.
INSTANTIATE_TEST_SUITE_P(
    Kernel, BufferedReads,
    ::testing::Values(DifferentialCase{"Empty", 0, HostOpenReadOnly, 1},
                      DifferentialCase{"Small", 37, HostOpenReadOnly, 2},
                      DifferentialCase{"OneBuffer", 65536, HostOpenReadOnly, 3},
                      DifferentialCase{"SeveralBuffers", 300001, HostOpenReadOnly, 4},
                      DifferentialCase{"SeveralBuffersOtherSeed", 200000, HostOpenReadOnly, 5},
                      DifferentialCase{"ReadWriteSmall", 100, HostOpenReadWrite, 6},
                      DifferentialCase{"ReadWriteLarge", 250000, HostOpenReadWrite, 7},
                      DifferentialCase{"ReadWriteFromEmpty", 0, HostOpenReadWrite, 8}),
    [](const ::testing::TestParamInfo<DifferentialCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kerneltest
