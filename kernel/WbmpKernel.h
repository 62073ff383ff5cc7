// SPDX-License-Identifier: MIT
/*
 * The reference kernel's host side: its bitmap record and the host
 * callbacks that move rows between a bitmap and the filter. The ten
 * HostKernel operations themselves are declared in HostKernel.h.
 *
 * A KernelBitmap holds its pixels either as rows in memory (a host that keeps
 * the image) or as a row sink (loads) and a row source (saves) for a host
 * that streams. Rows are one bit per pixel, leftmost pixel in bit 7, as
 * colour-table indices; the filter's loads set entry 0 black, entry 1 white.
 * Usable from C (C99 or later) and C++ (C++11 or later).
 *
 * Prepared bitmaps: this kernel's bitmap operations (hostSetPalette,
 * hostAdjustBitmap) and callbacks work only on a KernelBitmap that
 * kernelBitmapInit prepared and kernelBitmapRelease has not released; the
 * kernel keeps the set of those records. Anything else, a plain Bitmap, a
 * copy of a prepared record at another address and a released record
 * included, gets ErrorBadFormat with nothing written, and is never read
 * beyond its Bitmap record (kernelEndSave, which never touches the bitmap,
 * still frees the save's objects).
 * What a host must do: release every prepared record (on error paths too)
 * before its memory is used for anything else, and leave bytes 20 to 31 of
 * its Bitmap (the first twelve bytes of hostReserved20) alone, where the
 * kernel marks it. A record's memory reused before its release, with those
 * bytes left as they were, cannot be told from the prepared record.
 *
 * What a host makes, what ends it, and in which order:
 *
 *   made with                 ended with               order and rules
 *   hostOpen                  hostClose                once per handle. The handle given to fltInfo
 *                                                      stays the host's: close it after fltInfo (and
 *                                                      after wbmpCheckHandle of WbmpCheck.h).
 *   kernelBitmapInit(&b, ..)  kernelBitmapRelease(&b)  on the same record, where it lives: init, then
 *                                                      loads and saves, then release, on error paths
 *                                                      too. A KernelBitmap is never copied, assigned or
 *                                                      returned by value: a copy is refused
 *                                                      (ErrorBadFormat, KernelRuleNotPrepared), its
 *                                                      release does nothing, and the original still
 *                                                      needs its own release.
 *   kernelDescriptorName,     kernelForgetName(n.text) name, then loads and saves, then forget. A
 *   kernelMemoryName                                   descriptor is closed after the forget; memory
 *                                                      bytes stay alive and unchanged until the forget
 *                                                      and until every handle on the name is closed.
 *   kernelMemorySinkName      kernelForgetName(n.text) sink, fltSave (which closes its handle), then
 *    its bytes:               kernelFreeMemory(bytes)  kernelTakeMemorySink, kernelFreeMemory of the
 *     kernelTakeMemorySink                             bytes, and forget (the sink may take another
 *                                                      save before it is forgotten).
 *   kernelBeginWriteReport    kernelEndWriteReport     on the same thread, around fltSave, every handle
 *                                                      of the save closed before the end (fltSave closes
 *                                                      its own; else EBUSY and KernelRuleReportHandleOpen).
 *                                                      Brackets nest up to 8 deep, each end pairing with
 *                                                      the latest begin; a ninth begin is refused
 *                                                      (KernelRuleReportTooDeep) and its end returns
 *                                                      EMLINK. An end without a begin returns 0 and
 *                                                      records KernelRuleUnpairedReport.
 *   (kernelBeginSave)         (kernelEndSave)          the save's conversion object, row buffer and
 *                                                      colour information: made and freed by fltSave
 *                                                      through the callbacks, never by the host.
 *
 * The size of a bitmap for a load is the width and height that fltInfo
 * reported. Another size is not refused: a lower bitmap gets the file's
 * first rows and a narrower one the left part of each (a cropped picture,
 * with success), a wider one black columns (index 0) beyond the file's
 * width, a taller one ErrorRead once the file's rows are used up (the rows
 * before it filled).
 */
#ifndef WBMP_KERNEL_H
#define WBMP_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include "HostInterface.h"

/* Declarations of the kernel library's own functions: imported from
 * wbmpkernel.dll on Windows (so that their addresses are the DLL's own),
 * unless the kernel is built or linked statically. */
#ifndef WBMP_KERNEL_API
#if defined(_WIN32) && !defined(WBMP_KERNEL_BUILD) && !defined(WBMP_KERNEL_STATIC)
#define WBMP_KERNEL_API __declspec(dllimport)
#else
#define WBMP_KERNEL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one row of a load: rowBytes = ceil(width / 8) bytes. Returns 1 to
 * go on, below 1 to fail the load with that result. */
