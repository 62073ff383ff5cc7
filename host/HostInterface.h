/* SPDX-License-Identifier: MIT */
/*
 * The interface between a host imaging toolkit and the WBMP filter: result
 * codes, row flags, the host records the filter reads and the callbacks it
 * calls. Usable from C (C99 or later) and C++ (C++11 or later).
 *
 * Every record declares only the fields the filter uses; each gap is a
 * host-reserved byte array. With 4-byte pointers (a 32-bit build) the fields
 * stand at exactly the host's byte offsets, checked at the end of this file.
 * On a 64-bit build the same declaration, with 8-byte pointers and natural
 * alignment, is the host's layout; both sets of offsets are checked. The
 * records keep these offsets whatever packing the including program sets
 * (-fpack-struct, #pragma pack, /Zp).
 *
 * On 32-bit Windows every function and callback here and in HostKernel.h
 * uses the __cdecl convention, whatever default the host compiles with.
 */
#ifndef WBMP_HOST_INTERFACE_H
#define WBMP_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifndef WBMP_CDECL
#if defined(_WIN32) && !defined(_WIN64)
#define WBMP_CDECL __cdecl
#else
#define WBMP_CDECL
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 1 or more is success, below 1 a failure. */
enum {
    ResultOk = 1,
    ResultMoreRows = 105, /* internal to the loader's row loop, never returned */
    ErrorNoMemory = -1,
    ErrorWrite = -5,
    ErrorRead = -7,
    ErrorNoFileName = -8,
    ErrorBadFormat = -9,
    ErrorOpenRead = -10,
    ErrorOpenWrite = -14,
    ErrorBitsPerPixel = -27
};

/* Flags handed to a load's rowCallback with each row. */
enum {
    RowFlagsAlways = 3, /* set on every row */
    RowFlagFirst = 4,   /* the row with index 0 */
    RowFlagLast = 8     /* the row with index Bitmap.height - 1 */
};

/* The format number that fltInfo reports in FileInfo.format. */
enum { WbmpFormatCode = 170 };

#pragma pack(push, 8)

/* The host's image descriptor. The filter reads these four fields and never
 * writes to the record. */
typedef struct Bitmap {
    uint32_t firstWord; /* 0: passed on to hostAdjustBitmap */
    uint8_t hostReserved4[8];
    uint32_t width; /* 12: pixels per row, unsigned */
    int32_t height; /* 16: rows */
    uint8_t hostReserved20[28];
    uint32_t layout; /* 48: 1 means top row first */
} Bitmap;

/* What fltInfo reports; the other bytes keep what the host left there. */
typedef struct FileInfo {
    uint8_t hostReserved0[4];
    int32_t format; /* 4: WbmpFormatCode */
    uint8_t hostReserved8[1024];
    uint32_t width;       /* 1032 */
    uint32_t height;      /* 1036 */
    int32_t bitsPerPixel; /* 1040: always 1 */
    uint8_t hostReserved1044[4];
    uint32_t sizeInBytes; /* 1048: rows padded to 4 bytes, times the height */
    uint8_t hostReserved1052[40];
    int32_t hostFlagA; /* 1092: 1 */
    int32_t hostFlagB; /* 1096: 0 */
} FileInfo;

/* Request of fltInfo: a file the host opened and keeps open. */
typedef struct InfoRequest {
    uint8_t hostReserved0[8];
    int32_t handle;     /* 8: a handle as hostOpen gives it */
    FileInfo* fileInfo; /* 12: filled by the query; null gives ErrorBadFormat, nothing read */
} InfoRequest;

/* Receives one row of a load. `row` holds the row's bytes as they stand in
 * the file; the buffer is at least ceil(bitmap->width / 8) bytes long and
 * zero behind a short row. Return 1 (or 105) for "go on", 2 or more to end
 * the load with success, below 1 to end it with that failure. */
typedef int32_t (WBMP_CDECL *RowCallback)(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags,
                                          int32_t rowIndex, int32_t rowCount, uint32_t callbackParam);

/* A null bitmap or rowCallback gives ErrorBadFormat before the file is
 * opened (a null fileName is reported first). */
typedef struct LoadRequest {
    const char* fileName; /* 0: UTF-8 path; null gives ErrorNoFileName */
    Bitmap* bitmap;       /* 4: its height sets the number of rows handed over */
    uint8_t hostReserved8[4];
    RowCallback rowCallback; /* 12 */
    uint32_t callbackParam;  /* 16: last argument of rowCallback */
    uint8_t hostReserved20[36];
    uint32_t userData; /* 56: first argument of rowCallback */
} LoadRequest;

