"""The package against per-pair calls of its own libTesqa.

    ENV/bin/python -m pytest bindings/python/tests

runs them on the package installed in ENV (from the repository root, so that
the source folder does not shadow it).  To try a build tree's libraries
without installing, point the source folder at them:

    TESQA_LIBRARY=build/release/lib/libTesqa.so \\
    TESQA_MATRIX_LIBRARY=build/release/lib/libtesqa_matrix.so \\
    PYTHONPATH=bindings/python python3 -m pytest bindings/python/tests

The PLINK tests need plink1.9 (TESQA_PLINK or on PATH) as an independent
decoder of .bed files; without it they are skipped.
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tesqa
from reference import KERNELS, assert_bits, impute, numpy_modes, pairs, random_codes

# Ordinary values, then the ones the kernels define without being useful:
# zero, negative, tiny, large, infinite and NaN.
BETAS = (0.37, 1.0, 4.5, 0.0, -0.5, 1e-300, 40.0, np.inf, -np.inf, np.nan)
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "data", "sample")
KERNEL_RIDGE = os.path.join(ROOT, "examples", "kernel_ridge.py")


RNG = np.random.default_rng(20261221)
# n not a multiple of any word width; N = 1 and 2 as the small edges.  The
# codes go to the routines as they are (missing="code"): these tests are
# about the engine's arithmetic; imputation has its own (test_missing.py).
SAMPLES = [random_codes(RNG, 23, 1003), random_codes(RNG, 2, 77), random_codes(RNG, 1, 5)]
G = SAMPLES[0]


@pytest.mark.parametrize("g", SAMPLES, ids=lambda g: "N=%d" % len(g))
@pytest.mark.parametrize("kernel", KERNELS)
def test_every_entry_equals_the_routine(g, kernel):
    for beta in BETAS:
        expected = pairs(g, beta, kernel)
        for threads in (None, 1, 3):
            assert_bits(tesqa.kernel_matrix(g, beta, kernel, missing="code", threads=threads),
                        expected,
                        "beta=%r threads=%r" % (beta, threads))


# (rows, cols) as NumPy would index the first axis.
SELECTIONS = [
    ([3, 9], None),                       # two indices, not a range
    ((3, 9), [9, 3, 3]),                  # a tuple too; repeats
    (slice(3, 9), slice(0, 23)),
    (slice(None, None, -2), slice(1, 20, 3)),
    (range(20, 23), [-1, -23]),
    (np.arange(23) % 4 == 1, np.array([5], dtype=np.uint8)),
    (slice(5, 11), slice(5, 11)),         # the same individuals: mirrored
    ([7, 2, 7], [7, 2, 7]),
    (slice(11, 11), None),
    ([], [0]),
]


@pytest.mark.parametrize("rows, cols", SELECTIONS)
def test_rows_and_cols_choose_individuals(rows, cols):
    def pick(s):  # a tuple takes individuals, as np.take does, not axes
        return np.arange(len(G))[list(s) if isinstance(s, tuple) else slice(None) if s is None else s]
    r, c = pick(rows), pick(cols)
    assert_bits(tesqa.kernel_matrix(G, 0.8, "grid", rows=rows, cols=cols, missing="code"),
                pairs(G[r], 0.8, "grid", G[c]), "rows=%r cols=%r" % (rows, cols))


@pytest.mark.parametrize("kernel", KERNELS)
def test_other_set_of_individuals(kernel):
    train, test = G[:15], RNG.integers(0, 3, size=(6, G.shape[1])).astype(np.int16)
    assert_bits(tesqa.kernel_matrix(train, 1.7, kernel, other=test, missing="code"),
                pairs(train, 1.7, kernel, test), "train x test")
    assert_bits(tesqa.kernel_matrix(train, 1.7, kernel, other=test, rows=[4, 0],
                                    cols=slice(1, 6, 2), missing="code"),
                pairs(train[[4, 0]], 1.7, kernel, test[1:6:2]), "cols index other")


def test_codes_outside_0_to_2_are_exact_or_refused():
    # The engine may take any int32 code exactly or refuse what it cannot
    # pack; either way no entry may be wrong.
    g = random_codes(np.random.default_rng(7), 6, 41)
    g[0, 3], g[2, 40], g[3, 0], g[5, 17] = 7, -1, np.iinfo(np.int32).min, np.iinfo(np.int32).max
    for kernel in KERNELS:
        try:
            result = tesqa.kernel_matrix(g, 0.6, kernel, missing="code")
        except (ValueError, tesqa.TesqaError):
            continue
        assert_bits(result, pairs(g, 0.6, kernel), kernel)


def test_layouts_and_types_give_the_same_matrix():
    g = G[:9, :101].copy()
    expected = pairs(g, 1.3, "hamming")
    big = np.zeros((18, 303), dtype=np.int32)
    big[::2, ::3] = g
    int32_views = {
        "Fortran order": np.asfortranarray(g),
        "strided view": big[::2, ::3],
        "column slice": np.ascontiguousarray(G[:9, :202])[:, :101],
        "transposed back": np.ascontiguousarray(g.T).T,
    }
    for what, value in int32_views.items():
        # Read where it lies, not copied.
        assert np.shares_memory(tesqa._operand(value, None), value), what
        assert_bits(tesqa.kernel_matrix(value, 1.3, "HAMMING", missing="code"), expected, what)
    converted = {
        "int64": g.astype(np.int64),
        "int16": g.astype(np.int16),
        "float64 whole numbers": g.astype(np.float64),
        "float32 whole numbers": g.astype(np.float32),
        "reversed rows": np.ascontiguousarray(g[::-1])[::-1],
        "reversed loci": np.ascontiguousarray(g[:, ::-1])[:, ::-1],
        "big-endian": g.astype(">i4"),
        "nested lists": g.tolist(),
    }
    for what, value in converted.items():
        assert_bits(tesqa.kernel_matrix(value, 1.3, "snphamming", missing="code"), expected,
                    what)
    rows = np.broadcast_to(g[2], (5, g.shape[1]))
    assert_bits(tesqa.kernel_matrix(rows, 1.3, "hamming", missing="code"),
                np.full((5, 5), expected[2, 2]),
                "broadcast rows")
    bits = g > 0
    assert_bits(tesqa.kernel_matrix(bits, 1.3, "hypercube"),
                pairs(bits.astype(np.int32), 1.3, "hypercube"), "bool")
    assert (tesqa.kernel(g[0].astype(np.uint8), g[1].tolist(), np.float32(1.5))
            == tesqa.kernel(g[0], g[1], 1.5))


def _fractional():
    f = G[:4, :10].astype(np.float64)
    f[2, 5] = 1.5
    return f


def _masked():
    m = np.ma.masked_array(G[:4, :10], mask=np.zeros((4, 10), dtype=bool))
    m.mask[0, 0] = True
    return m


g4 = G[:4, :10]
REFUSALS = [
    # (call, exception, words in the message)
    (lambda: tesqa.kernel_matrix(g4[0], 1.0), ValueError, "2-dimensional"),
    (lambda: tesqa.kernel_matrix(g4[None], 1.0), ValueError, "2-dimensional"),
    (lambda: tesqa.kernel_matrix([[0, 1], [2]], 1.0), ValueError, "not a rectangular array"),
    (lambda: tesqa.kernel_matrix(_fractional(), 1.0), ValueError, "whole number at index (2, 5)"),
    (lambda: tesqa.kernel_matrix(np.where(g4 == g4[1, 2], np.inf, g4), 1.0), ValueError, "not finite"),
    (lambda: tesqa.kernel(np.where(g4[0] == g4[0, 2], np.nan, g4[0]), g4[1], 1.0), ValueError, "not finite"),
    (lambda: tesqa.kernel_matrix(g4.astype(np.int64) + 2 ** 31, 1.0), ValueError, "int32 range at index (0, 0)"),
    (lambda: tesqa.kernel_matrix(g4.astype(np.uint32) + 2 ** 31, 1.0), ValueError, "int32"),
    (lambda: tesqa.kernel_matrix(g4 * 3e9, 1.0), ValueError, "int32"),
    (lambda: tesqa.kernel_matrix(np.array([[1, 2 ** 31]], dtype=np.float32), 1.0), ValueError, "int32 range at index (0, 1)"),
    (lambda: tesqa.kernel_matrix(np.array([[-2.0 ** 31 - 2 ** 9]], dtype=np.float32), 1.0), ValueError, "int32"),
    (lambda: tesqa.kernel_matrix(g4.astype(str), 1.0), TypeError, "integer genotype codes"),
    (lambda: tesqa.kernel_matrix(g4.astype(object), 1.0), TypeError, "integer genotype codes"),
    (lambda: tesqa.kernel_matrix(g4 + 0j, 1.0), TypeError, "integer genotype codes"),
    (lambda: tesqa.kernel(_masked()[0], g4[1], 1.0), TypeError, "masked"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, other=g4[:, :9]), ValueError, "same loci, got 10 and 9"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, "gaussian"), ValueError, "unknown kernel 'gaussian'"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, "snpgrid_"), ValueError, "unknown kernel"),
    (lambda: tesqa.kernel_matrix(g4, "0.5"), TypeError, "beta must be one real number"),
    (lambda: tesqa.kernel_matrix(g4, ["0.5"]), TypeError, "sequence of them, got '0.5'"),
    (lambda: tesqa.kernel_matrix(g4, np.ones((2, 2))), TypeError, "one-dimensional sequence"),
    (lambda: tesqa.kernel_matrix(g4, []), ValueError, "empty sequence"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, missing="drop"), ValueError, "'impute' or 'code'"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, missing=None), TypeError, "'impute' or 'code'"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, missing_code=2 ** 31), ValueError, "fit in int32"),
    # Each argument that must be an integer says so by its name.
    (lambda: tesqa.kernel_matrix(g4, 1, missing_code=0.5), TypeError,
     "missing_code must be a whole number (an int), got 0.5"),
    (lambda: tesqa.kernel_counts(g4, missing=2.5), TypeError, "missing must be a whole number"),
    (lambda: tesqa.modes(g4, missing_code="-9"), TypeError, "missing_code must be a whole number"),
    (lambda: tesqa.read_plink("nowhere", missing=None), TypeError, "missing must be a whole number"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, progress="yes"), TypeError, "progress must be None"),
    (lambda: tesqa.beta_range("grid", np.zeros((2, 2, 3), dtype=np.uint32), low=0.5, high=0.2),
     ValueError, "0 < low < high < 1"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, modes=[0] * 9), ValueError, "one code per locus (10)"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, modes=[3] * 10), ValueError, "codes 0, 1 or 2"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, missing="code", modes=[0] * 10), ValueError, "modes are for"),
    (lambda: tesqa.kernel_values("grid", 1.0, np.zeros((2, 2, 1))), ValueError, "axis of 3 classes"),
    (lambda: tesqa.kernel_values("hamming", 1.0, -np.ones((2, 1), dtype=int)), ValueError, "fit uint32"),
    (lambda: tesqa.kernel_values("hamming", 1.0, np.ones((2, 1))), TypeError, "integers"),
    (lambda: tesqa.summarize(np.ones(3)), ValueError, "2-dimensional"),
    (lambda: tesqa.summarize(np.ones((2, 3)), symmetric=True), ValueError, "square"),
    (lambda: tesqa.kernel_matrix(g4, True), TypeError, "beta must be one real number"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, threads=0), ValueError, "positive integer"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, threads=tesqa.MAX_THREADS + 1), ValueError, "at most 4096"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, threads=2 ** 31), ValueError, "at most"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, threads=2e9), TypeError, "positive integer"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, threads=True), TypeError, "positive integer"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, rows=[0, 4]), IndexError, "index 4 is out of bounds for 4"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, cols=[-5]), IndexError, "out of bounds"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, other=g4[:2], cols=[2]), IndexError, "out of bounds for 2"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, rows=[True, False]), IndexError, "boolean mask of length 2"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, rows=3), TypeError, "use [i]"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, rows=[0.0, 1.0]), TypeError, "integer indices"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, rows=[[0, 1]]), ValueError, "one-dimensional"),
    (lambda: tesqa.kernel_matrix(g4, 1.0, rows=slice(0, 2, 0)), TypeError, "slice step cannot be zero"),
    (lambda: tesqa.kernel(g4[0], g4[1, :9], 1.0), ValueError, "same length, got 10 and 9"),
    (lambda: tesqa.kernel(g4, g4, 1.0), ValueError, "x must be 1-dimensional"),
    (lambda: tesqa.kernel(g4[0], g4[1], 1.0, "grids"), ValueError, "unknown kernel"),
]


@pytest.mark.parametrize("call, exception, words", REFUSALS,
                         ids=["%d-%s" % (k, r[2][:24]) for k, r in enumerate(REFUSALS)])
def test_wrong_inputs_are_refused(call, exception, words):
    with pytest.raises(exception) as caught:
        call()
    assert words in str(caught.value)


# --------------------------------------------------------------------------
# PLINK filesets

@pytest.fixture(scope="module")
def plink_set(tmp_path_factory):
    """A fileset made by plink1.9 and its codes as plink1.9 itself decodes
    them (--recode A: the count of each .bim line's first allele, NA when
    missing)."""
    plink = os.environ.get("TESQA_PLINK") or shutil.which("plink1.9")
    if not plink:
        pytest.skip("plink1.9 not found (set TESQA_PLINK)")
    prefix = str(tmp_path_factory.mktemp("plink") / "d")
    # 37 individuals: the last byte of every SNP is padded.
    run = [plink, "--silent", "--seed", "5", "--out", prefix]
    subprocess.run(run + ["--dummy", "37", "515", "0.04", "--make-bed"], check=True)
    subprocess.run(run + ["--bfile", prefix, "--recode", "A"], check=True)
    with open(prefix + ".raw") as f:
        next(f)
        rows = [line.split() for line in f]
    ids = [(r[0], r[1]) for r in rows]
    codes = np.array([[tesqa.MISSING if v == "NA" else int(v) for v in r[6:]] for r in rows],
                     dtype=np.int32)
    assert (codes == tesqa.MISSING).sum() > 0
    return prefix, ids, codes


def test_read_plink_decodes_as_plink(plink_set):
    prefix, ids, codes = plink_set
    got_ids, g = tesqa.read_plink(prefix)
    assert got_ids == ids
    assert g.dtype == np.int32 and g.flags.c_contiguous
    np.testing.assert_array_equal(g, codes)
    _, g0 = tesqa.read_plink(prefix + ".bed", missing=0)
    np.testing.assert_array_equal(g0, np.where(codes == tesqa.MISSING, 0, codes))


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_matrix_bed_equals_the_routine(plink_set, kernel):
    prefix, ids, codes = plink_set
    K, row_ids, col_ids = tesqa.kernel_matrix_bed(prefix, 2.5, kernel)
    assert row_ids == ids and col_ids == ids
    assert_bits(K, pairs(impute(codes), 2.5, kernel), "whole fileset, imputed")
    assert_bits(tesqa.kernel_matrix_bed(prefix, 2.5, kernel, missing="code").matrix,
                pairs(codes, 2.5, kernel), "whole fileset, coded")
    zero = np.where(codes == tesqa.MISSING, 0, codes)
    assert_bits(tesqa.kernel_matrix_bed(prefix, 2.5, kernel, missing=0, rows=[36, 0]).matrix,
                pairs(zero[[36, 0]], 2.5, kernel, zero), "missing=0")


def test_keep_rows_and_cols(plink_set):
    prefix, ids, codes = plink_set
    picked = [30, 2, 17, 2]
    mask = np.zeros(len(ids), dtype=bool)
    mask[[2, 17, 30]] = True
    everyone = list(range(len(ids)))
    cases = [
        # (keep, rows, cols, individuals of the rows, of the columns, kept)
        ([ids[k][1] for k in picked], None, None, picked, picked, picked),
        ([ids[k] for k in picked], [0, 1], slice(1, None), picked[:2], picked[1:], picked),
        (np.array(picked), slice(None, None, -1), [3], picked[::-1], [2], picked),
        (mask, None, [-1], [2, 17, 30], [30], picked),
        (range(10, 20), [9, 0], [0, 9], [19, 10], [10, 19], range(10, 20)),
        (None, slice(30, None), slice(0, 30), list(range(30, 37)), list(range(30)), everyone),
    ]
    for keep, rows, cols, r, c, kept in cases:
        K, row_ids, col_ids = tesqa.kernel_matrix_bed(prefix, 1.1, "grid", keep=keep,
                                                      rows=rows, cols=cols, threads=2)
        what = "keep=%r rows=%r cols=%r" % (keep, rows, cols)
        assert (row_ids, col_ids) == ([ids[k] for k in r], [ids[k] for k in c]), what
        # Imputed with the modes of the kept individuals (each once),
        # whatever rows and cols choose among them: the library's rule.
        imputed = impute(codes, numpy_modes(codes[sorted(set(kept))]))
        assert_bits(K, pairs(imputed[r], 1.1, "grid", imputed[c]), what)


def _write_fileset(prefix, fam, bim, bed):
    for suffix, contents in ((".fam", fam), (".bim", bim), (".bed", bed)):
        with open(prefix + suffix, "wb") as f:
            f.write(contents)


def test_broken_filesets_are_refused(plink_set, tmp_path):
    prefix = plink_set[0]
    original = {}
    for suffix in (".fam", ".bim", ".bed"):
        with open(prefix + suffix, "rb") as f:
            original[suffix] = f.read()
    fam, bim, bed = original[".fam"], original[".bim"], original[".bed"]
    fam_lines = fam.splitlines(keepends=True)
    second = bim.index(b"\n") + 1
    broken = str(tmp_path / "broken")
    cases = [
        # (.fam, .bim, .bed, words in the message)
        (fam, bim, bed[:-1], "broken.bed: %d bytes, but 37 individuals" % (len(bed) - 1)),
        (fam, bim, bed + b"\0", "need %d" % len(bed)),
        (fam, bim, b"\x6c\x1b\x00" + bed[3:], "broken.bed: not a PLINK 1 SNP-major .bed file "
                                              "(starts with 6c 1b 00, expected 6c 1b 01)"),
        (fam, bim, b"\x6c", "broken.bed: 1 bytes, no genotypes"),
        (b"".join(fam_lines[:-1]), bim, bed, "36 individuals"),
        (b"\n".join([fam_lines[0].rstrip(), b"", b"F I 0 0 1"] + fam_lines[1:]), bim, bed,
         "broken.fam: line 3: 5 fields, expected at least 6"),
        (fam, b"1 rs1 0 5 A\n" + bim, bed, "broken.bim: line 1: 5 fields"),
        (fam, bim[:second + 3] + b"\0" + bim[second + 3:], bed, "broken.bim: line 2, column 4: NUL byte"),
        (fam_lines[0] + b"a\x0bb" + fam, bim, bed, "broken.fam: line 2, column 2: control byte \\x0b"),
        (fam.replace(b"\n", b"\r"), bim, bed, "broken.fam: line 1, column %d: carriage return "
                                              "that does not end a line" % len(fam_lines[0])),
        (b"\xff\xfe" + fam, bim, bed, "line 1, column 1: UTF-16 byte-order mark"),
        (fam + fam_lines[4], bim, bed, "broken.fam: line 38: duplicate ID '%s' (also line 5)"
                                       % " ".join(fam_lines[4].decode().split()[:2])),
        (b"\n \n", bim, bed, "broken.fam: no individuals"),
        (fam, b"", bed, "broken.bim: no loci"),
    ]
    for fam_, bim_, bed_, words in cases:
        _write_fileset(broken, fam_, bim_, bed_)
        for call in (lambda: tesqa.read_plink(broken),
                     lambda: tesqa.kernel_matrix_bed(broken, 1.0)):
            with pytest.raises(ValueError) as caught:
                call()
            assert words in str(caught.value)
    # A UTF-8 byte-order mark and CRLF line ends are text like any other,
    # and fields past the sixth are PLINK's to ignore.
    _write_fileset(broken, b"\xef\xbb\xbf" + fam.replace(b"\n", b"\r\n"), bim, bed)
    assert tesqa.read_plink(broken)[0] == plink_set[1]
    _write_fileset(broken, fam.replace(b"\n", b" extra\n"), bim, bed)
    ids, g = tesqa.read_plink(broken)
    assert ids == plink_set[1] and np.array_equal(g, plink_set[2])
    _write_fileset(broken, fam, bim, bed)
    ids = plink_set[1]
    for keep, exception, words in [
        (["nobody", ids[0][1], "none"], ValueError, "2 IDs not in %s.fam: 'nobody', 'none'" % broken),
        ([("no", "such"), ids[1]], ValueError, "1 ID not in"),
        (["x", 1], TypeError, "keep mixes IDs"),
        ([37], IndexError, "out of bounds for 37"),
        (np.ones(3, dtype=bool), IndexError, "boolean mask of length 3"),
    ]:
        with pytest.raises(exception) as caught:
            tesqa.kernel_matrix_bed(broken, 1.0, keep=keep)
        assert words in str(caught.value)
    with pytest.raises(FileNotFoundError):
        tesqa.read_plink(str(tmp_path / "absent"))


def test_ids_are_utf8_text(plink_set, tmp_path):
    prefix, ids, codes = plink_set
    with open(prefix + ".fam", "rb") as f:
        lines = f.read().splitlines(keepends=True)
    prefix2 = str(tmp_path / "named")
    for suffix in (".bim", ".bed"):
        shutil.copy(prefix + suffix, prefix2 + suffix)

    def write_fam(first, second):
        rest = [line.split(None, 2)[2] for line in lines[:2]]
        with open(prefix2 + ".fam", "wb") as f:
            f.writelines([first + b" " + rest[0], second + b" " + rest[1]] + lines[2:])

    # Beyond ASCII; and a shared IID, only reachable as a pair.
    write_fam("fam\u00e9 id\u2603".encode(), b"other id\xe2\x98\x83")
    got, _ = tesqa.read_plink(prefix2)
    assert got[:2] == [("fam\u00e9", "id\u2603"), ("other", "id\u2603")] and got[2:] == ids[2:]
    K, row_ids, _ = tesqa.kernel_matrix_bed(prefix2, 0.9, keep=[got[1], ids[5][1]])
    assert row_ids == [got[1], ids[5]]
    imputed = impute(codes, numpy_modes(codes[[1, 5]]))
    assert_bits(K, pairs(imputed[[1, 5]], 0.9, "grid"), "by a pair of non-ASCII IDs")
    with pytest.raises(ValueError, match="several families"):
        tesqa.kernel_matrix_bed(prefix2, 0.9, keep=[got[0][1]])
    # Bytes that are not UTF-8 (Latin-1 here) are refused where they are:
    # no ID is written that a strict UTF-8 reader cannot read back.
    write_fam(b"fam\xe9 id", b"other id")
    for call in (lambda: tesqa.read_plink(prefix2), lambda: tesqa.kernel_matrix_bed(prefix2, 0.9)):
        with pytest.raises(ValueError, match=r"named\.fam: line 1, column 4: byte \\xe9 is not UTF-8"):
            call()


@pytest.mark.skipif(not os.path.exists(SAMPLE + ".bed"), reason="no data/sample in this tree")
def test_bundled_sample():
    ids, g = tesqa.read_plink(SAMPLE)
    assert g.shape == (40, 300) and len(ids) == 40
    K = tesqa.kernel_matrix_bed(SAMPLE, 3.0, "grid", keep=slice(0, 40, 3)).matrix
    assert_bits(K, pairs(impute(g[::3]), 3.0, "grid"), "sample, imputed among the kept")
    K = tesqa.kernel_matrix_bed(SAMPLE, 3.0, "grid", rows=slice(0, 40, 3),
                                cols=slice(0, 40, 3)).matrix
    assert_bits(K, pairs(impute(g)[::3], 3.0, "grid"), "sample, imputed among all")


@pytest.mark.skipif(not os.path.exists(KERNEL_RIDGE) or not os.path.exists(SAMPLE + ".bed")
                    or importlib.util.find_spec("sklearn") is None,
                    reason="needs examples/, data/sample and scikit-learn")
def test_kernel_ridge_example(tmp_path):
    saved = str(tmp_path / "kernels.npz")
    out = subprocess.run([sys.executable, KERNEL_RIDGE, SAMPLE, "--save", saved],
                         capture_output=True, text=True, check=True).stdout
    correlation = float(re.search(r"^test correlation: (\S+)$", out, re.M).group(1))
    assert -1 <= correlation <= 1, out
    k = np.load(saved)
    _, g = tesqa.read_plink(SAMPLE)
    g = impute(g)
    train, test = k["train"], k["test"]
    assert len(train) + len(test) == len(g) and not set(train) & set(test)
    assert_bits(k["K_train"], pairs(g[train], float(k["beta"]), "grid"), "train x train")
    assert_bits(k["K_test"], pairs(g[test], float(k["beta"]), "grid", g[train]), "test x train")


# --------------------------------------------------------------------------
# Progress and memory

class FakeBar:
    """What the package uses of tqdm.tqdm, recording what it is told."""
    made = []

    def __init__(self, total=0, **kwargs):
        self.total, self.n, self.closed, self.kwargs = total, 0, False, kwargs
        FakeBar.made.append(self)

    def update(self, k):
        assert k > 0 and not self.closed
        self.n += k

    def refresh(self):
        pass

    def close(self):
        self.closed = True


class Terminal:
    """A stderr that says it is a terminal."""

    def isatty(self):
        return True

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def fake_tqdm(monkeypatch):
    import types
    module = types.ModuleType("tqdm")
    module.tqdm = FakeBar
    monkeypatch.setitem(sys.modules, "tqdm", module)
    FakeBar.made = []
    return FakeBar


CALLS = [
    ("kernel_matrix", lambda **kw: tesqa.kernel_matrix(G, [0.5, 2.0], "grid", **kw)),
    ("kernel_counts", lambda **kw: tesqa.kernel_counts(G, "hamming", cols=[3, 1], **kw)),
    ("kernel_matrix_bed", lambda **kw: tesqa.kernel_matrix_bed(SAMPLE, 3.0, "grid", **kw)),
    ("kernel_counts_bed", lambda **kw: tesqa.kernel_counts_bed(SAMPLE, "grid", keep=range(9), **kw)),
]


@pytest.mark.parametrize("what, call", CALLS, ids=[c[0] for c in CALLS])
def test_progress_bar_is_driven_by_the_library(fake_tqdm, monkeypatch, what, call):
    if "bed" in what and not os.path.exists(SAMPLE + ".bed"):
        pytest.skip("no data/sample in this tree")
    plain = call(progress=False)
    assert fake_tqdm.made == []
    shown = call(progress=True)
    # The same result, and one bar that ran up to the library's total of
    # pairs and was closed.
    for a, b in zip(plain if isinstance(plain, tuple) else [plain],
                    shown if isinstance(shown, tuple) else [shown]):
        assert np.array_equal(np.asarray(a), np.asarray(b))
    [bar] = fake_tqdm.made
    assert bar.closed and bar.total > 0 and bar.n == bar.total
    # None: a bar only when stderr is a terminal.
    call()
    assert len(fake_tqdm.made) == 1
    monkeypatch.setattr(sys, "stderr", Terminal())
    call()
    assert len(fake_tqdm.made) == 2 and fake_tqdm.made[1].closed
    call(progress=False)
    assert len(fake_tqdm.made) == 2


def test_progress_without_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    monkeypatch.setattr(sys, "stderr", Terminal())
    K = tesqa.kernel_matrix(G, 1.5)  # no bar, and no complaint
    assert_bits(tesqa.kernel_matrix(G, 1.5, progress=False), K, "without a bar")
    with pytest.raises(ImportError, match="python3-tqdm"):
        tesqa.kernel_matrix(G, 1.5, progress=True)


def test_results_beyond_the_memory_budget_are_refused(tmp_path):
    # A limit on this process's data (one of those the library's budget
    # takes), set after the imports; the inputs are broadcast views, so
    # that only the result would be large.
    script = """
