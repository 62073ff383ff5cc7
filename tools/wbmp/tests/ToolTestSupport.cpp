// SPDX-License-Identifier: MIT
#include "ToolTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs a command-line program on given input and captures its exit status and output, and builds
// and parses bitmaps to feed it and to check what it writes. Each run gets its own scratch folder,
// which holds the captured output and is deleted when the run returns. Pictures hold one byte per
// pixel, 1 for black; the encoders pack them into PBM or WBMP bytes and the parsers undo this, so
// a test can compare pictures instead of files.
extern char** environ;

namespace tooltest {

namespace {

// Deletes depth first, since rmdir needs an empty folder. lstat keeps a symbolic link from being
// followed: the link goes, its target stays. Failures are ignored and a missing path does nothing.
void removeTree(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        // A folder whose permissions were taken away could otherwise be neither listed nor
        // emptied.
        chmod(path.c_str(), 0700);
        for (const std::string& name : listFolder(path)) removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// An empty TMPDIR counts as unset; otherwise scratch folders would land directly under "/".
std::string scratchRoot() {
    const char* root = std::getenv("TMPDIR");
    return root != nullptr && *root != '\0' ? root : "/tmp";
}

// Collects groups of seven bits from the low end, then writes them highest first, with the top bit
// set on all but the last. 300 gives groups 0x2C and 0x02 and is written as 0x82 0x2C. The do loop
// makes zero one byte rather than none.
void appendMultiByte(std::string& out, uint32_t value) {
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count > 1) out += static_cast<char>(groups[--count] | 0x80);
    out += static_cast<char>(groups[0]);
}

// Reverses appendMultiByte and leaves `at` behind the last byte read: 0x82 0x2C gives 2 * 128 + 44
// = 300. Fails when the bytes run out or the fifth byte still announces another; `value` and `at`
// have changed by then.
bool readMultiByte(const std::string& bytes, size_t& at, uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
        if (at >= bytes.size()) return false;
        const uint8_t byte = static_cast<uint8_t>(bytes[at++]);
        value = value * 128 + (byte & 0x7F);
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Rounds up to whole bytes: width 16 takes 2, width 17 takes 3. Adding 7 before dividing could
// wrap for widths near the 32-bit limit.
size_t rowBytes(uint32_t width) {
    return width / 8 + (width % 8 != 0);
}

}  // namespace

namespace {

// Starts `program` with `args`, its standard output and error in io/out
// and io/err and standard input as `actions` says; consumes `actions`.
// Returns the child, or 0 with the reason in `error`.
pid_t spawnTool(const std::string& program, const std::vector<std::string>& args, const ScratchDir& io,
                posix_spawn_file_actions_t& actions, std::string& error) {
    posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv borrows the strings' own storage, so `program` and `args` must outlive the spawn call.
    // It starts with the program and ends with a null pointer, as the child expects.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message is built from `spawned` and not
    // from errno. It does not search PATH, so `program` must be a path.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) return pid;
    error = "cannot start " + program + ": " + std::strerror(spawned);
    return 0;
}

// Waits for the child and takes its status and outputs.
RunResult collect(pid_t pid, const ScratchDir& io) {
    RunResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // An exit status is 0 to 255, so -1 marks a child ended by a signal. The outputs are read only
    // after the wait, when the child has finished writing them.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(io / "out");
    result.err = readFile(io / "err");
    return result;
}

}  // namespace

// Standard input is a regular file here, so input of any length can be prepared before the child
// starts, with no thread to feed it. `io` must live until collect has read the outputs.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    ScratchDir io;
    writeFile(io / "in", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
    RunResult failed;
    const pid_t pid = spawnTool(program, args, io, actions, failed.err);
    return pid == 0 ? failed : collect(pid, io);
}

// Like run, but standard input is a pipe, which the child cannot seek in or ask for its size.
RunResult runPiped(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    ScratchDir io;
    RunResult failed;
    int ends[2];
    // Without O_CLOEXEC the child would inherit the write end too and, holding it open itself,
    // would not see the end of its input. The copy that dup2 puts on descriptor 0 does not carry
    // the flag.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        failed.err = std::string("cannot make a pipe: ") + std::strerror(errno);
        return failed;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    const pid_t pid = spawnTool(program, args, io, actions, failed.err);
    // The child must hold the only read end. If this process kept one, writing to a child that has
    // exited would block on a full pipe instead of failing with EPIPE, and the join would hang.
    close(ends[0]);
    if (pid == 0) {
        close(ends[1]);
        return failed;
    }
    // The writer holds SIGPIPE blocked: a reader that leaves early gives
    // EPIPE, and the signal left pending goes with the thread.
    std::thread writer([&] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        size_t done = 0;
        while (done < input.size()) {
            // A pipe may take only part of the data, so `done` tracks the progress and the rest is
            // offered again.
            const ssize_t put = write(ends[1], input.data() + done, input.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            done += static_cast<size_t>(put);
        }
        // Closing the write end is what tells the child that its input is complete.
        close(ends[1]);
    });
    // The writer runs while this waits, because input larger than the pipe's buffer moves only as
    // the child reads. The join must come before returning, since the thread uses `ends` and
    // `input` by reference.
    RunResult result = collect(pid, io);
    writer.join();
    return result;
}

RunResult runToolPiped(const std::vector<std::string>& args, const std::string& input) {
    return runPiped(toolPath(), args, input);
}

std::string toolPath() {
    return WBMP_TOOL_PATH;
}

RunResult runTool(const std::vector<std::string>& args, const std::string& input) {
    return run(toolPath(), args, input);
}

// Takes the first match in PATH order and returns an empty string if there is none. Empty PATH
// entries, which a shell reads as the current folder, are skipped.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

ScratchDir::ScratchDir() {
    std::string pattern = scratchRoot() + "/wbmp-tool-test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a closing
    // null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
    path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
    removeTree(path_);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string; use fileExists to tell the two apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// lstat makes a dangling symbolic link count as existing.
bool fileExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Sorted, because readdir promises no order. Leaving out "." and ".." also keeps removeTree from
// climbing out of its folder. A folder that cannot be opened gives an empty list.
std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) return names;
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// The same size and seed give the same picture, as the standard fixes the sequence of mt19937.
// Edge pixels draw no random number.
Picture patternPicture(uint32_t width, uint32_t height, uint32_t seed) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    // Widening before the multiplication keeps the product from wrapping at 32 bits, here and in
    // the pixel indexes below.
    picture.black.resize(static_cast<size_t>(width) * height);
    std::mt19937 random(seed);
    // Noise with a frame, so that edges and the last bits of a row matter.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool edge = x == 0 || y == 0 || x + 1 == width || y + 1 == height;
            picture.black[static_cast<size_t>(y) * width + x] = edge ? 1 : static_cast<uint8_t>(random() & 1);
        }
    return picture;
}

