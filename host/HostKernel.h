/* SPDX-License-Identifier: MIT */
/*
 * The host's kernel services: the only way the filter reaches files, memory
 * and bitmaps. The process that loads the filter provides these ten
 * functions (a host executable, or a kernel library the host loaded).
 * Usable from C (C99 or later) and C++ (C++11 or later). On 32-bit Windows
 * they use the __cdecl convention (WBMP_CDECL, from HostInterface.h).
 */
#ifndef WBMP_HOST_KERNEL_H
#define WBMP_HOST_KERNEL_H

#include <stdint.h>

#include "HostInterface.h"

/* The UTF-16 code unit of the source tags: char16_t in C++; in C the
 * type that C11's <uchar.h> names char16_t (uint_least16_t), so that the
 * header needs no C11 header and a C11 host may pass u"" literals. */
#ifdef __cplusplus
typedef char16_t HostChar16;
#else
typedef uint_least16_t HostChar16;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* hostOpen modes: the two low bits select the access; HostOpenCreate asks
 * for a missing file to be created. */
enum {
    HostOpenReadOnly = 0,
    HostOpenWriteOnly = 1,
    HostOpenReadWrite = 2,
    HostOpenAccessMask = 3,
    HostOpenCreate = 0x100
};

/* hostOpen permissions for a created file. */
enum {
    HostPermitWrite = 0x80, /* the file can be written and read */
    HostPermitRead = 0x100  /* the file can be read */
};

/* hostSeek origins. */
enum { HostSeekSet = 0, HostSeekCurrent = 1, HostSeekEnd = 2 };

/* Files. A handle is a non-negative value; -1 means the open failed. */
int32_t WBMP_CDECL hostOpen(const char* fileName, int32_t mode, int32_t permission);
int32_t WBMP_CDECL hostClose(int32_t handle);
/* Returns the new position counted from the start, or -1. */
int32_t WBMP_CDECL hostSeek(int32_t handle, int32_t offset, int32_t origin);
/* Return the bytes moved, or -1; fewer than count only at the end of a file. */
int32_t WBMP_CDECL hostRead(int32_t handle, void* buffer, int32_t count);
int32_t WBMP_CDECL hostWrite(int32_t handle, const void* buffer, int32_t count);

/* Memory. A block of count * elementSize bytes, or null. `line` and `tag`
 * name the caller's source line and unit. */
void* WBMP_CDECL hostAlloc(int32_t count, int32_t elementSize, int32_t line, const HostChar16* tag);
int32_t WBMP_CDECL hostFree(void* block, int32_t line, const HostChar16* tag);
int32_t WBMP_CDECL hostFill(void* destination, int32_t value, int32_t count);

/* Bitmaps. The colour table has `count` entries of 4 bytes: red, green,
 * blue, 0. hostAdjustBitmap brings a bitmap whose layout is not 1 to
 * layout 1 (top row first). */
int32_t WBMP_CDECL hostSetPalette(Bitmap* bitmap, const uint8_t* table, int32_t count);
int32_t WBMP_CDECL hostAdjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one);

#ifdef __cplusplus
}
#endif

#endif
