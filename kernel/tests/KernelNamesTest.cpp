// SPDX-License-Identifier: MIT
// Names for descriptors: hostOpen of a kernel name works on a duplicate of
// the host's descriptor, writes from where it stands, never creates,
// truncates or reopens, and a name beginning with 0x01 never reaches the
// file system. With the filter: a save into a pipe and a load from a file
// at an offset, through names.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KernelTestFiles.h"
#include "WbmpKernelFiles.h"

namespace kerneltest {
namespace {

// A name for a descriptor, forgotten at the end; the descriptor stays the
// test's to close.
class DescriptorName {
public:
    explicit DescriptorName(int fd) { result_ = kernelNameDescriptor(fd, name_); }
    ~DescriptorName() {
        if (result_ == ResultOk) kernelForgetName(name_);
    }
    DescriptorName(const DescriptorName&) = delete;
    DescriptorName& operator=(const DescriptorName&) = delete;
    bool ok() const { return result_ == ResultOk; }
    const char* name() const { return name_; }

private:
    char name_[KernelNameBytes] = {};
    int32_t result_ = ErrorBadFormat;
};

// Closes a descriptor at the end of a scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

Bytes bytesOf(const char* text) { return Bytes(text, text + strlen(text)); }

int32_t writeAll(int32_t handle, const Bytes& bytes) {
    return hostWrite(handle, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Everything a pipe's read end gives until the end (all writers closed).
Bytes drain(int fd) {
    Bytes bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

const int32_t kSaveMode = HostOpenReadWrite | HostOpenCreate;  // how the filter opens a save

TEST_F(KernelTest, NamesAreFreshAndMarked) {
    char first[KernelNameBytes], second[KernelNameBytes];
    ASSERT_EQ(kernelNameDescriptor(1, first), ResultOk);
    ASSERT_EQ(kernelNameDescriptor(1, second), ResultOk);
    EXPECT_EQ(first[0], '\x01');
    EXPECT_EQ(strncmp(first + 1, "wbmp-kernel:", 12), 0) << first + 1;
    EXPECT_LT(strlen(first), size_t{KernelNameBytes});
    EXPECT_STRNE(first, second);
    EXPECT_EQ(kernelForgetName(first), ResultOk);
    EXPECT_EQ(kernelForgetName(first), ErrorBadFormat) << "forgotten twice";
    EXPECT_EQ(kernelForgetName(second), ResultOk);
    EXPECT_EQ(kernelNameDescriptor(-1, first), ErrorBadFormat);
    EXPECT_EQ(kernelNameDescriptor(1, nullptr), ErrorBadFormat);
    EXPECT_EQ(kernelForgetName(nullptr), ErrorBadFormat);
}

// Every kind of name carries a token of 32 hex digits (128 bits), fresh for
// each name: names made one after the other share no counting part, so one
// name tells nothing of the next.
TEST_F(KernelTest, NamesCarryUnpredictableTokens) {
    const uint8_t bytes[1] = {0};
    std::vector<std::string> names;
    std::vector<std::string> tokens;
    for (int i = 0; i < 30; ++i) {
        char name[KernelNameBytes];
        const int32_t made = i % 3 == 0   ? kernelNameDescriptor(1, name)
                             : i % 3 == 1 ? kernelNameMemory(bytes, 1, name)
                                          : kernelNameMemorySink(name);
        ASSERT_EQ(made, ResultOk);
        names.push_back(name);
        const std::string text(name);
        const size_t dash = text.rfind('-');
        ASSERT_NE(dash, std::string::npos) << text.substr(1);
        const std::string token = text.substr(dash + 1);
        EXPECT_EQ(token.size(), 32u) << text.substr(1);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << text.substr(1);
        tokens.push_back(token);
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        // Tokens in a row agree in few leading digits (a counter would agree in nearly all).
        size_t same = 0;
        while (same < tokens[i].size() && tokens[i][same] == tokens[i - 1][same]) ++same;
        EXPECT_LT(same, 8u) << tokens[i - 1] << " then " << tokens[i];
    }
    for (const std::string& name : names) EXPECT_EQ(kernelForgetName(name.c_str()), ResultOk);
}

TEST_F(KernelTest, PipeWrittenThroughANameEndsWhenTheWriterCloses) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Descriptor reader(ends[0]), writer(ends[1]);
    const Bytes image = patternBytes(3000, 7);
    {
        DescriptorName name(writer.fd);
        ASSERT_TRUE(name.ok());
        const int32_t handle = hostOpen(name.name(), kSaveMode, HostPermitWrite);
        ASSERT_GE(handle, 0) << strerror(errno);
        // The current position is the only place a pipe can seek to.
        EXPECT_EQ(hostSeek(handle, 0, HostSeekCurrent), 0);
        EXPECT_EQ(writeAll(handle, Bytes(image.begin(), image.begin() + 1000)), 1000);
        EXPECT_EQ(writeAll(handle, Bytes(image.begin() + 1000, image.end())), 2000);
        EXPECT_EQ(hostSeek(handle, 3000, HostSeekSet), 3000);
        errno = 0;
        EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), -1);
        EXPECT_EQ(errno, ESPIPE);
        errno = 0;
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1);
        EXPECT_EQ(errno, ESPIPE);
        EXPECT_EQ(hostClose(handle), 0);
    }
    close(writer.fd);
    writer.fd = -1;
    // A handle that reopened the pipe for reading and writing would keep it
    // open; the drain would then never see the end.
    EXPECT_EQ(drain(reader.fd), image);
}

TEST_F(KernelTest, PipeReadThroughANameSeeksOnlyWithinWhatItRead) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Descriptor reader(ends[0]), writer(ends[1]);
    const Bytes bytes = patternBytes(100, 3);
    ASSERT_EQ(write(writer.fd, bytes.data(), bytes.size()), 100);
    close(writer.fd);
    writer.fd = -1;
    DescriptorName name(reader.fd);
    ASSERT_TRUE(name.ok());
    const int32_t handle = hostOpen(name.name(), HostOpenReadOnly, HostPermitRead);
    ASSERT_GE(handle, 0);
    uint8_t got[100] = {};
    EXPECT_EQ(hostRead(handle, got, 10), 10);
    EXPECT_EQ(hostSeek(handle, 2, HostSeekSet), 2) << "within what was read";
    EXPECT_EQ(hostRead(handle, got, 98), 98);
    EXPECT_EQ(Bytes(got, got + 98), Bytes(bytes.begin() + 2, bytes.end()));
    EXPECT_EQ(hostRead(handle, got, 1), 0) << "the end of the pipe";
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), -1);
    EXPECT_EQ(hostClose(handle), 0);
}

