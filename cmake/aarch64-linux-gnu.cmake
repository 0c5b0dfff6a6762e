# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
# The target's libraries come from Debian's multiarch packages
# (dpkg --add-architecture arm64; libssl-dev:arm64, liblapack-dev:arm64,
# libgtest-dev:arm64, libstdc++6:arm64), and CTest runs the test programs
# under qemu-user (Debian: qemu-user), which finds their loader and
# libraries where those packages put them:
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TESQA_CROSS_TRIPLE aarch64-linux-gnu CACHE STRING "target triple of the cross compilers")
find_program(CMAKE_C_COMPILER NAMES ${TESQA_CROSS_TRIPLE}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${TESQA_CROSS_TRIPLE}-g++)

# Multiarch: the target's libraries in /usr/lib/aarch64-linux-gnu, its
# CMake packages and pkg-config files beside them.  The build machine's own
# libraries (/usr/lib/x86_64-linux-gnu) are never searched.
set(CMAKE_LIBRARY_ARCHITECTURE ${TESQA_CROSS_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TESQA_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/${TESQA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TESQA_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
  if(TESQA_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TESQA_QEMU})
  endif()
endif()
