// SPDX-License-Identifier: MIT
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

// A file of the lib folder that was built or installed with this program,
// given relative to that folder: the lib folder beside the program's own bin
// folder, or the install's library folder where that lies elsewhere.
std::string libraryPath(const std::string& relative);

// The filter library in that folder.
std::string defaultFilterPath();

// Loads `path` (kept loaded for the life of the process) and fills `filter`.
// On failure returns false with a sentence in `error`.
bool loadFilter(const std::string& path, Filter& filter, std::string& error);

}  // namespace wbmptool

#endif
