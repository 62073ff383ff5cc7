// SPDX-License-Identifier: MIT
#include "FilterLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef WBMP_INSTALL_LIB_RELATIVE
#define WBMP_INSTALL_LIB_RELATIVE "../lib"
#endif
#ifndef WBMP_INSTALL_MAN_RELATIVE
#define WBMP_INSTALL_MAN_RELATIVE "../share/man/man1"
#endif
#ifndef WBMP_INSTALL_FULL_LIBDIR
#define WBMP_INSTALL_FULL_LIBDIR "/usr/local/lib"
#endif

namespace wbmptool {

namespace {

const char kFilterName[] = "wbmp/libwbmpfilter.so";
const long kProcSuperMagic = 0x9fa0;

// The folder of the running program as the kernel names it, through
// /proc/self/exe on a mounted proc file system; empty when that cannot be
// read (no /proc, as in a chroot or a sandbox, or something else mounted
// there). Never a name relative to the current folder.
std::string programFolder() {
    struct statfs system;
    if (statfs("/proc/self", &system) != 0 || system.f_type != kProcSuperMagic) return "";
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0 || buffer[0] != '/') return "";
    const std::string path(buffer.data(), static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string libraryPath(const std::string& relative) {
    const std::string folder = programFolder();
    // Without the program's own folder, the library folder it was built to
    // be installed with, an absolute name.
    if (folder.empty()) return std::string(WBMP_INSTALL_FULL_LIBDIR) + "/" + relative;
    // The build tree and an install prefix both keep programs in bin/ and
    // libraries in lib/; a prefix whose library folder is elsewhere (such
    // as lib/<multiarch>) is tried second. With one candidate nothing is
    // looked up: the caller's open reports a missing file.
    const std::string beside = folder + "/../lib/" + relative;
    if (std::strcmp(WBMP_INSTALL_LIB_RELATIVE, "../lib") == 0 || exists(beside)) return beside;
    const std::string installed = folder + "/" + WBMP_INSTALL_LIB_RELATIVE + "/" + relative;
    if (exists(installed)) return installed;
    return beside;
}

std::string libraryFolderNote() {
    if (!programFolder().empty()) return "";
    return " (the program's own folder is unknown: /proc/self/exe cannot be read, so the installed library "
           "folder " WBMP_INSTALL_FULL_LIBDIR "/wbmp was used)";
}

std::string defaultFilterPath() { return libraryPath(kFilterName); }

std::string manualCommand() {
    const std::string folder = programFolder();
    if (folder.empty() || folder[0] != '/') return std::string();
    char page[PATH_MAX];
    const std::string beside = folder + "/" + WBMP_INSTALL_MAN_RELATIVE + "/wbmp.1";
    if (realpath(beside.c_str(), page) == nullptr) return std::string();
    // man finds the page by name when it lies beside a folder of PATH
    // (bin/ and share/man/ of one prefix, as man-db looks it up).
    char programs[PATH_MAX];
    if (realpath(folder.c_str(), programs) != nullptr) {
        const char* path = std::getenv("PATH");
        std::string entries = path != nullptr ? path : "";
        size_t start = 0;
        while (start <= entries.size()) {
            size_t colon = entries.find(':', start);
            if (colon == std::string::npos) colon = entries.size();
            const std::string entry = entries.substr(start, colon - start);
            char resolved[PATH_MAX];
            if (!entry.empty() && realpath(entry.c_str(), resolved) != nullptr &&
                std::strcmp(resolved, programs) == 0)
                return "man wbmp";
            start = colon + 1;
        }
    }
    std::string quoted = page;
    if (quoted.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") !=
        std::string::npos) {
        quoted.clear();
        for (const char c : std::string(page)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted = "'" + quoted + "'";
    }
    return "man -l " + quoted;
}

void* openToolModule(const std::string& path, const char* entryName, const std::string& failure, void*& library,
                     std::string& error) {
    dlerror();
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        std::string reason = text != nullptr ? text : "unknown error";
        // The loader's sentence starts with the path already named.
        if (reason.compare(0, path.size() + 2, path + ": ") == 0) reason.erase(0, path.size() + 2);
        error = failure + "cannot be loaded: " + reason + libraryFolderNote();
        return nullptr;
    }
    return dlsym(library, entryName);
}

void closeToolModule(void* library) { dlclose(library); }

bool loadFilter(const std::string& path, Filter& filter, std::string& error) {
    dlerror();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = "cannot load the filter library " + quotedName(path) + ": " +
                (reason != nullptr ? reason : "unknown error");
        return false;
    }
    struct Export {
        const char* name;
        void** slot;
    };
    void* info = nullptr;
    void* load = nullptr;
    void* save = nullptr;
    const Export exports[] = {{"fltInfo", &info}, {"fltLoad", &load}, {"fltSave", &save}};
    for (const Export& entry : exports) {
        *entry.slot = dlsym(library, entry.name);
        if (*entry.slot == nullptr) {
            error = "the filter library " + quotedName(path) + " does not export " + entry.name;
            dlclose(library);
            return false;
        }
    }
    filter.info = reinterpret_cast<FltInfoFunction>(info);
    filter.load = reinterpret_cast<FltLoadFunction>(load);
    filter.save = reinterpret_cast<FltSaveFunction>(save);
    return true;
}

}  // namespace wbmptool
