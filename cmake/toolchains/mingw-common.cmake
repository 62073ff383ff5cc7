# SPDX-License-Identifier: MIT
# What the MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR,
# WBMP_MINGW_TRIPLET and WBMP_WINE_NAMES first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${WBMP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WBMP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${WBMP_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${WBMP_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${WBMP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into each binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# ctest runs the programs under Wine, in the prefix WBMP_WINEPREFIX (created
# beforehand with "wineboot -i"; by default "wine" in the build folder) and
# without Wine's debug output. Debian installs Wine's loaders outside PATH
# unless the "wine" package is present; WBMP_WINE_NAMES lists the loaders
# that run the architecture's programs.
find_program(WBMP_WINE NAMES ${WBMP_WINE_NAMES} HINTS /usr/lib/wine)
set(WBMP_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine prefix for running the Windows programs")
if(WBMP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${WBMP_WINEPREFIX} WINEDEBUG=-all ${WBMP_WINE})
endif()
