/* SPDX-License-Identifier: MIT */
/*
 * A small host of the WBMP filter, in C (C99): it asks the filter for a
 * file's size, decodes the image into one of the reference kernel's bitmaps
 * in memory, reports what it holds and, given an OUTPUT, saves it again.
 *
 *     wbmp-example [--filter LIBRARY] INPUT.wbmp [OUTPUT.wbmp]
 *
 * A file whose data behind the header do not come to the rows its size
 * needs is named as damaged (WbmpCheck.h) and not decoded. The save
 * replaces OUTPUT only with a complete new file (wbmp_save_whole.h).
 *
 * The kernel (libwbmpkernel.so) is linked; the filter is loaded with dlopen
 * from LIBRARY, by default the installed libwbmpfilter.so. It binds its
 * host* operations to the kernel's, which the link put in the process's
 * global scope. On Windows the kernel is wbmpkernel.dll, the filter
 * wbmpfilter.dll is loaded with LoadLibrary and binds the operations from
 * the kernel DLL already loaded; file names reach the kernel as UTF-8.
 * Exit status: 0 success, 1 a failure (with a message), 2 usage.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* mkstemp, fsync, fchmod beside C99 */
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#else
#include <dlfcn.h>
#endif

#include "HostInterface.h"
#include "HostKernel.h"
#include "WbmpCheck.h"
#include "WbmpKernel.h"
#include "wbmp_save_whole.h"

#ifndef WBMP_FILTER_LIBRARY
#ifdef _WIN32
#define WBMP_FILTER_LIBRARY "wbmpfilter.dll"
#else
#define WBMP_FILTER_LIBRARY "libwbmpfilter.so"
#endif
#endif

/* The platform's loader: dlopen, or LoadLibrary on Windows. */
#ifdef _WIN32
static void* loadLibrary(const char* path) {
    /* The path is UTF-8, as every name in this host. */
    wchar_t wide[32768];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 32768) == 0) return NULL;
    return (void*)LoadLibraryW(wide);
}
static void* findSymbol(void* library, const char* name) {
    return (void*)GetProcAddress((HMODULE)library, name);
}
static void closeLibrary(void* library) { FreeLibrary((HMODULE)library); }
static const char* loaderError(char* text, size_t size) {
    const DWORD error = GetLastError();
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text, (DWORD)size,
                       NULL) == 0) {
        snprintf(text, size, "error %lu", (unsigned long)error);
    }
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}
#else
static void* loadLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* findSymbol(void* library, const char* name) { return dlsym(library, name); }
static void closeLibrary(void* library) { dlclose(library); }
static const char* loaderError(char* text, size_t size) {
    const char* error = dlerror();
    snprintf(text, size, "%s", error != NULL ? error : "unknown error");
    return text;
}
#endif

typedef struct Filter {
    void* library;
    FltInfoFunction info;
    FltLoadFunction load;
    FltSaveFunction save;
} Filter;

/* Loads the filter and resolves its three entry points; 0 on failure, with
 * a message. */
static int openFilter(const char* path, Filter* filter) {
    memset(filter, 0, sizeof *filter);
    filter->library = loadLibrary(path);
    if (filter->library == NULL) {
        char error[512];
        fprintf(stderr, "wbmp-example: cannot load the filter %s: %s\n", path, loaderError(error, sizeof error));
        return 0;
    }
    /* POSIX (and Windows) let a symbol's address become a function pointer. */
    filter->info = (FltInfoFunction)findSymbol(filter->library, "fltInfo");
    filter->load = (FltLoadFunction)findSymbol(filter->library, "fltLoad");
    filter->save = (FltSaveFunction)findSymbol(filter->library, "fltSave");
    if (filter->info == NULL || filter->load == NULL || filter->save == NULL) {
        fprintf(stderr, "wbmp-example: %s is not the WBMP filter (fltInfo, fltLoad or fltSave missing)\n", path);
        closeLibrary(filter->library);
        filter->library = NULL;
        return 0;
    }
    return 1;
}

/* Reports a failed call of the filter or the kernel on `file`: what the
 * result means and, when the kernel refused a misuse of this host, which
 * rule it broke, so that a host's error is never taken for a bad file. */
static void reportFailure(const char* file, int32_t result) {
    const char* rule = kernelRefusalText(kernelLastRefusal());
    if (rule != NULL) {
        fprintf(stderr, "wbmp-example: %s: %s; the kernel refused this host's call: %s\n", file,
                wbmpResultText(result), rule);
    } else {
        fprintf(stderr, "wbmp-example: %s: %s\n", file, wbmpResultText(result));
    }
}

/* The query: the host opens the file, the filter reads the header through
 * that handle, the verdict on the rows' length reads it again, the host
 * closes it. Returns the verdict's state (WbmpFileWhole for a file to
 * decode). */
