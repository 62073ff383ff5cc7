// Sentences for the filter's result codes and for system errors, so that
// every failure names its file and says what is wrong.
#ifndef WBMP_TOOL_MESSAGES_H
#define WBMP_TOOL_MESSAGES_H

#include <cstdint>
#include <string>

namespace wbmptool {

// What a result code means for a file that was being read (info, load) or
// written (save). `savedErrno` is the errno right after the failing call;
// it completes the open and write messages.
std::string describeLoadResult(int32_t result, int savedErrno);
std::string describeSaveResult(int32_t result, int savedErrno);

// "name: reason".
std::string fileMessage(const std::string& file, const std::string& reason);

// strerror, safe to call from several threads.
std::string systemError(int error);

}  // namespace wbmptool

#endif
