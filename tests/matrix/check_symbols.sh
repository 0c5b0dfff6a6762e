#!/bin/sh
# The engine's dynamic interface, read from the built file: only tesqa_
# names are defined and visible (none of the C++ runtime it uses from libstdc++.so.6).
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$syms" ] || { echo "FAIL: no dynamic symbols in $lib"; exit 1; }
others=$(echo "$syms" | grep -v '^tesqa_')
[ -z "$others" ] || { echo "FAIL: symbols outside tesqa_: $others"; exit 1; }
for want in tesqa_matrix_codes tesqa_matrix_bed tesqa_matrix_codes_cross tesqa_matrix_bed_select tesqa_bed_modes tesqa_codes_modes tesqa_matrix_bed_imputed tesqa_matrix_codes_cross_imputed tesqa_matrix_bed_many tesqa_matrix_codes_many tesqa_matrix_values tesqa_matrix_summarize tesqa_bed_to_codes tesqa_matrix_strerror; do
  echo "$syms" | grep -qx "$want" || { echo "FAIL: $want not exported"; exit 1; }
done
echo "matrix symbols: ok ($(echo "$syms" | tr '\n' ' '))"
