// SPDX-License-Identifier: MIT
#include "SaveTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

// Starts the tool as a child process under chosen conditions, collects its end and output, and
// reads back what strace or /proc tells about it. A launch is turned into argument and environment
// lists before the fork; the child then only rearranges descriptors and execs, and the parent
// keeps the process id and the paths of the capture files. Waiting reaps the child before those
// files are read, so the text is complete. The availability checks do trial runs and return a
// reason to skip, or an empty string.
extern char** environ;

namespace savetest {

namespace {

// Builds the null-terminated array that execve takes. The pointers lead into `strings`, which must
// outlive the list and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (std::string& text : strings) list.push_back(&text[0]);
    list.push_back(nullptr);
    return list;
}

// Splits at commas outside quotes and brackets, so `3, {a=1, b=2}, 0` gives three arguments, the
// middle one whole. Empty text gives an empty list.
std::vector<std::string> splitArguments(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            current += c;
            // A backslash and the character after it are taken as a pair, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '[' || c == '{' || c == '(') ++depth;
        if (c == ']' || c == '}' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            args.push_back(current);
            current.clear();
            // The space after a comma is optional, because the two halves of an interrupted call
            // may be joined without one.
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) args.push_back(current);
    return args;
}

}  // namespace

Child Launcher::start(const Launch& launch) {
    Child child;
    // The counter gives each child its own pair of files (out0 and err0, then out1 and err1), so
    // several can run at once from one Launcher.
    const std::string tag = std::to_string(count_++);
    child.outPath = io_ / ("out" + tag);
    child.errPath = io_ / ("err" + tag);
    std::vector<std::string> argv;
    if (launch.asNobody)
        argv = {tooltest::findProgram("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const std::string& word : launch.prefix) argv.push_back(word);
    argv.push_back(tooltest::toolPath());
    for (const std::string& word : launch.args) argv.push_back(word);
    // execve does not search PATH, so a bare name such as "strace" is resolved here, ahead of the
    // fork.
    if (argv[0].find('/') == std::string::npos) argv[0] = tooltest::findProgram(argv[0]);
    std::vector<std::string> extra = launch.environment;
    bool traced = false;
    for (const std::string& word : launch.prefix)
        traced = traced || (word.size() >= 6 && word.compare(word.size() - 6, 6, "strace") == 0);
    if (traced) {
        // LeakSanitizer cannot run under ptrace; the other checks can.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Later options win in ASAN_OPTIONS, so appending keeps the inherited settings and
        // overrides just this one.
        extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
    }
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // The comparison includes the '=', so PATH=x replaces PATH= but leaves PATHS= alone. Each
        // extra entry therefore needs its '='.
        for (const std::string& mine : extra)
            replaced = replaced || text.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
        if (!replaced) env.push_back(text);
    }
    for (const std::string& entry : extra) env.push_back(entry);
    // Both lists are built before the fork because allocating memory is not allowed in the child.
    std::vector<char*> argList = pointers(argv);
    std::vector<char*> envList = pointers(env);
    const int in = launch.stdinFd >= 0 ? launch.stdinFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    // kClosed leaves `out` at -1, which makes the child close descriptor 1 instead of redirecting
    // it.
    const int out = launch.stdoutFd >= 0 ? launch.stdoutFd
                    : launch.stdoutFd == kClosed
                        ? -1
                        : open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
        } else {
            close(1);
        }
        dup2(err, 2);
        // Closed descriptors other than 0-2 stay closed: everything else
        // the test holds is close-on-exec or closed here.
        for (int fd = 3; fd < 256; ++fd) close(fd);
        execve(argList[0], argList.data(), envList.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and the caller sees exit status 127.
        _exit(127);
    }
    // Only descriptors opened here are closed; those passed in the Launch still belong to the
    // caller.
    if (launch.stdinFd < 0) close(in);
    if (launch.stdoutFd < 0 && out >= 0) close(out);
    close(err);
    child.pid = pid;
    return child;
}

// Call it once per child, since waitpid reaps the process. After a signal, `status` keeps its
// default of -1.
Ended Launcher::wait(const Child& child) {
    Ended ended;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended.exited = WIFEXITED(status);
    if (ended.exited) ended.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    ended.out = tooltest::readFile(child.outPath);
    ended.err = tooltest::readFile(child.errPath);
    return ended;
}

std::string describe(const Ended& ended) {
    std::string text = ended.exited ? "exit status " + std::to_string(ended.status)
                                    : "ended by signal " + std::to_string(ended.signal);
    return text + "\nstderr: " + ended.err.substr(0, 2000);
}

