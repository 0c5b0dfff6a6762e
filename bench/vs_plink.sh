#!/usr/bin/env bash
# Whole kernel matrices by tesqa-matrix against PLINK 1.9's IBS distance
# matrix and PLINK 2's relationship matrix (--make-rel square bin) on the
# same simulated fileset, side by side in one run, at one thread and at all
# cores.  Prints a Markdown table: median wall time of REPEAT runs, the
# ratios to plink1.9's and plink2's times at the same thread count (below 1:
# faster) and peak resident memory.  Each run writes a new output file.
#
#   bench/vs_plink.sh [path/to/tesqa-matrix]
#
# Environment: N (individuals, default 2000), LOCI (default 100000),
# MISSING (rate, default 0.02), REPEAT (default 3), THREADS (all cores:
# default nproc), PLINK (default plink1.9), PLINK2 (default plink2; the
# column says n/a without it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../build/release/bin/tesqa-matrix}
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
N=${N:-2000}
LOCI=${LOCI:-100000}
MISSING=${MISSING:-0.02}
REPEAT=${REPEAT:-3}
THREADS=${THREADS:-$(nproc)}
PLINK=${PLINK:-plink1.9}
PLINK2=${PLINK2:-plink2}
[ -x "$program" ] || { echo "vs_plink.sh: no tesqa-matrix at $program (build first)" >&2; exit 1; }
command -v "$PLINK" >/dev/null || { echo "vs_plink.sh: $PLINK not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$PLINK" --dummy "$N" "$LOCI" "$MISSING" --make-bed --out d >/dev/null

# measure CMD...: prints "WALL_SECONDS PEAK_KB" of one run.
# The wall time by the clock around it (GNU time's %e has two decimals),
# the peak by GNU time; the output is removed afterwards, untimed.
if [ -x /usr/bin/time ] && /usr/bin/time -f '%M' true >/dev/null 2>&1; then
  measure() {
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -o "$work/t" -f '%M' "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    rm -f "$work"/m*.bin
    echo "$(( (t1 - t0) / 1000000 )) $(cat "$work/t")" | awk '{ printf "%.3f %s\n", $1 / 1000, $2 }'
  }
else
  measure() {  # getrusage of the child, through Python's resource module
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
wall = time.monotonic() - t
print("%.3f %d" % (wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
  }
fi

# median CMD...: "WALL PEAK_KB", the median wall time of REPEAT runs and the
# largest peak seen.
median() {
  local runs=() peak=0 line wall kb
  for _ in $(seq "$REPEAT"); do
    line=$(measure "$@")
    wall=${line% *}; kb=${line#* }
    runs+=("$wall"); [ "$kb" -gt "$peak" ] && peak=$kb
  done
  printf '%s\n' "${runs[@]}" | sort -g | awk -v p="$peak" '{a[NR]=$1} END {print a[int((NR+1)/2)], p}'
}

# The pair counter the program's library picks here (TESQA_MATRIX_IMPLEMENTATION
# forces one), asked of the library beside the program.
library=$(dirname "$program")/../lib/libtesqa_matrix.so
counter=$(python3 -c 'import ctypes, sys
f = ctypes.CDLL(sys.argv[1]).tesqa_matrix_implementation
f.restype = ctypes.c_char_p
print(f().decode())' "$library" 2>/dev/null || echo unknown)
echo "N = $N individuals, n = $LOCI loci, missing rate $MISSING, median of $REPEAT runs"
echo "($(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'), $(nproc) cores, the $counter counter)"
echo
echo "| threads | command | wall (s) | time / plink1.9 | time / plink2 | peak memory (MB) |"
echo "|---:|---|---:|---:|---:|---:|"
run=0
for t in 1 "$THREADS"; do
  read -r pw pk < <(median "$PLINK" --bfile d --distance square ibs --threads "$t" --out p)
  p2w=0 p2k=0
  if command -v "$PLINK2" >/dev/null; then
    read -r p2w p2k < <(median "$PLINK2" --bfile d --make-rel square bin --threads "$t" --out p2)
  fi
  awk -v t="$t" -v w="$pw" -v kb="$pk" -v p2="$p2w" \
    'BEGIN { r = "n/a"; if (p2 > 0) r = sprintf("%.3f", w / p2)
             printf "| %s | plink1.9 --distance square ibs | %.3f | 1.000 | %s | %.0f |\n", t, w, r, kb / 1024 }'
  if [ "$p2w" != 0 ]; then
    awk -v t="$t" -v w="$p2w" -v kb="$p2k" -v pw="$pw" \
      'BEGIN { printf "| %s | plink2 --make-rel square bin | %.3f | %.3f | 1.000 | %.0f |\n", t, w, w / pw, kb / 1024 }'
  fi
  for k in hypercube snphamming snpgrid; do
    # A new output each run: replacing one would time the kernel's freeing
    # of the old file too.
    run=$((run + 1))
    read -r w kb < <(median "$program" --bfile d --kernel "$k" --beta 6 --threads "$t" --out "m$run.bin" --quiet)
    awk -v t="$t" -v k="$k" -v w="$w" -v pw="$pw" -v p2="$p2w" -v kb="$kb" \
      'BEGIN { r = "n/a"; if (pw > 0) r = sprintf("%.3f", w / pw)
               r2 = "n/a"; if (p2 > 0) r2 = sprintf("%.3f", w / p2)
               printf "| %s | tesqa-matrix --kernel %s | %.3f | %s | %s | %.0f |\n", t, k, w, r, r2, kb / 1024 }'
  done
done
echo
awk -v N="$N" -v n="$LOCI" 'BEGIN { printf "Output matrix %.1f MB (float64), packed genotypes %.1f MB (2 bits per genotype).\n", N * N * 8 / 1048576, N * n / 4 / 1048576 }'