typedef int32_t (WBMP_CDECL *KernelRowSink)(void* context, int32_t rowIndex, const uint8_t* row, int32_t rowBytes);
/* Fills one row of a save: rowBytes = ceil(width / 8) bytes. Returns 1, or
 * below 1 to fail the save with that result. */
typedef int32_t (WBMP_CDECL *KernelRowSource)(void* context, int32_t rowIndex, uint8_t* row, int32_t rowBytes);

typedef struct KernelBitmap {
    Bitmap bitmap;              /* first, so a Bitmap* is a KernelBitmap* */
    uint8_t colorTable[256 * 4]; /* entries of red, green, blue, 0 */
    int32_t colorCount;
    void* context;              /* the host's own context, for sink and source */
    KernelRowSink rowSink;      /* streaming load, or null */
    KernelRowSource rowSource;  /* streaming save, or null */
    uint8_t* pixels;            /* rows in memory, top row first, or null */
    int32_t stride;             /* bytes per row in memory, a multiple of 4 */
    size_t reserved;            /* 0; keeps the record's layout */
    uint32_t preparedWidth;     /* width and height given to kernelBitmapInit: */
    int32_t preparedHeight;     /* the rows it made room for (kernel's own) */
} KernelBitmap;

/* Sets up `bitmap` for width x height, layout 1 (top row first), with the
 * colour table black, white, and prepares it. The whole record is cleared
 * first, so context, rowSink and rowSource start null. With `withPixels`
 * the rows (a height above 0) are allocated in memory and cleared. Returns
 * ResultOk, ErrorNoMemory (the record is then cleared and not prepared;
 * also when 65,536 records are prepared at once) or ErrorBadFormat for
 * null. A record still prepared from an earlier init is
 * prepared anew; its rows are not released (release them first). */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelBitmapInit(KernelBitmap* bitmap, uint32_t width, int32_t height,
                                                    int32_t withPixels);
/* Releases the rows in memory, if any, and ends the preparation: from now
 * on the record's memory is the host's to reuse. Does nothing for a record
 * that is not prepared (a copy, a second release). */
WBMP_KERNEL_API void WBMP_CDECL kernelBitmapRelease(KernelBitmap* bitmap);
/* Whether `bitmap` is the Bitmap of a KernelBitmap that kernelBitmapInit
 * prepared (1) or not (0); reads only the Bitmap record. */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelBitmapIsPrepared(const Bitmap* bitmap);
/* The KernelBitmap that begins with `bitmap`, or null when it is not
 * prepared. */
WBMP_KERNEL_API KernelBitmap* WBMP_CDECL kernelBitmapOf(Bitmap* bitmap);
/* Row `row` in memory, or null when the bitmap streams, is not prepared, or
 * `row` is outside 0 .. min(height, prepared height) - 1. */
WBMP_KERNEL_API uint8_t* WBMP_CDECL kernelBitmapRow(KernelBitmap* bitmap, int32_t row);
/* Whether the colour table makes index 1 the darker colour (as PBM's 1 for
 * black); a save then asks the filter to invert its rows. 0 for a bitmap
 * that is not prepared. */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelBitmapOneIsBlack(const KernelBitmap* bitmap);

/* The host callbacks. kernelRowCallback places each row of a load in memory
 * or hands it to the row sink, copying exactly ceil(width / 8) bytes. The
 * save callbacks prepare a conversion object (width and height at byte
 * offsets 12 and 16), a row buffer and colour information, fetch rows from
 * memory or the row source, and release all of it in kernelEndSave. */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelRowCallback(uint32_t userData, Bitmap* bitmap, uint8_t* row, uint32_t flags,
                                                     int32_t rowIndex, int32_t rowCount, uint32_t callbackParam);
WBMP_KERNEL_API int32_t WBMP_CDECL kernelBeginSave(Bitmap* bitmap, void** conversion, int32_t bitsPerPixel,
                                                   uint32_t* passValue1, uint8_t** rowBuffer, int32_t one,
                                                   uint32_t passValue2, uint32_t passValue3, uint8_t** colorInfo);
WBMP_KERNEL_API int32_t WBMP_CDECL kernelGetRow(Bitmap* bitmap, void* conversion, uint8_t* rowBuffer, int32_t rowIndex,
                                                int32_t one, uint32_t passValue1, uint32_t passValue2,
                                                uint32_t passValue3, uint8_t* colorInfo);
