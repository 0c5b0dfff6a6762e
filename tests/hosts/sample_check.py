"""The bundled sample is what scripts/make_sample.py writes, and its PLINK
fileset holds the same genotypes as its text matrix.

    python3 sample_check.py REPOSITORY_ROOT SCRATCH_DIR
"""
import filecmp
import os
import subprocess
import sys

root, scratch = sys.argv[1], sys.argv[2]
data = os.path.join(root, "data")
os.makedirs(scratch, exist_ok=True)
subprocess.run([sys.executable, os.path.join(root, "scripts", "make_sample.py"), "--out", scratch],
               check=True)
names = ["sample." + ext for ext in ("txt", "bed", "bim", "fam")]
_, mismatch, errors = filecmp.cmpfiles(data, scratch, names, shallow=False)
if mismatch or errors:
    sys.exit(f"data/ differs from a fresh run of make_sample.py: {mismatch + errors}")

rows = [line.split() for line in open(os.path.join(data, "sample.txt"))]
n_ind = sum(1 for _ in open(os.path.join(data, "sample.fam")))
n_snp = sum(1 for _ in open(os.path.join(data, "sample.bim")))
bed = open(os.path.join(data, "sample.bed"), "rb").read()
per_snp = (n_ind + 3) // 4
assert bed[:3] == b"\x6c\x1b\x01", "not a SNP-major PLINK 1 .bed"
assert len(bed) == 3 + n_snp * per_snp, "the .bed size does not match .fam and .bim"
assert len(rows) == n_ind and all(len(r) == n_snp for r in rows), "text matrix shape"

# Count of the .bim's first allele; the value 1 is PLINK's missing genotype.
decode = {0: "2", 1: "NA", 2: "1", 3: "0"}
for j in range(n_snp):
    for i in range(n_ind):
        bits = bed[3 + j * per_snp + i // 4] >> (2 * (i % 4)) & 3
        if decode[bits] != rows[i][j]:
            sys.exit(f"individual {i + 1}, locus {j + 1}: .bed has {decode[bits]}, "
                     f"sample.txt has {rows[i][j]}")
print(f"sample: {n_ind} individuals x {n_snp} loci, text and .bed agree")
