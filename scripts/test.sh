#!/usr/bin/env bash
# Builds every configuration and runs every test: the portable release build,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run() {  # run BUILD_DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run build/release -DCMAKE_BUILD_TYPE=Release
run build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTESQA_SANITIZE=ON

# Tesqa.dll for 64-bit Windows, its test programs run under Wine.
if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
  run build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release </dev/null
else
  echo "skipping the Windows build: x86_64-w64-mingw32-g++ not found"
fi
