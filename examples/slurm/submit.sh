#!/bin/bash
# Submits a tesqa-matrix run to Slurm as a job array of N pieces and a join
# that starts once every piece has succeeded.
#
#   submit.sh [-n N] [-c CPUS] [-m MEM] [-f FORMAT] [-d DIR] [-w] PREFIX KERNEL BETA OUT
#             [SBATCH-OPTION...] [-- TESQA-MATRIX-OPTION...]
#
#   -n N       pieces, one array task each (default 10)
#   -c CPUS    CPUs, and so threads, per piece (default 1)
#   -m MEM     the join's --mem, which sets how many rows of the matrix it
#              holds at a time (default: as the pieces')
#   -f FORMAT  OUT's format, given to join (default: the pieces' format, or
#              bin)
#   -d DIR     pieces and job logs (default OUT.pieces); must be visible
#              from every node
#   -w         wait until the join has finished; exit 0 only if it
#              completed
#
# SBATCH-OPTIONs (--partition=..., --time=..., --mem=..., --account=...) go
# to both jobs; sbatch's SBATCH_* environment variables work as usual.
# Options after -- go to every piece's tesqa-matrix (--missing, --keep,
# --extract, ...).  The jobs run $TESQA_MATRIX, or tesqa-matrix from the
# nodes' PATH.  Prints the two job IDs, the array's first.
set -eu
# Arrays are expanded as ${a[@]+"${a[@]}"}: bash before 4.4 takes an empty
# "${a[@]}" for an unset variable under set -u.

usage() {
    echo "usage: $0 [-n N] [-c CPUS] [-m MEM] [-f FORMAT] [-d DIR] [-w] PREFIX KERNEL BETA OUT" \
        "[SBATCH-OPTION...] [-- TESQA-MATRIX-OPTION...]" >&2
    exit 2
}

count=10
cpus=1
join_memory=()
format=()
dir=
wait=
while getopts n:c:m:f:d:w option; do
    case $option in
        n) count=$OPTARG ;;
        c) cpus=$OPTARG ;;
        m) join_memory=(--mem="$OPTARG") ;;
        f) format=(--format "$OPTARG") ;;
        d) dir=$OPTARG ;;
        w) wait=yes ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 4 ] || usage
prefix=$1
kernel=$2
beta=$3
out=$4
shift 4
case $count in
    '' | *[!0-9]* | 0) echo "$0: -n takes a positive number, not '$count'" >&2; exit 2 ;;
esac
: "${dir:=$out.pieces}"
sbatch_options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    sbatch_options+=("$1")
    shift
done
[ $# -eq 0 ] || shift
# tesqa-matrix options, the same for every piece of the run.
program_options=("$@")

# sbatch copies the job scripts, so they are found here and not from the job.
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
# In --output a % starts a pattern (%A array job, %a task); %% is a literal %.
logs=${dir//%/%%}

# --parsable prints JOBID or JOBID;CLUSTER.
array=$(sbatch --parsable --array="1-$count" --cpus-per-task="$cpus" \
    --output="$logs/piece-%a.log" ${sbatch_options[@]+"${sbatch_options[@]}"} \
    "$here/tesqa-array.sbatch" "$prefix" "$kernel" "$beta" "$dir" "$count" -- ${program_options[@]+"${program_options[@]}"})
array=${array%%;*}
echo "$array"

# afterok on the array's ID waits for all its tasks.  A failed piece would
# leave the join pending for ever; --kill-on-invalid-dep cancels it instead.
join_options=(--parsable --dependency="afterok:$array" --kill-on-invalid-dep=yes
    --output="$logs/join.log" ${sbatch_options[@]+"${sbatch_options[@]}"}
    ${join_memory[@]+"${join_memory[@]}"})
join_arguments=("$here/tesqa-join.sbatch" "$out" "$dir" "$count" ${format[@]+"${format[@]}"})
if [ -z "$wait" ]; then
    join=$(sbatch "${join_options[@]}" "${join_arguments[@]}")
    echo "${join%%;*}"
    exit 0
fi
status=0
join=$(sbatch "${join_options[@]}" --wait "${join_arguments[@]}") || status=$?
join=${join%%;*}
echo "$join"
[ "$status" -eq 0 ] || exit "$status"
# sbatch --wait also returns 0 for a join cancelled before it started, so
# ask how it ended: the controller still knows for a while (MinJobAge), and
# accounting, where there is any, after that.
state=$(scontrol show job -o "$join" 2>/dev/null | sed -n 's/.* JobState=\([A-Z_]*\) .*/\1/p')
[ -n "$state" ] || state=$(sacct -n -X -P -j "$join" -o State 2>/dev/null | head -n 1)
if [ "$state" != COMPLETED ]; then
    echo "$0: join job $join ended ${state:-in an unknown state}; see $dir/*.log" >&2
    exit 1
fi
