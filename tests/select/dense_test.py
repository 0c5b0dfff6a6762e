"""The fits on either LAPACK, in either precision, and several traits over
one decomposition, as a host calls the library (by path, through ctypes)
and as a shell runs tesqa-select.

With an ILP64 LAPACK (64-bit integers) the library is built on it, and the
same sources once more on the 32-bit one (LP64): where both run they must
give the same bits.  They export the same LAPACK names, so each is loaded
in a process of its own.  Single precision is held to a dense evaluation
in double precision; several traits at once to the one-trait calls, bit
for bit, with one decomposition for all of them.

usage: dense_test.py TESQA_SELECT LIBTESQA_SELECT LIBTESQA_SELECT_LP64|- SAMPLE"""
import ctypes
import ctypes.util
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from reference import (Cv, Error, Fit, Request, Result, Row, genotypes, grid_counts, grid_kernel_from, ptr,
                       simulate)

OK, ENONFINITE, ECONSTANT, EASYMMETRIC, ETOOLARGE, ELAPACKINT = 0, -2, -3, -8, -12, -14
DOUBLE, SINGLE = 0, 1
_p, _i64, _int = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int


def load(path):
    lib = ctypes.CDLL(path)
    lib.tesqa_select_fit.argtypes = [_p, _i64, _p, _p, _i64, ctypes.POINTER(Fit), _p]
    lib.tesqa_select_cv.argtypes = [_p, _i64, _p, _p, _i64, _int, ctypes.c_uint64, ctypes.POINTER(Cv), _p]
    lib.tesqa_select_predict.argtypes = [_p, _i64, _p, _p, _p, _i64, _p, ctypes.POINTER(Fit), _p]
    lib.tesqa_select_loglik.argtypes = [_p, _i64, _p, _p, _i64, ctypes.c_double, ctypes.POINTER(ctypes.c_double)]
    lib.tesqa_select_fit_traits.argtypes = [_p, _i64, _p, _int, _p, _i64, _int, _p, _p, _p, ctypes.POINTER(_i64)]
    lib.tesqa_select_cv_traits.argtypes = [_p, _i64, _p, _int, _p, _i64, _int, ctypes.c_uint64, _int, _p, _p, _p,
                                           ctypes.POINTER(_i64)]
    lib.tesqa_select_workspace_at.argtypes = [_i64, _i64, _int, ctypes.POINTER(ctypes.c_uint64)]
    lib.tesqa_select_max_individuals.restype = _i64
    lib.tesqa_select_strerror.restype = ctypes.c_char_p
    return lib


def c64(a):
    return None if a is None else np.ascontiguousarray(a, dtype=np.float64)


def fields(record):
    return [getattr(record, name) for name, _ in record._fields_]


def fit_traits(lib, K, Y, X, precision):
    K, Y, X = c64(K), c64(np.atleast_2d(Y)), c64(X)
    traits, N = Y.shape
    q = 0 if X is None else X.shape[1]
    out, status = (Fit * traits)(), np.zeros(traits, dtype=np.intc)
    b = np.zeros((traits, 1 + q))
    count = _i64(0)
    call = lib.tesqa_select_fit_traits(ptr(K), N, ptr(Y), traits, ptr(X), q, precision, out, ptr(b), ptr(status),
                                       ctypes.byref(count))
    return call, list(out), b, [int(s) for s in status], count.value


def cv_traits(lib, K, Y, X, folds, seed, precision):
    K, Y, X = c64(K), c64(np.atleast_2d(Y)), c64(X)
    traits, N = Y.shape
    q = 0 if X is None else X.shape[1]
    out, status = (Cv * traits)(), np.zeros(traits, dtype=np.intc)
    held = np.zeros((traits, N))
    count = _i64(0)
    call = lib.tesqa_select_cv_traits(ptr(K), N, ptr(Y), traits, ptr(X), q, folds, seed, precision, out, ptr(held),
                                      ptr(status), ctypes.byref(count))
    return call, list(out), held, [int(s) for s in status], count.value


def fixture(seed, N=120, loci=300, beta=5.0):
    """A grid kernel of simulated genotypes, three traits drawn from the
    model and a covariate."""
    rng = np.random.default_rng(seed)
    K = grid_kernel_from(grid_counts(genotypes(rng, N, loci)), beta)
    X = rng.standard_normal((N, 1))
    Y = np.array([simulate(rng, K, h2, X, np.array([0.7])) for h2 in (0.2, 0.5, 0.8)])
    return K, Y, X


