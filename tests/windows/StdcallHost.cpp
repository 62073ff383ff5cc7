// SPDX-License-Identifier: MIT
// Compiled on 32-bit Windows with -mrtd, as a host whose compiler makes
// __stdcall the default. The headers' declarations must still be __cdecl:
// checked here at compile time, and at run time by a load whose row
// callback is defined in this unit. Nothing here calls a library function
// (their declarations would turn __stdcall too).
#include <stdint.h>

#include <type_traits>

#include "HostInterface.h"
#include "HostKernel.h"

#define CDECL_POINTER(name, ...) typedef int32_t(__attribute__((cdecl)) * name)(__VA_ARGS__)

namespace {

CDECL_POINTER(CdeclInfo, InfoRequest*);
CDECL_POINTER(CdeclLoad, LoadRequest*);
CDECL_POINTER(CdeclSave, SaveRequest*);
CDECL_POINTER(CdeclRow, uint32_t, Bitmap*, uint8_t*, uint32_t, int32_t, int32_t, uint32_t);
CDECL_POINTER(CdeclBegin, Bitmap*, void**, int32_t, uint32_t*, uint8_t**, int32_t, uint32_t, uint32_t, uint8_t**);
CDECL_POINTER(CdeclGetRow, Bitmap*, void*, uint8_t*, int32_t, int32_t, uint32_t, uint32_t, uint32_t, uint8_t*);
CDECL_POINTER(CdeclEnd, Bitmap*, void**, uint32_t*, uint8_t**, uint8_t**);
CDECL_POINTER(CdeclOpen, const char*, int32_t, int32_t);
CDECL_POINTER(CdeclClose, int32_t);
CDECL_POINTER(CdeclSeek, int32_t, int32_t, int32_t);
CDECL_POINTER(CdeclRead, int32_t, void*, int32_t);
CDECL_POINTER(CdeclWrite, int32_t, const void*, int32_t);
typedef void*(__attribute__((cdecl)) * CdeclAlloc)(int32_t, int32_t, int32_t, const char16_t*);
CDECL_POINTER(CdeclFree, void*, int32_t, const char16_t*);
CDECL_POINTER(CdeclFill, void*, int32_t, int32_t);
CDECL_POINTER(CdeclSetPalette, Bitmap*, const uint8_t*, int32_t);
CDECL_POINTER(CdeclAdjustBitmap, int32_t, Bitmap*, uint32_t, int32_t);

// This unit's default differs, so the check can tell the two apart.
typedef int32_t (*DefaultInfo)(InfoRequest*);
static_assert(!std::is_same<DefaultInfo, CdeclInfo>::value, "this unit must be compiled with -mrtd");

static_assert(std::is_same<FltInfoFunction, CdeclInfo>::value, "FltInfoFunction");
static_assert(std::is_same<FltLoadFunction, CdeclLoad>::value, "FltLoadFunction");
static_assert(std::is_same<FltSaveFunction, CdeclSave>::value, "FltSaveFunction");
static_assert(std::is_same<decltype(&fltInfo), CdeclInfo>::value, "fltInfo");
static_assert(std::is_same<decltype(&fltLoad), CdeclLoad>::value, "fltLoad");
static_assert(std::is_same<decltype(&fltSave), CdeclSave>::value, "fltSave");
static_assert(std::is_same<RowCallback, CdeclRow>::value, "RowCallback");
static_assert(std::is_same<BeginCallback, CdeclBegin>::value, "BeginCallback");
static_assert(std::is_same<GetRowCallback, CdeclGetRow>::value, "GetRowCallback");
static_assert(std::is_same<EndCallback, CdeclEnd>::value, "EndCallback");
static_assert(std::is_same<decltype(&hostOpen), CdeclOpen>::value, "hostOpen");
static_assert(std::is_same<decltype(&hostClose), CdeclClose>::value, "hostClose");
static_assert(std::is_same<decltype(&hostSeek), CdeclSeek>::value, "hostSeek");
static_assert(std::is_same<decltype(&hostRead), CdeclRead>::value, "hostRead");
static_assert(std::is_same<decltype(&hostWrite), CdeclWrite>::value, "hostWrite");
static_assert(std::is_same<decltype(&hostAlloc), CdeclAlloc>::value, "hostAlloc");
static_assert(std::is_same<decltype(&hostFree), CdeclFree>::value, "hostFree");
static_assert(std::is_same<decltype(&hostFill), CdeclFill>::value, "hostFill");
static_assert(std::is_same<decltype(&hostSetPalette), CdeclSetPalette>::value, "hostSetPalette");
static_assert(std::is_same<decltype(&hostAdjustBitmap), CdeclAdjustBitmap>::value, "hostAdjustBitmap");

// The rows a load delivered, first byte of each, and the calls.
uint8_t gFirstBytes[8];
int32_t gRows = 0;

int32_t WBMP_CDECL collectRow(uint32_t userData, Bitmap*, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                              uint32_t callbackParam) {
    if (userData != 0x5EED || callbackParam != 0xCA11 || rowIndex < 0 || rowIndex >= 8) return ErrorBadFormat;
    gFirstBytes[rowIndex] = row[0];
    ++gRows;
    return ResultOk;
}

}  // namespace

// Loads `fileName` (12 x 2 pixels) through `load` with this unit's row
// callback; gives the load's result, and the first byte of each row in
// `firstBytes` (2 bytes).
extern "C" int32_t WBMP_CDECL loadFromStdcallHost(FltLoadFunction load, const char* fileName, uint8_t* firstBytes) {
    Bitmap bitmap = {};
    bitmap.width = 12;
    bitmap.height = 2;
    bitmap.layout = 1;
    LoadRequest request = {};
    request.fileName = fileName;
    request.bitmap = &bitmap;
    request.rowCallback = collectRow;
    request.callbackParam = 0xCA11;
    request.userData = 0x5EED;
    gRows = 0;
    const int32_t result = load(&request);
    firstBytes[0] = gFirstBytes[0];
    firstBytes[1] = gFirstBytes[1];
    return gRows == 2 ? result : ErrorBadFormat;
}
