"""Every output format read back by a few lines of NumPy, values the bin
output's bits (or those bits rounded once to float32); the ID files and
layouts of GCTA's and PLINK 2's formats as plink2 itself writes them;
pieces and join give the single run's bytes in every format.

usage: formats_test.py TESQA_MATRIX_PROGRAM LIBTESQA"""
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import ProgramTest, same_bits  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "sample")
PLINK2 = shutil.which("plink2")
N = 40
BASE = ["--bfile", SAMPLE, "--kernel", "snpgrid", "--beta", "6.5", "--quiet"]


def triangle(values, dtype):
    t = np.zeros((N, N), dtype=dtype)
    t[np.tril_indices(N)] = values
    return t + np.tril(t, -1).T


def rel_rows(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f]


def read_rel_text(path):
    rows = rel_rows(path)
    assert [len(r) for r in rows] == list(range(1, N + 1))
    return triangle([float(v) for r in rows for v in r], np.float64)


# (format, precision, file read, reader, dtype of the values)
READERS = [
    ("bin", "single", "", lambda p: np.fromfile(p, "<f4").reshape(N, N), np.float32),
    ("npy", "double", "", np.load, np.float64),
    ("npy", "single", "", np.load, np.float32),
    ("tsv", "double", "", lambda p: np.loadtxt(p, delimiter="\t"), np.float64),
    ("text", "double", "", np.loadtxt, np.float64),
    ("grm", "single", ".grm.bin", lambda p: triangle(np.fromfile(p, "<f4"), np.float32), np.float32),
    ("rel-bin", "double", ".rel.bin", lambda p: np.fromfile(p, "<f8").reshape(N, N), np.float64),
    ("rel-bin", "single", ".rel.bin4", lambda p: np.fromfile(p, "<f4").reshape(N, N), np.float32),
    ("rel", "double", ".rel", read_rel_text, np.float64),
]


