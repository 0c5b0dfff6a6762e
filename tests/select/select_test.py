"""libtesqa_select as a host uses it (loaded by path, routines looked up by
name) against a dense evaluation written here: the REML likelihood with the
full determinant and inverse, its optimum found by its own search, the BLUP
by a direct solve, the folds by their documented shuffle.

usage: select_test.py LIBTESQA_SELECT"""
import ctypes
import math
import sys
import unittest

import numpy as np

from reference import Cv, Fit, folds_of, genotypes, grid_counts, grid_kernel_from, mismatch_kernel, ptr, simulate

LIBRARY = sys.argv[1]
HYPERCUBE, SNPGRID, SNPHAMMING = 0, 1, 2
OK, EINVAL, ENONFINITE, ECONSTANT, ETOOFEW, ESINGULAR, EFLATK, EINDEFINITE, EASYMMETRIC = 0, -1, -2, -3, -4, -5, -6, -7, -8
ERANGE, EIDENTITY = -11, -13


lib = ctypes.CDLL(LIBRARY)
_p = ctypes.c_void_p
_i64 = ctypes.c_int64
lib.tesqa_select_fit.argtypes = [_p, _i64, _p, _p, _i64, ctypes.POINTER(Fit), _p]
lib.tesqa_select_loglik.argtypes = [_p, _i64, _p, _p, _i64, ctypes.c_double, ctypes.POINTER(ctypes.c_double)]
lib.tesqa_select_predict.argtypes = [_p, _i64, _p, _p, _p, _i64, _p, ctypes.POINTER(Fit), _p]
lib.tesqa_select_cv.argtypes = [_p, _i64, _p, _p, _i64, ctypes.c_int, ctypes.c_uint64, ctypes.POINTER(Cv), _p]
lib.tesqa_select_folds.argtypes = [_i64, ctypes.c_int, ctypes.c_uint64, _p]
lib.tesqa_select_beta_range.argtypes = [ctypes.c_int, _p, _i64, ctypes.c_double, ctypes.c_double,
                                        ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)]
lib.tesqa_select_beta_grid.argtypes = [ctypes.c_double, ctypes.c_double, ctypes.c_int, _p]
lib.tesqa_select_strerror.restype = ctypes.c_char_p


def c64(a):
    return None if a is None else np.ascontiguousarray(a, dtype=np.float64)


def fit(K, y, X=None):
    K, y, X = c64(K), c64(y), c64(X)
    out, b = Fit(), np.zeros(1 + (0 if X is None else X.shape[1]))
    status = lib.tesqa_select_fit(ptr(K), len(y), ptr(y), ptr(X), 0 if X is None else X.shape[1],
                                  ctypes.byref(out), ptr(b))
    return status, out, b


# --------------------------------------------------------------------------
# The dense evaluation.

def design(N, X):
    return np.ones((N, 1)) if X is None else np.column_stack([np.ones(N), X])


def dense_parts(K, y, X, delta):
    """H = K + delta I and the projection P_H of the error contrasts."""
    N = len(y)
    H = K + delta * np.eye(N)
    Hi = np.linalg.inv(H)
    HiX = Hi @ X
    XHX = X.T @ HiX
    P = Hi - HiX @ np.linalg.solve(XHX, HiX.T)
    return H, Hi, XHX, P


def dense_loglik(K, y, X, delta):
    """-(m log 2 pi + log|V| + log|X'V^-1X| - log|X'X| + y'P_V y) / 2,
    V = sigma_g2 (K + delta I) at sigma_g2 = y'P_H y / m."""
    N, p = X.shape
    m = N - p
    H, Hi, XHX, P = dense_parts(K, y, X, delta)
    sg2 = y @ P @ y / m
    V = sg2 * H
    Vi = Hi / sg2
    PV = P / sg2
    ll = -0.5 * (m * math.log(2 * math.pi) + np.linalg.slogdet(V)[1] + np.linalg.slogdet(X.T @ Vi @ X)[1]
                 - np.linalg.slogdet(X.T @ X)[1] + y @ PV @ y)
    b = np.linalg.solve(XHX, X.T @ Hi @ y)
    return ll, sg2, b


def dense_slope(K, y, X, x):
    """d loglik / d log(delta): (m y'P^2y / y'Py - tr P) delta / 2."""
    delta = math.exp(x)
    m = len(y) - X.shape[1]
    P = dense_parts(K, y, X, delta)[3]
    Py = P @ y
    return 0.5 * delta * (m * (Py @ Py) / (y @ Py) - np.trace(P))


