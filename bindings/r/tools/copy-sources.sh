#!/bin/sh
# tools/copy-sources.sh ROOT PACKAGE
#
# Copies what the package compiles and installs from a checkout of the
# project (ROOT) into the package folder PACKAGE: the per-pair routines,
# every source matrix/sources.txt names for libtesqa_matrix (both of its
# sections, and matrix/no_files.cpp, which configure compiles in place of
# the file layer where libcrypto is missing), the select library when the
# checkout has it, all of their headers, and sources.txt itself, into src/;
# the sample fileset into inst/extdata/.  These are the CMake build's own
# files, never edited here, so the package computes what the libraries
# compute.
set -e
root=$1
package=$2
if [ -z "$root" ] || [ -z "$package" ] || [ ! -f "$root/matrix/sources.txt" ]; then
  echo "usage: tools/copy-sources.sh ROOT PACKAGE (ROOT: a checkout of the project)" >&2
  exit 2
fi
src=$package/src
mkdir -p "$src/x86" "$package/inst/extdata"

# What an earlier copy left: a source the list no longer names must not be
# compiled.  The package's own files stay.
for f in "$src"/*.cpp "$src"/*.h; do
  [ -e "$f" ] || continue
  case $(basename "$f") in
    tesqa_r.cpp | tesqa_r.h | select_r.cpp) ;;
    *) rm -f "$f" ;;
  esac
done
rm -f "$src"/x86/*.h "$src/sources.txt"

# copy FILE: one file of the checkout into src/, refusing a second file of
# the same name (the sources are flattened into one folder).
copy() {
  name=$(basename "$1")
  if [ -e "$src/$name" ]; then
    echo "tools/copy-sources.sh: two sources named $name; the package keeps one folder of them" >&2
    exit 1
  fi
  cp "$root/$1" "$src/$name"
}

for f in src/mismatch.cpp src/grid.cpp matrix/no_files.cpp; do
  copy "$f"
done
# Every source line of the list, whatever its section.
sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$root/matrix/sources.txt" | grep -v -e '^\[' -e '^$' |
  while read -r f; do
    copy "$f"
  done
for d in include matrix files src; do
  for f in "$root/$d"/*.h; do
    [ -e "$f" ] || continue
    copy "$d/$(basename "$f")"
  done
done
cp "$root"/src/x86/*.h "$src/x86/"
cp "$root/matrix/sources.txt" "$src/sources.txt"

# The select library (REML over a kernel's spectrum) when the checkout has
# all of it; configure builds it against R's LAPACK when its sources are
# here.
if [ -f "$root/select/reml.cpp" ] && [ -f "$root/select/betas.cpp" ] && [ -f "$root/select/selection.cpp" ] &&
   [ -f "$root/select/lapack.h" ]; then
  for f in select/reml.cpp select/betas.cpp select/selection.cpp select/lapack.h; do
    copy "$f"
  done
fi
for f in bed bim fam; do
  cp "$root/data/sample.$f" "$package/inst/extdata/"
done
