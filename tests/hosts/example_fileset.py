"""The file library's example host on the bundled sample: the kernel it
prints for the first two kept individuals is the per-pair routine's
(snpgrid_ of libTesqa through ctypes) on their codes with each missing
call imputed by its locus's most frequent call among the kept, computed
here from the sample's text form; the GCTA files it wrote hold the same
value in float32 and the kept individuals' IDs; an ID of the keep list
that is not in the fileset is a warning.

usage: example_fileset.py TESQA_FILESET LIBTESQA SAMPLE_PREFIX
(LIBTESQA "-": a sanitized build, which this Python cannot load; the
host's files are then held to what it printed)"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile

program, library, sample = sys.argv[1:4]
BETA = 5.7

with open(sample + ".fam") as f:
    fam = [line.split()[:2] for line in f if line.strip()]
with open(sample + ".txt") as f:
    codes = [[-9 if c == "NA" else int(c) for c in line.split()] for line in f if line.strip()]
kept = [i for i in range(len(fam)) if i % 3 != 1]

with tempfile.TemporaryDirectory() as d:
    keep = os.path.join(d, "keep")
    with open(keep, "w") as f:
        f.writelines("%s %s\n" % tuple(fam[i]) for i in kept)
        f.write("nobody here\n")
    out = os.path.join(d, "k")
    p = subprocess.run([program, sample, str(BETA), out, keep], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert "warning: %s: 1 of %d IDs not in" % (keep, len(kept) + 1) in p.stderr, p.stderr
    first, second, value = p.stdout.split("\n")[:3]
    assert first.split("\t") == fam[kept[0]] and second.split("\t") == fam[kept[1]], p.stdout
    with open(out + ".grm.bin", "rb") as f:
        triangle = f.read()
    with open(out + ".grm.id") as f:
        ids = [line.rstrip("\n").split("\t") for line in f]

# The modes among the kept: the most frequent call, ties to the smaller code.
loci = len(codes[0])
modes = []
for s in range(loci):
    tally = [sum(codes[i][s] == c for i in kept) for c in range(3)]
    modes.append(tally.index(max(tally)))
pair = [[c if c != -9 else modes[s] for s, c in enumerate(codes[i])] for i in kept[:2]]
expected = float(value)
if library != "-":
    lib = ctypes.CDLL(library)
    n = ctypes.c_int32(loci)
    x, y = ((ctypes.c_int32 * loci)(*v) for v in pair)
    beta, routine = ctypes.c_double(BETA), ctypes.c_double()
    lib.snpgrid_(ctypes.byref(n), x, y, ctypes.byref(beta), ctypes.byref(routine))
    assert expected == routine.value, (value, routine.value)
assert struct.unpack_from("<f", triangle, 4)[0] == struct.unpack("<f", struct.pack("<f", expected))[0]
assert ids == [fam[i] for i in kept], ids
print("example fileset host: ok")
