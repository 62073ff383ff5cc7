// SPDX-License-Identifier: MIT
#include "Signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace wbmptool {

namespace {

const int kSlots = 4096;
const int kNameBytes = 256;

// state: 0 free, 1 being filled, 2 holds a name the handler removes.
struct Slot {
    std::atomic<int> state;
    int folder;
    char name[kNameBytes];
};

Slot slots[kSlots];
std::atomic<int> sectionsRunning{0};
std::atomic<int> ending{0};
std::atomic<int> holding{0};
std::atomic<int> held{0};

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void signalSet(sigset_t* set) {
    sigemptyset(set);
    for (int signal : kSignals) sigaddset(set, signal);
}

void onSignal(int signal) {
    int none = 0;
    if (holding.load() != 0 && held.compare_exchange_strong(none, signal)) return;
    ending.store(1);
    // Sections are a few system calls long; a stuck one (a hung network
    // file system) does not keep the process alive for more than a second.
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < 1000 && sectionsRunning.load() > 0; ++i) nanosleep(&pause, nullptr);
    for (Slot& slot : slots)
        if (slot.state.load() == 2) unlinkat(slot.folder, slot.name, 0);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the signal ends the process
}

}  // namespace

void installSaveSignalHandlers() {
    for (int signal : kSignals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = onSignal;
        // No SA_RESTART: a held signal ends a read that waits for a pipe or
        // a FIFO, so that a batch stuck on one stops too.
        signalSet(&action.sa_mask);  // one handler at a time on each thread
        sigaction(signal, &action, nullptr);
    }
}

void holdSaveSignals(bool hold) { holding.store(hold ? 1 : 0); }

int heldSignal() { return held.load(); }

void endByHeldSignal() {
    holding.store(0);
    const int signal = held.load();
    if (signal != 0) raise(signal);  // the handler ends the process
    _exit(128 + signal);
}

int registerTemporary(int folderFd, const char* name) {
    const size_t length = strlen(name);
    if (length >= static_cast<size_t>(kNameBytes)) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
        slots[i].folder = folderFd;
        memcpy(slots[i].name, name, length + 1);
        slots[i].state.store(2);
        return i;
    }
    return -1;
}

void unregisterTemporary(int slot) {
    if (slot >= 0 && slot < kSlots) slots[slot].state.store(0);
}

int temporaryTableSize() {
    return kSlots;
}

SaveSection::SaveSection() {
    sigset_t block;
    signalSet(&block);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
    sectionsRunning.fetch_add(1);
    if (ending.load() != 0) {
        // A handler is removing the temporary files and ends the process:
        // start nothing new. The three signals are blocked here, so this
        // thread only waits for the end.
        sectionsRunning.fetch_sub(1);
        for (;;) pause();
    }
}

SaveSection::~SaveSection() {
    sectionsRunning.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace wbmptool
