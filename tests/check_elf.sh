#!/bin/sh
# The dynamic interface of the built library, read from the file itself:
# exactly the three routines, only libc and libm needed, no initialiser or
# finaliser, no writable or thread-local data of its own.
lib=$1
status=0
fail() { echo "FAIL: $*"; status=1; }

syms=$(nm -D --defined-only "$lib" | awk '{print $2, $3}' | sort | tr '\n' ',')
[ "$syms" = "T hypercube_,T snpgrid_,T snphamming_," ] || fail "defined dynamic symbols: $syms"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ',')
[ "$needed" = "libc.so.6,libm.so.6," ] || fail "NEEDED: $needed"

tags=$(readelf -d "$lib" | grep -E '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY)\)')
[ -z "$tags" ] || fail "load or unload work: $tags"

# Sections with contents that a call could read or write as data.
readelf -S -W "$lib" | awk '$2 ~ /^\.(data|bss|tdata|tbss|init_array|fini_array)/ { print $2, $6 }' |
while read -r name size; do
  [ "$((0x$size))" -eq 0 ] || { echo "FAIL: section $name has $((0x$size)) bytes"; exit 1; }
done || status=1

readelf -l -W "$lib" | grep -q ' TLS ' && fail "thread-local segment"

[ $status -eq 0 ] && echo "elf interface: ok"
exit $status
