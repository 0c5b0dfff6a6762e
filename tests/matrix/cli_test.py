"""tesqa-matrix from the outside: values against the library's routines
(loaded by path with ctypes), the three formats, pieces and join, and the
refusal of bad input without a partial file left behind.

usage: cli_test.py TESQA_MATRIX_PROGRAM LIBTESQA

LIBTESQA "-" skips the comparisons with the routines (a sanitizer build of
the library cannot be loaded into an uninstrumented Python); the engine's
own test makes them in every build."""
import ctypes
import os
import pty
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from fixtures import impute, routine_matrix, same_bits, summary_lines, write_bfile

PROGRAM, LIBRARY = sys.argv[1], sys.argv[2]
KERNELS = ("hypercube", "snpgrid", "snphamming")


def write_text(path, codes, missing=-9, ids=None):
    with open(path, "w") as f:
        for i, row in enumerate(codes):
            fields = ["NA" if c == missing else str(c) for c in row]
            if ids is not None:
                fields.insert(0, ids[i])
            f.write(" \t".join(fields) + "\n")


def random_codes(rng, N, n, missing=0.05, code=-9):
    codes = rng.integers(0, 3, size=(N, n)).astype(np.int32)
    codes[rng.random((N, n)) < missing] = code
    return codes


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(LIBRARY) if LIBRARY != "-" else None
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        rng = np.random.default_rng(5)
        cls.codes = random_codes(rng, 23, 333)
        cls.prefix = os.path.join(cls.dir, "g")
        write_bfile(cls.prefix, cls.codes)
        cls.text = os.path.join(cls.dir, "g.txt")
        write_text(cls.text, cls.codes)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_cli(self, *args, ok=True):
        r = subprocess.run([PROGRAM, *args], capture_output=True, text=True)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr)
            # The warning of --missing code is checked where it is meant.
            rest = [x for x in summary_lines(r.stderr) if "need not be positive semidefinite" not in x]
            self.assertEqual(rest, [], "stderr not a terminal: no progress bar")
        return r

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_values_are_the_routines(self):
        """Imputed by default, the missing code itself on request (both
        spellings), every entry the routine's bits."""
        imputed = impute(self.codes)
        self.assertTrue(np.any(imputed != self.codes))
        for kernel in KERNELS:
            for policy, codes in (([], imputed), (["--missing", "impute"], imputed),
                                  (["--missing", "code"], self.codes), (["--missing", "-9"], self.codes),
                                  (["--missing", "code", "--missing-code", "-9"], self.codes)):
                want = routine_matrix(self.lib, kernel, codes, 0.37)
                for source in (["--bfile", self.prefix], ["--text", self.text]):
                    out = self.path("m.bin")
                    self.run_cli(*source, "--kernel", kernel, "--beta", "0.37", "--out", out, "--threads", "3",
                                 *policy)
                    got = np.fromfile(out, dtype="<f8").reshape(23, 23)
                    self.assertTrue(same_bits(got, want), (kernel, source, policy))

    def test_kernel_names_and_aliases(self):
        """The aliases the packages take are the program's too, in any case."""
        want = {}
        for name, alias in (("snpgrid", "grid"), ("snphamming", "Hamming"), ("hypercube", "HYPERCUBE")):
            for kernel in (name, alias):
                out = self.path("k.bin")
                self.run_cli("--bfile", self.prefix, "--kernel", kernel, "--beta", "0.5", "--out", out)
                want.setdefault(name, read_bytes(out))
                self.assertEqual(read_bytes(out), want[name], kernel)
        r = subprocess.run([PROGRAM, "--bfile", self.prefix, "--kernel", "grd", "--beta", "1", "--out",
                            self.path("x.bin")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("'grd' is not hypercube, snpgrid or snphamming (or grid, hamming)", r.stderr)

    def test_formats_and_ids(self):
        base = ["--bfile", self.prefix, "--kernel", "snpgrid", "--beta", "0.2", "--missing", "code"]
        self.run_cli(*base, "--out", self.path("a.bin"))
        bin_values = np.fromfile(self.path("a.bin"), dtype="<f8").reshape(23, 23)
        with open(self.path("a.bin.id")) as f:
            self.assertEqual(f.read().splitlines(), ["fam%d\tind%d" % (i, i) for i in range(23)])
        self.run_cli(*base, "--out", self.path("a.npy"), "--format", "npy")
        self.assertTrue(same_bits(np.load(self.path("a.npy")), bin_values))
        self.run_cli(*base, "--out", self.path("a.tsv"), "--format", "tsv")
        self.assertTrue(same_bits(np.loadtxt(self.path("a.tsv"), delimiter="\t"), bin_values))
        # Text input: row numbers as IDs, or the first column.
        ids = ["s%d" % i for i in range(23)]
        write_text(self.path("ids.txt"), self.codes, ids=ids)
        self.run_cli("--text", self.path("ids.txt"), "--id-column", "--kernel", "snpgrid", "--beta", "0.2",
                     "--missing", "code", "--out", self.path("t.bin"))
        with open(self.path("t.bin.id")) as f:
            self.assertEqual(f.read().splitlines(), ids)
        self.assertTrue(same_bits(np.fromfile(self.path("t.bin"), dtype="<f8").reshape(23, 23), bin_values))

    def test_missing_code_and_odd_codes(self):
        rng = np.random.default_rng(9)
        codes = random_codes(rng, 9, 70, 0.2, -1)
        codes[3, 5], codes[6, 0], codes[6, 1] = 7, -2147483648, 2147483647
        write_text(self.path("odd.txt"), codes, missing=-1)
        write_bfile(self.path("odd"), np.where(codes > 2, 0, np.where(codes < 0, -1, codes)))
        for kernel in KERNELS:
            self.run_cli("--text", self.path("odd.txt"), "--missing", "-1", "--kernel", kernel,
                         "--beta", "0.5", "--out", self.path("odd.bin"))
            got = np.fromfile(self.path("odd.bin"), dtype="<f8").reshape(9, 9)
            self.assertTrue(same_bits(got, routine_matrix(self.lib, kernel, codes, 0.5)), kernel)
        for missing in ("-1", "1", "5"):
            plain = np.where(codes > 2, 0, np.where(codes < 0, -1, codes))
            plain = np.where(plain == -1, int(missing), plain)
            self.run_cli("--bfile", self.path("odd"), "--missing", missing, "--kernel", "snpgrid",
                         "--beta", "0.5", "--out", self.path("oddb.bin"))
            got = np.fromfile(self.path("oddb.bin"), dtype="<f8").reshape(9, 9)
            self.assertTrue(same_bits(got, routine_matrix(self.lib, "snpgrid", plain, 0.5)), missing)

    def test_pieces_join_into_the_single_run(self):
        for fmt in ("bin", "npy", "tsv"):
            base = ["--bfile", self.prefix, "--kernel", "snphamming", "--beta", "0.05"]
            self.run_cli(*base, "--out", self.path("whole." + fmt), "--format", fmt)
            for parts in (1, 2, 5, 30):
                names = []
                for k in range(1, parts + 1):
                    names.append(self.path("piece%d" % k))
                    self.run_cli(*base, "--parallel", str(k), str(parts), "--out", names[-1])
                joined = self.path("joined." + fmt)
                self.run_cli("join", "--out", joined, "--format", fmt, *reversed(names))
                for suffix in ("", ".id"):
                    with open(self.path("whole." + fmt) + suffix, "rb") as a, open(joined + suffix, "rb") as b:
                        self.assertEqual(a.read(), b.read(), (fmt, parts, suffix))
        # A missing piece, a piece twice, a piece of another run.
        base = ["--bfile", self.prefix, "--kernel", "snphamming", "--beta", "0.05"]
        for k in (1, 2, 3):
            self.run_cli(*base, "--parallel", str(k), "3", "--out", self.path("p%d" % k))
        self.run_cli(*base[:-1], "0.06", "--parallel", "3", "3", "--out", self.path("other3"))
        for pieces, words in (([1, 2], "piece 3 of 3 is missing"), ([1, 2, 2, 3], "given twice"),
                              ([1, 2, "other3"], "another run")):
            paths = [self.path("p%d" % p if isinstance(p, int) else p) for p in pieces]
            r = self.run_cli("join", "--out", self.path("j.bin"), *paths, ok=False)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(words, r.stderr)
            self.assertFalse(os.path.exists(self.path("j.bin")))
        # join --check reads every piece and names each one join would
        # refuse; the run is the one most whole pieces are of.
        with open(self.path("p2"), "rb") as f:
            whole2 = f.read()
        with open(self.path("cut2"), "wb") as f:
            f.write(whole2[:-1])
        p = self.path
        for pieces, bad in (([1, 2, 3], []), ([3, 1, 2], []),
                            ([1, "cut2", "gone3"], ["cut2: ", "gone3: cannot open"]),
                            (["other3", 1, 2], ["other3: piece of another run than " + p("p1")]),
                            ([1, 2, 2, 3], ["p2: piece 2 given twice"]),
                            ([1, 2], ["piece 3 of 3 is missing"])):
            paths = [p("p%d" % k if isinstance(k, int) else k) for k in pieces]
            r = self.run_cli("join", "--check", *paths, ok=False)
            lines = r.stderr.strip().splitlines()
            if not bad:
                self.assertEqual((r.returncode, lines), (0, ["tesqa-matrix: %d pieces, the whole of one run: "
                                                             "join can assemble them" % len(paths)]))
                continue
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(len(lines), len(bad) + 1, r.stderr)
            for line, words in zip(lines, bad):
                self.assertIn(words, line)
            self.assertIn("cannot be joined", lines[-1])

    def expect_refusal(self, args, *words):
        """Non-zero exit, one line naming what is wrong, no output left."""
        folder = tempfile.mkdtemp(dir=self.dir)
        out = os.path.join(folder, "m.bin")
        r = self.run_cli(*args, "--kernel", "snpgrid", "--beta", "0.5", "--out", out, ok=False)
        self.assertNotEqual(r.returncode, 0, args)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        for w in words:
            self.assertIn(w, r.stderr)
        self.assertEqual(os.listdir(folder), [], "partial output left behind")
        return r

    def test_bad_filesets(self):
        def fileset(name, edit):
            prefix = self.path(name)
            write_bfile(prefix, self.codes)
            edit(prefix)
            return prefix

        def truncate(p):
            os.truncate(p + ".bed", os.path.getsize(p + ".bed") - 1)

        def magic(p):
            with open(p + ".bed", "r+b") as f:
                f.write(b"\x6c\x1b\x00")

        def drop_lines(ext, count):
            def edit(p):
                with open(p + ext) as f:
                    lines = f.readlines()
                with open(p + ext, "w") as f:
                    f.writelines(lines[:-count])
            return edit

        def empty(ext):
            return lambda p: open(p + ext, "w").close()

        cases = [("trunc", truncate, ".bed", "truncated"), ("magic", magic, ".bed", "6c 1b 00"),
                 # 23 and 20 individuals need 6 and 5 bytes per locus (22 would
                 # need 6 too: the .bed cannot tell them apart).
                 ("fam", drop_lines(".fam", 3), ".bed", "20 individuals"),
                 ("bim", drop_lines(".bim", 1), ".bed", "332 loci"),
                 ("nofam", empty(".fam"), ".fam", "no individuals"),
                 ("nobim", empty(".bim"), ".bim", "no loci")]
        def bim_line(number, line):
            def edit(p):
                with open(p + ".bim") as f:
                    lines = f.readlines()
                lines[number - 1] = line
                with open(p + ".bim", "w") as f:
                    f.writelines(lines)
            return edit

        # A short line among lines of blanks of every kind and fields of
        # every length, across the eight-byte words the fields are counted in.
        cases += [("short%d" % k, bim_line(7, line), ".bim", "line 7: 5 fields, expected at least 6")
                  for k, line in enumerate(["1 snp6 0 7 A\n", " \t1\tsnp6  0\t\t7 AAAAAAAAAAAAA \t\n",
                                            "1234567 1234567 0 1 A\n"])]
        for name, edit, ext, words in cases:
            prefix = fileset(name, edit)
            self.expect_refusal(["--bfile", prefix], prefix + ext, words)
        self.expect_refusal(["--bfile", self.path("absent")], "absent.fam")
        # With several threads the .bed is read while the .bim still is; a
        # fault of the .bim still comes first, before one of the options
        # (a --keep that keeps no one), at any thread count.
        nobody = self.path("nobody.txt")
        with open(nobody, "w") as f:
            f.write("nofam noind\n")
        for name, edit, words in (("keepshort", bim_line(7, "1 snp6 0 7 A\n"), "line 7: 5 fields"),
                                  ("keepbim", drop_lines(".bim", 1), "332 loci"),
                                  ("keepnobim", empty(".bim"), "no loci")):
            prefix = fileset(name, edit)
            for threads in ("1", "4"):
                r = self.expect_refusal(["--bfile", prefix, "--keep", nobody, "--threads", threads], words)
                self.assertNotIn("nobody.txt", r.stderr)

    def test_fields_split_on_any_blanks(self):
        prefix = self.path("blanks")
        write_bfile(prefix, self.codes)
        seps = [" ", "\t", "  \t ", "\t\t"]
        with open(prefix + ".bim", "w") as f:
            for s in range(self.codes.shape[1]):
                sep = seps[s % 4]
                name = "snp%d" % s + "x" * (s % 11)
                f.write(sep * (s % 2) + sep.join(["1", name, "0", str(s + 1), "A", "G" * (1 + s % 9)]) +
                        sep * (s % 3 == 0) + "\n")
        with open(prefix + ".fam", "w") as f:
            for i in range(self.codes.shape[0]):
                sep = seps[i % 4]
                f.write(sep * (i % 2) + sep.join(["f" * (1 + i % 13), "ind%d" % i, "0", "0", "1", "-9"]) + "\n")
        base = ["--kernel", "snpgrid", "--beta", "0.2", "--out"]
        self.run_cli("--bfile", self.prefix, *base, self.path("plain.bin"))
        self.run_cli("--bfile", prefix, *base, self.path("blanks.bin"))
        with open(self.path("plain.bin"), "rb") as a, open(self.path("blanks.bin"), "rb") as b:
            self.assertTrue(a.read() == b.read())
        with open(self.path("blanks.bin.id")) as f:
            self.assertEqual(f.read().splitlines(), ["%s\tind%d" % ("f" * (1 + i % 13), i) for i in range(23)])

    def test_bad_text(self):
        cases = [("0 1 2\n1 1\n", "line 2", "2 codes, but line 1 has 3"),
                 ("0 1 2\n1 x 2\n", "line 2, column 2", "'x'"),
                 ("0 1 2\n1 1.5 2\n", "line 2, column 2", "'1.5'"),
                 ("0 1 2\n1 2 4294967296\n", "line 2, column 3", "'4294967296'"),
                 ("0 1 2\n1 2 2147483648\n", "line 2, column 3", "'2147483648'"),
                 ("0 1 2\n1 +-1 2\n", "line 2, column 2", "'+-1'"),
                 ("0 1 2\n1 0x1 2\n", "line 2, column 2", "'0x1'"),
                 ("0 1 2\nNA 1 na\n", "line 2, column 3", "'na'"),
                 ("", "no individuals", ""),
                 ("\n  \n", "no individuals", "")]
        for k, (content, where, what) in enumerate(cases):
            path = self.path("bad%d.txt" % k)
            with open(path, "w") as f:
                f.write(content)
            self.expect_refusal(["--text", path], path + ": " + where, what)
        path = self.path("ids_only.txt")
        with open(path, "w") as f:
            f.write("a\nb\n")
        self.expect_refusal(["--text", path, "--id-column"], path, "no loci")

    def test_unwritable_output(self):
        for out in (os.path.join(self.dir, "no", "such", "dir", "m.bin"), "/proc/m.bin"):
            r = self.run_cli("--bfile", self.prefix, "--kernel", "hypercube", "--beta", "1", "--out", out, ok=False)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            self.assertIn(out, r.stderr)
        for args in (["--kernel", "heat"], ["--beta", "x"], ["--parallel", "3", "2"], ["--threads", "-2"]):
            r = self.run_cli("--bfile", self.prefix, "--kernel", "hypercube", "--beta", "1", "--out",
                             self.path("u.bin"), *args, ok=False)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_progress_bar_only_on_a_terminal(self):
        for quiet in ([], ["--quiet"]):
            master, slave = pty.openpty()
            r = subprocess.run([PROGRAM, "--bfile", self.prefix, "--kernel", "hypercube", "--beta", "1",
                                "--out", self.path("p.bin"), *quiet], stderr=slave, stdout=subprocess.DEVNULL)
            os.close(slave)
            seen = b""
            try:
                while True:
                    chunk = os.read(master, 4096)
                    if not chunk:
                        break
                    seen += chunk
            except OSError:
                pass
            os.close(master)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(b"100%" in seen, not quiet, seen)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
