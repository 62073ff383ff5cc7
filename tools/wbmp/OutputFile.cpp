// SPDX-License-Identifier: MIT
#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "HostInterface.h"
#include "Messages.h"
#include "Signals.h"
#include "WbmpKernelFiles.h"

namespace wbmptool {

namespace {

// Shared by temporaryName, which builds names from it, and isTemporaryName, which open uses to
// refuse such names as outputs; the two must agree.
const char kTemporaryPrefix[] = ".wbmp-save.";
const long kProcSuperMagic = 0x9fa0;
// Bounds the loop in open: hops 0 to 39 may each follow a link, and a link still found at hop 40
// ends in ELOOP, so a cycle of links terminates.
const int kMaxLinks = 40;

pid_t processId() {
    static const pid_t pid = getpid();  // the tool never forks
    return pid;
}

std::string randomToken() {
    // Names are created with O_EXCL, so a clash only costs another try.
    static std::atomic<unsigned long> counter{0};
    thread_local std::mt19937_64 generator(
        std::random_device{}() ^ static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The counter differs for each call and the multiplier is odd, so two threads whose generators
    // yield the same number still end up with different values here. The first call adds nothing,
    // as its counter is 0.
    unsigned long long rest = generator() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string token;
    // Writes the number in base 62, lowest digit first. 62^8 is about 2.2e14, far below 2^64, so
    // all eight characters vary.
    for (int i = 0; i < 8; ++i) {
        token += digits[rest % 62];
        rest /= 62;
    }
    return token;
}

// ".wbmp-save.PID.RANDOM.NAME", NAME cut so that the whole fits NAME_MAX.
std::string temporaryName(const std::string& finalName) {
    std::string name = kTemporaryPrefix + std::to_string(processId()) + "." + randomToken() + ".";
    // With PID 1234 the front part takes 11 + 4 + 1 + 8 + 1 = 25 bytes, which leaves 230 of a
    // NAME_MAX of 255 for the final name. The cut counts bytes, not characters.
    const size_t room = NAME_MAX > name.size() ? NAME_MAX - name.size() : 0;
    name += finalName.substr(0, room);
    return name;
}

bool isTemporaryName(const std::string& name) {
    // sizeof counts the terminating NUL, hence the - 1. The PID is not looked at, so leftovers of
    // other runs match too; a name shorter than the prefix compares unequal.
    return name.compare(0, sizeof kTemporaryPrefix - 1, kTemporaryPrefix) == 0;
}

// Unset, empty and exactly "0" leave the choice to createTemporary, which tries an unnamed file
// first; any other value, even "no", forces named files.
bool namedTemporariesForced() {
    const char* value = std::getenv("WBMP_NAMED_TEMPORARIES");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The umask is read once and kept, so a later change goes unnoticed. 022 stands in when /proc
// cannot be read or its status has no such line.
mode_t processUmask() {
    static std::once_flag once;
    static mode_t mask = 022;
    std::call_once(once, []() {
        // Read it without changing it: umask(2) would, for every thread.
        FILE* status = std::fopen("/proc/self/status", "re");
        if (status != nullptr) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    // The field is octal: "0027" gives 027, and finishWriting then makes a new
                    // file 0666 & ~027 = 0640.
                    mask = static_cast<mode_t>(value & 0777);
                    break;
                }
            }
            std::fclose(status);
        }
    });
    return mask;
}

// Splits at the last slash: "a/b/c" gives "a/b" and "c", "/x" gives "/" and "x", "x" gives an
// empty folder and "x". "dir/" gives an empty name, which open refuses as a directory.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Builds text for messages, not a path to open, so nothing is normalised: "a" and "../b" give
// "a/../b". An absolute path replaces the base.
std::string joinShown(const std::string& base, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    if (base.empty() || base == ".") return path.empty() ? "." : path;
    if (path.empty() || path == ".") return base;
    return base + (base.back() == '/' ? "" : "/") + path;
}

}  // namespace

