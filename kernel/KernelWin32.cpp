// SPDX-License-Identifier: MIT
// The kernel's system calls on Windows (KernelPlatform.h): files through
// the Win32 file API with UTF-8 names converted to UTF-16, random bytes
// from BCryptGenRandom. Win32 error codes become the errno values a POSIX
// kernel would report. Only files on disk open by path: the names that
// Windows maps onto devices are refused before the open, and whatever else
// turns out not to be a disk file after it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "KernelPlatform.h"

namespace wbmpkernel {
namespace {

// The errno value for a Win32 error code.
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NO_UNICODE_TRANSLATION:
        return EILSEQ;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    default:
        return EIO;
    }
}

// Sets errno from the calling thread's last Win32 error.
void failWithLastError() { errno = errnoOf(GetLastError()); }

HANDLE handleOf(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

NativeFile fileOf(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<NativeFile>(handle);
}

// A UTF-16 copy of a UTF-8 name, to free(); null with EILSEQ for bytes
// that are not UTF-8 (never a lossy name), or ENOMEM.
wchar_t* wideName(const char* name) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (units <= 0) {
        failWithLastError();
        return nullptr;
    }
    wchar_t* wide = static_cast<wchar_t*>(malloc(sizeof(wchar_t) * static_cast<size_t>(units)));
    if (wide == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, units) != units) {
        failWithLastError();
        free(wide);
        return nullptr;
    }
    return wide;
}

// Transfers are at most this many bytes each (a DWORD count); the shared
// code goes on with the rest as after any partial transfer.
const size_t kMostPerCall = size_t{1} << 30;

DWORD countFor(size_t count) { return static_cast<DWORD>(count < kMostPerCall ? count : kMostPerCall); }

OVERLAPPED offsetOf(int64_t at) {
    OVERLAPPED where;
    memset(&where, 0, sizeof where);
    where.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    return where;
}

bool sameLetters(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

// Whether Windows maps `name` onto a device: its last component, up to its
// first dot or colon and without trailing spaces, is CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, or COM or LPT followed by a digit 0 to 9 or a
// superscript one, two or three (UTF-8). Any extension keeps it a device
// ("nul.wbmp", "COM1.txt").
bool reservedDeviceName(const char* name) {
    const char* last = name;
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') last = at + 1;
    }
    size_t length = 0;
    while (last[length] != '\0' && last[length] != '.' && last[length] != ':') ++length;
    while (length > 0 && last[length - 1] == ' ') --length;
    static const char* const kWhole[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* whole : kWhole) {
        if (length == strlen(whole) && sameLetters(last, whole, length)) return true;
    }
    if (length < 4 || (!sameLetters(last, "COM", 3) && !sameLetters(last, "LPT", 3))) return false;
    const unsigned char* digit = reinterpret_cast<const unsigned char*>(last + 3);
    if (length == 4) return digit[0] >= '0' && digit[0] <= '9';
    // U+00B9, U+00B2, U+00B3: C2 B9, C2 B2, C2 B3.
    return length == 5 && digit[0] == 0xC2 && (digit[1] == 0xB9 || digit[1] == 0xB2 || digit[1] == 0xB3);
}

}  // namespace

