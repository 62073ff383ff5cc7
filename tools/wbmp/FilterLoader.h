// Loads the WBMP filter library with dlopen and resolves its three entry
// points by name, the way an imaging toolkit does.
#ifndef WBMP_TOOL_FILTER_LOADER_H
#define WBMP_TOOL_FILTER_LOADER_H

#include <string>

#include "HostInterface.h"

namespace wbmptool {

struct Filter {
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
};

// The library that was built or installed with this program: the lib folder
// beside the program's own bin folder.
std::string defaultFilterPath();

// Loads `path` (kept loaded for the life of the process) and fills `filter`.
// On failure returns false with a sentence in `error`.
bool loadFilter(const std::string& path, Filter& filter, std::string& error);

}  // namespace wbmptool

#endif
