// SPDX-License-Identifier: MIT
// The test interface of wbmp_test_kernel.dll, resolved with GetProcAddress.
#ifndef WBMP_TESTS_TEST_KERNEL_DLL_H
#define WBMP_TESTS_TEST_KERNEL_DLL_H

#include <stdint.h>

#include "HostInterface.h"

extern "C" {
typedef void(WBMP_CDECL* TestKernelResetFunction)(void);
typedef void(WBMP_CDECL* TestKernelAddFileFunction)(const char* name, const uint8_t* bytes, int32_t count);
// Copies a file's bytes (at most `capacity`); returns its size, -1 if missing.
typedef int32_t(WBMP_CDECL* TestKernelContentsFunction)(const char* name, uint8_t* buffer, int32_t capacity);
// Calls of the ten operations since the last reset.
typedef int32_t(WBMP_CDECL* TestKernelCallCountFunction)(void);
// Live blocks, open handles and misuses: 0 when nothing is wrong.
typedef int32_t(WBMP_CDECL* TestKernelLeakCountFunction)(void);
}

#endif