// Packs pixels from the top bit down, 1 for black: pixel 10 is bit 0x20 of byte 1. Each row starts
// on a new byte, and its spare bits stay 0.
std::string toPbm(const Picture& picture) {
    std::string out = "P4\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
    const size_t bytes = rowBytes(picture.width);
    for (uint32_t y = 0; y < picture.height; ++y) {
        std::string row(bytes, '\0');
        for (uint32_t x = 0; x < picture.width; ++x)
            if (picture.black[static_cast<size_t>(y) * picture.width + x])
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        out += row;
    }
    return out;
}

std::string toPlainPbm(const Picture& picture) {
    std::string out = "P1\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n";
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x)
            out += picture.black[static_cast<size_t>(y) * picture.width + x] ? "1 " : "0 ";
        out += "\n";
    }
    return out;
}

// Reads both the plain and the packed form. `picture` may be partly filled when this returns
// false.
bool parsePbm(const std::string& bytes, Picture& picture) {
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '1' && bytes[1] != '4')) return false;
    size_t at = 2;
    // Passes over white space and comments from '#' to the end of the line, in any mixture.
    auto skip = [&]() {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
                ++at;
            } else {
                break;
            }
        }
    };
    auto number = [&](uint32_t& value) {
        skip();
        if (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at]))) return false;
        value = 0;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])))
            value = value * 10 + static_cast<uint32_t>(bytes[at++] - '0');
        return true;
    };
    if (!number(picture.width) || !number(picture.height)) return false;
    picture.black.assign(static_cast<size_t>(picture.width) * picture.height, 0);
    if (bytes[1] == '4') {
        // Only one byte may be skipped, since pixel data can itself begin with a byte that looks
        // like white space or '#'.
        ++at;  // the single whitespace behind the height
        const size_t bytesPerRow = rowBytes(picture.width);
        // Bytes behind the last row are accepted, unlike in parseWbmp.
        if (bytes.size() < at + bytesPerRow * picture.height) return false;
        for (uint32_t y = 0; y < picture.height; ++y)
            for (uint32_t x = 0; x < picture.width; ++x)
                picture.black[static_cast<size_t>(y) * picture.width + x] =
                    (static_cast<uint8_t>(bytes[at + y * bytesPerRow + x / 8]) >> (7 - x % 8)) & 1;
        return true;
    }
    for (size_t i = 0; i < picture.black.size(); ++i) {
        // White space between digits is optional, so "10" is two pixels.
        skip();
        if (at >= bytes.size() || (bytes[at] != '0' && bytes[at] != '1')) return false;
        picture.black[i] = bytes[at++] == '1';
    }
    return true;
}

// The shortest header is four bytes: two zeros and one byte for each dimension. The length must
// match exactly, so both missing and surplus bytes fail.
bool parseWbmp(const std::string& bytes, Picture& picture) {
    if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0) return false;
    size_t at = 2;
    if (!readMultiByte(bytes, at, picture.width) || !readMultiByte(bytes, at, picture.height)) return false;
    const size_t bytesPerRow = rowBytes(picture.width);
    if (bytes.size() != at + bytesPerRow * picture.height) return false;
    picture.black.assign(static_cast<size_t>(picture.width) * picture.height, 0);
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x)
            picture.black[static_cast<size_t>(y) * picture.width + x] =
                ((static_cast<uint8_t>(bytes[at + y * bytesPerRow + x / 8]) >> (7 - x % 8)) & 1) == 0;
    return true;
}

// Here a set bit is white, the reverse of PBM, hence the negated test. A white row of width 10
// becomes 0xFF 0xC0; the six spare bits stay 0 and parseWbmp ignores them.
std::string toWbmp(const Picture& picture) {
    std::string out(2, '\0');
    appendMultiByte(out, picture.width);
    appendMultiByte(out, picture.height);
    const size_t bytes = rowBytes(picture.width);
    for (uint32_t y = 0; y < picture.height; ++y) {
        std::string row(bytes, '\0');
        for (uint32_t x = 0; x < picture.width; ++x)
            if (!picture.black[static_cast<size_t>(y) * picture.width + x])
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        out += row;
    }
    return out;
}

// Cuts each output to its first 2000 bytes, so that a failure message stays readable.
std::string describe(const RunResult& result) {
    return "exit status " + std::to_string(result.status) + "\nstdout: " + result.out.substr(0, 2000) +
           "\nstderr: " + result.err.substr(0, 2000);
}

}  // namespace tooltest