import resource
import numpy as np
import tesqa
resource.setrlimit(resource.RLIMIT_DATA, (1 << 31, resource.getrlimit(resource.RLIMIT_DATA)[1]))
g = np.broadcast_to(np.array([0, 1, 2, 1, 0, 2, 2, 1], dtype=np.int32), (40000, 8))
calls = [lambda: tesqa.kernel_matrix(g, 1.0, missing="code"),
         lambda: tesqa.kernel_matrix(g[:20000], [1.0, 2.0], missing="code"),
         lambda: tesqa.kernel_counts(g, "grid", missing="code")]
if %r:
    calls.append(lambda: tesqa.kernel_matrix_bed(%r, 1.0, rows=[0] * 40000, cols=[1] * 40000))
for call in calls:
    try:
        call()
        print("computed")
    except MemoryError as e:
        print(e)
print(tesqa.kernel_matrix(g[:10], 1.0, missing="code").shape)
""" % (os.path.exists(SAMPLE + ".bed"), SAMPLE)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    gib = 1 << 30
    needs = ["a 40000 x 40000 kernel matrix needs %.1f GiB" % (8 * 40000 ** 2 / gib),
             "2 kernel matrices of 20000 x 20000 need %.1f GiB" % (16 * 20000 ** 2 / gib),
             "the 40000 x 40000 x 3 uint32 counts need %.1f GiB" % (12 * 40000 ** 2 / gib)]
    if os.path.exists(SAMPLE + ".bed"):
        needs.append(needs[0])
    assert len(out) == len(needs) + 1, out
    for line, need in zip(out, needs):
        assert line.startswith("tesqa: " + need + ", more than the memory budget of "), line
        assert "compute it in blocks of rows" in line
    assert out[-1] == "(10, 10)"


# --------------------------------------------------------------------------
# Loading

def _run_python(script, cwd, **variables):
    env = dict(os.environ, **variables)
    for v in ("TESQA_LIBRARY", "TESQA_MATRIX_LIBRARY", "TESQA_LIBRARY_DIR"):
        if v not in variables:
            env.pop(v, None)
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env,
                          capture_output=True, text=True, check=True).stdout


@pytest.fixture
def bare_module(tmp_path):
    """The package's Python code alone, without libraries beside it."""
    package = tmp_path / "tesqa"
    package.mkdir()
    for name in os.listdir(os.path.dirname(tesqa.__file__)):
        if name.endswith(".py"):
            shutil.copy(os.path.join(os.path.dirname(tesqa.__file__), name), str(package / name))
    return str(tmp_path)