int streamDescriptorOf(const std::string& path) {
    if (path == "-") return STDOUT_FILENO;
    // Compare without repeated slashes and "." steps.
    std::string clean;
    // A run of slashes becomes one, and a "." step after it is skipped along with its slash:
    // "/dev/./fd//1" becomes "/dev/fd/1". A ".." step is kept, so a path that uses one to reach
    // these names is not recognised here.
    for (size_t i = 0; i < path.size();) {
        if (path[i] == '/') {
            while (i < path.size() && path[i] == '/') ++i;
            if (path.compare(i, 2, "./") == 0 || path.compare(i, std::string::npos, ".") == 0) {
                ++i;
                continue;
            }
            clean += '/';
        } else {
            clean += path[i++];
        }
    }
    if (clean == "/dev/stdin") return STDIN_FILENO;
    if (clean == "/dev/stdout") return STDOUT_FILENO;
    if (clean == "/dev/stderr") return STDERR_FILENO;
    if (clean.compare(0, 5, "/dev/") != 0 && clean.compare(0, 6, "/proc/") != 0) return -1;
    const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                    "/proc/" + std::to_string(processId()) + "/fd/"};
    for (const std::string& prefix : prefixes) {
        if (clean.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = clean.substr(prefix.size());
        // Nine digits at most keep atoi within an int (999999999 fits). Signs, blanks and deeper
        // paths such as "/dev/fd/3/x" are refused by the digit test. Returning at once is enough,
        // since no two prefixes can match the same path.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        // Whether this descriptor is open is not checked here; openStreamDescriptor finds out
        // through F_GETFL.
        return std::atoi(digits.c_str());
    }
    return -1;
}

namespace {

// Best effort: no failure is reported, and an attribute that cannot be read or set is passed over.
// Both descriptors must be open, so openExistingTarget calls this before it closes the old file.
void copyExtendedAttributes(int from, int to) {
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    // The first call asked for the size, this one fetches the list. If the list grew in between,
    // the call fails and no attribute is copied.
    size = flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
        const char* name = names.data() + at;
        // The list is a row of NUL-terminated names: with "user.a" and "user.b" the position goes
        // from 0 to 7 to 14, where the loop ends.
        at += std::strlen(name) + 1;
        // A file capability means nothing on an image; never hand one on.
        if (std::strcmp(name, "security.capability") == 0) continue;
        const ssize_t length = fgetxattr(from, name, nullptr, 0);
        if (length < 0) continue;
        value.resize(static_cast<size_t>(length));
        const ssize_t got = fgetxattr(from, name, value.data(), value.size());
        if (got < 0) continue;
        // Where the file system or the user's rights do not allow it, the
        // attribute is left out, as cp -a does.
        fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0);
    }
}

std::string folderCause(const std::string& folder, int error) {
    return "its folder " + quotedName(folder) + " does not allow new files: " + systemError(error);
}

}  // namespace

void InputFiles::add(const std::string& path) {
    struct stat info;
    // stat follows links, so the entry is the file itself. For "-" the file behind standard input
    // is recorded, which catches an input given by redirection.
    const int looked = path == "-" ? fstat(STDIN_FILENO, &info) : stat(path.c_str(), &info);
    // emplace keeps an existing entry, so a file given twice under different names is reported by
    // the first one.
    if (looked == 0) entries_.emplace(std::make_pair(info.st_dev, info.st_ino), path);
}

// The pointer leads into the map: it stays valid while this object lives, also when more inputs
// are added.
const std::string* InputFiles::find(dev_t device, ino_t inode) const {
    auto found = entries_.find(std::make_pair(device, inode));
    return found != entries_.end() ? &found->second : nullptr;
}

OutputFile::OutputFile(std::string target, SavePlan plan) : target_(std::move(target)), plan_(std::move(plan)) {}

// An output dropped without commit leaves no temporary file behind; after a commit discard has
// nothing left to do.
OutputFile::~OutputFile() {
    discard();
}

// Compares device and inode, not names, so a hard link or a link to an input is caught as well.
// The names decide just the wording: the same text as the target, or another name for the same
// file. Without a list of inputs the check passes.
bool OutputFile::checkNotAnInput(const struct stat& info, std::string& error) const {
    if (plan_.inputs == nullptr) return true;
    const std::string* input = plan_.inputs->find(info.st_dev, info.st_ino);
    if (input == nullptr) return true;
    error = *input == target_ ? std::string("is also the input; choose another output")
                              : "is the same file as the input " + *input + "; choose another output";
    return false;
}

