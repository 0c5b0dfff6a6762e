#!/bin/sh
# One piece of a tesqa-matrix run per task of a Slurm job array:
#
#   sbatch --array=1-N [--cpus-per-task=T] [--mem=MIB] \
#       tesqa-array.sbatch PREFIX KERNEL BETA DIR [N] [-- TESQA-MATRIX-OPTION...]
#
# Task K writes DIR/piece-K-of-N.part; tesqa-join.sbatch assembles them and
# submit.sh submits both.  Options after -- (--missing, --keep, --extract,
# ...) go to tesqa-matrix, the same for every piece.  The program is
# $TESQA_MATRIX, or tesqa-matrix from PATH.
#SBATCH --job-name=tesqa-piece
set -eu

usage() {
    echo "usage: sbatch --array=1-N $0 PREFIX KERNEL BETA DIR [N] [-- TESQA-MATRIX-OPTION...]" >&2
    exit 2
}
[ $# -ge 4 ] || usage
prefix=$1
kernel=$2
beta=$3
dir=$4
shift 4
count=
if [ $# -gt 0 ] && [ "$1" != -- ]; then
    count=$1
    shift
fi
if [ $# -gt 0 ]; then
    [ "$1" = -- ] || usage
    shift
fi

task=${SLURM_ARRAY_TASK_ID:?this script runs as a task of a job array (sbatch --array=1-N)}
if [ -z "$count" ]; then
    # Slurm before 18.08 has no SLURM_ARRAY_TASK_COUNT; pass N there.
    count=${SLURM_ARRAY_TASK_COUNT:?pass the piece count N as the fifth argument}
    # Only an array of exactly 1-N numbers its pieces the way the count says.
    # A given N wins: rerunning only the failed tasks (--array=4,7) makes a
    # smaller array than the run it belongs to.
    if [ "${SLURM_ARRAY_TASK_MIN:-}" != 1 ] || [ "${SLURM_ARRAY_TASK_MAX:-}" != "$count" ]; then
        echo "$0: the array is not 1-$count; pass the piece count N as the fifth argument" >&2
        exit 2
    fi
fi

# A folder that submit.sh recorded a run in takes pieces of that run only:
# a task rerun by hand with other settings would write a piece that join
# refuses, and only once every other piece is done.
if [ -f "$dir/run.args" ]; then
    given=$(printf 'prefix=%s\nkernel=%s\nbeta=%s\ncount=%s\n' "$prefix" "$kernel" "$beta" "$count"
        for o in "$@"; do printf 'option=%s\n' "$o"; done)
    if [ "$(grep -E '^(prefix|kernel|beta|count|option)=' "$dir/run.args")" != "$given" ]; then
        echo "$0: $dir/run.args records a run with other settings; submit.sh -r $dir computes its missing pieces" >&2
        exit 2
    fi
fi

# The job's CPUs and memory, not the node's: the other jobs on the node
# have theirs.  Where no cgroup holds the job to its --mem (or
# --mem-per-cpu), the program still refuses up front a piece that needs more.
case ${SLURM_MEM_PER_NODE:-}${SLURM_MEM_PER_CPU:-}${SLURM_CPUS_ON_NODE:-} in
    *[!0-9]*) echo "$0: SLURM_MEM_PER_NODE, SLURM_MEM_PER_CPU or SLURM_CPUS_ON_NODE is not a number" >&2; exit 2 ;;
esac
memory=${SLURM_MEM_PER_NODE:-$((${SLURM_MEM_PER_CPU:-0} * ${SLURM_CPUS_ON_NODE:-1}))}
[ "$memory" -eq 0 ] || set -- --memory "$memory" "$@"
exec "${TESQA_MATRIX:-tesqa-matrix}" --bfile "$prefix" --kernel "$kernel" --beta "$beta" \
    --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" \
    --parallel "$task" "$count" --out "$dir/piece-$task-of-$count.part" --quiet
