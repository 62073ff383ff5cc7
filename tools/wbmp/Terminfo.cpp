// SPDX-License-Identifier: MIT
#include "Terminfo.h"

#include <curses.h>
#include <term.h>

int terminfoColourCount(const char* term) {
    if (term == nullptr || term[0] == '\0') return -1;
    int error = 0;
    // With `error` given, a missing entry is reported, never printed.
    if (setupterm(term, 1, &error) != OK) return -1;
    const int colours = tigetnum("colors");
    del_curterm(cur_term);
    return colours > 0 ? colours : 0;
}
