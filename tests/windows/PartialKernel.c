/* SPDX-License-Identifier: MIT */
/* A kernel DLL that lacks one operation: built once per operation, each
 * time with a .def file that leaves that one out. The operations do no
 * work; a filter that binds to this DLL has a fault, and its load must have
 * been refused before any of them could run, so each one ends the process. */
#include <stdlib.h>

#include "HostKernel.h"

static void calledAfterARefusedLoad(void) {
    abort();
}

int32_t WBMP_CDECL hostOpen(const char* fileName, int32_t mode, int32_t permission) {
    (void)fileName, (void)mode, (void)permission;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostClose(int32_t handle) {
    (void)handle;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostSeek(int32_t handle, int32_t offset, int32_t origin) {
    (void)handle, (void)offset, (void)origin;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostRead(int32_t handle, void* buffer, int32_t count) {
    (void)handle, (void)buffer, (void)count;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostWrite(int32_t handle, const void* buffer, int32_t count) {
    (void)handle, (void)buffer, (void)count;
    calledAfterARefusedLoad();
    return -1;
}
void* WBMP_CDECL hostAlloc(int32_t count, int32_t elementSize, int32_t line, const HostChar16* tag) {
    (void)count, (void)elementSize, (void)line, (void)tag;
    calledAfterARefusedLoad();
    return NULL;
}
int32_t WBMP_CDECL hostFree(void* block, int32_t line, const HostChar16* tag) {
    (void)block, (void)line, (void)tag;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostFill(void* destination, int32_t value, int32_t count) {
    (void)destination, (void)value, (void)count;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostSetPalette(Bitmap* bitmap, const uint8_t* table, int32_t count) {
    (void)bitmap, (void)table, (void)count;
    calledAfterARefusedLoad();
    return -1;
}
int32_t WBMP_CDECL hostAdjustBitmap(int32_t zero, Bitmap* bitmap, uint32_t firstWord, int32_t one) {
    (void)zero, (void)bitmap, (void)firstWord, (void)one;
    calledAfterARefusedLoad();
    return -1;
}
