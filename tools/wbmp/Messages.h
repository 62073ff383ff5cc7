// SPDX-License-Identifier: MIT
// Sentences for the filter's result codes and for system errors, so that
// every failure names its file and says what is wrong.
#ifndef WBMP_TOOL_MESSAGES_H
#define WBMP_TOOL_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace wbmptool {

// What a result code means for a file that was being read (info, load) or
// written (save). `savedErrno` is the errno right after the failing call;
// it completes the open and write messages.
std::string describeLoadResult(int32_t result, int savedErrno);
std::string describeSaveResult(int32_t result, int savedErrno);

// "name: reason", the name quoted as quotedName does.
std::string fileMessage(const std::string& file, const std::string& reason);

// A file name as printed on either stream: as it is, unless it holds a
// control byte (a newline, a tab, an escape...), a C1 control (U+0080 to
// U+009F) or bytes that are no UTF-8; then in the shell's $'...' form with
// C escapes, so that every message stays one line, nothing in a name acts
// on the terminal, and the name can be pasted back into a shell.
std::string quotedName(const std::string& name);

// The code point of the UTF-8 sequence that starts at `at` and its length,
// or 0 for a byte that starts none (overlong forms, surrogates and code
// points beyond U+10FFFF excluded).
size_t decodeUtf8(const std::string& text, size_t at, uint32_t& point);

// Prints "wbmp: warning: MESSAGE" on standard error.
void printWarning(const std::string& message);

// strerror, safe to call from several threads.
std::string systemError(int error);

}  // namespace wbmptool

#endif
