"""Independent evaluations the tests compare the package with: the
per-pair routine of libTesqa entry by entry, and imputation by modes
counted in NumPy."""

import numpy as np

import tesqa

KERNELS = ("grid", "hypercube", "hamming")


def pairs(x, beta, kernel, y=None):
    """The kernel matrix between the rows of x and of y, entry by entry."""
    y = x if y is None else y
    return np.array([[tesqa.kernel(a, b, beta, kernel) for b in y] for a in x],
                    dtype=np.float64).reshape(len(x), len(y))


def assert_bits(a, b, what=""):
    assert a.dtype == np.float64 and a.flags.c_contiguous, what
    assert a.shape == b.shape, what
    diff = np.argwhere(a.view(np.uint64) != b.view(np.uint64))
    assert not diff.size, "%s: entry %s is %r, not %r (%d entries differ)" % (
        what, tuple(diff[0]), a[tuple(diff[0])], b[tuple(diff[0])], len(diff))


def random_codes(rng, individuals, loci, missing=0.03):
    g = rng.integers(0, 3, size=(individuals, loci), dtype=np.int32)
    g[rng.random(g.shape) < missing] = tesqa.MISSING
    return g


def numpy_modes(g, missing=tesqa.MISSING):
    """Per locus the most frequent of the codes 0, 1, 2 (ties to the smaller,
    0 where there is no call)."""
    g = np.asarray(g)
    counts = np.stack([((g == v) & (g != missing)).sum(axis=0) for v in (0, 1, 2)])
    return counts.argmax(axis=0).astype(np.int32)  # argmax: the first of equal counts


def impute(g, modes=None, missing=tesqa.MISSING):
    g = np.asarray(g)
    modes = numpy_modes(g, missing) if modes is None else modes
    return np.where(g == missing, modes[None, :], g).astype(np.int32)
