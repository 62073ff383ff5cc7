// SPDX-License-Identifier: MIT
// Interruption of saves: SIGINT, SIGTERM and SIGHUP remove every temporary
// file that has a name, then end the process by the same signal (a shell
// sees 128 + the signal). A batch holds the first one back (see below).
//
// A temporary file is registered in a fixed table, which the handler reads
// without locks or allocation. Steps that create or remove such a name run
// inside a SaveSection: the three signals are blocked on that thread, and
// the handler waits until no section runs, so a name never appears after
// the handler looked.
#ifndef WBMP_TOOL_SIGNALS_H
#define WBMP_TOOL_SIGNALS_H

#include <signal.h>

namespace wbmptool {

// Installs the handler for the three signals, except one that the process
// inherited as ignored (nohup). Call once, before any thread starts.
void installSaveSignalHandlers();

// A batch holds the first of the three signals: the handler records it and
// returns (a call that waits for a stream fails with EINTR), so that the
// batch stops starting work and saves the outputs converted so far; a
// second signal ends the process at once, as above. hold(false) ends the
// holding when no signal came.
void holdSaveSignals(bool hold);
// The signal held since holding began, or 0.
int heldSignal();
// Ends the process by the held signal, as the handler would have.
[[noreturn]] void endByHeldSignal();

// Records `name` in folder `folderFd` for removal by a signal; the folder
// stays open until unregisterTemporary. Returns the slot, or -1 when the
// table is full (the caller then does without the name).
int registerTemporary(int folderFd, const char* name);
void unregisterTemporary(int slot);

// Number of names the table holds at most.
int temporaryTableSize();

// Blocks the three signals on this thread for its lifetime; a handler that
// runs meanwhile on another thread waits for the section to end.
class SaveSection {
public:
    SaveSection();
    ~SaveSection();
    SaveSection(const SaveSection&) = delete;
    SaveSection& operator=(const SaveSection&) = delete;

private:
    sigset_t saved_;  // the thread's previous signal mask
};

}  // namespace wbmptool

#endif
