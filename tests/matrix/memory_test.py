"""Runs under a small --memory: a matrix that does not fit is written in
row blocks, and genotypes that do not fit either are read again in locus
chunks whose counts are added.  A run too large for its budget is refused
in one line that names the least it can be done in ("needs X MiB"), and
at that budget it runs: every format, kernel and missing policy then
gives the bytes (and the summary lines) of an unbounded run, with a peak
resident set within the budget, measured by /usr/bin/time -v (Debian
package time) or else by getrusage in a Python of its own.  The same
holds for a --parallel piece (its rows in blocks), for a --counts run
(the count file a block of rows at a time), and for join and values.

usage: memory_test.py TESQA_MATRIX_PROGRAM [--sanitizers]
(--sanitizers: a few cases, and no resident-set bound, whose shadow
memory the sanitizers' runtime owns)"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import codes, write_bfile  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SANITIZERS = "--sanitizers" in sys.argv[2:]
TIME = shutil.which("time", path="/usr/bin")

# 512 individuals x 24000 loci: the matrix (2 MiB) and the packed genotypes
# (3 MiB) are both larger than the least a run needs (a row of counts and
# a chunk of 64 loci), and the packed genotypes alone fit 3 MiB above
# that, where the run goes in row blocks only.
N, LOCI = 512, 24000
# MiB above the least the run says it needs, and below it (refused too):
# that least counts the process's resident set when the run is planned,
# which varies by a few hundred KiB from one run to the next, so the first
# step above it is 1.  Under the sanitizers' allocator it moves by a MiB or
# more (more when the machine is busy), so that a budget just below one
# run's least can be another run's: there the budgets keep further from it.
ABOVE = (4, 16) if SANITIZERS else (1, 4)
BELOW = 16 if SANITIZERS else 2
# KiB the same run's peak varies by from one run to the next (which pages
# of thread stacks and allocator arenas happen to be touched): what a block
# or chunk too large would cost is far more.
NOISE = 256


def least(err):
    """The MiB a refusal says the run needs at the least."""
    return int(re.search(r"needs (\d+) MiB", err).group(1))

MATRICES = [
    # (what, arguments)
    ("bin snpgrid", ["--format", "bin", "--kernel", "snpgrid", "--beta", "0.5"]),
    ("grm hypercube missing code", ["--format", "grm", "--kernel", "hypercube", "--beta", "0.02",
                                    "--missing", "code"]),
    ("tsv snphamming selection", ["--format", "tsv", "--kernel", "snphamming", "--beta", "0.05",
                                  "--keep", "@keep", "--extract", "@extract"]),
    ("npy hypercube single, two betas", ["--format", "npy", "--precision", "single", "--kernel", "hypercube",
                                         "--beta", "0.01,0.03"]),
    ("text snpgrid missing code", ["--format", "text", "--kernel", "snpgrid", "--beta", "2",
                                   "--missing", "code"]),
    ("rel-bin snpgrid", ["--format", "rel-bin", "--kernel", "snpgrid", "--beta", "1"]),
    ("rel snphamming", ["--format", "rel", "--kernel", "snphamming", "--beta", "0.05"]),
    ("bin rows x cols", ["--format", "bin", "--kernel", "snpgrid", "--beta", "1", "--rows", "@rows",
                         "--cols", "@cols"]),
]
# The piece file is OUT, the count file c.
PIECES = [
    ("piece 2 of 3 snpgrid", ["--kernel", "snpgrid", "--beta", "0.5", "--parallel", "2", "3"]),
    ("piece 4 of 4 grm hypercube missing code", ["--format", "grm", "--kernel", "hypercube", "--beta", "0.02",
                                                 "--missing", "code", "--parallel", "4", "4"]),
    ("piece 1 of 2 rel-bin snphamming selection", ["--format", "rel-bin", "--kernel", "snphamming", "--beta", "0.05",
                                                   "--keep", "@keep", "--extract", "@extract", "--parallel", "1", "2"]),
]
COUNTS = [
    ("counts only snpgrid", ["--kernel", "snpgrid", "--counts", "c"]),
    ("counts grm hypercube missing code", ["--format", "grm", "--kernel", "hypercube", "--beta", "0.02",
                                           "--missing", "code", "--counts", "c"]),
    ("counts rows x cols two betas", ["--kernel", "snphamming", "--beta", "0.05,0.1", "--rows", "@rows",
                                      "--cols", "@cols", "--counts", "c"]),
]
CASES = MATRICES + PIECES + COUNTS


def run(args, cwd):
    """Exit status, stderr and the peak resident set in KiB."""
    if TIME:
        p = subprocess.run([TIME, "-v", PROGRAM, *args], cwd=cwd, capture_output=True, text=True)
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
        err = re.sub(r"(Command exited with non-zero status \d+\n)?\tCommand being timed(.|\n)*", "", p.stderr)
        return p.returncode, err, peak
    # Without /usr/bin/time: a Python of its own runs the program, so that
    # the peak of its children is this run's.
    probe = ("import resource, subprocess, sys\n"
             "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
             "sys.stderr.write(p.stderr)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
             "sys.exit(p.returncode)\n")
    p = subprocess.run([sys.executable, "-c", probe, PROGRAM, *args], cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stderr, int(p.stdout)


def outputs(folder):
    """Every file of the folder, by name, with its bytes."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


class BoundedMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="memory_test.")
        c = codes(14, N, LOCI)
        write_bfile(os.path.join(cls.dir, "big"), c)
        write_bfile(os.path.join(cls.dir, "tiny"), c[:8])
        with open(os.path.join(cls.dir, "keep"), "w") as f:
            f.writelines("fam%d ind%d\n" % (i, i) for i in range(N) if i % 5 != 2)
        with open(os.path.join(cls.dir, "extract"), "w") as f:
            f.writelines("snp%d\n" % s for s in range(LOCI) if s % 9 != 3)
        with open(os.path.join(cls.dir, "rows"), "w") as f:
            f.writelines("fam%d ind%d\n" % (i, i) for i in range(N - 1, 0, -2))
        with open(os.path.join(cls.dir, "cols"), "w") as f:
            f.writelines("fam%d ind%d\n" % (i, i) for i in range(0, N, 2))
    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def args(self, case, prefix="big"):
        a = ["--bfile", os.path.join(self.dir, prefix), "--out", "m", "--threads", "2"]
        return a + [os.path.join(self.dir, x[1:]) if x.startswith("@") else x for x in case]

    def fresh(self):
        """An empty folder of its own for one run's outputs."""
        return tempfile.mkdtemp(dir=self.dir)

    def refused(self, case, memory):
        """The one line of a run refused under --memory, with nothing left."""
        folder = self.fresh()
        status, err, _ = run(self.args(case) + ["--memory", str(memory)], folder)
        self.assertEqual(status, 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(os.listdir(folder), [])
        return err

    def test_bytes_and_peak(self):
        cases = MATRICES[:3] + PIECES[1:2] + COUNTS[1:2] if SANITIZERS else CASES
        for what, case in cases:
            whole_dir = self.fresh()
            status, whole_err, whole_peak = run(self.args(case), whole_dir)
            self.assertEqual(status, 0, whole_err)
            whole = outputs(whole_dir)
            need = least(self.refused(case, 1))
            for above in ABOVE:
                budget = need + above
                with self.subTest(what, budget=budget):
                    parts_dir = self.fresh()
                    status, err, peak = run(self.args(case) + ["--memory", str(budget)], parts_dir)
                    self.assertEqual(status, 0, err)
                    parts = outputs(parts_dir)
                    self.assertEqual(sorted(parts), sorted(whole))
                    for name in whole:
                        self.assertTrue(parts[name] == whole[name], name + " differs")
                    self.assertEqual(err, whole_err)
                    if not SANITIZERS:
                        self.assertLessEqual(peak, budget * 1024 + NOISE, "peak %d KiB" % peak)
                        # Without a limit the run takes more than at the
                        # least budget: the bound is what made the
                        # difference.  (A few MiB more may hold the whole
                        # run, as its plan keeps a margin.)
                        if above == ABOVE[0]:
                            self.assertGreater(whole_peak, peak + NOISE)

    def test_refused_when_one_row_does_not_fit(self):
        for what, case in (MATRICES[0], PIECES[0], COUNTS[0]):
            with self.subTest(what):
                # Just below the least it names, it is refused with the same
                # words; at that least, it runs (test_bytes_and_peak).
                err = self.refused(case, least(self.refused(case, 1)) - BELOW)
                self.assertRegex(err, r"big\.bed: 512 individuals x 24000 loci, one row of counts .* needs \d+ MiB")


class StreamingJoin(unittest.TestCase):
    """join and values hold a block of rows, not the matrix: under a budget
    far below the matrix they write the single run's files in every layout
    (square binary and text, the GCTA triangle with its locus counts, the
    PLINK text triangle), and refuse in one line a budget without room for
    a row."""
    N = 2400  # its float64 matrix: 44 MiB

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="join_test.")
        write_bfile(os.path.join(cls.dir, "d"), codes(9, cls.N, 600))
        # The first 80 individuals alike: the first rows' pairs are not like
        # the others, so that a sample of fewer rows than a run takes would
        # suggest other betas.
        v = codes(9, cls.N, 600)
        v[1:80] = v[0]
        write_bfile(os.path.join(cls.dir, "v"), v)
        cls.imputed = ["--kernel", "hypercube", "--beta", "0.05"]
        cls.coded = ["--kernel", "snpgrid", "--beta", "0.5", "--format", "grm", "--missing", "code"]
        for name, options in (("a", cls.imputed), ("b", cls.coded)):
            for k in (1, 2, 3):
                status, err, _ = run(["--bfile", "d", "--out", "%s%d" % (name, k), *options,
                                      "--parallel", str(k), "3"], cls.dir)
                assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def join(self, pieces, extra=()):
        folder = tempfile.mkdtemp(dir=self.dir)
        status, err, peak = run(["join", "--out", "m", *extra, *(os.path.join(self.dir, p) for p in pieces)],
                                folder)
        return status, err, peak, folder

    def test_blocks_of_rows_give_the_single_run(self):
        # 4 MiB above the least a join needs: about 200 of the 2400 rows.
        _, err, _, _ = self.join(["a1", "a2", "a3"], ["--memory", "1"])
        budget = least(err) + 4
        cases = [("bin", "a", self.imputed), ("npy", "a", self.imputed), ("tsv", "a", self.imputed),
                 ("rel", "a", self.imputed), ("grm", "b", self.coded)]
        for fmt, pieces, options in cases[:2] if SANITIZERS else cases:
            with self.subTest(fmt):
                single = tempfile.mkdtemp(dir=self.dir)
                status, err, _ = run(["--bfile", os.path.join(self.dir, "d"), "--out", "m", *options,
                                      "--format", fmt], single)
                self.assertEqual(status, 0, err)
                names = [pieces + str(k) for k in (1, 2, 3)]
                status, whole_err, whole_peak, _ = self.join(names, ["--format", fmt])
                self.assertEqual(status, 0, whole_err)
                status, err, peak, folder = self.join(names, ["--format", fmt, "--memory", str(budget)])
                self.assertEqual(status, 0, err)
                self.assertEqual(err, whole_err)
                expected, got = outputs(single), outputs(folder)
                self.assertEqual(sorted(got), sorted(expected))
                for name in expected:
                    self.assertTrue(got[name] == expected[name], name + " differs")
                if not SANITIZERS:
                    # Held whole, the matrix (or its triangle) is at least
                    # 22 MiB; in blocks, a few MiB.
                    self.assertLessEqual(peak, budget * 1024 + NOISE)
                    self.assertLess(peak + 16 * 1024, whole_peak, "peak %d KiB, whole %d KiB" % (peak, whole_peak))

    def test_values_in_blocks_of_rows_give_the_single_run(self):
        """values adds count files up a block of rows at a time: the counts
        of the odd and the even loci give the single run's files."""
        for k, parity in enumerate((1, 0)):
            extract = os.path.join(self.dir, "loci%d" % parity)
            with open(extract, "w") as f:
                f.writelines("snp%d\n" % s for s in range(600) if s % 2 == parity)
            status, err, _ = run(["--bfile", "v", "--kernel", "snpgrid", "--missing", "code", "--extract", extract,
                                  "--counts", "c%d" % k], self.dir)
            self.assertEqual(status, 0, err)
        counts = [os.path.join(self.dir, "c%d" % k) for k in (0, 1)]
        for fmt in ("grm",) if SANITIZERS else ("grm", "bin", "tsv"):
            with self.subTest(fmt):
                single = tempfile.mkdtemp(dir=self.dir)
                # beta 0.01 is far too small here: the warning then names the
                # useful betas, from a sample of pairs.
                status, err, _ = run(["--bfile", os.path.join(self.dir, "v"), "--out", "m", "--kernel", "snpgrid",
                                      "--missing", "code", "--beta", "0.01", "--format", fmt], single)
                self.assertEqual(status, 0, err)
                status, err, _ = run(["values", "--counts", *counts, "--beta", "0.01", "--format", fmt,
                                      "--out", "m", "--memory", "1"], self.dir)
                self.assertEqual(status, 1, err)
                budget = least(err) + 4
                peaks, errs = [], []
                for limit in ([], ["--memory", str(budget)]):
                    folder = tempfile.mkdtemp(dir=self.dir)
                    status, err, peak = run(["values", "--counts", *counts, "--beta", "0.01", "--format", fmt,
                                             "--out", "m", *limit], folder)
                    self.assertEqual(status, 0, err)
                    errs.append(err)
                    expected, got = outputs(single), outputs(folder)
                    self.assertEqual(sorted(got), sorted(expected))
                    for name in expected:
                        self.assertTrue(got[name] == expected[name], name + " differs")
                    peaks.append(peak)
                # The same summary, and the same betas suggested from the
                # same sample of pairs, though a block holds fewer rows.
                self.assertEqual(errs[1], errs[0])
                self.assertIn("for beta from", errs[0])
                if not SANITIZERS:
                    # Held whole: 12 bytes of counts, 4 of locus counts and
                    # 8 of values per pair, about 130 MiB.
                    self.assertLessEqual(peaks[1], budget * 1024 + NOISE)
                    self.assertLess(peaks[1] + 64 * 1024, peaks[0], "peaks %s KiB" % peaks)
        status, err, _ = run(["values", "--counts", *counts, "--beta", "0.5", "--out", "m", "--memory", "1"],
                             self.dir)
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^tesqa-matrix: values: the 2400 x 2400 matrix of .*c0, one row at a time, "
                              r"needs \d+ MiB")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "m")))

    def test_refused_without_room_for_a_row(self):
        _, err, _, _ = self.join(["a1", "a2", "a3"], ["--memory", "1"])
        status, err, _, folder = self.join(["a1", "a2", "a3"], ["--memory", str(least(err) - 2)])
        self.assertEqual(status, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], r"join: the 2400 x 2400 matrix of .*a1, one row at a time, needs \d+ MiB")
        self.assertEqual(os.listdir(folder), [])
        # Just above what it names, it joins.
        status, err, _, _ = self.join(["a1", "a2", "a3"], ["--memory", str(least(lines[0]) + 1)])
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
