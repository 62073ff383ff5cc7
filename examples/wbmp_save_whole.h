/* SPDX-License-Identifier: MIT */
/*
 * A save that replaces its target only with a complete new file: a recipe
 * for hosts of the reference kernel, to copy as it is.
 *
 * hostOpen for writing creates or truncates its file at once, so a save
 * straight onto an existing file that then fails (a row source that
 * fails, a full disk) leaves a partial image where the old file was. Here
 * the filter writes a temporary file in the target's folder instead,
 * reached through kernelDescriptorName (or kernelHandleName on Windows),
 * inside a save report; only when fltSave and the report say that every
 * byte arrived, and the data are flushed to the disk, is the temporary
 * renamed over the target, which a rename replaces in one step. On any
 * failure the temporary is removed and the target keeps its old bytes.
 *
 * The new file takes the old one's permission bits (on POSIX), or those a
 * new file gets (0666 less the umask) when there was none. A target that
 * is a symbolic link is replaced by a file, and a hard link to the old
 * file keeps the old bytes: a host that needs otherwise decides that
 * itself. Usable from C (C99 with POSIX.1-2008, or Windows) and C++.
 */
#ifndef WBMP_SAVE_WHOLE_H
#define WBMP_SAVE_WHOLE_H

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "HostInterface.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"

/* Runs the save of `bitmap` through the kernel name `name`, inside a save
 * report: ResultOk only when fltSave succeeded and every byte, the last
 * piece written at the close included, reached the file. */
static int32_t wbmpSaveThroughName(FltSaveFunction save, KernelBitmap* bitmap, const char* name) {
    SaveRequest request;
    int32_t result;
    kernelPrepareSaveRequest(&request, name, bitmap);
    kernelBeginWriteReport();
    result = save(&request);
    if (kernelEndWriteReport() != 0 && result == ResultOk) result = ErrorWrite;
    return result;
}

#ifndef _WIN32
/* Saves `bitmap` as `target` (a UTF-8 path), whole or not at all. Returns
 * ResultOk, the failure of fltSave (ErrorWrite for a byte that did not
 * arrive) or ErrorOpenWrite when no temporary could be made; errno then
 * tells why. */
static int32_t wbmpSaveWhole(FltSaveFunction save, KernelBitmap* bitmap, const char* target) {
    char temporary[4096];
    KernelName name;
    struct stat old;
    mode_t mode;
    int32_t result;
    int fd;
    if (snprintf(temporary, sizeof temporary, "%s.XXXXXX", target) >= (int)sizeof temporary) {
        errno = ENAMETOOLONG;
        return ErrorOpenWrite;
    }
    /* The old file's permission bits, or a new file's (umask is read by
     * setting it: a host with threads that create files reads it once at
     * its start instead). */
    if (stat(target, &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = umask(022);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fd = mkstemp(temporary); /* beside the target, so that rename replaces it */
    if (fd < 0) return ErrorOpenWrite;
    name = kernelDescriptorName(fd);
    result = name.result;
    if (result == ResultOk) {
        result = wbmpSaveThroughName(save, bitmap, name.text);
        kernelForgetName(name.text);
    }
    if (result == ResultOk && (fchmod(fd, mode) != 0 || fsync(fd) != 0)) result = ErrorWrite;
    if (close(fd) != 0 && result == ResultOk) result = ErrorWrite;
    if (result == ResultOk && rename(temporary, target) != 0) result = ErrorWrite;
    if (result != ResultOk) {
        const int why = errno;
        unlink(temporary);
        errno = why;
        return result;
    }
    /* The rename itself reaches the disk with the folder. */
    {
        char folder[4096];
        const char* slash = strrchr(target, '/');
        int folderFd;
        if (slash == NULL) {
            snprintf(folder, sizeof folder, ".");
        } else {
            snprintf(folder, sizeof folder, "%.*s", slash == target ? 1 : (int)(slash - target), target);
        }
        folderFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0) {
            fsync(folderFd);
            close(folderFd);
        }
    }
    return ResultOk;
}
#else
/* Windows: the same recipe with a temporary made by CreateFileW
 * (CREATE_NEW), named with kernelHandleName and moved over the target with
 * MoveFileExW, which replaces it. `target` is UTF-8. */
static int32_t wbmpSaveWhole(FltSaveFunction save, KernelBitmap* bitmap, const char* target) {
    wchar_t wideTarget[32768];
    wchar_t temporary[32768 + 32];
    KernelName name;
    HANDLE file = INVALID_HANDLE_VALUE;
    int32_t result;
    unsigned attempt;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, target, -1, wideTarget, 32768) == 0)
        return ErrorOpenWrite;
    for (attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        _snwprintf(temporary, sizeof temporary / sizeof temporary[0], L"%ls.%lu-%u.tmp", wideTarget,
                   (unsigned long)GetCurrentProcessId(), attempt);
        file = CreateFileW(temporary, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) return ErrorOpenWrite;
    name = kernelHandleName(file);
    result = name.result;
    if (result == ResultOk) {
        result = wbmpSaveThroughName(save, bitmap, name.text);
        kernelForgetName(name.text);
    }
    if (result == ResultOk && !FlushFileBuffers(file)) result = ErrorWrite;
    if (!CloseHandle(file) && result == ResultOk) result = ErrorWrite;
    if (result == ResultOk &&
        !MoveFileExW(temporary, wideTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = ErrorWrite;
    if (result != ResultOk) DeleteFileW(temporary);
    return result;
}
#endif

#endif
