"""tesqa-select's low-rank (Nystrom) fit from the outside, on a simulated
population of a few hundred individuals (missing calls, a covariate, some
individuals without a phenotype or a covariate):

- with every fitted individual a landmark it is the dense fit: the same
  grid and choice, every number of the table and every prediction to 1e-8
  relative (not the same bits: the low-rank fit sums over other matrices);
- with fewer landmarks it is the Nystrom REML evaluated here densely, from
  a kernel computed here with NumPy: K~ = C W^+ C' + d I over the fitted
  individuals (d the mean of what C W^+ C' lacks of their diagonal; a
  fold's d that of its training individuals, and no d for anyone outside
  them) as an N x N matrix, its likelihood from the full inverse and
  determinant, its optimum by its own search (the slope's zero bisected to
  the last bit), the BLUP and the cross-validation by direct solves, all
  to 1e-8 relative, for the grid kernel and the hypercube;
- --rank draws its landmarks by the documented shuffle (the same table,
  byte for byte, as --landmarks with those IDs);
- a kept low-rank model holds the landmarks, and tesqa-predict gives the
  run's own predictions from it: the landmark sum, to which a fitted
  individual's own prediction adds d times its weight;
- a run that does not fit its memory budget names a rank that does, and
  that rank runs within the same budget;
- at the least --memory a fit of many individuals is let run with, whose
  genotypes the count must then read in locus chunks beside the counts it
  holds, the peak resident set stays within the budget (measured by
  /usr/bin/time -v, Debian package time, or else by getrusage in a Python
  of its own) and the files are those of an unbounded run, byte for byte.

usage: lowrank_test.py TESQA_SELECT TESQA_PREDICT"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from reference import (folds_of, genotypes, grid_counts, grid_kernel_from, imputed, mismatch_kernel,
                       shuffle_order, simulate, write_bfile)

SELECT, PREDICT = sys.argv[1:3]
NUMBERS = ("loglik", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se", "cv_cor", "cv_mse")


def read_table(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def read_predictions(path):
    with open(path) as f:
        return np.array([float("nan") if v == "NA" else float(v)
                         for v in (line.split("\t")[2] for line in f.read().splitlines()[1:])])


def value(text):
    return float("nan") if text == "NA" else float(text)


# --------------------------------------------------------------------------
# The dense evaluation of REML on an explicit N x N matrix.

def loglik(K, y, X, delta):
    """-(m log 2 pi + log|V| + log|X'V^-1 X| - log|X'X| + y'P y) / 2 at
    sigma_g2's optimum for delta, V = sigma_g2 (K + delta I)."""
    N, p = X.shape
    m = N - p
    Hi = np.linalg.inv(K + delta * np.eye(N))
    HiX = Hi @ X
    XHX = X.T @ HiX
    P = Hi - HiX @ np.linalg.solve(XHX, HiX.T)
    sg2 = y @ P @ y / m
    ll = -0.5 * (m * math.log(2 * math.pi * sg2) + np.linalg.slogdet(K + delta * np.eye(N))[1]
                 + np.linalg.slogdet(XHX)[1] - np.linalg.slogdet(X.T @ X)[1] + m)
    return ll, sg2, np.linalg.solve(XHX, HiX.T @ y), P


def slope(K, y, X, x):
    """d loglik / d log(delta) = (m y'P^2 y / y'P y - tr P) delta / 2."""
    delta = math.exp(x)
    P = loglik(K, y, X, delta)[3]
    Py = P @ y
    return 0.5 * delta * ((len(y) - X.shape[1]) * (Py @ Py) / (y @ Py) - np.trace(P))


def reml(K, y, X):
    """The largest likelihood over delta / scale in [1e-5, 1e5] (scale the
    mean eigenvalue of K with X projected out): the slope on 201 points,
    each fall through zero bisected to the last bit, the best of those
    (these fixtures have their optimum inside)."""
    N, p = X.shape
    S = np.eye(N) - X @ np.linalg.solve(X.T @ X, X.T)
    scale = np.trace(S @ K @ S) / (N - p)
    xs = math.log(scale) + np.linspace(-5, 5, 201) * math.log(10)
    gs = [slope(K, y, X, x) for x in xs]
    roots = []
    for i in range(len(xs) - 1):
        if gs[i] > 0 >= gs[i + 1]:
            a, b = xs[i], xs[i + 1]
            while True:
                mid = 0.5 * (a + b)
                if mid in (a, b):
                    break
                if slope(K, y, X, mid) > 0:
                    a = mid
                else:
                    b = mid
            roots.append(0.5 * (a + b))
    assert roots, "the fixture's optimum is at an end of delta's range"
    delta = math.exp(max(roots, key=lambda x: loglik(K, y, X, math.exp(x))[0]))
    ll, sg2, coef, _ = loglik(K, y, X, delta)
    H = np.eye(N) - np.ones((N, N)) / N
    v = sg2 * np.trace(H @ K @ H) / N
    return dict(loglik=ll, sigma_g2=sg2, sigma_e2=delta * sg2, delta=delta, pve=v / (v + delta * sg2), b=coef)


def blup(K, y, X, train, everyone):
    f = reml(K[np.ix_(train, train)], y[train], X[train])
    alpha = np.linalg.solve(K[np.ix_(train, train)] + f["delta"] * np.eye(len(train)), y[train] - X[train] @ f["b"])
    return X[everyone] @ f["b"] + K[np.ix_(everyone, train)] @ alpha, f


def nystrom(K, landmarks):
    """C W^+ C', W's eigenvalues at or below 1e-10 of its largest dropped."""
    C = K[:, landmarks]
    w, U = np.linalg.eigh(K[np.ix_(landmarks, landmarks)])
    keep = w > 1e-10 * w.max()
    L = C @ (U[:, keep] / np.sqrt(w[keep]))
    return L @ L.T


def with_diagonal(K, Kt, rows):
    """Kt + d I over `rows` alone, d the mean of K's diagonal less Kt's over
    them (at least 0), and d."""
    d = max(0.0, float(np.mean(np.diag(K)[rows] - np.diag(Kt)[rows])))
    out = Kt.copy()
    out[rows, rows] += d
    return out, d


class LowRank(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        rng = np.random.default_rng(20270101)
        N, n = 260, 600
        G = genotypes(rng, N, n)
        codes = G.copy()
        codes[rng.random(G.shape) < 0.01] = -9
        cls.prefix = os.path.join(d, "pop")
        write_bfile(cls.prefix, [("F%d" % (i // 10), "I%d" % i) for i in range(N)],
                    [(1, "rs%d" % s, s + 1, "A", "G") for s in range(n)], codes)
        cls.codes = imputed(codes)
        cls.counts = grid_counts(cls.codes)
        x = rng.standard_normal(N)
        y = simulate(rng, grid_kernel_from(cls.counts, 0.02), 0.6) + 0.5 * x
        y[rng.choice(N, 20, replace=False)] = np.nan
        x[rng.choice(N, 6, replace=False)] = np.nan
        cls.N, cls.y, cls.x = N, y, x
        cls.ids = ["F%d I%d" % (i // 10, i) for i in range(N)]
        cls.fitted = np.flatnonzero(~np.isnan(y) & ~np.isnan(x))
        cls.complete = np.flatnonzero(~np.isnan(x))
        with open(os.path.join(d, "pheno.txt"), "w") as f:
            f.writelines("F%d I%d %s\n" % (i // 10, i, "NA" if np.isnan(v) else repr(v)) for i, v in enumerate(y))
        with open(os.path.join(d, "covar.txt"), "w") as f:
            f.writelines("F%d I%d %s\n" % (i // 10, i, "NA" if np.isnan(v) else repr(v)) for i, v in enumerate(x))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def select(self, name, *options, check=True):
        d = self.dir.name
        out = os.path.join(d, name)
        run = subprocess.run([SELECT, "--bfile", self.prefix, "--pheno", os.path.join(d, "pheno.txt"), "--covar",
                              os.path.join(d, "covar.txt"), "--out", out, "--predict", out + ".pred", "--quiet",
                              "--threads", "2", *options], capture_output=True, text=True)
        if check:
            self.assertEqual(run.returncode, 0, run.stderr)
            return read_table(out + ".select.tsv"), read_predictions(out + ".pred")
        return run

    def landmark_file(self, name, rows):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.writelines(self.ids[i] + "\n" for i in rows)
        return path

    def test_every_fitted_individual_a_landmark_is_the_dense_fit(self):
        dense, dense_pred = self.select("dense")
        low, low_pred = self.select("all", "--rank", str(len(self.fitted)))
        # The default grid comes from the same pairs, so the betas are the
        # same bits.
        self.assertEqual([r["beta"] for r in low], [r["beta"] for r in dense])
        self.assertEqual([r["chosen"] for r in low], [r["chosen"] for r in dense])
        for a, b in zip(dense, low):
            for name in NUMBERS:
                va, vb = value(a[name]), value(b[name])
                self.assertLessEqual(abs(va - vb), 1e-8 * max(abs(va), 1e-300), (a["beta"], name, va, vb))
            self.assertEqual(a["note"], b["note"])
        self.assertEqual(np.isnan(dense_pred).tolist(), np.isnan(low_pred).tolist())
        ok = ~np.isnan(dense_pred)
        spread = np.abs(dense_pred[ok]).max()
        self.assertLess(np.abs(dense_pred[ok] - low_pred[ok]).max(), 1e-8 * spread)

    def test_fewer_landmarks_against_a_dense_evaluation(self):
        rng = np.random.default_rng(7)
        # Landmarks among everyone, some without a phenotype.
        landmarks = np.sort(rng.choice(self.N, 50, replace=False))
        path = self.landmark_file("landmarks.txt", landmarks)
        X = np.column_stack([np.ones(self.N), np.nan_to_num(self.x)])
        T = self.fitted
        folds = folds_of(len(T), 5, 1)
        # The grid's diagonal differs between individuals (their
        # heterozygous loci); the hypercube's is 1 at every beta.
        kernels = [("snpgrid", (0.01, 0.03), lambda beta: grid_kernel_from(self.counts, beta)),
                   ("hypercube", (0.004, 0.01), lambda beta: mismatch_kernel(self.codes, beta, 2))]
        for kernel, betas, of in kernels:
            table, pred = self.select("nystrom", "--kernel", kernel, "--landmarks", path, "--beta",
                                      ",".join(map(str, betas)))
            for row, beta in zip(table, betas):
                K = of(beta)
                Kt = nystrom(K, landmarks)
                Kd, d = with_diagonal(K, Kt, T)
                # A share of the diagonal large enough to matter.
                self.assertGreater(d, 0.01 * np.mean(np.diag(K)[T]), (kernel, beta))
                want, fit = blup(Kd, self.y, X, T, self.complete)
                for name in ("loglik", "sigma_g2", "sigma_e2", "delta", "pve"):
                    got = value(row[name])
                    self.assertLessEqual(abs(got - fit[name]), 1e-8 * abs(fit[name]),
                                         (kernel, beta, name, got, fit[name]))
                held = np.empty(len(T))
                for k in range(5):
                    train, out = T[folds != k], np.flatnonzero(folds == k)
                    held[out] = blup(with_diagonal(K, Kt, train)[0], self.y, X, train, T[out])[0]
                r = np.corrcoef(held, self.y[T])[0, 1]
                self.assertLessEqual(abs(value(row["cv_cor"]) - r), 1e-8, (kernel, beta, row["cv_cor"], r))
                mse = np.mean((held - self.y[T]) ** 2)
                self.assertLessEqual(abs(value(row["cv_mse"]) - mse), 1e-8 * mse, (kernel, beta))
                if row["chosen"] == "1":
                    got = pred[self.complete]
                    self.assertLess(np.abs(got - want).max(), 1e-8 * np.abs(want).max(), (kernel, beta))
                    self.assertTrue(np.isnan(np.delete(pred, self.complete)).all())

    def test_rank_draws_the_documented_landmarks(self):
        m = 40
        order = shuffle_order(len(self.fitted), 1 + 0)
        rows = np.sort(self.fitted[order[:m]])
        path = self.landmark_file("drawn.txt", rows)
        self.select("ranked", "--rank", str(m), "--beta", "0.02", "--folds", "3")
        self.select("listed", "--landmarks", path, "--beta", "0.02", "--folds", "3")
        d = self.dir.name
        for suffix in (".select.tsv", ".pred"):
            with open(os.path.join(d, "ranked" + suffix), "rb") as a, open(os.path.join(d, "listed" + suffix),
                                                                         "rb") as b:
                self.assertEqual(a.read(), b.read(), suffix)

    def test_a_low_rank_model_keeps_its_landmarks(self):
        d = self.dir.name
        landmarks = self.fitted[::5]
        path = self.landmark_file("model_landmarks.txt", landmarks)
        model = os.path.join(d, "low.model")
        _, pred = self.select("modelled", "--landmarks", path, "--beta", "0.02", "--folds", "0", "--save-model",
                              model)
        with open(model) as f:
            lines = f.read().splitlines()
        count = [line for line in lines if line.startswith("individuals\t")]
        self.assertEqual(count, ["individuals\t%d" % len(landmarks)])
        out = os.path.join(d, "applied.pred")
        run = subprocess.run([PREDICT, "--model", model, "--bfile", self.prefix, "--covar",
                              os.path.join(d, "covar.txt"), "--out", out], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        applied = read_predictions(out)
        self.assertEqual(np.isnan(applied).tolist(), np.isnan(pred).tolist())
        # The model's candidates are new individuals: the landmark sum.  The
        # run's fitted individuals have their own d I term on top, d alpha_i
        # with alpha_i = (y_i - landmark sum) / (d + delta).
        K = grid_kernel_from(self.counts, 0.02)
        shift = with_diagonal(K, nystrom(K, landmarks), self.fitted)[1]
        delta = value(read_table(os.path.join(d, "modelled.select.tsv"))[0]["delta"])
        expected = applied.copy()
        share = shift / (shift + delta)
        expected[self.fitted] += share * (self.y[self.fitted] - applied[self.fitted])
        ok = ~np.isnan(pred)
        spread = np.abs(pred[ok]).max()
        others = ok.copy()
        others[self.fitted] = False
        self.assertTrue(others.any())
        self.assertLess(np.abs(applied[others] - pred[others]).max(), 1e-10 * spread)
        self.assertLess(np.abs(expected[ok] - pred[ok]).max(), 1e-8 * spread)

    def test_a_refused_budget_names_a_rank_that_fits(self):
        # Room for the dense counts of these few individuals is tiny; a
        # budget a little above the fixed base still refuses them.
        run = self.select("budget", "--memory", "65", "--beta", "0.02", check=False)
        self.assertNotEqual(run.returncode, 0)
        line = run.stderr.strip().splitlines()[-1]
        self.assertIn("more than the memory budget of 65 MiB", line)
        self.assertIn("--rank ", line)
        rank = int(line.split("--rank ")[1].split()[0])
        self.assertGreaterEqual(rank, 1)
        self.select("budget_rank", "--memory", "65", "--beta", "0.02", "--rank", str(rank))

    def test_refusals(self):
        d = self.dir.name
        unknown = os.path.join(d, "unknown.txt")
        with open(unknown, "w") as f:
            f.write("F0 I0\nF9 nobody\n")
        twice = os.path.join(d, "twice.txt")
        with open(twice, "w") as f:
            f.write("I3\nF0 I3\n")
        cases = [
            (["--rank", "5", "--landmarks", unknown], "give --rank or --landmarks, not both"),
            (["--rank", str(len(self.fitted) + 1)], "is more than the %d fitted individuals" % len(self.fitted)),
            (["--landmarks", unknown], "line 2: 'F9 nobody' is not one of the individuals"),
            (["--landmarks", twice], "line 2: 'F0 I3' is given twice"),
            (["--rank", "0"], "--rank"),
        ]
        for options, message in cases:
            run = self.select("refused", "--beta", "0.02", *options, check=False)
            self.assertNotEqual(run.returncode, 0, options)
            self.assertIn(message, run.stderr, options)
            self.assertFalse(os.path.exists(os.path.join(d, "refused.select.tsv")), options)


class CountWidths(unittest.TestCase):
    """The counts against the landmarks are held in 16 bits below 65,536
    loci and in 32 from there on: at 65,535 and 65,536 loci, with two
    fitted individuals homozygous for opposite alleles at every locus (the
    largest count there can be), the fit with every fitted individual a
    landmark is the dense fit, whose counts are 32 bits always."""

    def test_the_largest_counts_at_either_width(self):
        rng = np.random.default_rng(65536)
        N = 24
        with tempfile.TemporaryDirectory() as d:
            for loci in (65535, 65536):
                codes = rng.integers(0, 3, (N, loci))
                codes[0], codes[1] = 0, 2
                prefix = os.path.join(d, "wide%d" % loci)
                write_bfile(prefix, [("F%d" % i, "I%d" % i) for i in range(N)],
                            [(1, "rs%d" % s, s + 1, "A", "G") for s in range(loci)], codes)
                with open(prefix + ".pheno", "w") as f:
                    f.writelines("F%d I%d %r\n" % (i, i, v) for i, v in enumerate(rng.standard_normal(N)))
                for kernel in ("hypercube", "snpgrid"):
                    runs = []
                    for options in ((), ("--rank", str(N))):
                        out = os.path.join(d, "fit")
                        run = subprocess.run([SELECT, "--bfile", prefix, "--pheno", prefix + ".pheno", "--kernel",
                                              kernel, "--out", out, "--predict", out + ".pred", "--quiet",
                                              "--threads", "2", *options], capture_output=True, text=True)
                        self.assertEqual(run.returncode, 0, run.stderr)
                        runs.append((read_table(out + ".select.tsv"), read_predictions(out + ".pred")))
                    (dense, dense_pred), (low, low_pred) = runs
                    self.assertEqual([r["beta"] for r in low], [r["beta"] for r in dense], (loci, kernel))
                    for a, b in zip(dense, low):
                        for name in ("loglik", "delta", "pve"):
                            va, vb = value(a[name]), value(b[name])
                            self.assertLessEqual(abs(va - vb), 1e-8 * max(abs(va), 1e-300),
                                                 (loci, kernel, a["beta"], name, va, vb))
                    spread = np.abs(dense_pred).max()
                    self.assertLess(np.abs(dense_pred - low_pred).max(), 1e-8 * spread, (loci, kernel))


def peak_run(args, cwd):
    """Exit status, stderr and the peak resident set in KiB of a program run."""
    time = shutil.which("time", path="/usr/bin")
    if time:
        p = subprocess.run([time, "-v", *args], cwd=cwd, capture_output=True, text=True)
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
        err = re.sub(r"(Command exited with non-zero status \d+\n)?\tCommand being timed(.|\n)*", "", p.stderr)
        return p.returncode, err, peak
    probe = ("import resource, subprocess, sys\n"
             "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
             "sys.stderr.write(p.stderr)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
             "sys.exit(p.returncode)\n")
    p = subprocess.run([sys.executable, "-c", probe, *args], cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stderr, int(p.stdout)


class BoundedCount(unittest.TestCase):
    """40000 individuals x 14000 loci on 250 landmarks: the counts against
    the landmarks (114 MiB) and the packed genotypes (134 MiB) are each about
    half of the least budget the fit is let run with, so that the count goes
    in locus chunks beside the counts it is filling, and each row block's
    chunk sums (as large again as the counts, were the block everyone) must
    be taken a block at a time for the run to stay within it."""
    N, LOCI, RANK = 40000, 14000, 250
    # KiB the peak varies by from run to run (thread stacks, allocator
    # arenas); a block of everyone would cost tens of MiB more.
    NOISE = 256

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        rng = np.random.default_rng(20270102)
        cls.prefix = os.path.join(d, "many")
        # Random .bed bytes: every call, missing ones among them, equally likely.
        with open(cls.prefix + ".bed", "wb") as f:
            f.write(bytes([0x6C, 0x1B, 0x01]))
            for first in range(0, cls.LOCI, 2000):
                f.write(rng.integers(0, 256, (min(2000, cls.LOCI - first), cls.N // 4), dtype=np.uint8).tobytes())
        with open(cls.prefix + ".bim", "w") as f:
            f.writelines("1\trs%d\t0\t%d\tA\tG\n" % (s, s + 1) for s in range(cls.LOCI))
        y = rng.standard_normal(cls.N)
        with open(cls.prefix + ".fam", "w") as f:
            f.writelines("F%d I%d 0 0 0 %r\n" % (i, i, v) for i, v in enumerate(y))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_select(self, name, *options):
        folder = os.path.join(self.dir.name, name)
        os.mkdir(folder)
        status, err, peak = peak_run([SELECT, "--bfile", self.prefix, "--out", "fit", "--predict", "fit.pred",
                                      "--rank", str(self.RANK), "--beta", "0.02", "--folds", "0", "--threads", "2",
                                      *options], folder)
        return folder, status, err, peak

    def test_the_count_holds_to_the_least_budget(self):
        _, status, err, _ = self.run_select("refused", "--memory", "1")
        self.assertNotEqual(status, 0)
        need = int(re.search(r"need (\d+) MiB", err).group(1))
        whole, status, err, whole_peak = self.run_select("whole")
        self.assertEqual(status, 0, err)
        tight, status, err, peak = self.run_select("tight", "--memory", str(need))
        self.assertEqual(status, 0, err)
        self.assertLessEqual(peak, need * 1024 + self.NOISE, "peak %d KiB" % peak)
        # The bound is what made the difference.
        self.assertGreater(whole_peak, peak + self.NOISE)
        for name in ("fit.select.tsv", "fit.pred"):
            with open(os.path.join(whole, name), "rb") as a, open(os.path.join(tight, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), name + " differs")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
