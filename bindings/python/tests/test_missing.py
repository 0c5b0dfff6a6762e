"""Missing genotypes: imputed by each locus's most frequent called genotype
(checked against modes counted in NumPy and libTesqa's routine on the
imputed codes), or passed on as a code with a warning for the grid kernel."""

import os
import warnings

import numpy as np
import pytest

import tesqa
from reference import KERNELS, assert_bits, impute, numpy_modes, pairs, random_codes

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "data", "sample")


def panel():
    """Codes with every awkward locus: no call at all, a tie between two
    codes (to the smaller), a tie of all three, and a missing code that is
    the mode's only rival."""
    g = random_codes(np.random.default_rng(11), 9, 61, missing=0.2)
    g[:, 0] = tesqa.MISSING
    g[:, 1] = [2, 2, 1, 1, -9, -9, -9, -9, -9]
    g[:, 2] = [0, 1, 2, -9, -9, -9, -9, -9, -9]
    g[:, 3] = [2, -9, -9, -9, -9, -9, -9, -9, -9]
    return g


G = panel()


def as_nan(g, code=tesqa.MISSING):
    return np.where(g == code, np.nan, g.astype(np.float64))


def as_masked(g, code=tesqa.MISSING):
    # Garbage under the mask must not matter.
    return np.ma.masked_array(np.where(g == code, 123456789, g), mask=g == code)


# (what, genotypes given, keyword arguments)
FORMS = [
    ("int32 with -9", G, {}),
    ("float with NaN", as_nan(G), {}),
    ("float32 with NaN, Fortran order", np.asfortranarray(as_nan(G).astype(np.float32)), {}),
    ("masked", as_masked(G), {}),
    ("int64 with code 7", np.where(G == tesqa.MISSING, 7, G).astype(np.int64),
     {"missing_code": 7}),
]


def test_modes_agree_with_numpy():
    m = numpy_modes(G)
    assert list(m[:4]) == [0, 1, 0, 2]
    for what, g, kw in FORMS:
        np.testing.assert_array_equal(tesqa.modes(g, **kw), m, err_msg=what)
    np.testing.assert_array_equal(tesqa.modes(G[:4], other=G[4:]), m)


@pytest.mark.parametrize("kernel", KERNELS)
def test_imputed_entries_are_the_routine_on_imputed_codes(kernel):
    full = impute(G)
    for what, g, kw in FORMS:
        for beta in (0.7, [0.7, 3.0]):
            K = tesqa.kernel_matrix(g, beta, kernel, **kw)
            first = K[0] if isinstance(beta, list) else K
            assert_bits(first, pairs(full, 0.7, kernel), what)
        # Rows and columns choose from the matrix; the modes stay those of all.
        assert_bits(tesqa.kernel_matrix(g, 0.7, kernel, rows=[8, 1], cols=slice(2, 7), **kw),
                    pairs(full[[8, 1]], 0.7, kernel, full[2:7]), what + ", rows and cols")


@pytest.mark.parametrize("kernel", KERNELS)
def test_two_sets_impute_with_the_modes_of_both(kernel):
    a, b = G[:3], G[3:]
    full = impute(G)
    K = tesqa.kernel_matrix(a, 1.9, kernel, other=b)
    assert_bits(K, pairs(full[:3], 1.9, kernel, full[3:]), "A x B")
    assert_bits(tesqa.kernel_matrix(b, 1.9, kernel, other=a), np.ascontiguousarray(K.T),
                "B x A")
    # Given modes, for example the training set's, for both sets.
    train = numpy_modes(a)
    assert_bits(tesqa.kernel_matrix(b, 1.9, kernel, other=a, modes=tesqa.modes(a)),
                pairs(impute(b, train), 1.9, kernel, impute(a, train)), "training modes")