def hexes(values):
    return [float(v).hex() for v in np.ravel(np.asarray(values, dtype=np.float64))]


def emit(path):
    """Every number of a few fits, folds and predictions, exactly (hex),
    for the comparison of two builds."""
    lib = load(path)
    record = {"max": lib.tesqa_select_max_individuals()}
    for seed in (3, 11):
        K, Y, X = fixture(seed)
        for precision in (DOUBLE, SINGLE):
            call, out, b, status, _ = fit_traits(lib, K, Y, X, precision)
            record["fit %d %d" % (seed, precision)] = [call, status, [hexes(fields(o)) for o in out], hexes(b)]
            call, out, held, status, _ = cv_traits(lib, K, Y, X, 4, 9, precision)
            record["cv %d %d" % (seed, precision)] = [call, status, [hexes(fields(o)) for o in out], hexes(held)]
        y, phenotyped = c64(Y[0]), np.ones(len(Y[0]), dtype=np.uint8)
        phenotyped[::7] = 0
        prediction, fit = np.zeros(len(y)), Fit()
        status = lib.tesqa_select_predict(ptr(c64(K)), len(y), ptr(y), ptr(phenotyped), ptr(c64(X)), 1,
                                          ptr(prediction), ctypes.byref(fit), None)
        record["predict %d" % seed] = [status, hexes(prediction), hexes(fields(fit))]
    print(json.dumps(record))


