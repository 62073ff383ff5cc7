/* SPDX-License-Identifier: MIT */
/* A DLL that imports from USER32, for the test that the table check
 * refuses a DLL that needs more than KERNEL32 and the C runtime. */
#include <windows.h>

__declspec(dllexport) int beep(void) {
    return MessageBeep(MB_OK) ? 1 : 0;
}