bool OutputFile::openStreamDescriptor(int descriptor, std::string& error) {
    // Fails when the descriptor is not open, for example for /dev/fd/9 when nothing was passed
    // there.
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        error = "cannot write the file: " + systemError(errno);
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        error = "cannot write the file: it is open for reading only";
        return false;
    }
    // The copy gets a number of 3 or more, so it cannot take the place of a standard stream that
    // is closed. It shares the file position with the original, and discard closes the copy alone.
    fd_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
        error = "cannot write the file: " + systemError(errno);
        return false;
    }
    struct stat info;
    // On a clash with an input fd_ stays set while kind_ is still None; discard closes it later.
    if (fstat(fd_, &info) == 0 && !checkNotAnInput(info, error)) return false;
    kind_ = Kind::Stream;
    return true;
}

bool OutputFile::openSpecialFile(int folder, const std::string& name, mode_t type, std::string& error) {
    // Write only: a FIFO opened for reading too would be its own reader and
    // never see the real reader leave. Without a reader yet, wait for one as
    // a shell's redirection does.
    const int flags = O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    // O_NONBLOCK turns the wait for a FIFO's reader into ENXIO, which lets the plan decide between
    // waiting and failing.
    int fd = openat(folder, name.c_str(), flags | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO && S_ISFIFO(type)) {
        if (!plan_.waitForReader) {
            error = "cannot write the file: it is a FIFO without a reader";
            return false;
        }
        // Without O_NONBLOCK this open blocks until a reader arrives.
        fd = openat(folder, name.c_str(), flags);
    }
    if (fd < 0) {
        error = "cannot write the file: " + systemError(errno);
        return false;
    }
    struct stat info;
    // The type came from an earlier lookup by name; another kind of file may have taken the name
    // since.
    if (fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != type) {
        close(fd);
        error = "the file changed while it was opened";
        return false;
    }
    const int status = fcntl(fd, F_GETFL);
    // The flag was needed for opening alone. Left on, a full pipe would make writes fail with
    // EAGAIN instead of waiting.
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // Stored before the check, so that discard closes it if the check fails.
    fd_ = fd;
    if (!checkNotAnInput(info, error)) return false;
    kind_ = Kind::Stream;
    return true;
}

// Prepares to replace a regular file. The descriptor opened here takes no bytes: it proves the
// right to write, pins down which file is meant, and supplies the mode, ids and extended
// attributes for the new file.
bool OutputFile::openExistingTarget(const struct stat& found, std::string& error) {
    // Opening it for writing (no truncation) applies the system's rules as
    // cp does: no write permission, no replacement (root excepted).
    const int fd = openat(folderFd_, name_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? std::string("the file changed while it was opened")
                               : "cannot write the file: " + systemError(errno);
        return false;
    }
    struct stat info;
    // Device and inode must be those that open saw, or the checks and attributes would concern a
    // different file.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != found.st_dev ||
        info.st_ino != found.st_ino) {
        close(fd);
        error = "the file changed while it was opened";
        return false;
    }
    if (!checkNotAnInput(info, error)) {
        close(fd);
        return false;
    }
    const struct stat* folder = folderInfo();
    // In a sticky folder the kernel lets a file's owner, the folder's owner or root rename over
    // it. Testing the rule here gives the refusal before the conversion instead of at install.
    if (folder != nullptr && (folder->st_mode & S_ISVTX) != 0 && geteuid() != 0 && folder->st_uid != geteuid() &&
        info.st_uid != geteuid()) {
        close(fd);
        error = "cannot replace the file: it belongs to another user, and its folder " + quotedName(folderShown_) +
                " lets only a file's owner replace it";
        return false;
    }
    // Set before createTemporary, whose messages say "replace" or "create" by this flag;
    // finishWriting later applies the three saved values.
    hasTarget_ = true;
    targetMode_ = info.st_mode & 07777;
    targetUid_ = info.st_uid;
    targetGid_ = info.st_gid;
    const bool created = createTemporary(error);
    if (created) copyExtendedAttributes(fd, tmpFd_);
    close(fd);
    return created;
}

