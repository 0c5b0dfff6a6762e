"""The missing policy: imputed by default, a valid kernel (positive
semidefinite) on the sample panel and on a real one (snpStats'
for.exercise, when R has snpStats) for every kernel; --missing code passes
the code and warns for the grid kernel, whose matrix then need not be
valid; a locus without any call counts for nothing.

usage: missing_test.py TESQA_MATRIX_PROGRAM LIBTESQA"""
import math
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import ProgramTest, impute, read_bfile, routine_matrix, same_bits  # noqa: E402

PROGRAM, LIBRARY = os.path.abspath(sys.argv[1]), sys.argv[2]
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "sample")
# Betas inside the range where the sample's off-diagonal median lies in
# [0.01, 0.99] (what the program reports for a useless beta).
USEFUL = {"hypercube": 3.3, "snphamming": 2.3, "snpgrid": 6.6}
PSD_WARNING = "need not be positive semidefinite"


class Missing(ProgramTest):
    program, library = PROGRAM, LIBRARY

    def matrix(self, *args):
        out = self.path("m.bin")
        r = self.run_cli(*args, "--out", out)
        with open(out + ".id") as f:
            N = len(f.read().splitlines())
        return np.fromfile(out, "<f8").reshape(N, N), r.stderr

    def test_imputed_sample_is_a_valid_kernel(self):
        codes, _, _ = read_bfile(SAMPLE)
        self.assertTrue(np.any(codes == -9), "the sample has missing calls")
        for kernel, beta in USEFUL.items():
            k, _ = self.matrix("--bfile", SAMPLE, "--kernel", kernel, "--beta", beta)
            off = k[~np.eye(len(k), dtype=bool)]
            self.assertTrue(0.01 <= np.median(off) <= 0.99, (kernel, np.median(off)))
            eig = np.linalg.eigvalsh(k)
            self.assertGreaterEqual(eig.min(), -1e-12 * eig.max(), kernel)
            if self.lib is not None:
                self.assertTrue(same_bits(k, routine_matrix(self.lib, kernel, impute(codes), beta)), kernel)

    def test_real_panel_is_a_valid_kernel(self):
        rscript = shutil.which("Rscript")
        prefix = self.path("fe")
        export = ("suppressMessages(library(snpStats)); data(for.exercise); n <- nrow(snps.10); "
                  "write.plink('%s', snps = snps.10, pedigree = rep(0, n), id = rownames(snps.10), "
                  "father = rep(0, n), mother = rep(0, n), sex = rep(1, n), phenotype = rep(-9, n))" % prefix)
        if not rscript or subprocess.run([rscript, "-e", export], capture_output=True).returncode != 0:
            self.skipTest("R with snpStats not installed")
        # 50 individuals with half their calls missing besides: the grid
        # kernel's matrix of the missing code is indefinite there.
        with open(prefix + ".bim") as f:
            n = sum(1 for _ in f)
        raw = np.fromfile(prefix + ".bed", np.uint8)
        rows = raw[3:].reshape(n, -1).copy()
        rng = np.random.default_rng(1)
        for i in range(50):
            lost, shift = rng.random(n) < 0.5, 2 * (i % 4)
            rows[lost, i // 4] = (rows[lost, i // 4] & np.uint8(~(3 << shift) & 0xFF)) | np.uint8(1 << shift)
        holes = self.path("holes")
        with open(holes + ".bed", "wb") as f:
            f.write(raw[:3].tobytes() + rows.tobytes())
        for ext in (".bim", ".fam"):
            shutil.copy(prefix + ext, holes + ext)
        # A sanitizer build (no library to load) is far slower: 200 of the
        # 1000 individuals, the 50 among them.
        some = []
        if self.lib is None:
            with open(prefix + ".fam") as f:
                some = ["--keep", self.put("some", "".join(f.readlines()[:200]))]
        for panel in (prefix, holes):
            for kernel in USEFUL:
                # A beta where the median is useful, from the program's own range.
                _, err = self.matrix("--bfile", panel, *some, "--kernel", kernel, "--beta", 1e-9, "--quiet")
                lo, hi = map(float, re.search(r"for beta from (\S+) to (\S+)$", err.strip()).groups())
                k, _ = self.matrix("--bfile", panel, *some, "--kernel", kernel, "--beta", math.sqrt(lo * hi))
                eig = np.linalg.eigvalsh(k)
                self.assertGreaterEqual(eig.min(), -1e-12 * eig.max(), (panel, kernel))
        k, err = self.matrix("--bfile", holes, *some, "--kernel", "snpgrid", "--beta", math.log(n),
                             "--missing", "code")
        self.assertIn(PSD_WARNING, err)
        # -9.45 against a largest of 410 with all 1000.
        self.assertLess(np.linalg.eigvalsh(k).min(), -1e-3 * np.linalg.eigvalsh(k).max())

    def test_missing_code_can_be_indefinite_and_says_so(self):
        # One locus, a heterozygote against a missing call: the grid kernel
        # gives [[r, 1], [1, 1]] with r < 1 (indefinite) for the code, a
        # valid matrix once the call is imputed.
        two = self.put("two.txt", "1\nNA\n")
        k, err = self.matrix("--text", two, "--kernel", "snpgrid", "--beta", 1, "--missing", "code")
        self.assertLess(np.linalg.eigvalsh(k).min(), 0)
        self.assertIn("50% of the calls are missing", err)
        k, err = self.matrix("--text", two, "--kernel", "snpgrid", "--beta", 1)
        self.assertGreaterEqual(np.linalg.eigvalsh(k).min(), -1e-12 * np.linalg.eigvalsh(k).max())
        # The share over the individuals kept, from a .bed.
        codes, ids, _ = read_bfile(SAMPLE)
        for keep in (None, ids[3:17]):
            options = ["--keep", self.put("k", "".join(i + "\n" for i in keep))] if keep else []
            share = (codes[3:17] if keep else codes) == -9
            _, err = self.matrix("--bfile", SAMPLE, *options, "--kernel", "snpgrid", "--beta", 1, "--missing", "code")
            self.assertIn(": %.3g%% of the calls are missing" % (100 * share.mean()), err)
        full = self.put("full.txt", "0 1\n2 1\n")
        # (input, options, warned)
        cases = [(two, ["--kernel", "snpgrid", "--missing", "code"], True),
                 (two, ["--kernel", "snpgrid", "--missing", "-9"], True),
                 (two, ["--kernel", "snpgrid", "--missing-code", "-1"], False),
                 (two, ["--kernel", "snpgrid", "--missing", "code", "--missing-code", "1"], False),
                 (two, ["--kernel", "hypercube", "--missing", "code"], False),
                 (two, ["--kernel", "snphamming", "--missing", "code"], False),
                 (full, ["--kernel", "snpgrid", "--missing", "code"], False)]
        for text, options, warned in cases:
            _, err = self.matrix("--text", text, "--beta", 1, *options)
            self.assertEqual(PSD_WARNING in err, warned, (options, err))

    def test_a_locus_without_calls_counts_for_nothing(self):
        rng = np.random.default_rng(4)
        c = rng.integers(0, 3, size=(9, 40))
        c[rng.random(c.shape) < 0.2] = -9
        with_empty = np.insert(c, 17, -9, axis=1)
        rows = lambda m: "".join(" ".join("NA" if v == -9 else str(v) for v in r) + "\n" for r in m)
        a, b = self.put("a.txt", rows(with_empty)), self.put("b.txt", rows(c))
        for kernel in USEFUL:
            ka, _ = self.matrix("--text", a, "--kernel", kernel, "--beta", 0.4)
            kb, _ = self.matrix("--text", b, "--kernel", kernel, "--beta", 0.4)
            self.assertTrue(same_bits(ka, kb), kernel)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
