"""Genomic prediction with kernel ridge regression on a Tesqa kernel.

    python3 -m venv --system-site-packages ENV
    ENV/bin/pip install --no-build-isolation ./bindings/python
    ENV/bin/python examples/kernel_ridge.py data/sample

The bundled sample's .fam holds no trait (column 6 is -9), so the script
simulates one with a fixed seed: additive effects at 100 random loci plus
noise.  It splits the individuals into a training and a test set, computes
the train x train kernel and the test x train kernel straight from the .bed,
fits scikit-learn's KernelRidge(kernel="precomputed") on the first and
predicts the test individuals from the second, then prints the correlation
between predicted and simulated values.  Forty individuals are far too few
for genomic prediction: the correlation swings widely with --seed (about 0.3
on average over seeds); the point here is the workflow.  Needs Debian's
python3-sklearn.
"""

import argparse
import math
import sys

import numpy as np

try:
    import tesqa
except ImportError:
    sys.exit("kernel_ridge.py: the tesqa package is not installed; install it with\n"
             "    python3 -m venv --system-site-packages ENV\n"
             "    ENV/bin/pip install --no-build-isolation ./bindings/python\n"
             "and run this script with ENV/bin/python")


def simulate_trait(genotypes, rng, causal=100, heritability=0.7):
    """Additive trait: standardized codes (missing at the locus mean) times
    normal effects at `causal` random loci, plus noise for the heritability."""
    g = genotypes.astype(np.float64)
    g[genotypes == tesqa.MISSING] = np.nan
    mean = np.nanmean(g, axis=0)
    g = np.where(np.isnan(g), mean, g)
    sd = g.std(axis=0)
    z = (g - mean) / np.where(sd > 0, sd, 1.0)
    loci = rng.choice(g.shape[1], size=min(causal, g.shape[1]), replace=False)
    value = z[:, loci] @ rng.normal(size=loci.size)
    noise = rng.normal(scale=value.std() * math.sqrt((1 - heritability) / heritability),
                       size=value.size)
    return value + noise


def run(prefix, kernel="grid", beta=None, alpha=0.1, test_fraction=0.25, seed=1):
    """Everything the script prints, and the kernels it used."""
    from sklearn.kernel_ridge import KernelRidge

    rng = np.random.default_rng(seed)
    ids, genotypes = tesqa.read_plink(prefix)
    individuals, loci = genotypes.shape
    y = simulate_trait(genotypes, rng)
    order = rng.permutation(individuals)
    tests = max(2, int(round(individuals * test_fraction)))
    test, train = np.sort(order[:tests]), np.sort(order[tests:])
    if beta is None:
        # Typical entries then lie well between 0 and 1 (see plot_sample.py).
        beta = math.log(loci) / {"grid": 1, "hypercube": 2, "hamming": 3}[kernel.replace("snp", "")]

    # Missing calls are imputed with each locus's most frequent genotype
    # over the whole fileset, the same for both kernels, so they fit together.
    # Square: the same rows and columns, each pair computed once.
    K_train = tesqa.kernel_matrix_bed(prefix, beta, kernel, rows=train, cols=train).matrix
    # Rectangular: test individuals against the training ones.
    K_test = tesqa.kernel_matrix_bed(prefix, beta, kernel, rows=test, cols=train).matrix

    model = KernelRidge(alpha=alpha, kernel="precomputed").fit(K_train, y[train])
    predicted = model.predict(K_test)
    correlation = float(np.corrcoef(predicted, y[test])[0, 1])
    return {"ids": ids, "train": train, "test": test, "beta": beta, "y": y,
            "K_train": K_train, "K_test": K_test, "predicted": predicted,
            "correlation": correlation}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("prefix", nargs="?", default="data/sample",
                        help="PLINK fileset prefix (default: data/sample)")
    parser.add_argument("-k", "--kernel", default="grid", choices=sorted(tesqa.KERNELS))
    parser.add_argument("-b", "--beta", type=float,
                        help="diffusion parameter (default: log(loci) for grid, / 2 for "
                             "hypercube, / 3 for hamming)")
    parser.add_argument("-a", "--alpha", type=float, default=0.1, help="ridge penalty (0.1)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the simulated trait")
    parser.add_argument("--save", metavar="FILE.npz",
                        help="also save the kernels and the split, for checking")
    args = parser.parse_args()

    r = run(args.prefix, args.kernel, args.beta, args.alpha, seed=args.seed)
    print("%s kernel, beta = %.4g: %d training and %d test individuals"
          % (args.kernel, r["beta"], len(r["train"]), len(r["test"])))
    for i, value in zip(r["test"], r["predicted"]):
        print("  %-12s predicted %8.3f  simulated %8.3f" % (r["ids"][i][1], value, r["y"][i]))
    print("test correlation: %.4f" % r["correlation"])
    if args.save:
        np.savez(args.save, **{k: r[k] for k in ("train", "test", "K_train", "K_test")},
                 beta=r["beta"])


if __name__ == "__main__":
    main()
