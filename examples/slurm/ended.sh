# Sourced by submit.sh and fit.sh: ended JOB WHAT DIR exits 1, naming the
# logs in DIR, unless Slurm job JOB completed.  sbatch --wait also returns 0
# for a job cancelled before it started, so this asks how it ended: the
# controller still knows for a while (MinJobAge), and accounting, where
# there is any, after that.
ended() {
    local state
    state=$(scontrol show job -o "$1" 2>/dev/null | sed -n 's/.* JobState=\([A-Z_]*\) .*/\1/p')
    [ -n "$state" ] || state=$(sacct -n -X -P -j "$1" -o State 2>/dev/null | head -n 1)
    if [ "$state" != COMPLETED ]; then
        echo "$0: $2 job $1 ended ${state:-in an unknown state}; see $3/*.log" >&2
        exit 1
    fi
}
