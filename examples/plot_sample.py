"""Kernel PCA of a PLINK fileset: the two leading eigenvectors as a PNG.

    python3 -m venv --system-site-packages ENV
    ENV/bin/pip install --no-build-isolation ./bindings/python
    ENV/bin/python examples/plot_sample.py data/sample -o sample-eigenvectors.png

Builds the kernel matrix of all individuals in one call, centres it in
feature space and plots each individual's coordinates on the two
eigenvectors with the largest eigenvalues, coloured by family ID (in the
bundled sample the family ID is the population).  Needs Debian's
python3-matplotlib beside NumPy, and the tesqa package installed (above).
"""

import argparse
import math
import os
import sys

import numpy as np

try:
    import tesqa
except ImportError:
    sys.exit("plot_sample.py: the tesqa package is not installed; install it with\n"
             "    python3 -m venv --system-site-packages ENV\n"
             "    ENV/bin/pip install --no-build-isolation ./bindings/python\n"
             "and run this script with ENV/bin/python")


def leading_eigenvectors(K, count=2):
    """Eigenvalues and eigenvectors of the doubly centred K, largest first."""
    centred = K - K.mean(axis=0) - K.mean(axis=1)[:, None] + K.mean()
    values, vectors = np.linalg.eigh(centred)
    order = np.argsort(values)[::-1][:count]
    return values[order], vectors[:, order]


def default_beta(kernel, loci):
    """A beta at which typical entries lie well between 0 and 1.  Each
    differing locus multiplies an entry by about 1 - c exp(-k beta), with
    k = 1 for the grid kernel, 2 for hypercube and 3 for hamming; at
    beta = log(loci) / k the product over the loci stays of order exp(-1)."""
    k = {"grid": 1, "hypercube": 2, "hamming": 3}[kernel.replace("snp", "")]
    return math.log(loci) / k


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("prefix", nargs="?", default="data/sample",
                        help="PLINK fileset prefix (default: data/sample)")
    parser.add_argument("-k", "--kernel", default="grid", choices=sorted(tesqa.KERNELS))
    parser.add_argument("-b", "--beta", type=float,
                        help="diffusion parameter (default: log(loci) for grid, / 2 for "
                             "hypercube, / 3 for hamming)")
    parser.add_argument("-o", "--output", help="PNG file (default: PREFIX-eigenvectors.png)")
    args = parser.parse_args()

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ids, genotypes = tesqa.read_plink(args.prefix)
    individuals, loci = genotypes.shape
    beta = args.beta if args.beta is not None else default_beta(args.kernel, loci)
    K = tesqa.kernel_matrix(genotypes, beta, args.kernel)
    values, vectors = leading_eigenvectors(K)

    figure, axes = plt.subplots(figsize=(5.5, 4.5), dpi=100)
    families = sorted({family for family, _ in ids})
    groups = families if 1 < len(families) <= 10 else [None]
    for family in groups:
        members = [i for i, (f, _) in enumerate(ids) if family is None or f == family]
        axes.scatter(vectors[members, 0], vectors[members, 1], s=22,
                     label=family if family is not None else None)
    if groups != [None]:
        axes.legend(title="family")
    axes.set_xlabel("eigenvector 1 (eigenvalue %.3g)" % values[0])
    axes.set_ylabel("eigenvector 2 (eigenvalue %.3g)" % values[1])
    axes.set_title("%s kernel, beta = %.3g: %d individuals, %d loci"
                   % (args.kernel, beta, individuals, loci), fontsize=10)
    figure.tight_layout()
    output = args.output or args.prefix + "-eigenvectors.png"
    os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    figure.savefig(output)
    print("wrote %s" % output)


if __name__ == "__main__":
    main()
