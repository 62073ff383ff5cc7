// SPDX-License-Identifier: MIT
// The kernel's file operations as every platform must give them (POSIX and
// Win32 back ends alike): open modes and refusals with their errno values,
// UTF-8 names, seeks and lengths, large transfers with and without a save
// report, named system files, and files that stay usable when removed
// while open. The filter's code is linked in for the round trips.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// ---- Open modes ------------------------------------------------------------------

struct ModeCase {
    // Goes into the test's name through the generator at the instantiation below, so it must be
    // unique in the table and hold only characters googletest accepts there, such as letters and
    // digits.
    const char* name;
    // Passed to hostOpen as it stands, including values that are refused, such as 3.
    int32_t mode;
    bool existing;        // the file holds 10 pattern bytes before the open
    // Chooses which half of the test applies. When false, only expectedErrno and existing are
    // looked at, and lengthAfter, canRead and canWrite have no effect.
    bool opens;
    int expectedErrno;    // when it does not open
    int64_t lengthAfter;  // the file's length right after the open, -1: no file
    bool canRead;
    // Also decides the bytes expected in the file after the close, not only the result of
    // hostWrite.
    bool canWrite;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class PortableModes : public KernelTest, public ::testing::WithParamInterface<ModeCase> {};

// Takes one row of the table through open, length, a one-byte read, a two-byte write and close,
// then compares the file with what the row allows. A refused open ends the test early, after
// checking that the folder is as it was before.
TEST_P(PortableModes, OpenAsAsked) {
    const ModeCase& c = GetParam();
    const std::string path = dir.file("file");
    const Bytes original = patternBytes(10, 3);
    if (c.existing) {
        ASSERT_TRUE(writeFile(path, original));
    }
    // Cleared so that a value left by an earlier call cannot pass for the reason of this refusal.
    errno = 0;
    const int32_t handle = hostOpen(path.c_str(), c.mode, HostPermitWrite | HostPermitRead);
    // Copied at once, because the checks and file helpers below may change errno before it is
    // compared.
    const int openErrno = errno;
    if (!c.opens) {
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(openErrno, c.expectedErrno);
        // Works in both directions: for ReadMissing there must still be no file, and for
        // AccessThree the file written above must still be there.
        EXPECT_EQ(fileExists(path), c.existing) << "a refused open created or removed the file";
        return;
    }
    ASSERT_GE(handle, 0) << "errno " << openErrno;
    // The length is read through a separate open before anything is written, so a truncation has
    // to have happened in hostOpen itself: 10 bytes become 0 for CreateForWritingTruncates and
    // stay 10 for WriteExistingKeepsTheRest.
    EXPECT_EQ(readFile(path).size(), static_cast<size_t>(c.lengthAfter));
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), c.lengthAfter);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    uint8_t byte = 0;
    errno = 0;
    const int32_t read = hostRead(handle, &byte, 1);
    if (c.canRead) {
        // An empty file gives 0, the end of the file, which must stay distinct from the -1 of a
        // handle that may not read.
        EXPECT_EQ(read, c.lengthAfter > 0 ? 1 : 0);
        if (c.lengthAfter > 0) {
            EXPECT_EQ(byte, original[0]);
        }
    } else {
        EXPECT_EQ(read, -1);
        EXPECT_EQ(errno, EBADF);
    }
    // A successful read has moved the position to 1. Without this seek the two bytes would land at
    // offsets 1 and 2 instead of over the start.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    const uint8_t written[2] = {0xA5, 0x5A};
    errno = 0;
    const int32_t wrote = hostWrite(handle, written, 2);
    if (c.canWrite) {
        EXPECT_EQ(wrote, 2);
    } else {
        EXPECT_EQ(wrote, -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(hostClose(handle), 0);
    // What reached the file: the two bytes over the start, the rest kept.
    Bytes expected = c.lengthAfter > 0 ? original : Bytes();
    if (c.canWrite) {
        // A truncated or new file has no bytes to overwrite, so the expectation grows to 2 first.
        // For ReadWriteExisting the size is already 10, and bytes 2 to 9 stay those of the
        // original.
        if (expected.size() < 2) expected.resize(2);
        expected[0] = 0xA5;
        expected[1] = 0x5A;
    }
    // Read only after hostClose, so bytes that a handle holds back until it closes are counted
    // too.
    EXPECT_EQ(readFile(path), expected);
}

// The rule behind the rows: HostOpenCreate truncates an existing file only together with write
// access, and with read access alone it keeps the bytes. An access value of 3 or an unknown bit
// gives EINVAL, and the refusal must come before a file is created, as UnknownModeBitWithCreate
// shows.
const ModeCase kModeCases[] = {
    {"ReadExisting", HostOpenReadOnly, true, true, 0, 10, true, false},
    {"ReadMissing", HostOpenReadOnly, false, false, ENOENT, -1, false, false},
    {"WriteExistingKeepsTheRest", HostOpenWriteOnly, true, true, 0, 10, false, true},
    {"WriteMissing", HostOpenWriteOnly, false, false, ENOENT, -1, false, false},
    {"ReadWriteExisting", HostOpenReadWrite, true, true, 0, 10, true, true},
    {"CreateForReadingKeepsTheFile", HostOpenReadOnly | HostOpenCreate, true, true, 0, 10, true, false},
    {"CreateForReadingMakesAnEmptyFile", HostOpenReadOnly | HostOpenCreate, false, true, 0, 0, true, false},
    {"CreateForWritingTruncates", HostOpenWriteOnly | HostOpenCreate, true, true, 0, 0, false, true},
    {"CreateForWritingMakesTheFile", HostOpenWriteOnly | HostOpenCreate, false, true, 0, 0, false, true},
    {"CreateReadWriteTruncates", HostOpenReadWrite | HostOpenCreate, true, true, 0, 0, true, true},
    {"AccessThree", 3, true, false, EINVAL, -1, false, false},
    {"UnknownModeBit", HostOpenReadOnly | 0x200, true, false, EINVAL, -1, false, false},
    {"UnknownModeBitWithCreate", HostOpenWriteOnly | HostOpenCreate | 0x10, false, false, EINVAL, -1, false, false},
};

INSTANTIATE_TEST_SUITE_P(Kernel, PortableModes, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The same reason must come back two ways, through errno and through kernelLastErrno. A folder
// gives EISDIR for reading as well, where plain open(2) on POSIX would succeed with O_RDONLY, so
// the kernel has to check for it.
TEST_F(KernelTest, FoldersAndMissingFoldersAreRefusedWithTheirReason) {
    const std::string folder = dir.file("folder");
    std::error_code failed;
    // u8path keeps the name UTF-8 on Windows, where a path built from a plain string would be read
    // in the system's code page. The error_code overload reports failure without throwing.
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder), failed));
    const struct {
        std::string path;
        int32_t mode;
        int expected;
    } cases[] = {
        {folder, HostOpenReadOnly, EISDIR},
        {folder, HostOpenWriteOnly, EISDIR},
        {folder, HostOpenReadWrite | HostOpenCreate, EISDIR},
        {dir.file("no-folder/file"), HostOpenReadOnly, ENOENT},
        {dir.file("no-folder/file"), HostOpenWriteOnly | HostOpenCreate, ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(hostOpen(c.path.c_str(), c.mode, HostPermitWrite), -1) << c.path << " mode " << c.mode;
        EXPECT_EQ(kernelLastErrno(), c.expected) << c.path << " mode " << c.mode;
        EXPECT_EQ(errno, c.expected) << c.path << " mode " << c.mode;
    }
    // Creating a file must not create the folders above it.
    EXPECT_FALSE(fileExists(dir.file("no-folder")));
}