NativeFile openPath(const char* name, int32_t access, bool create, bool truncate, bool permitWrite) {
    if (reservedDeviceName(name)) {
        errno = EINVAL;  // a device, not a file: nothing is opened
        return kNoFile;
    }
    wchar_t* wide = wideName(name);
    if (wide == nullptr) return kNoFile;
    const DWORD wanted = access == 0 ? GENERIC_READ : access == 1 ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
    // Shared as POSIX files are: others may read, write, rename and delete.
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // OPEN_ALWAYS keeps an existing file's attributes (a truncation follows);
    // only a new file gets the read-only attribute.
    const DWORD disposition = create ? OPEN_ALWAYS : OPEN_EXISTING;
    const DWORD attributes = create && !permitWrite ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    // Null security attributes: the handle is not inherited by child processes.
    HANDLE handle = CreateFileW(wide, wanted, sharing, nullptr, disposition, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        int code = errnoOf(error);
        // Windows refuses a folder as a file with "access denied": tell it
        // apart, as POSIX does.
        if (error == ERROR_ACCESS_DENIED) {
            const DWORD found = GetFileAttributesW(wide);
            if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) code = EISDIR;
        }
        free(wide);
        errno = code;
        return kNoFile;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    free(wide);
    // A path that still leads to a device or a pipe (\\.\pipe\...) is no
    // file: closed before a byte moves.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        errno = EINVAL;
        return kNoFile;
    }
    if (truncate && existed) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = 0;
        if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
            failWithLastError();
            const int saved = errno;
            CloseHandle(handle);
            errno = saved;
            return kNoFile;
        }
    }
    return fileOf(handle);
}

int closeFile(NativeFile file) {
    if (CloseHandle(handleOf(file))) return 0;
    failWithLastError();
    return -1;
}

bool fileStatus(NativeFile file, FileStatus* status) {
    memset(status, 0, sizeof *status);
    HANDLE handle = handleOf(file);
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        failWithLastError();
        return false;
    }
    if (type != FILE_TYPE_DISK) {
        status->size = -1;
        return true;  // a pipe, a console, NUL: no length
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        failWithLastError();
        return false;
    }
    status->directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->regular = !status->directory;
    status->size = static_cast<int64_t>((uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow);
    return true;
}

NativeFile duplicateFile(NativeFile file) {
    HANDLE process = GetCurrentProcess();
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(process, handleOf(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        failWithLastError();
        return kNoFile;
    }
    return fileOf(copy);
}

int64_t readSequential(NativeFile file, void* buffer, size_t count) {
    DWORD got = 0;
    if (ReadFile(handleOf(file), buffer, countFor(count), &got, nullptr)) return got;
    const DWORD error = GetLastError();
    // A pipe whose writer has left has reached its end.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    errno = errnoOf(error);
    return -1;
}

int64_t readPositioned(NativeFile file, void* buffer, size_t count, int64_t at) {
    OVERLAPPED where = offsetOf(at);
    DWORD got = 0;
    if (ReadFile(handleOf(file), buffer, countFor(count), &got, &where)) return got;
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;  // at or beyond the end
    errno = errnoOf(error);
    return -1;
}

int64_t writeSequential(NativeFile file, const void* buffer, size_t count) {
    DWORD put = 0;
    if (WriteFile(handleOf(file), buffer, countFor(count), &put, nullptr)) return put;
    failWithLastError();
    return -1;
}

int64_t writePositioned(NativeFile file, const void* buffer, size_t count, int64_t at) {
    OVERLAPPED where = offsetOf(at);
    DWORD put = 0;
    if (WriteFile(handleOf(file), buffer, countFor(count), &put, &where)) return put;
    failWithLastError();
    return -1;
}

int64_t seekFile(NativeFile file, int64_t offset, int origin) {
    HANDLE handle = handleOf(file);
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_PIPE) {
        errno = ESPIPE;  // a pipe has no offset
        return -1;
    }
    if (type == FILE_TYPE_CHAR) return 0;  // a console or NUL stays where it is
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER reached;
    const DWORD method = origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : FILE_END;
    if (!SetFilePointerEx(handle, distance, &reached, method)) {
        failWithLastError();
        return -1;
    }
    return reached.QuadPart;
}

bool randomBytes(void* bytes, size_t count) {
    uint8_t* at = static_cast<uint8_t*>(bytes);
    while (count > 0) {
        const ULONG step = count < 0x10000 ? static_cast<ULONG>(count) : 0x10000;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, at, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            errno = EIO;
            return false;
        }
        at += step;
        count -= step;
    }
    return true;
}

}  // namespace wbmpkernel