// Regular files written through a name: where the bytes land and what
// stays, for the ways a shell hands a descriptor over.
struct WriteCase {
    const char* name;
    int flags;         // for open(2) of the host's descriptor
    off_t standsAt;    // where the host's descriptor stands when named
    const char* before;
    const char* written;
    const char* after;
    off_t standsAfter;  // where the host's descriptor stands afterwards
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class NamedWrites : public KernelTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(NamedWrites, GoFromWhereTheDescriptorStands) {
    const WriteCase& c = GetParam();
    const std::string path = dir.file("out");
    ASSERT_TRUE(writeFile(path, bytesOf(c.before)));
    Descriptor host(open(path.c_str(), c.flags | O_CLOEXEC));
    ASSERT_GE(host.fd, 0);
    ASSERT_EQ(lseek(host.fd, c.standsAt, SEEK_SET), c.standsAt);
    DescriptorName name(host.fd);
    ASSERT_TRUE(name.ok());
    // A save asks for creation; a name never truncates.
    const int32_t handle = hostOpen(name.name(), kSaveMode, HostPermitWrite);
    ASSERT_GE(handle, 0) << strerror(errno);
    const Bytes written = bytesOf(c.written);
    EXPECT_EQ(writeAll(handle, written), static_cast<int32_t>(written.size()));
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(path), bytesOf(c.after));
    EXPECT_EQ(lseek(host.fd, 0, SEEK_CUR), c.standsAfter) << "the offset is the host's too";
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, NamedWrites,
    ::testing::Values(WriteCase{"AtTheStart", O_WRONLY, 0, "0123456789", "ab", "ab23456789", 2},
                      WriteCase{"AtAnOffset", O_RDWR, 4, "0123456789", "xy", "0123xy6789", 6},
                      WriteCase{"AtTheEnd", O_WRONLY, 10, "0123456789", "xy", "0123456789xy", 12},
                      WriteCase{"AppendsWhereverItStands", O_WRONLY | O_APPEND, 3, "HEAD", "IMG", "HEADIMG", 7},
                      WriteCase{"NothingWrittenKeepsTheFile", O_RDWR, 0, "0123456789", "", "0123456789", 0}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(KernelTest, NamedFileSeeksAndRewritesFromItsBase) {
    const std::string path = dir.file("out");
    ASSERT_TRUE(writeFile(path, bytesOf("HEADER:")));
    Descriptor host(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(lseek(host.fd, 7, SEEK_SET), 7);
    DescriptorName name(host.fd);
    const int32_t handle = hostOpen(name.name(), kSaveMode, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(writeAll(handle, bytesOf("abcdef")), 6);
    // Back to position 1 of the handle, which is offset 8 of the file.
    EXPECT_EQ(hostSeek(handle, 1, HostSeekSet), 1);
    EXPECT_EQ(writeAll(handle, bytesOf("XY")), 2);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 6);
    EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
    uint8_t got[6] = {};
    EXPECT_EQ(hostRead(handle, got, 6), 6);
    EXPECT_EQ(Bytes(got, got + 6), bytesOf("aXYdef"));
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(path), bytesOf("HEADER:aXYdef"));
}

TEST_F(KernelTest, RegularFileReadThroughANameFromItsOffset) {
    const std::string path = dir.file("in");
    const Bytes bytes = patternBytes(200000, 11);  // more than one read buffer
    ASSERT_TRUE(writeFile(path, bytes));
    Descriptor host(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(lseek(host.fd, 3, SEEK_SET), 3);
    DescriptorName name(host.fd);
    ASSERT_TRUE(name.ok());
    for (int32_t mode : {int32_t{HostOpenReadOnly}, int32_t{HostOpenReadWrite}}) {
        const int32_t handle = hostOpen(name.name(), mode, HostPermitRead);
        ASSERT_GE(handle, 0) << mode;
        EXPECT_EQ(hostSeek(handle, 0, HostSeekEnd), 200000 - 3);
        EXPECT_EQ(hostSeek(handle, 100, HostSeekSet), 100);
        Bytes got(199897);
        EXPECT_EQ(hostRead(handle, got.data(), 199897), 199897);
        EXPECT_EQ(got, Bytes(bytes.begin() + 103, bytes.end()));
        EXPECT_EQ(hostSeek(handle, 0, HostSeekSet), 0);
        uint8_t first = 0;
        EXPECT_EQ(hostRead(handle, &first, 1), 1);
        EXPECT_EQ(first, bytes[3]);
        EXPECT_EQ(hostClose(handle), 0);
    }
    EXPECT_EQ(lseek(host.fd, 0, SEEK_CUR), 3) << "reads must not move the host's descriptor";
}

TEST_F(KernelTest, NamedDescriptorKeepsItsAccess) {
    const std::string path = dir.file("in");
    ASSERT_TRUE(writeFile(path, bytesOf("0123")));
    Descriptor host(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    DescriptorName name(host.fd);
    const int32_t handle = hostOpen(name.name(), kSaveMode, HostPermitWrite);
    ASSERT_GE(handle, 0);
    errno = 0;
    EXPECT_EQ(writeAll(handle, bytesOf("ab")), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(path), bytesOf("0123"));
}

TEST_F(KernelTest, HandleOutlivesTheNameAndTheHostsDescriptor) {
    const std::string path = dir.file("out");
    Descriptor host(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    char name[KernelNameBytes];
    ASSERT_EQ(kernelNameDescriptor(host.fd, name), ResultOk);
    const int32_t handle = hostOpen(name, kSaveMode, HostPermitWrite);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kernelForgetName(name), ResultOk);
    close(host.fd);
    host.fd = -1;
    EXPECT_EQ(writeAll(handle, bytesOf("kept")), 4);
    EXPECT_EQ(hostClose(handle), 0);
    EXPECT_EQ(readFile(path), bytesOf("kept"));
    errno = 0;
    EXPECT_EQ(hostOpen(name, HostOpenReadOnly, HostPermitRead), -1) << "forgotten";
    EXPECT_EQ(errno, ENOENT);
}

// Restores the current folder at the end of a scope.
struct InFolder {
    int saved;
    explicit InFolder(const std::string& path) : saved(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path;
    }
    ~InFolder() {
        if (saved >= 0 && fchdir(saved) != 0) ADD_FAILURE() << "cannot go back";
        if (saved >= 0) close(saved);
    }
};

TEST_F(KernelTest, KernelNamesNeverReachTheFileSystem) {
    char forgotten[KernelNameBytes];
    ASSERT_EQ(kernelNameDescriptor(1, forgotten), ResultOk);
    ASSERT_EQ(kernelForgetName(forgotten), ResultOk);
    InFolder inside(dir.path());
    // A file that carries a kernel name's exact bytes must not be opened.
    const std::string unknown = std::string("\x01") + "wbmp-kernel:fd-999999999";
    ASSERT_TRUE(writeFile(unknown, bytesOf("on disk")));
    ASSERT_TRUE(writeFile(forgotten, bytesOf("on disk")));
    const std::string others[] = {unknown, forgotten, std::string("\x01") + "anything", "\x01"};
    for (const std::string& name : others) {
        for (int32_t mode : {int32_t{HostOpenReadOnly}, int32_t{HostOpenReadWrite}, kSaveMode,
                             int32_t{HostOpenWriteOnly | HostOpenCreate}}) {
            errno = 0;
            EXPECT_EQ(hostOpen(name.c_str(), mode, HostPermitWrite), -1) << name.c_str() + 1 << " mode " << mode;
            EXPECT_EQ(errno, ENOENT) << name.c_str() + 1;
        }
    }
    EXPECT_FALSE(fileExists("\x01")) << "created on disk";
    EXPECT_FALSE(fileExists(std::string("\x01") + "anything")) << "created on disk";
    EXPECT_EQ(readFile(unknown), bytesOf("on disk")) << "truncated on disk";
}

// The forms that return a KernelName give what the old forms write into
// their buffer: a name that opens, ResultOk; and for a refusal its result
// with an empty text.
TEST_F(KernelTest, NamesReturnedByValueOpenLikeTheWrittenOnes) {
    const Bytes bytes = bytesOf("in memory");
    const std::string path = dir.path() + "/named";
    ASSERT_TRUE(writeFile(path, bytesOf("on disk")));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        const char* what;
        KernelName name;
        const char* kind;
        Bytes content;
    } cases[] = {{"descriptor", kernelDescriptorName(fd), "fd-", bytesOf("on disk")},
                 {"memory", kernelMemoryName(bytes.data(), bytes.size()), "mem-", bytes},
                 {"sink", kernelMemorySinkName(), "sink-", Bytes{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.name.result, ResultOk);
        EXPECT_EQ(std::string(c.name.text).find(std::string("\x01wbmp-kernel:") + c.kind), 0u);
        EXPECT_LT(strlen(c.name.text), static_cast<size_t>(KernelNameBytes));
        const int32_t handle = hostOpen(c.name.text, HostOpenReadOnly, HostPermitRead);
        ASSERT_GE(handle, 0);
        uint8_t read[32];
        EXPECT_EQ(hostRead(handle, read, sizeof read), static_cast<int32_t>(c.content.size()));
        EXPECT_EQ(Bytes(read, read + c.content.size()), c.content);
        hostClose(handle);
        EXPECT_EQ(kernelForgetName(c.name.text), ResultOk);
    }
    close(fd);

    const KernelName refused[] = {kernelDescriptorName(-1), kernelMemoryName(nullptr, 5)};
    for (const KernelName& name : refused) {
        EXPECT_EQ(name.result, ErrorBadFormat);
        EXPECT_STREQ(name.text, "");
    }
}

}  // namespace
}  // namespace kerneltest