/*
 * Save callbacks. Before beginCallback runs, the saver sets the three
 * out-cells it receives (conversion, rowBuffer, colorInfo) to null, so an
 * endCallback that follows a failing beginCallback finds null in every cell
 * that beginCallback left unfilled.
 *
 * passValue1: the saver keeps one cell per save, holding
 * SaveRequest.passValue1 on entry. beginCallback receives its address and may
 * change it; getRowCallback receives the cell's value and endCallback its
 * address, so a change made by beginCallback reaches both. The request's own
 * field is never written.
 *
 * The conversion object is opaque but for its width and height, signed
 * 32-bit values at byte offsets 12 and 16, which the header writer reads.
 * A negative width or height there ends the save with ErrorBadFormat before
 * any header byte is written.
 *
 * A beginCallback that returns success but leaves the conversion, rowBuffer
 * or colorInfo cell null ends the save with ErrorBadFormat: endCallback runs
 * once with the cells as they are, and no file is opened.
 */
typedef int32_t (WBMP_CDECL *BeginCallback)(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel,
                                            uint32_t* passValue1, uint8_t** rowBuffer, int32_t one,
                                            uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo);
typedef int32_t (WBMP_CDECL *GetRowCallback)(Bitmap* bitmap, void* conversion, uint8_t* rowBuffer, int32_t rowIndex,
                                             int32_t one, uint32_t passValue1, uint32_t passValue2,
                                             uint32_t passValue3, uint8_t* colorInfo);
typedef int32_t (WBMP_CDECL *EndCallback)(Bitmap* bitmap, void** conversion, uint32_t* passValue1,
                                          uint8_t** rowBuffer, uint8_t** colorInfo);

/* A null bitmap, beginCallback, endCallback or getRowCallback gives
 * ErrorBadFormat before anything is called (a bitsPerPixel other than 1 is
 * reported first). */
typedef struct SaveRequest {
    const char* fileName; /* 0: UTF-8 path, handed to hostOpen */
    Bitmap* bitmap;       /* 4 */
    int32_t bitsPerPixel; /* 8: only 1 is accepted */
    uint8_t hostReserved12[4];
    uint32_t passValue1; /* 16 */
    uint32_t passValue2; /* 20 */
    uint32_t passValue3; /* 24 */
    uint8_t hostReserved28[848];
    BeginCallback beginCallback;   /* 876 */
    EndCallback endCallback;       /* 880 */
    GetRowCallback getRowCallback; /* 884 */
} SaveRequest;

#pragma pack(pop)

/* The filter's three exports, and their types for a host that resolves
 * them by name with dlsym. A null request gives ErrorBadFormat. */
int32_t WBMP_CDECL fltInfo(InfoRequest* request);
int32_t WBMP_CDECL fltLoad(LoadRequest* request);
int32_t WBMP_CDECL fltSave(SaveRequest* request);

typedef int32_t (WBMP_CDECL *FltInfoFunction)(InfoRequest* request);
typedef int32_t (WBMP_CDECL *FltLoadFunction)(LoadRequest* request);
typedef int32_t (WBMP_CDECL *FltSaveFunction)(SaveRequest* request);

#ifdef __cplusplus
}
#endif

/* The host's byte offsets and record sizes. Records without pointers have
 * them on every build; the others have one set with 4-byte pointers and
 * one with 8-byte pointers. */
#ifdef __cplusplus
#define WBMP_STATIC_ASSERT static_assert
#else
/* C99 has no _Static_assert: an array type of negative size fails the
 * build instead, one typedef name per line of this header. */
#define WBMP_STATIC_ASSERT_NAME2(line) wbmp_host_interface_check_##line
#define WBMP_STATIC_ASSERT_NAME(line) WBMP_STATIC_ASSERT_NAME2(line)
#define WBMP_STATIC_ASSERT(condition, what) \
    typedef char WBMP_STATIC_ASSERT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif

