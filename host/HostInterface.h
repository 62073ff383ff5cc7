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

/* Receives one row of a load, called once per row in order, rows 0 to
 * bitmap->height - 1 (the Bitmap's height, not the file's: see LoadRequest).
 *   userData      LoadRequest.userData, unchanged
 *   bitmap        LoadRequest.bitmap
 *   row           the row's bytes as they stand in the file, leftmost pixel
 *                 in bit 7, 1 for white. The buffer belongs to the filter
 *                 and lives only during the call; it holds
 *                 max(ceil(bitmap->width / 8), the file's row length) bytes,
 *                 so at least ceil(bitmap->width / 8), and is zero behind a
 *                 row shorter than that. The callback may read all of them
 *                 (and write them: the filter clears them for the next row).
 *   flags         RowFlagsAlways, with RowFlagFirst on row 0 and RowFlagLast
 *                 on row bitmap->height - 1
 *   rowIndex      the row's index, counted from 0 at the top
 *   rowCount      1: the rows handed over by this call
 *   callbackParam LoadRequest.callbackParam, unchanged
 * Return 1 (or 105) to go on, 2 or more to end the load at once with
 * ResultOk, below 1 to end it: fltLoad returns that value unchanged. */
typedef int32_t (WBMP_CDECL *RowCallback)(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags,
                                          int32_t rowIndex, int32_t rowCount, uint32_t callbackParam);

/* A null bitmap or rowCallback gives ErrorBadFormat before the file is
 * opened (a null fileName is reported first).
 *
 * The load hands over bitmap->height rows, each of the row length the
 * file's data give (their length divided by the file's height). Give it a
 * Bitmap of the width and height that fltInfo reported: a lower one gets
 * only the file's first rows (success, a cropped picture, as a narrower one
 * gets with a callback that keeps ceil(bitmap->width / 8) bytes of each); a
 * taller one ends with ErrorRead once the file's rows are used up, after
 * those were delivered. */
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
 *
 * The order: beginCallback once; then, if it succeeded, the file is opened
 * (created or truncated at once, see HostKernel.h) and the header written;
 * getRowCallback once per row, rows 0 to bitmap->height - 1 in order;
 * endCallback exactly once in every save in which beginCallback ran,
 * before the file's handle is closed, whatever failed.
 *
 * beginCallback(bitmap, conversion, bitsPerPixel, passValue1, rowBuffer, one,
 *               passValue2, passValue3, colorInfo)
 *   bitmap        SaveRequest.bitmap (brought to layout 1 first, through
 *                 hostAdjustBitmap, when its layout is not 1)
 *   conversion    out-cell: an object of at least 20 bytes whose signed
 *                 32-bit values at byte offsets 12 and 16 are the width and
 *                 height written in the header (the Bitmap's, so that the
 *                 rows fit it)
 *   bitsPerPixel  SaveRequest.bitsPerPixel: 1
 *   passValue1    the saver's cell, see above
 *   rowBuffer     out-cell: a writable buffer of at least
 *                 ceil(bitmap->width / 8) bytes, which getRowCallback fills
 *                 and the filter reads (and inverts in place, see colorInfo)
 *   one           1
 *   passValue2, passValue3   SaveRequest's values, unchanged
 *   colorInfo     out-cell: a block of at least 11 bytes; the filter reads
 *                 byte 10 after every row: 127 or more means that the rows
 *                 use 1 for black, and the filter inverts each row before
 *                 writing it (the file uses 1 for white)
 *   Returns 1 or more for success, below 1 for a failure that fltSave
 *   returns unchanged (after endCallback).
 *
 * getRowCallback(bitmap, conversion, rowBuffer, rowIndex, one, passValue1,
 *                passValue2, passValue3, colorInfo)
 *   Fills rowBuffer with the ceil(bitmap->width / 8) bytes of row rowIndex
 *   (0 at the top), leftmost pixel in bit 7. conversion, rowBuffer and
 *   colorInfo are the cells' values, passValue1 the cell's value, one is 1.
 *   Returns 1 or more to go on, below 1 to end the save: fltSave returns
 *   that value unchanged, and the file keeps the rows written so far.
 *
 * endCallback(bitmap, conversion, passValue1, rowBuffer, colorInfo)
 *   Receives the addresses of the cells (null in each one beginCallback
 *   left unfilled) and releases what beginCallback made. Its result is
 *   not examined.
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
