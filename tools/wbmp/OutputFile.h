// SPDX-License-Identifier: MIT
// Writes an output without losing a file.
//
// A regular (or missing) target is written as a new file in the target's
// folder: an unnamed file (O_TMPFILE) where the system has them, else a
// named one (".wbmp-save.PID.RANDOM.NAME", mode 0600). The new file takes
// the target's mode, owner and group (when run as root) and extended
// attributes, is synced, linked under such a temporary name and renamed
// over the target (a new target gets its name at once); then the folder
// is synced. Every step goes through
// descriptors opened once, so nobody can swap a path under the tool.
// Replacing breaks a hard link: the other names keep the old contents.
// A save removes only the temporary files it created itself (a signal's
// handler too); one that a SIGKILL left stays where it is, and no output
// is ever written under such a name.
//
// A link as the target is followed as open(2) follows it, except that a
// link in a folder that everybody may write and only owners may delete
// from (sticky, such as /tmp) is not followed when it belongs to neither
// this user nor the folder's owner. A dangling link is refused.
//
// Streams: "-", /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are
// the tool's own descriptors, and any non-regular file (a FIFO, a device)
// is opened for writing only; both are written from where they stand, never
// truncated, reopened or renamed over.
#ifndef WBMP_TOOL_OUTPUT_FILE_H
#define WBMP_TOOL_OUTPUT_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wbmptool {

// The files a command reads, by device and inode, so that no output lands
// on one of them (through links or other names as well).
class InputFiles {
public:
    // Records `path` (followed like an open); "-" is standard input. A file
    // that cannot be looked up is left out: reading it fails anyway.
    void add(const std::string& path);
    // The input's name as given, or null.
    const std::string* find(dev_t device, ino_t inode) const;

private:
    std::map<std::pair<dev_t, ino_t>, std::string> entries_;
};

// The descriptor that "-" or a name of one of the tool's own descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N...) stands for, or -1.
int streamDescriptorOf(const std::string& path);

// Where and how a command saves its outputs.
struct SavePlan {
    const InputFiles* inputs = nullptr;
    // An open folder (O_RDONLY) that holds the outputs of a batch, with the
    // folder part of their names; -1 when there is none. Not owned.
    int folderFd = -1;
    std::string folderPath;
    struct stat folderInfo = {};  // fstat of folderFd
    // A FIFO without a reader: wait for one, as a shell's redirection does,
    // or fail at once (a batch, which another user's FIFO must not stall).
    bool waitForReader = true;
};

class OutputFile {
public:
    explicit OutputFile(std::string target, SavePlan plan = SavePlan());
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& target() const { return target_; }

    // Finds the target, checks that it may be written or replaced and that
    // it is no input, and creates what the bytes go to. Call before any
    // work on the conversion. False with a reason in `error`.
    bool open(std::string& error);

    // A stdio stream over the output, owned here (after open).
    FILE* stream(std::string& error);
    // A name that the kernel's hostOpen resolves to the output, for the
    // filter's save, which opens its file by name (after open).
    bool nameForFilter(std::string& name, std::string& error);
    // Ends the filter's use of that name; the name is then unknown.
    void forgetFilterName();

    // Every byte is in: flushes the stream and sets the new file's mode,
    // owner and group. After this a stream output is complete.
    bool finishWriting(std::string& error);
    // Whether the output replaces a target by rename (not a stream).
    bool replacesTarget() const { return kind_ == Kind::Replace; }

    // A whole save: finishWriting, sync the file, rename it over the target,
    // sync the folder. On failure the target is left as it was.
    bool commit(std::string& error);
    // Gives up: nothing of the new file remains.
    void discard();

    // The steps of commit after finishWriting, for a group of saves.
    int fileDescriptor() const { return tmpFd_; }
    int folderDescriptor() const { return folderFd_; }
    // The folder of the final name (looked up once), or null.
    const struct stat* folderInfo();
    bool syncFile(std::string& error);
    bool install(std::string& error);
    bool syncFolder(std::string& error);

private:
    enum class Kind { None, Stream, Replace };

    bool openStreamDescriptor(int descriptor, std::string& error);
    bool openSpecialFile(int folder, const std::string& name, mode_t type, std::string& error);
    bool openExistingTarget(const struct stat& found, std::string& error);
    bool createTemporary(std::string& error);
    bool checkNotAnInput(const struct stat& info, std::string& error) const;
    // Why a new file or name could not be made in the folder: `cause` (an
    // errno) said with the folder's name where the folder is at fault.
    std::string creationCause(int cause);
    void closeFolder();

    std::string target_;
    SavePlan plan_;
    Kind kind_ = Kind::None;
    int fd_ = -1;              // a stream: where the bytes go
    int folderFd_ = -1;        // a replacement: the folder of the final name
    bool ownFolder_ = false;
    bool folderKnown_ = false;
    struct stat folderInfo_;
    std::string folderShown_;  // that folder, for messages
    std::string name_;         // the final name in that folder
    int tmpFd_ = -1;           // the new file
    std::string tmpName_;      // its name while it has one
    int tmpSlot_ = -1;         // its entry in the signal handler's table
    bool hasTarget_ = false;   // an existing file is replaced
    mode_t targetMode_ = 0;
    uid_t targetUid_ = 0;
    gid_t targetGid_ = 0;
    FILE* stream_ = nullptr;
    std::string filterName_;
};

// Saves of a batch that wait for their sync and rename: one sync per file
// system for the whole group instead of one per file, then every rename,
// then one sync per folder.
class SaveGroup {
public:
    struct Failure {
        size_t tag;
        std::string message;  // names the file
    };

    // Takes a save after finishWriting.
    void add(std::unique_ptr<OutputFile> file, size_t tag);
    size_t size() const { return waiting_.size(); }
    // Gives up the saves taken after the first `count`: nothing of them remains.
    void discardFrom(size_t count);
    // Completes every save; the ones that failed left their targets alone.
    std::vector<Failure> commit();

private:
    std::vector<std::pair<size_t, std::unique_ptr<OutputFile>>> waiting_;
};

}  // namespace wbmptool

#endif