class Formats(ProgramTest):
    program = PROGRAM

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        subprocess.run([PROGRAM, *BASE, "--out", cls.path("ref.bin")], check=True)
        cls.ref = np.fromfile(cls.path("ref.bin"), "<f8").reshape(N, N)
        with open(cls.path("ref.bin.id")) as f:
            cls.ids = f.read().splitlines()

    def test_text_is_the_shortest_of_15_16_17_digits(self):
        """Each text entry is printf's %.15g, %.16g or %.17g of the value,
        the first that reads back as it (as a single run writes them)."""
        def expected(v):
            for digits in (15, 16):
                t = "%.*g" % (digits, v)
                if float(t) == v:
                    return t
            return "%.17g" % v
        out = self.path("digits.tsv")
        self.run_cli(*BASE, "--format", "tsv", "--out", out)
        with open(out) as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(rows, [[expected(v) for v in row] for row in self.ref.tolist()])

    def out_files(self, out):
        """Every file a run wrote next to out (out itself or out.*)."""
        folder, name = os.path.split(out)
        return sorted(f for f in os.listdir(folder) if f == name or f.startswith(name + "."))

    def test_read_back(self):
        for fmt, precision, ext, reader, dtype in READERS:
            out = self.path("r-%s-%s" % (fmt, precision))
            target = out if ext else out
            self.run_cli(*BASE, "--format", fmt, "--precision", precision, "--out", target)
            got = reader(out + ext)
            self.assertEqual(got.dtype, dtype, fmt)
            self.assertTrue(same_bits(got, self.ref.astype(dtype)), (fmt, precision))
            if fmt == "grm":
                self.assertTrue(np.all(np.fromfile(out + ".grm.N.bin", "<f4") == 300))
                with open(out + ".grm.id") as f:
                    self.assertEqual(f.read().splitlines(), self.ids)
            elif fmt.startswith("rel"):
                with open(out + ".rel.id") as f:
                    self.assertEqual(f.read().splitlines(), ["#FID\tIID"] + self.ids)
            else:
                with open(out + ".id") as f:
                    self.assertEqual(f.read().splitlines(), self.ids)
        # A text input's one-field IDs: both GCTA columns, PLINK 2's #IID.
        text = self.path("t.txt")
        with open(text, "w") as f:
            f.write("0 1 2\n1 1 NA\n2 0 0\n")
        self.run_cli("--text", text, "--kernel", "hypercube", "--beta", 1, "--format", "grm", "--out",
                     self.path("t"), "--quiet")
        self.run_cli("--text", text, "--kernel", "hypercube", "--beta", 1, "--format", "rel", "--out",
                     self.path("t"), "--quiet")
        with open(self.path("t.grm.id")) as f, open(self.path("t.rel.id")) as g:
            self.assertEqual((f.read(), g.read()), ("1\t1\n2\t2\n3\t3\n", "#IID\n1\n2\n3\n"))

    def test_layouts_as_plink2_writes_them(self):
        if not PLINK2:
            self.skipTest("plink2 not installed")
        p = self.path("p2")
        subprocess.run([PLINK2, "--bfile", SAMPLE, "--freq", "--out", p], capture_output=True, check=True)
        for options in (["--make-rel", "bin", "square"], ["--make-rel", "bin4", "square"], ["--make-rel"],
                        ["--make-grm-bin"]):
            subprocess.run([PLINK2, "--bfile", SAMPLE, "--read-freq", p + ".afreq", *options, "--out", p],
                           capture_output=True, check=True)
        # plink2 names its float32 square .rel.bin as well; here it is .rel.bin4.
        size = lambda f: os.path.getsize(f)
        self.run_cli(*BASE, "--missing", "code", "--format", "grm", "--out", self.path("o"))
        self.run_cli(*BASE, "--format", "rel", "--out", self.path("o"))
        self.run_cli(*BASE, "--format", "rel-bin", "--out", self.path("o"))
        for ours, theirs in ((".grm.id", ".grm.id"), (".rel.id", ".rel.id"), (".grm.N.bin", ".grm.N.bin")):
            with open(self.path("o" + ours), "rb") as a, open(p + theirs, "rb") as b:
                self.assertEqual(a.read(), b.read(), ours)
        self.assertEqual(size(self.path("o.grm.bin")), size(p + ".grm.bin"))
        self.assertEqual(size(self.path("o.rel.bin")), N * N * 8)
        self.assertEqual([len(r) for r in rel_rows(self.path("o.rel"))], [len(r) for r in rel_rows(p + ".rel")])

    def test_pieces_join_as_the_single_run(self):
        for fmt, precision, ext, _, _ in READERS[:6] + READERS[7:]:
            for missing in (["--missing", "code"], []) if fmt == "grm" else ([],):
                whole = self.path("w")
                opts = ["--format", fmt, "--precision", precision, *missing]
                self.run_cli(*BASE, *opts, "--out", whole)
                pieces = []
                for k in (1, 2, 3):
                    pieces.append(self.path("piece%d" % k))
                    self.run_cli(*BASE, *opts, "--parallel", k, 3, "--out", pieces[-1])
                joined = self.path("j")
                self.run_cli("join", "--out", joined, "--quiet", *pieces)
                names = self.out_files(whole)
                self.assertEqual([n.replace("w", "j", 1) for n in names], self.out_files(joined))
                for n in names:
                    with open(self.path(n), "rb") as a, open(self.path("j" + n[1:]), "rb") as b:
                        self.assertEqual(a.read(), b.read(), (fmt, precision, missing, n))
                other = "tsv" if fmt != "tsv" else "bin"
                r = self.run_cli("join", "--out", self.path("x"), "--format", other, *pieces, code=2)
                self.assertIn("the pieces were computed for --format " + fmt, r.stderr)

    def test_pieces_without_a_format(self):
        """join's --format decides; GCTA's per-pair locus counts only come
        from pieces made for them."""
        for missing, code in (("impute", 0), ("code", 1)):
            opts = [*BASE, "--missing", missing]
            self.run_cli(*opts, "--format", "grm", "--out", self.path("single"))
            for k in (1, 2):
                self.run_cli(*opts, "--parallel", k, 2, "--out", self.path("np%d" % k))
            joined = self.path("nj-" + missing)
            r = self.run_cli("join", "--format", "grm", "--out", joined, self.path("np1"), self.path("np2"), code=code)
            if code:
                self.assertIn("compute them with --format grm", r.stderr)
                self.assertEqual(self.out_files(joined), [])
                continue
            for ext in (".grm.bin", ".grm.N.bin", ".grm.id"):
                with open(self.path("single" + ext), "rb") as a, open(joined + ext, "rb") as b:
                    self.assertEqual(a.read(), b.read(), ext)

    def test_refusals(self):
        for options, words in ((["--format", "tsv", "--precision", "single"], "has no float32 form"),
                               (["--format", "rel", "--precision", "single"], "has no float32 form"),
                               (["--format", "grm", "--precision", "double"], "holds float32 values"),
                               (["--format", "gcta"], "is not bin, npy, tsv, text, grm, rel-bin or rel")):
            r = self.run_cli(*BASE, *options, "--out", self.path("z"), code=2)
            self.assertIn(words, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
