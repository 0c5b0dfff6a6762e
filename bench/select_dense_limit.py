"""The largest dense fit a memory budget holds, in double and in single
precision, and the time of one beta there.

    python3 bench/select_dense_limit.py build/release/lib/libtesqa_select.so \
        [--budget-gib 24] [--sizes 2000,4000,6000] [--folds 5] [--threads 6] [--run]

Two sizes are reported for each precision: a fit of the library alone
(tesqa_select_fit_traits on the caller's N x N doubles: the kernel, plus
tesqa_select_workspace_at), and a whole run of tesqa-select on a fileset
at N = T (every individual phenotyped), whose budget (Selection::memory)
adds the count matrix (3 uint32 a pair for snpgrid), the N x N kernel of
every individual, its copy of the fitted ones and 64 MiB for the rest.
Both come from the library's own workspace function, so they move with it.

One beta of tesqa-select is a fit and a cross-validation (one
decomposition of N and one of N (folds - 1) / folds a fold).  Each is
timed at the given sizes, on a Gaussian kernel of random genotypes, and the
time at the largest size is extrapolated by n^3 from the largest size
timed; with --run the largest library fit is also run for real (it takes
the whole budget: only on a machine with that memory to spare)."""
import argparse
import ctypes
import os
import sys
import time

import numpy as np

DOUBLE, SINGLE = 0, 1
GIB = 1 << 30


def load(path):
    lib = ctypes.CDLL(path)
    p, i64, i = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
    lib.tesqa_select_workspace_at.argtypes = [i64, i64, i, ctypes.POINTER(ctypes.c_uint64)]
    lib.tesqa_select_max_individuals.restype = i64
    lib.tesqa_select_fit_traits.argtypes = [p, i64, p, i, p, i64, i, p, p, p, ctypes.POINTER(i64)]
    lib.tesqa_select_cv_traits.argtypes = [p, i64, p, i, p, i64, i, ctypes.c_uint64, i, p, p, p,
                                           ctypes.POINTER(i64)]
    return lib


def workspace(lib, N, precision):
    out = ctypes.c_uint64()
    if lib.tesqa_select_workspace_at(N, 0, precision, ctypes.byref(out)) != 0:
        raise SystemExit("this build has no single precision")
    return out.value


def library_need(lib, N, precision):
    return 8 * N * N + workspace(lib, N, precision)


def program_need(lib, N, precision):
    # The grid's counts, K of everyone (which is K of the fitted when all
    # are fitted, as here), the workspace and the program's 64 MiB.
    return 4 * 3 * N * N + 8 * N * N + workspace(lib, N, precision) + 64 * (1 << 20)


def largest(need, budget, top):
    lo, hi = 3, top
    if need(hi) <= budget:
        return hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if need(mid) <= budget else (lo, mid)
    return lo


def kernel(N, loci=500, beta=2.0, seed=1):
    """A Gaussian kernel of random genotypes, exp(-beta |g_i - g_j|^2 / loci):
    positive definite, with a genomic kernel's spread of values, which is
    all the timing needs (the values do not change a decomposition's cost)."""
    rng = np.random.default_rng(seed)
    f = rng.uniform(0.1, 0.5, loci)
    G = (rng.random((N, loci)) < f).astype(np.float64) + (rng.random((N, loci)) < f)
    sq = (G * G).sum(axis=1)
    K = G @ G.T
    K *= -2
    K += sq[:, None]
    K += sq[None, :]
    np.maximum(K, 0, out=K)
    K *= -beta / loci
    np.exp(K, out=K)
    return K


def one_beta(lib, K, y, folds, precision):
    N = len(y)
    K = np.ascontiguousarray(K)
    out = (ctypes.c_char * 256)()
    status = np.zeros(1, dtype=np.intc)
    count = ctypes.c_int64(0)
    t0 = time.perf_counter()
    lib.tesqa_select_fit_traits(K.ctypes.data, N, y.ctypes.data, 1, None, 0, precision, out, None,
                                status.ctypes.data, ctypes.byref(count))
    t1 = time.perf_counter()
    cv = (ctypes.c_char * 256)()
    if folds:
        lib.tesqa_select_cv_traits(K.ctypes.data, N, y.ctypes.data, 1, None, 0, folds, 1, precision, cv, None,
                                   status.ctypes.data, ctypes.byref(count))
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, int(status[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("library")
    ap.add_argument("--budget-gib", type=float, default=24)
    ap.add_argument("--sizes", default="2000,4000")
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--run", action="store_true")
    a = ap.parse_args()
    os.environ.setdefault("OPENBLAS_NUM_THREADS", str(a.threads))
    lib = load(a.library)
    budget = int(a.budget_gib * GIB)
    top = lib.tesqa_select_max_individuals()
    print("one decomposition takes at most %d individuals in this build" % top)
    limits = {}
    for name, precision in (("double", DOUBLE), ("single", SINGLE)):
        fit_n = largest(lambda N: library_need(lib, N, precision), budget, min(top, 10 ** 7))
        run_n = largest(lambda N: program_need(lib, N, precision), budget, min(top, 10 ** 7))
        limits[name] = fit_n
        print("%s: a library fit of %d individuals (%.2f GiB), a tesqa-select run of %d (%.2f GiB) in %.1f GiB"
              % (name, fit_n, library_need(lib, fit_n, precision) / GIB, run_n,
                 program_need(lib, run_n, precision) / GIB, a.budget_gib))
    sizes = [int(s) for s in a.sizes.split(",")]
    rng = np.random.default_rng(2)
    for name, precision in (("double", DOUBLE), ("single", SINGLE)):
        last = None
        for N in sizes:
            K = kernel(N)
            y = np.ascontiguousarray(rng.standard_normal(N))
            fit_s, cv_s, status = one_beta(lib, K, y, a.folds, precision)
            last = (N, fit_s + cv_s)
            print("%s N=%d: fit %.2f s, %d-fold cross-validation %.2f s, one beta %.2f s (status %d)"
                  % (name, N, fit_s, a.folds, cv_s, fit_s + cv_s, status))
            del K
        N, seconds = last
        target = limits[name]
        print("%s: one beta at N=%d extrapolated from N=%d by n^3: %.0f s (%.1f min), %d threads"
              % (name, target, N, seconds * (target / N) ** 3, seconds * (target / N) ** 3 / 60, a.threads))
        if a.run:
            K = kernel(target)
            y = np.ascontiguousarray(rng.standard_normal(target))
            fit_s, cv_s, status = one_beta(lib, K, y, a.folds, precision)
            print("%s N=%d run: fit %.1f s, cross-validation %.1f s (status %d)" % (name, target, fit_s, cv_s, status))
            del K


if __name__ == "__main__":
    sys.exit(main())
