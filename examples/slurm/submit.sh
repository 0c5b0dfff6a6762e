#!/bin/bash
# Submits a tesqa-matrix run to Slurm as a job array of N pieces and a join
# that starts once every piece has succeeded; or finishes such a run.
#
#   submit.sh [-n N] [-c CPUS] [-m MEM] [-f FORMAT] [-d DIR] [-w] PREFIX KERNEL BETA OUT
#             [SBATCH-OPTION...] [-- TESQA-MATRIX-OPTION...]
#   submit.sh -r DIR [-w] [SBATCH-OPTION...]        (or --resume DIR)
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
#   -r DIR     resume the run submitted into DIR: compute again only the
#              pieces that join would refuse (missing, damaged, another
#              run's), with the settings recorded in DIR/run.args, then join;
#              SBATCH-OPTIONs given here come after the recorded ones
#
# SBATCH-OPTIONs (--partition=..., --time=..., --mem=..., --account=...) go
# to both jobs; sbatch's SBATCH_* environment variables work as usual.
# Options after -- go to every piece's tesqa-matrix (--missing, --keep,
# --extract, ...).  The jobs run $TESQA_MATRIX, or tesqa-matrix from the
# nodes' PATH; -r runs it here too, to check the pieces.  Prints the job
# IDs, the array's first (with -r, only the join's when every piece is whole).
set -eu
# Arrays are expanded as ${a[@]+"${a[@]}"}: bash before 4.4 takes an empty
# "${a[@]}" for an unset variable under set -u.

usage() {
    echo "usage: $0 [-n N] [-c CPUS] [-m MEM] [-f FORMAT] [-d DIR] [-w] PREFIX KERNEL BETA OUT" \
        "[SBATCH-OPTION...] [-- TESQA-MATRIX-OPTION...]" >&2
    echo "       $0 -r DIR [-w] [SBATCH-OPTION...]" >&2
    exit 2
}
die() {
    echo "$0: $*" >&2
    exit 2
}

count=10
cpus=1
join_memory=()
format=()
dir=
wait=
resume=
run_options=
[ "${1:-}" != --resume ] || { shift; set -- -r "$@"; }
while getopts n:c:m:f:d:wr: option; do
    case $option in
        n) count=$OPTARG run_options=yes ;;
        c) cpus=$OPTARG run_options=yes ;;
        m) join_memory=(--mem="$OPTARG") run_options=yes ;;
        f) format=(--format "$OPTARG") run_options=yes ;;
        d) dir=$OPTARG run_options=yes ;;
        w) wait=yes ;;
        r) resume=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))

# The settings that make a piece what it is, one per line: what
# tesqa-array.sbatch compares with its own arguments.
identity() {
    printf 'prefix=%s\nkernel=%s\nbeta=%s\ncount=%s\n' "$prefix" "$kernel" "$beta" "$count"
    for o in ${program_options[@]+"${program_options[@]}"}; do
        printf 'option=%s\n' "$o"
    done
}

# DIR/run.args: the run as submitted, one setting per line, read back by -r
# and by every array task.  Written whole or not at all.
record() {
    local value
    for value in "$PWD" "$prefix" "$kernel" "$beta" "$out" ${program_options[@]+"${program_options[@]}"} \
        ${sbatch_options[@]+"${sbatch_options[@]}"} ${format[@]+"${format[@]}"} ${join_memory[@]+"${join_memory[@]}"}; do
        case $value in *$'\n'*) die "an argument with a line break cannot be recorded in $dir/run.args" ;; esac
    done
    {
        echo "# a tesqa-matrix run in pieces, written by submit.sh and read by submit.sh -r"
        printf 'cwd=%s\n' "$PWD"
        identity
        printf 'cpus=%s\nout=%s\n' "$cpus" "$out"
        for o in ${format[@]+"${format[@]}"}; do printf 'join=%s\n' "$o"; done
        for o in ${join_memory[@]+"${join_memory[@]}"}; do printf 'join-sbatch=%s\n' "$o"; done
        for o in ${sbatch_options[@]+"${sbatch_options[@]}"}; do printf 'sbatch=%s\n' "$o"; done
    } >"$dir/.run.args.$$"
    mv -f "$dir/.run.args.$$" "$dir/run.args"
}

