"""tesqa-matrix end to end against its own counting, on one fileset in one run.

The program's wall time (reading the .fam/.bim/.bed, imputing, counting,
writing the matrix) is set against the engine's count pass alone on the
same genotypes: tesqa_matrix_bed_many from the .bed bytes already in
memory with the modes already taken, counts out and no values, as the
engine benchmark's "counts" column does.  The two are taken in turn, a
round at a time, and each is reported as the median and range of the
rounds; the ratios (program over counting) of the medians and of the best
runs are what to read (1.0: the program costs nothing beyond counting).

usage: program_vs_counting.py [--build DIR[,DIR...]] [--n-ind N] [--loci n] [--repeat R]
                              [--format F] [--kernels K,K] [--threads T,T]
                              [--replace]
defaults: build/release, 2000 individuals, 100000 loci, 3 rounds, bin,
hypercube,snpgrid, 1 and every core (0).  Several builds (a build before
a change and after it) are run side by side, in the same rounds, the order
of the builds alternating from round to round; each build's program runs
with its own libraries first on LD_LIBRARY_PATH, so that a copied build
runs its own.  The fileset is PLINK 1.9's --dummy N n 0.02 (2% missing
calls), made in a temporary folder.  Each run writes a new output (the
last one is removed beforehand, untimed); with --replace it replaces the
last one, and its time includes the kernel's freeing of the old file
(about 15 ms for 32 MB on the development VM)."""
import argparse
import ctypes
import statistics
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


def once(run):
    return timeit.timeit(run, number=1)


def spread(times):
    return "%.3f (%.3f-%.3f)" % (statistics.median(times), min(times), max(times))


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
    builds = [os.path.abspath(b) for b in a.build.split(",")]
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
        libs = []
        for build in builds:
            lib = ctypes.CDLL(os.path.join(build, "lib", "libtesqa_matrix.so"))
            lib.tesqa_bed_modes.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_void_p, i64, ctypes.c_void_p,
                                            c_int]
            lib.tesqa_matrix_bed_many.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_int32, ctypes.c_void_p,
                                                  c_int, ctypes.c_void_p, c_int, ctypes.c_void_p, i64,
                                                  ctypes.c_void_p, i64, ctypes.c_void_p, i64, ctypes.c_void_p, i64,
                                                  c_int]
            libs.append(lib)
        print("N = %d, n = %d, --format %s, %d cores; %d rounds%s" % (N, n, a.format, os.cpu_count(), a.repeat,
                                                                ", each output replacing the last" if a.replace
                                                                else ", each output new"))
        for k, build in enumerate(builds):
            print("build %d: %s" % (k + 1, build))
        print()
        print("| kernel | threads | build | program: median (range) s | counting: median (range) s "
              "| ratio of medians | ratio of bests |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        out = os.path.join(work, "m")
        for name in a.kernels.split(","):
            kernel = kernel_code(header, name)
            classes = 3 if name == "snpgrid" else 1
            counts = np.zeros(N * N * classes, dtype=np.uint32)
            for threads in (int(t) for t in a.threads.split(",")):
                status = libs[0].tesqa_bed_modes(bed_p, bed.size, N, n, None, 0,
                                                 modes.ctypes.data_as(ctypes.c_void_p), threads)
                assert status == 0, status

                def count(lib):
                    s = lib.tesqa_matrix_bed_many(bed_p, bed.size, N, n, -9, modes.ctypes.data_as(ctypes.c_void_p),
                                                  kernel, None, 0, None, 0, None, 0, None, 0,
                                                  counts.ctypes.data_as(ctypes.c_void_p), N * classes, threads)
                    assert s == 0, s

                # Beta 6 lies where this fileset's matrices are informative; at a
                # flat beta the program also counts a sample of pairs for its
                # warning, which is not the common case.
                def whole(build):
                    env = dict(os.environ)
                    env["LD_LIBRARY_PATH"] = os.path.join(build, "lib") + (
                        ":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
                    subprocess.run([os.path.join(build, "bin", "tesqa-matrix"), "--bfile", prefix, "--kernel", name,
                                    "--beta", "6", "--out", out, "--format", a.format, "--threads", str(threads),
                                    "--quiet"], check=True, stderr=subprocess.DEVNULL, env=env)

                # Taken in turn, so that a noisy stretch of a shared machine
                # weighs on every build and on both measures alike.
                counting = [[] for _ in builds]
                end_to_end = [[] for _ in builds]
                for r in range(a.repeat):
                    order = range(len(builds)) if r % 2 == 0 else reversed(range(len(builds)))
                    for k in order:
                        counting[k].append(once(lambda: count(libs[k])))
                        if not a.replace:
                            for old in os.listdir(work):
                                if old == "m" or old.startswith("m."):
                                    os.remove(os.path.join(work, old))
                        end_to_end[k].append(once(lambda: whole(builds[k])))
                for k in range(len(builds)):
                    print("| %s | %s | %d | %s | %s | %.2f | %.2f |" % (
                        name, threads or "all", k + 1, spread(end_to_end[k]), spread(counting[k]),
                        statistics.median(end_to_end[k]) / statistics.median(counting[k]),
                        min(end_to_end[k]) / min(counting[k])))
                sys.stdout.flush()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
