"""How well REML recovers the share of variance and tells betas apart on a
real genotype panel: traits simulated from the model at a known beta0 and
share pve0, fitted at every beta of the default grid.

usage: PYTHONPATH=bindings/python TESQA_LIBRARY_DIR=build/release/lib \\
       python3 bench/select_recovery.py [--bfile PREFIX] [--individuals 500] [--reps 20]

Without --bfile the panel is snpStats' for.exercise (its first N
individuals, 28501 loci, exported with Rscript), or data/sample when R or
snpStats is missing.  For each beta0 (three points of the grid) and pve0:

  pve at beta0   the mean estimate, the spread of the estimates over the
                 repeats (sd) and the mean standard error (se) reported
                 with them; within 1 se / 2 se: how often an estimate is
                 that close to pve0
  chosen         how often the largest REML likelihood is at beta0 itself,
                 and within one grid step of it
  spread         the median over repeats of the log-likelihood's range over
                 the grid (below about 2 the data cannot choose)"""
import argparse
import ctypes
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import tesqa
from tesqa import select as sel

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)

EXPORT = r"""
suppressMessages(library(snpStats))
data(for.exercise)
n <- %d
write.plink("%s", snps = snps.10[1:n, ], pedigree = 1:n, id = 1:n, father = rep(0, n), mother = rep(0, n),
            sex = rep(1, n), phenotype = rep(-9, n), chromosome = rep(1, ncol(snps.10)),
            position = snp.support$position)
"""


def panel(args, tmp):
    if args.bfile:
        return args.bfile, args.bfile
    rscript = shutil.which("Rscript")
    if rscript:
        prefix = os.path.join(tmp, "for_exercise")
        r = subprocess.run([rscript, "-e", EXPORT % (args.individuals, prefix)], capture_output=True, text=True)
        if r.returncode == 0:
            return prefix, "snpStats for.exercise, first %d individuals" % args.individuals
        print("Rscript could not export for.exercise (%s); using data/sample" % r.stderr.strip().splitlines()[-1:],
              file=sys.stderr)
    return os.path.join(ROOT, "data", "sample"), "data/sample"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bfile")
    ap.add_argument("--individuals", type=int, default=500)
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("--pve", default="0.3,0.7")
    ap.add_argument("--kernel", default="grid")
    ap.add_argument("--seed", type=int, default=2026)
    args = ap.parse_args()
    lib = sel._lib()
    with tempfile.TemporaryDirectory() as tmp:
        prefix, name = panel(args, tmp)
        counts, ids, _ = tesqa.kernel_counts_bed(prefix, args.kernel)
    N = len(ids)
    number = tesqa.KERNELS[args.kernel]
    a, b = np.tril_indices(N, -1)
    pairs = np.ascontiguousarray(counts[a, b], dtype=np.uint32)
    lo, hi = ctypes.c_double(), ctypes.c_double()
    assert lib.tesqa_select_beta_range(number, pairs.ctypes.data, pairs.shape[0], 0.0, 0.0, ctypes.byref(lo),
                                       ctypes.byref(hi)) == 0
    grid = np.exp(np.linspace(math.log(lo.value), math.log(hi.value), 12))
    kernels = [np.ascontiguousarray(tesqa.kernel_values(args.kernel, beta, counts)) for beta in grid]
    H = np.eye(N) - 1.0 / N
    print("panel: %s (N = %d); kernel %s; grid of %d betas %.4g .. %.4g (step x%.3f); %d repeats"
          % (name, N, args.kernel, grid.size, grid[0], grid[-1], grid[1] / grid[0], args.reps))
    print("%8s %5s | %7s %6s %6s %6s %6s | %6s %7s | %7s" % ("beta0", "pve0", "mean", "sd", "se", "<1se", "<2se",
                                                             "exact", "+-1step", "spread"))
    rng = np.random.default_rng(args.seed)
    fit = sel._Fit()
    for k0 in (2, 5, 9):
        K0 = kernels[k0]
        w, U = np.linalg.eigh(K0)
        root = U * np.sqrt(np.clip(w, 0, None))
        kvar = np.trace(H @ K0 @ H) / N
        for pve0 in (float(p) for p in args.pve.split(",")):
            sg2 = pve0 / (1 - pve0) / kvar  # sigma_e2 = 1
            est, ses, exact, near, spread = [], [], 0, 0, []
            for _ in range(args.reps):
                y = math.sqrt(sg2) * (root @ rng.standard_normal(N)) + rng.standard_normal(N)
                logliks = []
                for k, K in enumerate(kernels):
                    status = lib.tesqa_select_fit(K.ctypes.data, N, y.ctypes.data, None, 0, ctypes.byref(fit), None)
                    logliks.append(fit.loglik if status == 0 else -math.inf)
                    if k == k0:
                        est.append(fit.pve)
                        ses.append(fit.pve_se)
                best = int(np.argmax(logliks))
                exact += best == k0
                near += abs(best - k0) <= 1
                finite = [v for v in logliks if np.isfinite(v)]
                spread.append(max(finite) - min(finite))
            est, ses = np.array(est), np.array(ses)
            print("%8.4g %5.2f | %7.3f %6.3f %6.3f %5.0f%% %5.0f%% | %5.0f%% %6.0f%% | %7.2f"
                  % (grid[k0], pve0, est.mean(), est.std(ddof=1), np.nanmean(ses),
                     100 * np.mean(np.abs(est - pve0) <= ses), 100 * np.mean(np.abs(est - pve0) <= 2 * ses),
                     100 * exact / args.reps, 100 * near / args.reps, np.median(spread)))


if __name__ == "__main__":
    main()
