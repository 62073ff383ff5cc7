// SPDX-License-Identifier: MIT
// The one question the show library asks terminfo, apart from the rest of
// it: terminfo's header defines macros (lines, columns...) that clash with
// ordinary names.
#ifndef WBMP_TOOL_TERMINFO_H
#define WBMP_TOOL_TERMINFO_H

// The colours of terminal `term` in its terminfo entry: 0 when it gives
// none, -1 when terminfo does not know the terminal (or `term` is null).
int terminfoColourCount(const char* term);

#endif
