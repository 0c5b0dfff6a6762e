"""The memory a tesqa-matrix run plans against what it takes: for a table
of runs (formats, kernels, missing policies, budgets that put the run in
row blocks or locus chunks), tesqa_memory_plan's plan and its process's
peak resident set, side by side, and their ratio.  A ratio at or a little
above 1 means the plan follows the run; far above, that it refuses runs
that would fit.

usage: memory_plan.py TESQA_MEMORY_PLAN [N [LOCI]]   (plink1.9 on PATH)"""
import os
import subprocess
import sys
import tempfile

PROGRAM = os.path.abspath(sys.argv[1])
N = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
LOCI = int(sys.argv[3]) if len(sys.argv) > 3 else 10000

CASES = [
    # (format, kernel, betas, MiB of budget, missing)
    ("bin", "snpgrid", "10", 0, "impute"),
    ("bin", "snpgrid", "10", 64, "impute"),
    ("bin", "snpgrid", "10", 24, "impute"),
    ("bin", "hypercube", "5,6,7", 32, "impute"),
    ("tsv", "snphamming", "5", 40, "impute"),
    ("grm", "hypercube", "5", 40, "code"),
    ("rel", "snpgrid", "10", 30, "impute"),
]

with tempfile.TemporaryDirectory() as d:
    prefix = os.path.join(d, "dummy")
    subprocess.run(["plink1.9", "--dummy", str(N), str(LOCI), "0.02", "--make-bed", "--out", prefix],
                   check=True, capture_output=True)
    print("%d individuals x %d loci" % (N, LOCI))
    print("| format | kernel | betas | budget (MiB) | missing | plan (MiB) | peak (MiB) | plan / peak |")
    print("|---|---|---|---:|---|---:|---:|---:|")
    for fmt, kernel, betas, mib, missing in CASES:
        out = os.path.join(d, "m")
        p = subprocess.run([PROGRAM, prefix, kernel, betas, fmt, str(mib), out, missing],
                           capture_output=True, text=True)
        if p.returncode:
            print("| %s | %s | %s | %d | %s | refused: %s |" % (fmt, kernel, betas, mib, missing,
                                                               p.stderr.strip()))
            continue
        plan, peak = (int(x) / 1024 for x in p.stdout.split())
        print("| %s | %s | %s | %s | %s | %.1f | %.1f | %.2f |" % (fmt, kernel, betas, mib or "none",
                                                                  missing, plan, peak, plan / peak))
