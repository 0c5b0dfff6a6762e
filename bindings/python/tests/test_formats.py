"""The matrix files of GCTA, PLINK 2 and plain text: written by the
package, read back by it and by a few lines of NumPy that follow each
format's own description, and read from tesqa-matrix's output."""

import os
import shutil
import stat
import subprocess

import numpy as np
import pytest

import tesqa
from reference import random_codes

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "data", "sample")

G = random_codes(np.random.default_rng(99), 7, 150)
K = tesqa.kernel_matrix(G, 2.0)
K[0, 0] = 5e-324  # values float32 loses or keeps only rounded
K[1, 2] = K[2, 1] = np.pi
IDS = [("F%d" % (i // 3), "I\xe9%d" % i) for i in range(7)]
IDS[6] = ("fam", "raw\u2603")  # beyond Latin-1


def f32(m):
    return m.astype(np.float32).astype(np.float64)


def id_lines(path):
    with open(path, "rb") as f:
        return [line.split(b"\t") for line in f.read().split(b"\n")[:-1]]


def encoded(ids):
    return [[v.encode("utf-8", "surrogateescape") for v in pair] for pair in ids]


def test_grm(tmp_path):
    prefix = str(tmp_path / "k")
    counts = np.arange(49, dtype=np.float64).reshape(7, 7)
    counts = counts + counts.T
    tesqa.write_grm(prefix, K, IDS, counts=counts)
    # GCTA: float32 lower triangle with the diagonal, row by row.
    lower = np.fromfile(prefix + ".grm.bin", dtype="<f4")
    assert lower.tolist() == [np.float32(K[i, j]) for i in range(7) for j in range(i + 1)]
    assert np.array_equal(np.fromfile(prefix + ".grm.N.bin", dtype="<f4"),
                          counts[np.tril_indices(7)].astype(np.float32))
    assert id_lines(prefix + ".grm.id") == encoded(IDS)
    for name in (prefix, prefix + ".grm", prefix + ".grm.bin"):
        g = tesqa.read_grm(name)
        assert np.array_equal(g.matrix, f32(K)) and g.ids == IDS
        assert np.array_equal(g.counts, counts)
    tesqa.write_grm(prefix, K, IDS, counts=150)
    assert np.all(tesqa.read_grm(prefix).counts == 150)


@pytest.mark.parametrize("form", ["bin", "bin4", "text"])
def test_rel(tmp_path, form):
    prefix = str(tmp_path / "k")
    tesqa.write_rel(prefix, K, IDS, format=form)
    lines = id_lines(prefix + ".rel.id")
    assert lines[0] == [b"#FID", b"IID"] and lines[1:] == encoded(IDS)
    if form == "bin":
        assert np.array_equal(np.fromfile(prefix + ".rel.bin", dtype="<f8").reshape(7, 7), K)
    elif form == "bin4":
        assert np.array_equal(np.fromfile(prefix + ".rel.bin4", dtype="<f4").reshape(7, 7),
                              K.astype(np.float32))
    else:
        with open(prefix + ".rel") as f:
            rows = [[float(v) for v in line.split("\t")] for line in f]
        assert rows == [K[i, :i + 1].tolist() for i in range(7)]
    expected = f32(K) if form == "bin4" else K
    r = tesqa.read_rel(prefix)
    assert r.ids == IDS
    assert np.array_equal(r.matrix.view(np.uint64), expected.view(np.uint64))


def test_text_matrix(tmp_path):
    path = str(tmp_path / "k.txt")
    tesqa.write_matrix_text(path, K)
    assert np.array_equal(np.loadtxt(path).view(np.uint64), K.view(np.uint64))
    assert np.array_equal(tesqa.read_matrix_text(path).view(np.uint64), K.view(np.uint64))
    with open(path, "w") as f:
        f.write("1 NA\r\n  0.5\t1e-3\n\n")
    assert np.array_equal(tesqa.read_matrix_text(path), [[1, np.nan], [0.5, 1e-3]],
                          equal_nan=True)


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _fileset(tmp_path):
    prefix = str(tmp_path / "m")
    tesqa.write_grm(prefix, K[:3, :3], IDS[:3], counts=1)
    tesqa.write_rel(prefix, K[:3, :3], IDS[:3], format="text")
    return prefix


# (file to replace, its new contents, reader, words in the message)
BROKEN = [
    (".grm.bin", b"\0" * 20, "grm", "m.grm.bin: 20 bytes, but 3 individuals (%s.grm.id) in "
                                    "float32 need 24"),
    (".grm.N.bin", b"\0" * 28, "grm", "m.grm.N.bin: 28 bytes"),
    (".grm.id", b"F I\nG\n", "grm", "m.grm.id: line 2: 1 field, expected 2 (FID IID)"),
    (".grm.id", b"F I\nF I\nG J\n", "grm", "m.grm.id: ID 2 'F I' is given twice"),
    (".grm.id", b"F\0I\n", "grm", "m.grm.id: line 1, column 2: NUL byte"),
    (".grm.id", b"", "grm", "m.grm.id: no IDs"),
    (".rel.id", b"#FID SID\nA B\n", "rel", "m.rel.id: line 1, column 1: header '#FID SID', "
                                            "expected #FID IID or #IID"),
    # A header that names other columns than its lines hold.
    (".rel.id", b"#IID\nA B\nA C\nA D\n", "rel", "m.rel.id: line 2: 2 fields, expected 1 (IID)"),
    (".rel", b"1\n0.5 1\n0.5 x 1\n", "rel", "m.rel: line 3, column 5: 'x' is not a number"),
    (".rel", b"1\n0.5 1\n0.5 1\n", "rel", "m.rel: line 3: 2 values, but line 3 of a lower "
                                          "triangle holds 3"),
    (".rel", b"1\n0.5 1\n", "rel", "m.rel: 2 rows, but 3 IDs"),
    ("text", b"1 2\n3\n", "text", "m.txt: line 2: 1 value, but line 1 has 2"),
    ("text", b"1 2 3\n", "text", "m.txt: 1 x 3 values, not a square matrix"),
    # The library's one number syntax: no digit separators, hexadecimal or
    # values beyond a double, and no empty matrix.
    ("text", b"1 1_0\n0 1\n", "text", "m.txt: line 1, column 3: '1_0' is not a number"),
    ("text", b"1 0\n0x10 1\n", "text", "m.txt: line 2, column 1: '0x10' is not a number"),
    ("text", b"1 1e400\n0 1\n", "text", "m.txt: line 1, column 3: '1e400' is not a number"),
    ("text", b"", "text", "m.txt: no rows (an empty matrix)"),
    (".rel", b"1\n1e400 1\n0 0 1\n", "rel", "m.rel: line 2, column 1: '1e400' is not a number"),
    (".rel", b"", "rel", "m.rel: no rows (an empty matrix)"),
]


@pytest.mark.parametrize("suffix, data, reader, words", BROKEN,
                         ids=["%d-%s" % (k, b[3][:20]) for k, b in enumerate(BROKEN)])
def test_broken_files_are_refused_with_where(tmp_path, suffix, data, reader, words):
    prefix = _fileset(tmp_path)
    path = prefix + ".txt" if suffix == "text" else prefix + suffix
    _write(path, data)
    read = {"grm": tesqa.read_grm, "rel": tesqa.read_rel, "text": tesqa.read_matrix_text}[reader]
    with pytest.raises(ValueError) as caught:
        read(path if reader == "text" else prefix)
    assert (words % prefix if "%s" in words else words) in str(caught.value)


def test_rel_formats_are_not_guessed(tmp_path):
    prefix = _fileset(tmp_path)
    tesqa.write_rel(prefix, K[:3, :3], IDS[:3], format="bin4")
    with pytest.raises(ValueError, match="several matrices"):
        tesqa.read_rel(prefix)
    assert np.array_equal(tesqa.read_rel(prefix + ".rel.bin4").matrix, f32(K[:3, :3]))
    assert np.array_equal(tesqa.read_rel(prefix, format="text").matrix, K[:3, :3])
    with pytest.raises(FileNotFoundError, match="no .rel.bin"):
        tesqa.read_rel(str(tmp_path / "none"))
    # PLINK 2 leaves the FID column out when all are 0.
    _write(prefix + ".rel.id", b"#IID\na\nb\nc\n")
    assert tesqa.read_rel(prefix, "text").ids == [("0", "a"), ("0", "b"), ("0", "c")]


def test_writes_are_whole_or_nothing(tmp_path):
    prefix = _fileset(tmp_path)
    os.chmod(prefix + ".grm.bin", 0o600)
    before = {name: open(str(tmp_path / name), "rb").read() for name in os.listdir(str(tmp_path))}
    latin = ("x", b"\xe9".decode("utf-8", "surrogateescape"))
    failures = [
        (lambda: tesqa.write_grm(prefix, K, IDS[:6]), ValueError, "6 IDs for a 7 x 7"),
        (lambda: tesqa.write_grm(prefix, K * 1e300, IDS), ValueError, "does not fit float32"),
        (lambda: tesqa.write_rel(prefix, K[:2], IDS[:2]), ValueError, "square"),
        (lambda: tesqa.write_rel(prefix, K, IDS, format="npy"), ValueError, "format must be"),
        # What an ID may be is the library's rule, the same for every writer.
        (lambda: tesqa.write_rel(prefix, K, [("a b", "c")] + IDS[1:]), ValueError,
         r"row ID 1 'a b' 'c' holds a space"),
        (lambda: tesqa.write_grm(prefix, K, IDS[:6] + IDS[2:3], counts=3), ValueError,
         r"row ID 7 'F0' 'I\xe92' is given twice"),
        (lambda: tesqa.write_grm(prefix, K, IDS[:6] + [latin]), ValueError,
         r"row ID 7: byte 3 \(\\xe9\) is a control byte or not UTF-8"),
        (lambda: tesqa.write_rel(prefix, K, IDS[:6] + [("x", "")]), ValueError,
         r"row ID 7 'x' '' is not FID<TAB>IID"),
    ]
    for call, exception, words in failures:
        with pytest.raises(exception, match=words):
            call()
    # Files that cannot be replaced are refused before any is touched: a
    # target with another hard link, a folder where a file of the matrix goes.
    os.link(prefix + ".grm.id", str(tmp_path / "second-name"))
    with pytest.raises(ValueError, match="m.grm.id: has 2 hard links"):
        tesqa.write_grm(prefix, K, IDS, counts=3)
    os.unlink(str(tmp_path / "second-name"))
    os.mkdir(str(tmp_path / "k.txt"))
    with pytest.raises(ValueError, match="k.txt: is a folder"):
        tesqa.write_matrix_text(str(tmp_path / "k.txt"), K)
    os.rmdir(str(tmp_path / "k.txt"))
    with pytest.raises(FileNotFoundError, match="cannot write into the folder"):
        tesqa.write_matrix_text(str(tmp_path / "none" / "k.txt"), K)
    after = {name: open(str(tmp_path / name), "rb").read() for name in os.listdir(str(tmp_path))}
    assert after == before  # nothing changed, no temporary left
    # A FIFO is written to directly, never replaced; a symbolic link is
    # followed, and the file replaced keeps its permissions.
    fifo = str(tmp_path / "fifo.txt")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # there before the writer
    try:
        tesqa.write_matrix_text(fifo, K[:2, :2])
        text = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert np.array_equal(np.array([line.split() for line in text.decode().splitlines()],
                                   dtype=np.float64), K[:2, :2])
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    os.symlink("m.grm.bin", str(tmp_path / "link.grm.bin"))
    tesqa.write_grm(str(tmp_path / "link"), K[:3, :3] / 2, IDS[:3])
    assert os.path.islink(str(tmp_path / "link.grm.bin"))
    assert np.array_equal(tesqa.read_grm(prefix).matrix, f32(K[:3, :3] / 2))
    assert stat.S_IMODE(os.stat(prefix + ".grm.bin").st_mode) == 0o600


def test_plink2s_own_files(tmp_path):
    """plink2's relationship matrix of the sample in each of its layouts,
    and GCTA's GRM as plink2 writes it, read back as the same matrix."""
    plink2 = os.environ.get("TESQA_PLINK2") or shutil.which("plink2")
    if not plink2 or not os.path.exists(SAMPLE + ".bed"):
        pytest.skip("plink2 not found (set TESQA_PLINK2) or no data/sample")
    out = str(tmp_path / "p")

    def run(name, *arguments):
        # 40 individuals are too few for plink2 to take allele frequencies
        # from; it takes them from a file of their own.
        subprocess.run([plink2, "--bfile", SAMPLE, "--silent", "--read-freq", out + ".afreq",
                        "--out", out + name] + list(arguments), check=True)

    subprocess.run([plink2, "--bfile", SAMPLE, "--silent", "--freq", "--out", out], check=True)
    run("64", "--make-rel", "bin")
    run("32", "--make-rel", "bin4")
    run("triangle", "--make-rel", "triangle")
    run("square", "--make-rel", "square")
    run("grm", "--make-grm-bin")
    ids, g = tesqa.read_plink(SAMPLE)
    full = tesqa.read_rel(out + "64")
    assert full.ids == ids and full.matrix.shape == (40, 40)
    assert np.array_equal(full.matrix, full.matrix.T)
    assert np.array_equal(tesqa.read_rel(out + "32").matrix, f32(full.matrix))
    triangle = tesqa.read_rel(out + "triangle").matrix
    assert np.array_equal(tesqa.read_rel(out + "square").matrix, triangle)
    assert np.allclose(triangle, full.matrix, rtol=1e-5, atol=1e-6)  # printed to 6 digits
    grm = tesqa.read_grm(out + "grm")
    assert grm.ids == ids and np.array_equal(grm.matrix, f32(full.matrix))
    called = (g != tesqa.MISSING).astype(np.int64)
    assert np.array_equal(grm.counts, called @ called.T)  # loci both have a call at


def _program():
    program = os.environ.get("TESQA_MATRIX_PROGRAM") or shutil.which("tesqa-matrix")
    if not program:
        candidate = os.path.join(ROOT, "build", "release", "bin", "tesqa-matrix")
        program = candidate if os.path.exists(candidate) else None
    if not program:
        pytest.skip("tesqa-matrix not found (set TESQA_MATRIX_PROGRAM)")
    usage = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
    if "grm" not in usage:
        pytest.skip("this tesqa-matrix writes no GRM")
    return program


@pytest.mark.skipif(not os.path.exists(SAMPLE + ".bed"), reason="no data/sample in this tree")
@pytest.mark.parametrize("arguments, read, rounded", [
    (["--format", "grm"], tesqa.read_grm, True),
    (["--format", "rel-bin"], tesqa.read_rel, False),
    (["--format", "rel-bin", "--precision", "single"], tesqa.read_rel, True),
    (["--format", "rel"], lambda p: tesqa.read_rel(p, "text"), False),
    (["--format", "text"], None, False),
], ids=["grm", "rel-bin", "rel-bin4", "rel", "text"])
def test_the_programs_files(tmp_path, arguments, read, rounded):
    program = _program()
    prefix = str(tmp_path / "out")
    subprocess.run([program, "--bfile", SAMPLE, "--kernel", "snpgrid", "--beta", "5",
                    "--out", prefix, "--quiet"] + arguments, check=True)
    expected, ids, _ = tesqa.kernel_matrix_bed(SAMPLE, 5.0, "grid")
    expected = f32(expected) if rounded else expected
    if read is None:
        assert np.array_equal(tesqa.read_matrix_text(prefix), expected)
        return
    got = read(prefix)
    assert got.ids == ids
    assert np.array_equal(got.matrix.view(np.uint64), expected.view(np.uint64))
    if read is tesqa.read_grm:
        # Imputed: every locus is used by every pair.
        assert np.all(got.counts == 300)
