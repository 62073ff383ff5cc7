/* SPDX-License-Identifier: MIT */
/* Compiled as C: the host headers must be usable from a C host. */
#include <stddef.h>
#include <string.h>

#include "HostInterface.h"
#include "HostKernel.h"
#include "WbmpCheck.h"

/* Offsets and constants as a C compiler sees them, for the C++ side to
 * compare. */
size_t cOffsetOfFileInfoSize(void) { return offsetof(FileInfo, sizeInBytes); }
size_t cOffsetOfSaveGetRow(void) { return offsetof(SaveRequest, getRowCallback); }
size_t cOffsetOfLoadUserData(void) { return offsetof(LoadRequest, userData); }
size_t cSizeOfBitmap(void) { return sizeof(Bitmap); }
int cResultCodeSum(void) {
    return ResultOk + ResultMoreRows + ErrorNoMemory + ErrorWrite + ErrorRead + ErrorNoFileName + ErrorBadFormat +
           ErrorOpenRead + ErrorOpenWrite + ErrorBitsPerPixel;
}
int cOpenCreateMode(void) { return HostOpenReadWrite | HostOpenCreate; }

/* Calls through the kernel declarations, with C types. */
int cFillThroughKernel(unsigned char* bytes, int count) {
    return hostFill(bytes, 0, count);
}

/* The entry point types take the C records. */
int cEntryPointTypesMatch(void) {
    FltInfoFunction info = fltInfo;
    FltLoadFunction load = fltLoad;
    FltSaveFunction save = fltSave;
    return info != NULL && load != NULL && save != NULL;
}

/* The verdict's sentence as the C compiler builds it. */
const char* cJudgeRowsText(uint32_t width, uint32_t height, uint64_t dataBytes) {
    static WbmpVerdict verdict;
    wbmpJudgeRows(width, height, dataBytes, &verdict);
    return verdict.text;
}
