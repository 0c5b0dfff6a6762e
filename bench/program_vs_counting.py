"""tesqa-matrix end to end against its own counting, on one fileset in one run.

The program's wall time (reading the .fam/.bim/.bed, imputing, counting,
writing the matrix) is set against the engine's count pass alone on the
same genotypes: tesqa_matrix_bed_many from the .bed bytes already in
memory with the modes already taken, counts out and no values, as the
engine benchmark's "counts" column does.  Each time is the best of a few
runs, the two taken in turn; the ratio is what to read (1.0: the program
costs nothing beyond counting).

usage: program_vs_counting.py [--build DIR] [--n-ind N] [--loci n] [--repeat R]
                              [--format F] [--kernels K,K] [--threads T,T]
                              [--replace]
defaults: build/release, 2000 individuals, 100000 loci, best of 3, bin,
hypercube,snpgrid, 1 and every core (0).  The fileset is PLINK 1.9's
--dummy N n 0.02 (2% missing calls), made in a temporary folder.  Each run
writes a new output (the last one is removed beforehand, untimed); with
--replace it replaces the last one, and its time includes the kernel's
freeing of the old file (about 15 ms for 32 MB on the development VM)."""
import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import timeit

import numpy as np


def kernel_code(header, name):
    """TESQA_MATRIX_<NAME> from the public header, so this never drifts."""
    with open(header) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "#define" and parts[1] == "TESQA_MATRIX_" + name.upper():
                return int(parts[2])
    raise SystemExit("no TESQA_MATRIX_%s in %s" % (name.upper(), header))


def best(repeat, run):
    return min(timeit.repeat(run, number=1, repeat=repeat))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(root, "build", "release"))
    p.add_argument("--n-ind", type=int, default=2000)
    p.add_argument("--loci", type=int, default=100000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--format", default="bin")
    p.add_argument("--kernels", default="hypercube,snpgrid")
    p.add_argument("--threads", default="1,0")
    p.add_argument("--replace", action="store_true")
    a = p.parse_args()
    program = os.path.join(a.build, "bin", "tesqa-matrix")
    lib = ctypes.CDLL(os.path.join(a.build, "lib", "libtesqa_matrix.so"))
    header = os.path.join(root, "include", "tesqa_matrix.h")
    plink = shutil.which("plink1.9") or shutil.which("plink")
    if not plink:
        raise SystemExit("plink1.9 is needed for the fileset (Debian package plink1.9)")
    work = tempfile.mkdtemp(prefix="program_vs_counting.")
    try:
        prefix = os.path.join(work, "d")
        subprocess.run([plink, "--dummy", str(a.n_ind), str(a.loci), "0.02", "--make-bed", "--out", prefix,
                        "--silent"], check=True, stdout=subprocess.DEVNULL)
        N, n = a.n_ind, a.loci
        bed = np.fromfile(prefix + ".bed", dtype=np.uint8)
        bed_p = bed.ctypes.data_as(ctypes.c_void_p)
        modes = np.zeros(n, dtype=np.uint8)
        i64, c_int = ctypes.c_int64, ctypes.c_int
        lib.tesqa_bed_modes.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_void_p, i64, ctypes.c_void_p, c_int]
        lib.tesqa_matrix_bed_many.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_int32, ctypes.c_void_p,
                                              c_int, ctypes.c_void_p, c_int, ctypes.c_void_p, i64,
                                              ctypes.c_void_p, i64, ctypes.c_void_p, i64, ctypes.c_void_p, i64,
                                              c_int]
        print("N = %d, n = %d, --format %s, %d cores; best of %d%s" % (N, n, a.format, os.cpu_count(), a.repeat,
                                                                    ", each output replacing the last" if a.replace
                                                                    else ", each output new"))
        print("%-11s %8s %11s %11s %7s" % ("kernel", "threads", "program", "counting", "ratio"))
        for name in a.kernels.split(","):
            kernel = kernel_code(header, name)
            classes = 3 if name == "snpgrid" else 1
            counts = np.zeros(N * N * classes, dtype=np.uint32)
            for threads in (int(t) for t in a.threads.split(",")):
                status = lib.tesqa_bed_modes(bed_p, bed.size, N, n, None, 0, modes.ctypes.data_as(ctypes.c_void_p),
                                             threads)
                assert status == 0, status

                def count():
                    s = lib.tesqa_matrix_bed_many(bed_p, bed.size, N, n, -9, modes.ctypes.data_as(ctypes.c_void_p),
                                                  kernel, None, 0, None, 0, None, 0, None, 0,
                                                  counts.ctypes.data_as(ctypes.c_void_p), N * classes, threads)
                    assert s == 0, s

                out = os.path.join(work, "m")

                # Beta 6 lies where this fileset's matrices are informative; at a
                # flat beta the program also counts a sample of pairs for its
                # warning, which is not the common case.
                def whole():
                    subprocess.run([program, "--bfile", prefix, "--kernel", name, "--beta", "6", "--out", out,
                                    "--format", a.format, "--threads", str(threads), "--quiet"], check=True,
                                   stderr=subprocess.DEVNULL)

                # Taken in turn, so that a noisy stretch of a shared machine
                # weighs on both alike.
                counting, end_to_end = float("inf"), float("inf")
                for _ in range(a.repeat):
                    counting = min(counting, best(1, count))
                    if not a.replace:
                        for old in os.listdir(work):
                            if old == "m" or old.startswith("m."):
                                os.remove(os.path.join(work, old))
                    end_to_end = min(end_to_end, best(1, whole))
                print("%-11s %8s %10.3fs %10.3fs %7.2f" % (name, threads or "all", end_to_end, counting,
                                                           end_to_end / counting))
                sys.stdout.flush()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
