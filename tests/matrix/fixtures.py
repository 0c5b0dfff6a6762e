"""Small inputs for the tests of tesqa-matrix's file handling, and the
checks they share: every file of a folder byte for byte, no temporary."""
import ctypes
import os
import subprocess
import tempfile
import unittest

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


def read_bfile(prefix):
    """Codes of a PLINK 1 fileset as the program reads them (missing: -9),
    with its FID<TAB>IID list and SNP IDs."""
    with open(prefix + ".fam") as f:
        ids = ["\t".join(line.split()[:2]) for line in f if line.strip()]
    with open(prefix + ".bim") as f:
        snps = [line.split()[1] for line in f if line.strip()]
    N, n = len(ids), len(snps)
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)[3:].reshape(n, -1)
    bits = np.stack([(raw >> (2 * q)) & 3 for q in range(4)], axis=-1).reshape(n, -1)[:, :N].T
    return np.array([2, -9, 1, 0], dtype=np.int32)[bits], ids, snps


def impute(codes, missing=-9):
    """Each missing call replaced by its locus's most frequent called code
    0, 1 or 2 (argmax takes the smaller code of a tie; 0 with no call)."""
    called = (codes != missing) & (codes >= 0) & (codes <= 2)
    counts = np.stack([((codes == c) & called).sum(axis=0) for c in range(3)])
    modes = counts.argmax(axis=0).astype(np.int32)
    return np.where(codes == missing, modes[None, :], codes).astype(np.int32)


def routine_matrix(lib, kernel, a, beta, b=None):
    """k(a_i, b_j) by the library's routine, one call per pair."""
    if lib is None:
        raise unittest.SkipTest("no library to compare with")
    fn = getattr(lib, kernel + "_")
    b = a if b is None else b
    n = a.shape[1]
    ra = [np.ascontiguousarray(r, dtype=np.int32) for r in a]
    rb = [np.ascontiguousarray(r, dtype=np.int32) for r in b]
    out = np.empty((len(ra), len(rb)))
    nn, bb, v = ctypes.c_int32(n), ctypes.c_double(beta), ctypes.c_double()
    for i, x in enumerate(ra):
        for j, y in enumerate(rb):
            fn(ctypes.byref(nn), x.ctypes.data_as(ctypes.c_void_p), y.ctypes.data_as(ctypes.c_void_p),
               ctypes.byref(bb), ctypes.byref(v))
            out[i, j] = v.value
    return out


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.all((a.view(np.uint64 if a.itemsize == 8 else np.uint32)
                                               == b.view(np.uint64 if b.itemsize == 8 else np.uint32))
                                              | (np.isnan(a) & np.isnan(b))))


def summary_lines(stderr):
    """stderr without the one summary line per matrix."""
    return [line for line in stderr.splitlines() if "entries from" not in line and "entries;" not in line]


class ProgramTest(unittest.TestCase):
    """A folder of the class's own, the program (and the library, where it
    can be loaded) set by the test module."""
    program = None
    library = "-"

    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(cls.library) if cls.library != "-" else None
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def put(cls, name, text):
        with open(cls.path(name), "w") as f:
            f.write(text)
        return cls.path(name)

    def run_cli(self, *args, code=0):
        r = subprocess.run([self.program, *map(str, args)], capture_output=True, text=True)
        self.assertEqual(r.returncode, code, r.stderr)
        return r