def dense_fit(K, y, X):
    """Sign changes of the slope on 201 points over delta / scale in
    [1e-5, 1e5], each bisected to the last bit; the best of those and of an
    end where the slope points outwards."""
    N, p = X.shape
    S = np.eye(N) - X @ np.linalg.solve(X.T @ X, X.T)
    scale = np.trace(S @ K) / (N - p)
    xs = math.log(scale) + np.linspace(-5, 5, 201) * math.log(10)
    gs = [dense_slope(K, y, X, x) for x in xs]
    candidates = []
    if gs[0] <= 0:
        candidates.append((xs[0], -1))
    if gs[-1] >= 0:
        candidates.append((xs[-1], 1))
    for i in range(len(xs) - 1):
        if gs[i] > 0 >= gs[i + 1]:
            a, b = xs[i], xs[i + 1]
            for _ in range(200):
                mid = 0.5 * (a + b)
                if mid in (a, b):
                    break
                if dense_slope(K, y, X, mid) > 0:
                    a = mid
                else:
                    b = mid
            candidates.append((0.5 * (a + b), 0))
    best = max(candidates, key=lambda c: dense_loglik(K, y, X, math.exp(c[0]))[0])
    delta = math.exp(best[0])
    ll, sg2, b = dense_loglik(K, y, X, delta)
    H = np.eye(N) - np.ones((N, N)) / N
    v = sg2 * np.trace(H @ K @ H) / N
    return dict(loglik=ll, sigma_g2=sg2, sigma_e2=delta * sg2, delta=delta, pve=v / (v + delta * sg2),
                b=b, boundary=best[1])


def dense_blup(K, y, X, train, everyone, Xall):
    """x_i'b + K[i, T] (K_TT + delta I)^-1 (y_T - X_T b) at the dense fit."""
    KT = K[np.ix_(train, train)]
    f = dense_fit(KT, y[train], X[train])
    r = y[train] - X[train] @ f["b"]
    alpha = np.linalg.solve(KT + f["delta"] * np.eye(len(train)), r)
    return Xall[everyone] @ f["b"] + K[np.ix_(everyone, train)] @ alpha, f


def close(a, b, rel):
    return abs(a - b) <= rel * max(abs(a), abs(b), 1e-300)


class Reml(unittest.TestCase):
    def cases(self):
        rng = np.random.default_rng(20)
        out = []
        for name, N, n, q, h2, beta, kind in [
                ("hypercube, no covariates", 40, 300, 0, 0.6, 0.5 * math.log(300) / 2, "hypercube"),
                ("grid, two covariates", 55, 400, 2, 0.5, math.log(400) / 2, "grid"),
                ("hamming, one covariate, weak signal", 48, 250, 1, 0.2, math.log(250) / 3, "hamming"),
                ("grid, pure noise: delta at its largest", 45, 300, 1, 0.0, math.log(300) / 2, "grid"),
                ("hypercube, almost no noise", 35, 200, 0, 0.999, math.log(200) / 4, "hypercube")]:
            G = genotypes(rng, N, n)
            if kind == "grid":
                K = grid_kernel_from(grid_counts(G), beta)
            else:
                K = mismatch_kernel(G, beta, 2 if kind == "hypercube" else 3)
            X = rng.standard_normal((N, q)) if q else None
            y = simulate(rng, K, h2, X, rng.standard_normal(q) if q else None)
            out.append((name, K, y, X))
        return out

    def test_estimates_agree_with_the_dense_likelihood_at_each_optimum(self):
        for name, K, y, X in self.cases():
            with self.subTest(name):
                status, got, b = fit(K, y, X)
                self.assertEqual(status, OK, lib.tesqa_select_strerror(status))
                want = dense_fit(K, y, design(len(y), X))
                self.assertEqual(got.boundary, want["boundary"])
                for key in ("loglik", "sigma_g2", "sigma_e2", "delta", "pve"):
                    self.assertTrue(close(getattr(got, key), want[key], 1e-8),
                                    "%s: %r vs %r" % (key, getattr(got, key), want[key]))
                for u, v in zip(b, want["b"]):
                    self.assertTrue(close(u, v, 1e-8) or abs(u - v) < 1e-10 * np.abs(want["b"]).max(), (b, want["b"]))
                self.assertEqual(got.individuals, len(y))
                self.assertEqual(got.fixed, 1 + (0 if X is None else X.shape[1]))
                self.assertTrue(0 < got.pve_se < 1 or got.boundary != 0)

    def test_profile_likelihood_at_any_delta(self):
        name, K, y, X = self.cases()[1]
        Kc, yc, Xc = c64(K), c64(y), c64(X)
        for delta in (1e-3, 0.1, 1.0, 7.5, 300.0):
            got = ctypes.c_double()
            self.assertEqual(lib.tesqa_select_loglik(ptr(Kc), len(y), ptr(yc), ptr(Xc), 2, delta, ctypes.byref(got)), OK)
            want = dense_loglik(K, y, design(len(y), X), delta)[0]
            self.assertTrue(close(got.value, want, 1e-10), (delta, got.value, want))

    def test_predictions_of_everyone_from_the_phenotyped(self):
        name, K, y, X = self.cases()[1]
        N = len(y)
        phenotyped = np.ones(N, dtype=np.uint8)
        phenotyped[[3, 10, 11, 40]] = 0
        y = y.copy()
        y[phenotyped == 0] = np.nan  # never read
        pred = np.empty(N)
        f = Fit()
        Kc, yc, Xc = c64(K), c64(y), c64(X)
        self.assertEqual(lib.tesqa_select_predict(ptr(Kc), N, ptr(yc), ptr(phenotyped), ptr(Xc), 2, ptr(pred),
                                                  ctypes.byref(f), None), OK)
        train = np.flatnonzero(phenotyped)
        want, wf = dense_blup(K, y, design(N, X), train, np.arange(N), design(N, X))
        np.testing.assert_allclose(pred, want, rtol=1e-8, atol=1e-10 * np.abs(want).max())
        self.assertTrue(close(f.loglik, wf["loglik"], 1e-8))
        self.assertEqual(f.individuals, len(train))


