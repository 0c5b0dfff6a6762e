#!/usr/bin/env bash
# Whole kernel matrices by tesqa-matrix against PLINK 1.9's IBS distance
# matrix on the same simulated fileset, side by side in one run, at one
# thread and at all cores.  Prints a Markdown table: median wall time of
# REPEAT runs, the ratio to plink's time at the same thread count (below 1:
# faster than plink) and peak resident memory.
#
#   bench/vs_plink.sh [path/to/tesqa-matrix]
#
# Environment: N (individuals, default 2000), LOCI (default 100000),
# MISSING (rate, default 0.02), REPEAT (default 3), THREADS (all cores:
# default nproc), PLINK (default plink1.9).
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
[ -x "$program" ] || { echo "vs_plink.sh: no tesqa-matrix at $program (build first)" >&2; exit 1; }
command -v "$PLINK" >/dev/null || { echo "vs_plink.sh: $PLINK not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$PLINK" --dummy "$N" "$LOCI" "$MISSING" --make-bed --out d >/dev/null

# measure CMD...: prints "WALL_SECONDS PEAK_KB" of one run.
if [ -x /usr/bin/time ] && /usr/bin/time -f '%e %M' true >/dev/null 2>&1; then
  measure() {
    /usr/bin/time -o "$work/t" -f '%e %M' "$@" >/dev/null 2>&1
    cat "$work/t"
  }
else
  measure() {  # getrusage of the child, through Python's resource module
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
wall = time.monotonic() - t
print("%.2f %d" % (wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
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

echo "N = $N individuals, n = $LOCI loci, missing rate $MISSING, median of $REPEAT runs"
echo "($(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'), $(nproc) cores)"
echo
echo "| threads | command | wall (s) | time / plink | peak memory (MB) |"
echo "|---:|---|---:|---:|---:|"
for t in 1 "$THREADS"; do
  read -r pw pk < <(median "$PLINK" --bfile d --distance square ibs --threads "$t" --out p)
  awk -v t="$t" -v w="$pw" -v kb="$pk" \
    'BEGIN { printf "| %s | plink1.9 --distance square ibs | %.2f | 1.00 | %.0f |\n", t, w, kb / 1024 }'
  for k in hypercube snphamming snpgrid; do
    read -r w kb < <(median "$program" --bfile d --kernel "$k" --beta 6 --threads "$t" --out m.bin --quiet)
    awk -v t="$t" -v k="$k" -v w="$w" -v pw="$pw" -v kb="$kb" \
      'BEGIN { r = "n/a"; if (pw > 0) r = sprintf("%.2f", w / pw)
               printf "| %s | tesqa-matrix --kernel %s | %.2f | %s | %.0f |\n", t, k, w, r, kb / 1024 }'
  done
done
echo
awk -v N="$N" -v n="$LOCI" 'BEGIN { printf "Output matrix %.1f MB (float64), packed genotypes %.1f MB (2 bits per genotype).\n", N * N * 8 / 1048576, N * n / 4 / 1048576 }'
