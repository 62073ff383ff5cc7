// SPDX-License-Identifier: MIT
// The WBMP filter's reading and saving steps, and the per-call records they
// share. Each entry point keeps all of its state in one of these records on
// its own stack; nothing outlives a call.
#ifndef WBMP_COMMON_WBMP_H
#define WBMP_COMMON_WBMP_H

#include <stdint.h>

#include "HostInterface.h"

// The first bytes of a file, read with a single request for 14 bytes.
// `length` is how many of them the file gave (0 to 14).
struct HeaderProbe {
    uint8_t bytes[14];
    int32_t length;
};

// Context of one reading call (fltInfo or fltLoad), cleared when it starts.
struct ReadState {
    LoadRequest* request;   // the load in progress; null in the query
    int32_t handle;         // the file being read
    int32_t rowsDelivered;  // rows handed to rowCallback so far
    uint32_t height;        // the header's height
    uint32_t width;         // the header's width
    int32_t offset;         // file offset of the next header byte; after the
                            // header, the offset of the first row
    int32_t rowBytes;       // length of one row in the file
    int32_t bufferBytes;    // length of the row buffer: at least rowBytes and
                            // at least a full row of the host's bitmap
};

// Context of one save.
struct SaveState {
    int32_t handle;          // the created file, once hostOpen succeeded
    SaveRequest* request;    // the request of this call
    void* conversion;        // delivered by beginCallback
    uint8_t* colorInfo;      // delivered by beginCallback; byte 10 asks for inversion
    uint8_t* rowBuffer;      // delivered by beginCallback; filled by getRowCallback
    uint32_t passValue1;     // the save's own copy of SaveRequest.passValue1
};

// Reading.
int32_t checkHeaderProbe(const HeaderProbe* probe);
int32_t readMultiByteInt(ReadState* state, uint32_t* value);
int32_t readHeader(ReadState* state);
int32_t prepareLoad(ReadState* state);
int32_t deliverRow(ReadState* state, uint8_t* buffer);

// Saving.
int32_t beginSave(SaveState* state, SaveRequest* request);
int32_t writeRows(SaveState* state);

#endif
