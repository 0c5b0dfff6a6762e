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