// Names that Windows maps onto devices (CON, NUL, COM1...) with any
// extension: on Windows no open reaches a device through them (a save to
// "nul.wbmp" would say saved and write nothing), and nothing is created;
// on POSIX they are ordinary names. Names that only look like them are
// files everywhere.
TEST_F(KernelTest, DeviceNamesOpenNoDevice) {
    const char* const reserved[] = {
        "CON", "PRN", "AUX", "NUL", "nul.wbmp", "Aux.wbmp", "AUX.txt", "con.tar.gz", "NUL .wbmp", "prn ",
        "COM0", "COM1", "com1.wbmp", "COM9.txt", "LPT0", "LPT1", "lpt5.wbmp", "LPT9", "CONIN$", "conout$.txt",
        "COM\xC2\xB9", "com\xC2\xB2.wbmp", "LPT\xC2\xB3", "lpt\xC2\xB9.txt", "COM1:", "nul:stream",
    };
    const char* const ordinary[] = {"console.wbmp", "com.wbmp", "COMA", "lpt.txt", "LPTX.wbmp", "nul-file.wbmp",
                                    "AUXILIARY", "CON0.txt", "COM\xC2\xB4", "xnul.wbmp"};
    for (const char* name : reserved) {
        const std::string path = dir.file(name);
        for (const int32_t mode : {int32_t{HostOpenWriteOnly | HostOpenCreate}, int32_t{HostOpenReadOnly},
                                   int32_t{HostOpenReadWrite}}) {
            errno = 0;
            const int32_t handle = hostOpen(path.c_str(), mode, HostPermitWrite);
#ifdef _WIN32
            EXPECT_EQ(handle, -1) << name << " mode " << mode;
            EXPECT_EQ(kernelLastErrno(), EINVAL) << name << " mode " << mode;
            if (handle >= 0) hostClose(handle);
#else
            EXPECT_GE(handle, 0) << name << " mode " << mode;
            if (handle >= 0) EXPECT_EQ(hostClose(handle), 0);
#endif
        }
#ifdef _WIN32
        EXPECT_FALSE(fileExists(path)) << name;
        // Without a folder in front too, as a user types it.
        EXPECT_EQ(hostOpen(name, HostOpenWriteOnly | HostOpenCreate, HostPermitWrite), -1) << name;
#endif
    }
    for (const char* name : ordinary) {
        const std::string path = dir.file(name);
        const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0) << name;
        EXPECT_EQ(hostWrite(handle, "ok", 2), 2) << name;
        EXPECT_EQ(hostClose(handle), 0);
        EXPECT_EQ(readFile(path), Bytes({'o', 'k'})) << name;
    }
}