class CrossValidation(unittest.TestCase):
    def test_folds_are_the_documented_shuffle(self):
        for N, folds, seed in [(10, 2, 0), (37, 5, 1), (100, 10, 2 ** 64 - 1), (7, 7, 12345)]:
            got = np.empty(N, dtype=np.int32)
            self.assertEqual(lib.tesqa_select_folds(N, folds, seed, ptr(got)), OK)
            np.testing.assert_array_equal(got, folds_of(N, folds, seed))
            sizes = np.bincount(got, minlength=folds)
            self.assertLessEqual(sizes.max() - sizes.min(), 1)

    def test_held_out_predictions_are_the_dense_blup_of_each_fold(self):
        rng = np.random.default_rng(3)
        N, q, folds, seed = 50, 1, 4, 99
        G = genotypes(rng, N, 300)
        K = grid_kernel_from(grid_counts(G), math.log(300) / 2)
        X = rng.standard_normal((N, q))
        y = simulate(rng, K, 0.6, X, np.array([0.5]))
        out, held = Cv(), np.empty(N)
        Kc, yc, Xc = c64(K), c64(y), c64(X)
        self.assertEqual(lib.tesqa_select_cv(ptr(Kc), N, ptr(yc), ptr(Xc), q, folds, seed, ctypes.byref(out),
                                             ptr(held)), OK)
        fold = folds_of(N, folds, seed)
        want = np.empty(N)
        Xd = design(N, X)
        for k in range(folds):
            test = np.flatnonzero(fold == k)
            want[test] = dense_blup(K, y, Xd, np.flatnonzero(fold != k), test, Xd)[0]
        np.testing.assert_allclose(held, want, rtol=1e-7, atol=1e-9 * np.abs(want).max())
        self.assertTrue(close(out.correlation, np.corrcoef(want, y)[0, 1], 1e-7))
        self.assertTrue(close(out.mse, np.mean((want - y) ** 2), 1e-7))
        self.assertEqual((out.folds, out.failed_fold, out.constant_predictions), (folds, -1, 0))


