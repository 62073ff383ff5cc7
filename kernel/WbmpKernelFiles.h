// SPDX-License-Identifier: MIT
/*
 * The reference kernel's names for files that are not paths: a descriptor
 * the host already holds (standard input and output, a pipe, a file opened
 * by the host), a byte range in memory, and a growable block that a save
 * writes into. hostOpen resolves these names, so the filter reads and writes
 * them unchanged. Also the save report, with which a host learns whether
 * every byte of a save reached its file. Usable from C (C99 or later) and C++ (C++11 or later).
 *
 * A name begins with the byte 0x01, then "wbmp-kernel:", its kind and a
 * token of 128 bits from the system's random source, unique in the process
 * and not to be guessed from other names: a host that passes names from
 * outside to hostOpen does not let them reach another request's file by
 * guessing. hostOpen never passes a name that begins with 0x01 to the file
 * system: an unknown or forgotten one fails with ENOENT. So a kernel name
 * never aliases a path on disk, whatever the current folder holds. Names
 * are per process and usable from any thread; the functions here may be
 * called from many threads at once. The functions that make a name give
 * ErrorNoMemory also when the system gives no random bytes.
 */
#ifndef WBMP_KERNEL_FILES_H
#define WBMP_KERNEL_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "HostInterface.h" /* WBMP_CDECL */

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

/* The forms of these functions that write a name into a buffer of the
 * caller's are deprecated: a short buffer is nothing the compiler could
 * see. Calls of them warn where the compiler has a deprecation attribute
 * (and GCC names a buffer shorter than KernelNameBytes); the KernelName
 * forms return the name by value instead. */
#ifndef WBMP_KERNEL_DEPRECATED
#if defined(WBMP_KERNEL_BUILD)
#define WBMP_KERNEL_DEPRECATED(text)
#elif defined(__GNUC__) || defined(__clang__)
#define WBMP_KERNEL_DEPRECATED(text) __attribute__((deprecated(text)))
#elif defined(_MSC_VER)
#define WBMP_KERNEL_DEPRECATED(text) __declspec(deprecated(text))
#else
#define WBMP_KERNEL_DEPRECATED(text)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { KernelNameBytes = 64 }; /* room for a name with its terminating 0 */

/* A kernel name, returned by value: `text` is what hostOpen, the requests
 * and kernelForgetName take. */
typedef struct KernelName {
    int32_t result;             /* ResultOk, or why there is no name (ErrorBadFormat, ErrorNoMemory) */
    char text[KernelNameBytes]; /* the name and its terminating 0; "" when there is none */
} KernelName;

/* Makes descriptor `fd` reachable through hostOpen under a fresh name. The
 * caller keeps fd and closes it after kernelForgetName.
 *
 * hostOpen(name, any mode) then gives a handle on a duplicate of fd: never
 * open(2), never O_CREAT, never O_TRUNC, whatever the mode asks. Handle
 * position 0 is where the descriptor stood when it was named. Writes go out
 * with write(2) from where the descriptor stands, so O_APPEND, an offset
 * shared with other processes and a pipe behave as a shell user expects
 * (EPIPE and SIGPIPE arrive as usual; a host that must not die of SIGPIPE
 * ignores it). Reads of a regular file use pread from that base with the
 * length from fstat at the open, and do not move the descriptor; other
 * files are read with read(2). A seek to the current position always
 * works (a read handle also seeks within what it has buffered); other seeks
 * work only on a regular file, elsewhere they fail with ESPIPE. Access the
 * descriptor lacks fails at the transfer with EBADF.
 *
 * The result is ResultOk, ErrorBadFormat for fd < 0, or ErrorNoMemory.
 *
 * On Windows the kernel takes a HANDLE instead (kernelHandleName below): a
 * C runtime's descriptor means nothing to a kernel that may use another
 * runtime than its host. */
#ifndef _WIN32
WBMP_KERNEL_API KernelName WBMP_CDECL kernelDescriptorName(int fd);
/* The same, the name written to name[KernelNameBytes]; ResultOk,
 * ErrorBadFormat also for a null name. */
WBMP_KERNEL_API WBMP_KERNEL_DEPRECATED("use kernelDescriptorName, which returns the name")
int32_t WBMP_CDECL kernelNameDescriptor(int fd, char name[KernelNameBytes]);
#else
/* Windows: makes the file HANDLE `handle` reachable through hostOpen as
 * kernelNameDescriptor does for a descriptor, on a duplicate of it
 * (DuplicateHandle). Writes go out with WriteFile from where the handle
 * stands; a file on disk is read at its offsets from where the handle stood
 * when named, and since Windows moves a synchronous handle's offset with
 * such a read, the named handle's offset afterwards is where the last read
 * ended; a pipe or console is read from where it stands. The result is
 * ResultOk, ErrorBadFormat for a null handle, INVALID_HANDLE_VALUE or a
 * pseudo handle, or ErrorNoMemory. */