def test_folders_are_searched_in_order(bare_module, tmp_path):
    folders = [os.path.dirname(tesqa._find(stem, variable))
               for stem, variable in (("Tesqa", "TESQA_LIBRARY"),
                                      ("tesqa_matrix", "TESQA_MATRIX_LIBRARY"))]
    empty = str(tmp_path / "empty")
    os.mkdir(empty)
    script = ("import tesqa\nprint(tesqa.kernel_matrix([[0, 1], [1, 2]], 1.0)[0, 1] == "
              "tesqa.kernel([0, 1], [1, 2], 1.0))\n")
    out = _run_python(script, bare_module, TESQA_LIBRARY_DIR=os.pathsep.join([empty] + folders))
    assert out == "True\n"


def test_missing_library_is_named(bare_module):
    nothing = os.path.join(bare_module, "nothing.so")
    script = ("import tesqa\ntry:\n    tesqa.kernel_matrix([[0, 1]], 1.0)\n"
              "except OSError as e:\n    print(e)\n")
    out = _run_python(script, bare_module, TESQA_LIBRARY_DIR=bare_module,
                      TESQA_MATRIX_LIBRARY=nothing)
    assert "cannot find the tesqa_matrix library" in out
    assert "TESQA_MATRIX_LIBRARY=%s" % nothing in out
    assert "TESQA_LIBRARY_DIR" in out


@pytest.mark.skipif(any(os.environ.get(v) for v in
                        ("TESQA_LIBRARY", "TESQA_MATRIX_LIBRARY", "TESQA_LIBRARY_DIR")),
                    reason="libraries chosen by the environment")
def test_installed_package_carries_its_libraries():
    here = os.path.dirname(os.path.abspath(tesqa.__file__))
    for stem, variable in (("Tesqa", "TESQA_LIBRARY"), ("tesqa_matrix", "TESQA_MATRIX_LIBRARY")):
        assert os.path.dirname(tesqa._find(stem, variable)) == here
