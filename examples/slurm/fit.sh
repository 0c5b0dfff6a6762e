#!/bin/bash
# Submits a low-rank fit of tesqa-select to Slurm as one job and, given
# candidates, their predictions from its model as a job array of N chunks
# and a job that gathers the chunks into one file; each starts once the one
# before it has succeeded.
#
#   fit.sh (-M M | -L FILE) [-c CPUS] [-m MEM] [-p CANDIDATES [-k N] [-o OUT]] [-w]
#          PREFIX DIR [SBATCH-OPTION...] [-- TESQA-SELECT-OPTION... [-- TESQA-PREDICT-OPTION...]]
#
#   -M M       landmarks drawn from the fitted individuals (tesqa-select --rank M)
#   -L FILE    the landmarks themselves, one ID or FID IID a line (--landmarks)
#   -c CPUS    CPUs, and so threads, of the fit and of each chunk (default 1)
#   -m MEM     the fit's --mem: MiB, as sbatch reads a number without a unit
#              (80000), or with one (80G); the fit job gives tesqa-select
#              the memory Slurm allots it as --memory, so a fit too large for
#              it is refused at once, in its log
#   -p CANDIDATES  predict the individuals of CANDIDATES.bed/.bim/.fam
#   -k N       chunks of the candidates, one array task each (default 10)
#   -o OUT     the candidates' predictions, in .fam order (default
#              DIR/predictions.tsv)
#   -w         wait until the last job has finished; exit 0 only if it
#              completed
#
# PREFIX is the fileset fitted; DIR (visible from every node) takes the
# fit's table (fit.select.tsv), the model (model), the chunks' keep files and
# predictions and every job's log.  SBATCH-OPTIONs (--partition=...,
# --time=..., --mem=..., --account=...) go to every job; -m comes after
# them for the fit.  Options after -- go to tesqa-select (--pheno, --covar,
# --keep, --beta, ...), and after a second -- to every chunk's
# tesqa-predict (--covar, --min-matched).  The jobs run $TESQA_SELECT and
# $TESQA_PREDICT, or tesqa-select and tesqa-predict from the nodes' PATH.
# Prints the job IDs: the fit's, then the array's and the gather's.
set -eu
# Arrays are expanded as ${a[@]+"${a[@]}"}: bash before 4.4 takes an empty
# "${a[@]}" for an unset variable under set -u.

usage() {
    echo "usage: $0 (-M M | -L FILE) [-c CPUS] [-m MEM] [-p CANDIDATES [-k N] [-o OUT]] [-w] PREFIX DIR" \
        "[SBATCH-OPTION...] [-- TESQA-SELECT-OPTION... [-- TESQA-PREDICT-OPTION...]]" >&2
    exit 2
}
die() {
    echo "$0: $*" >&2
    exit 2
}

landmarks=()
cpus=1
fit_memory=()
candidates=
chunks=
out=
wait=
while getopts M:L:c:m:p:k:o:w option; do
    case $option in
        M)
            case $OPTARG in
                '' | *[!0-9]* | 0) die "-M takes a positive number of landmarks, not '$OPTARG'" ;;
            esac
            landmarks+=(--rank "$OPTARG") ;;
        L) landmarks+=(--landmarks "$OPTARG") ;;
        c) cpus=$OPTARG ;;
        m) fit_memory=(--mem="$OPTARG") ;;
        p) candidates=$OPTARG ;;
        k) chunks=$OPTARG ;;
        o) out=$OPTARG ;;
        w) wait=yes ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
[ "${#landmarks[@]}" -eq 2 ] || die "give one of -M (a rank) and -L (a landmarks file)"
case $cpus in
    '' | *[!0-9]* | 0) die "-c takes a positive number, not '$cpus'" ;;
esac
prefix=$1
dir=$2
shift 2
sbatch_options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    sbatch_options+=("$1")
    shift
done
[ $# -eq 0 ] || shift
select_options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    select_options+=("$1")
    shift
done
[ $# -eq 0 ] || shift
predict_options=("$@")

# What the jobs set themselves: given again, it would quietly win over
# PREFIX, DIR, -M, -m or -c, or cut the candidates another way.
for o in ${select_options[@]+"${select_options[@]}"}; do
    case $o in
        --bfile | --out | --save-model) die "tesqa-select's $o is set from PREFIX and DIR" ;;
        --rank | --landmarks) die "tesqa-select's $o is set by -M or -L" ;;
        --memory | --threads) die "tesqa-select's $o is set from the job's -m and -c" ;;
    esac