WBMP_KERNEL_API KernelName WBMP_CDECL kernelHandleName(void* handle);
/* The same, the name written to name[KernelNameBytes]; ResultOk,
 * ErrorBadFormat also for a null name. */
WBMP_KERNEL_API WBMP_KERNEL_DEPRECATED("use kernelHandleName, which returns the name")
int32_t WBMP_CDECL kernelNameHandle(void* handle, char name[KernelNameBytes]);
#endif

/* A read-only file over bytes[0..size) under a fresh name. The caller
 * keeps the bytes alive and unchanged until kernelForgetName and until
 * every handle opened on the name is closed; hostRead and hostSeek serve
 * them without copying the whole range. An open that asks for writing
 * fails with EACCES. A size of 2 GiB or more has no length, as a file of
 * that size. The result is ResultOk, ErrorBadFormat (null bytes with a
 * size), or ErrorNoMemory. */
WBMP_KERNEL_API KernelName WBMP_CDECL kernelMemoryName(const void* bytes, size_t size);
/* The same, the name written to name[KernelNameBytes]; ResultOk,
 * ErrorBadFormat also for a null name. */
WBMP_KERNEL_API WBMP_KERNEL_DEPRECATED("use kernelMemoryName, which returns the name")
int32_t WBMP_CDECL kernelNameMemory(const void* bytes, size_t size, char name[KernelNameBytes]);

/* A growable in-memory file under a fresh name, empty at first. hostOpen
 * with any mode opens it; HostOpenCreate with writing access empties it, as
 * it would truncate a file. A sink has one writer at a time and no reader
 * beside it: an open for writing while any other handle is open on the
 * sink, and an open for reading while a writer is open, fail with EBUSY.
 * The result is ResultOk or ErrorNoMemory. */
WBMP_KERNEL_API KernelName WBMP_CDECL kernelMemorySinkName(void);
/* The same, the name written to name[KernelNameBytes]; ResultOk,
 * ErrorBadFormat for a null name, ErrorNoMemory. */
WBMP_KERNEL_API WBMP_KERNEL_DEPRECATED("use kernelMemorySinkName, which returns the name")
int32_t WBMP_CDECL kernelNameMemorySink(char name[KernelNameBytes]);

/* Takes the sink's bytes: *bytes (free with kernelFreeMemory; a valid block
 * also for a size of 0) and *size; the sink is empty afterwards and keeps
 * its name. Returns ResultOk, ErrorBadFormat (unknown name, not a sink,
 * null out-cells, or a handle still open on the sink: close the save's
 * handles first), ErrorNoMemory. */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelTakeMemorySink(const char* name, void** bytes, size_t* size);

/* Frees what kernelTakeMemorySink gave; null does nothing. */
WBMP_KERNEL_API void WBMP_CDECL kernelFreeMemory(void* bytes);

/* Removes a name; hostOpen of it fails with ENOENT from now on. Handles
 * already open on it stay valid until closed. Returns ResultOk, or
 * ErrorBadFormat for a name this kernel does not know. */
WBMP_KERNEL_API int32_t WBMP_CDECL kernelForgetName(const char* name);

/* Save report: brackets a save on the calling thread. Between begin and
 * end, writes through handles that this thread opens for writing may be
 * held until their close; the end returns 0 when every byte written through
 * those handles reached its file, and their close too, else the first errno
 * seen (write, close), or EBUSY when one of them is still open. Without a
 * bracket, writes reach the file before hostWrite returns. Close every
 * handle of the save (fltSave does) before the end.
 * Brackets nest, up to 8 deep: each end pairs with the latest begin not yet
 * ended and reports the handles opened since that begin, so an outer end
 * sees every failure that an inner end saw, and those of its own handles.
 * A begin beyond 8 open brackets is refused: it opens no bracket of its
 * own (its handles count for the brackets around it), and its end returns
 * EMLINK and ends none of them. An end without a begin returns 0. */
WBMP_KERNEL_API void WBMP_CDECL kernelBeginWriteReport(void);
WBMP_KERNEL_API int WBMP_CDECL kernelEndWriteReport(void);

#ifdef __cplusplus
}
#endif

#endif