std::string nobodyUnavailable(const std::string& folder) {
    if (geteuid() != 0) return "not running as root, so the tool cannot be run as another user";
    if (tooltest::findProgram("setpriv").empty()) return "setpriv is not installed";
    // Checks each parent but not the folder itself: /tmp/a/b tests /tmp and /tmp/a. An empty
    // `folder` skips the loop.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string above = folder.substr(0, slash);
        struct stat info;
        if (stat(above.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return "user nobody cannot pass through " + above + ", above the test's folder";
    }
    // A real run of --help also covers what the permission bits above do not, such as the path to
    // the tool itself.
    Launcher launcher;
    Launch launch;
    launch.asNobody = true;
    launch.args = {"--help"};
    const Ended ended = launcher.run(launch);
    if (!ended.exited || ended.status != 0)
        return "user nobody cannot run the tool here (a folder on its path is closed): " + ended.err;
    return "";
}

std::string straceUnavailable() {
    const std::string strace = tooltest::findProgram("strace");
    if (strace.empty()) return "strace is not installed";
    // Being installed is not enough, as the system may forbid ptrace, so a trivial program is
    // traced first.
    const tooltest::RunResult result = tooltest::run(strace, {"-o", "/dev/null", "true"});
    if (result.status != 0) return "strace cannot trace here: " + result.err;
    return "";
}

std::vector<Call> readStraceLog(const std::string& path) {
    // A call that another thread interrupted in the log comes in two lines,
    // "name(args <unfinished ...>" and "<... name resumed>rest) = result";
    // it is put together and takes the place where it ended.
    std::vector<Call> calls;
    std::ifstream in(path);
    // Lines must begin with a thread id, as strace -f writes them. A failed call, "= -1 ENOENT
    // (...)", gives -1; a hexadecimal result such as 0x7f00 gives 0, since matching stops at the
    // x.
    const std::regex whole("^(\\d+) +([a-z0-9_]+)\\((.*)\\) += (-?\\d+).*$");
    const std::regex started("^(\\d+) +([a-z0-9_]+)\\((.*) <unfinished \\.\\.\\.>$");
    const std::regex resumed("^(\\d+) +<\\.\\.\\. ([a-z0-9_]+) resumed>(.*)\\) += (-?\\d+).*$");
    std::map<std::string, std::string> pending;  // thread -> its unfinished call's text
    std::string text;
    while (std::getline(in, text)) {
        std::smatch match;
        std::string thread, name, args, result;
        if (std::regex_match(text, match, whole)) {
            thread = match[1];
            name = match[2];
            args = match[3];
            result = match[4];
        } else if (std::regex_match(text, match, started)) {
            // A thread has at most one call in progress, so its id is key enough. "read(3,
            // <unfinished ...>" stores "3,".
            pending[match[1]] = match[3];
            continue;
        } else if (std::regex_match(text, match, resumed)) {
            thread = match[1];
            name = match[2];
            args = pending[thread] + std::string(match[3]);
            pending.erase(thread);
            result = match[4];
        } else {
            // Lines of other shapes, such as signals, exits and calls with the result "?", are
            // left out.
            continue;
        }
        Call call;
        call.thread = std::atoi(thread.c_str());
        call.name = name;
        call.args = splitArguments(args);
        call.result = std::atol(result.c_str());
        calls.push_back(call);
    }
    return calls;
}

bool holdsOpen(pid_t pid, const std::string& path) {
    auto linkText = [](const std::string& link) {
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
    };
    const std::string process = "/proc/" + std::to_string(pid);
    // The exe link in /proc names the resolved file, so symbolic links in the tool's path are
    // resolved before comparing. `path` is compared as plain text and must likewise be absolute
    // and resolved.
    char* tool = realpath(tooltest::toolPath().c_str(), nullptr);
    const bool runsTool = tool != nullptr && linkText(process + "/exe") == tool;
    free(tool);
    if (!runsTool) return false;
    // A descriptor closed after the listing gives an empty link text, which simply does not match.
    for (const std::string& name : tooltest::listFolder(process + "/fd"))
        if (linkText(process + "/fd/" + name) == path) return true;
    return false;
}

// Tests before the first pause, so a condition that already holds costs no delay. 12000 pauses of
// 5 ms make 60 seconds, plus the time the checks take.
bool waitFor(const std::function<bool()>& condition) {
    const struct timespec pause = {0, 5000000};
    for (int i = 0; i < 12000; ++i) {
        if (condition()) return true;
        nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace savetest