// Leaves the new file in tmpFd_. An empty tmpName_ means that it is unnamed, and install reads
// that to choose its way. The mode stays 0600 until finishWriting, so others cannot read a
// half-written file.
bool OutputFile::createTemporary(std::string& error) {
    if (!namedTemporariesForced()) {
        // An unnamed file vanishes when its last descriptor closes, so it needs no entry in the
        // signal table. O_EXCL is left out on purpose of the later linkat: with it the file could
        // not be given a name.
        tmpFd_ = openat(folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (tmpFd_ >= 0) return true;
        // These three codes are how a file system or kernel without O_TMPFILE answers, and lead on
        // to a named file. Others, such as EACCES or ENOSPC, would hit a named file too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            const int cause = errno;
            error = (hasTarget_ ? "cannot replace the file: " : "cannot create the file: ") +
                    creationCause(cause);
            return false;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(name_);
        SaveSection section;
        // Entered before the file exists, so there is no moment at which a signal could leave a
        // file that the table does not know.
        const int slot = registerTemporary(folderFd_, name.c_str());
        const int fd = openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tmpFd_ = fd;
            tmpName_ = name;
            tmpSlot_ = slot;
            return true;
        }
        // Saved first, because the calls that follow may change errno.
        const int cause = errno;
        // On EEXIST the name belongs to someone else's file, so the entry must go before the
        // handler could remove that file.
        unregisterTemporary(slot);
        if (cause == EEXIST) continue;
        error = (hasTarget_ ? "cannot replace the file: " : "cannot create the file: ") +
                creationCause(cause);
        return false;
    }
    error = "cannot create the file: no free temporary name beside it";
    return false;
}

// Takes errno as an argument because the fstat here may overwrite it. Permission errors and a
// read-only file system are blamed on the folder; anything else, such as a full disk, is given as
// the system words it.
std::string OutputFile::creationCause(int cause) {
    // A folder removed while the tool works in it takes no new file either.
    struct stat folder;
    if (folderFd_ >= 0 && fstat(folderFd_, &folder) == 0 && folder.st_nlink == 0)
        return "its folder " + quotedName(folderShown_) + " was removed";
    if (cause == EACCES || cause == EPERM || cause == EROFS) return folderCause(folderShown_, cause);
    return systemError(cause);
}