done
for o in ${predict_options[@]+"${predict_options[@]}"}; do
    case $o in
        --model | --bfile | --out) die "tesqa-predict's $o is set from DIR, -p and the chunk" ;;
        --keep | --remove) die "tesqa-predict's $o: every chunk keeps its own part of -p's .fam; give -p the candidates alone" ;;
        --memory | --threads) die "tesqa-predict's $o is set from the job's --mem and -c" ;;
    esac
done
[ "${landmarks[0]}" != --landmarks ] || [ -f "${landmarks[1]}" ] || die "${landmarks[1]}: not found"
for ext in bed bim fam; do
    [ -f "$prefix.$ext" ] || die "$prefix.$ext: not found"
done

if [ -n "$candidates" ]; then
    for ext in bed bim fam; do
        [ -f "$candidates.$ext" ] || die "$candidates.$ext: not found"
    done
    : "${chunks:=10}"
    case $chunks in
        '' | *[!0-9]* | 0) die "-k takes a positive number, not '$chunks'" ;;
    esac
    [ -z "$out" ] || [ -d "$(dirname -- "$out")" ] || die "$out: its folder does not exist"
    : "${out:=$dir/predictions.tsv}"
    [ ! -d "$out" ] || die "$out is a folder"
    count=$(awk 'NF' "$candidates.fam" | wc -l)
    [ "$chunks" -le "$count" ] || die "-k $chunks: more chunks than the $count individuals of $candidates.fam"
else
    [ -z "$chunks" ] && [ -z "$out" ] || die "-k and -o are of the predictions: give the candidates with -p"
    [ "${#predict_options[@]}" -eq 0 ] || die "options for tesqa-predict, and no candidates (-p)"
fi

mkdir -p "$dir"
if [ -n "$candidates" ]; then
    # The .fam in N runs of consecutive lines, sizes within one of each
    # other: the chunks' predictions, one after the other, are in .fam
    # order.  Paths go through the environment, which awk does not unescape.
    KEEP_DIR=$dir CHUNKS=$chunks COUNT=$count awk '
        NF {
            k = int(r * ENVIRON["CHUNKS"] / ENVIRON["COUNT"]) + 1
            if (k != open) {
                if (open) close(file)
                file = ENVIRON["KEEP_DIR"] "/chunk-" k "-of-" ENVIRON["CHUNKS"] ".keep"
                open = k
            }
            print $1 "\t" $2 > file
            r++
        }' "$candidates.fam"
fi

# sbatch copies the job scripts, so they are found here and not from the job.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/ended.sh"
# In --output a % starts a pattern (%A array job, %a task); %% is a literal %.
logs=${dir//%/%%}

submitted=()
# The jobs submitted before an sbatch that failed would run for nothing.
abandon() {
    [ "${#submitted[@]}" -eq 0 ] || scancel "${submitted[@]}" || true
    die "sbatch failed${submitted[0]:+; cancelled ${submitted[*]}}"
}
# Submits one job, its ID into $job.
submit() {
    job=$(sbatch --parsable "$@") || true
    job=${job%%;*}
    [ -n "$job" ] || abandon
    submitted+=("$job")
}

fit=(--cpus-per-task="$cpus" --output="$logs/fit.log" ${sbatch_options[@]+"${sbatch_options[@]}"}
    ${fit_memory[@]+"${fit_memory[@]}"}
    "$here/tesqa-fit.sbatch" "$prefix" "$dir" "${landmarks[@]}" -- ${select_options[@]+"${select_options[@]}"})
if [ -z "$candidates" ]; then
    last=("${fit[@]}")
    what=fit
else
    submit "${fit[@]}"
    echo "$job"
    # afterok on the array's ID waits for all its tasks.  A failed fit or
    # chunk would leave the jobs after it pending for ever;
    # --kill-on-invalid-dep cancels them instead.
    submit --dependency="afterok:$job" --kill-on-invalid-dep=yes --array="1-$chunks" \
        --cpus-per-task="$cpus" --output="$logs/chunk-%a.log" ${sbatch_options[@]+"${sbatch_options[@]}"} \
        "$here/tesqa-predict.sbatch" "$dir/model" "$candidates" "$dir" "$chunks" \
        -- ${predict_options[@]+"${predict_options[@]}"}
    echo "$job"
    last=(--dependency="afterok:$job" --kill-on-invalid-dep=yes --output="$logs/gather.log"
        ${sbatch_options[@]+"${sbatch_options[@]}"} "$here/tesqa-predict.sbatch" --gather "$out" "$dir" "$chunks")
    what=gather
fi

if [ -z "$wait" ]; then
    submit "${last[@]}"
    echo "$job"
    exit 0
fi
status=0
job=$(sbatch --parsable --wait "${last[@]}") || status=$?
job=${job%%;*}
[ -n "$job" ] || abandon
echo "$job"
[ "$status" -eq 0 ] || exit "$status"
ended "$job" "$what" "$dir"