WBMP_KERNEL_API int32_t WBMP_CDECL kernelEndSave(Bitmap* bitmap, void** conversion, uint32_t* passValue1,
                                                 uint8_t** rowBuffer, uint8_t** colorInfo);

/* Fill a request for this kernel's callbacks; all other bytes zero. Both
 * also clear the calling thread's refusal (kernelClearRefusal). */
WBMP_KERNEL_API void WBMP_CDECL kernelPrepareLoadRequest(LoadRequest* request, const char* fileName,
                                                         KernelBitmap* bitmap);
WBMP_KERNEL_API void WBMP_CDECL kernelPrepareSaveRequest(SaveRequest* request, const char* fileName,
                                                         KernelBitmap* bitmap);

/*
 * Refusals: every call this kernel refuses because a rule of its use was
 * broken records the rule on the calling thread, so that a host's log can
 * tell its own misuse from a bad file (both come back from fltLoad and
 * fltSave as ErrorBadFormat, the filter's results being what they are).
 * The record holds the latest refusal until kernelClearRefusal or a
 * kernelPrepareLoadRequest or kernelPrepareSaveRequest on the same thread;
 * a call that succeeds leaves it as it is. So a host prepares its request,
 * calls the filter and, on a failure, asks kernelLastRefusal: a rule means
 * misuse, KernelRuleNone that the kernel refused nothing.
 */
enum {
    KernelRuleNone = 0,
    KernelRuleNotPrepared = 1,      /* a Bitmap not from kernelBitmapInit, a copy of one, or released */
    KernelRuleHeightRaised = 2,     /* rows beyond the prepared height */
    KernelRuleWidthRaised = 3,      /* a width grown beyond the rows (or the save's row buffer) */
    KernelRuleNoRows = 4,           /* neither rows in memory nor a row sink or source */
    KernelRuleRowOutside = 5,       /* a negative row index, or one past the bitmap's height */
    KernelRuleTooWide = 6,          /* a save of a width above INT32_MAX */
    KernelRuleNullArgument = 7,     /* a null record, cell, buffer or name */
    KernelRuleUnknownName = 8,      /* a kernel name never made, or forgotten */
    KernelRuleNotASink = 9,         /* kernelTakeMemorySink of a name that is no sink */
    KernelRuleSinkInUse = 10,       /* a sink opened beside its writer, or taken with a handle open */
    KernelRuleMemoryReadOnly = 11,  /* a memory name opened for writing */
    KernelRulePaletteSize = 12,     /* hostSetPalette outside 0 .. 256 entries */
    KernelRuleBadDescriptor = 13,   /* kernelNameDescriptor of a negative descriptor (a bad HANDLE) */
    KernelRuleUnpairedReport = 14,  /* kernelEndWriteReport without a begin */
    KernelRuleReportTooDeep = 15,   /* a ninth save report open at once */
    KernelRuleReportHandleOpen = 16, /* a save report ended with a handle of it still open */
    KernelRuleCount = 17
};
/* The rule that the calling thread's latest refused call broke, or
 * KernelRuleNone. */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelLastRefusal(void);
/* A sentence for a rule ("this Bitmap was not prepared by kernelBitmapInit,
 * or is a copy of one ..."), static; null for KernelRuleNone and values
 * that are no rule. */
WBMP_KERNEL_API const char* WBMP_CDECL kernelRefusalText(int32_t rule);
/* Forgets the calling thread's refusal. */
WBMP_KERNEL_API void WBMP_CDECL kernelClearRefusal(void);

/* Bookkeeping of this kernel, for hosts and tests that check for leaks:
 * handles open now, and blocks live now (hostAlloc, the save callbacks'
 * objects and the rows in memory of kernelBitmapInit). */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelOpenHandleCount(void);
WBMP_KERNEL_API int64_t WBMP_CDECL kernelLiveBlockCount(void);
/* errno of the calling thread as the kernel's C runtime holds it: why the
 * thread's last failed file operation failed, when read before any other
 * call that may set it. The same as errno on POSIX systems; on Windows the
 * kernel's C runtime need not be the host's, so a host reads it here. */
WBMP_KERNEL_API int WBMP_CDECL kernelLastErrno(void);

