// SPDX-License-Identifier: MIT
// wbmp_test_kernel.dll: the fake kernel as a kernel DLL that a host loads
// before the filter. Besides the ten host* operations it exports a small C
// interface for the tests (the DLL has its own C++ runtime, so nothing of
// C++ crosses its boundary).
#include <stdint.h>

#include <string>
#include <vector>

#include "FakeKernel.h"
#include "TestKernelDll.h"

extern "C" {

void WBMP_CDECL testKernelReset(void) {
    fake::kernel().reset();
}

void WBMP_CDECL testKernelAddFile(const char* name, const uint8_t* bytes, int32_t count) {
    fake::kernel().addFile(name, std::vector<uint8_t>(bytes, bytes + count));
}

int32_t WBMP_CDECL testKernelContents(const char* name, uint8_t* buffer, int32_t capacity) {
    if (!fake::kernel().hasFile(name)) return -1;
    const std::vector<uint8_t> bytes = fake::kernel().contents(name);
    for (size_t i = 0; i < bytes.size() && i < static_cast<size_t>(capacity); ++i) buffer[i] = bytes[i];
    return static_cast<int32_t>(bytes.size());
}

int32_t WBMP_CDECL testKernelCallCount(void) {
    return static_cast<int32_t>(fake::kernel().calls().size());
}

int32_t WBMP_CDECL testKernelLeakCount(void) {
    const std::string leaks = fake::kernel().leaks();
    int32_t lines = 0;
    for (char c : leaks) lines += c == '\n' ? 1 : 0;
    return leaks.empty() ? 0 : lines + 1;
}

}  // extern "C"
