"""A model kept by tesqa-select --save-model and applied by tesqa-predict to
a second fileset whose .bim differs from the training one (loci reordered,
some absent, some with their alleles swapped, some with other alleles):
every prediction is, bit for bit, x' b + sum_t K[i, t] w_t computed here
from the model file's own numbers and the kernel of the codes aligned by
this test, the weights are the dense NumPy solution, and a damaged model,
one of another version, and too few matched loci are refused in one line
with nothing written.

usage: model_test.py TESQA_SELECT TESQA_PREDICT LIBTESQA_MATRIX SAMPLE_PREFIX LIBTESQA_SELECT"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from reference import Error, imputed, ptr, simulate, grid_counts, grid_kernel_from, write_bfile

SELECT, PREDICT, MATRIX, SAMPLE, SELECT_LIB = sys.argv[1:6]
SNPGRID = 1
BETA = 6.0

matrix = ctypes.CDLL(MATRIX)
i64, p = ctypes.c_int64, ctypes.c_void_p
matrix.tesqa_matrix_codes_many.argtypes = [p, i64, i64, i64, p, i64, i64, i64, i64, ctypes.c_int32, p, ctypes.c_int,
                                           p, ctypes.c_int, p, i64, p, i64, ctypes.c_int]
selectlib = ctypes.CDLL(SELECT_LIB)


class Selection(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("keep", p), ("nkeep", i64), ("rows", p), ("nrows", i64), ("cols", p),
                ("ncols", i64), ("loci", p), ("nloci", i64)]


class PredictRequest(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("fileset", p), ("codes", p), ("individuals", i64),
                ("individual_stride", i64), ("locus_stride", i64), ("loci", i64), ("missing_code", ctypes.c_int32),
                ("snps", p), ("first", p), ("second", p), ("covariates", p), ("q", i64), ("covar", ctypes.c_char_p),
                ("min_matched", ctypes.c_double), ("predictions", p), ("out", ctypes.c_char_p),
                ("memory", ctypes.c_uint64), ("threads", ctypes.c_int), ("cancel", p), ("message", p),
                ("message_context", p)]


class PredictResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("individuals", i64), ("matched", i64), ("swapped", i64),
                ("absent", i64), ("other_alleles", i64)]


def engine(a, b, modes, beta):
    """K(a, b) from the engine, which its own tests hold to the per-pair
    routine bit for bit; a's missing calls (-9) imputed by modes."""
    a, b = np.ascontiguousarray(a, dtype=np.int32), np.ascontiguousarray(b, dtype=np.int32)
    out = np.empty((a.shape[0], b.shape[0]))
    outs = (ctypes.c_void_p * 1)(out.ctypes.data)
    betas = np.array([beta])
    m = np.ascontiguousarray(modes, dtype=np.uint8)
    status = matrix.tesqa_matrix_codes_many(ptr(a), a.shape[0], a.shape[1], 1, ptr(b), b.shape[0], b.shape[1], 1,
                                            a.shape[1], -9, ptr(m), SNPGRID, ptr(betas), 1, outs, b.shape[0], None, 0,
                                            1)
    assert status == 0, status
    return out


def read_model(path):
    """The model file's numbers, read by the layout of docs/select.md."""
    with open(path) as f:
        lines = f.read().split("\n")
    head = {}
    k = 0
    while not lines[k].startswith("individuals\t"):
        fields = lines[k].split("\t")
        head[fields[0]] = fields[1:]
        k += 1
    T = int(lines[k].split("\t")[1])
    ids = [tuple(line.split("\t")[:2]) for line in lines[k + 1:k + 1 + T]]
    weights = [float(line.split("\t")[2]) for line in lines[k + 1:k + 1 + T]]
    k += 1 + T
    n = int(lines[k].split("\t")[1])
    loci = [line.split("\t") for line in lines[k + 1:k + 1 + n]]
    k += 1 + n
    assert lines[k] == "codes"
    codes = np.array([[int(c) for c in line] for line in lines[k + 1:k + 1 + T]])
    return dict(beta=float(head["beta"][0]), scale=float(head["scale"][0]), delta=float(head["delta"][0]),
                coefficients=[float(b) for b in head["coefficients"]], ids=ids, weights=weights,
                snps=[l[0] for l in loci], first=[l[1] for l in loci], second=[l[2] for l in loci],
                modes=[int(l[3]) for l in loci], codes=codes)