// Sorts the target into one of two kinds: a stream, written in place through fd_, or a
// replacement, written to tmpFd_ and moved to name_ in folderFd_ by install. On failure some
// members may already be set; discard or the destructor releases them.
bool OutputFile::open(std::string& error) {
    const int descriptor = streamDescriptorOf(target_);
    if (descriptor >= 0) return openStreamDescriptor(descriptor, error);
    if (target_.empty()) {
        error = "cannot create the file: " + systemError(ENOENT);
        return false;
    }

    std::string folder;
    splitPath(target_, folder, name_);
    folderShown_ = folder.empty() ? "." : folder;
    // The folders are compared as text. "./out" does not match a plan for "out" and is opened on
    // its own, which costs a descriptor but gives the same result. ownFolder_ stays false here, so
    // closeFolder leaves the plan's descriptor open.
    if (!plan_.folderPath.empty() && plan_.folderFd >= 0 && folder == plan_.folderPath) {
        folderFd_ = plan_.folderFd;
        folderInfo_ = plan_.folderInfo;
        folderKnown_ = true;
    } else {
        folderFd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Creating a file takes write and search permission on a folder, not read permission.
        // O_PATH opens such a folder, at the price that syncFolder cannot sync it.
        if (folderFd_ < 0 && errno == EACCES)
            folderFd_ = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd_ < 0) {
            error = "cannot create the file: " + systemError(errno);
            return false;
        }
        ownFolder_ = true;
    }

    // Each round looks at name_ inside folderFd_ without following it, then either returns or
    // follows one link by replacing both. The name tests at the top thus hold for a link's
    // destination too.
    for (int hop = 0;; ++hop) {
        if (name_.empty() || name_ == "." || name_ == "..") {
            error = "cannot create the file: " + systemError(EISDIR);
            return false;
        }
        if (isTemporaryName(name_)) {
            // Such a file is what a killed save left; it stays for its user
            // to look at, and never becomes an output.
            error = std::string("is named as the tool's temporary files are (") + kTemporaryPrefix +
                    "*), which it never writes: choose another name";
            return false;
        }
        struct stat found;
        if (fstatat(folderFd_, name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            // At hop 0 a missing name is simply a new file. After a link it means that the link
            // dangles, and creating the destination is refused.
            if (errno == ENOENT && hop == 0) {
                kind_ = Kind::Replace;
                return createTemporary(error);
            }
            if (errno == ENOENT) {
                error = "is a link to a missing file; not writing through a dangling link";
                return false;
            }
            error = "cannot create the file: " + systemError(errno);
            return false;
        }
        if (S_ISREG(found.st_mode)) {
            kind_ = Kind::Replace;
            return openExistingTarget(found, error);
        }
        if (S_ISDIR(found.st_mode)) {
            error = "cannot create the file: " + systemError(EISDIR);
            return false;
        }
        if (!S_ISLNK(found.st_mode)) return openSpecialFile(folderFd_, name_, found.st_mode & S_IFMT, error);

        if (hop >= kMaxLinks) {
            error = "cannot create the file: " + systemError(ELOOP);
            return false;
        }
        struct statfs system;
        // Looked up again after each hop, since closeFolder forgets the old folder's data.
        const struct stat* folder = folderInfo();
        if (folder == nullptr) {
            error = "cannot create the file: " + systemError(errno);
            return false;
        }
        // With /tmp at mode 1777 and owned by root, a link of user 1001 is refused to user 1000,
        // while a link of root or of user 1000 itself is followed.
        if ((folder->st_mode & S_ISVTX) != 0 && (folder->st_mode & S_IWOTH) != 0 &&
            found.st_uid != folder->st_uid && found.st_uid != geteuid()) {
            // What the system's protection of links does (fs.protected_symlinks),
            // applied here whatever that setting is.
            error = "is a link of another user in the shared folder " + quotedName(folderShown_) +
                    "; not following it: " + systemError(EACCES);
            return false;
        }
        // Tested before the link is read, because the text of such a link need not be a path, for
        // example when it stands for a pipe.
        if (fstatfs(folderFd_, &system) == 0 && system.f_type == kProcSuperMagic) {
            // A link to an open file elsewhere: only the tool's own
            // descriptors, by their names, are written as streams.
            error = "is a link to an open file; write to - or /dev/fd/N instead";
            return false;
        }
        // readlinkat adds no NUL, so the string below is built from the returned length.
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t length = readlinkat(folderFd_, name_.c_str(), text.data(), text.size() - 1);
        if (length <= 0) {
            // A length of 0 sets no errno, so ENOENT is given for it.
            error = "cannot create the file: " + systemError(length == 0 ? ENOENT : errno);
            return false;
        }
        const std::string link(text.data(), static_cast<size_t>(length));
        // A link to /dev/stdout, for instance, ends as a stream on the tool's own descriptor
        // rather than as a file to open.
        const int linked = link[0] == '/' ? streamDescriptorOf(link) : -1;
        if (linked >= 0) return openStreamDescriptor(linked, error);
        std::string linkFolder;
        std::string linkName;
        splitPath(link, linkFolder, linkName);
        const char* openFolder = linkFolder.empty() ? "." : linkFolder.c_str();
        // A relative link counts from the folder that holds it, not from the working directory.
        // Just the folder part is opened here; the last name is left to the next round, which
        // checks it like the first.
        int next = openat(link[0] == '/' ? AT_FDCWD : folderFd_, openFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == EACCES)
            next = openat(link[0] == '/' ? AT_FDCWD : folderFd_, openFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            error = errno == ENOENT ? std::string("is a link to a missing file; not writing through a dangling link")
                                    : "cannot create the file: " + systemError(errno);
            return false;
        }
        // Closed only now, since the openat above may have started from this folder. Example:
        // target "a/link" pointing to "../b/x.wbmp" goes on with "x.wbmp" in a folder shown as
        // "a/../b".
        closeFolder();
        folderFd_ = next;
        ownFolder_ = true;
        folderShown_ = joinShown(folderShown_, linkFolder.empty() ? "." : linkFolder);
        name_ = linkName;
    }
}

FILE* OutputFile::stream(std::string& error) {
    if (stream_ != nullptr) return stream_;
    const int source = kind_ == Kind::Stream ? fd_ : tmpFd_;
    // A duplicate, because fclose in finishWriting closes what the stream holds, while tmpFd_ is
    // still needed to set the mode, sync and link the file. Before a successful open there is no
    // source, and the answer is EBADF.
    const int copy = source >= 0 ? fcntl(source, F_DUPFD_CLOEXEC, 3) : -1;
    if (copy < 0) {
        error = "cannot write the file: " + systemError(source >= 0 ? errno : EBADF);
        return nullptr;
    }
    stream_ = fdopen(copy, "wb");
    if (stream_ == nullptr) {
        error = "cannot write the file: " + systemError(errno);
        // fdopen takes the descriptor over on success alone; here it still has to be closed.
        close(copy);
    }
    return stream_;
}

