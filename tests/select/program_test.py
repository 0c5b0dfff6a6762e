"""tesqa-select from the outside, on the bundled sample with a simulated
trait: each row of its table is the library's fit to the engine's imputed
kernel of the phenotyped individuals, its predictions are the library's,
and bad input is refused in one line naming the place, with no output
left behind.

usage: program_test.py TESQA_SELECT LIBTESQA_SELECT LIBTESQA_MATRIX SAMPLE_PREFIX

The two libraries "-" skip the comparisons with them (a sanitizer build
cannot be loaded into an uninstrumented Python); the refusals run in
every build."""
import ctypes
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy as np

from reference import Cv, Fit, grid_counts, grid_kernel_from, imputed, ptr, simulate

PROGRAM, SELECT, MATRIX, SAMPLE = sys.argv[1:5]
SNPGRID = 1


def read_ids(prefix):
    with open(prefix + ".fam") as f:
        return [tuple(line.split()[:2]) for line in f if line.strip()]


def engine_kernel(matrix, prefix, N, n, beta):
    """The grid kernel with missing calls imputed, from the engine."""
    with open(prefix + ".bed", "rb") as f:
        bed = np.frombuffer(f.read(), dtype=np.uint8).copy()
    modes = np.empty(n, dtype=np.uint8)
    i64, p = ctypes.c_int64, ctypes.c_void_p
    matrix.tesqa_bed_modes.argtypes = [p, i64, i64, i64, p, i64, p, ctypes.c_int]
    matrix.tesqa_matrix_bed_imputed.argtypes = [p, i64, i64, i64, p, ctypes.c_int, ctypes.c_double, p, i64, p, i64,
                                                p, i64, ctypes.c_int]
    assert matrix.tesqa_bed_modes(ptr(bed), bed.size, N, n, None, 0, ptr(modes), 1) == 0
    K = np.empty((N, N))
    assert matrix.tesqa_matrix_bed_imputed(ptr(bed), bed.size, N, n, ptr(modes), SNPGRID, beta, None, N, None, N,
                                           ptr(K), N, 1) == 0
    return K