class Model(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        with open(SAMPLE + ".fam") as f:
            cls.ids = [tuple(line.split()[:2]) for line in f if line.strip()]
        with open(SAMPLE + ".bim") as f:
            cls.bim = [line.split() for line in f if line.strip()]
        text = np.loadtxt(SAMPLE + ".txt", dtype=str)
        cls.codes = np.where(text == "NA", "-9", text).astype(int)
        N = len(cls.ids)
        rng = np.random.default_rng(21)
        K = grid_kernel_from(grid_counts(imputed(cls.codes)), BETA)
        cls.x = rng.standard_normal(N)
        cls.y = simulate(rng, K, 0.7) + 0.4 * cls.x
        cls.pheno, cls.covar = os.path.join(d, "trait.txt"), os.path.join(d, "covar.txt")
        with open(cls.pheno, "w") as f:
            f.writelines("%s %s %s\n" % (a, b, "NA" if i in (3, 11) else repr(cls.y[i]))
                         for i, (a, b) in enumerate(cls.ids))
        with open(cls.covar, "w") as f:
            f.writelines("%s %s %r\n" % (a, b, v) for (a, b), v in zip(cls.ids, cls.x))
        cls.model = os.path.join(d, "m.model")
        r = subprocess.run([SELECT, "--bfile", SAMPLE, "--pheno", cls.pheno, "--covar", cls.covar, "--beta",
                            str(BETA), "--folds", "0", "--out", os.path.join(d, "m"), "--predict",
                            os.path.join(d, "m.pred"), "--save-model", cls.model, "--quiet"],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        # The new fileset: other individuals (rows recombined from the
        # sample's), loci in reverse order, ten absent, twenty with their
        # alleles swapped (and the codes with them), five with other alleles.
        n = len(cls.bim)
        M = 25
        new = np.where(rng.random((M, n)) < 0.5, cls.codes[rng.integers(0, N, M)], cls.codes[rng.integers(0, N, M)])
        new[rng.random((M, n)) < 0.02] = -9
        cls.new_codes = new
        cls.absent, cls.swapped, cls.other = set(range(10)), set(range(20, 40)), set(range(50, 55))
        bim, columns = [], []
        for s in reversed(range(n)):
            if s in cls.absent:
                continue
            c, snp, _, pos, a1, a2 = cls.bim[s]
            column = new[:, s]
            if s in cls.swapped:
                a1, a2 = a2, a1
                column = np.where(column == -9, -9, 2 - column)
            elif s in cls.other:
                a2 = "T" if a2 != "T" and a1 != "T" else "CT"
            bim.append((c, snp, int(pos), a1, a2))
            columns.append(column)
        cls.new_ids = [("N", "N%02d" % i) for i in range(M)]
        cls.new = os.path.join(d, "new")
        write_bfile(cls.new, cls.new_ids, bim, np.column_stack(columns))
        cls.new_x = rng.standard_normal(M)
        cls.new_covar = os.path.join(d, "new_covar.txt")
        with open(cls.new_covar, "w") as f:
            f.writelines("%s %s %r\n" % (a, b, v) for (a, b), v in zip(cls.new_ids, cls.new_x))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def predict(self, *args, check=True):
        r = subprocess.run([PREDICT, "--model", self.model] + list(args), capture_output=True, text=True)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_predictions_are_the_direct_computation_on_the_aligned_codes(self):
        out = os.path.join(self.dir, "new.pred")
        r = self.predict("--bfile", self.new, "--covar", self.new_covar, "--out", out)
        self.assertIn("20 of the model's loci have their alleles swapped here (recoded)", r.stderr)
        self.assertIn("10 of the model's 300 loci are absent (first: snp001)", r.stderr)
        self.assertIn("5 of the model's loci have other alleles", r.stderr)
        m = read_model(self.model)
        self.assertEqual(m["snps"], [b[1] for b in self.bim])
        # The codes as the model's loci see them: absent and other alleles
        # missing, imputed like every missing call by the training modes.
        aligned = self.new_codes.copy()
        aligned[:, sorted(self.absent | self.other)] = -9
        K = engine(aligned, m["codes"], m["modes"], m["beta"])
        b = m["coefficients"]
        want = []
        for i in range(len(self.new_ids)):
            fixed = b[0] + b[1] * self.new_x[i]
            g = 0.0
            for t, w in enumerate(m["weights"]):
                g += m["scale"] * K[i, t] * w
            want.append(fixed + g)
        with open(out) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(lines[0], ["FID", "IID", "prediction"])
        self.assertEqual([tuple(line[:2]) for line in lines[1:]], self.new_ids)
        self.assertEqual([float(line[2]) for line in lines[1:]], want)

    def test_the_model_is_the_fit_and_predicts_the_training_set_as_tesqa_select_does(self):
        m = read_model(self.model)
        fitted = [i for i in range(len(self.ids)) if i not in (3, 11)]
        self.assertEqual(m["ids"], [self.ids[i] for i in fitted])
        # The training codes are the sample's, imputed by the modes.
        self.assertTrue((m["codes"] == imputed(self.codes)[fitted]).all())
        K = engine(m["codes"], m["codes"], m["modes"], m["beta"])
        X = np.column_stack([np.ones(len(fitted)), self.x[fitted]])
        y = self.y[fitted]
        A = K + m["delta"] * np.eye(len(fitted))
        Ai = np.linalg.inv(A)
        bhat = np.linalg.solve(X.T @ Ai @ X, X.T @ Ai @ y)
        np.testing.assert_allclose(m["coefficients"], bhat, rtol=1e-8)
        np.testing.assert_allclose(m["weights"], Ai @ (y - X @ bhat), rtol=1e-7, atol=1e-9 * np.abs(m["weights"]).max())
        out = os.path.join(self.dir, "same.pred")
        self.predict("--bfile", SAMPLE, "--covar", self.covar, "--out", out, "--quiet")
        with open(out) as f, open(os.path.join(self.dir, "m.pred")) as g:
            ours, select = [[float(line.split("\t")[2]) for line in list(h)[1:]] for h in (f, g)]
        np.testing.assert_allclose(ours, select, rtol=1e-10)

    def test_refusals_say_why_in_one_line_and_write_nothing(self):
        d = os.path.join(self.dir, "refused")
        os.makedirs(d)
        with open(self.model, "rb") as f:
            good = f.read()

        def model(name, data):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        at = good.index(b"\ncodes\n") + 10
        damaged = good[:at] + (b"1" if good[at:at + 1] != b"1" else b"0") + good[at + 1:]
        cases = [
            ("a byte changed", ["--model", model("damaged", damaged)], "damaged: its checksum does not match"),
            ("another version", ["--model", model("v2", good.replace(b"tesqa-model\t1\n", b"tesqa-model\t2\n", 1))],
             "a model file of version 2; this library reads version 1"),
            ("cut short", ["--model", model("short", good[:len(good) // 2])], "damaged"),
            ("not a model", ["--model", self.pheno], "not a tesqa model file"),
            ("too few loci matched", ["--min-matched", "0.99"], "loci match by SNP ID and alleles, fewer than"),
            ("no covariate for a model with one", [], "the model has 1 covariates, and 0 were given"),
            # Before the genotypes are read: the budget covers what the
            # prediction holds, not only the kernel's run.
            ("a budget too small", ["--covar", self.new_covar, "--memory", "1"],
             "new.fam: 25 individuals, one at a time, need 65 MiB, more than the memory budget of 1 MiB (--memory); "
             "set --memory"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                argv = [PREDICT, "--model", self.model, "--bfile", self.new, "--out", os.path.join(d, "p")]
                if "--min-matched" in args:
                    argv += ["--covar", self.new_covar]
                r = subprocess.run(argv + args, capture_output=True, text=True)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                errors = [line for line in r.stderr.splitlines() if "warning" not in line and "swapped" not in line]
                self.assertEqual(len(errors), 1, r.stderr)
                self.assertEqual(os.listdir(d), [])


class PredictionInBlocks(unittest.TestCase):
    """Candidates are predicted as many at a time as the budget has room
    for: at the least budget a refusal names (room for one at a time),
    the 40 candidates' codes at 20,000 loci (6.4 MB as read and aligned)
    cannot all be held beside the rest, and the predictions are the bytes
    of an unbounded run."""

    def test_a_few_at_a_time_give_the_whole_run(self):
        rng = np.random.default_rng(40)
        N, n, fitted = 90, 20000, 50
        codes = rng.integers(0, 3, (N, n))
        codes[rng.random(codes.shape) < 0.01] = -9
        fam = [("F", "I%d" % i) for i in range(N)]
        with tempfile.TemporaryDirectory() as d:
            prefix = os.path.join(d, "all")
            write_bfile(prefix, fam, [(1, "rs%d" % s, s + 1, "A", "G") for s in range(n)], codes)
            trait, keep = os.path.join(d, "trait.txt"), os.path.join(d, "candidates.txt")
            with open(trait, "w") as f:
                f.writelines("F I%d %s\n" % (i, repr(rng.standard_normal()) if i < fitted else "NA")
                             for i in range(N))
            with open(keep, "w") as f:
                f.writelines("F I%d\n" % i for i in range(fitted, N))
            model = os.path.join(d, "m.model")
            r = subprocess.run([SELECT, "--bfile", prefix, "--pheno", trait, "--folds", "0", "--out",
                                os.path.join(d, "m"), "--save-model", model, "--quiet"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)

            def predict(name, *options):
                out = os.path.join(d, name)
                return subprocess.run([PREDICT, "--model", model, "--bfile", prefix, "--keep", keep, "--out", out,
                                       "--quiet", "--threads", "2", *options], capture_output=True, text=True), out

            r, whole = predict("whole.pred")
            self.assertEqual(r.returncode, 0, r.stderr)
            r, _ = predict("refused.pred", "--memory", "1")
            self.assertNotEqual(r.returncode, 0)
            least = int(re.search(r"40 individuals, one at a time, need (\d+) MiB", r.stderr).group(1))
            with open(whole, "rb") as f:
                want = f.read()
            self.assertEqual(len(want.splitlines()), 1 + N - fitted)
            for budget in (least, least + 1):
                r, out = predict("p%d.pred" % budget, "--memory", str(budget))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertTrue(f.read() == want, "--memory %d" % budget)
            self.host_keeps_its_selection(prefix, model, least, fitted, N, want)

    def host_keeps_its_selection(self, prefix, model, least, fitted, N, want):
        """A host's fileset whose rows (the candidates) and columns differ is
        read a few candidates at a time and given back as it was: the same
        rows, the same columns, and the predictions of the program."""
        error = Error()
        fileset, handle = p(), p()
        self.assertEqual(matrix.tesqa_fileset_open(ctypes.byref(fileset), prefix.encode(), None, None,
                                                   ctypes.byref(error)), 0, error.message)
        self.assertEqual(selectlib.tesqa_model_open(ctypes.byref(handle), model.encode(), ctypes.byref(error)), 0,
                         error.message)
        try:
            rows = np.arange(fitted, N, dtype=np.int64)
            cols = np.arange(0, 7, dtype=np.int64)
            sel = Selection(ctypes.sizeof(Selection))
            matrix.tesqa_selection_init(ctypes.byref(sel))
            sel.rows, sel.nrows, sel.cols, sel.ncols = rows.ctypes.data, rows.size, cols.ctypes.data, cols.size
            self.assertEqual(matrix.tesqa_fileset_select(fileset, ctypes.byref(sel), ctypes.byref(error)), 0,
                             error.message)
            request = PredictRequest(ctypes.sizeof(PredictRequest))
            selectlib.tesqa_predict_request_init(ctypes.byref(request))
            predictions = np.full(rows.size, np.nan)
            request.fileset, request.predictions = fileset, predictions.ctypes.data
            request.memory, request.threads = least << 20, 2
            result = PredictResult()
            result.size = ctypes.sizeof(PredictResult)
            self.assertEqual(selectlib.tesqa_model_predict(handle, ctypes.byref(request), ctypes.byref(result),
                                                           ctypes.byref(error)), 0, error.message)
            self.assertEqual([float(line.split(b"\t")[2]) for line in want.splitlines()[1:]], list(predictions))
            for which, expected in ((2, rows), (3, cols)):  # TESQA_ROWS, TESQA_COLS
                got = np.zeros(matrix.tesqa_fileset_count(fileset, which), dtype=np.int64)
                self.assertEqual(matrix.tesqa_fileset_indices(fileset, which, got.ctypes.data, ctypes.byref(error)),
                                 0, error.message)
                self.assertEqual(list(got), list(expected), "rows" if which == 2 else "columns")
        finally:
            selectlib.tesqa_model_close(handle)
            matrix.tesqa_fileset_close(fileset)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
