// SPDX-License-Identifier: MIT
// Linked into every Windows test program: an exception that nothing
// handles ends the process at once with status kCrashStatus and a line on
// stderr, instead of reaching a crash debugger (Wine's can end a crashed
// program with status 0, which ctest would count as a pass).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "LastChance.h"

namespace {

LONG WINAPI endProcess(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception != nullptr ? exception->ExceptionRecord : nullptr;
    fprintf(stderr, "unhandled exception 0x%08lX at %p: ending with status %u\n",
            record != nullptr ? static_cast<unsigned long>(record->ExceptionCode) : 0ul,
            record != nullptr ? record->ExceptionAddress : nullptr, kCrashStatus);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kCrashStatus);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Installed before main runs, so a fault in static construction is caught too.
struct Installer {
    Installer() {
        SetUnhandledExceptionFilter(endProcess);
        // No dialog boxes for faults or failed assertions of the C runtime.
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
        // For the test that each program carries the handler: crash here.
        if (getenv("WBMP_LAST_CHANCE_SELF_TEST") != nullptr) {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
    }
};

const Installer installer;

}  // namespace
