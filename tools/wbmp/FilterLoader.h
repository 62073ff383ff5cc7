// SPDX-License-Identifier: MIT
// Loads the WBMP filter library with dlopen and resolves its three entry
// points by name, the way an imaging toolkit does.
#ifndef WBMP_TOOL_FILTER_LOADER_H
#define WBMP_TOOL_FILTER_LOADER_H

#include <cstdint>
#include <string>

#include "HostInterface.h"
#include "Messages.h"

namespace wbmptool {

struct Filter {
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
};

// A file of the lib folder that was built or installed with this program,
// given relative to that folder: the lib folder beside the program's own bin
// folder, or the install's library folder where that lies elsewhere. When
// the system does not tell the program's folder (no /proc), the library
// folder of the install that the build was made for; never a name relative
// to the current folder.
std::string libraryPath(const std::string& relative);

// For a library that could not be loaded: " (...)" saying that the
// program's folder was unknown and which folder was used instead, or "".
std::string libraryFolderNote();

// The filter library in that folder.
std::string defaultFilterPath();

// How to open the tool's manual page: "man wbmp" when the page is installed
// beside the program and the program's folder is in PATH, "man -l PAGE"
// when the page lies beside it elsewhere (as in the build tree), else "".
std::string manualCommand();

// What loadToolModule below does but for the table's type: dlopen and dlsym, or
// null with `error`; and dlclose of a module whose table was refused.
void* openToolModule(const std::string& path, const char* entryName, const std::string& failure, void*& library,
                     std::string& error);
void closeToolModule(void* library);

// Loads the tool's module `relative` from the library folder and returns
// the table its entry `entryName` gives, kept loaded for the life of the
// process. Null, with a sentence in `error` that starts with `purpose`
// ("PNG", "show"), when it cannot be loaded or is another build's (its
// table's version differs).
template <typename Table>
const Table* loadToolModule(const char* relative, const char* entryName, uint32_t version, const char* purpose,
                            std::string& error) {
    const std::string path = libraryPath(relative);
    const std::string failure = std::string(purpose) + " needs the library " + quotedName(path) + ", which ";
    void* library = nullptr;
    void* entry = openToolModule(path, entryName, failure, library, error);
    if (library == nullptr) return nullptr;
    using Entry = const Table* (*)();
    const Table* table = entry != nullptr ? reinterpret_cast<Entry>(entry)() : nullptr;
    if (table == nullptr || table->version != version) {
        error = failure + "is not the one built with this program";
        closeToolModule(library);
        return nullptr;
    }
    return table;
}

// Loads `path` (kept loaded for the life of the process) and fills `filter`.
// On failure returns false with a sentence in `error`.
bool loadFilter(const std::string& path, Filter& filter, std::string& error);

}  // namespace wbmptool

#endif
