"""Small inputs for the tests of tesqa-matrix's file handling, and the
checks they share: every file of a folder byte for byte, no temporary."""
import os
import subprocess

import numpy as np


def write_bfile(prefix, codes):
    """PLINK 1 SNP-major: two bits per genotype, low bits first;
    00 two first alleles, 10 one, 11 none, 01 missing."""
    N, n = codes.shape
    bits = np.select([codes == 2, codes == 1, codes == 0], [0, 2, 3], 1).astype(np.uint8)
    padded = np.zeros((n, (N + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :N] = bits.T
    q = padded.reshape(n, -1, 4)
    packed = q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]) + packed.astype(np.uint8).tobytes())
    with open(prefix + ".bim", "w") as f:
        for s in range(n):
            f.write("1\tsnp%d\t0\t%d\tA\tG\n" % (s, s + 1))
    with open(prefix + ".fam", "w") as f:
        for i in range(N):
            f.write("fam%d ind%d 0 0 1 -9\n" % (i, i))


def text_bytes(codes, ids=None):
    lines = []
    for i, row in enumerate(codes):
        fields = ["NA" if c == -9 else str(c) for c in row]
        if ids is not None:
            fields.insert(0, ids[i])
        lines.append(" ".join(fields) + "\n")
    return "".join(lines).encode()


def codes(seed, N, n):
    rng = np.random.default_rng(seed)
    c = rng.integers(0, 3, size=(N, n)).astype(np.int32)
    c[rng.random((N, n)) < 0.05] = -9
    return c


def snapshot(folder):
    """Every entry of the folder: bytes of regular files, kind of the rest."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if os.path.islink(p):
            out[name] = ("link", os.readlink(p))
        elif os.path.isfile(p):
            with open(p, "rb") as f:
                out[name] = ("file", f.read(), os.stat(p).st_mode)
        else:
            out[name] = ("other", os.stat(p).st_mode)
    return out


def temporaries(folder):
    return [n for n in os.listdir(folder) if "tesqa-" in n]


def run(program, *args, **kw):
    return subprocess.run([program, *map(str, args)], capture_output=True, **kw)