/*
 * What the HostKernel operations (HostKernel.h) do in this kernel:
 *
 * hostOpen maps the access bits onto reading, writing or both, never
 * inherited by child processes; HostOpenCreate creates a missing file and,
 * with writing access, empties an existing one, so a save over a longer
 * file leaves no stale tail. A created file gets 0666 less the umask when
 * the permission has HostPermitWrite, otherwise 0444 less the umask. Other
 * mode bits, or access 3, fail with EINVAL; a directory fails with EISDIR.
 * On failure hostOpen returns -1 and errno (thread-local) tells why, as
 * open(2) left it. Every open reads the file as it is now.
 *
 * Handles are non-negative numbers, at most 1024 open at once (EMFILE
 * beyond, before anything is created or truncated). A handle is good for
 * one open: after hostClose, on any thread, every operation on it fails
 * with EBADF and never reaches a file opened later, though that file may be
 * given a handle in the same place of the table (a number comes back only
 * after about two million further opens of its place).
 *
 * Threads: operations on different handles may run at the same time on any
 * threads. One handle is used by one thread at a time; as with close(2) on
 * POSIX, a hostClose while another thread is inside an operation on the
 * same handle is the host's error, and what that operation then does is
 * undefined. A host closes a handle only when no other thread uses it.
 *
 * On Windows (wbmpkernel.dll) names are UTF-8 and become UTF-16; a name
 * that is not valid UTF-8 fails with EILSEQ, never as a lossy name. Only
 * files on disk open by path: a name that Windows maps onto a device (CON,
 * PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$, CONOUT$, also with a
 * superscript digit 1 to 3 after COM or LPT, with any extension, in any
 * folder) fails with EINVAL before anything is opened, and a path that
 * leads to something else than a disk file (a pipe) fails with EINVAL
 * before a byte moves. Files are shared for reading, writing and deleting,
 * as on POSIX; HostOpenCreate with writing access empties an existing file,
 * which keeps its attributes; a new file without HostPermitWrite gets the
 * read-only attribute. Win32 errors reach errno as their POSIX values
 * (ENOENT, EACCES, EISDIR for a folder, ENOSPC, EPIPE...; EIO for others).
 *
 * hostSeek returns the new position or -1; positions are limited to
 * 0..INT32_MAX, so a file of 2 GiB or more has no length (the seek to its
 * end fails with EOVERFLOW), reads stop at INT32_MAX and a write past it
 * fails with EFBIG. A FIFO has no end either; seeks within what was read
 * still work there. The length of a regular file is the one it had at the
 * open, kept current by the handle's own writes and by what its reads find.
 *
 * hostRead and hostWrite move the whole count, retrying interrupted and
 * partial transfers; hostRead returns fewer bytes only at the end of the
 * file, -1 on an error (a read on a handle opened for writing only, and a
 * write on one opened for reading only, fail with EBADF). Writes reach the
 * file before hostWrite returns, and a write that fails after some bytes
 * returns the number of bytes the file received (-1 when it received none);
 * inside a save report (kernelBeginWriteReport) they may be held until the
 * close, and the report tells whether every byte arrived.
 *
 * hostClose returns 0, or -1 for a bad handle (errno EBADF) or a failing
 * close (the handle is closed all the same). Names for descriptors and
 * files in memory, and the save report: WbmpKernelFiles.h.
 *
 * hostAlloc returns null for a negative count or size and for a product
 * beyond INT32_MAX, and a valid block for a product of 0. hostFree and
 * hostFill return ResultOk; hostFill with a null destination or a count of
 * 0 or less does nothing. hostSetPalette takes 0 to 256 entries (others:
 * ErrorBadFormat, nothing stored) and clears the entries behind them.
 * hostAdjustBitmap takes any layout other than 1 for bottom row first, flips
 * rows in memory in place and sets layout 1; a height grown beyond the
 * prepared height gives ErrorBadFormat with nothing flipped and the layout
 * kept. Both give ErrorBadFormat, with nothing written, for a Bitmap that is
 * not prepared (see above) and for null.
 *
 * The callbacks refuse, with ErrorBadFormat, a bitmap that is not prepared,
 * a row index outside 0 .. min(height, prepared height) - 1 (a height grown
 * after kernelBitmapInit gains no rows), a bitmap that has neither rows in
 * memory nor a sink (loads) or source (saves), and a width that has grown
 * beyond the stride of the rows (rows in memory, or a sink) or the save's
 * row buffer since they were sized. kernelBeginSave refuses in the same way,
 * before it allocates anything, a height grown beyond the prepared height,
 * rows in memory too narrow for the width, and a width above INT32_MAX; it
 * reports ErrorNoMemory with nothing left allocated; the conversion object's
 * height is the Bitmap's. kernelEndSave frees whatever its cells hold and
 * never reads the bitmap.
 */

#ifdef __cplusplus
}
#endif

#endif
