"""Kernels from elsewhere and several kernels at once: GBLUP on a VanRaden
GRM through tesqa-select --grm against GEMMA -lmm on the same matrix, the
same numbers through --kernel-file, --normalize as a change of scale only,
and REML with two kernels (tesqa_select_fit_kernels) against a dense NumPy
evaluation of the likelihood, one kernel's fit and GEMMA -vc 2 -mk.

usage: kernels_test.py TESQA_SELECT TESQA_MATRIX_PROGRAM LIBTESQA_SELECT SAMPLE_PREFIX [GEMMA]"""
import ctypes
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from reference import Fit, grid_counts, grid_kernel_from, imputed, ptr, simulate

SELECT, MATRIX_PROGRAM, LIBRARY, SAMPLE = sys.argv[1:5]
GEMMA = sys.argv[5] if len(sys.argv) > 5 and sys.argv[5] else shutil.which("gemma")

select = ctypes.CDLL(LIBRARY)


class Kernels(ctypes.Structure):
    _fields_ = [("individuals", ctypes.c_int64), ("fixed", ctypes.c_int64), ("kernels", ctypes.c_int),
                ("iterations", ctypes.c_int), ("converged", ctypes.c_int), ("reserved", ctypes.c_int),
                ("loglik", ctypes.c_double), ("sigma", ctypes.c_double * 8), ("sigma_e2", ctypes.c_double),
                ("se", ctypes.c_double * 9), ("pve", ctypes.c_double * 8)]


i64 = ctypes.c_int64
select.tesqa_select_fit_kernels.argtypes = [ctypes.c_void_p, ctypes.c_int, i64, ctypes.c_void_p, ctypes.c_void_p,
                                            i64, ctypes.POINTER(Kernels), ctypes.c_void_p, ctypes.c_void_p]
select.tesqa_select_fit.argtypes = [ctypes.c_void_p, i64, ctypes.c_void_p, ctypes.c_void_p, i64, ctypes.POINTER(Fit),
                                    ctypes.c_void_p]


def fit_kernels(Ks, y, X=None):
    Ks = [np.ascontiguousarray(K) for K in Ks]
    array = (ctypes.c_void_p * len(Ks))(*[K.ctypes.data for K in Ks])
    out = Kernels()
    x = None if X is None else np.ascontiguousarray(X)
    status = select.tesqa_select_fit_kernels(array, len(Ks), len(y), ptr(y), ptr(x), 0 if X is None else X.shape[1],
                                             ctypes.byref(out), None, None)
    assert status == 0, status
    return out


def dense_loglik(Ks, sigma, sigma_e2, y, X=None):
    """The REML log-likelihood of docs/select.md, from its definition."""
    N = len(y)
    X = np.column_stack([np.ones(N)] + ([] if X is None else [X]))
    V = sum(s * K for s, K in zip(sigma, Ks)) + sigma_e2 * np.eye(N)
    Vi = np.linalg.inv(V)
    XViX = X.T @ Vi @ X
    P = Vi - Vi @ X @ np.linalg.solve(XViX, X.T @ Vi)
    m = N - X.shape[1]
    return -0.5 * (m * math.log(2 * math.pi) + np.linalg.slogdet(V)[1] + np.linalg.slogdet(XViX)[1] -
                   np.linalg.slogdet(X.T @ X)[1] + y @ P @ y)


def write_grm(prefix, ids, K):
    """GCTA's binary GRM: the lower triangle as float32, row by row."""
    lower = np.concatenate([K[i, :i + 1] for i in range(K.shape[0])]).astype("<f4")
    lower.tofile(prefix + ".grm.bin")
    np.full(lower.size, 300, dtype="<f4").tofile(prefix + ".grm.N.bin")
    with open(prefix + ".grm.id", "w") as f:
        f.writelines("%s\t%s\n" % i for i in ids)


