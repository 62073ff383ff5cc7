// SPDX-License-Identifier: MIT
// Small helpers for the kernel's tests: a private temporary folder per
// test, whole-file reads and writes with plain POSIX calls (the C runtime's
// wide-name calls on Windows), a file-size limit for a scope (POSIX), and a
// check that a test left no handle open and no block allocated. Names are
// UTF-8, as the kernel takes them.
#ifndef WBMP_KERNEL_TESTS_FILES_H
#define WBMP_KERNEL_TESTS_FILES_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostKernel.h"
#include "WbmpKernel.h"

namespace kerneltest {

using Bytes = std::vector<uint8_t>;

// A folder of its own, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::error_code failed;
        const std::filesystem::path base = std::filesystem::temp_directory_path(failed);  // TMPDIR or the default
        if (failed) return;
#ifdef _WIN32
        // A fresh name of random digits; create_directory refuses one that exists.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate = base / ("wbmpkernel." + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, failed)) path_ = candidate.u8string();
        }
        for (char& c : path_) {
            if (c == '\\') c = '/';
        }
#else
        std::string pattern = (base / "wbmpkernel.XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) path_ = name.data();
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

#ifdef _WIN32
inline bool writeFile(const std::string& path, const Bytes& bytes) {
    FILE* file = _wfopen(std::filesystem::u8path(path).c_str(), L"wb");
    if (file == nullptr) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

inline Bytes readFile(const std::string& path) {
    Bytes bytes;
    FILE* file = _wfopen(std::filesystem::u8path(path).c_str(), L"rb");
    if (file == nullptr) return bytes;
    uint8_t chunk[4096];
    size_t step;
    while ((step = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + step);
    fclose(file);
    return bytes;
}

inline bool fileExists(const std::string& path) {
    std::error_code failed;
    return std::filesystem::exists(std::filesystem::u8path(path), failed);
}
#else
inline bool writeFile(const std::string& path, const Bytes& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t step = write(fd, bytes.data() + done, bytes.size() - done);
        if (step <= 0) break;
        done += static_cast<size_t>(step);
    }
    close(fd);
    return done == bytes.size();
}

inline Bytes readFile(const std::string& path) {
    Bytes bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t step = read(fd, chunk, sizeof chunk);
        if (step <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + step);
    }
    close(fd);
    return bytes;
}

inline bool fileExists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}
#endif

// A WBMP file of width x height with the given rows behind the header; the
// width and the height each take at least `minimumGroups` bytes (2 gives
// the header as the filter writes it).
inline Bytes wbmpFile(uint32_t width, uint32_t height, const Bytes& rows, size_t minimumGroups = 1) {
    Bytes file = {0, 0};
    for (uint32_t value : {width, height}) {
        Bytes groups;
        do {
            groups.insert(groups.begin(), static_cast<uint8_t>(value & 0x7F));
            value >>= 7;
        } while (value != 0 || groups.size() < minimumGroups);
        for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
        file.insert(file.end(), groups.begin(), groups.end());
    }
    file.insert(file.end(), rows.begin(), rows.end());
    return file;
}

// Deterministic pseudo-random bytes.
inline Bytes patternBytes(size_t count, uint32_t seed) {
    Bytes bytes(count);
    uint32_t state = seed * 2654435761u + 1u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

#ifndef _WIN32
// For writes beyond the file-size limit: while it lives SIGXFSZ is ignored,
// so that such a write fails with EFBIG instead of ending the program; set()
// lowers the limit, lift() and the end of the scope put back the limit as
// it was, and the end of the scope the signal's handling too.
class FileSizeLimitScope {
public:
    FileSizeLimitScope() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        signalSaved_ = sigaction(SIGXFSZ, &ignore, &savedSignal_) == 0;
        limitSaved_ = getrlimit(RLIMIT_FSIZE, &savedLimit_) == 0;
    }
    ~FileSizeLimitScope() {
        lift();
        if (signalSaved_) sigaction(SIGXFSZ, &savedSignal_, nullptr);
    }
    FileSizeLimitScope(const FileSizeLimitScope&) = delete;
    FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

    // Both the signal's handling and the limit were saved.
    bool ok() const { return signalSaved_ && limitSaved_; }
    // Files may grow to `bytes`; false when the system does not allow that limit.
    bool set(rlim_t bytes) {
        struct rlimit limit = savedLimit_;
        limit.rlim_cur = bytes;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    void lift() {
        if (limitSaved_) setrlimit(RLIMIT_FSIZE, &savedLimit_);
    }

private:
    struct sigaction savedSignal_ = {};
    struct rlimit savedLimit_ = {};
    bool signalSaved_ = false;
    bool limitSaved_ = false;
};
#endif

// Base for tests that must leave every handle closed and every block freed.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        handlesAtStart = kernelOpenHandleCount();
        blocksAtStart = kernelLiveBlockCount();
    }
    void TearDown() override {
        EXPECT_EQ(kernelOpenHandleCount(), handlesAtStart) << "a handle was left open";
        EXPECT_EQ(kernelLiveBlockCount(), blocksAtStart) << "a block was left allocated";
    }

    TempDir dir;
    int32_t handlesAtStart = 0;
    int64_t blocksAtStart = 0;
};

}  // namespace kerneltest

#endif
