// SPDX-License-Identifier: MIT
// What the Windows DLL tests share: loading a DLL that lies beside the test
// program, the filter's entry points, a small host for a save and a load.
#ifndef WBMP_TESTS_DLL_TEST_SUPPORT_H
#define WBMP_TESTS_DLL_TEST_SUPPORT_H

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "HostInterface.h"

namespace dlltest {

// The full name of a file in the test program's folder.
inline std::string besideProgram(const char* name) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    const size_t slash = folder.find_last_of("\\/");
    folder.resize(slash == std::string::npos ? 0 : slash + 1);
    return folder + name;
}

// LoadLibrary's result and its error code.
struct Loaded {
    HMODULE module;
    DWORD error;
};

inline Loaded loadBesideProgram(const char* name) {
    SetLastError(0);
    HMODULE module = LoadLibraryA(besideProgram(name).c_str());
    return {module, module == nullptr ? GetLastError() : 0};
}

// Whether a DLL of that name is loaded in the process.
inline bool isLoaded(const char* name) {
    return GetModuleHandleA(name) != nullptr;
}

template <typename Function>
Function lookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

struct Filter {
    FltInfoFunction info;
    FltLoadFunction load;
    FltSaveFunction save;
};

inline Filter entryPoints(HMODULE filter) {
    return {lookUp<FltInfoFunction>(filter, "fltInfo"), lookUp<FltLoadFunction>(filter, "fltLoad"),
            lookUp<FltSaveFunction>(filter, "fltSave")};
}

// A 12 x 2 image as the filter saves it: rows 00 01 and 10 11.
inline std::vector<uint8_t> smallImage() {
    return {0x00, 0x00, 0x80, 0x0C, 0x80, 0x02, 0x00, 0x01, 0x10, 0x11};
}

// A host's minimal callbacks: the save hands over smallImage()'s rows, the
// load collects the rows it receives.
struct Host {
    static int32_t WBMP_CDECL begin(Bitmap*, void** conversion, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                                    uint32_t, uint32_t, uint8_t** colorInfo) {
        static uint8_t conversionObject[24] = {};
        static uint8_t row[2];
        static uint8_t color[16] = {};
        const int32_t width = 12, height = 2;
        memcpy(conversionObject + 12, &width, 4);
        memcpy(conversionObject + 16, &height, 4);
        *conversion = conversionObject;
        *rowBuffer = row;
        *colorInfo = color;
        return ResultOk;
    }
    static int32_t WBMP_CDECL getRow(Bitmap*, void*, uint8_t* rowBuffer, int32_t index, int32_t, uint32_t, uint32_t,
                                     uint32_t, uint8_t*) {
        rowBuffer[0] = static_cast<uint8_t>(0x10 * index);
        rowBuffer[1] = static_cast<uint8_t>(0x10 * index + 1);
        return ResultOk;
    }
    static int32_t WBMP_CDECL end(Bitmap*, void**, uint32_t*, uint8_t**, uint8_t**) { return ResultOk; }
    static int32_t WBMP_CDECL row(uint32_t, Bitmap*, uint8_t* bytes, uint32_t, int32_t, int32_t, uint32_t) {
        received.push_back(bytes[0]);
        received.push_back(bytes[1]);
        return ResultOk;
    }
    static inline std::vector<uint8_t> received;

    Bitmap bitmap;
    SaveRequest save;
    LoadRequest load;

    explicit Host(const char* fileName) {
        received.clear();
        memset(&bitmap, 0, sizeof bitmap);
        bitmap.width = 12;
        bitmap.height = 2;
        bitmap.layout = 1;
        memset(&save, 0, sizeof save);
        save.fileName = fileName;
        save.bitmap = &bitmap;
        save.bitsPerPixel = 1;
        save.beginCallback = begin;
        save.getRowCallback = getRow;
        save.endCallback = end;
        memset(&load, 0, sizeof load);
        load.fileName = fileName;
        load.bitmap = &bitmap;
        load.rowCallback = row;
    }
};

}  // namespace dlltest

#endif
