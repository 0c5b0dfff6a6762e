#!/bin/sh
# The demo host: each bad input gets one message naming the file, line and
# column, a non-zero exit, and leaves no file behind; NA becomes the missing
# code; large inputs report progress.
#   demo_test.sh DEMO SCRATCH_DIR
demo=$1 dir=$2
status=0
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1

# expect_error NAME INPUT MESSAGE [OPTIONS...]: the input (printf format) in
# NAME.txt must fail with MESSAGE on stderr and leave only NAME.txt.
expect_error() {
  name=$1 input=$2 message=$3; shift 3
  printf "$input" > "$name.txt"
  "$demo" -o out "$@" "$name.txt" > /dev/null 2> err
  rc=$?
  left=$(ls | grep -v -e "^$name.txt\$" -e '^err$')
  if [ $rc -eq 0 ] || ! grep -qF -- "$message" err || [ -n "$left" ]; then
    echo "FAIL $name: exit $rc, stderr: $(cat err), files left: $left"
    status=1
  fi
  rm -f "$name.txt" err
}

expect_error short_row '0 1 2\n\n1 1\n' 'short_row.txt:3:4: 2 codes, but line 1 has 3'
expect_error long_row '0 1 2\n1 1 0 2\n' 'long_row.txt:2:7: more codes than the 3 on line 1'
expect_error letters '0 1 2\n1  x1 2\n' 'letters.txt:2:4: "x1" is not an integer code'
expect_error fraction '0 1.5 2\n' 'fraction.txt:1:3: "1.5" is not an integer code'
expect_error too_wide '0 3000000000\n' 'too_wide.txt:1:3: "3000000000" is not an integer code'
expect_error empty '\n  \n' 'empty.txt: no genotypes'
expect_error unwritable '0 1\n1 0\n' 'cannot write' -o no/such/folder/out

# NA becomes the missing code: with -m 1 both rows are (1, 0), so every
# entry is exactly 1; with the default code -9 they differ at one locus.
printf 'NA 0\n1 0\n' > na.txt
"$demo" -q -m 1 -o same na.txt && "$demo" -q -o differ na.txt || status=1
[ "$(cat same.hypercube.tsv)" = "$(printf '1\t1\n1\t1')" ] || { echo "FAIL -m 1: $(cat same.hypercube.tsv)"; status=1; }
# One mismatch at the default beta 3: tanh(3) = (1 - e^-6) / (1 + e^-6).
cut -f2 differ.hypercube.tsv | awk 'NR == 1 { t = (1 - exp(-6)) / (1 + exp(-6)); d = $1 - t
  exit !(d < 1e-12 && d > -1e-12) }' || { echo "FAIL NA with -m -9: $(cat differ.hypercube.tsv)"; status=1; }

# A large input reports its progress on stderr, up to 100%.
awk 'BEGIN { for (i = 0; i < 400; i++) { for (j = 0; j < 1000; j++) printf "%d ", (i * j + j) % 3; print "" } }' > big.txt
"$demo" -o big big.txt > /dev/null 2> progress || status=1
grep -Eq 'snpgrid_ +100%' progress || { echo "FAIL progress: $(cat progress)"; status=1; }

[ $status -eq 0 ] && echo "demo: ok"
exit $status
