"""tesqa-matrix --normalize from a shell: each normalized matrix is the
plain matrix of the same run times N / t, t the sum of the diagonal of the
kept individuals' square matrix added in order, bit for bit (as NumPy
computes it from the plain run's own file), in every layout the program
has: whole, row blocks and locus chunks, rectangular, pieces joined, and
the values of count files.  Pieces of a normalized and a plain run do not
join, and counts are refused with it.

The request's new field leaves a caller of the older, shorter layout
alone: tesqa_request_init writes no byte past the size it set.

usage: normalize_test.py TESQA_MATRIX_PROGRAM LIBTESQA_MATRIX|- [TESQA_SELECT_PROGRAM]

LIBTESQA_MATRIX "-" skips the layout check (a sanitizer build of the library
cannot be loaded into an uninstrumented Python)."""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from fixtures import ProgramTest, codes, write_bfile

PROGRAM, LIBRARY = sys.argv[1], sys.argv[2]
SELECT = sys.argv[3] if len(sys.argv) > 3 else None
KERNELS = ("hypercube", "snpgrid", "snphamming")


def factor_of(square):
    """N / (the diagonal added from the first individual to the last)."""
    t = 0.0
    for i in range(square.shape[0]):
        t += float(square[i, i])
    return square.shape[0] / t


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def read_bin(path, rows, cols=None):
    a = np.fromfile(path, dtype="<f8")
    return a.reshape(rows, rows if cols is None else cols)


