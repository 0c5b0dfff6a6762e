# Cross build of Tesqa.dll for 64-bit Windows with MinGW-w64, the test
# programs run under Wine:
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
# (CMake older than 3.21: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESQA_MINGW_TRIPLE x86_64-w64-mingw32 CACHE STRING "MinGW-w64 target triple")
# The posix thread model (Debian: g++-mingw-w64-x86-64-posix), whose
# libstdc++ has std::thread for the matrix engine, as Rtools' has; the
# engine's DLL links its winpthreads statically.
find_program(CMAKE_C_COMPILER NAMES ${TESQA_MINGW_TRIPLE}-gcc-posix)
find_program(CMAKE_CXX_COMPILER NAMES ${TESQA_MINGW_TRIPLE}-g++-posix)
find_program(CMAKE_RC_COMPILER NAMES ${TESQA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESQA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest starts every Windows test program through Wine.  Debian keeps the
# 64-bit loader off PATH (its /usr/bin/wine wrapper prefers a 32-bit Wine).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TESQA_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
               NO_CMAKE_FIND_ROOT_PATH)
  if(TESQA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TESQA_WINE})
  endif()
endif()
