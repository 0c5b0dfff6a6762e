"""Selection the PLINK way: --keep/--remove and --extract/--exclude give
the same bytes as the program on the fileset that plink1.9 writes for the
same options, and --rows/--cols give the block of the kept individuals'
square matrix.  Unknown IDs are ignored with a warning; an empty selection
is refused.

usage: selection_test.py TESQA_MATRIX_PROGRAM"""
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import ProgramTest, codes, same_bits, text_bytes, write_bfile  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
PLINK = shutil.which("plink1.9")


class Selection(ProgramTest):
    program = PROGRAM

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Many missing calls, so that modes taken among other individuals
        # would show.
        c = codes(11, 30, 150)
        c[np.random.default_rng(2).random(c.shape) < 0.25] = -9
        cls.codes = c
        cls.prefix = cls.path("g")
        write_bfile(cls.prefix, c)
        cls.ids = ["fam%d\tind%d" % (i, i) for i in range(30)]

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_against_plink(self):
        if not PLINK:
            self.skipTest("plink1.9 not installed")
        keep = self.put("keep", "fam3 ind3\nfam0 ind0 extra fields\n\nfam9 ind9\nnone such\nfam12\tind12\n")
        remove = self.put("remove", "fam0 ind0\nfam5 ind5\n")
        extract = self.put("extract", "snp3 snp7\nsnp40\n  snp41\tsnp99 nosnp\nsnp120\n")
        exclude = self.put("exclude", "snp7\nsnp8 snp9\n")
        # (PLINK options, kernel, expected warning lines)
        cases = [(["--keep", keep, "--extract", extract], "snpgrid", 2),
                 (["--remove", remove, "--exclude", exclude], "hypercube", 0),
                 (["--keep", keep, "--remove", remove, "--extract", extract, "--exclude", exclude], "snphamming", 2)]
        for k, (options, kernel, warnings) in enumerate(cases):
            subset = self.path("sub%d" % k)
            # --keep-allele-order: PLINK would otherwise make A1 the minor allele.
            r = subprocess.run([PLINK, "--bfile", self.prefix, *options, "--keep-allele-order", "--make-bed",
                                "--out", subset], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout)
            for missing in ("impute", "code"):
                base = ["--kernel", kernel, "--beta", "0.3", "--missing", missing, "--quiet"]
                r = self.run_cli("--bfile", self.prefix, *options, *base, "--out", self.path("a.bin"))
                self.assertEqual(len([x for x in r.stderr.splitlines() if "IDs not in" in x]), warnings, r.stderr)
                self.run_cli("--bfile", subset, *base, "--out", self.path("b.bin"))
                for ext in ("", ".id"):
                    self.assertEqual(self.read("a.bin" + ext), self.read("b.bin" + ext), (options, missing, ext))

    def test_rows_and_cols_are_a_block_of_the_square(self):
        self.run_cli("--bfile", self.prefix, "--kernel", "snpgrid", "--beta", "0.3", "--out", self.path("sq.bin"))
        square = np.fromfile(self.path("sq.bin"), "<f8").reshape(30, 30)
        rows, cols = [7, 2, 29, 11], [0, 2, 5, 13, 29, 17]
        for r, c in ((rows, cols), (rows, rows)):
            rf = self.put("rows", "".join(self.ids[i].replace("\t", " ") + "\n" for i in r) + "nobody here\n")
            cf = self.put("cols", "#FID\tIID\n" + "".join(self.ids[i] + "\n" for i in c))
            out = self.path("rc.bin")
            res = self.run_cli("--bfile", self.prefix, "--rows", rf, "--cols", cf, "--kernel", "snpgrid",
                               "--beta", "0.3", "--out", out, "--quiet")
            self.assertIn("1 of %d IDs not in" % (len(r) + 1), res.stderr)
            got = np.fromfile(out, "<f8").reshape(len(r), len(c))
            self.assertTrue(same_bits(got, square[np.ix_(r, c)]), (r, c))
            self.assertEqual(self.read("rc.bin.row.id").decode().splitlines(), [self.ids[i] for i in r])
            self.assertEqual(self.read("rc.bin.col.id").decode().splitlines(), [self.ids[i] for i in c])
        # Modes are those of the kept individuals: a block of their square.
        keep = self.put("keep2", "".join(self.ids[i] + "\n" for i in sorted(set(rows + cols))))
        self.run_cli("--bfile", self.prefix, "--keep", keep, "--kernel", "snpgrid", "--beta", "0.3",
                     "--out", self.path("ksq.bin"), "--quiet")
        kept = sorted(set(rows + cols))
        ksq = np.fromfile(self.path("ksq.bin"), "<f8").reshape(len(kept), len(kept))
        rf = self.put("rows", "".join(self.ids[i] + "\n" for i in rows))
        cf = self.put("cols", "".join(self.ids[i] + "\n" for i in cols))
        self.run_cli("--bfile", self.prefix, "--keep", keep, "--rows", rf, "--cols", cf, "--kernel", "snpgrid",
                     "--beta", "0.3", "--out", self.path("krc.bin"), "--quiet")
        got = np.fromfile(self.path("krc.bin"), "<f8").reshape(len(rows), len(cols))
        at = {i: k for k, i in enumerate(kept)}
        self.assertTrue(same_bits(got, ksq[np.ix_([at[i] for i in rows], [at[i] for i in cols])]))

    def test_pieces_of_a_selection(self):
        keep = self.put("pkeep", "".join(self.ids[i] + "\n" for i in range(0, 30, 2)))
        extract = self.put("pextract", " ".join("snp%d" % s for s in range(0, 150, 3)))
        other = self.put("pother", " ".join("snp%d" % s for s in range(1, 150, 3)))
        base = ["--bfile", self.prefix, "--keep", keep, "--kernel", "snpgrid", "--beta", "0.3", "--quiet"]
        self.run_cli(*base, "--extract", extract, "--out", self.path("whole.bin"))
        for k in (1, 2, 3):
            self.run_cli(*base, "--extract", extract, "--parallel", k, 3, "--out", self.path("sp%d" % k))
        self.run_cli(*base, "--extract", other, "--parallel", 3, 3, "--out", self.path("spx"))
        self.run_cli("join", "--out", self.path("joined.bin"), *(self.path("sp%d" % k) for k in (1, 2, 3)))
        for ext in ("", ".id"):
            self.assertEqual(self.read("whole.bin" + ext), self.read("joined.bin" + ext))
        r = self.run_cli("join", "--out", self.path("bad.bin"), self.path("sp1"), self.path("sp2"), self.path("spx"),
                         code=1)
        self.assertIn("spx: piece of another run", r.stderr)

    def test_text_input_keeps_rows_by_id(self):
        ids = ["s%d" % i for i in range(30)]
        with open(self.path("t.txt"), "wb") as f:
            f.write(text_bytes(self.codes, ids))
        chosen = [4, 9, 10, 22]
        with open(self.path("t_sub.txt"), "wb") as f:
            f.write(text_bytes(self.codes[chosen], [ids[i] for i in chosen]))
        keep = self.put("tkeep", "".join(ids[i] + "\n" for i in chosen))
        base = ["--id-column", "--kernel", "hypercube", "--beta", "0.2", "--quiet"]
        self.run_cli("--text", self.path("t.txt"), "--keep", keep, *base, "--out", self.path("ta.bin"))
        self.run_cli("--text", self.path("t_sub.txt"), *base, "--out", self.path("tb.bin"))
        self.assertEqual(self.read("ta.bin"), self.read("tb.bin"))
        self.assertEqual(self.read("ta.bin.id"), self.read("tb.bin.id"))

    def test_refusals(self):
        nobody = self.put("nobody", "x y\n")
        nosnp = self.put("nosnp", "rs1 rs2\n")
        twice = self.put("twice", "fam1 ind1\nfam2 ind2\nfam1 ind1\n")
        one = self.put("one", "fam1\n")
        everyone = self.put("everyone", "".join(i + "\n" for i in self.ids))
        base = ["--bfile", self.prefix, "--kernel", "snpgrid", "--beta", "0.3", "--out", self.path("x.bin")]
        cases = [(["--keep", nobody], 1, "nobody: no individuals left after --keep/--remove"),
                 (["--remove", everyone], 1, "everyone: no individuals left"),
                 (["--extract", nosnp], 1, "nosnp: no loci left after --extract/--exclude"),
                 (["--rows", twice, "--cols", twice], 1, "twice: line 3: duplicate ID 'fam1 ind1' (also line 1)"),
                 (["--keep", one], 1, "one: line 1: 1 field, expected FID and IID"),
                 (["--rows", nobody, "--cols", everyone], 1, "nobody: none of its IDs"),
                 (["--rows", twice], 2, "--rows and --cols go together"),
                 (["--rows", everyone, "--cols", everyone, "--format", "grm"], 2, "symmetric matrix only")]
        for options, code, words in cases:
            r = self.run_cli(*base, *options, code=code)
            self.assertEqual(r.stderr.splitlines()[-1:], [l for l in r.stderr.splitlines() if words in l], r.stderr)
            self.assertFalse(os.path.exists(self.path("x.bin")), options)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
