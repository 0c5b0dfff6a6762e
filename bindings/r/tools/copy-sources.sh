#!/bin/sh
# tools/copy-sources.sh ROOT PACKAGE
#
# Copies what the package compiles and installs from a checkout of the
# project (ROOT) into the package folder PACKAGE: the per-pair routines, the
# matrix engine and (when there) the select library with their headers into
# src/, and the sample fileset into inst/extdata/.  These are the CMake build's own files, never edited
# here, so the package computes what the libraries compute.
set -e
root=$1
package=$2
if [ -z "$root" ] || [ -z "$package" ] || [ ! -f "$root/matrix/api.cpp" ]; then
  echo "usage: tools/copy-sources.sh ROOT PACKAGE (ROOT: a checkout of the project)" >&2
  exit 2
fi
mkdir -p "$package/src/x86" "$package/inst/extdata"
for f in mismatch.cpp grid.cpp; do
  cp "$root/src/$f" "$package/src/"
done
cp "$root"/src/*.h "$package/src/"
cp "$root"/src/x86/*.h "$package/src/x86/"
for f in api.cpp engine.cpp genotypes.cpp count_tile_generic.cpp count_tile_avx2.cpp; do
  cp "$root/matrix/$f" "$package/src/"
done
cp "$root"/matrix/*.h "$package/src/"
cp "$root/include/tesqa.h" "$root/include/tesqa_matrix.h" "$package/src/"
# The select library (REML over a kernel's spectrum) when the checkout has
# it; configure builds it against R's LAPACK when its sources are here.
rm -f "$package/src/reml.cpp" "$package/src/betas.cpp" "$package/src/lapack.h" "$package/src/tesqa_select.h"
if [ -f "$root/select/reml.cpp" ] && [ -f "$root/select/betas.cpp" ] && [ -f "$root/select/lapack.h" ] &&
   [ -f "$root/include/tesqa_select.h" ]; then
  cp "$root/select/reml.cpp" "$root/select/betas.cpp" "$root/select/lapack.h" "$root/include/tesqa_select.h" \
     "$package/src/"
fi
for f in bed bim fam; do
  cp "$root/data/sample.$f" "$package/inst/extdata/"
done
