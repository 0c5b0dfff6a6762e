#!/bin/sh
# Predictions of candidates from a kept model, one chunk of them per task of
# a Slurm job array, and the job that gathers the chunks into one file:
#
#   sbatch --array=1-N [--cpus-per-task=T] [--mem=MIB] \
#       tesqa-predict.sbatch MODEL CANDIDATES DIR N [-- TESQA-PREDICT-OPTION...]
#   sbatch --dependency=afterok:ARRAYJOBID tesqa-predict.sbatch --gather OUT DIR N
#
# Task K predicts the individuals of CANDIDATES.bed/.bim/.fam listed in
# DIR/chunk-K-of-N.keep into DIR/chunk-K-of-N.pred; fit.sh writes the keep
# files, the .fam cut in N runs of consecutive lines, and submits both jobs.
# Options after -- (--covar, --min-matched) go to tesqa-predict.  The
# program is $TESQA_PREDICT, or tesqa-predict from PATH.
#SBATCH --job-name=tesqa-predict
set -eu

usage() {
    echo "usage: sbatch --array=1-N $0 MODEL CANDIDATES DIR N [-- TESQA-PREDICT-OPTION...]" >&2
    echo "       sbatch --dependency=afterok:ARRAYJOBID $0 --gather OUT DIR N" >&2
    exit 2
}
number() {
    case $2 in
        '' | *[!0-9]* | 0) echo "$0: $1 must be a positive number, not '$2'" >&2; exit 2 ;;
    esac
}

if [ "${1:-}" = --gather ]; then
    [ $# -eq 4 ] || usage
    out=$2
    dir=$3
    count=$4
    number "the chunk count" "$count"
    [ ! -d "$out" ] || { echo "$0: $out is a folder" >&2; exit 1; }
    # Written beside OUT and renamed over it only once every chunk is in:
    # a gather that fails or is cancelled leaves OUT as it was, never some
    # chunks of one run over the lines of another.
    tmp=$(dirname -- "$out")/.$(basename -- "$out").${SLURM_JOB_ID:-$$}.partial
    set -C
    : >"$tmp"
    set +C
    trap 'rm -f "$tmp"' EXIT
    trap 'exit 1' HUP INT TERM
    header=
    k=1
    while [ "$k" -le "$count" ]; do
        chunk=$dir/chunk-$k-of-$count.pred
        keep=$dir/chunk-$k-of-$count.keep
        if [ ! -f "$chunk" ] || [ ! -f "$keep" ]; then
            echo "$0: $chunk or its .keep: not found (see $dir/chunk-$k.log)" >&2
            exit 1
        fi
        # Every chunk starts with the same header line; it is written once.
        line=$(head -n 1 "$chunk")
        if [ "$k" -eq 1 ]; then
            header=$line
            printf '%s\n' "$header" >>"$tmp"
        elif [ "$line" != "$header" ]; then
            echo "$0: $chunk: its first line is not that of chunk 1: '$line'" >&2
            exit 1
        fi
        # A chunk of another cut of the candidates (another N, another
        # fileset) has another count of lines than its keep file.
        lines=$(wc -l <"$chunk")
        wanted=$(wc -l <"$keep")
        if [ "$lines" -ne $((wanted + 1)) ]; then
            echo "$0: $chunk: $((lines - 1)) predictions, and $keep lists $wanted individuals" >&2
            exit 1
        fi
        tail -n +2 "$chunk" >>"$tmp"
        k=$((k + 1))
    done
    mv -f "$tmp" "$out"
    exit 0
fi

[ $# -ge 4 ] || usage
model=$1
candidates=$2
dir=$3
count=$4
shift 4
number "the chunk count N" "$count"
if [ $# -gt 0 ]; then
    [ "$1" = -- ] || usage
    shift
fi
task=${SLURM_ARRAY_TASK_ID:?this script runs as a task of a job array (sbatch --array=1-N), or with --gather}

# The job's CPUs and memory, not the node's, as for the fit.
case ${SLURM_MEM_PER_NODE:-}${SLURM_MEM_PER_CPU:-}${SLURM_CPUS_ON_NODE:-} in
    *[!0-9]*) echo "$0: SLURM_MEM_PER_NODE, SLURM_MEM_PER_CPU or SLURM_CPUS_ON_NODE is not a number" >&2; exit 2 ;;
esac
memory=${SLURM_MEM_PER_NODE:-$((${SLURM_MEM_PER_CPU:-0} * ${SLURM_CPUS_ON_NODE:-1}))}
[ "$memory" -eq 0 ] || set -- --memory "$memory" "$@"
exec "${TESQA_PREDICT:-tesqa-predict}" --model "$model" --bfile "$candidates" \
    --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" \
    --keep "$dir/chunk-$task-of-$count.keep" --out "$dir/chunk-$task-of-$count.pred"