WBMP_STATIC_ASSERT(offsetof(Bitmap, firstWord) == 0, "Bitmap.firstWord");
WBMP_STATIC_ASSERT(offsetof(Bitmap, width) == 12, "Bitmap.width");
WBMP_STATIC_ASSERT(offsetof(Bitmap, height) == 16, "Bitmap.height");
WBMP_STATIC_ASSERT(offsetof(Bitmap, layout) == 48, "Bitmap.layout");
WBMP_STATIC_ASSERT(offsetof(FileInfo, format) == 4, "FileInfo.format");
WBMP_STATIC_ASSERT(offsetof(FileInfo, width) == 1032, "FileInfo.width");
WBMP_STATIC_ASSERT(offsetof(FileInfo, height) == 1036, "FileInfo.height");
WBMP_STATIC_ASSERT(offsetof(FileInfo, bitsPerPixel) == 1040, "FileInfo.bitsPerPixel");
WBMP_STATIC_ASSERT(offsetof(FileInfo, sizeInBytes) == 1048, "FileInfo.sizeInBytes");
WBMP_STATIC_ASSERT(offsetof(FileInfo, hostFlagA) == 1092, "FileInfo.hostFlagA");
WBMP_STATIC_ASSERT(offsetof(FileInfo, hostFlagB) == 1096, "FileInfo.hostFlagB");
WBMP_STATIC_ASSERT(sizeof(Bitmap) == 52, "sizeof(Bitmap)");
WBMP_STATIC_ASSERT(sizeof(FileInfo) == 1100, "sizeof(FileInfo)");

#if UINTPTR_MAX == 0xFFFFFFFFu
WBMP_STATIC_ASSERT(offsetof(InfoRequest, handle) == 8, "InfoRequest.handle");
WBMP_STATIC_ASSERT(offsetof(InfoRequest, fileInfo) == 12, "InfoRequest.fileInfo");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, fileName) == 0, "LoadRequest.fileName");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, bitmap) == 4, "LoadRequest.bitmap");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, rowCallback) == 12, "LoadRequest.rowCallback");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, callbackParam) == 16, "LoadRequest.callbackParam");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, userData) == 56, "LoadRequest.userData");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, fileName) == 0, "SaveRequest.fileName");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, bitmap) == 4, "SaveRequest.bitmap");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, bitsPerPixel) == 8, "SaveRequest.bitsPerPixel");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, passValue1) == 16, "SaveRequest.passValue1");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, passValue2) == 20, "SaveRequest.passValue2");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, passValue3) == 24, "SaveRequest.passValue3");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, beginCallback) == 876, "SaveRequest.beginCallback");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, endCallback) == 880, "SaveRequest.endCallback");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, getRowCallback) == 884, "SaveRequest.getRowCallback");
WBMP_STATIC_ASSERT(sizeof(InfoRequest) == 16, "sizeof(InfoRequest)");
WBMP_STATIC_ASSERT(sizeof(LoadRequest) == 60, "sizeof(LoadRequest)");
WBMP_STATIC_ASSERT(sizeof(SaveRequest) == 888, "sizeof(SaveRequest)");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
WBMP_STATIC_ASSERT(offsetof(InfoRequest, handle) == 8, "InfoRequest.handle");
WBMP_STATIC_ASSERT(offsetof(InfoRequest, fileInfo) == 16, "InfoRequest.fileInfo");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, fileName) == 0, "LoadRequest.fileName");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, bitmap) == 8, "LoadRequest.bitmap");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, rowCallback) == 24, "LoadRequest.rowCallback");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, callbackParam) == 32, "LoadRequest.callbackParam");
WBMP_STATIC_ASSERT(offsetof(LoadRequest, userData) == 72, "LoadRequest.userData");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, fileName) == 0, "SaveRequest.fileName");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, bitmap) == 8, "SaveRequest.bitmap");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, bitsPerPixel) == 16, "SaveRequest.bitsPerPixel");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, passValue1) == 24, "SaveRequest.passValue1");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, passValue2) == 28, "SaveRequest.passValue2");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, passValue3) == 32, "SaveRequest.passValue3");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, beginCallback) == 888, "SaveRequest.beginCallback");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, endCallback) == 896, "SaveRequest.endCallback");
WBMP_STATIC_ASSERT(offsetof(SaveRequest, getRowCallback) == 904, "SaveRequest.getRowCallback");
WBMP_STATIC_ASSERT(sizeof(InfoRequest) == 24, "sizeof(InfoRequest)");
WBMP_STATIC_ASSERT(sizeof(LoadRequest) == 80, "sizeof(LoadRequest)");
WBMP_STATIC_ASSERT(sizeof(SaveRequest) == 912, "sizeof(SaveRequest)");
#endif

#undef WBMP_STATIC_ASSERT
#undef WBMP_STATIC_ASSERT_NAME
#undef WBMP_STATIC_ASSERT_NAME2

#endif
