"""Does a diffusion kernel predict better than GBLUP?  Paired prediction
accuracy on held-out individuals for traits of three architectures.

    python3 bench/kernel_accuracy.py PANEL [--replicates 20] [--out TABLE.md]

PANEL is "for.exercise" (snpStats' 1000 x 28501 panel, exported through R:
Debian's r-bioc-snpstats) or "synthetic:N:LOCI" (Hardy-Weinberg genotypes
with a few populations, seeded).  Each replicate draws a trait with a
genetic share of 0.5 from 400 causal loci:

- additive: sum of allele counts times normal effects;
- dominance: the same with heterozygote indicators (centred), no additive part;
- epistatic: products of the standardised counts of 200 random pairs of
  causal loci, no marginal part.

and splits the individuals 80/20 at random.  On the training part it fits

- GBLUP: REML with VanRaden's GRM (tesqa.fit_kernels);
- RKHS: tesqa.fit on the genotypes (the grid kernel, beta chosen by REML
  over the default grid, extended at an end), predicted by Model.predict;
- GRM + RKHS: both kernels at once (tesqa.fit_kernels) at the chosen beta;

and reports the correlation of each with the held-out phenotypes: the
mean over replicates, and the mean paired difference from GBLUP with its
standard error (sd / sqrt(replicates)).  Also how the choice of beta
behaved: how often the grid was extended, how often the chosen beta was
still at an edge, and the median number of betas within 1.92 of the best
log-likelihood (of 12 or more)."""
import argparse
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

import tesqa


def for_exercise(folder):
    prefix = os.path.join(folder, "for_exercise")
    script = ("suppressPackageStartupMessages(library(snpStats)); data(for.exercise); "
              "write.plink('%s', snps = snps.10, pedigree = 1:1000, id = 1:1000, father = rep(0, 1000), "
              "mother = rep(0, 1000), sex = rep(1, 1000), phenotype = rep(-9, 1000), "
              "chromosome = snp.support$chromosome, position = snp.support$position, "
              "allele.1 = snp.support$A1, allele.2 = snp.support$A2)" % prefix)
    subprocess.run(["Rscript", "-e", script], check=True, capture_output=True)
    _, g = tesqa.read_plink(prefix)
    return g


def synthetic(N, n, rng):
    populations = 4
    ancestral = rng.uniform(0.05, 0.95, n)
    which = rng.integers(0, populations, N)
    f = np.clip(ancestral + rng.normal(0, 0.08, (populations, n)), 0.01, 0.99)[which]
    return ((rng.random((N, n)) < f).astype(np.int32) + (rng.random((N, n)) < f)).astype(np.int32)


def trait(g, kind, rng, h2=0.5, causal=400, pairs=200):
    N, n = g.shape
    loci = rng.choice(n, causal, replace=False)
    x = g[:, loci].astype(float)
    x = np.where(x < 0, np.nan, x)
    x = np.where(np.isnan(x), np.nanmean(x, 0), x)
    if kind == "additive":
        genetic = x @ rng.standard_normal(causal)
    elif kind == "dominance":
        h = (np.abs(x - 1) < 0.5).astype(float)
        genetic = (h - h.mean(0)) @ rng.standard_normal(causal)
    else:
        sd = x.std(0)
        z = (x - x.mean(0)) / np.where(sd > 0, sd, 1)
        a, b = rng.integers(0, causal, pairs), rng.integers(0, causal, pairs)
        genetic = (z[:, a] * z[:, b]) @ rng.standard_normal(pairs)
    genetic = (genetic - genetic.mean()) / genetic.std() * math.sqrt(h2)
    return genetic + rng.standard_normal(N) * math.sqrt(1 - h2)


def vanraden(g):
    x = np.where(g < 0, np.nan, g.astype(float))
    p = np.nanmean(x, 0) / 2
    x = np.where(np.isnan(x), 2 * p, x)
    keep = (p > 0) & (p < 1)
    z = x[:, keep] - 2 * p[keep]
    return z @ z.T / (2 * (p[keep] * (1 - p[keep])).sum())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("panel")
    parser.add_argument("--replicates", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out")
    a = parser.parse_args()
    rng = np.random.default_rng(a.seed)
    with tempfile.TemporaryDirectory() as d:
        if a.panel == "for.exercise":
            g = for_exercise(d)
            name = "for.exercise (1000 x 28501)"
        else:
            _, N, n = a.panel.split(":")
            g = synthetic(int(N), int(n), rng)
            name = "synthetic (%s x %s, 4 populations)" % (N, n)
    G = vanraden(g)
    N = g.shape[0]
    lines = ["%s, %d replicates, 80/20 splits, genetic share 0.5:" % (name, a.replicates), "",
             "| architecture | GBLUP r | RKHS r | RKHS - GBLUP | GRM+RKHS r | GRM+RKHS - GBLUP | extended | "
             "at edge | betas in interval |",
             "|---|---|---|---|---|---|---|---|---|"]
    for kind in ("additive", "dominance", "epistatic"):
        acc = {"gblup": [], "rkhs": [], "both": []}
        extended = edge = 0
        inside = []
        for rep in range(a.replicates):
            y = trait(g, kind, rng)
            test = rng.permutation(N)[: N // 5]
            train = np.setdiff1d(np.arange(N), test)
            masked = y.copy()
            masked[test] = np.nan
            gblup = tesqa.fit_kernels(G, masked).predictions[test]
            model = tesqa.fit(g[train], y[train], folds=0, progress=False)
            rkhs = model.predict(g[test])
            table = model.table
            extended += int(table["added"].sum() > 0)
            chosen = int(np.flatnonzero(table["chosen"])[0])
            fitted = np.flatnonzero(np.isfinite(table["loglik"]))
            edge += int(chosen in (fitted[0], fitted[-1]))
            inside.append(int(table["in_interval"].sum()))
            K = tesqa.kernel_matrix(g, model.beta)
            both = tesqa.fit_kernels([G, K], masked).predictions[test]
            for key, p in (("gblup", gblup), ("rkhs", rkhs), ("both", both)):
                # A fit with no genetic variance predicts a constant: no correlation.
                acc[key].append(np.corrcoef(p, y[test])[0, 1] if np.ptp(p) > 0 else 0.0)
            print("%s %d: %s" % (kind, rep + 1, " ".join("%s %.3f" % (k, v[-1]) for k, v in acc.items())),
                  file=sys.stderr)
        r = {k: np.array(v) for k, v in acc.items()}

        def diff(key):
            dd = r[key] - r["gblup"]
            return "%+.3f (%.3f)" % (dd.mean(), dd.std(ddof=1) / math.sqrt(len(dd)))

        lines.append("| %s | %.3f | %.3f | %s | %.3f | %s | %d/%d | %d/%d | %g |" % (
            kind, r["gblup"].mean(), r["rkhs"].mean(), diff("rkhs"), r["both"].mean(), diff("both"),
            extended, a.replicates, edge, a.replicates, np.median(inside)))
    text = "\n".join(lines) + "\n"
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