class Errors(unittest.TestCase):
    def test_refusals(self):
        rng = np.random.default_rng(4)
        N = 20
        K = mismatch_kernel(genotypes(rng, N, 100), 1.5)
        y = rng.standard_normal(N)
        x = rng.standard_normal((N, 1))
        w, U = np.linalg.eigh(K)
        w[0] = -0.3 * w[-1]
        indefinite = (U * w) @ U.T
        indefinite = (indefinite + indefinite.T) / 2
        skewed = K.copy()
        skewed[2, 5] += 1e-6
        nan_y = y.copy()
        nan_y[4] = np.nan
        for name, KK, yy, XX, want in [
                ("constant phenotype", K, np.full(N, 3.25), None, ECONSTANT),
                ("phenotype explained by a covariate", K, 2 * x[:, 0] + 1, x, ECONSTANT),
                ("fewer individuals than covariates plus two", K[:4, :4], y[:4], rng.standard_normal((4, 3)), ETOOFEW),
                ("a covariate twice", K, y, np.column_stack([x, 3 * x]), ESINGULAR),
                ("a constant covariate", K, y, np.full((N, 1), 2.0), ESINGULAR),
                ("a constant kernel", np.ones((N, N)), y, None, EFLATK),
                ("the identity", np.eye(N), y, None, EIDENTITY),
                ("an indefinite kernel", indefinite, y, None, EINDEFINITE),
                ("an asymmetric kernel", skewed, y, None, EASYMMETRIC),
                ("NaN in y", K, nan_y, None, ENONFINITE),
                ("infinity in K", np.where(np.eye(N) > 0, np.inf, K), y, None, ENONFINITE)]:
            with self.subTest(name):
                status = fit(KK, yy, XX)[0]
                self.assertEqual(status, want, lib.tesqa_select_strerror(status))
                self.assertTrue(lib.tesqa_select_strerror(status))
        out, fold = Cv(), np.empty(N, dtype=np.int32)
        Kc, yc = c64(K), c64(y)
        for folds in (1, N + 1):
            self.assertEqual(lib.tesqa_select_cv(ptr(Kc), N, ptr(yc), None, 0, folds, 1, ctypes.byref(out), None), EINVAL)
            self.assertEqual(lib.tesqa_select_folds(N, folds, 1, ptr(fold)), EINVAL)
        self.assertEqual(lib.tesqa_select_fit(None, N, ptr(yc), None, 0, ctypes.byref(Fit()), None), EINVAL)
        # A fold whose training phenotype is constant names itself.
        step = np.zeros(N)
        folds = folds_of(N, 2, 5)
        step[folds == 1] = 1.0
        self.assertEqual(lib.tesqa_select_cv(ptr(Kc), N, ptr(c64(step)), None, 0, 2, 5, ctypes.byref(out), None),
                         ECONSTANT)
        self.assertIn(out.failed_fold, (0, 1))


class BetaRange(unittest.TestCase):
    def test_the_median_crosses_each_target_at_the_betas_returned(self):
        rng = np.random.default_rng(6)
        G = genotypes(rng, 30, 500)
        i, j = np.tril_indices(30, -1)
        d = (G[:, None, :] != G[None, :, :]).sum(2)
        grid = grid_counts(G)
        for kernel, counts, value in [
                (HYPERCUBE, d[i, j].astype(np.uint32), lambda beta: mismatch_kernel(G, beta, 2)[i, j]),
                (SNPHAMMING, d[i, j].astype(np.uint32), lambda beta: mismatch_kernel(G, beta, 3)[i, j]),
                (SNPGRID, np.stack([c[i, j] for c in grid], 1).astype(np.uint32),
                 lambda beta: grid_kernel_from(grid, beta)[i, j])]:
            counts = np.ascontiguousarray(counts)
            lo, hi = ctypes.c_double(), ctypes.c_double()
            self.assertEqual(lib.tesqa_select_beta_range(kernel, ptr(counts), len(i), 0, 0, ctypes.byref(lo),
                                                         ctypes.byref(hi)), OK)
            self.assertLess(lo.value, hi.value)
            for beta, target in ((lo.value, 0.01), (hi.value, 0.99)):
                median = lambda b: np.sort(value(b))[(len(i) - 1) // 2]
                self.assertGreaterEqual(median(beta * (1 + 1e-9)), target * (1 - 1e-12), kernel)
                self.assertLess(median(beta * (1 - 1e-9)), target, kernel)
        # Most pairs identical: the median is 1 at every beta.
        same = np.zeros(len(i), dtype=np.uint32)
        self.assertEqual(lib.tesqa_select_beta_range(HYPERCUBE, ptr(same), len(i), 0, 0, ctypes.byref(lo),
                                                     ctypes.byref(hi)), ERANGE)

    def test_grid_is_log_spaced_with_exact_ends(self):
        betas = np.empty(5)
        self.assertEqual(lib.tesqa_select_beta_grid(0.3, 4.8, 5, ptr(betas)), OK)
        self.assertEqual((betas[0], betas[-1]), (0.3, 4.8))
        np.testing.assert_allclose(np.diff(np.log(betas)), math.log(16) / 4, rtol=1e-12)
        self.assertEqual(lib.tesqa_select_beta_grid(2.0, 1.0, 3, ptr(betas)), EINVAL)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