bool OutputFile::nameForFilter(std::string& name, std::string& error) {
    // The filter writes through a duplicate of the descriptor, from where
    // it stands: never a new open of a path, never a truncation.
    const int fd = kind_ == Kind::Stream ? fd_ : tmpFd_;
    const KernelName madeName = fd >= 0 ? kernelDescriptorName(fd) : KernelName{ErrorBadFormat, {0}};
    const char* kernelName = madeName.text;
    const int32_t named = madeName.result;
    if (named != ResultOk) {
        error = named == ErrorNoMemory ? std::string("not enough memory to write the file")
                                       : "cannot write the file: " + systemError(EBADF);
        return false;
    }
    // One name is outstanding at a time: an earlier one is given back before the new one is kept.
    forgetFilterName();
    filterName_ = kernelName;
    name = filterName_;
    return true;
}

// May be called repeatedly; an empty filterName_ means that no name is in use.
void OutputFile::forgetFilterName() {
    if (!filterName_.empty()) kernelForgetName(filterName_.c_str());
    filterName_.clear();
}

bool OutputFile::finishWriting(std::string& error) {
    forgetFilterName();
    if (stream_ != nullptr) {
        FILE* stream = stream_;
        // Cleared before fclose, which ends the stream even when it reports an error; otherwise
        // discard would close it a second time.
        stream_ = nullptr;
        // ferror catches a write that failed earlier, after which the last flush may well succeed.
        bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
        int cause = ok ? 0 : errno;
        // fclose runs in either case, but its error counts only if none came before, so the first
        // cause is the one reported.
        if (std::fclose(stream) != 0 && ok) {
            ok = false;
            cause = errno;
        }
        if (!ok) {
            error = "cannot write the file: " + systemError(cause);
            return false;
        }
    }
    if (kind_ != Kind::Replace) return true;
    // fchmod ignores the umask, so it is applied by hand for a new file: 022 gives 0644.
    mode_t mode = hasTarget_ ? targetMode_ : (0666 & ~processUmask());
    if (hasTarget_) {
        // Root keeps the owner and group; another user keeps the group
        // where it is one of theirs. A set-id bit stays only with its ids.
        const uid_t uid = geteuid() == 0 ? targetUid_ : static_cast<uid_t>(-1);
        // The owner comes before the mode, because changing ids can clear the set-id bits that
        // fchmod is to set. A uid of -1 leaves the owner as it is.
        if (fchown(tmpFd_, uid, targetGid_) != 0) {
            if (geteuid() == 0 || errno != EPERM) {
                error = "cannot set the file's owner: " + systemError(errno);
                return false;
            }
            // The user may not give the file to the old group, which is tolerated, but both set-id
            // bits go: 06755 becomes 0755.
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        } else if (geteuid() != 0 && targetUid_ != geteuid()) {
            // The group was kept but the file now belongs to this user, so the set-user-id bit
            // would lend the wrong user's rights: 04755 becomes 0755.
            mode &= ~static_cast<mode_t>(S_ISUID);
        }
    }
    if (fchmod(tmpFd_, mode) != 0) {
        error = "cannot set the file's permissions: " + systemError(errno);
        return false;
    }
    return true;
}

// Must come before install: the final name should not point to contents that a crash could still
// lose.
bool OutputFile::syncFile(std::string& error) {
    if (kind_ != Kind::Replace) return true;
    if (fsync(tmpFd_) != 0) {
        error = "cannot write the file: " + systemError(errno);
        return false;
    }
    return true;
}