#ifdef _WIN32
// A path that leads to something other than a disk file (a named pipe) is
// refused after the open, before a byte moves.
TEST_F(KernelTest, PathToAPipeIsRefused) {
    const std::wstring pipeName = L"\\\\.\\pipe\\wbmp-kernel-test-" + std::to_wstring(GetCurrentProcessId());
    const std::string path = std::filesystem::path(pipeName).u8string();
    for (const int32_t mode : {int32_t{HostOpenReadOnly}, int32_t{HostOpenWriteOnly | HostOpenCreate}}) {
        // A fresh end for each open to connect to.
        HANDLE server =
            CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no named pipe";
        errno = 0;
        const int32_t handle = hostOpen(path.c_str(), mode, HostPermitWrite);
        EXPECT_EQ(handle, -1) << mode;
        EXPECT_EQ(kernelLastErrno(), EINVAL) << mode;
        if (handle >= 0) hostClose(handle);
        CloseHandle(server);
    }
}
#endif

// Whether the file is marked read-only: no write permission bits (POSIX),
// the read-only attribute (Windows).
bool markedReadOnly(const std::string& path) {
#ifdef _WIN32
    // INVALID_FILE_ATTRIBUTES has every bit set, the read-only bit among them, so without the
    // first comparison a missing file would count as read-only.
    const DWORD attributes = GetFileAttributesW(std::filesystem::u8path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
#else
    struct stat status;
    // 0222 covers the write bits of owner, group and others: a mode of 0444 leaves 0 and counts as
    // read-only, while 0644 leaves 0200 and does not. A file that cannot be examined gives false.
    return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) == 0;
#endif
}

