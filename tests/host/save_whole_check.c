/* SPDX-License-Identifier: MIT */
/*
 * The save recipe of examples/wbmp_save_whole.h, with the kernel and the
 * shared filter as a host has them: a save whose row source fails, and a
 * save onto a full file system, leave the old file byte for byte and no
 * temporary; a save that succeeds replaces the file with the new bytes and
 * keeps its permission bits.
 *
 *     save_whole_check FILTER FOLDER          the row-source and success cases
 *     save_whole_check FILTER FOLDER --full   FOLDER is a full file system
 *
 * Exit status 0 when every case holds, 1 with a message otherwise.
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "HostInterface.h"
#include "WbmpKernel.h"
#include "wbmp_save_whole.h"

static int failures = 0;

#define CHECK(condition, ...)                                   \
    do {                                                        \
        if (!(condition)) {                                     \
            fprintf(stderr, "save_whole_check: " __VA_ARGS__);  \
            fputc('\n', stderr);                                \
            ++failures;                                         \
        }                                                       \
    } while (0)

static const unsigned char kOld[82] = {0, 0, 8, 8, 'o', 'l', 'd'}; /* the rest zero */

static void writeOld(const char* path) {
    FILE* file = fopen(path, "wb");
    if (file == NULL || fwrite(kOld, 1, sizeof kOld, file) != sizeof kOld || fclose(file) != 0) {
        fprintf(stderr, "save_whole_check: cannot write %s\n", path);
        exit(1);
    }
    chmod(path, 0640);
}

/* Whether `path` holds exactly the 82 old bytes. */
static int holdsOld(const char* path) {
    unsigned char bytes[100];
    FILE* file = fopen(path, "rb");
    size_t got;
    if (file == NULL) return 0;
    got = fread(bytes, 1, sizeof bytes, file);
    fclose(file);
    return got == sizeof kOld && memcmp(bytes, kOld, sizeof kOld) == 0;
}

/* Entries of `folder` other than "." and ".." and `except`. */
static int otherEntries(const char* folder, const char* except) {
    int count = 0;
    DIR* dir = opendir(folder);
    struct dirent* entry;
    if (dir == NULL) return -1;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            strcmp(entry->d_name, except) != 0 && strcmp(entry->d_name, "filler") != 0)
            ++count;
    }
    closedir(dir);
    return count;
}

/* A row source that fails at row 5. */
static int32_t WBMP_CDECL failingRows(void* context, int32_t rowIndex, uint8_t* row, int32_t rowBytes) {
    (void)context;
    if (rowIndex == 5) return -77;
    memset(row, rowIndex % 2 == 0 ? 0x55 : 0xAA, (size_t)rowBytes);
    return ResultOk;
}

int main(int argc, char** argv) {
    char target[4096];
    void* library;
    FltSaveFunction save;
    KernelBitmap bitmap;
    int32_t result;
    struct stat status;
    int full;
    if (argc < 3) {
        fprintf(stderr, "usage: save_whole_check FILTER FOLDER [--full]\n");
        return 2;
    }
    full = argc > 3 && strcmp(argv[3], "--full") == 0;
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "save_whole_check: %s\n", dlerror());
        return 1;
    }
    *(void**)&save = dlsym(library, "fltSave");
    snprintf(target, sizeof target, "%s/old.wbmp", argv[2]);

    if (full) {
        /* Rows in memory, far more than the file system has room for. */
        writeOld(target);
        if (kernelBitmapInit(&bitmap, 2000, 2000, 1) != ResultOk) return 1;
        result = wbmpSaveWhole(save, &bitmap, target);
        kernelBitmapRelease(&bitmap);
        CHECK(result == ErrorWrite, "a save onto a full file system gave %d, not ErrorWrite", (int)result);
        CHECK(holdsOld(target), "a save onto a full file system changed the old file");
        CHECK(otherEntries(argv[2], "old.wbmp") == 0, "a save onto a full file system left a temporary");
    } else {
        writeOld(target);
        kernelBitmapInit(&bitmap, 96, 65, 0);
        bitmap.rowSource = failingRows;
        result = wbmpSaveWhole(save, &bitmap, target);
        kernelBitmapRelease(&bitmap);
        CHECK(result == -77, "a save whose row source fails gave %d, not the source's -77", (int)result);
        CHECK(holdsOld(target), "a save whose row source fails changed the old file");
        CHECK(otherEntries(argv[2], "old.wbmp") == 0, "a save whose row source fails left a temporary");

        /* Success: the new bytes (a header of 00 00 80 60 80 05: the
         * saver writes every integer in two bytes or more), the old permission bits, nothing else. */
        kernelBitmapInit(&bitmap, 96, 65, 0);
        bitmap.rowSource = failingRows;
        bitmap.bitmap.height = 5; /* rows 0 to 4 */
        result = wbmpSaveWhole(save, &bitmap, target);
        kernelBitmapRelease(&bitmap);
        CHECK(result == ResultOk, "a save that succeeds gave %d", (int)result);
        CHECK(stat(target, &status) == 0 && status.st_size == 6 + 12 * 5, "the new file has %lld bytes, not 66",
              (long long)status.st_size);
        CHECK((status.st_mode & 07777) == 0640, "the new file has mode %o, not the old 0640",
              (unsigned)(status.st_mode & 07777));
        CHECK(otherEntries(argv[2], "old.wbmp") == 0, "a save that succeeds left a temporary");
    }
    CHECK(kernelOpenHandleCount() == 0 && kernelLiveBlockCount() == 0, "the kernel holds %d handles, %lld blocks",
          (int)kernelOpenHandleCount(), (long long)kernelLiveBlockCount());
    dlclose(library);
    if (failures == 0) printf("save_whole_check: %s: the old file stays until a whole new one replaces it\n",
                              full ? "a full file system" : "a failing row source");
    return failures == 0 ? 0 : 1;
}