def read_table(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    return header, rows


def value(text):
    return float("nan") if text == "NA" else float(text)


class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.ids = read_ids(SAMPLE)
        cls.N = len(cls.ids)
        with open(SAMPLE + ".bim") as f:
            cls.n = sum(1 for line in f if line.strip())
        rng = np.random.default_rng(13)
        # A trait drawn from the model itself at beta = 6, 80% of it genetic.
        codes = np.loadtxt(SAMPLE + ".txt", dtype=str)
        codes = imputed(np.where(codes == "NA", "-9", codes).astype(int))
        K = grid_kernel_from(grid_counts(codes), 6.0)
        cls.covariate = rng.standard_normal(cls.N)
        cls.y = simulate(rng, K, 0.8) + 0.5 * cls.covariate
        cls.missing = {4, 17, 30}
        cls.pheno = os.path.join(cls.dir, "trait.txt")
        with open(cls.pheno, "w") as f:
            f.write("FID IID trait\n")
            for i, (fid, iid) in enumerate(cls.ids):
                f.write("%s %s %s\n" % (fid, iid, ("NA", "-9")[i % 2] if i in cls.missing else repr(cls.y[i])))
        cls.covar = os.path.join(cls.dir, "covar.txt")
        with open(cls.covar, "w") as f:
            for i, (fid, iid) in enumerate(cls.ids):
                f.write("%s\t%s\t%r\n" % (fid, iid, cls.covariate[i]))
        cls.select = ctypes.CDLL(SELECT) if SELECT != "-" else None
        cls.matrix = ctypes.CDLL(MATRIX) if MATRIX != "-" else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_program(self, *args, check=True):
        r = subprocess.run([PROGRAM, "--bfile", SAMPLE, "--quiet"] + list(args), capture_output=True, text=True)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_table_and_predictions_are_the_library_fits_of_the_engine_kernel(self):
        out = os.path.join(self.dir, "run")
        pred = os.path.join(self.dir, "run.pred")
        self.run_program("--pheno", self.pheno, "--covar", self.covar, "--folds", "4", "--seed", "7",
                         "--out", out, "--predict", pred)
        header, rows = read_table(out + ".select.tsv")
        self.assertEqual(header, ["beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se",
                                  "cv_cor", "cv_mse", "chosen", "note", "in_interval"])
        # The default grid, and any betas added past the end where the best lay.
        self.assertGreaterEqual(len(rows), 12)
        betas = np.array([float(r[0]) for r in rows])
        # Log-spaced, the betas added with the grid's own step.
        np.testing.assert_allclose(np.diff(np.log(betas)), np.log(betas[1] / betas[0]), rtol=1e-6)
        logliks = np.array([value(r[1]) for r in rows])
        self.assertEqual([r[10] for r in rows].count("1"), 1)
        chosen = [r[10] for r in rows].index("1")
        self.assertEqual(chosen, int(np.nanargmax(logliks)))
        np.testing.assert_allclose([value(r[2]) for r in rows], np.nanmax(logliks) - logliks, atol=1e-8)
        if self.select is None:
            self.skipTest("no libraries to compare with")
        fitted = np.array([i not in self.missing for i in range(self.N)])
        train = np.flatnonzero(fitted)
        X = np.ascontiguousarray(self.covariate[train])
        yT = np.ascontiguousarray(self.y[train])
        i64 = ctypes.c_int64
        self.select.tesqa_select_fit.argtypes = [ctypes.c_void_p, i64, ctypes.c_void_p, ctypes.c_void_p, i64,
                                                 ctypes.POINTER(Fit), ctypes.c_void_p]
        self.select.tesqa_select_cv.argtypes = [ctypes.c_void_p, i64, ctypes.c_void_p, ctypes.c_void_p, i64,
                                                ctypes.c_int, ctypes.c_uint64, ctypes.POINTER(Cv), ctypes.c_void_p]
        for r in rows:
            beta = float(r[0])
            K = np.ascontiguousarray(engine_kernel(self.matrix, SAMPLE, self.N, self.n, beta)[np.ix_(train, train)])
            f, cv = Fit(), Cv()
            self.assertEqual(self.select.tesqa_select_fit(ptr(K), len(train), ptr(yT), ptr(X), 1, ctypes.byref(f),
                                                          None), 0)
            self.assertEqual(self.select.tesqa_select_cv(ptr(K), len(train), ptr(yT), ptr(X), 1, 4, 7,
                                                         ctypes.byref(cv), None), 0)
            want = [f.loglik, f.sigma_g2, f.sigma_e2, f.delta, f.pve, f.pve_se, cv.correlation, cv.mse]
            got = [value(r[k]) for k in (1, 3, 4, 5, 6, 7, 8, 9)]
            np.testing.assert_allclose(got, want, rtol=5e-10)
            self.assertEqual(r[11] == "ok", f.boundary == 0)
        with open(pred) as f:
            lines = [line.split() for line in f]
        self.assertEqual(lines[0], ["FID", "IID", "prediction"])
        self.assertEqual([tuple(line[:2]) for line in lines[1:]], self.ids)
        beta = float(rows[chosen][0])
        K = engine_kernel(self.matrix, SAMPLE, self.N, self.n, beta)
        self.select.tesqa_select_predict.argtypes = [ctypes.c_void_p, i64, ctypes.c_void_p, ctypes.c_void_p,
                                                     ctypes.c_void_p, i64, ctypes.c_void_p, ctypes.c_void_p,
                                                     ctypes.c_void_p]
        y = np.where(fitted, self.y, np.nan)
        mask = fitted.astype(np.uint8)
        want = np.empty(self.N)
        cov = np.ascontiguousarray(self.covariate)
        self.assertEqual(self.select.tesqa_select_predict(ptr(K), self.N, ptr(y), ptr(mask), ptr(cov), 1,
                                                          ptr(want), None, None), 0)
        np.testing.assert_array_equal([float(line[2]) for line in lines[1:]], want)

    def test_python_gives_the_program_s_table(self):
        if self.select is None:
            self.skipTest("no libraries to load the package with")
        os.environ["TESQA_MATRIX_LIBRARY"] = MATRIX
        os.environ["TESQA_SELECT_LIBRARY"] = SELECT
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python"))
        try:
            from tesqa.select import select_beta
        except ImportError as e:
            self.skipTest("the Python package is not importable here: %s" % e)
        out = os.path.join(self.dir, "same")
        self.run_program("--pheno", self.pheno, "--covar", self.covar, "--out", out)
        header, rows = read_table(out + ".select.tsv")
        y = np.array([np.nan if i in self.missing else self.y[i] for i in range(self.N)])
        table, beta = select_beta(SAMPLE, y, covariates=self.covariate, threads=1)
        self.assertEqual([float(r[0]) for r in rows], list(table["beta"]))
        for k, name in enumerate(header[:10]):
            np.testing.assert_allclose([value(r[k]) for r in rows], table[name], rtol=5e-10, err_msg=name)
        self.assertEqual([int(r[10]) for r in rows], list(table["chosen"]))
        self.assertEqual([r[11] for r in rows], list(table["note"]))

    def test_given_betas_and_the_choice_by_cross_validation(self):
        out = os.path.join(self.dir, "cv")
        # At beta = 60 every grid-kernel entry is exactly 1: that row says so.
        self.run_program("--pheno", self.pheno, "--beta", "3,5.5,9,60", "--choose", "cv", "--out", out)
        header, rows = read_table(out + ".select.tsv")
        self.assertEqual([float(r[0]) for r in rows], [3.0, 5.5, 9.0, 60.0])
        cors = [value(r[8]) for r in rows]
        self.assertEqual([r[10] for r in rows].index("1"), int(np.nanargmax(cors)))
        self.assertEqual(rows[3][1:10], ["NA"] * 9)
        self.assertIn("no positive eigenvalue beyond its first", rows[3][11])

    def test_keep_and_extract_are_plink_s_own_cut(self):
        plink = os.environ.get("TESQA_PLINK") or shutil.which("plink1.9")
        if not plink:
            self.skipTest("plink1.9 not found (set TESQA_PLINK)")
        with open(SAMPLE + ".bim") as f:
            snps = [line.split()[1] for line in f if line.strip()]
        rows = [i for i in range(self.N) if i % 3 != 1]
        keep, extract = os.path.join(self.dir, "keep.txt"), os.path.join(self.dir, "extract.txt")
        with open(keep, "w") as f:
            f.writelines("%s %s\n" % self.ids[i] for i in rows)
        with open(extract, "w") as f:
            f.writelines(snp + "\n" for s, snp in enumerate(snps) if s % 4 != 2)
        cut = os.path.join(self.dir, "cut")
        # PLINK's own allele order would swap codes 0 and 2 at some loci,
        # and the imputation's tie between them goes to the smaller code.
        r = subprocess.run([plink, "--bfile", SAMPLE, "--keep", keep, "--extract", extract, "--make-bed",
                            "--allow-no-sex", "--keep-allele-order", "--out", cut], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        outputs = []
        for name, args in (("selected", ["--keep", keep, "--extract", extract]), ("cut", ["--bfile", cut])):
            out = os.path.join(self.dir, name)
            self.run_program("--pheno", self.pheno, *args, "--out", out, "--predict", out + ".pred")
            with open(out + ".select.tsv", "rb") as f, open(out + ".pred", "rb") as g:
                outputs.append((f.read(), g.read()))
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0][1].count(b"\n"), 1 + len(rows))

    def test_a_column_of_the_phenotype_file_by_plink_s_conventions(self):
        # The trait as the second value of a file with a header: by number
        # (--mpheno) and by name (--pheno-name), the same bytes as alone.
        wide = os.path.join(self.dir, "wide.txt")
        with open(wide, "w") as f:
            f.write("FID IID other trait\n")
            for i, (fid, iid) in enumerate(self.ids):
                f.write("%s %s %r %s\n" % (fid, iid, float(i), "NA" if i in self.missing else repr(self.y[i])))
        tables = []
        for name, args in (("alone", ["--pheno", self.pheno]), ("mpheno", ["--pheno", wide, "--mpheno", "2"]),
                           ("name", ["--pheno", wide, "--pheno-name", "trait"])):
            out = os.path.join(self.dir, "column-" + name)
            self.run_program(*args, "--beta", "4,6", "--folds", "0", "--out", out, "--predict", out + ".pred")
            with open(out + ".select.tsv", "rb") as f, open(out + ".pred", "rb") as g:
                tables.append((f.read(), g.read()))
        self.assertEqual(tables[0], tables[1])
        self.assertEqual(tables[0], tables[2])
        for args, message in ((["--pheno", wide, "--pheno-name", "height"], "no column named height in its header"),
                              (["--pheno", self.pheno, "--pheno-name", "x"], "no column named x"),
                              (["--pheno", wide, "--mpheno", "3"], "2 values, expected 3"),
                              (["--mpheno", "2"], "choose a column of a --pheno file")):
            with self.subTest(args[-1]):
                r = self.run_program(*args, "--out", os.path.join(self.dir, "never"), check=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def test_an_individual_without_a_covariate_is_predicted_na(self):
        covar = os.path.join(self.dir, "gaps.txt")
        with open(covar, "w") as f:
            f.write("#FID IID age\n")
            for i, (fid, iid) in enumerate(self.ids):
                if i != 8:  # no line at all
                    f.write("%s %s %s\n" % (fid, iid, "NA" if i == 9 else repr(self.covariate[i])))
        out, pred = os.path.join(self.dir, "gaps"), os.path.join(self.dir, "gaps.pred")
        self.run_program("--pheno", self.pheno, "--covar", covar, "--beta", "6", "--folds", "0", "--out", out,
                         "--predict", pred)
        with open(pred) as f:
            values = [line.split()[2] for line in f][1:]
        self.assertEqual([i for i, v in enumerate(values) if v == "NA"], [8, 9])
        header, rows = read_table(out + ".select.tsv")
        # No folds, no cross-validation columns.
        self.assertEqual(header[8:], ["chosen", "note", "in_interval"])

    def test_a_covariate_pipe_gives_the_file_s_table(self):
        # Its width is learned before its values: a pipe is read once all the same.
        fifo = os.path.join(self.dir, "covar.fifo")
        os.mkfifo(fifo)
        with open(self.covar, "rb") as f:
            text = f.read()

        def feed():
            with open(fifo, "wb") as f:
                f.write(text)

        writer = threading.Thread(target=feed)
        writer.start()
        tables = []
        try:
            for covar, name in ((fifo, "piped"), (self.covar, "filed")):
                out = os.path.join(self.dir, name)
                self.run_program("--pheno", self.pheno, "--covar", covar, "--beta", "6", "--folds", "0", "--out", out)
                with open(out + ".select.tsv", "rb") as f:
                    tables.append(f.read())
        finally:
            if writer.is_alive():
                # The program never opened it: a reader lets the writer go.
                try:
                    os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            writer.join()
        self.assertEqual(tables[0], tables[1])

    def test_refusals_name_the_place_and_leave_nothing(self):
        d = os.path.join(self.dir, "bad")
        os.makedirs(d, exist_ok=True)

        def pheno(name, lines):
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write("".join(lines))
            return path

        everyone = ["%s %s %s\n" % (a, b, i) for i, (a, b) in enumerate(self.ids)]
        cases = [
            ("a word for a phenotype", ["--pheno", pheno("word.txt", everyone[:2] + ["A A03 tall\n"] + everyone[3:])],
             "word.txt: line 3, column 7: 'tall' is not a finite number"),
            ("a hexadecimal phenotype", ["--pheno", pheno("hex.txt", everyone[:2] + ["A A03 0x10\n"] + everyone[3:])],
             "hex.txt: line 3, column 7: '0x10' is not a finite number"),
            ("a beta twice", ["--pheno", self.pheno, "--beta", "2,3,2"], "--beta: 2 is given twice"),
            ("a constant phenotype", ["--pheno", pheno("flat.txt", ["%s %s 2.5\n" % i for i in self.ids])],
             "constant"),
            ("a duplicate individual", ["--pheno", pheno("dup.txt", everyone + everyone[:1])],
             "duplicate ID 'A A01' (also line 1)"),
            ("too few phenotyped", ["--pheno", pheno("few.txt", everyone[:2])], "2 phenotyped individuals"),
            ("no phenotype in the .fam", [], "no individual has a phenotype"),
            ("a control byte", ["--pheno", pheno("ctl.txt", everyone[:1] + ["A A02 1\x01\n"])],
             "ctl.txt: line 2, column 8: control byte"),
            ("covariates of two widths",
             ["--pheno", self.pheno, "--covar", pheno("cov.txt", ["A A01 1 2\n", "A A02 1\n"])],
             "cov.txt: line 2: 1 covariates, but line 1 has 2"),
            ("a covariate twice",
             ["--pheno", self.pheno, "--covar",
              pheno("twice.txt", ["%s %s %r %r\n" % (a, b, c, 2 * c) for (a, b), c in zip(self.ids, self.covariate)])],
             "twice.txt: the covariates are linearly dependent"),
            ("the output is an input", ["--pheno", self.pheno, "--predict", self.pheno], "trait.txt"),
            ("one fold", ["--pheno", self.pheno, "--folds", "1"], "--folds"),
            ("more folds than phenotyped individuals", ["--pheno", self.pheno, "--folds", "38"],
             "--folds 38 is more than the 37 phenotyped"),
            ("a beta that is not a number", ["--pheno", self.pheno, "--beta", "1,x"], "--beta: 'x'"),
            # The library's one number syntax: decimal only.
            ("a hexadecimal beta", ["--pheno", self.pheno, "--beta", "0x2"], "--beta: '0x2' is not a number"),
            ("a hexadecimal float beta", ["--pheno", self.pheno, "--beta", "0x1p0"], "--beta: '0x1p0' is not a number"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                before = sorted(os.listdir(d))
                with open(self.pheno, "rb") as f:
                    pheno_bytes = f.read()
                r = self.run_program("--out", os.path.join(d, "o"), *args, check=False)
                self.assertIn(r.returncode, (1, 2), r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertEqual(sorted(os.listdir(d)), before)
                with open(self.pheno, "rb") as f:
                    self.assertEqual(f.read(), pheno_bytes)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