class Normalize(ProgramTest):
    N, LOCI = 41, 1300

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = codes(21, cls.N, cls.LOCI)
        # A few heterozygous-rich individuals, so that the grid's diagonal
        # differs from one individual to the next by much.
        c[3, ::2] = 1
        c[7, ::3] = 1
        cls.codes = c
        write_bfile(cls.path("g"), c)
        with open(cls.path("g.txt"), "w") as f:
            for row in c:
                f.write(" ".join("NA" if v == -9 else str(v) for v in row) + "\n")
        with open(cls.path("keep"), "w") as f:
            for i in range(0, cls.N, 3):
                f.write("fam%d ind%d\n" % (i, i))
        with open(cls.path("extract"), "w") as f:
            f.write("\n".join("snp%d" % s for s in range(0, cls.LOCI, 2)) + "\n")
        # Rows and columns from the kept, in orders of their own.
        with open(cls.path("rows"), "w") as f:
            for i in (9, 0, 30):
                f.write("fam%d ind%d\n" % (i, i))
        with open(cls.path("cols"), "w") as f:
            for i in (3, 39, 12, 27, 0):
                f.write("fam%d ind%d\n" % (i, i))

    def run_cli(self, *args, status=0, program=PROGRAM):
        r = subprocess.run([program, *args], capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(r.returncode, status, r.stderr)
        return r

    def pair(self, name, args, out_args=("--format", "bin")):
        """The plain and the normalized run's outputs, and the latter's stderr."""
        plain, scaled = self.path(name + ".plain"), self.path(name + ".scaled")
        self.run_cli(*args, *out_args, "--out", plain, "--quiet")
        r = self.run_cli(*args, *out_args, "--out", scaled, "--normalize")
        return plain, scaled, r.stderr

    def test_whole_matrix_of_each_kernel_and_input(self):
        """normalized == plain * (N / trace) bit for bit, and the factor the
        run reports is that one; the diagonal of the normalized matrix has
        a mean of 1 to within rounding."""
        cases = [
            ("bfile", ["--bfile", "g"]),
            ("code", ["--bfile", "g", "--missing", "code"]),
            # -1 times itself is 1: a missing call is the grid's class m.
            ("code-1", ["--bfile", "g", "--missing", "code", "--missing-code", "-1"]),
            ("text", ["--text", "g.txt"]),
            ("text-code", ["--text", "g.txt", "--missing", "code"]),
            ("keep-extract", ["--bfile", "g", "--keep", "keep", "--extract", "extract"]),
        ]
        for name, args in cases:
            for kernel in KERNELS:
                with self.subTest(name, kernel=kernel):
                    tag = name + "-" + kernel
                    full = args + ["--kernel", kernel, "--beta", "0.3"]
                    plain, scaled, err = self.pair(tag, full)
                    n = len(open(plain + ".id").read().splitlines())
                    a, b = read_bin(plain, n), read_bin(scaled, n)
                    f = factor_of(a)
                    self.assertTrue(np.array_equal(bits(b), bits(a * f)))
                    shown = re.search(r"every value is multiplied by (\S+)", err).group(1)
                    self.assertEqual(bits(np.float64(shown)), bits(np.float64(f)), err)
                    self.assertAlmostEqual(float(np.mean(np.diag(b))), 1.0, places=12)
                    if kernel != "snpgrid":
                        # Every individual is at d = 0 from itself.
                        self.assertEqual(f, 1.0)
        # The grid's diagonal varies: the factor is not 1 there.
        a = read_bin(self.path("bfile-snpgrid.plain"), self.N)
        self.assertGreater(len(set(np.diag(a).tolist())), 5)

    def test_beta_list_and_formats(self):
        """One factor per beta; every format gets the scaled values (GCTA's
        float32 and PLINK's triangle the same doubles rounded once)."""
        betas = ("0.05", "0.4", "2")
        for fmt in ("npy", "tsv", "grm", "rel", "rel-bin"):
            with self.subTest(fmt):
                args = ["--bfile", "g", "--kernel", "snpgrid", "--beta", ",".join(betas)]
                plain, scaled, _ = self.pair("formats-" + fmt, args, ("--format", "bin"))
                self.run_cli(*args, "--format", fmt, "--out", self.path("fmt-" + fmt), "--normalize", "--quiet")
                for beta in betas:
                    a = read_bin("%s-b%s" % (plain, beta), self.N)
                    want = a * factor_of(a)
                    got_path = "%s-b%s" % (self.path("fmt-" + fmt), beta)
                    if fmt == "npy":
                        got = np.load(got_path + ".npy" if os.path.exists(got_path + ".npy") else got_path)
                        self.assertTrue(np.array_equal(bits(got), bits(want)))
                    elif fmt == "tsv":
                        got = np.array([[float(x) for x in line.split("\t")] for line in open(got_path)])
                        self.assertTrue(np.array_equal(bits(got), bits(want)))
                    elif fmt == "grm":
                        got = np.fromfile(got_path + ".grm.bin", dtype="<f4")
                        tri = want[np.tril_indices(self.N)].astype(np.float32)
                        self.assertTrue(np.array_equal(got.view(np.uint32), tri.view(np.uint32)))
                    elif fmt == "rel":
                        rows = [line.split("\t") for line in open(got_path + ".rel")]
                        got = np.array([float(x) for row in rows for x in row])
                        self.assertTrue(np.array_equal(bits(got), bits(want[np.tril_indices(self.N)])))
                    else:
                        got = np.fromfile(got_path + ".rel.bin", dtype="<f8").reshape(self.N, self.N)
                        self.assertTrue(np.array_equal(bits(got), bits(want)))

    def test_rectangular_takes_the_kept_individuals_factor(self):
        """--rows/--cols: the factor of the square matrix of everyone kept,
        not of the rectangle's rows (here with --keep: of the kept alone)."""
        for keep in ([], ["--keep", "keep"]):
            for kernel in KERNELS:
                with self.subTest(kernel=kernel, keep=bool(keep)):
                    args = ["--bfile", "g", *keep, "--kernel", kernel, "--beta", "0.2"]
                    sq = self.path("square-%s-%d" % (kernel, len(keep)))
                    self.run_cli(*args, "--out", sq, "--quiet")
                    n = len(open(sq + ".id").read().splitlines())
                    f = factor_of(read_bin(sq, n))
                    plain, scaled, _ = self.pair("rect-%s-%d" % (kernel, len(keep)),
                                                 args + ["--rows", "rows", "--cols", "cols"])
                    a, b = read_bin(plain, 3, 5), read_bin(scaled, 3, 5)
                    self.assertTrue(np.array_equal(bits(b), bits(a * f)))

    def test_pieces_join_to_the_single_run_and_refuse_a_mix(self):
        """Each piece scales its rows by the whole set's factor; joined,
        they are the single normalized run byte for byte.  A plain piece
        among normalized ones is another run's."""
        for kernel in KERNELS:
            with self.subTest(kernel):
                args = ["--bfile", "g", "--kernel", kernel, "--beta", "0.3"]
                plain, scaled, _ = self.pair("single-" + kernel, args)
                for k in (1, 2, 3):
                    for mode, extra in (("n", ["--normalize"]), ("p", [])):
                        self.run_cli(*args, "--parallel", str(k), "3", "--out",
                                     self.path("%s-%s%d" % (kernel, mode, k)), "--quiet", *extra)
                pieces = [self.path("%s-n%d" % (kernel, k)) for k in (1, 2, 3)]
                joined = self.path("joined-" + kernel)
                self.run_cli("join", "--out", joined, *pieces, "--quiet")
                self.assertEqual(open(joined, "rb").read(), open(scaled, "rb").read())
                a = read_bin(plain, self.N)
                self.assertTrue(np.array_equal(bits(read_bin(joined, self.N)), bits(a * factor_of(a))))
                mixed = pieces[:2] + [self.path("%s-p3" % kernel)]
                r = self.run_cli("join", "--out", self.path("mixed-" + kernel), *mixed, status=1)
                self.assertIn("piece of another run", r.stderr)
                self.assertIn(kernel + "-p3", r.stderr)
                self.assertFalse(os.path.exists(self.path("mixed-" + kernel)))
                r = self.run_cli("join", "--check", *mixed, status=1)
                self.assertIn(kernel + "-p3: piece of another run", r.stdout + r.stderr)

    def test_values_of_count_files(self):
        """values --normalize of added count files is the fileset's
        normalized run; a rectangular count file has no diagonal."""
        half = [self.path("half0"), self.path("half1")]
        for k, name in enumerate(half):
            with open(name + ".snps", "w") as f:
                f.write("\n".join("snp%d" % s for s in range(k, self.LOCI, 2)) + "\n")
            self.run_cli("--bfile", "g", "--kernel", "snpgrid", "--extract", name + ".snps", "--counts", name,
                         "--missing", "code", "--quiet")
        args = ["--bfile", "g", "--kernel", "snpgrid", "--missing", "code", "--beta", "0.1,0.7"]
        self.run_cli(*args, "--out", self.path("direct"), "--normalize", "--quiet")
        self.run_cli("values", "--counts", *half, "--beta", "0.1,0.7", "--out", self.path("added"),
                     "--normalize", "--quiet")
        for beta in ("0.1", "0.7"):
            self.assertEqual(open(self.path("added-b" + beta), "rb").read(),
                             open(self.path("direct-b" + beta), "rb").read())
        self.run_cli("--bfile", "g", "--kernel", "snpgrid", "--rows", "rows", "--cols", "cols", "--counts",
                     self.path("rect.counts"), "--quiet")
        r = self.run_cli("values", "--counts", self.path("rect.counts"), "--beta", "0.1", "--out",
                         self.path("rect.values"), "--normalize", status=2)
        self.assertIn("rectangular", r.stderr)
        self.assertFalse(os.path.exists(self.path("rect.values")))

    def test_refusals(self):
        """Counts are no values; join takes the pieces' own setting."""
        r = self.run_cli("--bfile", "g", "--kernel", "snpgrid", "--beta", "0.3", "--out", self.path("no"),
                         "--counts", self.path("no.counts"), "--normalize", status=2)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("--counts", r.stderr)
        r = self.run_cli("join", "--normalize", "--out", self.path("no"), self.path("snpgrid-n1"), status=2)
        self.assertIn("--parallel", r.stderr)
        for name in ("no", "no.counts", "no.id"):
            self.assertFalse(os.path.exists(self.path(name)))

    def test_diagonal_that_is_not_a_number(self):
        """A beta so small that the mismatch kernels' diagonal is NaN: the
        values stay as computed, with a warning, as tesqa-select keeps them."""
        args = ["--bfile", "g", "--kernel", "hypercube", "--beta", "1e-300"]
        plain, scaled, err = self.pair("nan", args)
        self.assertIn("warning: --normalize: the diagonal", err)
        self.assertEqual(open(plain, "rb").read(), open(scaled, "rb").read())

    def test_the_factor_is_tesqa_selects(self):
        """tesqa-select --normalize scales the kernel of the beta it chooses
        by the same double."""
        if not SELECT:
            self.skipTest("tesqa-select not built")
        rng = np.random.default_rng(3)
        with open(self.path("trait"), "w") as f:
            for i in range(self.N):
                f.write("fam%d ind%d %r\n" % (i, i, float(rng.normal())))
        for kernel in KERNELS:
            with self.subTest(kernel):
                model = self.path("model-" + kernel)
                self.run_cli("--bfile", "g", "--pheno", "trait", "--kernel", kernel, "--grid", "6", "--folds", "0",
                             "--normalize", "--out", self.path("fit-" + kernel), "--save-model", model, "--quiet",
                             program=SELECT)
                fields = dict(line.rstrip("\n").split("\t", 1) for line in open(model, errors="replace")
                              if line.startswith(("beta\t", "scale\t")))
                out = self.path("sel-" + kernel)
                r = self.run_cli("--bfile", "g", "--kernel", kernel, "--beta", fields["beta"], "--out", out,
                                 "--normalize")
                f = factor_of(read_bin(self.plain_of(kernel, fields["beta"]), self.N))
                self.assertEqual(bits(np.float64(fields["scale"])), bits(np.float64(f)))
                shown = re.search(r"every value is multiplied by (\S+)", r.stderr).group(1)
                self.assertEqual(shown, fields["scale"])

    def plain_of(self, kernel, beta):
        out = self.path("plain-%s-%s" % (kernel, beta))
        self.run_cli("--bfile", "g", "--kernel", kernel, "--beta", beta, "--out", out, "--quiet")
        return out


class Blocks(unittest.TestCase):
    """Under the least --memory a run takes, the matrix goes in row blocks
    and the genotypes in locus chunks: the same bytes as whole."""
    N, LOCI = 512, 24000

    def test_blocks_and_chunks(self):
        with tempfile.TemporaryDirectory() as d:
            write_bfile(os.path.join(d, "big"), codes(14, self.N, self.LOCI))
            rows, cols = list(range(0, self.N, 5)), list(range(3, self.N, 2))
            for name, ids in (("rows", rows), ("cols", cols)):
                with open(os.path.join(d, name), "w") as f:
                    f.writelines("fam%d ind%d\n" % (i, i) for i in ids)

            def run(*args, status=0):
                r = subprocess.run([PROGRAM, "--bfile", "big", "--beta", "0.02", *args], cwd=d, capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, status, r.stderr)
                return r.stderr

            def read(name, shape):
                return np.fromfile(os.path.join(d, name), dtype="<f8").reshape(shape)

            for kernel, extra in (("snpgrid", []), ("snpgrid", ["--rows", "rows", "--cols", "cols"]),
                                  ("hypercube", [])):
                with self.subTest(kernel=kernel, rectangular=bool(extra)):
                    shape = (len(rows), len(cols)) if extra else (self.N, self.N)
                    args = ["--kernel", kernel, *extra, "--normalize", "--quiet"]
                    run("--kernel", kernel, "--out", "square", "--quiet")
                    run("--kernel", kernel, *extra, "--out", "plain", "--quiet")
                    run(*args, "--out", "whole")
                    need = int(re.search(r"needs (\d+) MiB", run(*args, "--out", "small", "--memory", "1",
                                                                  status=1)).group(1))
                    run(*args, "--out", "small", "--memory", str(need + 2))
                    f = factor_of(read("square", (self.N, self.N)))
                    self.assertTrue(np.array_equal(bits(read("whole", shape)), bits(read("plain", shape) * f)))
                    with open(os.path.join(d, "whole"), "rb") as a, open(os.path.join(d, "small"), "rb") as b:
                        self.assertTrue(a.read() == b.read())


class OlderLayout(unittest.TestCase):
    def test_init_keeps_to_the_callers_size(self):
        """A binding that mirrors the struct as it was sets its size first;
        the defaults then fill that much and nothing past it."""
        if LIBRARY == "-":
            self.skipTest("the sanitized library cannot be loaded here")
        lib = ctypes.CDLL(LIBRARY)
        room = 4096
        current = (ctypes.c_ubyte * room)(*([0xAB] * room))
        lib.tesqa_request_init(current)
        size = ctypes.c_size_t.from_buffer(current).value
        self.assertEqual(bytes(current[size:]), b"\xab" * (room - size))
        # The layout before normalize: one int less, padded to 8 bytes.
        older = size - 8
        held = (ctypes.c_ubyte * room)(*([0xAB] * room))
        ctypes.c_size_t.from_buffer(held).value = older
        lib.tesqa_request_init(held)
        self.assertEqual(ctypes.c_size_t.from_buffer(held).value, older)
        self.assertEqual(bytes(held[older:]), b"\xab" * (room - older))
        self.assertEqual(bytes(held[8:older]), bytes(current[8:older]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
