/* SPDX-License-Identifier: MIT */
/*
 * What a host tells its user after the filter's calls: whether a file that
 * fltInfo sized holds the rows its header needs (the verdict that the wbmp
 * tool gives, in the same words), and a sentence for every result code.
 *
 * The filter reads a file by its length: the row length of a load is the
 * data behind the header divided by the height, and fltInfo accepts every
 * length whose rows, padded to 4 bytes, come to the header's size. So a file
 * one byte short, or with bytes behind its rows, can pass fltInfo and load
 * with every row shifted. A host that wants to know calls wbmpCheckHandle on
 * the handle it gave fltInfo, before it closes it.
 *
 * Everything here is inline and uses only hostSeek and hostRead, so it
 * works with any kernel, the reference one or a host's own. Usable from C
 * (C99 or later) and C++ (C++11 or later).
 */
#ifndef WBMP_CHECK_H
#define WBMP_CHECK_H

#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "HostInterface.h"
#include "HostKernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The verdict's states. */
enum {
    WbmpFileWhole = 1,   /* the data behind the header are the rows it needs */
    WbmpFileDamaged = 0, /* bytes missing, or extra bytes that shift the rows */
    WbmpFileUnread = -1  /* no size to judge by: fltInfo failed before it
                            knew one, or the size is one no host can hold;
                            fltInfo's result says why */
};

enum { WbmpVerdictTextBytes = 256 }; /* room for the longest sentence and its 0 */

typedef struct WbmpVerdict {
    int32_t state;      /* WbmpFileWhole, WbmpFileDamaged or WbmpFileUnread */
    uint32_t width;     /* the header's size, once it was read (else 0) */
    uint32_t height;
    uint64_t needed;    /* bytes of rows the size needs: ceil(width / 8) * height */
    uint64_t dataBytes; /* bytes behind the header */
    uint64_t missing;   /* needed - dataBytes when the file is short, else 0 */
    uint64_t extra;     /* dataBytes - needed when it is long and damaged, else 0 */
    /* "" when whole; when damaged "damaged WBMP file: N bytes missing (its
     * header's W x H pixels need B bytes of rows, the file holds D)", or
     * "... N extra bytes (...)"; when unread why (for a failed fltInfo
     * the sentence of its result, wbmpResultText). */
    char text[WbmpVerdictTextBytes];
} WbmpVerdict;

/* A sentence for a result code of fltInfo, fltLoad or fltSave (a result a
 * host's callback returned comes back unchanged and is named as such).
 * Never null; static storage. A result of ErrorBadFormat may also come from
 * a refusal of the kernel (a bitmap or request it did not prepare): the
 * reference kernel records which rule it was (WbmpKernel.h). */
static inline const char* wbmpResultText(int32_t result) {
    switch (result) {
    case ResultOk: return "success";
    case ErrorNoMemory: return "not enough memory";
    case ErrorWrite: return "cannot write the file: a write fell short (a full disk, or an I/O error)";
    case ErrorRead: return "the file ends inside its header or its rows, or cannot be read";
    case ErrorNoFileName: return "no file name was given";
    case ErrorBadFormat:
        return "not a WBMP image, or its header does not fit the file; or a request, bitmap or callback that "
               "cannot be used (a kernel's refusal, an image too large for a WBMP file)";
    case ErrorOpenRead: return "cannot open the file for reading";
    case ErrorOpenWrite: return "cannot create the file, or open it for writing";
    case ErrorBitsPerPixel: return "only images of 1 bit per pixel can be saved";
    default: break;
    }
    return result < 1 ? "a failure that a callback of the host returned" : "success, as a callback of the host reported it";
}

/* Judges a file from its size and the bytes behind its header, by the rule
 * the wbmp tool applies: whole when those bytes divided by the height give
 * rows of exactly ceil(width / 8) bytes (a remainder shorter than the
 * height shifts nothing and is ignored, as the filter ignores it); a size
 * whose rows, padded to 4 bytes, do not fit 32 bits is unread. Returns the
 * state, also stored in *verdict. */
static inline int32_t wbmpJudgeRows(uint32_t width, uint32_t height, uint64_t dataBytes, WbmpVerdict* verdict) {
    const uint64_t rowBytes = ((uint64_t)width + 7u) / 8u;
    const uint64_t stride = ((uint64_t)width + 31u) / 32u * 4u;
    verdict->width = width;
    verdict->height = height;
    verdict->needed = rowBytes * height;
    verdict->dataBytes = dataBytes;
    verdict->missing = 0;
    verdict->extra = 0;
    verdict->text[0] = '\0';
    if (width == 0 || height == 0 || stride * height > UINT32_MAX) {
        verdict->state = WbmpFileUnread;
        snprintf(verdict->text, sizeof verdict->text,
                 width == 0 || height == 0 ? "its header gives a size of %" PRIu32 " x %" PRIu32 " pixels"
                                           : "its header's %" PRIu32 " x %" PRIu32
                                             " pixels are more than a host can hold (4 GiB of rows)",
                 width, height);
        return verdict->state;
    }
    if (dataBytes / height == rowBytes) {
        verdict->state = WbmpFileWhole;
        return verdict->state;
    }
    verdict->state = WbmpFileDamaged;
    {
        char count[48];
        if (dataBytes < verdict->needed) {
            verdict->missing = verdict->needed - dataBytes;
            snprintf(count, sizeof count, "%" PRIu64 " %s missing", verdict->missing,
                     verdict->missing == 1 ? "byte" : "bytes");
        } else {
            verdict->extra = dataBytes - verdict->needed;
            snprintf(count, sizeof count, "%" PRIu64 " %s", verdict->extra,
                     verdict->extra == 1 ? "extra byte" : "extra bytes");
        }
        snprintf(verdict->text, sizeof verdict->text,
                 "damaged WBMP file: %s (its header's %" PRIu32 " x %" PRIu32 " pixels need %" PRIu64
                 " %s of rows, the file holds %" PRIu64 ")",
                 count, width, height, verdict->needed, verdict->needed == 1 ? "byte" : "bytes", dataBytes);
    }
    return verdict->state;
}

