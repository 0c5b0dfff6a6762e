#!/usr/bin/env bash
# The C example host: builds the library and the demo host, then writes the three kernel matrices
# of the bundled synthetic sample (data/sample.txt) to build/demo/.  Arguments
# go to the demo (a genotype file, -b BETA, -m CODE, -o PREFIX, -q).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target tesqa-demo >/dev/null
mkdir -p build/demo
[ $# -gt 0 ] || set -- data/sample.txt
build/release/programs/tesqa-demo -o build/demo/sample "$@"
