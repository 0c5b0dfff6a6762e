#!/bin/sh
# Runs examples/slurm on a real one-node Slurm cluster that this test starts
# on localhost, with its own munged, and compares the joined matrix with a
# single run byte for byte.
#
#   slurm_test.sh TESQA-MATRIX EXAMPLES-DIR PREFIX
#
# Exits 77 (skip) where the daemons cannot be started here.
set -eu

program=$1
examples=$2
submit=$examples/submit.sh
prefix=$3
pieces=3
kernel=snpgrid
beta=0.5

skip() {
    echo "SKIP: $*"
    exit 77
}

# slurmd starts each job as its user, which takes root.
[ "$(id -u)" -eq 0 ] || skip "Slurm's daemons need root to run jobs"
for tool in bash munged slurmctld slurmd sbatch sinfo squeue scontrol scancel; do
    command -v "$tool" >/dev/null 2>&1 ||
        PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null 2>&1 ||
        skip "$tool not found (Debian packages slurm-wlm and munge)"
done
PATH=$PATH:/usr/sbin
command -v python3 >/dev/null 2>&1 || skip "python3 not found (picks free ports)"

# Settings of a Slurm job or user around this test (SBATCH_PARTITION, a
# SLURM_JOB_ID when ctest runs inside an allocation) would reach the jobs.
for var in $(env | sed -n 's/^\(\(SLURM\|SBATCH\|SALLOC\|SRUN\|SQUEUE\|SINFO\|SCANCEL\)_[A-Za-z0-9_]*\)=.*/\1/p'); do
    unset "$var"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tesqa-slurm.XXXXXX")
