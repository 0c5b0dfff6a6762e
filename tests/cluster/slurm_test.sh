#!/bin/sh
# Runs examples/slurm on a real one-node Slurm cluster that this test starts
# on localhost, with its own munged, and compares the joined matrix with a
# single run byte for byte; then the low-rank fit and its predictions in
# chunks, against tesqa-select and tesqa-predict run here.
#
#   slurm_test.sh TESQA-MATRIX EXAMPLES-DIR PREFIX [TESQA-SELECT TESQA-PREDICT]
#
# Exits 77 (skip) where the daemons cannot be started here.  Without
# TESQA-SELECT (a build without LAPACK, or -), the fit is left out.
set -eu

program=$1
examples=$2
submit=$examples/submit.sh
prefix=$3
select_program=${4:--}
predict_program=${5:--}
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

if [ "$select_program" = - ] || [ "$predict_program" = - ]; then
    echo "PASS: Slurm job arrays and their join give the single run's bytes" \
        "(no tesqa-select in this build: the low-rank fit was not run)"
    exit 0
fi

# The low-rank fit: a trait and a covariate of every individual of $prefix,
# a part of them fitted (--keep) and the others, as a fileset of their own,
# the candidates: 13 of them, so the 3 chunks are 5, 4 and 4.
python3 - "$prefix" <<'EOF'
import sys
prefix = sys.argv[1]
fam = open(prefix + ".fam").read().splitlines()
bim = open(prefix + ".bim").read().splitlines()
N, stride = len(fam), (len(fam) + 3) // 4
bed = open(prefix + ".bed", "rb").read()
assert bed[:3] == b"\x6c\x1b\x01" and len(bed) == 3 + len(bim) * stride
code = lambda s, i: (bed[3 + s * stride + i // 4] >> 2 * (i % 4)) & 3
ids = [line.split()[:2] for line in fam]
candidates = [i for i in range(N) if i % 3 == 1]
with open("train.txt", "w") as f:
    f.writelines("%s %s\n" % tuple(ids[i]) for i in range(N) if i % 3 != 1)
dose = {0: 2, 1: 0, 2: 1, 3: 0}
with open("trait.txt", "w") as f, open("covar.txt", "w") as c:
    for i in range(N):
        y = sum(dose[code(s, i)] for s in range(0, len(bim), 3)) / 10 + (i * 37 % 11) / 10
        f.write("%s %s %r\n" % (ids[i][0], ids[i][1], y))
        c.write("%s %s %d\n" % (ids[i][0], ids[i][1], i * 13 % 7))
open("candidates.fam", "w").writelines(fam[i] + "\n" for i in candidates)
open("candidates.bim", "w").writelines(line + "\n" for line in bim)
body = bytearray(b"\x6c\x1b\x01")
for s in range(len(bim)):
    row = bytearray((len(candidates) + 3) // 4)
    for k, i in enumerate(candidates):
        row[k // 4] |= code(s, i) << 2 * (k % 4)
    body += row
open("candidates.bed", "wb").write(body)
EOF
fit_options="--keep train.txt --pheno trait.txt --covar covar.txt --folds 2 --seed 3"
# shellcheck disable=SC2086 # the options are words without blanks
"$select_program" --bfile "$prefix" $fit_options --rank 10 --threads "$piece_cpus" \
    --out single-fit --save-model single.model --quiet
"$predict_program" --model single.model --bfile candidates --covar covar.txt --threads "$piece_cpus" \
    --out single.pred --quiet
candidates=$(wc -l <candidates.fam)
[ "$(tail -n +2 single.pred | cut -f 3 | sort -u | wc -l)" -eq "$candidates" ] ||
    fail "the candidates' predictions are not all different, so their order would go unseen: $(cat single.pred)"

# Failures, run beside the run that succeeds: a fit refused for -m (in the
# one line that names the budget), and chunks refused for candidates whose
# loci the model does not have.  Each leaves no output, cancels the jobs
# after it rather than leaving them pending, and -w exits non-zero.
cp candidates.bed other-loci.bed
cp candidates.fam other-loci.fam
sed 's/^\([^[:space:]]*[[:space:]]*\)/\1other-/' candidates.bim >other-loci.bim
failures="fit refused|-m 1|candidates|fit.log|memory budget of 1 MiB (--memory)
chunks refused|-m 300|other-loci|chunk-1.log|fewer than the 90% needed (--min-matched)"
waiting=
while IFS='|' read -r name memory fileset log message; do
    # shellcheck disable=SC2086
    {
        status=0
        TESQA_SELECT=$select_program TESQA_PREDICT=$predict_program timeout 45 "$examples/fit.sh" -w -M 10 \
            $memory -p "$fileset" -k 3 -o "$name.pred" "$prefix" "$name" --time=5 -- $fit_options \
            -- --covar covar.txt >/dev/null 2>"$name.err" || status=$?
        echo "$status" >"$name.status"
    } &
    waiting="$waiting $!"
done <<EOF
$failures
EOF
# The fit alone, without candidates, one job, on the landmarks that
# --rank 10 drew (the model's individuals), which make the same model.
awk '$1 == "individuals" { n = $2; next } n > 0 { print $1, $2; n-- }' single.model >landmarks.txt
{
    status=0
    # shellcheck disable=SC2086
    TESQA_SELECT=$select_program timeout 45 "$examples/fit.sh" -w -L landmarks.txt -c "$piece_cpus" \
        "$prefix" "fit alone" -- $fit_options >"fit alone.out" 2>&1 || status=$?
    echo "$status" >"fit alone.status"
} &
waiting="$waiting $!"

# fit.sh: the fit, the chunks once it has succeeded, the gather once they
# all have.  A folder with a blank and a %, and the second -- reaching
# every chunk's tesqa-predict (the model has a covariate, and without
# --covar every chunk would be refused).
run="fit run 100%"
# shellcheck disable=SC2086
TESQA_SELECT=$select_program TESQA_PREDICT=$predict_program timeout 60 "$examples/fit.sh" -w -M 10 \
    -c "$piece_cpus" -m 300 -p candidates -k 3 -o "fitted candidates.pred" "$prefix" "$run" \
    --time=5 --mem=200 -- $fit_options -- --covar covar.txt >fit.out ||
    fail "fit.sh -w ended with $?: $(cat fit.out)"
[ "$(wc -l <fit.out)" -eq 3 ] || fail "fit.sh did not print three job IDs: $(cat fit.out)"
{ read -r fit_job; read -r chunks_job; read -r gather_job; } <fit.out
scontrol show job -o "$fit_job" | grep -q " MinMemoryNode=300M " || fail "the fit was not given -m 300"
scontrol show job -o "$chunks_job" | grep -q " MinMemoryNode=200M " || fail "the chunks were not given --mem=200"
scontrol show job -o "$gather_job" | grep -q " MinMemoryNode=200M " || fail "the gather was not given --mem=200"
cmp "$run/model" single.model || fail "fit.sh: the model differs from tesqa-select's"
cmp "$run/fit.select.tsv" single-fit.select.tsv || fail "fit.sh: the table differs from tesqa-select's"
cmp "fitted candidates.pred" single.pred || fail "fit.sh: the gathered predictions differ from tesqa-predict's"
for k in 1 2 3; do
    [ -f "$run/chunk-$k-of-3.pred" ] && [ -f "$run/chunk-$k.log" ] || fail "chunk $k: no predictions or no log in $run"
done
[ "$(cat "$run"/chunk-[123]-of-3.keep | wc -l) $(wc -l <"$run/chunk-1-of-3.keep")" = "13 5" ] ||
    fail "the chunks are not 5, 4 and 4 candidates"

# A gather that lacks a chunk leaves the output as it was, with nothing
# beside it.
rm "$run/chunk-2-of-3.pred"
status=0
timeout 45 sbatch --wait --quiet --output="$work/gather-by-hand.log" \
    "$examples/tesqa-predict.sbatch" --gather "fitted candidates.pred" "$run" 3 || status=$?
[ "$status" -ne 0 ] || fail "a gather without chunk 2 succeeded"
grep -q "chunk-2-of-3.pred or its .keep: not found" gather-by-hand.log || fail "gather: $(cat gather-by-hand.log)"
cmp "fitted candidates.pred" single.pred || fail "a failed gather changed the output"
[ -z "$(find . -maxdepth 1 -name '.fitted candidates.pred.*')" ] || fail "a failed gather left its partial file"

for pid in $waiting; do
    wait "$pid" || true
done
while IFS='|' read -r name memory fileset log message; do
    status=$(cat "$name.status")
    [ "$status" -ne 0 ] || fail "$name: fit.sh -w succeeded"
    [ "$status" -ne 124 ] || fail "$name: the jobs after the failure were left waiting"
    [ ! -e "$name.pred" ] || fail "$name: predictions were written"
    grep -q -- "$message" "$name/$log" || fail "$name: $log says $(cat "$name/$log")"
done <<EOF
$failures
EOF
[ "$(cat "fit alone.status")" -eq 0 ] || fail "fit.sh -w without candidates: $(cat "fit alone.out")"
[ "$(wc -l <"fit alone.out")" -eq 1 ] || fail "fit.sh without candidates did not print one job ID: $(cat "fit alone.out")"
cmp "fit alone/model" single.model || fail "fit.sh -L without candidates: the model differs from tesqa-select's"

# Refused before anything is submitted: what the jobs set themselves, and
# more chunks than candidates.
for case in "tesqa-select's --save-model is set from PREFIX and DIR||-- --save-model x.model" \
    "tesqa-predict's --keep|-p candidates|-- $fit_options -- --keep train.txt" \
    "more chunks than the $candidates individuals|-p candidates -k $((candidates + 1))|"; do
    IFS='|' read -r message before after <<EOF
$case
EOF
    status=0
    # shellcheck disable=SC2086
    "$examples/fit.sh" -M 10 $before "$prefix" refused $after >refused.out 2>&1 || status=$?
    [ "$status" -eq 2 ] && grep -q -- "$message" refused.out ||
        fail "fit.sh $before PREFIX DIR $after: status $status, $(cat refused.out)"
done
await 20 queue_empty || fail "jobs left in the queue: $(squeue -h)"
[ ! -e refused ] || fail "a refused fit.sh made its folder"

echo "PASS: Slurm job arrays and their join give the single run's bytes; so do the low-rank fit and its" \
    "predictions in chunks"
