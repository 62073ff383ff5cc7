// SPDX-License-Identifier: MIT
// Helpers of the tests of saves: the tool started with chosen descriptors,
// environment, limits or user, waited for with its end (exit or signal),
// and the system calls of a run as strace records them.
#ifndef WBMP_TOOL_SAVE_TEST_SUPPORT_H
#define WBMP_TOOL_SAVE_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>

#include <string>
#include <utility>
#include <vector>

#include "ToolTestSupport.h"

namespace savetest {

struct Launch {
    std::vector<std::string> args;         // the tool's arguments
    std::vector<std::string> prefix;       // a program that runs the tool (strace, prlimit), or none
    std::vector<std::string> environment;  // extra NAME=VALUE
    int stdinFd = -1;                      // -1: /dev/null
    int stdoutFd = -1;                     // -1: captured; kClosed: closed
    bool asNobody = false;                 // run as user nobody through setpriv
};
const int kClosed = -2;

struct Child {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

struct Ended {
    bool exited = false;
    int status = -1;  // exit status
    int signal = 0;   // the signal that ended it
    std::string out;  // when captured
    std::string err;
};

// A folder for the captured output of the children of one test.
class Launcher {
public:
    Child start(const Launch& launch);
    Ended wait(const Child& child);
    Ended run(const Launch& launch) { return wait(start(launch)); }

private:
    tooltest::ScratchDir io_;
    int count_ = 0;
};

std::string describe(const Ended& ended);

// Empty when tests may run the tool as nobody, else why not. With a
// `folder`, nobody must also be able to pass through every folder above it.
std::string nobodyUnavailable(const std::string& folder = "");
// Empty when strace can trace the tool here, else why not.
std::string straceUnavailable();

// One system call of an strace log: thread, name, arguments, result.
struct Call {
    int thread = 0;
    std::string name;
    std::vector<std::string> args;  // as strace prints them, split at top-level commas
    long result = 0;
};
std::vector<Call> readStraceLog(const std::string& path);

// Whether process `pid` runs the tool (its exec is done: before it, the
// child holds the test's own descriptors) and has `path` open.
bool holdsOpen(pid_t pid, const std::string& path);

// Checks `condition` until it holds; false when it never did within about a
// minute (a safeguard against a stuck child, not a measure of speed).
bool waitFor(const std::function<bool()>& condition);

}  // namespace savetest

#endif