def read_table(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


class PrecomputedKernels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        with open(SAMPLE + ".fam") as f:
            cls.ids = [tuple(line.split()[:2]) for line in f if line.strip()]
        text = np.loadtxt(SAMPLE + ".txt", dtype=str)
        cls.codes = imputed(np.where(text == "NA", "-9", text).astype(int))
        Z = cls.codes - cls.codes.mean(0)
        p = cls.codes.mean(0) / 2
        # VanRaden's GRM, as GCTA's binary file holds it (float32).
        grm = Z @ Z.T / (2 * (p * (1 - p)).sum())
        cls.grm = np.tril(grm).astype(np.float32).astype(np.float64)
        cls.grm = cls.grm + np.tril(cls.grm, -1).T
        cls.prefix = os.path.join(d, "k")
        write_grm(cls.prefix, cls.ids, grm)
        rng = np.random.default_rng(5)
        cls.y = simulate(rng, grm, 0.5) + 2
        cls.pheno = os.path.join(d, "trait.txt")
        with open(cls.pheno, "w") as f:
            f.writelines("%s %s %r\n" % (a, b, v) for (a, b), v in zip(cls.ids, cls.y))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_select(self, out, *args):
        r = subprocess.run([SELECT, "--pheno", self.pheno, "--folds", "0", "--out", out, "--quiet"] + list(args),
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return read_table(out + ".select.tsv")

    def test_gblup_through_grm_is_gemma_s_on_the_same_matrix(self):
        rows = self.run_select(os.path.join(self.dir, "g"), "--grm", self.prefix)
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["beta"], "NA")
        f = Fit()
        y = np.ascontiguousarray(self.y)
        self.assertEqual(select.tesqa_select_fit(ptr(self.grm), len(y), ptr(y), None, 0, ctypes.byref(f), None), 0)
        self.assertEqual(f.boundary, 0)  # an optimum inside, for GEMMA to find too
        np.testing.assert_allclose([float(rows[0][k]) for k in ("loglik", "sigma_g2", "sigma_e2")],
                                   [f.loglik, f.sigma_g2, f.sigma_e2], rtol=5e-10)
        self.assertAlmostEqual(f.loglik, dense_loglik([self.grm], [f.sigma_g2], f.sigma_e2, y), places=8)
        if not GEMMA:
            self.skipTest("gemma not found (Debian: gemma)")
        d = os.path.join(self.dir, "gemma")
        os.makedirs(d, exist_ok=True)
        for ext in (".bed", ".bim"):
            shutil.copy(SAMPLE + ext, os.path.join(d, "s" + ext))
        with open(os.path.join(d, "s.fam"), "w") as out:
            out.writelines("%s %s 0 0 0 %r\n" % (a, b, v) for (a, b), v in zip(self.ids, self.y))
        np.savetxt(os.path.join(d, "k.txt"), self.grm, fmt="%.17g")
        r = subprocess.run([GEMMA, "-bfile", "s", "-k", "k.txt", "-lmm", "1", "-o", "g", "-outdir", "."], cwd=d,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(d, "g.log.txt")) as log:
            said = dict(re.findall(r"## (REMLE log-likelihood|vg estimate|ve estimate) in the null model = (\S+)",
                                   log.read()))
        # GEMMA prints six significant digits.
        self.assertAlmostEqual(float(said["REMLE log-likelihood"]), f.loglik, delta=5e-4 * max(1, abs(f.loglik)) / 100)
        np.testing.assert_allclose([float(said["vg estimate"]), float(said["ve estimate"])],
                                   [f.sigma_g2, f.sigma_e2], rtol=2e-5)

    def test_every_format_gives_the_same_table_and_normalize_only_rescales(self):
        grm = self.run_select(os.path.join(self.dir, "a"), "--grm", self.prefix)
        npy = os.path.join(self.dir, "k.npy")
        np.save(npy, self.grm)
        with open(npy + ".id", "w") as f:
            f.writelines("%s\t%s\n" % i for i in self.ids)
        other = self.run_select(os.path.join(self.dir, "b"), "--kernel-file", npy)
        self.assertEqual(grm, other)
        scaled = self.run_select(os.path.join(self.dir, "c"), "--grm", self.prefix, "--normalize")
        mean = np.mean(np.diag(self.grm))
        np.testing.assert_allclose(float(scaled[0]["sigma_g2"]), float(grm[0]["sigma_g2"]) * mean, rtol=1e-8)
        for k in ("loglik", "sigma_e2", "pve"):
            np.testing.assert_allclose(float(scaled[0][k]), float(grm[0][k]), rtol=1e-8)

    def test_a_kernel_file_refuses_what_does_not_fit_it(self):
        cases = [
            (["--grm", self.prefix, "--beta", "3"], "a precomputed kernel has no beta"),
            (["--grm", self.prefix, "--save-model", os.path.join(self.dir, "x.model")],
             "holds no genotypes to predict new individuals from"),
            (["--grm", self.prefix, "--bfile", SAMPLE], "not both"),
        ]
        for args, message in cases:
            with self.subTest(args[2]):
                r = subprocess.run([SELECT, "--pheno", self.pheno, "--out", os.path.join(self.dir, "r")] + args,
                                   capture_output=True, text=True)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)


