#!/bin/sh
# Assembles the pieces that tesqa-array.sbatch wrote into the matrix:
#
#   sbatch --dependency=afterok:ARRAYJOBID [--mem=MIB] \
#       tesqa-join.sbatch OUT DIR N [JOIN-OPTION...]
#
# JOIN-OPTIONs are those of tesqa-matrix join (--format F, --precision P).
# It holds as many rows of the matrix (8 N bytes each) as the job's memory
# has room for, and writes them a block at a time: --mem sets how many.
#SBATCH --job-name=tesqa-join
set -eu

if [ $# -lt 3 ]; then
    echo "usage: sbatch --dependency=afterok:ARRAYJOBID $0 OUT DIR N [JOIN-OPTION...]" >&2
    exit 2
fi
out=$1
dir=$2
count=$3
case $count in
    '' | *[!0-9]*) echo "$0: the piece count must be a number, not '$count'" >&2; exit 2 ;;
esac
shift 3

# The job's memory is the budget that join lays its blocks of rows out to.
case ${SLURM_MEM_PER_NODE:-}${SLURM_MEM_PER_CPU:-}${SLURM_CPUS_ON_NODE:-} in
    *[!0-9]*) echo "$0: SLURM_MEM_PER_NODE, SLURM_MEM_PER_CPU or SLURM_CPUS_ON_NODE is not a number" >&2; exit 2 ;;
esac
memory=${SLURM_MEM_PER_NODE:-$((${SLURM_MEM_PER_CPU:-0} * ${SLURM_CPUS_ON_NODE:-1}))}
[ "$memory" -eq 0 ] || set -- --memory "$memory" "$@"

# Name every piece rather than glob DIR: a missing piece is then reported by
# name, and pieces left over from a run with another N are not picked up.
k=1
while [ "$k" -le "$count" ]; do
    set -- "$@" "$dir/piece-$k-of-$count.part"
    k=$((k + 1))
done

exec "${TESQA_MATRIX:-tesqa-matrix}" join --out "$out" "$@"
