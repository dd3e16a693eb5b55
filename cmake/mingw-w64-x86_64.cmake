# SPDX-License-Identifier: MIT
# Toolchain for Windows x64 with mingw-w64, threads through winpthreads (the "posix" flavour of
# the cross compiler, which std::thread and pthread_* both use). Programs built with it run on
# Windows, or on Linux under Wine, which CROSSCOMPILING_EMULATOR names for ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_dz_triple x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${_dz_triple}-gcc-posix ${_dz_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_dz_triple}-g++-posix ${_dz_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_dz_triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_dz_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(DAZOZEVA_WINE NAMES wine wine64 wine-stable)
if(DAZOZEVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DAZOZEVA_WINE})
endif()