// Whether this process is refused writing a file marked read-only: not as
// root on POSIX, nor under a Windows layer that runs as root.
bool readOnlyIsEnforced(const std::string& markedPath) {
#ifdef _WIN32
    // Tries the write access itself instead of asking about rights. OPEN_EXISTING neither creates
    // nor truncates, so the bytes the caller compares later are untouched.
    HANDLE handle = CreateFileW(std::filesystem::u8path(markedPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    CloseHandle(handle);
    return false;
#else
    (void)markedPath;
    // Root passes over the permission bits on POSIX, so an open for writing would succeed there
    // whatever the mode says.
    return geteuid() != 0;
#endif
}

TEST_F(KernelTest, FileCreatedWithoutWritePermissionIsReadOnly) {
    const std::string path = dir.file("read-only");
    // HostPermitWrite is left out, so the new file must end up read-only although this very handle
    // is open for writing.
    const int32_t handle = hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitRead);
    ASSERT_GE(handle, 0);
    // The handle that created it writes it.
    EXPECT_EQ(hostWrite(handle, "abc", 3), 3);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(path), (Bytes{'a', 'b', 'c'}));
    EXPECT_TRUE(markedReadOnly(path));

    // Write permission leaves a new file writable; an existing file keeps
    // its own permission whatever a save over it asks for.
    for (int32_t permission : {int32_t{HostPermitWrite}, int32_t{HostPermitRead}}) {
        // The permission's number is part of the name, so the two passes work on different files:
        // the first creates a new one, the second saves over one that already exists.
        const std::string other = dir.file("writable-" + std::to_string(permission));
        if (permission == HostPermitRead) {
            ASSERT_TRUE(writeFile(other, {1, 2, 3, 4}));
        }
        const int32_t made = hostOpen(other.c_str(), HostOpenWriteOnly | HostOpenCreate, permission);
        ASSERT_GE(made, 0);
        EXPECT_EQ(hostClose(made), 0);
        EXPECT_FALSE(markedReadOnly(other)) << "permission " << permission;
        // In the second pass the four bytes must be gone while the file stays writable: a save
        // replaces the content, not the permission.
        EXPECT_TRUE(readFile(other).empty()) << "permission " << permission;
    }

    if (readOnlyIsEnforced(path)) {
        errno = 0;
        int32_t refused = hostOpen(path.c_str(), HostOpenWriteOnly, HostPermitWrite);
        EXPECT_EQ(refused, -1);
        EXPECT_EQ(errno, EACCES);
        // Reached only when the check above has failed. The handle is closed so that it does not
        // stay open through the steps that follow.
        if (refused >= 0) hostClose(refused);
        // A save over it, which would truncate first, is refused too, and the bytes stay.
        errno = 0;
        refused = hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
        EXPECT_EQ(refused, -1);
        EXPECT_EQ(errno, EACCES);
        if (refused >= 0) hostClose(refused);
        // Shows that the refusal came before any truncation; an open that truncated first and
        // failed afterwards would leave an empty file.
        EXPECT_EQ(readFile(path), (Bytes{'a', 'b', 'c'}));
    } else {
        printf("note: this process writes read-only files anyway (root); their refusal is not checked\n");
    }
    std::error_code ignored;
    // DeleteFileW on Windows refuses a file with the read-only attribute, so the owner gets write
    // permission back before the test ends. A failure here is ignored, since no check depends on
    // it.
    std::filesystem::permissions(std::filesystem::u8path(path), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
}

// ---- Names ---------------------------------------------------------------------

// The names in the folder, as UTF-8.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code failed;
    // With an error_code the iterator of a folder that cannot be opened equals the end iterator,
    // so the result is then an empty list and not an exception.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder), failed)) {
        // u8string gives a std::string up to C++17; from C++20 on it gives std::u8string, which
        // this push_back would not take.
        names.push_back(entry.path().filename().u8string());
    }
    // The order of a directory iteration is unspecified, so callers compare sorted lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(KernelTest, Utf8NamesReachTheFileSystemUnchanged) {
    const char* const names[] = {
        "plain.wbmp",
        "\xc3\xbc\x6d\x6c\x61\x75\x74.wbmp",                  // two-byte sequences
        "\xd0\xb6\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c.wbmp",      // Cyrillic
        "\xe5\x90\x8d\xe5\x89\x8d.wbmp",                      // three-byte sequences
        "\xf0\x9f\x96\xbc picture.wbmp",                      // beyond 16 bits: a surrogate pair in UTF-16
    };
    std::vector<std::string> expected;
    // Raised for each name, so the files differ in content and reading back another name's file
    // would not pass.
    uint32_t seed = 10;
    for (const char* name : names) {
        const std::string path = dir.file(name);
        const Bytes content = patternBytes(100, seed++);
        const int32_t handle = hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
        ASSERT_GE(handle, 0) << name << ": errno " << errno;
        EXPECT_EQ(hostWrite(handle, content.data(), 100), 100);
        EXPECT_EQ(hostClose(handle), 0);
        // Reads the file by a route other than hostRead, so a name that was changed the same way
        // in both hostOpen calls would still be noticed.
        EXPECT_EQ(readFile(path), content) << name;
        // And back through the kernel, by the same name.
        const int32_t again = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(again, 0) << name;
        Bytes back(100);
        EXPECT_EQ(hostRead(again, back.data(), 100), 100);
        EXPECT_EQ(back, content) << name;
        EXPECT_EQ(hostClose(again), 0);
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    // The whole listing must match, which shows that the names are stored byte for byte and that
    // no extra file appeared beside them.
    EXPECT_EQ(namesIn(dir.path()), expected);
}

TEST_F(KernelTest, NamesThatAreNotUtf8FailWithoutAFile) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX names are bytes: every one of these is a valid name here";
#else
    const char* const names[] = {
        "\xff.wbmp",              // never in UTF-8
        "a\xc3.wbmp",             // a sequence cut short
        "\xc0\xaf.wbmp",          // an overlong form of '/'
        "\xed\xa0\x80.wbmp",      // a surrogate, encoded
        "\xf4\x90\x80\x80.wbmp",  // beyond U+10FFFF
    };
    for (const char* name : names) {
        const std::string path = dir.file(name);
        // The creating modes matter most: replacing the bad bytes with a substitute character
        // would give a valid name and leave a file under it.
        for (int32_t mode : {int32_t{HostOpenReadOnly}, int32_t{HostOpenWriteOnly | HostOpenCreate},
                             int32_t{HostOpenReadWrite | HostOpenCreate}}) {
            errno = 0;
            EXPECT_EQ(hostOpen(path.c_str(), mode, HostPermitWrite), -1) << "mode " << mode;
            EXPECT_EQ(kernelLastErrno(), EILSEQ) << "mode " << mode;
            EXPECT_EQ(errno, EILSEQ) << "mode " << mode;
        }
    }
    // Covers the whole folder, because a file made under a replaced name could not be found by
    // looking for the name that was asked for.
    EXPECT_TRUE(namesIn(dir.path()).empty()) << "a lossy name was created";
