#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "Messages.h"

namespace wbmptool {

namespace {

const char kStandardOutput[] = "/dev/stdout";

std::string uniqueSuffix() {
    // Names are tried with O_EXCL, so a clash only costs another try.
    static std::atomic<unsigned long> counter{0};
    thread_local std::mt19937_64 generator(
        std::random_device{}() ^ static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const unsigned long long value = generator() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    unsigned long long rest = value;
    for (int i = 0; i < 8; ++i) {
        suffix += digits[rest % 62];
        rest /= 62;
    }
    return suffix;
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::createTemporary(std::string& error) {
    finalPath_ = target_;
    struct stat info;
    if (lstat(target_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // Replace the file the link points to, not the link itself.
        char resolved[PATH_MAX];
        if (realpath(target_.c_str(), resolved) != nullptr) finalPath_ = resolved;
    }
    if (target_ == "-") {
        direct_ = true;
        writePath_ = kStandardOutput;
        return true;
    }
    if (stat(finalPath_.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            error = "cannot create the file: " + systemError(EISDIR);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            direct_ = true;
            writePath_ = finalPath_;
            return true;
        }
        keepMode_ = true;
        keptMode_ = info.st_mode & 07777;
    }
    const size_t slash = finalPath_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : finalPath_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? finalPath_ : finalPath_.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = folder + "." + name + "." + uniqueSuffix();
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            writePath_ = candidate;
            temporary_ = true;
            return true;
        }
        if (errno != EEXIST) {
            error = "cannot create the file: " + systemError(errno);
            return false;
        }
    }
    error = "cannot create the file: no free temporary name beside it";
    return false;
}

bool OutputFile::prepareNamed(std::string& error) {
    return createTemporary(error);
}

bool OutputFile::openStream(std::string& error) {
    if (!createTemporary(error)) return false;
    if (direct_ && target_ == "-") {
        stream_ = stdout;
        return true;
    }
    stream_ = std::fopen(writePath_.c_str(), direct_ ? "wb" : "r+b");
    if (stream_ == nullptr) {
        error = "cannot create the file: " + systemError(errno);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (stream_ != nullptr) {
        FILE* stream = stream_;
        stream_ = nullptr;
        bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
        int savedErrno = ok ? 0 : errno;
        if (ok && temporary_ && fsync(fileno(stream)) != 0) {
            ok = false;
            savedErrno = errno;
        }
        if (stream != stdout) {
            if (std::fclose(stream) != 0 && ok) {
                ok = false;
                savedErrno = errno;
            }
        }
        if (!ok) {
            error = "cannot write the file: " + systemError(savedErrno);
            discard();
            return false;
        }
    } else if (temporary_) {
        // Written by name by someone else, and closed: sync it here.
        const int fd = open(writePath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            error = "cannot write the file: " + systemError(errno);
            if (fd >= 0) close(fd);
            discard();
            return false;
        }
        close(fd);
    }
    if (!temporary_) return true;
    if (keepMode_ && chmod(writePath_.c_str(), keptMode_) != 0) {
        error = "cannot set the file's permissions: " + systemError(errno);
        discard();
        return false;
    }
    if (rename(writePath_.c_str(), finalPath_.c_str()) != 0) {
        error = "cannot replace the file: " + systemError(errno);
        discard();
        return false;
    }
    temporary_ = false;
    return true;
}

void OutputFile::discard() {
    if (stream_ != nullptr) {
        if (stream_ != stdout) std::fclose(stream_);
        stream_ = nullptr;
    }
    if (temporary_) {
        unlink(writePath_.c_str());
        temporary_ = false;
    }
}

}  // namespace wbmptool
