"""A bounded mutation run of tesqa-matrix's inputs: .bed, .bim, .fam, text,
selection, piece and count files with bits flipped, bytes replaced, cut or
repeated.  Every
run ends with a value (exit 0, a whole matrix/.id pair) or one refusal
line (exit 1) that leaves the previous output as it was; never a crash, a
sanitizer report or a temporary left behind.  A changed piece or count
file is always refused: its checksum covers every byte.

usage: mutation_test.py TESQA_MATRIX_PROGRAM [RUNS]"""
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import codes, run, snapshot, temporaries, text_bytes, write_bfile  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 300
K = ["--kernel", "hypercube", "--beta", "0.5"]
# A sanitizer report must not pass for a refusal.
ENV = dict(os.environ, ASAN_OPTIONS="exitcode=86:detect_leaks=1", UBSAN_OPTIONS="exitcode=87:print_stacktrace=1")
SPECIAL = b"\0\r\n\t \x1b\xff\xfe-+9NA"


def mutate(rng, data):
    data = bytearray(data)
    op = rng.integers(6)
    at = int(rng.integers(len(data))) if data else 0
    if op == 0 and data:
        data[at] ^= 1 << int(rng.integers(8))
    elif op == 1 and data:
        data[at] = SPECIAL[int(rng.integers(len(SPECIAL)))]
    elif op == 2:
        del data[at:at + int(rng.integers(1, 9))]
    elif op == 3:
        data[at:at] = data[at:at + int(rng.integers(1, 9))]
    elif op == 4:
        del data[at:]
    else:
        data += bytes(rng.integers(0, 256, int(rng.integers(1, 9)), dtype=np.uint8))
    return bytes(data)


class Mutation(unittest.TestCase):
    def test_mutated_inputs(self):
        rng = np.random.default_rng(11)
        with tempfile.TemporaryDirectory() as d:
            c = codes(2, 7, 13)
            write_bfile(os.path.join(d, "s"), c)
            with open(os.path.join(d, "g.txt"), "wb") as f:
                f.write(text_bytes(c, ["id%d" % i for i in range(7)]))
            jobs = {
                "s.bed": ["--bfile", "s", *K], "s.bim": ["--bfile", "s", *K], "s.fam": ["--bfile", "s", *K],
                "g.txt": ["--text", "g.txt", "--id-column", *K], "p1": ["join", "p1", "p2"],
                "keep": ["--bfile", "s", "--keep", "keep", *K], "snps": ["--bfile", "s", "--exclude", "snps", *K],
                "c1": ["values", "c1", "c2", "--beta", "0.5"],
            }
            with open(os.path.join(d, "keep"), "w") as f:
                f.write("fam1 ind1\nfam3 ind3\nfam4 ind4\n")
            with open(os.path.join(d, "snps"), "w") as f:
                f.write("snp2 snp5\nsnp7\n")
            for k, part in ((1, "snp0 snp1 snp2"), (2, "snp3 snp4 snp5 snp6 snp7 snp8 snp9 snp10 snp11 snp12")):
                with open(os.path.join(d, "x%d" % k), "w") as f:
                    f.write(part + "\n")
                r = run(PROGRAM, "--bfile", "s", "--extract", "x%d" % k, "--kernel", "hypercube", "--counts",
                        "c%d" % k, cwd=d, env=ENV)
                self.assertEqual(r.returncode, 0, r.stderr)
            for k in (1, 2):
                r = run(PROGRAM, "--bfile", "s", *K, "--parallel", k, 2, "--out", "p%d" % k, cwd=d, env=ENV)
                self.assertEqual(r.returncode, 0, r.stderr)
            r = run(PROGRAM, "--bfile", "s", *K, "--out", "m.bin", cwd=d, env=ENV)
            self.assertEqual(r.returncode, 0, r.stderr)
            originals = {}
            for name in jobs:
                with open(os.path.join(d, name), "rb") as f:
                    originals[name] = f.read()
            outcomes = {0: 0, 1: 0}
            for k in range(RUNS):
                name = list(jobs)[k % len(jobs)]
                data = mutate(rng, originals[name])
                with open(os.path.join(d, name), "wb") as f:
                    f.write(data)
                before = snapshot(d)
                args = jobs[name]
                args = ([args[0], "--out", "m.bin", *args[1:]] if args[0] in ("join", "values")
                        else [*args, "--out", "m.bin"])
                r = run(PROGRAM, *args, cwd=d, env=ENV)
                err = r.stderr.decode("utf-8", "replace")
                self.assertIn(r.returncode, (0, 1), (name, data, err))
                self.assertEqual(temporaries(d), [], (name, data))
                after = snapshot(d)
                for f in jobs:
                    self.assertEqual(after[f], before[f], (name, data))
                if r.returncode == 1:
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertTrue(err.startswith("tesqa-matrix: "), err)
                    self.assertEqual(after, before, (name, data))
                else:
                    with open(os.path.join(d, "m.bin.id"), "rb") as f:
                        N = len(f.read().splitlines())
                    self.assertEqual(os.path.getsize(os.path.join(d, "m.bin")), N * N * 8, (name, data))
                    self.assertTrue(name not in ("p1", "c1") or data == originals[name], data)
                outcomes[r.returncode] += 1
                with open(os.path.join(d, name), "wb") as f:
                    f.write(originals[name])
            # The run must have seen both kinds of outcome to mean anything.
            self.assertTrue(outcomes[0] and outcomes[1], outcomes)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
