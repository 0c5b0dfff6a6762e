"""Seconds per beta of the REML fit (values from the counts, the fit) and of
the fit with K-fold cross-validation, against LAPACK's dsyevd alone on the
same N x N matrix, from the same LAPACK library the fit links.

usage: PYTHONPATH=bindings/python TESQA_LIBRARY_DIR=build/release/lib \\
       python3 bench/select_cost.py [--sizes 1000,2000,4000] [--loci 5000] [--folds 5]

The ratio fit / dsyevd is the number to watch: after the counts, a beta
should cost about one eigendecomposition (target <= 1.3)."""
import argparse
import ctypes
import math
import os
import subprocess
import time

import numpy as np

import tesqa
from tesqa import select as sel


def lapack_of(library_path):
    """The LAPACK that libtesqa_select itself links (as ldd resolves it)."""
    out = subprocess.run(["ldd", library_path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and ("lapack" in parts[0] or "openblas" in parts[0]):
            path = parts[1].split("(")[0].strip()
            lib = ctypes.CDLL(path)
            if hasattr(lib, "dsyevd_"):
                return lib, path
    raise SystemExit("no LAPACK with dsyevd_ among the libraries of %s" % library_path)


def dsyevd_seconds(lapack, K):
    n = K.shape[0]
    a = np.asfortranarray(K.copy())
    w = np.empty(n)
    i = ctypes.c_int
    nn, info = i(n), i(0)
    lwork, liwork = i(-1), i(-1)
    wq, iq = ctypes.c_double(), i()
    args = lambda work, iwork: (b"V", b"L", ctypes.byref(nn), a.ctypes.data_as(ctypes.c_void_p), ctypes.byref(nn),
                                w.ctypes.data_as(ctypes.c_void_p), work, ctypes.byref(lwork), iwork,
                                ctypes.byref(liwork), ctypes.byref(info), ctypes.c_size_t(1), ctypes.c_size_t(1))
    lapack.dsyevd_(*args(ctypes.byref(wq), ctypes.byref(iq)))
    work = np.empty(int(wq.value))
    iwork = np.empty(iq.value, dtype=np.int32)
    lwork, liwork = i(work.size), i(iwork.size)
    t = time.perf_counter()
    lapack.dsyevd_(*args(work.ctypes.data_as(ctypes.c_void_p), iwork.ctypes.data_as(ctypes.c_void_p)))
    elapsed = time.perf_counter() - t
    assert info.value == 0
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,2000,4000")
    ap.add_argument("--loci", type=int, default=5000)
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3, help="best of this many runs of each step")
    args = ap.parse_args()
    lib = sel._lib()
    lapack, lapack_path = lapack_of(lib._name)
    print("LAPACK: %s; OPENBLAS_NUM_THREADS=%s; %d cores" % (lapack_path, os.environ.get("OPENBLAS_NUM_THREADS", "-"),
                                                            os.cpu_count()))
    print("%6s %10s %10s %10s %10s %8s %12s %8s" % ("N", "counts s", "dsyevd s", "values s", "fit s", "ratio",
                                                   "fit+cv s", "ratio"))
    rng = np.random.default_rng(args.seed)
    for N in (int(s) for s in args.sizes.split(",")):
        freq = rng.uniform(0.05, 0.5, args.loci)
        g = ((rng.random((N, args.loci)) < freq).astype(np.int32) + (rng.random((N, args.loci)) < freq))
        t = time.perf_counter()
        counts = tesqa.kernel_counts(g, "grid")
        t_counts = time.perf_counter() - t
        beta = math.log(args.loci) / 2
        y = rng.standard_normal(N)
        def best(step, repeat=1):
            times = []
            for _ in range(repeat):
                t = time.perf_counter()
                step()
                times.append(time.perf_counter() - t)
            return min(times)

        K = np.ascontiguousarray(tesqa.kernel_values("grid", beta, counts))
        t_values = best(lambda: tesqa.kernel_values("grid", beta, counts), args.repeat)
        fit, cv = sel._Fit(), sel._Cv()

        def one_fit():
            status = lib.tesqa_select_fit(K.ctypes.data, N, y.ctypes.data, None, 0, ctypes.byref(fit), None)
            assert status == 0, lib.tesqa_select_strerror(status)

        def one_cv():
            status = lib.tesqa_select_cv(K.ctypes.data, N, y.ctypes.data, None, 0, args.folds, 1, ctypes.byref(cv),
                                         None)
            assert status == 0, lib.tesqa_select_strerror(status)

        # Taken in turns, so that a change in the machine's load reaches both.
        t_eig, t_fit = math.inf, math.inf
        for _ in range(args.repeat):
            t_eig = min(t_eig, dsyevd_seconds(lapack, K))
            t_fit = min(t_fit, best(one_fit))
        t_cv = best(one_cv)
        per_beta = t_values + t_fit
        print("%6d %10.2f %10.2f %10.2f %10.2f %8.2f %12.2f %8.2f" % (N, t_counts, t_eig, t_values, t_fit,
                                                                      per_beta / t_eig, per_beta + t_cv,
                                                                      (per_beta + t_cv) / t_eig))


if __name__ == "__main__":
    main()
