#!/usr/bin/env bash
# Whole kernel matrices by tesqa-matrix against PLINK 1.9's IBS distance
# matrix and PLINK 2's relationship matrix (--make-rel square bin) on the
# same simulated fileset, side by side in one run, at one thread and at all
# cores.  Prints a Markdown table: median wall time of REPEAT runs and their
# range, the ratios of the medians to plink1.9's and plink2's at the same
# thread count (below 1: faster) and peak resident memory.  Each run writes
# a new output file.  The commands are taken in turn, a round at a time, so
# that a noisy stretch of a shared machine weighs on all of them alike.
#
#   bench/vs_plink.sh [path/to/tesqa-matrix ...]
#
# Several programs (builds before and after a change) are timed in the same
# rounds, the order of the commands alternating from round to round; each
# runs with the lib folder beside its bin folder first on LD_LIBRARY_PATH,
# so that a copied build runs its own libraries.
#
# Environment: N (individuals, default 2000), LOCI (default 100000),
# MISSING (rate, default 0.02), REPEAT (default 3), THREADS (all cores:
# default nproc), PLINK (default plink1.9), PLINK2 (default plink2; the
# column says n/a without it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
programs=()
for p in "${@:-$here/../build/release/bin/tesqa-matrix}"; do
  programs+=("$(cd "$(dirname "$p")" && pwd)/$(basename "$p")")
done
N=${N:-2000}
LOCI=${LOCI:-100000}
MISSING=${MISSING:-0.02}
REPEAT=${REPEAT:-3}
THREADS=${THREADS:-$(nproc)}
PLINK=${PLINK:-plink1.9}
PLINK2=${PLINK2:-plink2}
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "vs_plink.sh: no tesqa-matrix at $program (build first)" >&2; exit 1; }
done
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

# stats: the median and range of the wall times on stdin, one a line.
stats() {
  sort -g | awk '{a[NR]=$1} END {printf "%s %s %s\n", a[int((NR+1)/2)], a[1], a[NR]}'
}

# The pair counter each program's library picks here (TESQA_MATRIX_IMPLEMENTATION
# forces one), asked of the library beside the program.
counter_of() {
  python3 -c 'import ctypes, sys
f = ctypes.CDLL(sys.argv[1]).tesqa_matrix_implementation
f.restype = ctypes.c_char_p
print(f().decode())' "$(dirname "$1")/../lib/libtesqa_matrix.so" 2>/dev/null || echo unknown
}
echo "N = $N individuals, n = $LOCI loci, missing rate $MISSING, median (range) of $REPEAT runs in turn"
echo "($(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'), $(nproc) cores)"
for k in "${!programs[@]}"; do
  echo "tesqa-matrix $((k + 1)): ${programs[$k]}, the $(counter_of "${programs[$k]}") counter"
done
echo
echo "| threads | command | wall (s) | range (s) | time / plink1.9 | time / plink2 | peak memory (MB) |"
echo "|---:|---|---:|---:|---:|---:|---:|"
have_plink2=0
command -v "$PLINK2" >/dev/null && have_plink2=1
kernels=(hypercube snphamming snpgrid)
run=0
for t in 1 "$THREADS"; do
  # The commands of this thread count: plink1.9, plink2, then each program
  # with each kernel; their times and peaks gathered over the rounds.
  names=("plink1.9 --distance square ibs")
  [ "$have_plink2" = 1 ] && names+=("plink2 --make-rel square bin")
  for k in "${!programs[@]}"; do
    for kernel in "${kernels[@]}"; do
      if [ "${#programs[@]}" -gt 1 ]; then names+=("tesqa-matrix $((k + 1)) --kernel $kernel")
      else names+=("tesqa-matrix --kernel $kernel"); fi
    done
  done
  declare -A times=() peaks=()
  for r in $(seq "$REPEAT"); do
    order=$(seq 0 $((${#names[@]} - 1)))
    [ $((r % 2)) = 0 ] && order=$(echo "$order" | tac)
    for c in $order; do
      if [ "$c" = 0 ]; then
        line=$(measure "$PLINK" --bfile d --distance square ibs --threads "$t" --out p)
      elif [ "$have_plink2" = 1 ] && [ "$c" = 1 ]; then
        line=$(measure "$PLINK2" --bfile d --make-rel square bin --threads "$t" --out p2)
      else
        q=$((c - 1 - have_plink2))
        program=${programs[$((q / 3))]}
        kernel=${kernels[$((q % 3))]}
        # A new output each run: replacing one would time the kernel's
        # freeing of the old file too.
        run=$((run + 1))
        line=$(LD_LIBRARY_PATH="$(dirname "$program")/../lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
               measure "$program" --bfile d --kernel "$kernel" --beta 6 --threads "$t" --out "m$run.bin" --quiet)
      fi
      times[$c]+="${line% *}"$'\n'
      kb=${line#* }
      [ "${peaks[$c]:-0}" -lt "$kb" ] && peaks[$c]=$kb
    done
  done
  read -r pw _ _ < <(printf '%s' "${times[0]}" | stats)
  p2w=0
  [ "$have_plink2" = 1 ] && read -r p2w _ _ < <(printf '%s' "${times[1]}" | stats)
  for c in "${!names[@]}"; do
    read -r w lo hi < <(printf '%s' "${times[$c]}" | stats)
    awk -v t="$t" -v name="${names[$c]}" -v w="$w" -v lo="$lo" -v hi="$hi" -v pw="$pw" -v p2="$p2w" \
        -v kb="${peaks[$c]}" \
      'BEGIN { r = "n/a"; if (pw > 0) r = sprintf("%.3f", w / pw)
               r2 = "n/a"; if (p2 > 0) r2 = sprintf("%.3f", w / p2)
               printf "| %s | %s | %.3f | %.3f-%.3f | %s | %s | %.0f |\n", t, name, w, lo, hi, r, r2, kb / 1024 }'
  done
  unset times peaks
done
echo
awk -v N="$N" -v n="$LOCI" 'BEGIN { printf "Output matrix %.1f MB (float64), packed genotypes %.1f MB (2 bits per genotype).\n", N * N * 8 / 1048576, N * n / 4 / 1048576 }'
