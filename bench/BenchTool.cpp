// SPDX-License-Identifier: MIT
#include "BenchTool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace bench {

// The path goes to posix_spawn as it stands, with no PATH search, so callers resolve a bare name
// first (findProgram does). Standard error is not redirected: a failing program's messages still
// reach the benchmark's own.
bool runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers borrow the caller's strings, which must stay unchanged until the spawn returns.
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (spawned != 0) return false;
    int status = 0;
    pid_t waited;
    // A signal can interrupt the wait while the child still runs; giving up then would leave it
    // unreaped.
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return false;
    // A child killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peakMemoryOf(const std::vector<std::string>& arguments, const std::string& scratch, std::string* why) {
    const char* time = "/usr/bin/time";
    if (access(time, X_OK) != 0) {
        *why = "/usr/bin/time is not installed (package time)";
        return 0;
    }
    std::vector<std::string> timed = {time, "-f", "%M", "-o", scratch};
    timed.insert(timed.end(), arguments.begin(), arguments.end());
    // An old report must not be read as this run's figure if time never gets to write one.
    unlink(scratch.c_str());
    const bool ran = runProgram(timed);
    // The figure stands on the report's last line (a failed run adds a line
    // before it).
    long kib = 0;
    if (FILE* file = fopen(scratch.c_str(), "r")) {
        // Each line overwrites the figure, so the last one wins: a message line that starts with a
        // word gives 0, then "5120" gives 5120.
        char line[256];
        while (fgets(line, sizeof line, file) != nullptr) kib = atol(line);
        fclose(file);
    }
    unlink(scratch.c_str());
    if (!ran) {
        *why = "the run failed";
        return 0;
    }
    if (kib <= 0) *why = "time gave no figure";
    return kib;
}

namespace {

bool timedRun(const std::vector<std::string>& arguments, std::vector<double>* times) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runProgram(arguments);
    const auto end = std::chrono::steady_clock::now();
    // The time covers spawn, run and wait, and is recorded even when the run failed.
    times->push_back(std::chrono::duration<double, std::nano>(end - start).count());
    return ok;
}

}  // namespace

bool alternateRuns(const std::vector<std::string>& first, const std::vector<std::string>& second, int runs,
                   std::vector<double>* firstTimes, std::vector<double>* secondTimes) {
    // One run of each first, untimed, so that neither pays for loading its
    // libraries into the page cache.
    if (!runProgram(first) || !runProgram(second)) return false;
    for (int i = 0; i < runs; ++i) {
        // The order alternates too: a run right after the other program
        // may find the caches warmer or colder.
        const bool firstFirst = i % 2 == 0;
        // Three rounds run as first, second, second, first, first, second; the swapped pointers
        // keep each time with its own program.
        if (!timedRun(firstFirst ? first : second, firstFirst ? firstTimes : secondTimes)) return false;
        if (!timedRun(firstFirst ? second : first, firstFirst ? secondTimes : firstTimes)) return false;
    }
    return true;
}

std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/bin:/bin";
    size_t begin = 0;
    // The bound is inclusive so that an empty last entry counts as the current folder: "/bin:" has
    // size 5, and the second pass starts at 5 and tries ".".
    while (begin <= list.size()) {
        size_t end = list.find(':', begin);
        if (end == std::string::npos) end = list.size();
        const std::string folder = end > begin ? list.substr(begin, end - begin) : ".";
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return std::string();
}

bool writeBatchFloor(const std::string& folder, const std::vector<uint8_t>& bytes, int files) {
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    bool ok = true;
    for (int i = 0; i < files && ok; ++i) {
        char temporary[32], target[32];
        snprintf(temporary, sizeof temporary, ".%05d.tmp", i);
        snprintf(target, sizeof target, "%05d.out", i);
        // O_EXCL demands a fresh name; the rename below frees it again, so repeated calls on one
        // folder work and replace the earlier targets.
        const int fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            ok = false;
            break;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // close comes first in the chain so that the descriptor is released even after a short
        // write; only a complete file is renamed.
        ok = close(fd) == 0 && done == bytes.size() && renameat(directory, temporary, directory, target) == 0;
    }
    // One flush covers the whole file system that holds the folder, and is skipped once a file has
    // failed.
    ok = ok && syncfs(directory) == 0;
    close(directory);
    return ok;
}

}  // namespace bench
