"""One table of edge inputs through every front end: tesqa-matrix (and
tesqa-select), the Python package and the R package.  Each input is
accepted by all of them or refused by all of them, with the same message
(the library's, after each front end's own prefix), and what is accepted
gives the same bits.  The readers of matrix files have no program: there
the two packages are held to each other.

usage: frontends_test.py TESQA_MATRIX TESQA_SELECT RSCRIPT
(run with the Python that has the package installed, R_LIBS naming the
library the R package is installed in)"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "matrix"))
from fixtures import codes, write_bfile  # noqa: E402

import tesqa  # noqa: E402

MATRIX, SELECT, RSCRIPT = sys.argv[1:4]
BETA = 2.0


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fileset(folder, edit=None):
    """A small fileset, and the edit(fam, bim, bed) -> (fam, bim, bed) of
    its bytes the case makes."""
    prefix = os.path.join(folder, "f")
    c = codes(21, 12, 40)
    write_bfile(prefix, c)
    fam, bim, bed = (read(prefix + ext) for ext in (".fam", ".bim", ".bed"))
    # A trait in the sixth column, for the selection of beta.
    lines = fam.decode().splitlines()
    trait = [((k * 37) % 11) / 3 for k in range(len(lines))]
    fam = "".join("%s %.6g\n" % (" ".join(line.split()[:5]), t) for line, t in zip(lines, trait)).encode()
    if edit:
        fam, bim, bed = edit(fam, bim, bed)
    for ext, data in ((".fam", fam), (".bim", bim), (".bed", bed)):
        put(prefix + ext, data)
    return prefix


def fam_lines(edit):
    """An edit of the .fam line by line: edit(k, fields) -> line bytes."""
    def apply(fam, bim, bed):
        lines = fam.split(b"\n")[:-1]
        return b"".join(edit(k, line.split()) + b"\n" for k, line in enumerate(lines)), bim, bed
    return apply


def bim_field(line, column, value):
    def apply(fam, bim, bed):
        lines = bim.split(b"\n")
        fields = lines[line].split(b"\t")
        fields[column] = value
        lines[line] = b"\t".join(fields)
        return fam, b"\n".join(lines), bed
    return apply


# (what, operation, the files, accepted)
FILESETS = [
    ("a plain fileset", "matrix", lambda d: fileset(d), True),
    ("CRLF line ends", "matrix", lambda d: fileset(d, lambda f, b, e: (f.replace(b"\n", b"\r\n"), b, e)), True),
    ("a UTF-8 byte-order mark", "matrix", lambda d: fileset(d, lambda f, b, e: (b"\xef\xbb\xbf" + f, b, e)), True),
    ("blank lines", "matrix", lambda d: fileset(d, lambda f, b, e: (b"\n" + f.replace(b"\n", b"\n\n", 3), b, e)),
     True),
    ("a seventh .fam column", "matrix", lambda d: fileset(d, fam_lines(lambda k, x: b" ".join(x + [b"x"]))), True),
    ("a .bim position 1.5", "matrix", lambda d: fileset(d, bim_field(0, 3, b"1.5")), True),
    ("five .fam fields", "matrix", lambda d: fileset(d, fam_lines(lambda k, x: b" ".join(x[:5] if k == 3 else x))),
     False),
    ("the same FID IID twice", "matrix",
     lambda d: fileset(d, fam_lines(lambda k, x: b" ".join([b"fam0", b"ind0"] + x[2:] if k == 5 else x))), False),
    ("a NUL byte in the .fam", "matrix", lambda d: fileset(d, lambda f, b, e: (f[:9] + b"\0" + f[10:], b, e)), False),
    ("a UTF-16 byte-order mark", "matrix", lambda d: fileset(d, lambda f, b, e: (b"\xff\xfe" + f, b, e)), False),
    ("an ID not UTF-8", "matrix", lambda d: fileset(d, fam_lines(lambda k, x: b" ".join(
        [b"fam\xff" if k == 2 else x[0]] + x[1:]))), False),
    ("a .bed of the other order", "matrix", lambda d: fileset(d, lambda f, b, e: (f, b, e[:2] + b"\0" + e[3:])), False),
    ("a truncated .bed", "matrix", lambda d: fileset(d, lambda f, b, e: (f, b, e[:-1])), False),
    ("a .bim line short of the .bed", "matrix", lambda d: fileset(d, lambda f, b, e: (f, b"\n".join(
        b.split(b"\n")[1:]), e)), False),
    ("an empty .fam", "matrix", lambda d: fileset(d, lambda f, b, e: (b"", b, e)), False),
    # The .fam's trait, its missing marks among the numbers.
    ("a trait with NA and -9", "select", lambda d: fileset(d, fam_lines(lambda k, x: b" ".join(
        x[:5] + [b"NA" if k == 1 else b"-9" if k == 4 else x[5]]))), True),
    ("a trait of 0x2", "select", lambda d: fileset(d, fam_lines(lambda k, x: b" ".join(
        x[:5] + [b"0x2" if k == 2 else x[5]]))), False),
    ("a trait of a word", "select", lambda d: fileset(d, fam_lines(lambda k, x: b" ".join(
        x[:5] + [b"tall" if k == 2 else x[5]]))), False),
]


def text(name, data):
    def make(d):
        path = os.path.join(d, name)
        put(path, data)
        return path
    return make


def grm(ids, values=None):
    def make(d):
        prefix = os.path.join(d, "g")
        put(prefix + ".grm.id", ids)
        n = ids.count(b"\n")
        v = values if values is not None else [0.5 + 0.01 * k for k in range(n * (n + 1) // 2)]
        put(prefix + ".grm.bin", struct.pack("<%df" % len(v), *v))
        return prefix
    return make


def rel(ids, matrix):
    def make(d):
        prefix = os.path.join(d, "r")
        put(prefix + ".rel.id", ids)
        put(prefix + ".rel", matrix)
        return prefix + ".rel"
    return make


FILES = [
    ("matrix text", "text", text("m.txt", b"1 0.5\n0.5 1\n"), True),
    ("NaN, Inf and -Inf", "text", text("m.txt", b"1 NaN\nInf -Inf\n"), True),
    ("a digit separator", "text", text("m.txt", b"1 1_0\n0.5 1\n"), False),
    ("hexadecimal", "text", text("m.txt", b"1 0x10\n0.5 1\n"), False),
    ("beyond a double", "text", text("m.txt", b"1 1e400\n0.5 1\n"), False),
    ("an empty file", "text", text("m.txt", b""), False),
    ("rows of other lengths", "text", text("m.txt", b"1 2\n3\n"), False),
    ("a GCTA matrix", "grm", grm(b"F1\tI1\nF2\tI2\n"), True),
    ("a GCTA ID twice", "grm", grm(b"F1\tI1\nF1\tI1\n"), False),
    ("a NUL byte in a GCTA ID", "grm", grm(b"F1\tI\x001\nF2\tI2\n"), False),
    ("a PLINK 2 triangle", "rel", rel(b"#FID\tIID\nF1\tI1\nF2\tI2\n", b"1\n0.5\t1\n"), True),
    ("a PLINK 2 header over fewer columns", "rel", rel(b"#FID\tIID\tSEX\nF1\tI1\nF2\tI2\n", b"1\n0.5\t1\n"), False),
]

# The R side: one session for every case, a line "OPERATION PATH OUT" each;
# OUT receives "ok" and the values as little-endian doubles row by row, or
# "refused" and the message.
R_DRIVER = r"""
suppressPackageStartupMessages(library(tesqa))
cases <- read.table(commandArgs(TRUE)[1], sep = "\t", quote = "", col.names = c("op", "path", "out"),
                    colClasses = "character")
