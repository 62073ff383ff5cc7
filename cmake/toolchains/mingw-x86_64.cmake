# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# which has std::thread and std::mutex). The GCC runtime is linked
# statically, so the programs and DLLs need only the system's own DLLs.
# Programs run under Wine when ctest runs them.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(WBMP_MINGW_TRIPLET x86_64-w64-mingw32)

set(WBMP_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