#endif
}

// ---- Positions and transfers ---------------------------------------------------

TEST_F(KernelTest, SeeksAndLengthsFollowTheHandlesWrites) {
    const std::string path = dir.file("positions");
    const Bytes content = patternBytes(100, 7);
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadWrite | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostWrite(handle, content.data(), 100), 100);
    // The length has to include the 100 bytes just written through this handle, whether or not
    // they have reached the file yet.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 100);
    EXPECT_EQ(hostSeek(handle, 10, HostSeekSet), 10);
    uint8_t five[5];
    EXPECT_EQ(hostRead(handle, five, 5), 5);
    EXPECT_EQ(Bytes(five, five + 5), Bytes(content.begin() + 10, content.begin() + 15));
    // The read ended at 15, so -5 leads to 10. The position is the one the caller sees; a handle
    // that has read ahead into a buffer must not count from the end of that buffer.
    EXPECT_EQ(hostSeek(handle, -5, HostSeekCurrent), 10);
    EXPECT_EQ(hostSeek(handle, -1, HostSeekEnd), 99);
    errno = 0;
    // From 99 this would lead to -1, before the start of the file, so it is refused with EINVAL
    // and the position stays at 99.
    EXPECT_EQ(hostSeek(handle, -100, HostSeekCurrent), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), 99) << "a failed seek moved the position";
    errno = 0;
    // 7 is none of the three origins, so the call must be refused and not treated as one of them.
    EXPECT_EQ(hostSeek(handle, 0, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    // At the end a read gives nothing; a write beyond it leaves zeros between.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 100);
    EXPECT_EQ(hostRead(handle, five, 5), 0);
    // Seeking past the end is allowed and adds nothing by itself. The write that follows puts one
    // byte at offset 200, which makes the length 201.
    EXPECT_EQ(hostSeek(handle, 200, HostSeekSet), 200);
    EXPECT_EQ(hostWrite(handle, "z", 1), 1);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 201);
    // Reads at the end of the file, across the written byte.
    EXPECT_EQ(hostSeek(handle, 198, HostSeekSet), 198);
    // Five bytes are wanted but only offsets 198, 199 and 200 exist, so the read is short: two
    // zeros of the gap and the 'z'.
    EXPECT_EQ(hostRead(handle, five, 5), 3);
    EXPECT_EQ(Bytes(five, five + 3), (Bytes{0, 0, 'z'}));
    EXPECT_EQ(hostClose(handle), 0);
    Bytes expected = content;
    // Offsets 100 to 199 are the gap, filled with zeros; the 'z' then follows at offset 200.
    expected.resize(200, 0);
    expected.push_back('z');
    EXPECT_EQ(readFile(path), expected);
}

// Writes `data` in pieces of the given sizes, round robin.
void writePieces(int32_t handle, const Bytes& data, const std::vector<int32_t>& sizes) {
    size_t done = 0;
    for (size_t i = 0; done < data.size(); ++i) {
        // The last piece is cut to what is left, so the sizes need not add up to the length of the
        // data.
        const int32_t size = static_cast<int32_t>(std::min<size_t>(sizes[i % sizes.size()], data.size() - done));
        // A failed ASSERT leaves only this helper, not the test that called it; the caller's later
        // comparison of the file then fails as well. ASSERT also requires the helper to return
        // void.
        ASSERT_EQ(hostWrite(handle, data.data() + done, size), size) << "at " << done;
        done += static_cast<size_t>(size);
    }
}

