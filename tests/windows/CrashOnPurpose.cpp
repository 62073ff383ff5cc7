// SPDX-License-Identifier: MIT
// Crashes in the way its argument names, for the test that a crashed
// Windows test program ends with a non-zero status. Exits 0 only when the
// crash did not happen.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

// Both volatile, so the compiler emits a real division.
volatile int gNumerator = 7;
volatile int gZero = 0;

DWORD WINAPI crashOnThread(LPVOID) {
    volatile int* nowhere = nullptr;
    return static_cast<DWORD>(*nowhere);
}

int crash(const char* how) {
    if (strcmp(how, "access-violation") == 0) {
        volatile int* nowhere = nullptr;
        return *nowhere;
    }
    if (strcmp(how, "divide-by-zero") == 0) return gNumerator / gZero;
    // An exception code whose low byte is 0: a status taken from the code
    // would read as success under Wine.
    if (strcmp(how, "raise") == 0) RaiseException(0xE0000100, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    // On a thread other than the main one.
    if (strcmp(how, "thread") == 0) {
        HANDLE thread = CreateThread(nullptr, 0, crashOnThread, nullptr, 0, nullptr);
        if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
        return 0;
    }
    fprintf(stderr, "unknown crash: %s\n", how);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: wbmp_crash_on_purpose access-violation|divide-by-zero|raise|thread\n");
        return 2;
    }
    const int result = crash(argv[1]);
    printf("did not crash (%d)\n", result);
    return result == 2 ? 2 : 0;
}
