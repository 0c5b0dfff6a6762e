"""Tests of the Python module against per-pair calls of libTesqa.

Run with Debian's Python (it has NumPy):

    TESQA_LIBRARY=.../libTesqa.so TESQA_MATRIX_LIBRARY=.../libtesqa_matrix.so \
        /usr/bin/python3 python/test_tesqa.py

The PLINK test needs plink1.9 (TESQA_PLINK or on PATH) as an independent
decoder of .bed files; without it that test is skipped.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tesqa  # noqa: E402

KERNELS = ("grid", "hypercube", "hamming")
# Ordinary values, then the ones the kernels define without being useful:
# zero, negative, tiny, large, infinite and NaN.
BETAS = (0.37, 1.0, 4.5, 0.0, -0.5, 1e-300, 40.0, np.inf, -np.inf, np.nan)


def pairs(g, beta, kernel, rows=None, cols=None):
    """The kernel matrix entry by entry through the per-pair routine."""
    rows = range(g.shape[0]) if rows is None else rows
    cols = range(g.shape[0]) if cols is None else cols
    return np.array([[tesqa.kernel(g[i], g[j], beta, kernel) for j in cols] for i in rows],
                    dtype=np.float64).reshape(len(rows), len(cols))


def assert_bits(test, a, b, what=""):
    test.assertEqual(a.dtype, np.float64, what)
    test.assertEqual(a.shape, b.shape, what)
    diff = np.argwhere(a.view(np.uint64) != b.view(np.uint64))
    if diff.size:
        i, j = diff[0]
        test.fail("%s: entry %d, %d is %r, not %r (%d entries differ)"
                  % (what, i, j, a[i, j], b[i, j], len(diff)))


def random_codes(rng, individuals, loci, missing=0.03):
    g = rng.integers(0, 3, size=(individuals, loci), dtype=np.int32)
    g[rng.random(g.shape) < missing] = tesqa.MISSING
    return g


class MatrixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(20261221)
        # n not a multiple of any word width; N = 1 and 2 as the small edges.
        cls.samples = [random_codes(rng, 23, 1003), random_codes(rng, 2, 77),
                       random_codes(rng, 1, 5)]

    def test_every_entry_equals_the_routine(self):
        for g in self.samples:
            for kernel in KERNELS:
                for beta in BETAS:
                    expected = pairs(g, beta, kernel)
                    for threads in (None, 1, 3):
                        what = "%s beta=%r N=%d threads=%r" % (kernel, beta, len(g), threads)
                        assert_bits(self, tesqa.kernel_matrix(g, beta, kernel, threads), expected,
                                    what)

    def test_blocks_are_the_same_entries(self):
        g = self.samples[0]
        full = tesqa.kernel_matrix(g, 0.8, "grid")
        blocks = [
            (slice(3, 9), (0, 23), np.s_[3:9, 0:23]),
            (range(20, 23), slice(None), np.s_[20:23, :]),
            (slice(-5, None), (np.int64(7), np.int64(8)), np.s_[18:23, 7:8]),
            ((11, 11), None, np.s_[11:11, :]),
            (None, slice(0, 1), np.s_[:, 0:1]),
        ]
        for rows, cols, index in blocks:
            block = tesqa.kernel_matrix(g, 0.8, "snpgrid", rows=rows, cols=cols)
            assert_bits(self, block, full[index], "rows=%r cols=%r" % (rows, cols))
        assert_bits(self, tesqa.kernel_matrix(g, 0.8, "grid", rows=(5, 9), cols=(12, 20)),
                    pairs(g, 0.8, "grid", range(5, 9), range(12, 20)), "off the diagonal")

    def test_codes_outside_0_to_2_are_exact_or_refused(self):
        # The engine may take any int32 code exactly or refuse what it cannot
        # pack; either way no entry may be wrong.
        rng = np.random.default_rng(7)
        g = random_codes(rng, 6, 41)
        g[0, 3], g[2, 40], g[3, 0], g[5, 17] = 7, -1, np.iinfo(np.int32).min, np.iinfo(np.int32).max
        for kernel in KERNELS:
            try:
                result = tesqa.kernel_matrix(g, 0.6, kernel)
            except (ValueError, tesqa.TesqaError):
                continue
            assert_bits(self, result, pairs(g, 0.6, kernel), kernel)

    def test_inputs_are_converted_without_loss(self):
        g = self.samples[0][:9, :101].copy()
        expected = tesqa.kernel_matrix(g, 1.3, "hamming")
        wide = np.ascontiguousarray(self.samples[0][:9, :202])
        converted = {
            "int64": g.astype(np.int64),
            "int16": g.astype(np.int16),
            "float64 whole numbers": g.astype(np.float64),
            "float32 whole numbers": g.astype(np.float32),
            "Fortran order": np.asfortranarray(g),
            "strided view": np.repeat(g, 2, axis=1)[:, ::2],
            "big-endian": g.astype(">i4"),
            "nested lists": g.tolist(),
        }
        converted["column slice"] = wide[:, :101]
        for what, value in converted.items():
            assert_bits(self, tesqa.kernel_matrix(value, 1.3, "HAMMING"), expected, what)
        bits = (g > 0)
        assert_bits(self, tesqa.kernel_matrix(bits, 1.3, "hypercube"),
                    tesqa.kernel_matrix(bits.astype(np.int32), 1.3, "hypercube"), "bool")
        self.assertEqual(tesqa.kernel(g[0].astype(np.uint8), g[1].tolist(), np.float32(1.5)),
                         tesqa.kernel(g[0], g[1], 1.5))

    def test_wrong_inputs_are_refused(self):
        g = self.samples[0][:4, :10]
        fractional = g.astype(np.float64)
        fractional[2, 5] = 1.5
        with_nan = g.astype(np.float64)
        with_nan[1, 2] = np.nan
        masked = np.ma.masked_array(g, mask=np.zeros(g.shape, dtype=bool))
        masked.mask[0, 0] = True
        cases = [
            # (callable, exception, words in the message)
            (lambda: tesqa.kernel_matrix(g[0], 1.0), ValueError, "2-dimensional"),
            (lambda: tesqa.kernel_matrix(g[None], 1.0), ValueError, "2-dimensional"),
            (lambda: tesqa.kernel_matrix([[0, 1], [2]], 1.0), ValueError, "not a rectangular array"),
            (lambda: tesqa.kernel_matrix(fractional, 1.0), ValueError, "whole number at index (2, 5)"),
            (lambda: tesqa.kernel_matrix(with_nan, 1.0), ValueError, "not finite at index (1, 2)"),
            (lambda: tesqa.kernel_matrix(g.astype(np.int64) + 2 ** 31, 1.0), ValueError, "int32 range at index (0, 0)"),
            (lambda: tesqa.kernel_matrix(g.astype(np.uint32) + 2 ** 31, 1.0), ValueError, "int32"),
            (lambda: tesqa.kernel_matrix(g * 3e9, 1.0), ValueError, "int32"),
            (lambda: tesqa.kernel_matrix(g.astype(str), 1.0), TypeError, "integer genotype codes"),
            (lambda: tesqa.kernel_matrix(g.astype(object), 1.0), TypeError, "integer genotype codes"),
            (lambda: tesqa.kernel_matrix(g + 0j, 1.0), TypeError, "integer genotype codes"),
            (lambda: tesqa.kernel_matrix(masked, 1.0), TypeError, "masked"),
            (lambda: tesqa.kernel_matrix(g, 1.0, "gaussian"), ValueError, "unknown kernel 'gaussian'"),
            (lambda: tesqa.kernel_matrix(g, 1.0, "snpgrid_"), ValueError, "unknown kernel"),
            (lambda: tesqa.kernel_matrix(g, "0.5"), TypeError, "beta must be one real number"),
            (lambda: tesqa.kernel_matrix(g, [0.5]), TypeError, "beta must be one real number"),
            (lambda: tesqa.kernel_matrix(g, True), TypeError, "beta must be one real number"),
            (lambda: tesqa.kernel_matrix(g, None), TypeError, "beta must be one real number"),
            (lambda: tesqa.kernel_matrix(g, 1.0, threads=0), ValueError, "positive integer"),
            (lambda: tesqa.kernel_matrix(g, 1.0, threads=2.0), TypeError, "positive integer"),
            (lambda: tesqa.kernel_matrix(g, 1.0, rows=slice(0, 4, 2)), ValueError, "step 1"),
            (lambda: tesqa.kernel_matrix(g, 1.0, rows=(2, 5)), ValueError, "<= 4"),
            (lambda: tesqa.kernel_matrix(g, 1.0, cols=(3, 1)), ValueError, "begin <= end"),
            (lambda: tesqa.kernel_matrix(g, 1.0, cols=(0, 1, 2)), TypeError, "(begin, end) pair"),
            (lambda: tesqa.kernel_matrix(g, 1.0, cols=(0.0, 1.0)), TypeError, "(begin, end) pair"),
            (lambda: tesqa.kernel(g[0], g[1, :9], 1.0), ValueError, "same length, got 10 and 9"),
            (lambda: tesqa.kernel(g, g, 1.0), ValueError, "x must be 1-dimensional"),
            (lambda: tesqa.kernel(g[0], g[1], 1.0, "grids"), ValueError, "unknown kernel"),
        ]
        for call, exception, words in cases:
            with self.assertRaises(exception) as caught:
                call()
            self.assertIn(words, str(caught.exception))


class PlinkTest(unittest.TestCase):
    """A fileset made by plink1.9, decoded by the engine and, independently,
    by plink1.9 itself (--recode A: the count of each .bim line's first
    allele, NA when missing)."""

    @classmethod
    def setUpClass(cls):
        cls.plink = os.environ.get("TESQA_PLINK") or shutil.which("plink1.9")
        if not cls.plink:
            raise unittest.SkipTest("plink1.9 not found (set TESQA_PLINK)")
        cls.dir = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.dir.name, "d")
        # 37 individuals: the last byte of every SNP is padded.
        run = [cls.plink, "--silent", "--seed", "5", "--out", cls.prefix]
        subprocess.run(run + ["--dummy", "37", "515", "0.04", "--make-bed"], check=True)
        subprocess.run(run + ["--bfile", cls.prefix, "--recode", "A"], check=True)
        with open(cls.prefix + ".raw") as f:
            next(f)
            rows = [line.split() for line in f]
        cls.ids = [(r[0], r[1]) for r in rows]
        cls.codes = np.array([[tesqa.MISSING if v == "NA" else int(v) for v in r[6:]]
                              for r in rows], dtype=np.int32)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_decoding_and_matrix(self):
        self.assertGreater((self.codes == tesqa.MISSING).sum(), 0)
        ids, g = tesqa.read_plink(self.prefix)
        self.assertEqual(ids, self.ids)
        self.assertEqual((g.dtype, g.flags.c_contiguous), (np.dtype(np.int32), True))
        np.testing.assert_array_equal(g, self.codes)
        _, g0 = tesqa.read_plink(self.prefix + ".bed", missing=0)
        np.testing.assert_array_equal(g0, np.where(self.codes == tesqa.MISSING, 0, self.codes))
        for kernel in KERNELS:
            assert_bits(self, tesqa.kernel_matrix(g, 2.5, kernel), pairs(self.codes, 2.5, kernel),
                        kernel)

    def test_broken_filesets_are_refused(self):
        broken = os.path.join(self.dir.name, "broken")
        with open(self.prefix + ".bed", "rb") as f:
            bed = f.read()
        for name, contents, exception in [
            ("truncated", bed[:-1], tesqa.TesqaError),
            ("wrong magic", b"\x6c\x1b\x00" + bed[3:], tesqa.TesqaError),
        ]:
            for suffix in (".fam", ".bim"):
                shutil.copy(self.prefix + suffix, broken + suffix)
            with open(broken + ".bed", "wb") as f:
                f.write(contents)
            with self.assertRaises(exception, msg=name) as caught:
                tesqa.read_plink(broken)
            self.assertIn(broken + ".bed", str(caught.exception))
        with open(broken + ".bed", "wb") as f:
            f.write(bed)
        # One individual fewer makes each SNP a byte shorter (37 -> 36).
        with open(self.prefix + ".fam") as f:
            fam = f.readlines()
        with open(broken + ".fam", "w") as f:
            f.writelines(fam[:-1])
        with self.assertRaises(tesqa.TesqaError) as caught:
            tesqa.read_plink(broken)
        self.assertIn("36 individuals", str(caught.exception))
        with self.assertRaises(FileNotFoundError):
            tesqa.read_plink(os.path.join(self.dir.name, "absent"))


class LoadingTest(unittest.TestCase):
    def run_python(self, script, cwd, **variables):
        env = dict(os.environ, **variables)
        for v in ("TESQA_LIBRARY", "TESQA_MATRIX_LIBRARY", "TESQA_LIBRARY_DIR"):
            if v not in variables:
                env.pop(v, None)
        return subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env,
                              capture_output=True, text=True, check=True).stdout

    def test_folders_are_searched_in_order(self):
        folders = [os.path.dirname(os.environ[v])
                   for v in ("TESQA_LIBRARY", "TESQA_MATRIX_LIBRARY")]
        with tempfile.TemporaryDirectory() as empty:
            script = ("import sys; sys.path.insert(0, %r); import tesqa\n"
                      "print(tesqa.kernel_matrix([[0, 1], [1, 2]], 1.0)[0, 1] == "
                      "tesqa.kernel([0, 1], [1, 2], 1.0))\n" % os.path.dirname(os.path.dirname(tesqa.__file__)))
            out = self.run_python(script, empty,
                                  TESQA_LIBRARY_DIR=os.pathsep.join([empty] + folders))
        self.assertEqual(out, "True\n")

    def test_missing_library_is_named(self):
        with tempfile.TemporaryDirectory() as empty:
            shutil.copytree(os.path.dirname(tesqa.__file__), os.path.join(empty, "tesqa"))
            script = ("import tesqa\n"
                      "try:\n    tesqa.kernel_matrix([[0, 1]], 1.0)\n"
                      "except OSError as e:\n    print(e)\n")
            out = self.run_python(script, empty, TESQA_LIBRARY_DIR=empty,
                                  TESQA_MATRIX_LIBRARY=os.path.join(empty, "nothing.so"))
        self.assertIn("cannot find the tesqa_matrix library", out)
        self.assertIn("TESQA_MATRIX_LIBRARY=%s" % os.path.join(empty, "nothing.so"), out)
        self.assertIn("TESQA_LIBRARY_DIR", out)


if __name__ == "__main__":
    unittest.main()