// Gives the finished file its final name. Expects finishWriting and a sync before it. folderFd_
// stays open afterwards for syncFolder.
bool OutputFile::install(std::string& error) {
    if (kind_ != Kind::Replace) return true;
    SaveSection section;
    // linkat can name an unnamed file by following this /proc link to the open descriptor.
    const std::string self = "/proc/self/fd/" + std::to_string(tmpFd_);
    if (tmpName_.empty() && !hasTarget_) {
        // Nothing to replace: the unnamed file gets its final name at once.
        // Should a file have appeared there meanwhile, it is replaced below.
        int linked = linkat(AT_FDCWD, self.c_str(), folderFd_, name_.c_str(), AT_SYMLINK_FOLLOW);
        // ENOENT here can mean that /proc is not mounted; the second form works from the
        // descriptor itself, without a path.
        if (linked != 0 && errno == ENOENT) linked = linkat(tmpFd_, "", folderFd_, name_.c_str(), AT_EMPTY_PATH);
        if (linked == 0) {
            close(tmpFd_);
            tmpFd_ = -1;
            // Nothing is left to install, so replacesTarget turns false; commit notes the kind
            // beforehand for that reason.
            kind_ = Kind::None;
            return true;
        }
        if (errno != EEXIST) {
            const int cause = errno;
            error = "cannot create the file: " +
                    creationCause(cause);
            return false;
        }
    }
    if (tmpName_.empty()) {
        // Give the unnamed file a temporary name, then rename it: a link
        // cannot replace an existing name.
        for (int attempt = 0; tmpName_.empty(); ++attempt) {
            const std::string name = temporaryName(name_);
            // As in createTemporary, the entry precedes the name, so that a signal in between
            // leaves nothing behind.
            const int slot = registerTemporary(folderFd_, name.c_str());
            int linked = linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno == ENOENT) linked = linkat(tmpFd_, "", folderFd_, name.c_str(), AT_EMPTY_PATH);
            if (linked == 0) {
                tmpName_ = name;
                tmpSlot_ = slot;
                break;
            }
            const int cause = errno;
            unregisterTemporary(slot);
            // A clash gets a fresh random name: attempts 0 to 99 may go on, and a clash at attempt
            // 100 gives up.
            if (cause == EEXIST && attempt < 100) continue;
            error = "cannot replace the file: " + creationCause(cause);
            return false;
        }
    }
    // The rename is atomic: whoever opens the name gets either the old file or the complete new
    // one.
    if (renameat(folderFd_, tmpName_.c_str(), folderFd_, name_.c_str()) != 0) {
        const int cause = errno;
        unlinkat(folderFd_, tmpName_.c_str(), 0);
        unregisterTemporary(tmpSlot_);
        tmpSlot_ = -1;
        // Cleared so that discard does not unlink the name again; it still closes tmpFd_.
        tmpName_.clear();
        error = (hasTarget_ ? "cannot replace the file: " : "cannot create the file: ") +
                creationCause(cause);
        return false;
    }
    // After the rename the temporary name is gone, so its entry must not stay in the table.
    unregisterTemporary(tmpSlot_);
    tmpSlot_ = -1;
    tmpName_.clear();
    close(tmpFd_);
    tmpFd_ = -1;
    kind_ = Kind::None;
    return true;
}