/* The start of both checks below: *verdict unread, with the sentence of
 * `infoResult`. Returns whether fltInfo knew the size (it succeeded, or
 * refused with info->format set to WbmpFormatCode), so that the file can
 * be judged. */
static inline int wbmpVerdictBegin(int32_t infoResult, const FileInfo* info, WbmpVerdict* verdict) {
    verdict->state = WbmpFileUnread;
    verdict->width = 0;
    verdict->height = 0;
    verdict->needed = 0;
    verdict->dataBytes = 0;
    verdict->missing = 0;
    verdict->extra = 0;
    snprintf(verdict->text, sizeof verdict->text, "%s", wbmpResultText(infoResult));
    return info != NULL && (infoResult == ResultOk || (infoResult == ErrorBadFormat && info->format == WbmpFormatCode));
}

/* Judges the file of `handle` (the one given to fltInfo, still open),
 * after fltInfo returned `infoResult` and filled *info. It reads the
 * header again through the handle and seeks to the end for the length,
 * then puts the handle back where it stood. A failed fltInfo is judged
 * too when it knew the size (ErrorBadFormat with info->format set to
 * WbmpFormatCode, as for a file whose length does not fit its header):
 * that is where a damaged file says what is missing. Otherwise the
 * verdict is WbmpFileUnread with the sentence of `infoResult` (and when
 * the handle cannot be read again, with a sentence that says so). Returns
 * the state, also stored in *verdict. */
static inline int32_t wbmpCheckHandle(int32_t handle, int32_t infoResult, const FileInfo* info,
                                      WbmpVerdict* verdict) {
    uint8_t chunk[32]; /* a header takes one read, unless padded */
    int32_t have = 0;  /* bytes in chunk */
    int32_t next = 0;  /* the next of them */
    int64_t seen = 0;  /* bytes of the file read */
    int field = 0;     /* 0 width, 1 height, 2 both read */
    uint32_t value = 0;
    uint32_t size[2] = {0, 0};
    int32_t start;
    int32_t length;
    if (!wbmpVerdictBegin(infoResult, info, verdict)) return verdict->state;
    snprintf(verdict->text, sizeof verdict->text, "%s", "cannot read the file's header and length again");

    /* The header as the filter reads it: type and fixed header, then width
     * and height as multi-byte integers (7 bits a byte, kept in 32 bits). */
    start = hostSeek(handle, 0, HostSeekCurrent);
    if (start < 0 || hostSeek(handle, 0, HostSeekSet) != 0) return verdict->state;
    while (field < 2) {
        uint8_t byte;
        if (next == have) {
            have = hostRead(handle, chunk, (int32_t)sizeof chunk);
            next = 0;
            if (have <= 0) break;
        }
        byte = chunk[next++];
        if (++seen <= 2) continue; /* type and fixed header, which fltInfo checked */
        value = value * 128u + (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            size[field++] = value;
            value = 0;
        }
    }
    length = hostSeek(handle, 0, HostSeekEnd);
    hostSeek(handle, start, HostSeekSet);
    if (field < 2 || length < seen || size[0] != info->width || size[1] != info->height) return verdict->state;
    return wbmpJudgeRows(size[0], size[1], (uint64_t)(length - seen), verdict);
}

/* The same verdict from the file's length, for a host that knows it
 * without a handle. `headerBytes` is the length of the file's header; 0
 * stands for the shortest header of the size in *info, which is what this
 * filter and most writers write (a header padded with leading 0x80 bytes is
 * longer: judge such a file with wbmpCheckHandle). */
static inline int32_t wbmpCheckLength(uint64_t fileLength, uint32_t headerBytes, int32_t infoResult,
                                      const FileInfo* info, WbmpVerdict* verdict) {
    if (!wbmpVerdictBegin(infoResult, info, verdict)) return verdict->state;
    if (headerBytes == 0) {
        uint32_t v;
        headerBytes = 2;
        for (v = info->width, headerBytes += 1; v >= 128u; v >>= 7) headerBytes += 1;
        for (v = info->height, headerBytes += 1; v >= 128u; v >>= 7) headerBytes += 1;
    }
    if (fileLength < headerBytes) return verdict->state;
    return wbmpJudgeRows(info->width, info->height, fileLength - headerBytes, verdict);
}

#ifdef __cplusplus
}
#endif

#endif