@pytest.mark.skipif(not os.path.exists(SAMPLE + ".bed"), reason="no data/sample in this tree")
def test_fileset_modes_and_matrix():
    ids, g = tesqa.read_plink(SAMPLE)
    np.testing.assert_array_equal(tesqa.modes_bed(SAMPLE), numpy_modes(g))
    np.testing.assert_array_equal(tesqa.modes_bed(SAMPLE, keep=range(0, 40, 2)),
                                  numpy_modes(g[::2]))
    m = numpy_modes(g[::2])
    K = tesqa.kernel_matrix_bed(SAMPLE, 2.2, "hamming", rows=[5, 0], modes=m).matrix
    assert_bits(K, pairs(impute(g, m)[[5, 0]], 2.2, "hamming", impute(g, m)), "given modes")


def test_positive_semidefinite_when_imputed():
    # The sample with half the calls of a quarter of the individuals
    # removed, as a panel with badly genotyped samples looks.
    if os.path.exists(SAMPLE + ".bed"):
        g = tesqa.read_plink(SAMPLE)[1].astype(np.float64)
    else:
        g = random_codes(np.random.default_rng(3), 40, 300, missing=0.02).astype(np.float64)
    g[g == tesqa.MISSING] = np.nan
    bad = np.random.default_rng(5).random(g.shape) < 0.5
    bad[10:] = False
    g[bad] = np.nan
    for kernel in KERNELS:
        # Over the betas where the matrix says something (median 0.01 to 0.99).
        lo, hi = tesqa.beta_range(kernel, tesqa.kernel_counts(g, kernel))
        for beta in np.geomspace(lo, hi, 4):
            w = np.linalg.eigvalsh(tesqa.kernel_matrix(g, beta, kernel))
            assert w[0] >= -1e-12 * w[-1], (kernel, beta, w[0], w[-1])
            if kernel == "grid":
                # The same calls coded: a missing code against anything counts
                # as factor 1, while two heterozygotes count r_m < 1.
                w = np.linalg.eigvalsh(tesqa.kernel_matrix(g, beta, kernel, missing="code"))
                assert w[0] < -1e-6 * w[-1], (beta, w[0], w[-1])
    with pytest.warns(tesqa.TesqaWarning, match="50% of the calls are missing"):
        K = tesqa.kernel_matrix([[1], [tesqa.MISSING]], 1.0, "grid", missing="code")
    assert K[0, 1] == 1 and K[0, 0] < 1 and np.linalg.eigvalsh(K)[0] < 0


# (kernel, genotypes, keyword arguments, whether the indefinite warning is due)
WARNINGS = [
    ("grid", G, {"missing": "code"}, True),
    ("snpgrid", as_nan(G), {"missing": "code"}, True),
    ("grid", G, {"missing": -9}, True),
    ("grid", G, {}, False),
    ("hypercube", G, {"missing": "code"}, False),
    ("grid", np.where(G == tesqa.MISSING, 0, G), {"missing": "code"}, False),
]


@pytest.mark.parametrize("kernel, g, kw, due", WARNINGS)
def test_coded_missing_calls_warn_for_the_grid(kernel, g, kw, due):
    share = float(np.mean(G == tesqa.MISSING))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tesqa.kernel_matrix(g, 1.0, kernel, **kw)
    said = [str(w.message) for w in caught if "positive semidefinite" in str(w.message)]
    assert len(said) == int(due), said
    if due:
        assert "%.3g%% of the calls are missing" % (100 * share) in said[0]


@pytest.mark.skipif(not os.path.exists(SAMPLE + ".bed"), reason="no data/sample in this tree")
@pytest.mark.parametrize("keep", [[0, 3, 7], None, range(1, 40)],
                         ids=["three", "everyone", "all but the first"])
def test_coded_fileset_warns_with_its_share(keep):
    _, g = tesqa.read_plink(SAMPLE)
    used = g if keep is None else g[list(keep)]
    share = float(np.mean(used == tesqa.MISSING))
    assert share > 0
    with pytest.warns(tesqa.TesqaWarning, match="%.3g%% of the calls are missing" % (100 * share)):
        tesqa.kernel_matrix_bed(SAMPLE, 3.0, "grid", keep=keep, missing="code")
