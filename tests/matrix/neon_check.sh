#!/bin/sh
# The NEON counter checked against the portable one without an aarch64
# machine: cross-compiles the engine's counting sources with Debian's
# g++-aarch64-linux-gnu and runs tests/matrix/neon_check.cpp under
# qemu-user (Debian: qemu-user), then again with a build whose target has
# no Advanced SIMD, where the NEON file must compile as the portable
# counter.  Every [engine] source of matrix/sources.txt is compiled for
# aarch64 both ways, so that the engine keeps building there.
#
#   tests/matrix/neon_check.sh [WORK_DIR]
#
# Exits 77 (a skip for ctest) when the cross compiler or qemu is missing.
# Environment: CXX_AARCH64 (default aarch64-linux-gnu-g++), QEMU (default
# qemu-aarch64), SYSROOT (default /usr/aarch64-linux-gnu).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
cxx=${CXX_AARCH64:-aarch64-linux-gnu-g++}
qemu=${QEMU:-qemu-aarch64}
sysroot=${SYSROOT:-/usr/aarch64-linux-gnu}
for tool in "$cxx" "$qemu"; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "skipped: $tool not found (Debian: g++-aarch64-linux-gnu, qemu-user)"
    exit 77
  }
done
# The library's own numerical flags (src/CMakeLists.txt, tesqa_numerics).
flags="-std=c++17 -O2 -Wall -Wextra -ffp-contract=off -fno-fast-math -frounding-math -fmath-errno
 -fno-builtin-exp -fno-builtin-log -fno-builtin-malloc -fno-builtin-free -pthread
 -I$root/include -I$root/matrix -I$root/files -I$root/src"
engine=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$root/matrix/sources.txt" |
  awk '/^\[/ { on = ($0 == "[engine]"); next } on && NF { print }')
counting="matrix/genotypes.cpp matrix/cpu.cpp matrix/count_tile_generic.cpp matrix/count_tile_avx2.cpp
 matrix/count_tile_avx512.cpp matrix/count_tile_neon.cpp"
status=0
for variant in neon nosimd; do
  march=armv8-a
  [ "$variant" = nosimd ] && march=armv8-a+nosimd
  out="$work/$variant"
  mkdir -p "$out"
  for f in $engine; do
    # shellcheck disable=SC2086
    "$cxx" $flags -march="$march" -c "$root/$f" -o "$out/$(basename "$f" .cpp).o"
  done
  objects=""
  for f in $counting; do objects="$objects $out/$(basename "$f" .cpp).o"; done
  # shellcheck disable=SC2086
  "$cxx" $flags -march="$march" "$here/neon_check.cpp" $objects -o "$out/neon_check"
  echo "aarch64 ($march):"
  "$qemu" -L "$sysroot" "$out/neon_check" || status=1
done
exit $status