// The rename is a change to the folder, and needs this sync to outlast a crash. Without a folder
// there is nothing to do.
bool OutputFile::syncFolder(std::string& error) {
    if (folderFd_ < 0) return true;
    // A folder opened without read permission (O_PATH) cannot be synced,
    // nor can every file system sync a folder.
    if (fsync(folderFd_) != 0 && errno != EBADF && errno != EINVAL && errno != EROFS) {
        error = "cannot sync its folder " + quotedName(folderShown_) + ": " + systemError(errno);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    // Noted now because install sets kind_ to None.
    const bool replaced = kind_ == Kind::Replace;
    // The order matters, and a failing step stops those after it: contents and mode first, then
    // the sync, then the name.
    if (!finishWriting(error) || !syncFile(error) || !install(error)) {
        discard();
        return false;
    }
    const bool synced = !replaced || syncFolder(error);
    // With the save installed this just closes descriptors, as tmpName_ is already empty.
    discard();
    return synced;
}

// A folder borrowed from the plan is let go without being closed. folderKnown_ is reset with it,
// so that stale data is not taken for the next folder's.
void OutputFile::closeFolder() {
    if (ownFolder_ && folderFd_ >= 0) close(folderFd_);
    folderFd_ = -1;
    ownFolder_ = false;
    folderKnown_ = false;
}

// Fetched at first need and then kept. Null means no folder descriptor or a failed fstat; after
// the latter errno tells why.
const struct stat* OutputFile::folderInfo() {
    if (!folderKnown_ && folderFd_ >= 0 && fstat(folderFd_, &folderInfo_) == 0) folderKnown_ = true;
    return folderKnown_ ? &folderInfo_ : nullptr;
}

// Releases everything and may be called again, as each member is reset. The temporary name is
// removed while folderFd_ is still open, and its table entry goes after the unlink, so a signal in
// between still finds it.
void OutputFile::discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    forgetFilterName();
    if (!tmpName_.empty()) {
        SaveSection section;
        unlinkat(folderFd_, tmpName_.c_str(), 0);
        unregisterTemporary(tmpSlot_);
        tmpSlot_ = -1;
        tmpName_.clear();
    }
    if (tmpFd_ >= 0) {
        close(tmpFd_);
        tmpFd_ = -1;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    closeFolder();
    kind_ = Kind::None;
}

namespace {

// Whether one syncfs of the file system holding `fd` puts every file written
// there on disk: the local file systems known to write back each dirty file
// and commit it, and tmpfs, which has nothing to write. Elsewhere (FUSE,
// NFS, CIFS and any other) syncfs may succeed without a flush reaching the
// server, so each file needs its own fsync.
bool syncfsFlushesEveryFile(int fd) {
    struct statfs system;
    // If the file system cannot be told, each file gets its own fsync, which is slower but does
    // not rely on syncfs.
    if (fstatfs(fd, &system) != 0) return false;
    // The type of f_type varies by architecture and may be signed; as 32 unsigned bits, a magic
    // number with its top bit set still matches.
    switch (static_cast<uint32_t>(system.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The tag comes back unchanged in Failure, so the caller can tell which save failed.
void SaveGroup::add(std::unique_ptr<OutputFile> file, size_t tag) {
    waiting_.emplace_back(tag, std::move(file));
}

void SaveGroup::discardFrom(size_t count) {
    // With five saves waiting and a count of 3, the fifth and then the fourth are dropped. A count
    // of 5 or more drops none.
    while (waiting_.size() > count) {
        waiting_.back().second->discard();
        waiting_.pop_back();
    }
}

// Works in three passes over the whole group: contents to disk, then the renames, then the
// folders. No rename starts before the first pass is over, and a save that fails does not stop the
// others.
std::vector<SaveGroup::Failure> SaveGroup::commit() {
    std::vector<Failure> failures;
    std::vector<std::pair<size_t, std::unique_ptr<OutputFile>>> saves;
    // Empties the group at once, so it can take new saves after this call.
    saves.swap(waiting_);
    // Builds the message while the output still exists, then frees it. The null pointer left
    // behind makes the later passes skip this save.
    auto fail = [&](std::pair<size_t, std::unique_ptr<OutputFile>>& save, const std::string& reason) {
        failures.push_back({save.first, fileMessage(save.second->target(), reason)});
        save.second->discard();
        save.second.reset();
    };
    // On a file system where one syncfs puts every file on disk, one per
    // file system for the whole group; everywhere else, and where that sync
    // fails (each file's own sync then tells which ones are at fault), each
    // file is synced on its own.
    std::set<dev_t> grouped;
    std::set<dev_t> oneByOne;
    for (auto& save : saves) {
        // The new file lies in its target's folder, on that file system.
        const struct stat* folder = save.second->folderInfo();
        if (folder == nullptr) {
            fail(save, "cannot write the file: " + systemError(errno));
            continue;
        }
        const dev_t device = folder->st_dev;
        // The first save on a device decides for the rest. With three files on ext4, the first
        // triggers one syncfs and the other two need nothing, since their bytes were written
        // before they joined the group. If that syncfs fails, all three are synced one by one.
        if (grouped.count(device) == 0 && oneByOne.count(device) == 0) {
            const int fd = save.second->fileDescriptor();
            if (syncfsFlushesEveryFile(fd) && syncfs(fd) == 0) {
                grouped.insert(device);
            } else {
                oneByOne.insert(device);
            }
        }
        std::string error;
        if (oneByOne.count(device) != 0 && !save.second->syncFile(error)) fail(save, error);
    }
    for (auto& save : saves) {
        std::string error;
        if (save.second && !save.second->install(error)) fail(save, error);
    }
    // One sync per folder; its result holds for every file renamed there.
    std::map<std::pair<dev_t, ino_t>, std::string> folders;
    for (auto& save : saves) {
        if (!save.second) continue;
        std::string error;
        const struct stat* info = save.second->folderInfo();
        if (info == nullptr) {
            save.second->syncFolder(error);
        } else {
            // Keyed by device and inode, so two spellings of one folder share a sync.
            auto found = folders.find({info->st_dev, info->st_ino});
            if (found == folders.end()) {
                save.second->syncFolder(error);
                folders.emplace(std::make_pair(info->st_dev, info->st_ino), error);
            } else {
                // An empty string records success. A failed folder sync is reported for each file
                // in that folder.
                error = found->second;
            }
        }
        if (!error.empty()) {
            fail(save, error);
        } else {
            // The save is complete; this closes its folder descriptor where it owns one.
            save.second->discard();
        }
    }
    return failures;
}

}  // namespace wbmptool
