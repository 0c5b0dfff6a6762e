#!/usr/bin/python3
"""How good the low-rank (Nystrom) fit of tesqa-select is against the exact
dense fit, on a simulated population: for each N, the dense fit once and
the low-rank fit at each rank m, over the same default grid of betas,
reporting the chosen beta, the REML log-likelihood and pve at the chosen
beta of each, the largest difference of log-likelihood over the grid, the
correlation of each low-rank prediction with the dense one (over every
individual, the phenotyped and the 20% held out without a phenotype, and
over the held-out ones alone, whose predictions are those a new candidate
gets) and with the simulated genetic value of the held-out ones, and the
wall time.

The population: `pops` subpopulations drifted from a common ancestry
(Balding-Nichols, Fst 0.05), half of the individuals in sib pairs, n loci;
the trait is additive over 500 causal loci with h2 0.5.

usage: bench/lowrank_accuracy.py --select build/release/bin/tesqa-select
           [--sizes 5000,10000] [--ranks 500,1000,2000,4000,8000] [--loci 5000]
           [--grid 6] [--threads 6] [--out DIR]"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def population(rng, N, n, pops=4, fst=0.05):
    p = rng.uniform(0.05, 0.5, n)
    a = p * (1 - fst) / fst
    b = (1 - p) * (1 - fst) / fst
    freqs = rng.beta(a[None, :], b[None, :], size=(pops, n))
    which = rng.integers(0, pops, N)
    G = np.empty((N, n), dtype=np.int8)
    half = N // 4 * 2
    # Sib pairs: two children of the same two parents.
    for start in range(0, half, 2):
        f = freqs[which[start]]
        mother = (rng.random((2, n)) < f).astype(np.int8)
        father = (rng.random((2, n)) < f).astype(np.int8)
        for child in range(2):
            pick_m = rng.integers(0, 2, n)
            pick_f = rng.integers(0, 2, n)
            G[start + child] = mother[pick_m, np.arange(n)] + father[pick_f, np.arange(n)]
        which[start + 1] = which[start]
    f = freqs[which[half:]]
    G[half:] = (rng.random(f.shape) < f).astype(np.int8) + (rng.random(f.shape) < f).astype(np.int8)
    return G


def write_bfile(prefix, G):
    N, n = G.shape
    with open(prefix + ".fam", "w") as f:
        f.writelines("F%d I%d 0 0 0 -9\n" % (i, i) for i in range(N))
    with open(prefix + ".bim", "w") as f:
        f.writelines("1\trs%d\t0\t%d\tA\tG\n" % (s, s + 1) for s in range(n))
    # .bed codes of the first allele's count: 2 -> 00, 1 -> 10, 0 -> 11.
    lut = np.array([3, 2, 0], dtype=np.uint8)
    width = (N + 3) // 4
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for s0 in range(0, n, 1000):
            block = lut[G[:, s0:s0 + 1000].T]  # loci x N
            padded = np.zeros((block.shape[0], width * 4), dtype=np.uint8)
            padded[:, :N] = block
            q = padded.reshape(block.shape[0], width, 4)
            f.write((q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).tobytes())


def read_table(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def read_predictions(path):
    with open(path) as f:
        return np.array([float(line.split("\t")[2]) for line in f.read().splitlines()[1:]])


def run(select, prefix, pheno, out, threads, grid, extra):
    start = time.time()
    subprocess.run([select, "--bfile", prefix, "--pheno", pheno, "--out", out, "--predict", out + ".pred",
                    "--grid", str(grid), "--folds", "0", "--threads", str(threads), "--quiet", *extra], check=True)
    seconds = time.time() - start
    table = read_table(out + ".select.tsv")
    chosen = next(r for r in table if r["chosen"] == "1")
    return table, chosen, read_predictions(out + ".pred"), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--select", required=True)
    parser.add_argument("--sizes", default="5000,10000")
    parser.add_argument("--ranks", default="500,1000,2000,4000,8000")
    parser.add_argument("--loci", type=int, default=5000)
    parser.add_argument("--grid", type=int, default=6)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--out", default=None)
    a = parser.parse_args()
    work = a.out or tempfile.mkdtemp(prefix="tesqa-lowrank-")
    os.makedirs(work, exist_ok=True)
    print("| N | m | chosen beta | loglik | pve | largest loglik difference | cor with dense | "
          "cor with dense (held out) | cor with g (held out) | seconds |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for N in map(int, a.sizes.split(",")):
        rng = np.random.default_rng(N)
        G = population(rng, N, a.loci)
        prefix = os.path.join(work, "pop%d" % N)
        write_bfile(prefix, G)
        causal = rng.choice(a.loci, 500, replace=False)
        X = G[:, causal].astype(float)
        X -= X.mean(0)
        g = X @ rng.standard_normal(500)
        g *= np.sqrt(0.5 / g.var())
        y = g + np.sqrt(0.5) * rng.standard_normal(N)
        held = rng.random(N) < 0.2
        pheno = prefix + ".pheno"
        with open(pheno, "w") as f:
            f.writelines("F%d I%d %s\n" % (i, i, "NA" if held[i] else repr(y[i])) for i in range(N))
        dense, best, exact, seconds = run(a.select, prefix, pheno, prefix + ".dense", a.threads, a.grid, [])
        print("| %d | dense | %s | %s | %s | 0 | 1 | 1 | %.4f | %.0f |"
              % (N, best["beta"][:8], best["loglik"], best["pve"], np.corrcoef(exact[held], g[held])[0, 1], seconds))
        sys.stdout.flush()
        for m in map(int, a.ranks.split(",")):
            if m > (~held).sum():
                continue
            table, chosen, pred, seconds = run(a.select, prefix, pheno, prefix + ".m%d" % m, a.threads, a.grid,
                                               ["--rank", str(m)])
            diff = max(abs(float(r["loglik"]) - float(d["loglik"])) for r, d in zip(table, dense))
            print("| %d | %d | %s | %s | %s | %.3g | %.5f | %.5f | %.4f | %.0f |"
                  % (N, m, chosen["beta"][:8], chosen["loglik"], chosen["pve"], diff,
                     np.corrcoef(pred, exact)[0, 1], np.corrcoef(pred[held], exact[held])[0, 1],
                     np.corrcoef(pred[held], g[held])[0, 1], seconds))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
