"""The low-rank fit through the Python and R packages as they are installed,
against tesqa-select on the bundled sample with a trait of its own: rank
and landmarks (a file, or the IDs themselves) give the program's table
(every number as the program writes it) and choice, a genotype array's
low-rank fit with every fitted row a landmark is the dense fit, a kept
low-rank
model predicts what tesqa-predict does from the program's model, bit for
bit, and a rank out of range is refused before anything runs.

usage: lowrank_packages_test.py TESQA_SELECT TESQA_PREDICT RSCRIPT SAMPLE_PREFIX
(run by the venv's python with the package installed, R_LIBS at the
installed R package)"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import tesqa

SELECT, PREDICT, RSCRIPT, SAMPLE = sys.argv[1:5]
FIELDS = ("loglik", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se", "cv_cor", "cv_mse")


def text(v):
    """A number as the program's table writes it."""
    return "NA" if np.isnan(v) else "%.10g" % v


def read_table(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        with open(SAMPLE + ".fam") as f:
            cls.ids = [line.split()[:2] for line in f]
        rng = np.random.default_rng(11)
        cls.y = rng.standard_normal(len(cls.ids))
        cls.pheno = os.path.join(d, "trait.txt")
        with open(cls.pheno, "w") as f:
            f.writelines("%s %s %r\n" % (a, b, v) for (a, b), v in zip(cls.ids, cls.y))
        cls.landmarks = [cls.ids[i] for i in range(0, len(cls.ids), 3)]
        cls.landmark_file = os.path.join(d, "landmarks.txt")
        with open(cls.landmark_file, "w") as f:
            f.writelines("%s %s\n" % tuple(ids) for ids in cls.landmarks)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def program(self, name, *options):
        out = os.path.join(self.dir.name, name)
        run = subprocess.run([SELECT, "--bfile", SAMPLE, "--pheno", self.pheno, "--out", out, "--quiet",
                              "--threads", "1", *options], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return read_table(out + ".select.tsv")

    def same_table(self, rows, table):
        self.assertEqual(len(rows), len(table))
        for row, got in zip(rows, table):
            self.assertEqual(float(row["beta"]), float(got["beta"]))
            self.assertEqual(row["chosen"], str(int(got["chosen"])))
            for name in FIELDS:
                self.assertEqual(row[name], text(float(got[name])), (row["beta"], name))

    def test_python(self):
        betas = ["--beta", "5,7,9"]
        ranked = self.program("py_rank", "--rank", "12", *betas)
        table, _ = tesqa.select_beta(SAMPLE, self.y, betas=[5, 7, 9], rank=12, threads=1)
        self.same_table(ranked, table)
        listed = self.program("py_listed", "--landmarks", self.landmark_file, *betas)
        for given in (self.landmark_file, [" ".join(ids) for ids in self.landmarks]):
            table, _ = tesqa.select_beta(SAMPLE, self.y, betas=[5, 7, 9], landmarks=given, threads=1)
            self.same_table(listed, table)
        with self.assertRaisesRegex(ValueError, "rank must be"):
            tesqa.select_beta(SAMPLE, self.y, rank=0)

    def test_python_array(self):
        # Codes in memory, missing calls and all: every fitted row a
        # landmark is the dense fit, to 1e-8 relative.
        rng = np.random.default_rng(5)
        N, n = 90, 250
        f = rng.uniform(0.1, 0.5, n)
        G = ((rng.random((N, n)) < f).astype(int) + (rng.random((N, n)) < f).astype(int)).astype(float)
        G[rng.random(G.shape) < 0.02] = np.nan
        y = G[:, :30].sum(1, where=~np.isnan(G[:, :30])) * 0.2 + rng.standard_normal(N)
        y[:8] = np.nan
        dense, beta = tesqa.select_beta(G, y, threads=1)
        low, low_beta = tesqa.select_beta(G, y, rank=N - 8, threads=1)
        self.assertEqual(dense["beta"].tobytes(), low["beta"].tobytes())
        self.assertEqual(beta, low_beta)
        for name in FIELDS:
            a, b = dense[name], low[name]
            self.assertTrue((np.abs(a - b) <= 1e-8 * np.abs(a)).all(), (name, a, b))
        # Fewer landmarks: the fitted rows' own diagonal, counted from the
        # codes in memory, is the program's from the same codes in a .bed.
        prefix = os.path.join(self.dir.name, "array")
        with open(prefix + ".fam", "w") as out:
            out.writelines("F%d I%d 0 0 0 %s\n" % (i, i, "-9" if np.isnan(v) else repr(v)) for i, v in enumerate(y))
        with open(prefix + ".bim", "w") as out:
            out.writelines("1\trs%d\t0\t%d\tA\tG\n" % (s, s + 1) for s in range(n))
        bits = np.where(np.isnan(G), 1, np.choose(np.nan_to_num(G).astype(int), [3, 2, 0])).astype(np.uint8)
        padded = np.zeros((n, (N + 3) // 4 * 4), dtype=np.uint8)
        padded[:, :N] = bits.T
        q = padded.reshape(n, -1, 4)
        with open(prefix + ".bed", "wb") as out:
            out.write(bytes([0x6C, 0x1B, 0x01]) + (q[:, :, 0] | q[:, :, 1] << 2 | q[:, :, 2] << 4 | q[:, :, 3] << 6).tobytes())
        for kernel in ("snpgrid", "hypercube"):
            run = subprocess.run([SELECT, "--bfile", prefix, "--out", prefix + kernel, "--quiet", "--threads", "1",
                                  "--kernel", kernel, "--rank", "20", "--beta", "0.01,0.03"],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            table, _ = tesqa.select_beta(G, y, kernel=kernel, betas=[0.01, 0.03], rank=20, threads=1)
            self.same_table(read_table(prefix + kernel + ".select.tsv"), table)

    def test_python_model(self):
        d = self.dir.name
        model_file = os.path.join(d, "program.model")
        self.program("py_model", "--landmarks", self.landmark_file, "--beta", "7", "--folds", "0",
                     "--save-model", model_file)
        out = os.path.join(d, "program.pred")
        run = subprocess.run([PREDICT, "--model", model_file, "--bfile", SAMPLE, "--out", out, "--quiet"],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out) as f:
            want = np.array([float(line.split("\t")[2]) for line in f.read().splitlines()[1:]])
        model = tesqa.fit(SAMPLE, self.y, betas=[7], folds=0, landmarks=self.landmark_file, threads=1)
        got = model.predict(SAMPLE)
        self.assertEqual(got.tobytes(), want.tobytes())

    def test_r(self):
        betas = ["--beta", "5,7,9"]
        ranked = self.program("r_rank", "--rank", "12", *betas)
        listed = self.program("r_listed", "--landmarks", self.landmark_file, *betas)
        ids = ", ".join('"%s %s"' % tuple(i) for i in self.landmarks)
        script = """
library(tesqa)
y <- as.numeric(read.table("%s")[[3]])
show <- function(t) {
  t <- t[, c("beta", "chosen", %s)]
  t[] <- lapply(t, function(c) if (is.double(c)) sprintf("%%.17g", c) else as.character(as.integer(c)))
  write.table(t, sep = "\\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
}
show(tesqa_select_beta("%s", y, betas = c(5, 7, 9), rank = 12, threads = 1, progress = FALSE))
cat("--\\n")
show(tesqa_select_beta("%s", y, betas = c(5, 7, 9), landmarks = c(%s), threads = 1, progress = FALSE))
cat("--\\n")
r <- tryCatch(tesqa_select_beta("%s", y, rank = 0.5), error = conditionMessage)
cat(r, "\\n")
""" % (self.pheno, ", ".join('"%s"' % n for n in FIELDS), SAMPLE, SAMPLE, ids, SAMPLE)
        run = subprocess.run([RSCRIPT, "--vanilla", "-e", script], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        parts = run.stdout.split("--\n")
        for rows, part in zip((ranked, listed), parts[:2]):
            got = [line.split("\t") for line in part.strip().splitlines()]
            self.assertEqual(len(got), len(rows))
            for row, line in zip(rows, got):
                self.assertEqual(float(line[0]), float(row["beta"]))
                self.assertEqual(line[1], row["chosen"])
                for name, v in zip(FIELDS, line[2:]):
                    self.assertEqual(row[name], text(float("nan") if v == "NA" else float(v)), (row["beta"], name))
        self.assertIn("rank must be", parts[2])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
