#!/usr/bin/env bash
# Builds the library and the benchmark twice, portable (x86-64 baseline) and
# for this CPU (TESQA_ENABLE_NATIVE), runs the benchmark on each and prints its
# ratio tables.  Extra arguments go to the benchmark, e.g.
#   scripts/bench.sh --benchmark_repetitions=9
# Ratios are only meaningful within one run; on a busy machine repeat it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
                               --benchmark_report_aggregates_only=true)

for flavour in portable native; do
  dir=build/bench-$flavour
  native=OFF
  [ "$flavour" = native ] && native=ON
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTESQA_BUILD_TESTS=OFF \
        -DTESQA_BUILD_BENCH=ON -DTESQA_ENABLE_NATIVE=$native > /dev/null
  cmake --build "$dir" -j "$jobs" > /dev/null
  "$dir/bin/tesqa_bench" "${args[@]}" > "$dir/bench.log"
  echo "== $flavour"
  sed -n '/^Ratios/,$p' "$dir/bench.log"
done
