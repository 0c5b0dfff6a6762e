"""Two builds of tesqa-matrix on the same fileset, in interleaved rounds.

Each round runs every case once with build A and once with build B (the
order alternating from round to round), so that a noisy stretch of a
shared machine weighs on both alike; each output is new (the last one is
removed beforehand, untimed).  Prints, per case, the median and range of
each build's wall times and the ratio of the medians (B / A).

usage: program_ab.py A_BUILD B_BUILD [--n-ind N] [--loci n] [--rounds R]
                     [--kernels K,K] [--threads T,T] [--format F] [--pause S]
A build is a folder with bin/tesqa-matrix and lib/; its lib is put first
on LD_LIBRARY_PATH, so that a copied build runs its own libraries.
--pause waits S seconds before each run: on a virtual machine that hands
free memory back to the host, how long the machine sat idle changes what a
first touch of fresh memory costs."""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("a")
    p.add_argument("b")
    p.add_argument("--n-ind", type=int, default=2000)
    p.add_argument("--loci", type=int, default=100000)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--kernels", default="hypercube,snphamming,snpgrid")
    p.add_argument("--threads", default="1,0")
    p.add_argument("--format", default="bin")
    p.add_argument("--pause", type=float, default=0.0)
    p.add_argument("--bfile", help="an existing fileset instead of plink1.9 --dummy N n 0.02")
    a = p.parse_args()
    builds = [os.path.abspath(a.a), os.path.abspath(a.b)]
    work = tempfile.mkdtemp(prefix="program_ab.")
    try:
        prefix = a.bfile
        if not prefix:
            plink = shutil.which("plink1.9") or shutil.which("plink")
            if not plink:
                raise SystemExit("plink1.9 is needed for the fileset (Debian package plink1.9)")
            prefix = os.path.join(work, "d")
            subprocess.run([plink, "--dummy", str(a.n_ind), str(a.loci), "0.02", "--make-bed", "--out", prefix,
                            "--silent"], check=True, stdout=subprocess.DEVNULL)
        cases = [(k, int(t)) for t in a.threads.split(",") for k in a.kernels.split(",")]
        times = {(c, b): [] for c in cases for b in (0, 1)}
        out = os.path.join(work, "m")

        def run(build, kernel, threads):
            for old in os.listdir(work):
                if old == "m" or old.startswith("m."):
                    os.remove(os.path.join(work, old))
            env = dict(os.environ)
            env["LD_LIBRARY_PATH"] = os.path.join(build, "lib") + (":" + env["LD_LIBRARY_PATH"]
                                                                    if env.get("LD_LIBRARY_PATH") else "")
            if a.pause:
                time.sleep(a.pause)
            t0 = time.monotonic()
            subprocess.run([os.path.join(build, "bin", "tesqa-matrix"), "--bfile", prefix, "--kernel", kernel,
                            "--beta", "6", "--out", out, "--format", a.format, "--threads", str(threads),
                            "--quiet"], check=True, env=env, stderr=subprocess.DEVNULL)
            return time.monotonic() - t0

        for r in range(a.rounds):
            for c in cases:
                for b in ((0, 1) if r % 2 == 0 else (1, 0)):
                    times[(c, b)].append(run(builds[b], *c))
        print("A = %s\nB = %s\n%d rounds, --format %s, %d cores" % (builds[0], builds[1], a.rounds, a.format,
                                                                   os.cpu_count()))
        print("| kernel | threads | A median (range) s | B median (range) s | B / A |")
        print("|---|---:|---:|---:|---:|")
        for c in cases:
            ma, mb = (statistics.median(times[(c, b)]) for b in (0, 1))
            ra, rb = ((min(times[(c, b)]), max(times[(c, b)])) for b in (0, 1))
            print("| %s | %s | %.3f (%.3f-%.3f) | %.3f (%.3f-%.3f) | %.2f |" % (c[0], c[1] or "all", ma, ra[0], ra[1],
                                                                             mb, rb[0], rb[1], mb / ma))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
