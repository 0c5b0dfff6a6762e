#!/bin/sh
# The low-rank fit of tesqa-select as one Slurm job:
#
#   sbatch [--cpus-per-task=T] [--mem=MIB] \
#       tesqa-fit.sbatch PREFIX DIR (--rank M | --landmarks FILE) [-- TESQA-SELECT-OPTION...]
#
# Writes the table to DIR/fit.select.tsv and the model to DIR/model, which
# tesqa-predict.sbatch applies to the candidates; fit.sh submits them all.
# Options after -- (--pheno, --covar, --keep, --beta, ...) go to
# tesqa-select.  The program is $TESQA_SELECT, or tesqa-select from PATH.
#SBATCH --job-name=tesqa-fit
set -eu

usage() {
    echo "usage: sbatch $0 PREFIX DIR (--rank M | --landmarks FILE) [-- TESQA-SELECT-OPTION...]" >&2
    exit 2
}
[ $# -ge 4 ] || usage
prefix=$1
dir=$2
rank_option=$3
rank=$4
shift 4
case $rank_option in
    --rank | --landmarks) ;;
    *) usage ;;
esac
if [ $# -gt 0 ]; then
    [ "$1" = -- ] || usage
    shift
fi

# The job's memory is the budget that tesqa-select checks the fit against
# before it counts anything, so a fit too large for the allocation is
# refused in one line in the log, with the rank that would fit, instead of
# being killed by Slurm later.
case ${SLURM_MEM_PER_NODE:-}${SLURM_MEM_PER_CPU:-}${SLURM_CPUS_ON_NODE:-} in
    *[!0-9]*) echo "$0: SLURM_MEM_PER_NODE, SLURM_MEM_PER_CPU or SLURM_CPUS_ON_NODE is not a number" >&2; exit 2 ;;
esac
memory=${SLURM_MEM_PER_NODE:-$((${SLURM_MEM_PER_CPU:-0} * ${SLURM_CPUS_ON_NODE:-1}))}
[ "$memory" -eq 0 ] || set -- --memory "$memory" "$@"
exec "${TESQA_SELECT:-tesqa-select}" --bfile "$prefix" --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" \
    "$rank_option" "$rank" --out "$dir/fit" --save-model "$dir/model"
