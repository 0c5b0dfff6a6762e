#!/usr/bin/env bash
# Builds every configuration and runs every test: the portable release build
# (with the R package built, installed and checked from its tarball and the
# Python package from its sdist), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, a smoke run of the benchmark, a bounded fuzzing
# run, the aarch64 cross build with its tests under qemu-user, and the
# Windows DLLs with their tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# As root on Debian, installs what is missing; elsewhere names it and stops.
scripts/ensure-packages.sh

run() {  # run BUILD_DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Warnings fail the run that brings them in.
run build/release -DCMAKE_BUILD_TYPE=Release -DTESQA_WERROR=ON
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTESQA_ENABLE_SANITIZERS=ON -DTESQA_WERROR=ON

# The benchmark builds and runs briefly on the small cases (no time is
# judged), and the fuzzer, built with clang in its own tree, runs for 60 s.
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTESQA_BUILD_BENCH=ON -DTESQA_BUILD_TESTS=OFF -DTESQA_BUILD_MATRIX=OFF -DTESQA_WERROR=ON
cmake --build build/bench -j "$jobs"
build/bench/bin/tesqa_bench --benchmark_min_time=0.01 --benchmark_filter='/(0|10|1000)$'
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Release -DTESQA_BUILD_FUZZ=ON -DTESQA_BUILD_TESTS=OFF -DTESQA_BUILD_MATRIX=OFF -DTESQA_WERROR=ON
cmake --build build/fuzz -j "$jobs"
mkdir -p build/fuzz/corpus
build/fuzz/bin/tesqa_fuzz -max_total_time=60 -artifact_prefix=build/fuzz/ build/fuzz/corpus

# 64-bit Arm Linux: the library, the engine and both programs cross-built,
# their tests run under qemu-user, the programs' files on the sample compared
# with the release build's byte for byte.
if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1; then
  run build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release -DTESQA_WERROR=ON \
      -DTESQA_REFERENCE_PROGRAMS="$PWD/build/release/bin"
else
  echo "skipping the aarch64 build: aarch64-linux-gnu-g++ or qemu-aarch64 not found"
fi

# Tesqa.dll and libtesqa_matrix.dll for 64-bit Windows, their test programs
# run under Wine.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  run build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DTESQA_WERROR=ON </dev/null
else
  echo "skipping the Windows build: x86_64-w64-mingw32-g++-posix not found"
fi
