#!/usr/bin/env bash
# Builds both libraries and tesqa-matrix, then writes the three kernel
# matrices of the bundled synthetic sample (data/sample.bed/.bim/.fam, 40
# individuals x 300 loci) as TSV and shows the corner of each.
# Usage: scripts/demo.sh [BETA]   (default 3)
# Environment: TESQA_BUILD_DIR, the build tree (default build/release); the
# matrices go to its demo/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
beta=${1:-3}
build=${TESQA_BUILD_DIR:-build/release}

# A fresh Debian machine lacks the build tools: as root, install them (the
# rest of scripts/packages.txt is for the tests, which scripts/test.sh sets up).
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
command -v c++ >/dev/null 2>&1 || need+=(g++)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    echo "demo.sh: missing ${need[*]} (Debian: sudo apt-get install ${need[*]})" >&2
    exit 1
  fi
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tesqa-matrix Tesqa tesqa_matrix >/dev/null
mkdir -p "$build/demo"
echo "data/sample: $(wc -l < data/sample.fam) individuals x $(wc -l < data/sample.bim) loci, beta = $beta"
for kernel in hypercube snphamming snpgrid; do
  out=$build/demo/sample-$kernel.tsv
  "$build/bin/tesqa-matrix" --bfile data/sample --kernel "$kernel" --beta "$beta" \
    --format tsv --quiet --out "$out"
  echo
  echo "${kernel}_ -> $out (IDs in $out.id)"
  head -n 4 "$out" | awk -F '\t' '{ printf "  %-12.5g %-12.5g %-12.5g %-12.5g ...\n", $1, $2, $3, $4 }'
done