// The parameter says whether the save runs between kernelBeginWriteReport and
// kernelEndWriteReport.
class LargeTransfers : public KernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeTransfers, ArriveWholeInAnyPieces) {
    const bool reported = GetParam();
    const std::string path = dir.file("large");
    // Beyond the read buffer and the write pieces, not a multiple of either.
    const Bytes data = patternBytes((size_t{3} << 20) + 7, 11);
    // Started before the open, so that the handle belongs to the report from its first byte.
    if (reported) kernelBeginWriteReport();
    const int32_t handle = hostOpen(path.c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    // One round of the sizes is 1418221 bytes. Two rounds leave 309293 of the 3145735, and in the
    // third the 300000 is cut to the last 239648. Tiny pieces thus come right before and after
    // large ones, and boundaries fall at odd offsets.
    writePieces(handle, data, {1, 13, 4096, 65535, 300000, 1 << 20});
    // Must come before the end of the report, which gives EBUSY while a handle opened inside it is
    // still open.
    EXPECT_EQ(hostClose(handle), 0);
    if (reported) {
        EXPECT_EQ(kernelEndWriteReport(), 0);
    }
    EXPECT_EQ(readFile(path), data);

    const int32_t reader = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(reader, 0);
    Bytes back(data.size());
    const int32_t sizes[] = {1, 7, 65536, 100000, 2 << 20, 5};
    size_t done = 0;
    for (size_t i = 0; done < back.size(); ++i) {
        // The 6 is the number of entries in sizes and has to change with it. The first round reads
        // 2262701 bytes; in the second the 2 << 20 is cut to the last 717490.
        const int32_t want = static_cast<int32_t>(std::min<size_t>(sizes[i % 6], back.size() - done));
        const int32_t got = hostRead(reader, back.data() + done, want);
        // Every read here asks for no more than is left, so a short result is a failure even when
        // the request is larger than the read buffer.
        ASSERT_EQ(got, want) << "at " << done;
        done += static_cast<size_t>(got);
    }
    uint8_t beyond;
    // With all the data read, one more byte gives 0, the end of the file, and not an error.
    EXPECT_EQ(hostRead(reader, &beyond, 1), 0);
    EXPECT_EQ(hostClose(reader), 0);
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Kernel, LargeTransfers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Turns the bool into a readable test name; googletest would
                             // otherwise number the two cases.
                             return std::string(info.param ? "InsideASaveReport" : "WithoutAReport");
                         });

TEST_F(KernelTest, SaveReportTellsAboutAHandleLeftOpen) {
    kernelBeginWriteReport();
    const int32_t handle = hostOpen(dir.file("open").c_str(), HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(hostWrite(handle, "abc", 3), 3);
    // The handle has not been closed yet, so the report cannot vouch for its bytes and says EBUSY,
    // although the write itself succeeded.
    EXPECT_EQ(kernelEndWriteReport(), EBUSY);
    // Closed after its bracket: the bytes still arrive, and the next bracket is clean.
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(dir.file("open")), (Bytes{'a', 'b', 'c'}));
    // An empty bracket must give 0: neither the EBUSY nor the handle closed in between may carry
    // over into it.
    kernelBeginWriteReport();
    EXPECT_EQ(kernelEndWriteReport(), 0);
}

TEST_F(KernelTest, RemovedWhileOpenTheFileStaysReadable) {
    const std::string path = dir.file("removed");
    const Bytes content = patternBytes(200000, 5);
    ASSERT_TRUE(writeFile(path, content));
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    std::error_code failed;
    // On POSIX the bytes live on until the last descriptor closes. Windows allows the removal only
    // if the handle was opened with FILE_SHARE_DELETE, so this line depends on how hostOpen shares
    // the file.
    EXPECT_TRUE(std::filesystem::remove(std::filesystem::u8path(path), failed)) << failed.message();
    Bytes back(content.size());
    // Nothing was read before the removal, so these 200000 bytes have to come from the file that
    // no longer has a name.
    EXPECT_EQ(hostRead(handle, back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, content);
    EXPECT_EQ(hostClose(handle), 0);
}

// ---- A named file of the system ---------------------------------------------------

// A file of the system opened for reading and writing and moved to `at`,
// named for the kernel; the file is closed by closeNative.
#ifdef _WIN32
struct NativeFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool open(const std::string& path, int64_t at) {
        // Sharing for both reading and writing is needed because the test opens the same path a
        // second time for writing, and reads it, while this handle is still open.
        handle = CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        LARGE_INTEGER distance;
        distance.QuadPart = at;
        return handle != INVALID_HANDLE_VALUE && SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN);
    }
    int32_t name(char* text) { return kernelNameHandle(handle, text); }
    int64_t where() {
        LARGE_INTEGER none;
        none.QuadPart = 0;
        LARGE_INTEGER reached;
        // A move by 0 from the current position changes nothing and reports where the file stands.
        return SetFilePointerEx(handle, none, &reached, FILE_CURRENT) ? reached.QuadPart : -1;
    }
    ~NativeFile() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
#else
struct NativeFile {
    int fd = -1;
    bool open(const std::string& path, int64_t at) {
        // The :: is needed because the member named open hides the system's function inside this
        // struct.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && lseek(fd, static_cast<off_t>(at), SEEK_SET) == at;
    }
    int32_t name(char* text) { return kernelNameDescriptor(fd, text); }
    // A duplicate made with dup shares this offset, so it shows how far a write through the name
    // has moved the file.
    int64_t where() { return lseek(fd, 0, SEEK_CUR); }
    ~NativeFile() {
        if (fd >= 0) close(fd);
    }
};
#endif