values <- function(op, path) {
  if (op == "matrix") return(tesqa_kernel_matrix_bed(path, %(beta)s, "snpgrid"))
  if (op == "select") {
    t <- tesqa_select_beta(path, betas = c(1, 3), folds = 0L)
    return(as.matrix(t[, c("beta", "loglik", "sigma_g2", "sigma_e2", "pve")]))
  }
  if (op == "text") return(tesqa_read_matrix_text(path))
  if (op == "grm") return(tesqa_read_grm(path))
  tesqa_read_rel(path)
}
for (k in seq_len(nrow(cases))) {
  con <- file(cases$out[k], "wb")
  result <- tryCatch(suppressWarnings(values(cases$op[k], cases$path[k])), error = function(e) e)
  if (inherits(result, "error")) {
    writeBin(charToRaw(paste0("refused\n", conditionMessage(result))), con)
  } else {
    writeBin(charToRaw("ok\n"), con)
    writeBin(as.vector(t(unname(result))), con, size = 8, endian = "little")
  }
  close(con)
}
""" % {"beta": BETA}


class FrontEnds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="frontends.")
        cls.paths = {}
        manifest = []
        for k, (what, op, make, _) in enumerate(FILESETS + FILES):
            folder = os.path.join(cls.dir, "case%d" % k)
            os.mkdir(folder)
            path = make(folder)
            cls.paths[what] = (folder, path)
            manifest.append("%s\t%s\t%s\n" % (op, path, os.path.join(folder, "r.out")))
        with open(os.path.join(cls.dir, "manifest"), "w") as f:
            f.writelines(manifest)
        with open(os.path.join(cls.dir, "driver.R"), "w") as f:
            f.write(R_DRIVER)
        r = subprocess.run([RSCRIPT, "--vanilla", os.path.join(cls.dir, "driver.R"), os.path.join(cls.dir, "manifest")],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr

    def r_answer(self, what):
        data = read(os.path.join(self.paths[what][0], "r.out"))
        head, _, rest = data.partition(b"\n")
        if head == b"refused":
            return "refused", rest.decode()
        return "ok", np.frombuffer(rest, dtype="<f8")

    def python_answer(self, op, path):
        try:
            if op == "matrix":
                v = tesqa.kernel_matrix_bed(path, BETA, "snpgrid").matrix
            elif op == "select":
                t = tesqa.select_beta(path, betas=[1.0, 3.0], folds=0).table
                v = np.column_stack([t[c] for c in ("beta", "loglik", "sigma_g2", "sigma_e2", "pve")])
            elif op == "text":
                v = tesqa.read_matrix_text(path)
            elif op == "grm":
                v = tesqa.read_grm(path).matrix
            else:
                v = tesqa.read_rel(path).matrix
        except (ValueError, OSError) as e:
            return "refused", str(e)
        return "ok", np.ascontiguousarray(v, dtype="<f8").ravel()

    def program_answer(self, op, folder, path):
        """tesqa-matrix's matrix or tesqa-select's table, or its message."""
        if op == "matrix":
            out = os.path.join(folder, "m.bin")
            p = subprocess.run([MATRIX, "--bfile", path, "--kernel", "snpgrid", "--beta", str(BETA), "--out", out,
                                "--quiet"], capture_output=True, text=True)
        else:
            out = os.path.join(folder, "s")
            p = subprocess.run([SELECT, "--bfile", path, "--beta", "1,3", "--folds", "0", "--out", out, "--quiet"],
                               capture_output=True, text=True)
        if p.returncode:
            self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
            return "refused", re.sub(r"^tesqa-(matrix|select): ", "", p.stderr.strip())
        if op == "matrix":
            return "ok", np.fromfile(out, dtype="<f8")
        rows = [line.split("\t") for line in read(out + ".select.tsv").decode().splitlines()]
        columns = [rows[0].index(c) for c in ("beta", "loglik", "sigma_g2", "sigma_e2", "pve")]
        return "ok", np.array([[float(r[c]) for c in columns] for r in rows[1:]]).ravel()

    def test_the_same_answer_everywhere(self):
        for what, op, _, accepted in FILESETS + FILES:
            with self.subTest(what):
                folder, path = self.paths[what]
                answers = {"python": self.python_answer(op, path), "r": self.r_answer(what)}
                if op in ("matrix", "select"):
                    answers["program"] = self.program_answer(op, folder, path)
                kinds = {name: a[0] for name, a in answers.items()}
                self.assertEqual(set(kinds.values()), {"ok" if accepted else "refused"}, answers)
                if not accepted:
                    messages = {a[1] for a in answers.values()}
                    self.assertEqual(len(messages), 1, answers)
                    continue
                python = answers["python"][1]
                # The packages give the library's bits; the program's table
                # shows its numbers to 10 digits.
                self.assertEqual(python.tobytes(), answers["r"][1].tobytes(), what)
                if op == "matrix":
                    self.assertEqual(python.tobytes(), answers["program"][1].tobytes(), what)
                elif op == "select":
                    np.testing.assert_allclose(answers["program"][1], python, rtol=1e-9)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
