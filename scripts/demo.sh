#!/usr/bin/env bash
# Builds both libraries (where the bindings look for them) and tesqa-matrix, then writes the three kernel matrices of the
# bundled synthetic sample (data/sample.bed/.bim/.fam, 40 individuals x 300
# loci) to build/demo/ as TSV, and shows the corner of each.
# Usage: scripts/demo.sh [BETA]   (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
beta=${1:-3}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target tesqa-matrix Tesqa tesqa_matrix >/dev/null
mkdir -p build/demo
echo "data/sample: $(wc -l < data/sample.fam) individuals x $(wc -l < data/sample.bim) loci, beta = $beta"
for kernel in hypercube snphamming snpgrid; do
  out=build/demo/sample-$kernel.tsv
  build/release/bin/tesqa-matrix --bfile data/sample --kernel "$kernel" --beta "$beta" \
    --format tsv --out "$out"
  echo
  echo "${kernel}_ -> $out (IDs in $out.id)"
  head -n 4 "$out" | awk -F '\t' '{ printf "  %-12.5g %-12.5g %-12.5g %-12.5g ...\n", $1, $2, $3, $4 }'
done
