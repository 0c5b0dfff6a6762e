#!/bin/sh
# The aarch64 programs under the emulator against the build machine's own,
# on the bundled sample: every output file byte for byte the same.
#
#   programs.sh WORK SAMPLE REFERENCE_BIN EMULATOR TESQA_MATRIX [TESQA_SELECT]
#
# REFERENCE_BIN holds the native tesqa-matrix and tesqa-select.  The kernel
# matrices are exact by construction (integer counts, then the routine's
# arithmetic), so any byte that differs is a fault.  tesqa-select's numbers
# come from LAPACK, whose last bits are its own on each machine (OpenBLAS or
# the reference LAPACK, with or without fused multiply-adds): its table,
# written to ten digits, is compared byte for byte, its predictions, written
# to seventeen, within 1e-9.
set -eu
work=$1 sample=$2 reference=$3 emulator=$4 matrix=$5 select=${6:-}
rm -rf "$work"
mkdir -p "$work/native" "$work/aarch64"
status=0
runs=0

# both ARGS...: the native program and the aarch64 one under the emulator,
# each writing into its own folder.
both() {
  (cd "$work/native" && "$reference/$program" "$@" --quiet) || { echo "FAIL: native $program $*"; status=1; }
  (cd "$work/aarch64" && $emulator "$aarch64" "$@" --quiet) || { echo "FAIL: aarch64 $program $*"; status=1; }
  runs=$((runs + 1))
}

program=tesqa-matrix aarch64=$matrix
for kernel in grid hypercube hamming; do
  for format in bin npy tsv text grm rel-bin rel; do
    both --bfile "$sample" --kernel $kernel --beta 1.5 --format $format --out "m-$kernel-$format"
  done
  # Several betas from one count, coded missing calls, single precision, a
  # count file and the values read back from it.
  both --bfile "$sample" --kernel $kernel --beta 0.05,0.7,6 --missing code --out "many-$kernel"
  both --bfile "$sample" --kernel $kernel --beta 2 --precision single --counts "counts-$kernel" \
       --out "single-$kernel"
done
both values --counts counts-grid --beta 0.3,3 --out values

compare() {  # compare FILE...: each the same bytes in both folders
  for f in "$@"; do
    if ! cmp -s "$work/native/$f" "$work/aarch64/$f"; then
      echo "FAIL: $f differs"
      status=1
    fi
  done
}
if [ -n "$select" ]; then
  # A trait from the individuals' places in the .fam, so that it depends on
  # nothing but the sample.
  awk '{ print $1, $2, (NR * 37) % 23 / 7 }' "$sample.fam" > "$work/trait.txt"
  program=tesqa-select aarch64=$select
  both --bfile "$sample" --pheno "$work/trait.txt" --kernel grid --grid 6 --folds 4 --predict predicted.txt \
       --out select
fi

files=$(cd "$work/native" && ls | grep -vx predicted.txt)
[ -n "$files" ] || { echo "FAIL: the native programs wrote nothing"; exit 1; }
# shellcheck disable=SC2086
compare $files
count=$(echo "$files" | wc -l)
if [ -n "$select" ]; then
  # The predictions are written to 17 digits, LAPACK's last bits and all:
  # the same individuals, each value within 1e-9 of the native one.
  paste "$work/native/predicted.txt" "$work/aarch64/predicted.txt" | awk -F '\t' '
    NR == 1 { next }
    $1 != $4 || $2 != $5 { print "FAIL: predicted.txt line " NR ": " $1 " " $2 " against " $4 " " $5; bad = 1; next }
    { d = $3 - $6; if (d < 0) d = -d; m = $3 < 0 ? -$3 : $3
      if (d > 1e-9 * (m > 1 ? m : 1)) { print "FAIL: predicted.txt line " NR ": " $3 " against " $6; bad = 1 } }
    END { exit bad }' || status=1
fi

[ $status -eq 0 ] || exit 1
echo "aarch64 programs: $runs runs, $count files byte for byte the native ones"