static int32_t queryFile(const Filter* filter, const char* path, FileInfo* info, WbmpVerdict* verdict) {
    memset(info, 0, sizeof *info);
    const int32_t handle = hostOpen(path, HostOpenReadOnly, HostPermitRead);
    if (handle < 0) return wbmpCheckHandle(handle, ErrorOpenRead, info, verdict);
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.handle = handle;
    request.fileInfo = info;
    const int32_t result = filter->info(&request);
    const int32_t state = wbmpCheckHandle(handle, result, info, verdict);
    hostClose(handle);
    return state;
}

/* Black pixels of a loaded bitmap: the filter's loads make index 0 black,
 * leftmost pixel in bit 7. */
static uint64_t countBlack(KernelBitmap* bitmap) {
    uint64_t black = 0;
    for (int32_t row = 0; row < bitmap->bitmap.height; ++row) {
        const uint8_t* bytes = kernelBitmapRow(bitmap, row);
        for (uint32_t x = 0; x < bitmap->bitmap.width; ++x) {
            if ((bytes[x / 8] & (0x80u >> (x % 8))) == 0) ++black;
        }
    }
    return black;
}

/* Query, load and, with an output, save; 0 on success, 1 with a message. */
static int convert(const Filter* filter, const char* input, const char* output) {
    FileInfo info;
    WbmpVerdict verdict;
    kernelClearRefusal();
    if (queryFile(filter, input, &info, &verdict) != WbmpFileWhole) {
        fprintf(stderr, "wbmp-example: %s: %s\n", input, verdict.text);
        return 1;
    }
    if (info.height > INT32_MAX) {
        fprintf(stderr, "wbmp-example: %s: the image is too tall\n", input);
        return 1;
    }

    /* The kernel's bitmap: prepared by kernelBitmapInit, with its rows in
     * memory; the requests come ready for the kernel's callbacks. */
    KernelBitmap bitmap;
    int32_t result = kernelBitmapInit(&bitmap, info.width, (int32_t)info.height, 1);
    if (result != ResultOk) {
        reportFailure(input, result);
        return 1;
    }
    LoadRequest load;
    kernelPrepareLoadRequest(&load, input, &bitmap);
    result = filter->load(&load);
    if (result != ResultOk) {
        reportFailure(input, result);
        kernelBitmapRelease(&bitmap);
        return 1;
    }
    printf("%s: %u x %u, %d bit per pixel, %u bytes in memory, %llu black pixels\n", input, info.width,
           info.height, (int)info.bitsPerPixel, info.sizeInBytes, (unsigned long long)countBlack(&bitmap));
    if (output == NULL) {
        kernelBitmapRelease(&bitmap);
        return 0;
    }

    result = wbmpSaveWhole(filter->save, &bitmap, output);
    kernelBitmapRelease(&bitmap);
    if (result != ResultOk) {
        reportFailure(output, result);
        return 1;
    }
    printf("%s: saved\n", output);
    return 0;
}

#ifdef _WIN32
/* The command line as UTF-8 (the kernel's names), from its UTF-16 form;
 * null when it cannot be had. */
static char** utf8Arguments(int* count) {
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), count);
    if (wide == NULL) return NULL;
    char** arguments = (char**)calloc((size_t)*count + 1, sizeof(char*));
    int converted = 0;
    while (arguments != NULL && converted < *count) {
        const wchar_t* argument = wide[converted];
        const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, NULL, 0, NULL, NULL);
        char* text = bytes > 0 ? (char*)malloc((size_t)bytes) : NULL;
        if (text == NULL ||
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, text, bytes, NULL, NULL) != bytes) {
            /* Not valid UTF-16 (or no memory): refused as a whole. */
            free(text);
            for (int i = 0; i < converted; ++i) free(arguments[i]);
            free(arguments);
            arguments = NULL;
            break;
        }
        arguments[converted++] = text;
    }
    LocalFree(wide);
    return arguments;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    argv = utf8Arguments(&argc);
    if (argv == NULL) {
        fprintf(stderr, "wbmp-example: cannot read the command line as UTF-8\n");
        return 2;
    }
#endif
    const char* library = WBMP_FILTER_LIBRARY;
    int next = 1;
    if (argc > 2 && strcmp(argv[1], "--filter") == 0) {
        library = argv[2];
        next = 3;
    }
    if (argc - next != 1 && argc - next != 2) {
        fprintf(stderr, "usage: wbmp-example [--filter LIBRARY] INPUT.wbmp [OUTPUT.wbmp]\n");
        return 2;
    }
    Filter filter;
    if (!openFilter(library, &filter)) return 1;
    const int status = convert(&filter, argv[next], argc - next == 2 ? argv[next + 1] : NULL);
    closeLibrary(filter.library);
    if (status == 0 && (kernelOpenHandleCount() != 0 || kernelLiveBlockCount() != 0)) {
        fprintf(stderr, "wbmp-example: the kernel still holds %d handles and %lld blocks\n", kernelOpenHandleCount(),
                (long long)kernelLiveBlockCount());
        return 1;
    }
    return status;
}