class SeveralKernels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(4)
        N, n = 160, 400
        f = rng.uniform(0.1, 0.5, n)
        G = (rng.random((N, n)) < f).astype(int) + (rng.random((N, n)) < f).astype(int)
        p = G.mean(0) / 2
        keep = p * (1 - p) > 0
        Z = (G - 2 * p)[:, keep]
        cls.grm = Z @ Z.T / (2 * (p[keep] * (1 - p[keep])).sum())
        # A median off-diagonal value near 0.3: a kernel of its own kind.
        cls.diffusion = grid_kernel_from(grid_counts(G), 6.0)
        cls.x = rng.standard_normal(N)
        cls.y = (simulate(rng, cls.grm, 0.3) + simulate(rng, cls.diffusion, 0.5) + 0.5 * cls.x + 1)

    def test_one_kernel_is_the_spectral_fit(self):
        y, X = self.y, self.x[:, None]
        out = fit_kernels([self.grm], y, X)
        f = Fit()
        self.assertEqual(select.tesqa_select_fit(ptr(np.ascontiguousarray(self.grm)), len(y), ptr(y),
                                                 ptr(np.ascontiguousarray(X)), 1, ctypes.byref(f), None), 0)
        self.assertAlmostEqual(out.loglik, f.loglik, places=8)
        np.testing.assert_allclose([out.sigma[0], out.sigma_e2], [f.sigma_g2, f.sigma_e2], rtol=1e-5)

    def test_two_kernels_reach_the_dense_likelihood_s_maximum(self):
        Ks, y, X = [self.grm, self.diffusion], self.y, self.x[:, None]
        out = fit_kernels(Ks, y, X)
        self.assertTrue(out.converged)
        sigma = [out.sigma[0], out.sigma[1]]
        best = dense_loglik(Ks, sigma, out.sigma_e2, y, X)
        self.assertAlmostEqual(out.loglik, best, places=7)
        # No small move of a component that stays >= 0 does better.
        theta = sigma + [out.sigma_e2]
        for k in range(3):
            for step in (-1e-3, 1e-3):
                t = list(theta)
                t[k] = max(0.0, t[k] * (1 + step) + (step if t[k] == 0 else 0))
                self.assertLessEqual(dense_loglik(Ks, t[:2], t[2], y, X), best + 1e-9)

    def test_never_below_gemma_s_several_kernels(self):
        if not GEMMA:
            self.skipTest("gemma not found (Debian: gemma)")
        Ks, y = [self.grm, self.diffusion], self.y
        with tempfile.TemporaryDirectory() as d:
            names = []
            for k, K in enumerate(Ks):
                names.append(os.path.join(d, "k%d.txt" % k))
                np.savetxt(names[-1], K, fmt="%.17g")
            with open(os.path.join(d, "mk.txt"), "w") as f:
                f.writelines(n + "\n" for n in names)
            np.savetxt(os.path.join(d, "y.txt"), y, fmt="%.17g")
            r = subprocess.run([GEMMA, "-p", "y.txt", "-mk", "mk.txt", "-vc", "2", "-o", "v", "-outdir", "."], cwd=d,
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(os.path.join(d, "v.log.txt")) as log:
                gemma = [float(v) for v in re.search(r"## sigma2 estimates = (.*)", log.read()).group(1).split()]
        out = fit_kernels(Ks, y)
        ours = dense_loglik(Ks, [out.sigma[0], out.sigma[1]], out.sigma_e2, y)
        theirs = dense_loglik(Ks, gemma[:2], gemma[2], y)
        # GEMMA 0.98.5's AI iterations can stop short of the maximum; they
        # never pass it.
        self.assertGreaterEqual(ours, theirs - 1e-4, (ours, theirs, gemma, list(out.sigma)[:2], out.sigma_e2))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
