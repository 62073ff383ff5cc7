// SPDX-License-Identifier: MIT
// Files of the fuzz targets that drive the tool on real files: a private
// work folder, removed with its files at exit; what it holds; the
// process's open descriptors; whole-file reads and writes.
#ifndef WBMP_FUZZ_FILES_H
#define WBMP_FUZZ_FILES_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace fuzz {

namespace detail {

inline std::string& workFolderName() {
    static std::string name;
    return name;
}

inline std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void removeWorkFolder() {
    const std::string& folder = workFolderName();
    if (folder.empty()) return;
    for (const std::string& name : entriesOf(folder)) unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

}  // namespace detail

// The target's folder in TMPDIR (or the system's default), made on the first
// call as "<tag>-XXXXXX" and removed with everything in it at exit.
inline const std::string& workFolder(const char* tag) {
    std::string& folder = detail::workFolderName();
    if (folder.empty()) {
        const char* base = getenv("TMPDIR");
        std::string name = std::string(base != nullptr && *base ? base : P_tmpdir) + "/" + tag + "-XXXXXX";
        FUZZ_CHECK(mkdtemp(&name[0]) != nullptr, "cannot create a temporary folder in %s", name.c_str());
        folder = name;
        atexit(detail::removeWorkFolder);
    }
    return folder;
}

// The names in the work folder, sorted, without . and ..
inline std::vector<std::string> workFolderEntries() {
    return detail::entriesOf(detail::workFolderName());
}

// Entries of /proc/self/fd: compared before and after a call, a descriptor
// the call left open.
inline int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

inline std::vector<uint8_t> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with the bytes, or fails the run.
inline void writeWhole(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "cannot write the input file");
}

}  // namespace fuzz

#endif