# From here on every Slurm command asks this test's controller and no other:
# cleaning up can never cancel jobs of a real cluster.
export SLURM_CONF="$work/slurm.conf"
pids=
controller=
# Processes that Slurm started for this test, found by their working folder
# (the daemons, so the batch steps, and the jobs run in $work) or by this
# test's SLURM_CONF in their environment; not the test, its daemons or their
# children (slurmctld's slurmscriptd), which end with them.
strays() {
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        case " $$ $pids " in *" $pid "*) continue ;; esac
        case $(readlink "$dir/cwd" 2>/dev/null) in
            "$work" | "$work"/*) ;;
            *) grep -qzx "SLURM_CONF=$SLURM_CONF" "$dir/environ" 2>/dev/null || continue ;;
        esac
        case " $pids " in *" $(sed -n 's/^PPid:[[:space:]]*//p' "$dir/status" 2>/dev/null) "*) continue ;; esac
        echo "$pid"
    done
}
no_strays() {
    [ -z "$(strays)" ]
}
stop() {
    status=$?
    trap - EXIT INT TERM
    cd /
    if [ -n "$controller" ]; then
        # Jobs first, until they and their steps are gone: a batch step that
        # loses its slurmd blocks SIGTERM and waits for it.
        timeout 10 scancel --full --user="$(id -un)" 2>/dev/null || true
        await 20 queue_empty || echo "jobs still queued: $(squeue -h 2>&1)" >&2
        await 10 no_strays || true
    fi
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
    done
    for pid in $(strays); do
        echo "left behind: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
        kill -9 "$pid" 2>/dev/null || true
        [ "$status" -ne 0 ] || status=1
    done
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        for log in "$work"/*.log "$work"/*.out "$work"/*/*.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap stop EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
await() {
    limit=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.5
    done
}
queue_empty() {
    squeue -h >"$work/queue" && [ ! -s "$work/queue" ]
}

# munged, away from any system instance: own key, socket, pid, seed and log.
dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 2>/dev/null
chmod 600 "$work/munge.key"
socket=$work/munge.socket
munged --foreground --force --key-file="$work/munge.key" --socket="$socket" \
    --pid-file="$work/munged.pid" --seed-file="$work/munged.seed" \
    --log-file="$work/munged.log" >"$work/munged.out" 2>&1 &
pids="$pids $!"
await 10 test -S "$socket" || fail "munged did not start"

# Ports that are free now, so a system Slurm or a parallel test is not met.
read -r ctld_port slurmd_port <<EOF
$(python3 -c 'import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in ss))')
EOF

# The node as slurmd sees it; configuring more than it has leaves it invalid.
node=$(slurmd -C | head -n 1)
host=$(printf '%s\n' "$node" | sed -n 's/^NodeName=\([^ ]*\) .*/\1/p')
cpus=$(printf '%s\n' "$node" | sed -n 's/.* CPUs=\([0-9]*\).*/\1/p')
memory=$(printf '%s\n' "$node" | sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p')
if [ -z "$host" ] || [ -z "$cpus" ] || [ -z "$memory" ]; then
    fail "slurmd -C said: $node"
fi
# Two CPUs per piece where the node has them: a piece takes its --threads
# from --cpus-per-task.
piece_cpus=2
[ "$cpus" -ge 2 ] || piece_cpus=1

mkdir "$work/state" "$work/spool"
cat >"$work/slurm.conf" <<EOF
ClusterName=tesqa-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
# No cgroups: a container may not grant them, and nothing here is confined.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

# The daemons, and so the batch steps they start, and the jobs run in $work;
# relative paths are the jobs' as well.
cd "$work"
slurmctld -D -i -f "$SLURM_CONF" >slurmctld.out 2>&1 &
pids="$pids $!"
controller=yes
slurmd -D -N "$host" -f "$SLURM_CONF" >slurmd.out 2>&1 &
pids="$pids $!"
node_idle() {
    [ "$(sinfo -h -n "$host" -o %t)" = idle ]
}
await 30 node_idle || fail "node not idle: $(sinfo -h -o '%N %t %E' 2>&1)"

# The single runs that the pieces must give back, with the program's
# defaults and with an option that changes every pair with a missing call.
"$program" --bfile "$prefix" --kernel "$kernel" --beta "$beta" --format npy --out single.npy --quiet
"$program" --bfile "$prefix" --kernel "$kernel" --beta "$beta" --missing 1 --format npy \
    --out single-missing-1.npy --quiet
! cmp -s single.npy single-missing-1.npy || fail "--missing 1 changes nothing in $prefix"

# Ends with the same bytes as $2.
same_as() {
    cmp "$1" "$2" || fail "$3: matrix differs from a single run"
    cmp "$1.id" "$2.id" || fail "$3: IDs differ from a single run"
}

# submit.sh: the array, then the join once all its tasks have succeeded.
TESQA_MATRIX=$program timeout 45 "$submit" -w -n "$pieces" -c "$piece_cpus" -m 300 -f npy \
    "$prefix" "$kernel" "$beta" submitted.npy --time=5 --mem=200 >submit.out ||
    fail "submit.sh -w ended with $?: $(cat submit.out)"
[ "$(wc -l <submit.out)" -eq 2 ] || fail "submit.sh did not print two job IDs: $(cat submit.out)"
{ read -r array_job; read -r join_job; } <submit.out
scontrol show job -o "$array_job" | grep -q " MinMemoryNode=200M " || fail "the pieces were not given --mem=200"
scontrol show job -o "$join_job" | grep -q " MinMemoryNode=300M " || fail "the join was not given -m 300"
k=1
while [ "$k" -le "$pieces" ]; do
    [ -f "submitted.npy.pieces/piece-$k.log" ] || fail "no log of array task $k"
    k=$((k + 1))
done
same_as submitted.npy single.npy submit.sh

# A run finished with -r: a lost piece, a truncated one and a task rerun
# by hand with other settings, which the folder's record refuses before it
# computes anything.  Only the two are computed again, with the recorded
# settings (--mem=200 and -m 300 among them); a plain submission of another
# run into the folder is refused.
p=submitted.npy.pieces
untouched=$(stat -c %i.%Y "$p/piece-1-of-$pieces.part")
rm "$p/piece-2-of-$pieces.part"
truncate -s -8 "$p/piece-3-of-$pieces.part"
status=0
TESQA_MATRIX=$program timeout 45 sbatch --wait --quiet --array=2 --output="$p/by-hand.log" \
    "$examples/tesqa-array.sbatch" "$prefix" "$kernel" "$beta" "$p" "$pieces" -- --format bin || status=$?
[ "$status" -ne 0 ] || fail "a piece with other settings was computed into a recorded run's folder"
[ ! -e "$p/piece-2-of-$pieces.part" ] || fail "a refused task wrote its piece"
grep -q "records a run with other settings" "$p/by-hand.log" || fail "by-hand task: $(cat "$p/by-hand.log")"
status=0
TESQA_MATRIX=$program "$submit" -n "$pieces" -f npy -d "$p" "$prefix" "$kernel" 0.7 other.npy \
    >other.out 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "holds the pieces of another run" other.out ||
    fail "another run into the folder: status $status, $(cat other.out)"
rm submitted.npy submitted.npy.id
TESQA_MATRIX=$program timeout 45 "$submit" --resume "$p" -w >resume.out 2>resume.err ||
    fail "submit.sh --resume -w ended with $?: $(cat resume.out resume.err)"
[ "$(wc -l <resume.out)" -eq 2 ] || fail "--resume did not print two job IDs: $(cat resume.out)"
grep -q "computing again pieces 2,3 of $pieces" resume.err || fail "--resume: $(cat resume.err)"
[ "$(stat -c %i.%Y "$p/piece-1-of-$pieces.part")" = "$untouched" ] || fail "--resume computed a whole piece again"
{ read -r array_job; read -r join_job; } <resume.out
scontrol show job -o "$array_job" | grep -q " MinMemoryNode=200M " || fail "--resume: the pieces lost --mem=200"
scontrol show job -o "$join_job" | grep -q " MinMemoryNode=300M " || fail "--resume: the join lost -m 300"
same_as submitted.npy single.npy "submit.sh --resume"
# Nothing left to compute: the join alone.
TESQA_MATRIX=$program timeout 45 "$submit" -r "$p" -w >resume.out 2>&1 ||
    fail "submit.sh -r of a whole run ended with $?: $(cat resume.out)"
[ "$(grep -c '^[0-9]' resume.out)" -eq 1 ] || fail "-r of a whole run submitted more than the join: $(cat resume.out)"
same_as submitted.npy single.npy "submit.sh -r, every piece whole"

# Options after -- reach every piece; a folder and output with blanks and
# a % stay one argument each.
TESQA_MATRIX=$program timeout 45 "$submit" -w -n 2 -f npy -d "pieces of 100% a" \
    "$prefix" "$kernel" "$beta" "missing 1.npy" --time=5 -- --missing 1 >/dev/null ||
    fail "submit.sh -w -- --missing 1 ended with $?"
[ -f "pieces of 100% a/join.log" ] || fail "no join log in the -d folder"
same_as "missing 1.npy" single-missing-1.npy "submit.sh -- --missing 1"

# The array script alone takes the piece count from Slurm.
mkdir direct
TESQA_MATRIX=$program timeout 45 sbatch --wait --quiet --array="1-$pieces" \
    --output=direct/%a.log "$examples/tesqa-array.sbatch" "$prefix" "$kernel" "$beta" direct ||
    fail "array without a piece count ended with $?"
"$program" join --out direct.npy --format npy direct/*.part
same_as direct.npy single.npy "array without a piece count"

# A piece is held to its job's memory, and a failed piece cancels the join
# instead of leaving it pending.
status=0
TESQA_MATRIX=$program timeout 45 "$submit" -w -n "$pieces" -f npy \
    "$prefix" "$kernel" "$beta" failed.npy --time=5 --mem=1 >/dev/null 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "submit.sh -w succeeded with failing pieces"
[ "$status" -ne 124 ] || fail "the join of failed pieces was left waiting"
[ ! -e failed.npy ] || fail "a matrix was written from failed pieces"
grep -q "memory budget of 1 MiB" failed.npy.pieces/piece-1.log ||
    fail "a piece was not refused for its job's 1 MiB: $(cat failed.npy.pieces/piece-1.log)"

echo "PASS: Slurm job arrays and their join give the single run's bytes"
