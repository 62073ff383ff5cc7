// SPDX-License-Identifier: MIT
#include "BenchTool.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

// Runs programs as child processes and measures them by wall time or peak memory, and imitates the
// file system work of a batch. Both measurements go through runProgram, which hides the child's
// standard output and reduces its end to true or false. The batch floor works in this process
// instead: its threads draw file numbers from one shared counter, and each syncs and renames its
// own files in groups. Failures come back as return values, not exceptions.
extern char** environ;

namespace bench {

// `arguments` needs at least one element, and its first must be a path, since posix_spawn does not
// search PATH. Standard error stays that of this process, so a program's messages remain visible.
bool runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    pid_t waited;
    do {
        // A signal can interrupt the wait before the child ends; without the retry the child would
        // be left unreaped and its run counted as failed.
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return false;
    // Death by a signal counts as failure too, because WEXITSTATUS means something only after a
    // normal exit.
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
    // A report left from an earlier run must go first, or its figure would be read as this run's
    // if time wrote none.
    unlink(scratch.c_str());
    const bool ran = runProgram(timed);
    // The figure stands on the report's last line (a failed run adds a line
    // before it).
    long kib = 0;
    // atol gives 0 for a line of text, and each line replaces the last: a message followed by
    // "5321" gives 0, then 5321.
    if (FILE* file = fopen(scratch.c_str(), "r")) {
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

// The time includes spawning and reaping the process, and is recorded even when the run fails.
bool timedRun(const std::vector<std::string>& arguments, std::vector<double>* times) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runProgram(arguments);
    const auto end = std::chrono::steady_clock::now();
    times->push_back(std::chrono::duration<double, std::nano>(end - start).count());
    return ok;
}

}  // namespace

bool alternateRuns(const std::vector<std::vector<std::string>>& programs, int runs,
                   std::vector<std::vector<double>>* times) {
    // Earlier contents are dropped. After a false return the lists may be empty or of unequal
    // length.
    times->assign(programs.size(), std::vector<double>());
    // One run of each first, untimed, so that none pays for loading its
    // libraries into the page cache.
    for (const auto& program : programs)
        if (!runProgram(program)) return false;
    // Each round takes them in a new random order (the same in every run of
    // the benchmarks): a run right after another program may find the
    // caches warmer or colder, so no program always follows the same one.
    std::vector<size_t> order(programs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::mt19937 random(12345);
    for (int i = 0; i < runs; ++i) {
        std::shuffle(order.begin(), order.end(), random);
        for (size_t which : order)
            if (!timedRun(programs[which], &(*times)[which])) return false;
    }
    return true;
}

// An empty PATH entry means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then
// /bin.
std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/bin:/bin";
    size_t begin = 0;
    // The `<=` lets a trailing colon count as a last empty entry: for "/a:" begin reaches 3, the
    // length, "." is tried, and begin becomes 4.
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

bool syncfsFlushesEveryFile(int fd) {
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return false;
    // The type of f_type varies between architectures, and some magic numbers have the top bit
    // set, so both sides are compared as 32-bit unsigned values.
    switch (static_cast<uint32_t>(system.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

namespace {

struct FloorFile {
    int fd = -1;
    char temporary[32];
    char target[32];
};

// One thread of the floor: its files in groups, each group on disk before
// its renames.
bool floorThread(int directory, const std::vector<uint8_t>& bytes, int files, int group, bool grouped,
                 std::atomic<int>* next) {
    std::vector<FloorFile> waiting;
    bool ok = true;
    auto complete = [&]() {
        // The final call finds nothing waiting when the thread's file count is a multiple of
        // `group`; front() on an empty vector would be undefined.
        if (waiting.empty()) return;
        if (grouped) {
            // The call stands left of `&&` so that it runs even after an earlier failure; the same
            // order below keeps every rename and close going.
            ok = syncfs(waiting.front().fd) == 0 && ok;
        } else {
            for (const FloorFile& file : waiting) ok = fsync(file.fd) == 0 && ok;
        }
        for (const FloorFile& file : waiting) {
            ok = renameat(directory, file.temporary, directory, file.target) == 0 && ok;
            ok = close(file.fd) == 0 && ok;
        }
        waiting.clear();
        // Renames change the folder, not the files, so they need a sync of their own; one covers
        // the whole group.
        ok = fsync(directory) == 0 && ok;
    };
    // fetch_add gives each number to one thread only, so names never collide. With 100 files, one
    // thread and groups of 64, the groups hold 64 and 36 files.
    for (int i; ok && (i = next->fetch_add(1)) < files;) {
        FloorFile file;
        snprintf(file.temporary, sizeof file.temporary, ".%05d.tmp", i);
        snprintf(file.target, sizeof file.target, "%05d.out", i);
        // O_EXCL makes a leftover temporary file an error. A repeat in the same folder still
        // works, since the renames took the temporary names away and replace existing targets.
        file.fd = openat(directory, file.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file.fd < 0) {
            ok = false;
            break;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        waiting.push_back(file);
        ok = done == bytes.size();
        if (static_cast<int>(waiting.size()) >= group) complete();
    }
    // Syncs and closes the last, partly filled group, also after the loop stopped on an error.
    complete();
    return ok;
}

}  // namespace

bool writeBatchFloor(const std::string& folder, const std::vector<uint8_t>& bytes, int files, int threads,
                     int group) {
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    const bool grouped = syncfsFlushesEveryFile(directory);
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread does a share itself; with `threads` 1 no
    // thread is created.
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&]() {
            if (!floorThread(directory, bytes, files, group, grouped, &next)) ok = false;
        });
    if (!floorThread(directory, bytes, files, group, grouped, &next)) ok = false;
    // The threads use this function's locals by reference, so they must end before the folder is
    // closed and `ok` is read.
    for (std::thread& thread : pool) thread.join();
    close(directory);
    return ok;
}

}  // namespace bench
