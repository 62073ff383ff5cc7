/* SPDX-License-Identifier: MIT */
/* Compiled with -fpack-struct=4: the host headers' own checks of the
 * record offsets must still hold, and the records report the same offsets
 * and sizes as in a normally compiled unit. */
#include <stddef.h>

#include "HostInterface.h"
#include "HostKernel.h"

void cPackedLayout(size_t* values) {
    values[0] = offsetof(InfoRequest, fileInfo);
    values[1] = offsetof(LoadRequest, rowCallback);
    values[2] = offsetof(LoadRequest, userData);
    values[3] = offsetof(SaveRequest, beginCallback);
    values[4] = offsetof(SaveRequest, getRowCallback);
    values[5] = sizeof(InfoRequest);
    values[6] = sizeof(LoadRequest);
    values[7] = sizeof(SaveRequest);
}
