// SPDX-License-Identifier: MIT
// A PNG library of another interface version, which the tool must refuse
// without calling anything in its table.
#include "PngModule.h"

namespace {
const WbmpPngModule kModule = {WBMP_PNG_MODULE_VERSION + 1, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) const WbmpPngModule* wbmpPngModule(void) { return &kModule; }
