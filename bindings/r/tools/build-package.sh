#!/bin/sh
# tools/build-package.sh [BUILD_DIR]
#
# Makes a self-contained source tarball of the R package: a copy of
# bindings/r in BUILD_DIR/tesqa (default: build/r in the checkout) with the
# library's sources and the sample fileset copied in, then R CMD build
# there.  The tarball (BUILD_DIR/tesqa_VERSION.tar.gz, its path printed
# last) installs anywhere with R CMD INSTALL; nothing in the checkout is
# written outside BUILD_DIR.
#
# R: the R front end to use (default: R on PATH).
set -e
package=$(cd "$(dirname "$0")/.." && pwd -P)
root=$(cd "$package/../.." && pwd -P)
build=${1:-$root/build/r}
R=${R:-R}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
stage=$build/tesqa

rm -rf "$stage"
mkdir -p "$stage"
# The package's own files, without what an install in the checkout left.
(cd "$package" && tar cf - --exclude='src/*.o' --exclude='src/*.so' --exclude='src/*.dll' \
   --exclude=src/Makevars --exclude=src/Makevars.win --exclude=inst/extdata .) |
  (cd "$stage" && tar xf -)
sh "$package/tools/copy-sources.sh" "$root" "$stage"
cd "$build"
rm -f tesqa_*.tar.gz
"$R" CMD build --no-manual --no-build-vignettes tesqa
tarball=$(ls "$build"/tesqa_*.tar.gz)
echo "$tarball"