// One file of 50 bytes is named twice: standing at 20 for reading, then through a second open
// standing at 45 for writing. Positions of a handle count from where the file stood, and neither
// use may truncate it.
TEST_F(KernelTest, NamedSystemFileReadsFromWhereItStoodAndWritesWhereItStands) {
    const std::string path = dir.file("named");
    const Bytes content = patternBytes(50, 9);
    ASSERT_TRUE(writeFile(path, content));
    NativeFile native;
    ASSERT_TRUE(native.open(path, 20));
    char name[KernelNameBytes];
    ASSERT_EQ(native.name(name), ResultOk);

    const int32_t reader = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(reader, 0);
    // 50 bytes less the 20 in front of the file's position leave 30.
    EXPECT_EQ(hostSeek(reader, 0, HostSeekEnd), 30) << "the length counts from where the file stood";
    EXPECT_EQ(hostSeek(reader, 0, HostSeekSet), 0);
    Bytes back(40);
    // 40 bytes are wanted and 30 are there; the buffer is then cut to 30 for the comparison.
    EXPECT_EQ(hostRead(reader, back.data(), 40), 30);
    back.resize(30);
    EXPECT_EQ(back, Bytes(content.begin() + 20, content.end()));
    EXPECT_EQ(hostClose(reader), 0);

    // A writer of the name writes from where the file stands now.
    NativeFile again;
    // A separate open has its own position, so standing at 45 here does not disturb the first file
    // at 20.
    ASSERT_TRUE(again.open(path, 45));
    char second[KernelNameBytes];
    ASSERT_EQ(again.name(second), ResultOk);
    // On a path this mode would empty the file. On a name it must keep the 45 bytes in front of
    // the position.
    const int32_t writer = hostOpen(second, HostOpenWriteOnly | HostOpenCreate, HostPermitWrite);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(hostWrite(writer, "0123456789", 10), 10);
    EXPECT_EQ(hostClose(writer), 0);
    // 45 plus 10 written bytes. The caller's own handle has moved along, so whatever it writes
    // next would follow the kernel's bytes.
    EXPECT_EQ(again.where(), 55);
    Bytes expected(content.begin(), content.begin() + 45);
    for (char c : std::string("0123456789")) expected.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(readFile(path), expected) << "a named file was truncated or written elsewhere";

    EXPECT_EQ(kernelForgetName(name), ResultOk);
    EXPECT_EQ(kernelForgetName(second), ResultOk);
    errno = 0;
    // The system file is still open at this point, so it is the forgetting of the name alone that
    // makes the open fail.
    EXPECT_EQ(hostOpen(name, HostOpenReadOnly, HostPermitRead), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A pipe holding `bytes` whose writing end is closed: its reading end, named
// for the kernel. The reading end is closed with the pipe.
#ifdef _WIN32
struct NativePipe {
    HANDLE reading = INVALID_HANDLE_VALUE;
    bool fill(const Bytes& bytes) {
        HANDLE writing = INVALID_HANDLE_VALUE;
        if (!CreatePipe(&reading, &writing, nullptr, 0)) return false;
        DWORD put = 0;
        // The content is written before anyone reads, so it has to fit into the pipe's buffer; a
        // larger write would wait for a reader that never comes.
        const bool written = WriteFile(writing, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                             put == bytes.size();
        // With the last writing end closed, a reader gets the end of the pipe after the bytes.
        // Otherwise it would wait for more.
        CloseHandle(writing);
        return written;
    }
    int32_t name(char* text) { return kernelNameHandle(reading, text); }
    ~NativePipe() {
        if (reading != INVALID_HANDLE_VALUE) CloseHandle(reading);
    }
};
#else
struct NativePipe {
    int reading = -1;
    bool fill(const Bytes& bytes) {
        int ends[2];
        if (pipe(ends) != 0) return false;
        // Stored before the write, so the destructor closes the reading end even when fill fails.
        reading = ends[0];
        // A blocking write larger than the pipe can hold would never return, since nothing reads
        // until fill is done. The 3000 bytes of the test fit.
        const bool written = write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        // Closed whether or not the write succeeded: a writing end left open would keep the reader
        // from ever seeing the end.
        close(ends[1]);
        return written;
    }
    int32_t name(char* text) { return kernelNameDescriptor(reading, text); }
    ~NativePipe() {
        if (reading >= 0) close(reading);
    }
};
#endif

TEST_F(KernelTest, NamedPipeIsReadAsAStreamToItsEnd) {
    const Bytes content = patternBytes(3000, 13);
    NativePipe pipe;
    ASSERT_TRUE(pipe.fill(content));
    char name[KernelNameBytes];
    ASSERT_EQ(pipe.name(name), ResultOk);
    const int32_t handle = hostOpen(name, HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    // A pipe has no end to seek to.
    errno = 0;
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1);
    EXPECT_EQ(errno, ESPIPE);
    Bytes back(content.size());
    EXPECT_EQ(hostRead(handle, back.data(), 10), 10);
    // Back within what was read and buffered, then on to the end.
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    // Includes the 10 bytes read before the seek. The pipe itself can give them only once, so they
    // have to come from the handle's buffer.
    EXPECT_EQ(hostRead(handle, back.data(), 1000), 1000);
    // 5000 bytes are wanted, but after the first 1000 only 2000 of the 3000 are left, so the short
    // count marks the end of the stream.
    EXPECT_EQ(hostRead(handle, back.data() + 1000, 5000), 2000);
    EXPECT_EQ(back, content);
    uint8_t beyond;
    EXPECT_EQ(hostRead(handle, &beyond, 1), 0) << "the end of a pipe whose writer left";
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(kernelForgetName(name), ResultOk);
}

// ---- Through the filter ------------------------------------------------------------

TEST_F(KernelTest, FilterSavesAndLoadsUnderAUtf8Name) {
    const std::string path = dir.file("\xc3\xa9t\xc3\xa9 \xe5\x9b\xbe.wbmp");
    const uint32_t width = 37;
    const int32_t height = 9;
    // Rounds up to whole bytes: 37 pixels at one bit each take (37 + 7) / 8 = 5 bytes, which is 40
    // bits, so the last 3 bits of a row are padding.
    const size_t rowBytes = (width + 7) / 8;
    const Bytes rows = patternBytes(rowBytes * height, 21);
    KernelBitmap bitmap;
    ASSERT_EQ(kernelBitmapInit(&bitmap, width, height, 1), ResultOk);
    // Copied row by row through kernelBitmapRow, so the test does not depend on how far apart the
    // bitmap keeps its rows or in which order.
    for (int32_t row = 0; row < height; ++row) memcpy(kernelBitmapRow(&bitmap, row), &rows[row * rowBytes], rowBytes);
    SaveRequest save;
    kernelPrepareSaveRequest(&save, path.c_str(), &bitmap);
    kernelBeginWriteReport();
    EXPECT_EQ(fltSave(&save), ResultOk);
    // Besides the result of fltSave, this shows that the filter closed the handle it opened; one
    // left open would give EBUSY.
    EXPECT_EQ(kernelEndWriteReport(), 0);
    kernelBitmapRelease(&bitmap);

    // The bytes on disk: the header as the filter writes it, and the rows.
    const Bytes file = readFile(path);
    // With no row bytes given, the helper yields the header alone. Its size is then the offset at
    // which the pixel rows begin.
    const Bytes header = wbmpFile(width, height, {}, 2);
    // 9 rows of 5 bytes make 45 bytes after the header, with no further padding between or behind
    // the rows.
    ASSERT_EQ(file.size(), header.size() + rows.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + header.size()), header);

    // fltInfo is given an open handle and not a path, so the test opens the file itself and closes
    // it afterwards.
    const int32_t handle = hostOpen(path.c_str(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    EXPECT_EQ(fltInfo(&query), ResultOk);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, static_cast<uint32_t>(height));

    KernelBitmap loaded;
    // The bitmap for the load takes its size from the query, so fltInfo has to run and be checked
    // before this.
    ASSERT_EQ(kernelBitmapInit(&loaded, info.width, static_cast<int32_t>(info.height), 1), ResultOk);
    LoadRequest load;
    kernelPrepareLoadRequest(&load, path.c_str(), &loaded);
    EXPECT_EQ(fltLoad(&load), ResultOk);
    // Every pixel the same; the padding bits of each row are the saver's.
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* got = kernelBitmapRow(&loaded, row);
        for (uint32_t x = 0; x < width; ++x) {
            // The leftmost pixel is the highest bit: x = 0 gives 0x80 in byte 0, and x = 36, the
            // last one, gives 0x08 in byte 4. The bits 0x07 of that byte are never compared.
            const uint8_t mask = static_cast<uint8_t>(0x80u >> (x % 8));
            ASSERT_EQ(got[x / 8] & mask, rows[row * rowBytes + x / 8] & mask) << "row " << row << " x " << x;
        }
    }
    kernelBitmapRelease(&loaded);
}

}  // namespace
}  // namespace kerneltest
