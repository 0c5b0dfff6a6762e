"""tesqa_select_run as a host calls it: libtesqa_select loaded by path, the
fileset opened through libtesqa_matrix, the request filled field by field.
Its files and notes are the program's own bytes for the same inputs, its
table and predictions are the same from a fileset and from codes in
memory, a trait in other units gives the same table but for the units,
and a refusal leaves nothing behind.

usage: run_test.py LIBTESQA_SELECT LIBTESQA_MATRIX TESQA_SELECT SAMPLE_PREFIX"""
import ctypes
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from reference import (MESSAGE, PROGRESS, Error, Request, Result, Row, grid_counts, grid_kernel_from, imputed, ptr,
                       simulate)

SELECT, MATRIX, PROGRAM, SAMPLE = sys.argv[1:5]
OK, EINVAL, EINPUT, ECANCELED, EUSAGE = 0, -1, -4, -7, -8
SNPGRID, HYPERCUBE = 1, 0
FIELDS = ("loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se", "cv_cor", "cv_mse")

select = ctypes.CDLL(SELECT)
matrix = ctypes.CDLL(MATRIX)
select.tesqa_select_request_init.argtypes = [ctypes.POINTER(Request)]
select.tesqa_select_run.argtypes = [ctypes.POINTER(Request), ctypes.POINTER(Result), ctypes.POINTER(Error)]
matrix.tesqa_fileset_open.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.c_void_p, ctypes.POINTER(Error)]
matrix.tesqa_fileset_close.argtypes = [ctypes.c_void_p]


def number(v, exact=False):
    """The program's text of a number: 10 digits, or the shortest from 10
    up that reads back (docs/select.md)."""
    if math.isnan(v):
        return "NA"
    for digits in range(10, 18):
        text = "%.*g" % (digits, v)
        if not exact or float(text) == v:
            return text
    return text


class Run:
    """One call: the request's fields as given, the table, predictions,
    notes and progress it gave back."""

    def __init__(self, rows=32, everyone=0, **fields):
        self.request = Request()
        select.tesqa_select_request_init(ctypes.byref(self.request))
        self.notes, self.steps, self.keep = [], [], []
        self.table = (Row * rows)()
        self.request.table, self.request.table_rows = self.table, rows
        self.predictions = np.full(everyone, -1.0)
        if everyone:
            self.request.predictions = ptr(self.predictions)
        self.request.message = MESSAGE(lambda _, kind, line: self.notes.append((kind, line.decode())))
        self.request.progress = PROGRESS(lambda _, done, total: self.steps.append((done, total)))
        for name, value in fields.items():
            if isinstance(value, np.ndarray):
                self.keep.append(value)
                value = ptr(value)
            elif isinstance(value, str):
                value = value.encode()
            setattr(self.request, name, value)
        self.result, self.error = Result(), Error()
        self.result.size = ctypes.sizeof(Result)
        self.status = select.tesqa_select_run(ctypes.byref(self.request), ctypes.byref(self.result),
                                              ctypes.byref(self.error))
        self.message = self.error.message.decode()

    def rows(self):
        return [self.table[k] for k in range(self.result.nbetas)]


def table_lines(rows, folds=True):
    """The lines of OUT.select.tsv that these rows make: without folds, no
    cross-validation columns."""
    fields = FIELDS if folds else FIELDS[:-2]
    return ["\t".join([number(r.beta, True)] + [number(getattr(r, f)) for f in fields] +
                      [str(r.chosen), r.note.decode(), str(r.in_interval)]) for r in rows]


class Fileset:
    def __init__(self, prefix):
        self.handle = ctypes.c_void_p()
        error = Error()
        status = matrix.tesqa_fileset_open(ctypes.byref(self.handle), prefix.encode(), None, None, ctypes.byref(error))
        assert status == OK, error.message

    def __enter__(self):
        return self.handle.value

    def __exit__(self, *exc):
        matrix.tesqa_fileset_close(self.handle)


class SelectRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        with open(SAMPLE + ".fam") as f:
            cls.ids = [tuple(line.split()[:2]) for line in f if line.strip()]
        cls.N = len(cls.ids)
        text = np.loadtxt(SAMPLE + ".txt", dtype=str)
        cls.codes = np.ascontiguousarray(np.where(text == "NA", "-9", text).astype(np.int32))
        rng = np.random.default_rng(29)
        K = grid_kernel_from(grid_counts(imputed(cls.codes.astype(int))), 6.0)
        cls.x = rng.standard_normal(cls.N)
        y = simulate(rng, K, 0.7) + 0.4 * cls.x
        # Three without a phenotype, one without a covariate line, one NA.
        cls.y = np.where(np.isin(np.arange(cls.N), [4, 17, 30]), np.nan, y)
        cls.x[[8, 9]] = np.nan
        cls.pheno = os.path.join(cls.dir, "trait.txt")
        with open(cls.pheno, "w") as f:
            f.write("FID IID trait\n")
            f.writelines("%s %s %s\n" % (a, b, "NA" if math.isnan(v) else repr(v)) for (a, b), v in zip(cls.ids, cls.y))
            f.write("X X1 1.5\n")  # names no one: counted, ignored
        cls.covar = os.path.join(cls.dir, "covar.txt")
        with open(cls.covar, "w") as f:
            f.writelines("%s\t%s\t%s\n" % (a, b, "NA" if math.isnan(v) else repr(v))
                         for k, ((a, b), v) in enumerate(zip(cls.ids, cls.x)) if k != 8)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def program(self, out, *args):
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        r = subprocess.run([PROGRAM, "--bfile", SAMPLE, "--out", out] + list(args), capture_output=True, text=True,
                           env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line[len("tesqa-select: "):] for line in r.stderr.splitlines()]

    def test_files_and_notes_are_the_program_s_own(self):
        cases = [
            ("covariates, the default grid, predictions", dict(folds=4, seed=7), True,
             ["--covar", self.covar, "--folds", "4", "--seed", "7"]),
            ("given betas, one beyond the useful range, chosen by cross-validation",
             dict(betas=np.array([3.0, 5.5, 9.0, 60.0]), nbetas=4, choose=1), False,
             ["--beta", "3,5.5,9,60", "--choose", "cv"]),
            ("hypercube, five betas, no cross-validation", dict(kernel=HYPERCUBE, grid=5, folds=0), True,
             ["--kernel", "hypercube", "--grid", "5", "--folds", "0"]),
        ]
        for name, fields, predict, args in cases:
            with self.subTest(name):
                prog, lib = os.path.join(self.dir, "prog"), os.path.join(self.dir, "lib")
                extra = ["--predict", prog + ".pred"] if predict else []
                said = self.program(prog, "--pheno", self.pheno, *args, *extra)
                if "--covar" in args:
                    fields = dict(fields, covar=self.covar)
                if predict:
                    fields = dict(fields, predict=lib + ".pred")
                with Fileset(SAMPLE) as fs:
                    run = Run(fileset=fs, pheno=self.pheno, out=lib, everyone=self.N, **fields)
                self.assertEqual(run.status, OK, run.message)
                for ext in [".select.tsv"] + ([".pred"] if predict else []):
                    with open(prog + ext, "rb") as f, open(lib + ext, "rb") as g:
                        self.assertEqual(f.read(), g.read(), ext)
                self.assertEqual([line for kind, line in run.notes], said)
                self.assertEqual({kind for kind, line in run.notes}, {0})
                # The table handed back is the file's, number for number.
                with open(lib + ".select.tsv") as f:
                    self.assertEqual(table_lines(run.rows(), fields.get("folds", 5) != 0), f.read().splitlines()[1:])
                rows = run.rows()
                self.assertEqual([r.chosen for r in rows].index(1), run.result.chosen)
                self.assertEqual(rows[run.result.chosen].beta, run.result.beta)
                self.assertEqual((run.result.individuals, run.result.fitted, run.result.unmatched),
                                 (self.N, 35 if "covar" in fields else 37, 1))
                self.assertEqual(math.isnan(run.result.range_lo), "betas" in fields)
                steps = len(rows) + 1  # and the predictions, which the array asks for
                self.assertEqual(run.steps, [(k, steps) for k in range(1, steps + 1)])
                if predict:
                    with open(lib + ".pred") as f:
                        text = [line.split("\t")[2].strip() for line in f][1:]
                    self.assertEqual(text, [number(v, True) for v in run.predictions])

    def test_codes_in_memory_give_the_fileset_s_table(self):
        betas = np.array([4.0, 6.0, 8.0])
        common = dict(betas=betas, nbetas=3, folds=3, everyone=self.N)
        with Fileset(SAMPLE) as fs:
            files = Run(fileset=fs, pheno=self.pheno, covar=self.covar, **common)
        self.assertEqual(files.status, OK, files.message)
        x = np.ascontiguousarray(self.x[:, None])
        n = self.codes.shape[1]
        by_locus = np.ascontiguousarray(self.codes.T)
        for name, codes, strides in [("individual by individual", self.codes, (n, 1)),
                                     ("locus by locus", by_locus, (1, self.N))]:
            with self.subTest(name):
                run = Run(codes=codes, individuals=self.N, individual_stride=strides[0], locus_stride=strides[1], loci=n,
                          phenotype=np.ascontiguousarray(self.y), covariates=x, q=1, **common)
                self.assertEqual(run.status, OK, run.message)
                size = 3 * ctypes.sizeof(Row)
                self.assertEqual(ctypes.string_at(run.table, size), ctypes.string_at(files.table, size))
                np.testing.assert_array_equal(run.predictions, files.predictions)
                self.assertEqual(np.flatnonzero(np.isnan(run.predictions)).tolist(), [8, 9])

    def test_any_scale_of_the_trait_gives_the_same_table(self):
        x = np.ascontiguousarray(self.x[:, None])
        betas = np.array([3.0, 5.5, 9.0, 60.0])
        runs = {}
        for scale in (1e-60, 1.0, 1e40, 1e100):
            with Fileset(SAMPLE) as fs:
                runs[scale] = Run(fileset=fs, phenotype=np.ascontiguousarray(self.y * scale), covariates=x, q=1,
                                  betas=betas, nbetas=4, everyone=self.N)
            self.assertEqual(runs[scale].status, OK, runs[scale].message)
        one = runs[1.0]
        m = one.result.fitted - 1 - one.result.covariates
        for scale, run in runs.items():
            with self.subTest(scale=scale):
                for got, want in zip(run.rows(), one.rows()):
                    self.assertEqual((got.beta, got.boundary, got.chosen, got.fit_status, got.cv_status, got.note),
                                     (want.beta, want.boundary, want.chosen, want.fit_status, want.cv_status,
                                      want.note))
                    # The likelihood of y c is that of y less m log c.
                    shift = m * math.log(scale)
                    np.testing.assert_allclose(got.loglik + shift, want.loglik, rtol=0,
                                               atol=1e-10 * max(1.0, abs(shift)))
                    np.testing.assert_allclose(got.loglik_drop, want.loglik_drop, rtol=0, atol=1e-9)
                    for field, power in (("sigma_g2", 2), ("sigma_e2", 2), ("cv_mse", 2), ("delta", 0), ("pve", 0),
                                         ("pve_se", 0), ("cv_cor", 0)):
                        np.testing.assert_allclose(getattr(got, field) / scale ** power, getattr(want, field),
                                                   rtol=1e-9, err_msg=field)
                    nan = [f for f in FIELDS if math.isnan(getattr(got, f))]
                    self.assertTrue(not nan or got.note != b"ok", (nan, got.note))
                np.testing.assert_allclose(run.predictions / scale, one.predictions, rtol=1e-9)
        # Beyond the useful range the fit has no numbers, and says why.
        self.assertIn(b"no positive eigenvalue beyond its first", one.rows()[3].note)

    def test_refusals_say_why_and_leave_nothing(self):
        d = os.path.join(self.dir, "refused")
        os.makedirs(d)
        out = os.path.join(d, "o")
        y = np.ascontiguousarray(self.y)
        codes = dict(codes=self.codes, individuals=self.N, individual_stride=self.codes.shape[1], locus_stride=1,
                     loci=self.codes.shape[1])
        stop = ctypes.c_int(1)
        cases = [
            ("genotypes twice", dict(codes, fileset=True, phenotype=y), EUSAGE, "one of them"),
            ("codes without a phenotype", dict(codes), EUSAGE, "no .fam"),
            ("one fold", dict(codes, phenotype=y, folds=1), EUSAGE, "--folds: 1 fold"),
            ("choice by cross-validation without folds", dict(codes, phenotype=y, folds=0, choose=1), EUSAGE,
             "--choose cv"),
            ("a beta twice", dict(codes, phenotype=y, betas=np.array([2.0, 3.0, 2.0]), nbetas=3), EUSAGE,
             "--beta: 2 is given twice"),
            ("a table too small", dict(codes, phenotype=y, rows=3), EINVAL, "room for 3 rows"),
            ("a constant phenotype", dict(codes, phenotype=np.full(self.N, 2.5)), EINPUT,
             "phenotype: the phenotype is constant"),
            ("an infinite phenotype", dict(codes, phenotype=np.where(np.arange(self.N) == 6, np.inf, y)), EINPUT,
             "infinity at individual 7"),
            ("more folds than fitted", dict(codes, phenotype=y, folds=38), EINPUT, "more than the 37 phenotyped"),
            ("the prediction file is the trait's", dict(fileset=True, pheno=self.pheno, predict=self.pheno), EINPUT,
             "trait.txt: is the input"),
            ("canceled", dict(codes, phenotype=y, cancel=ctypes.pointer(stop)), ECANCELED, "canceled"),
        ]
        for name, fields, status, message in cases:
            with self.subTest(name):
                with open(self.pheno, "rb") as f:
                    before = f.read()
                with Fileset(SAMPLE) as fs:
                    if fields.get("fileset"):
                        fields = dict(fields, fileset=fs)
                    run = Run(out=out, everyone=self.N, **fields)
                self.assertEqual((run.status, run.error.status), (status, status), run.message)
                self.assertIn(message, run.message)
                self.assertEqual(os.listdir(d), [])
                with open(self.pheno, "rb") as f:
                    self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
