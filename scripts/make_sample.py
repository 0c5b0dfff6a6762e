#!/usr/bin/env python3
"""Writes the bundled sample genotypes: synthetic data, no real individuals.

Two populations of 20 individuals each, 300 biallelic loci on three
chromosomes.  Each locus draws an ancestral frequency for its first allele
and each population a frequency near it; each individual's code is the count
of the first allele in two independent draws (Hardy-Weinberg), and about 2%
of the genotypes are then set missing.  The same genotypes are written twice:

  sample.txt          one individual per line, codes 0/1/2 separated by
                      spaces, NA for a missing genotype (line i is the i-th
                      individual of sample.fam)
  sample.bed/.bim/.fam  a PLINK 1 binary fileset (SNP-major .bed; the code
                      is the count of the .bim's first allele, column 5)

Plain Python (no NumPy), seeded: the same arguments give the same bytes.
    python3 scripts/make_sample.py [--out DIR] [--seed S]
"""
import argparse
import os
import random

POPULATIONS = ("A", "B")
PER_POPULATION = 20
LOCI = 300
CHROMOSOMES = 3
MISSING_RATE = 0.02
SPREAD = 0.25  # how far a population's frequency strays from the ancestral one

# PLINK 1 .bed: magic bytes, then SNP-major mode.  Two bits per individual,
# the first individual in the lowest bits; the 2-bit value is 0 for two
# copies of the first allele, 2 for one, 3 for none, 1 for missing.
BED_MAGIC = bytes((0x6C, 0x1B, 0x01))
BED_BITS = {2: 0b00, 1: 0b10, 0: 0b11, None: 0b01}


def simulate(rng):
    """Rows of codes (None for missing), one row per individual, and the loci."""
    individuals = [(pop, f"{pop}{i + 1:02d}") for pop in POPULATIONS for i in range(PER_POPULATION)]
    loci, freqs = [], []
    for j in range(LOCI):
        chrom = 1 + j * CHROMOSOMES // LOCI
        alleles = rng.sample("ACGT", 2)
        position = 10000 * (j % (LOCI // CHROMOSOMES) + 1) + rng.randrange(10000)
        loci.append((chrom, f"snp{j + 1:03d}", position, alleles[0], alleles[1]))
        p = 0.05 + 0.9 * rng.random()
        freqs.append({pop: min(0.98, max(0.02, p + SPREAD * (2 * rng.random() - 1)))
                      for pop in POPULATIONS})
    rows = []
    for pop, _ in individuals:
        row = []
        for j in range(LOCI):
            q = freqs[j][pop]
            code = (rng.random() < q) + (rng.random() < q)
            row.append(None if rng.random() < MISSING_RATE else code)
        rows.append(row)
    return individuals, loci, rows


def write(path, data, mode="w"):
    with open(path, mode) as f:
        f.write(data)


def bed_bytes(rows):
    out = bytearray(BED_MAGIC)
    for j in range(len(rows[0])):
        for start in range(0, len(rows), 4):
            byte = 0
            for k, row in enumerate(rows[start:start + 4]):
                byte |= BED_BITS[row[j]] << (2 * k)
            out.append(byte)
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data"), help="output folder")
    parser.add_argument("--seed", type=int, default=20261221)
    args = parser.parse_args()

    individuals, loci, rows = simulate(random.Random(args.seed))
    base = os.path.join(args.out, "sample")
    write(base + ".txt", "".join(
        " ".join("NA" if c is None else str(c) for c in row) + "\n" for row in rows))
    write(base + ".fam", "".join(
        f"{pop} {iid} 0 0 {1 + i % 2} -9\n" for i, (pop, iid) in enumerate(individuals)))
    write(base + ".bim", "".join(f"{c}\t{name}\t0\t{pos}\t{a1}\t{a2}\n" for c, name, pos, a1, a2 in loci))
    write(base + ".bed", bed_bytes(rows), "wb")


if __name__ == "__main__":
    main()