# Reads DIR/run.args into the settings; the lines are data, never run.
read_record() {
    local line number=0
    [ -f "$dir/run.args" ] || die "$dir/run.args: not found (a run submitted by this submit.sh records it there)"
    program_options=()
    recorded_sbatch=()
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        case $line in
            '#'*) ;;
            cwd=*) cwd=${line#cwd=} ;;
            prefix=*) prefix=${line#prefix=} ;;
            kernel=*) kernel=${line#kernel=} ;;
            beta=*) beta=${line#beta=} ;;
            count=*) count=${line#count=} ;;
            option=*) program_options+=("${line#option=}") ;;
            cpus=*) cpus=${line#cpus=} ;;
            out=*) out=${line#out=} ;;
            join=*) format+=("${line#join=}") ;;
            join-sbatch=*) join_memory+=("${line#join-sbatch=}") ;;
            sbatch=*) recorded_sbatch+=("${line#sbatch=}") ;;
            *) die "$dir/run.args, line $number: not a setting of submit.sh" ;;
        esac
    done <"$dir/run.args"
    [ -n "${cwd:-}" ] && [ -n "${prefix:-}" ] && [ -n "${out:-}" ] || die "$dir/run.args: incomplete"
}

# The numbers of the pieces that join would refuse, one per line, from
# tesqa-matrix join --check, which names each such file in a line.
pieces_to_redo() {
    local k paths=() report status=0 matched=0 line
    for ((k = 1; k <= count; k++)); do
        paths+=("$dir/piece-$k-of-$count.part")
    done
    report=$("${TESQA_MATRIX:-tesqa-matrix}" join --check --quiet "${paths[@]}" 2>&1) || status=$?
    [ "$status" -ne 0 ] || return 0
    if [ "$status" -eq 1 ]; then
        for ((k = 1; k <= count; k++)); do
            case $report in *": ${paths[k - 1]}: "*) echo "$k"; matched=$((matched + 1)) ;; esac
        done
    fi
    if [ "$matched" -eq 0 ]; then
        printf '%s\n' "$report" >&2
        die "the pieces in $dir could not be checked"
    fi
    printf '%s\n' "$report" >&2
}

if [ -n "$resume" ]; then
    [ -z "$run_options" ] || die "-r takes only -w and sbatch options: the rest is recorded in $resume/run.args"
    for o in "$@"; do
        [ "$o" != -- ] || die "-r takes no tesqa-matrix options: those of the run are recorded in $resume/run.args"
    done
    dir=$(cd "$resume" && pwd) || die "$resume: not a folder"
    format=()
    read_record
    # The relative paths of the run (PREFIX, OUT, files of the options) are
    # its submitting folder's; the jobs start there too.
    cd "$cwd" || die "$cwd, where the run was submitted: cannot go there"
    sbatch_options=(${recorded_sbatch[@]+"${recorded_sbatch[@]}"} "$@")
    program_options=(${program_options[@]+"${program_options[@]}"})
    redo=$(pieces_to_redo)
    redo=${redo//$'\n'/,}
    if [ -n "$redo" ]; then
        echo "$0: computing again pieces $redo of $count in $dir" >&2
    else
        echo "$0: every piece in $dir is whole; only the join is submitted" >&2
    fi
else
    [ $# -ge 4 ] || usage
    prefix=$1
    kernel=$2
    beta=$3
    out=$4
    shift 4
    case $count in
        '' | *[!0-9]* | 0) die "-n takes a positive number, not '$count'" ;;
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
    mkdir -p "$dir"
    # A folder holds one run: pieces computed with other settings would
    # only be refused by the join, after all the others were done.
    if [ -f "$dir/run.args" ] && [ "$(grep -E '^(prefix|kernel|beta|count|option)=' "$dir/run.args")" != "$(identity)" ]; then
        die "$dir holds the pieces of another run (see $dir/run.args): finish it with $0 -r $dir," \
            "or give this run another -d"
    fi
    record
    redo=1-$count
fi

# sbatch copies the job scripts, so they are found here and not from the job.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/ended.sh"
# In --output a % starts a pattern (%A array job, %a task); %% is a literal %.
logs=${dir//%/%%}

dependency=()
if [ -n "$redo" ]; then
    # --parsable prints JOBID or JOBID;CLUSTER.  The piece count is passed:
    # an array of only some pieces is not numbered 1-N.
    array=$(sbatch --parsable --array="$redo" --cpus-per-task="$cpus" \
        --output="$logs/piece-%a.log" ${sbatch_options[@]+"${sbatch_options[@]}"} \
        "$here/tesqa-array.sbatch" "$prefix" "$kernel" "$beta" "$dir" "$count" -- ${program_options[@]+"${program_options[@]}"})
    array=${array%%;*}
    echo "$array"
    # afterok on the array's ID waits for all its tasks.  A failed piece
    # would leave the join pending for ever; --kill-on-invalid-dep cancels
    # it instead.
    dependency=(--dependency="afterok:$array" --kill-on-invalid-dep=yes)
fi

join_options=(--parsable ${dependency[@]+"${dependency[@]}"}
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
ended "$join" join "$dir"
