"""A Python host: ctypes on NumPy int32 arrays.

Loads the library from the path in TESQA_LIBRARY (or the first argument),
checks the three routines against their closed forms computed with NumPy,
and fills a small kernel matrix from a thread pool (ctypes releases the GIL
during each call, so the calls really run at once).
"""
import ctypes
import math
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

KERNELS = ("hypercube_", "snphamming_", "snpgrid_")
INT32_P = ctypes.POINTER(ctypes.c_int32)
DOUBLE_P = ctypes.POINTER(ctypes.c_double)


def load(path):
    lib = ctypes.CDLL(path)
    routines = {}
    for name in KERNELS:
        fn = getattr(lib, name)
        fn.argtypes = [INT32_P, INT32_P, INT32_P, DOUBLE_P, DOUBLE_P]
        fn.restype = None
        routines[name] = fn
    return routines


def kernel(fn, x, y, beta):
    """One kernel value for two genotype vectors (anything NumPy turns into int32)."""
    x = np.ascontiguousarray(x, dtype=np.int32)
    y = np.ascontiguousarray(y, dtype=np.int32)
    if x.shape != y.shape or x.ndim != 1:
        raise ValueError("x and y must be vectors of the same length")
    n = ctypes.c_int32(x.size)
    b = ctypes.c_double(beta)
    value = ctypes.c_double()
    fn(ctypes.byref(n), x.ctypes.data_as(INT32_P), y.ctypes.data_as(INT32_P),
       ctypes.byref(b), ctypes.byref(value))
    return value.value


def kernel_matrix(fn, genotypes, beta, threads=8):
    """The N x N matrix of one kernel, one row of pairs per task."""
    g = np.ascontiguousarray(genotypes, dtype=np.int32)
    k = np.empty((g.shape[0], g.shape[0]))

    def row(i):
        for j in range(i + 1):
            k[i, j] = k[j, i] = kernel(fn, g[i], g[j], beta)

    with ThreadPoolExecutor(max_workers=threads) as pool:
        list(pool.map(row, range(g.shape[0])))
    return k


def closed_form(name, x, y, beta):
    x = np.asarray(x, dtype=np.int64)
    y = np.asarray(y, dtype=np.int64)
    d = np.count_nonzero(x != y)
    m = np.count_nonzero(x * y == 1)
    s1 = np.count_nonzero(np.abs(x - y) == 1)
    s2 = np.count_nonzero(np.abs(x - y) == 2)
    e1, e3 = math.exp(-beta), math.exp(-3 * beta)
    if name == "hypercube_":
        return math.tanh(beta) ** d
    if name == "snphamming_":
        return ((1 - e3) / (1 + 2 * e3)) ** d
    g = 2 + 3 * e1 + e3
    return ((2 - 2 * e3) / g) ** s1 * ((2 + 4 * e3) / g) ** m * ((2 - 3 * e1 + e3) / g) ** s2


def main():
    routines = load(sys.argv[1] if len(sys.argv) > 1 else os.environ["TESQA_LIBRARY"])
    failures = []

    def expect(ok, name, what, got):
        if not ok:
            failures.append(f"{name}: {what}: got {got!r}")

    x = np.array([0, 1, 2, 1, 0, 2, 1, 1], dtype=np.int32)
    y = np.array([1, 1, 0, 2, 0, 2, 1, 0], dtype=np.int32)
    for name, fn in routines.items():
        for beta in (0.1, 0.5, math.log(2), 1.0, 2.0):
            v, want = kernel(fn, x, y, beta), closed_form(name, x, y, beta)
            expect(math.isclose(v, want, rel_tol=1e-12), name, f"closed form at {beta}", v)
        # Outside the working range and on the plateau the values are exact.
        for what, a, b, beta, ok in (
                ("beta < 0 gives NaN", x, y, -0.5, math.isnan),
                ("beta = 0, x = y gives NaN", x, x, 0.0, math.isnan),
                ("beta = 40 gives exactly 1", x, y, 40.0, lambda v: v == 1.0),
                ("n = 0 gives exactly 1", x[:0], y[:0], 0.5, lambda v: v == 1.0)):
            v = kernel(fn, a, b, beta)
            expect(ok(v), name, what, v)

    v = kernel(routines["snpgrid_"], [0, 1, 2, 1], [1, 1, 0, 2], math.log(2))
    want = (14 / 29) ** 2 * (20 / 29) * (5 / 29)
    expect(math.isclose(v, want, rel_tol=1e-12), "snpgrid_", "worked value at ln 2", v)

    # A kernel matrix filled by eight threads equals sequential calls bit for
    # bit and the closed forms within rounding.
    rng = np.random.default_rng(20261221)
    genotypes = rng.integers(0, 3, size=(12, 500), dtype=np.int32)
    for name, fn in routines.items():
        k = kernel_matrix(fn, genotypes, 2.0)
        seq = np.array([[kernel(fn, a, b, 2.0) for b in genotypes] for a in genotypes])
        expect(np.array_equal(k, seq), name, "threaded matrix equals sequential calls",
               f"{np.count_nonzero(k != seq)} differing entries")
        cf = np.array([[closed_form(name, a, b, 2.0) for b in genotypes] for a in genotypes])
        expect(np.allclose(k, cf, rtol=1e-11, atol=0), name, "matrix against closed forms",
               f"largest relative deviation {np.max(np.abs(k - cf) / cf):.3g}")

    if failures:
        print("\n".join(failures))
        return 1
    print("python host: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
