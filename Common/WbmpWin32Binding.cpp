// SPDX-License-Identifier: MIT
// Windows only: the ten kernel operations inside the filter DLL.
//
// A DLL cannot leave imports for the loading process to fill in, as an ELF
// library leaves undefined symbols. So the filter defines the ten host*
// functions itself, each forwarding through a table of pointers that
// DllMain fills when the DLL is attached to a process. The table comes
// whole from one module, the first that exports all ten by name: the host
// executable, else an already loaded module (a kernel DLL the host loaded
// first), in load order. Mixing operations of two modules would hand one
// kernel's handles and blocks to another, so a module with only some of
// them is passed over. When no module has all ten, DllMain returns FALSE
// and LoadLibrary fails with ERROR_DLL_INIT_FAILED: no forwarder can ever
// run with an empty table.
//
// The table is the filter's one piece of mutable static data. It is written
// once, under the loader lock, before LoadLibrary returns, so before any
// entry point can run; afterwards it is only read.
#include <windows.h>
#include <psapi.h>

#include <stdint.h>

#include "HostKernel.h"

namespace {

typedef int32_t(WBMP_CDECL* OpenOperation)(const char*, int32_t, int32_t);
typedef int32_t(WBMP_CDECL* CloseOperation)(int32_t);
typedef int32_t(WBMP_CDECL* SeekOperation)(int32_t, int32_t, int32_t);
typedef int32_t(WBMP_CDECL* ReadOperation)(int32_t, void*, int32_t);
typedef int32_t(WBMP_CDECL* WriteOperation)(int32_t, const void*, int32_t);
typedef void*(WBMP_CDECL* AllocOperation)(int32_t, int32_t, int32_t, const char16_t*);
typedef int32_t(WBMP_CDECL* FreeOperation)(void*, int32_t, const char16_t*);
typedef int32_t(WBMP_CDECL* FillOperation)(void*, int32_t, int32_t);
typedef int32_t(WBMP_CDECL* SetPaletteOperation)(Bitmap*, const uint8_t*, int32_t);
typedef int32_t(WBMP_CDECL* AdjustBitmapOperation)(int32_t, Bitmap*, uint32_t, int32_t);

struct KernelTable {
    OpenOperation open;
    CloseOperation close;
    SeekOperation seek;
    ReadOperation read;
    WriteOperation write;
    AllocOperation alloc;
    FreeOperation free;
    FillOperation fill;
    SetPaletteOperation setPalette;
    AdjustBitmapOperation adjustBitmap;
};

KernelTable gKernel;

// The names, in the order of KernelTable's fields.
const char* const kOperationNames[] = {"hostOpen",  "hostClose", "hostSeek", "hostRead",       "hostWrite",
                                       "hostAlloc", "hostFree",  "hostFill", "hostSetPalette", "hostAdjustBitmap"};
const int kOperationCount = sizeof kOperationNames / sizeof kOperationNames[0];

// Converts an export's address to the field's type. The detour through a
// function without parameters keeps GCC's cast-function-type check quiet.
template <typename Operation>
Operation asOperation(FARPROC address) {
    return reinterpret_cast<Operation>(reinterpret_cast<void (*)(void)>(address));
}

// Fills `table` from `module` when it exports all ten; false otherwise,
// and `table` is then untouched.
bool bindFrom(HMODULE module, KernelTable* table) {
    FARPROC found[kOperationCount];
    for (int i = 0; i < kOperationCount; ++i) {
        found[i] = GetProcAddress(module, kOperationNames[i]);
        if (found[i] == nullptr) return false;
    }
    table->open = asOperation<OpenOperation>(found[0]);
    table->close = asOperation<CloseOperation>(found[1]);
    table->seek = asOperation<SeekOperation>(found[2]);
    table->read = asOperation<ReadOperation>(found[3]);
    table->write = asOperation<WriteOperation>(found[4]);
    table->alloc = asOperation<AllocOperation>(found[5]);
    table->free = asOperation<FreeOperation>(found[6]);
    table->fill = asOperation<FillOperation>(found[7]);
    table->setPalette = asOperation<SetPaletteOperation>(found[8]);
    table->adjustBitmap = asOperation<AdjustBitmapOperation>(found[9]);
    return true;
}

// Tries the modules of the process in load order, skipping the filter
// itself. A process with more modules than the stack list holds gets a
// list from the process heap.
bool bindFromLoadedModules(HMODULE self, KernelTable* table) {
    const HANDLE process = GetCurrentProcess();
    HMODULE onStack[256];
    HMODULE* modules = onStack;
    DWORD capacity = sizeof onStack;
    DWORD needed = 0;
    if (!K32EnumProcessModules(process, modules, capacity, &needed)) return false;
    while (needed > capacity) {
        if (modules != onStack) HeapFree(GetProcessHeap(), 0, modules);
        capacity = needed;
        modules = static_cast<HMODULE*>(HeapAlloc(GetProcessHeap(), 0, capacity));
        if (modules == nullptr) return false;
        if (!K32EnumProcessModules(process, modules, capacity, &needed)) {
            HeapFree(GetProcessHeap(), 0, modules);
            return false;
        }
    }
    bool bound = false;
    const DWORD count = needed / sizeof(HMODULE);
    for (DWORD i = 0; i < count && !bound; ++i) {
        if (modules[i] != self) bound = bindFrom(modules[i], table);
    }
    if (modules != onStack) HeapFree(GetProcessHeap(), 0, modules);
    return bound;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    DisableThreadLibraryCalls(instance);
    KernelTable table = {};
    if (!bindFrom(GetModuleHandleW(nullptr), &table) && !bindFromLoadedModules(instance, &table)) return FALSE;
    gKernel = table;
    return TRUE;
}

extern "C" {

int32_t WBMP_CDECL hostOpen(const char* fileName, int32_t mode, int32_t permission) {
    return gKernel.open(fileName, mode, permission);
}

int32_t WBMP_CDECL hostClose(int32_t handle) {
    return gKernel.close(handle);
}

int32_t WBMP_CDECL hostSeek(int32_t handle, int32_t offset, int32_t origin) {
    return gKernel.seek(handle, offset, origin);
}

int32_t WBMP_CDECL hostRead(int32_t handle, void* buffer, int32_t count) {
    return gKernel.read(handle, buffer, count);
}

int32_t WBMP_CDECL hostWrite(int32_t handle, const void* buffer, int32_t count) {
    return gKernel.write(handle, buffer, count);
}

void* WBMP_CDECL hostAlloc(int32_t count, int32_t elementSize, int32_t line, const char16_t* tag) {
    return gKernel.alloc(count, elementSize, line, tag);
}

int32_t WBMP_CDECL hostFree(void* block, int32_t line, const char16_t* tag) {
    return gKernel.free(block, line, tag);
}

int32_t WBMP_CDECL hostFill(void* destination, int32_t value, int32_t count) {
    return gKernel.fill(destination, value, count);
}

int32_t WBMP_CDECL hostSetPalette(Bitmap* bitmap, const uint8_t* table, int32_t count) {
    return gKernel.setPalette(bitmap, table, count);
}

int32_t WBMP_CDECL hostAdjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one) {
    return gKernel.adjustBitmap(zero, bitmap, firstWord, one);
}

}  // extern "C"
