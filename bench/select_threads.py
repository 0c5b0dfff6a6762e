"""Threads of tesqa-select: the default (engine and LAPACK threads chosen
together by the library) against one thread for both (--threads 1 with
OPENBLAS_NUM_THREADS=1), in interleaved rounds on synthetic filesets, wall
and system seconds of each run.

    python3 bench/select_threads.py build/release/bin/tesqa-select [--sizes 1000,2000,3000] [--rounds 3]

The library's default sets OpenBLAS's threads from the size of the fit
(one below about 2000 individuals, N / 1000 above, at most the cores) for
the length of the run, and puts them back after it: a small
decomposition gains nothing from more, and BLAS threads left spinning
beside the engine's were what made the old default (every core for both)
slower than one thread."""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_bfile(prefix, codes):
    N, n = codes.shape
    with open(prefix + ".fam", "w") as f:
        f.writelines("F%d I%d 0 0 0 -9\n" % (i, i) for i in range(N))
    with open(prefix + ".bim", "w") as f:
        f.writelines("1\ts%d\t0\t%d\tA\tG\n" % (s, s + 1) for s in range(n))
    bits = np.array([0b11, 0b10, 0b00], dtype=np.uint8)[codes.T]  # SNP-major
    pad = (-N) % 4
    bits = np.concatenate([bits, np.zeros((n, pad), dtype=np.uint8)], axis=1).reshape(n, -1, 4)
    packed = bits[:, :, 0] | bits[:, :, 1] << 2 | bits[:, :, 2] << 4 | bits[:, :, 3] << 6
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]) + packed.astype(np.uint8).tobytes())


def timed(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, capture_output=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_stime - before.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--sizes", default="1000,2000,3000")
    parser.add_argument("--loci", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    a = parser.parse_args()
    rng = np.random.default_rng(1)
    print("| N | default wall (s) | one thread wall (s) | default system (s) | one thread system (s) | "
          "default / one |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        for N in [int(x) for x in a.sizes.split(",")]:
            f = rng.uniform(0.05, 0.5, a.loci)
            codes = (rng.random((N, a.loci)) < f).astype(np.int64) + (rng.random((N, a.loci)) < f)
            prefix = os.path.join(d, "g%d" % N)
            write_bfile(prefix, codes)
            y = rng.standard_normal(N)
            with open(prefix + ".pheno", "w") as out:
                out.writelines("F%d I%d %r\n" % (i, i, v) for i, v in enumerate(y))
            argv = [a.program, "--bfile", prefix, "--pheno", prefix + ".pheno", "--grid", "4", "--folds", "2",
                    "--extend", "0", "--out", os.path.join(d, "o"), "--quiet"]
            base = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
            one = dict(base, OPENBLAS_NUM_THREADS="1")
            times = {"default": [], "one": []}
            for _ in range(a.rounds):
                times["default"].append(timed(argv, base))
                times["one"].append(timed(argv + ["--threads", "1"], one))
            best = {k: min(v) for k, v in times.items()}
            print("| %d | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
                N, best["default"][0], best["one"][0], best["default"][1], best["one"][1],
                best["default"][0] / best["one"][0]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
