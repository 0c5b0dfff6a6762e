#!/usr/bin/python3
"""The low-rank fit at scale: a synthetic panel (plink1.9 --dummy) of N + P
individuals x n loci; tesqa-select --rank M on N of them with a grid of
betas and K-fold cross-validation, --save-model, then tesqa-predict of the
other P from the model.  Reports the wall time and the peak resident set
of each step (the child's own, from wait4).

usage: bench/lowrank_scale.py --select build/release/bin/tesqa-select
           --predict build/release/bin/tesqa-predict [--individuals 100000]
           [--candidates 10000] [--loci 50000] [--rank 2000] [--grid 12]
           [--folds 5] [--threads 6] [--memory MIB] [--out DIR]"""
import argparse
import os
import random
import subprocess
import tempfile
import time


def timed(command):
    start = time.time()
    child = subprocess.Popen(command)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.time() - start
    if status != 0:
        raise SystemExit("%s failed (status %d)" % (command[0], status))
    return seconds, usage.ru_maxrss / (1 << 20)  # KiB to GiB


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--select", required=True)
    parser.add_argument("--predict", required=True)
    parser.add_argument("--plink", default="plink1.9")
    parser.add_argument("--individuals", type=int, default=100000)
    parser.add_argument("--candidates", type=int, default=10000)
    parser.add_argument("--loci", type=int, default=50000)
    parser.add_argument("--rank", type=int, default=2000)
    parser.add_argument("--grid", type=int, default=12)
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--memory", type=int, default=0)
    parser.add_argument("--out", default=None)
    a = parser.parse_args()
    work = a.out or tempfile.mkdtemp(prefix="tesqa-scale-")
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "dummy")
    total = a.individuals + a.candidates
    if not os.path.exists(prefix + ".bed"):
        seconds, _ = timed([a.plink, "--dummy", str(total), str(a.loci), "0.01", "--make-bed", "--out", prefix,
                            "--threads", str(a.threads), "--silent"])
        print("panel: %d x %d loci in %.0f s" % (total, a.loci, seconds))
    with open(prefix + ".fam") as f:
        ids = [line.split()[:2] for line in f]
    rng = random.Random(1)
    rng.shuffle(ids)
    train, new = ids[:a.individuals], ids[a.individuals:]
    for name, group in (("train.txt", train), ("new.txt", new)):
        with open(os.path.join(work, name), "w") as f:
            f.writelines("%s %s\n" % tuple(i) for i in group)
    with open(os.path.join(work, "trait.txt"), "w") as f:
        f.writelines("%s %s %.6f\n" % (i[0], i[1], rng.gauss(0, 1)) for i in train)
    out = os.path.join(work, "fit")
    memory = ["--memory", str(a.memory)] if a.memory else []
    seconds, rss = timed([a.select, "--bfile", prefix, "--keep", os.path.join(work, "train.txt"), "--pheno",
                          os.path.join(work, "trait.txt"), "--rank", str(a.rank), "--grid", str(a.grid),
                          "--folds", str(a.folds), "--threads", str(a.threads), "--out", out, "--save-model",
                          out + ".model", "--quiet", *memory])
    print("fit: N %d, rank %d, %d betas, %d folds: %.0f s, peak RSS %.2f GiB"
          % (a.individuals, a.rank, a.grid, a.folds, seconds, rss))
    seconds, rss = timed([a.predict, "--model", out + ".model", "--bfile", prefix, "--keep",
                          os.path.join(work, "new.txt"), "--out", os.path.join(work, "new.pred"), "--threads",
                          str(a.threads), "--quiet", *memory])
    print("predict: %d candidates: %.0f s, peak RSS %.2f GiB" % (a.candidates, seconds, rss))


if __name__ == "__main__":
    main()
