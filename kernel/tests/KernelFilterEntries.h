// SPDX-License-Identifier: MIT
// The filter's entry points for the kernel's tests: linked into the test
// (wbmpfilter_core) or, with WBMP_FILTER_LIBRARY defined, taken with dlopen
// from the shared filter as a host takes them; the filter then resolves its
// host* operations from this kernel.
#ifndef WBMP_KERNEL_TESTS_FILTER_ENTRIES_H
#define WBMP_KERNEL_TESTS_FILTER_ENTRIES_H

#include <dlfcn.h>

#include <string>

#include "HostInterface.h"

namespace kerneltest {

struct FilterEntries {
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    void* library = nullptr;
    std::string problem;  // why the entry points are missing; empty when all are there

    FilterEntries() {
#ifdef WBMP_FILTER_LIBRARY
        library = dlopen(WBMP_FILTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = dlerror();
            problem = error != nullptr ? error : "dlopen failed";
            return;
        }
        info = reinterpret_cast<FltInfoFunction>(dlsym(library, "fltInfo"));
        load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
        save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
        if (info == nullptr || load == nullptr || save == nullptr) problem = "an entry point is missing";
#else
        info = fltInfo;
        load = fltLoad;
        save = fltSave;
#endif
    }
    ~FilterEntries() {
        if (library != nullptr) dlclose(library);
    }
    FilterEntries(const FilterEntries&) = delete;
    FilterEntries& operator=(const FilterEntries&) = delete;
};

// The one set of entry points of the test program, loaded on first use.
inline FilterEntries& filter() {
    static FilterEntries instance;
    return instance;
}

}  // namespace kerneltest

#endif
