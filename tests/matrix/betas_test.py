"""Many betas from one count: each output of a beta list is the bytes of
a single-beta run; counts of loci split in two, added by `values`, give
the bytes of one run over all loci; and the line on each matrix warns
when a beta leaves it flat, naming the betas that would not.

usage: betas_test.py TESQA_MATRIX_PROGRAM LIBTESQA"""
import hashlib
import os
import re
import shutil
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import ProgramTest  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "sample")
KERNELS = ("hypercube", "snpgrid", "snphamming")


class Betas(ProgramTest):
    program = PROGRAM

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(SAMPLE + ".bim") as f:
            snps = [line.split()[1] for line in f]
        # Two "chromosomes" of interleaved loci, and a part of the individuals.
        for name, part in (("odd", snps[1::2]), ("even", snps[0::2])):
            with open(cls.path(name), "w") as f:
                f.write("\n".join(part) + "\n")
        with open(SAMPLE + ".fam") as f:
            fam = [" ".join(line.split()[:2]) for line in f]
        for name, part in (("train", fam[:25]), ("test", fam[30:])):
            with open(cls.path(name), "w") as f:
                f.write("\n".join(part) + "\n")

    def same_files(self, a, b):
        for ext in ("", ".id", ".row.id", ".col.id", ".grm.bin", ".grm.N.bin", ".grm.id"):
            if os.path.exists(a + ext) or os.path.exists(b + ext):
                with open(a + ext, "rb") as x, open(b + ext, "rb") as y:
                    self.assertEqual(x.read(), y.read(), (a, b, ext))

    def test_a_beta_list_is_single_runs(self):
        # (format, --out, names of the outputs)
        cases = [("bin", "m.bin", ["m-b0.5.bin", "m-b2.bin", "m-b6.5.bin"]),
                 ("npy", "m", ["m-b0.5", "m-b2", "m-b6.5"]),
                 ("grm", "g", ["g-b0.5", "g-b2", "g-b6.5"])]
        for fmt, out, names in cases:
            base = ["--bfile", SAMPLE, "--kernel", "snpgrid", "--format", fmt, "--quiet"]
            self.run_cli(*base, "--beta", "0.5,2,6.5", "--out", self.path(out))
            for beta, name in zip(("0.5", "2", "6.5"), names):
                self.run_cli(*base, "--beta", beta, "--out", self.path("single-" + fmt))
                self.same_files(self.path(name), self.path("single-" + fmt))
        r = self.run_cli("--bfile", SAMPLE, "--kernel", "snpgrid", "--beta", "1,2,1.0", "--out", self.path("d"),
                         code=2)
        self.assertIn("1.0 is given twice", r.stderr)

    def test_added_counts_are_the_whole(self):
        for kernel in KERNELS:
            for options in ([], ["--missing", "code"], ["--rows", self.path("train"), "--cols", self.path("test")],
                            ["--rows", self.path("test"), "--cols", self.path("test")]):
                base = ["--bfile", SAMPLE, "--kernel", kernel, *options, "--quiet"]
                self.run_cli(*base, "--beta", "2.5", "--out", self.path("whole.bin"))
                for part in ("odd", "even"):
                    # Counts alone, or beside a matrix.
                    more = ["--beta", "1"] if part == "odd" else []
                    self.run_cli(*base, "--extract", self.path(part), "--counts", self.path(part + ".counts"),
                                 *more, "--out", self.path(part + ".bin"))
                self.run_cli("values", "--counts", self.path("odd.counts"), self.path("even.counts"),
                             "--beta", "2.5", "--out", self.path("added.bin"), "--quiet")
                self.same_files(self.path("whole.bin"), self.path("added.bin"))
        # GCTA's files too: the loci used, per pair or by all, are those of
        # both parts.
        for missing in ("impute", "code"):
            base = ["--bfile", SAMPLE, "--kernel", "snpgrid", "--missing", missing, "--quiet"]
            self.run_cli(*base, "--beta", "2.5", "--format", "grm", "--out", self.path("wg"))
            for part in ("odd", "even"):
                self.run_cli(*base, "--extract", self.path(part), "--counts", self.path(part + ".counts"))
            self.run_cli("values", "--counts", self.path("odd.counts"), self.path("even.counts"), "--beta", "2.5",
                         "--format", "grm", "--out", self.path("ag"), "--quiet")
            self.same_files(self.path("wg"), self.path("ag"))
        # The mismatch kernels share their counts.
        self.run_cli("--bfile", SAMPLE, "--kernel", "snphamming", "--beta", "2.5", "--out", self.path("h.bin"),
                     "--quiet")
        self.run_cli("--bfile", SAMPLE, "--kernel", "hypercube", "--counts", self.path("hc.counts"))
        self.run_cli("values", "--counts", self.path("hc.counts"), "--kernel", "snphamming", "--beta", "2.5",
                     "--out", self.path("hv.bin"), "--quiet")
        self.same_files(self.path("h.bin"), self.path("hv.bin"))

    def test_count_files_that_do_not_add_up(self):
        base = ["--bfile", SAMPLE, "--extract", self.path("odd")]
        self.run_cli(*base, "--kernel", "snpgrid", "--counts", self.path("a.counts"))
        self.run_cli(*base, "--kernel", "snpgrid", "--keep", self.path("train"), "--counts", self.path("b.counts"))
        self.run_cli(*base, "--kernel", "hypercube", "--counts", self.path("c.counts"))
        self.run_cli(*base, "--kernel", "snpgrid", "--missing", "code", "--counts", self.path("d.counts"))
        with open(self.path("a.counts"), "rb") as f:
            data = bytearray(f.read())
        data[-100] ^= 1
        with open(self.path("e.counts"), "wb") as f:
            f.write(data)
        # A copy, and a hand-made file with a duplicate ID and a checksum to match.
        shutil.copy(self.path("a.counts"), self.path("f.counts"))
        with open(self.path("a.counts"), "rb") as f:
            data = f.read()[:-32]
        assert data.count(b"A\tA02\n") == 1
        data = data.replace(b"A\tA02\n", b"A\tA01\n")
        with open(self.path("g.counts"), "wb") as f:
            f.write(data + hashlib.sha256(data).digest())
        for other, words in (("b", "counts of other individuals"), ("c", "counts of another kernel"),
                             ("d", "counts of another missing policy"), ("e", "its checksum does not match"),
                             ("a", "is the same file as"), ("f", "the same counts as"), ("g", "is given twice")):
            # The first file's IDs are the ones written, and the ones checked.
            pair = (other, "a") if other == "g" else ("a", other)
            r = self.run_cli("values", "--counts", *(self.path(p + ".counts") for p in pair),
                             "--beta", 1, "--out", self.path("v.bin"), code=1)
            self.assertIn(words, r.stderr)
            self.assertFalse(os.path.exists(self.path("v.bin")))

    def test_flat_matrices_are_reported(self):
        base = ["--bfile", SAMPLE, "--kernel", "snpgrid", "--out", self.path("s.bin")]
        # (beta, warned)
        for beta, warned in ((1e-3, True), (0.05, False), (6.5, False), (15, False), (1e4, True)):
            r = self.run_cli(*base, "--beta", beta)
            lines = r.stderr.splitlines()
            self.assertIn("s.bin: off-diagonal entries from", lines[0])
            self.assertEqual(len(lines), 1 + warned, r.stderr)
            if warned:
                self.assertIn("of the off-diagonal entries are 0 or 1", lines[1])
                lo, hi = map(float, re.search(r"for beta from (\S+) to (\S+)$", lines[1]).groups())
                for inside in (lo * 1.01, (lo * hi) ** 0.5, hi * 0.99):
                    self.run_cli(*base, "--beta", inside, "--quiet")
                    k = np.fromfile(self.path("s.bin"), "<f8").reshape(40, 40)
                    # The lower of the two middle values, as the program takes it.
                    off = np.sort(k[np.triu_indices(40, 1)])
                    median = off[(len(off) - 1) // 2]
                    self.assertTrue(0.01 <= median <= 0.99, (inside, median))
        r = self.run_cli(*base, "--beta", 6.5, "--quiet")
        self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