def emitted(path):
    r = subprocess.run([sys.executable, __file__, "--emit", path], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    if r.returncode != 0:
        raise AssertionError("%s: %s" % (path, r.stderr))
    return json.loads(r.stdout)


# --------------------------------------------------------------------------
# The dense evaluation, in double precision, from docs/select.md's model.

def dense_loglik(K, y, X, delta):
    """-(m log 2 pi + log|V| + log|X'V^-1X| - log|X'X| + y'P_V y) / 2 at
    V = sigma_g2 (K + delta I), sigma_g2 at its optimum for delta."""
    N = len(y)
    X = np.column_stack([np.ones(N), X])
    m = N - X.shape[1]
    H = K + delta * np.eye(N)
    Hi = np.linalg.inv(H)
    HiX = Hi @ X
    P = Hi - HiX @ np.linalg.solve(X.T @ HiX, HiX.T)
    s = y @ P @ y / m
    return -0.5 * (m * math.log(2 * math.pi) + np.linalg.slogdet(s * H)[1] +
                   np.linalg.slogdet(X.T @ Hi @ X / s)[1] - np.linalg.slogdet(X.T @ X)[1] + m)


class Builds(unittest.TestCase):
    """The ILP64 build and its LP64 twin."""

    def setUp(self):
        if LP64 == "-":
            self.skipTest("no ILP64 LAPACK in this build (Debian: libopenblas64-dev): one build, nothing to compare")

    def test_both_lapacks_give_the_same_bits(self):
        wide, narrow = emitted(SELECT), emitted(LP64)
        self.assertGreater(wide.pop("max"), 32000)
        self.assertEqual(narrow.pop("max"), 32000)
        self.assertEqual(sorted(wide), sorted(narrow))
        for key in wide:
            self.assertEqual(wide[key], narrow[key], key)
            self.assertEqual(wide[key][0], OK, key)

    def test_the_32_bit_build_keeps_its_limit(self):
        lib = load(LP64)
        # Refused on its size alone, before K is read: a short buffer serves.
        K, y, fit = np.zeros(4), np.zeros(32001), Fit()
        self.assertEqual(lib.tesqa_select_fit(ptr(K), 32001, ptr(y), None, 0, ctypes.byref(fit), None), ETOOLARGE)
        self.assertEqual(lib.tesqa_select_strerror(ETOOLARGE).decode(),
                         "more individuals than one decomposition can take (32000)")

    def test_the_program_writes_the_same_bytes_on_either(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The program finds a libtesqa_select.so on LD_LIBRARY_PATH before
            # its own: there, the LP64 twin.
            narrow = os.path.join(tmp, "lp64")
            os.mkdir(narrow)
            shutil.copy(LP64, os.path.join(narrow, "libtesqa_select.so"))
            pheno = os.path.join(tmp, "trait.txt")
            rng = np.random.default_rng(5)
            with open(SAMPLE + ".fam") as f, open(pheno, "w") as out:
                for line in f:
                    fid, iid = line.split()[:2]
                    out.write("%s %s %r\n" % (fid, iid, rng.standard_normal()))
            files = {}
            for build, env in (("ilp64", {}), ("lp64", {"LD_LIBRARY_PATH": narrow})):
                for precision in ("double", "single"):
                    prefix = os.path.join(tmp, build + "." + precision)
                    r = subprocess.run([PROGRAM, "--bfile", SAMPLE, "--pheno", pheno, "--precision", precision,
                                        "--grid", "6", "--out", prefix, "--predict", prefix + ".pred"],
                                       capture_output=True, text=True, env=dict(os.environ, **env))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    for suffix in (".select.tsv", ".pred"):
                        with open(prefix + suffix, "rb") as f:
                            files[build, precision, suffix] = f.read()
                    files[build, precision, "stderr"] = r.stderr
            for key in [k for k in files if k[0] == "ilp64"]:
                self.assertEqual(files[key], files[("lp64",) + key[1:]], key)
            self.assertNotEqual(files["ilp64", "double", ".pred"], files["ilp64", "single", ".pred"])


    def test_a_32_bit_lapack_loaded_first_is_refused_not_used(self):
        # Both builds of OpenBLAS name their routines alike: one that the host
        # loaded first would take the 64-bit library's calls and read half of
        # every integer.
        narrow = ctypes.util.find_library("openblas")
        if not narrow:
            self.skipTest("no 32-bit OpenBLAS to load first (Debian: libopenblas-dev)")
        probe = ("import ctypes, sys\n"
                 "ctypes.CDLL(%r, mode=ctypes.RTLD_GLOBAL)\n"
                 "lib = ctypes.CDLL(%r)\n"
                 "lib.tesqa_select_strerror.restype = ctypes.c_char_p\n"
                 "K, y = (ctypes.c_double * 9)(2, 1, 0, 1, 2, 1, 0, 1, 2), (ctypes.c_double * 3)(1, 2, 4)\n"
                 "status = lib.tesqa_select_fit(K, ctypes.c_int64(3), y, None, ctypes.c_int64(0), "
                 "(ctypes.c_double * 64)(), None)\n"
                 "print(status, lib.tesqa_select_strerror(status).decode())\n") % (narrow, SELECT)
        r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        status, message = r.stdout.split(" ", 1)
        self.assertEqual(int(status), ELAPACKINT)
        self.assertIn("takes other integers than the one libtesqa_select was built for", message)
        r = subprocess.run([PROGRAM, "--bfile", SAMPLE, "--pheno", SAMPLE + ".fam", "--mpheno", "4", "--out",
                            os.path.join(tempfile.gettempdir(), "never")],
                           capture_output=True, text=True, env=dict(os.environ, LD_PRELOAD=narrow))
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("takes other integers", r.stderr)


class SinglePrecision(unittest.TestCase):
    """The decomposition in single precision, against the dense double
    evaluation."""

    @classmethod
    def setUpClass(cls):
        cls.lib = load(SELECT)

    def test_the_fit_is_the_dense_optimum_to_single_precision(self):
        for seed in (3, 11, 19):
            K, Y, X = fixture(seed, N=160)
            call, single, _, status, _ = fit_traits(self.lib, K, Y, X, SINGLE)
            self.assertEqual((call, status), (OK, [OK] * 3))
            call, double, _, status, _ = fit_traits(self.lib, K, Y, X, DOUBLE)
            for t in range(3):
                s, d = single[t], double[t]
                # Its log-likelihood is the dense one at its own delta, and that
                # delta all but as good as the double fit's.
                at_own = dense_loglik(K, Y[t], X, s.delta)
                self.assertLess(abs(s.loglik - at_own), 1e-5 * abs(at_own), (seed, t))
                self.assertLess(dense_loglik(K, Y[t], X, d.delta) - at_own, 1e-5 * abs(at_own), (seed, t))
                self.assertLess(abs(s.pve - d.pve), 1e-3, (seed, t))

    def test_a_kernel_of_low_rank_is_not_refused_for_its_rounding(self):
        # A relationship matrix of fewer loci than individuals: zero
        # eigenvalues, which single precision puts at about -1e-8 of the
        # largest (double precision at -1e-16), neither of them negative in
        # truth.
        rng = np.random.default_rng(5)
        G = genotypes(rng, 150, 40).astype(float)
        G -= G.mean(axis=0)
        K = G @ G.T / 40
        y = simulate(rng, K, 0.6)
        results = {}
        for precision in (DOUBLE, SINGLE):
            call, out, _, status, _ = fit_traits(self.lib, K, y, None, precision)
            self.assertEqual((call, status), (OK, [OK]), precision)
            results[precision] = out[0]
        at_own = dense_loglik(K, y, np.zeros((150, 0)), results[SINGLE].delta)
        self.assertLess(abs(results[SINGLE].loglik - at_own), 1e-5 * abs(at_own))
        self.assertLess(abs(results[SINGLE].pve - results[DOUBLE].pve), 1e-3)

    def test_single_precision_takes_about_half_the_memory(self):
        def bytes_at(N, precision):
            out = ctypes.c_uint64()
            self.assertEqual(self.lib.tesqa_select_workspace_at(N, 2, precision, ctypes.byref(out)), OK)
            return out.value
        # The n^2 terms: 3 n^2 elements, doubles or floats.
        for precision, element in ((DOUBLE, 8), (SINGLE, 4)):
            a, b, c = (bytes_at(N, precision) for N in (10000, 20000, 30000))
            self.assertEqual((c - b) - (b - a), 2 * 3 * element * 10000 ** 2)
        ws = ctypes.c_uint64()
        self.lib.tesqa_select_workspace.argtypes = [_i64, _i64, ctypes.POINTER(ctypes.c_uint64)]
        self.lib.tesqa_select_workspace(20000, 2, ctypes.byref(ws))
        self.assertEqual(ws.value, bytes_at(20000, DOUBLE))

    def test_the_program_refuses_what_it_cannot_do(self):
        r = subprocess.run([PROGRAM, "--bfile", SAMPLE, "--out", "unused", "--precision", "half"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--precision: 'half' is not double or single", r.stderr)


class Traits(unittest.TestCase):
    """Several traits over one kernel: each as alone, bit for bit, and one
    decomposition for all."""

    @classmethod
    def setUpClass(cls):
        cls.lib = load(SELECT)

    def alone(self, K, y, X):
        out, b = Fit(), np.zeros(2)
        status = self.lib.tesqa_select_fit(ptr(c64(K)), len(y), ptr(c64(y)), ptr(c64(X)), 1, ctypes.byref(out), ptr(b))
        return status, out, b

    def test_each_trait_is_its_fit_alone(self):
        K, Y, X = fixture(7)
        # Beside the three fitted traits: one constant, one with a NaN.
        Y = np.vstack([Y, np.full(Y.shape[1], 2.5), np.where(np.arange(Y.shape[1]) == 9, np.nan, Y[0])])
        call, out, b, status, count = fit_traits(self.lib, K, Y, X, DOUBLE)
        self.assertEqual(call, OK)
        self.assertEqual(count, 1)
        self.assertEqual(status, [OK, OK, OK, ECONSTANT, ENONFINITE])
        for t in range(len(Y)):
            s, o, c = self.alone(K, Y[t], X)
            self.assertEqual(status[t], s)
            if s == OK:
                self.assertEqual(hexes(fields(out[t])), hexes(fields(o)), t)
                self.assertEqual(hexes(b[t]), hexes(c), t)

    def test_a_fault_of_the_kernel_is_every_trait_s(self):
        K, Y, X = fixture(7)
        K[3, 5] += 1e-3
        call, _, _, status, count = fit_traits(self.lib, K, Y, X, DOUBLE)
        self.assertEqual((call, status, count), (OK, [EASYMMETRIC] * 3, 0))

    def test_each_trait_is_its_cross_validation_alone(self):
        K, Y, X = fixture(13)
        for folds in (2, 5):
            call, out, held, status, count = cv_traits(self.lib, K, Y, X, folds, 4, DOUBLE)
            self.assertEqual((call, status, count), (OK, [OK] * 3, folds))
            for t in range(3):
                o, h = Cv(), np.zeros(Y.shape[1])
                s = self.lib.tesqa_select_cv(ptr(c64(K)), Y.shape[1], ptr(c64(Y[t])), ptr(c64(X)), 1, folds, 4,
                                             ctypes.byref(o), ptr(h))
                self.assertEqual(s, OK)
                self.assertEqual(hexes(fields(out[t])[:2]), hexes(fields(o)[:2]), (folds, t))
                self.assertEqual(fields(out[t])[2:], fields(o)[2:], (folds, t))
                self.assertEqual(hexes(held[t]), hexes(h), (folds, t))


class ProgramTraits(unittest.TestCase):
    """tesqa-select with several traits: each trait's files are those of
    its run alone, byte for byte, named by PLINK's habit."""

    def run_program(self, *args):
        r = subprocess.run([PROGRAM, "--bfile", SAMPLE, "--quiet", "--grid", "5"] + list(args), capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_several_traits_write_what_each_alone_writes(self):
        rng = np.random.default_rng(8)
        with open(SAMPLE + ".fam") as f:
            ids = [line.split()[:2] for line in f if line.strip()]
        with tempfile.TemporaryDirectory() as tmp:
            values = rng.standard_normal((len(ids), 3))
            values[[2, 9], 1] = np.nan  # the second trait fits other individuals
            for header, name in ((True, "named.txt"), (False, "plain.txt")):
                with open(os.path.join(tmp, name), "w") as f:
                    if header:
                        f.write("FID IID a b c\n")
                    for (fid, iid), row in zip(ids, values):
                        f.write("%s %s %s\n" % (fid, iid, " ".join("NA" if np.isnan(v) else repr(v) for v in row)))
            named, plain = os.path.join(tmp, "named.txt"), os.path.join(tmp, "plain.txt")
            alone = {}
            for c in (1, 2, 3):
                out = os.path.join(tmp, "alone%d" % c)
                self.run_program("--pheno", named, "--mpheno", str(c), "--out", out, "--predict", out + ".pred.txt")
                alone[c] = (self.read(out + ".select.tsv"), self.read(out + ".pred.txt"))
            cases = [(["--pheno", named, "--mpheno", "1,3"], {1: "a", 3: "c"}),
                     (["--pheno", named, "--pheno-name", "c,b"], {3: "c", 2: "b"}),
                     (["--pheno", named, "--all-pheno"], {1: "a", 2: "b", 3: "c"}),
                     (["--pheno", plain, "--all-pheno"], {1: "P1", 2: "P2", 3: "P3"}),
                     (["--pheno", plain, "--mpheno", "3,2"], {3: "P3", 2: "P2"})]
            for k, (args, names) in enumerate(cases):
                out = os.path.join(tmp, "run%d" % k)
                self.run_program(*args, "--out", out, "--predict", os.path.join(tmp, "p%d.pred.txt" % k))
                written = sorted(n for n in os.listdir(tmp) if n.startswith("run%d." % k) or n.startswith("p%d." % k))
                want = sorted(["run%d.%s.select.tsv" % (k, n) for n in names.values()] +
                              ["p%d.pred.%s.txt" % (k, n) for n in names.values()])
                self.assertEqual(written, want, args)
                for c, n in names.items():
                    got = (self.read(os.path.join(tmp, "run%d.%s.select.tsv" % (k, n))),
                           self.read(os.path.join(tmp, "p%d.pred.%s.txt" % (k, n))))
                    self.assertEqual(got, alone[c], (args, n))


def _newer(base, added):
    """base with the fields of this layout it lacks, at its end."""
    have = {name for name, _ in base._fields_}
    return type(base.__name__ + "2", (base,), {"_fields_": [f for f in added if f[0] not in have]})


Request2 = _newer(Request, [("precision", ctypes.c_int)])
Result2 = _newer(Result, [("rank", ctypes.c_int64), ("decompositions", ctypes.c_int64)])


class Runs(unittest.TestCase):
    """tesqa_select_run_traits: several traits of the same genotypes in one
    run, against a run of each alone."""

    @classmethod
    def setUpClass(cls):
        cls.lib = load(SELECT)
        cls.lib.tesqa_select_request_init.argtypes = [ctypes.POINTER(Request2)]
        cls.lib.tesqa_select_run.argtypes = [ctypes.POINTER(Request2), ctypes.POINTER(Result2), ctypes.POINTER(Error)]
        cls.lib.tesqa_select_run_traits.argtypes = [ctypes.POINTER(Request2), ctypes.c_int, ctypes.POINTER(Result2),
                                                    ctypes.POINTER(Error)]
        rng = np.random.default_rng(21)
        cls.N = 70
        cls.codes = np.ascontiguousarray(genotypes(rng, cls.N, 250).astype(np.int32))
        K = grid_kernel_from(grid_counts(cls.codes), 6.0)
        cls.X = np.ascontiguousarray(rng.standard_normal((cls.N, 1)))
        cls.traits = [simulate(rng, K, h2, cls.X, np.array([0.3])) for h2 in (0.3, 0.7, 0.5)]
        # The third with phenotypes missing: other fitted individuals, its own decompositions.
        cls.traits[2][[3, 10, 44]] = np.nan
        cls.traits = [np.ascontiguousarray(y) for y in cls.traits]

    def request(self, y, precision, **fields):
        r = Request2()
        self.lib.tesqa_select_request_init(ctypes.byref(r))
        r.codes, r.individuals, r.individual_stride, r.locus_stride = ptr(self.codes), self.N, self.codes.shape[1], 1
        r.loci = self.codes.shape[1]
        r.phenotype, r.covariates, r.q, r.precision = ptr(y), ptr(self.X), 1, precision
        table, predictions = (Row * 40)(), np.zeros(self.N)
        r.table, r.table_rows, r.predictions = table, 40, ptr(predictions)
        for name, value in fields.items():
            setattr(r, name, value)
        return r, table, predictions

    def rows(self, table, result):
        return [hexes([getattr(table[k], name) for name, kind in Row._fields_ if kind is ctypes.c_double]) +
                [getattr(table[k], name) for name in ("boundary", "chosen", "fit_status", "cv_status", "in_interval",
                                                      "added")] + [table[k].note]
                for k in range(result.nbetas)]

    def summary(self, result):
        return [hexes([getattr(result, n)]) if kind is ctypes.c_double else getattr(result, n)
                for n, kind in Result._fields_ + Result2._fields_ if n != "decompositions"]

    def test_each_trait_is_its_run_alone_with_the_decompositions_shared(self):
        betas = np.array([2.0, 4.0, 7.0, 11.0])
        cases = [("the default grid", {}), ("given betas", dict(betas=ptr(betas), nbetas=4))]
        for (name, fields), precision in [(c, p) for c in cases for p in (DOUBLE, SINGLE)]:
            alone = []
            for y in self.traits:
                r, table, predictions = self.request(y, precision, **fields)
                result, error = Result2(), Error()
                result.size = ctypes.sizeof(Result2)
                status = self.lib.tesqa_select_run(ctypes.byref(r), ctypes.byref(result), ctypes.byref(error))
                self.assertEqual(status, 0, error.message)
                alone.append((self.rows(table, result), hexes(predictions), self.summary(result),
                              result.decompositions))
            requests = (Request2 * 3)()
            keep = []
            for k, y in enumerate(self.traits):
                requests[k], table, predictions = self.request(y, precision, **fields)
                keep.append((table, predictions))
            results, error = (Result2 * 3)(), Error()
            for result in results:
                result.size = ctypes.sizeof(Result2)
            status = self.lib.tesqa_select_run_traits(requests, 3, results, ctypes.byref(error))
            self.assertEqual(status, 0, error.message)
            for k in range(3):
                got = (self.rows(keep[k][0], results[k]), hexes(keep[k][1]), self.summary(results[k]))
                self.assertEqual(got, alone[k][:3], (name, precision, k))
            counts = [results[k].decompositions for k in range(3)]
            # The first two share every beta's fit and folds; the third, of
            # other individuals, has its own.
            self.assertEqual(counts[0], alone[0][3], (name, precision))
            self.assertEqual(counts[2], alone[2][3], (name, precision))
            if fields:
                self.assertEqual(alone[0][3], 4 * (1 + 5))
                self.assertEqual(counts[1], 0)
            else:
                self.assertLess(counts[1], alone[1][3])

    def test_settings_that_differ_are_refused(self):
        first, _, _ = self.request(self.traits[0], DOUBLE)
        for field, value, words in (("folds", 3, "share the genotypes"), ("precision", SINGLE, "share the genotypes"),
                                    ("rank", 10, "not a low-rank one")):
            requests = (Request2 * 2)()
            requests[0] = first
            requests[1], _, _ = self.request(self.traits[1], DOUBLE)
            setattr(requests[1], field, value)
            if field == "rank":
                requests[0].rank = 10
            error = Error()
            self.assertEqual(self.lib.tesqa_select_run_traits(requests, 2, None, ctypes.byref(error)), -8, field)
            self.assertIn(words, error.message.decode(), field)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--emit":
        emit(sys.argv[2])
        sys.exit(0)
    PROGRAM, SELECT, LP64, SAMPLE = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
