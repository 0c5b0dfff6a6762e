"""Many betas from one count, the counts themselves, and telling a beta
that makes a useless matrix."""

import os
import warnings

import numpy as np
import pytest

import tesqa
from reference import KERNELS, assert_bits, impute, pairs, random_codes

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "data", "sample")
HAS_SAMPLE = os.path.exists(SAMPLE + ".bed")

RNG = np.random.default_rng(424242)
G = random_codes(RNG, 14, 203, missing=0.05)
OTHER = random_codes(RNG, 5, 203, missing=0.05)
BETAS = [0.4, 2.5, 1e-300, np.inf, 7.0]

# (what, keyword arguments of kernel_matrix besides genotypes and beta)
CALLS = [
    ("square", {}),
    ("rows and cols", {"rows": [13, 2, 2], "cols": slice(1, 12, 2)}),
    ("other set", {"other": OTHER, "cols": [4, 0]}),
    ("coded", {"missing": "code"}),
]


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("what, kw", CALLS, ids=[c[0] for c in CALLS])
def test_many_betas_are_each_single_beta(kernel, what, kw):
    stack = tesqa.kernel_matrix(G, np.array(BETAS), kernel, **kw)
    assert stack.shape[0] == len(BETAS)
    for k, beta in enumerate(BETAS):
        single = tesqa.kernel_matrix(G, beta, kernel, **kw)
        assert_bits(np.ascontiguousarray(stack[k]), single, "%s beta=%r" % (what, beta))
    assert_bits(tesqa.kernel_matrix(G, (2.5,), kernel, **kw)[0], stack[1], "one in a tuple")


def numpy_counts(x, y, kernel):
    """Per pair: d (mismatch kernels) or s1, m, s2 (grid), counted in NumPy."""
    x, y = x[:, None, :].astype(np.int64), y[None, :, :].astype(np.int64)
    if kernel != "grid":
        return (x != y).sum(axis=2)[..., None]
    step = np.abs(x - y)
    return np.stack([(step == 1).sum(axis=2), (x * y == 1).sum(axis=2),
                     (step == 2).sum(axis=2)], axis=2)


@pytest.mark.parametrize("kernel", KERNELS)
def test_counts_add_over_loci(kernel):
    full = impute(np.vstack([G, OTHER]))
    c = tesqa.kernel_counts(G, kernel, other=OTHER)
    assert c.dtype == np.uint32 and c.flags.c_contiguous
    np.testing.assert_array_equal(c, numpy_counts(full[:14], full[14:], kernel))
    alone = impute(G)
    np.testing.assert_array_equal(tesqa.kernel_counts(G, kernel), numpy_counts(alone, alone, kernel))
    # Loci split as chromosomes would be; modes are per locus, so each part
    # imputes as the whole does.
    parts = [slice(0, 70), slice(70, 71), slice(71, 203)]
    summed = sum(tesqa.kernel_counts(G[:, p], kernel) for p in parts)
    np.testing.assert_array_equal(summed, tesqa.kernel_counts(G, kernel))
    for beta in (0.3, 3.0):
        assert_bits(tesqa.kernel_values(kernel, beta, summed), tesqa.kernel_matrix(G, beta, kernel),
                    "values of added counts, beta=%r" % beta)
    assert_bits(tesqa.kernel_values(kernel, BETAS, summed.astype(np.int64))[2],
                tesqa.kernel_matrix(G, BETAS[2], kernel), "int64 counts, many betas")


@pytest.mark.skipif(not HAS_SAMPLE, reason="no data/sample in this tree")
def test_fileset_counts_and_betas():
    _, g = tesqa.read_plink(SAMPLE)
    for kernel in KERNELS:
        counts, rows, cols = tesqa.kernel_counts_bed(SAMPLE, kernel, keep=range(0, 40, 3),
                                                     cols=[0, 1])
        assert len(rows) == 14 and len(cols) == 2
        # Imputed among the kept individuals, the library's rule.
        np.testing.assert_array_equal(counts, tesqa.kernel_counts(g[::3], kernel, cols=[0, 1],
                                                                  modes=tesqa.modes(g[::3])))
        stack = tesqa.kernel_matrix_bed(SAMPLE, [1.5, 4.0], kernel, rows=[7, 2]).matrix
        for k, beta in enumerate((1.5, 4.0)):
            assert_bits(np.ascontiguousarray(stack[k]),
                        pairs(impute(g)[[7, 2]], beta, kernel, impute(g)), kernel)


def numpy_summary(m, symmetric):
    v = m[np.triu_indices(m.shape[0], 1)] if symmetric else m.ravel()
    finite = v[~np.isnan(v)]
    tiny = np.finfo(np.float64).tiny
    return (v.size, int((v == 0).sum()), int(((v != 0) & (np.abs(v) < tiny)).sum()),
            int((v == 1).sum()), int(np.isnan(v).sum()),
            float(finite.min()) if finite.size else np.nan,
            float(finite.max()) if finite.size else np.nan)


def _odd():
    m = np.full((4, 4), 0.5)
    m[0, 1] = m[1, 0] = 0.0
    m[0, 2] = m[2, 0] = 5e-324
    m[1, 3] = m[3, 1] = 1.0
    m[2, 3] = m[3, 2] = np.nan
    m[3, 3] = -7.0  # the diagonal does not count
    return m


SUMMARIES = [
    ("kernel matrix", tesqa.kernel_matrix(G, 2.0), None, True),
    ("rectangular", tesqa.kernel_matrix(G, 2.0, rows=[0, 1]), None, False),
    ("odd values", _odd(), None, True),
    ("odd values as a rectangle", _odd(), False, False),
    ("strided view", tesqa.kernel_matrix(G, 2.0)[::2, 1::3], None, False),
    ("all NaN", np.full((2, 2), np.nan), None, True),
    ("broadcast rows", np.broadcast_to(np.array([0.0, 1.0, 5e-324]), (4, 3)), None, False),
    ("reversed rows", _odd()[::-1], None, False),
    ("1 x 1", np.ones((1, 1)), None, True),
]


@pytest.mark.parametrize("what, m, given, symmetric", SUMMARIES, ids=[s[0] for s in SUMMARIES])
def test_summary_counts_what_numpy_counts(what, m, given, symmetric):
    got = tesqa.summarize(m, symmetric=given)
    want = numpy_summary(m, symmetric)
    assert tuple(got)[:5] == want[:5], what
    for a, b in zip(tuple(got)[5:], want[5:]):
        assert a == b or (np.isnan(a) and np.isnan(b)), what


def useless_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if "entries are 0 or 1" in str(w.message)]


# (kernel, beta, whether the matrix is useless): on the 40 x 300 sample,
# beta far too small makes every off-diagonal entry 0, far too large 1.
USELESS = [
    ("hypercube", 1e-3, True),
    ("hypercube", 3.0, False),
    ("hypercube", 1e3, True),
    ("hamming", 2.0, False),
    ("hamming", 40.0, True),
    ("grid", 1e-4, True),
    ("grid", 6.0, False),
    ("grid", 200.0, True),
]


@pytest.mark.skipif(not HAS_SAMPLE, reason="no data/sample in this tree")
@pytest.mark.parametrize("kernel, beta, useless", USELESS)
def test_useless_betas_are_told_with_a_better_range(kernel, beta, useless):
    said = useless_warnings(lambda: tesqa.kernel_matrix_bed(SAMPLE, beta, kernel))
    assert len(said) == int(useless), said
    _, g = tesqa.read_plink(SAMPLE)
    lo, hi = tesqa.beta_range(kernel, tesqa.kernel_counts(impute(g), kernel))
    if useless:
        assert "for beta from %.3g to %.3g" % (lo, hi) in said[0]
    # The range is where the off-diagonal median crosses 0.01 and 0.99.
    off = np.triu_indices(len(g), 1)
    for b, inside in ((lo * 1.001, True), (hi / 1.001, True), (lo / 1.01, False),
                      (hi * 1.01, False)):
        median = np.median(tesqa.kernel_matrix(g, b, kernel)[off])
        assert (0.01 <= median <= 0.99) == inside, (b, median)


def test_no_useful_beta_is_said():
    same = np.zeros((3, 8), dtype=np.int32)  # identical individuals: every entry 1
    assert tesqa.beta_range("hamming", tesqa.kernel_counts(same, "hamming")) is None
    said = useless_warnings(lambda: tesqa.kernel_matrix(same, [1.0, 2.0], "hamming"))
    assert [w.split(":")[0] for w in said] == ["the matrix of beta 1", "the matrix of beta 2"]
    for w in said:
        assert "no beta puts the off-diagonal median between 0.01 and 0.99" in w


def said_of_betas(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught
                    if issubclass(w.category, tesqa.TesqaWarning)
                    and "is not a positive finite number" in str(w.message)]


# (beta, how the library writes it): the kernels define the values there,
# and the values stay theirs, but each such beta is told.
EDGE_BETAS = [(np.nan, "NaN"), (-0.5, "-0.5"), (0.0, "0"), (np.inf, "Inf"), (-np.inf, "-Inf")]


@pytest.mark.parametrize("beta, shown", EDGE_BETAS, ids=[b[1] for b in EDGE_BETAS])
def test_betas_that_are_not_positive_finite_are_told(beta, shown):
    K, said = said_of_betas(lambda: tesqa.kernel_matrix(G, beta, "grid", missing="code"))
    assert_bits(K, pairs(G, beta, "grid"), "beta %s" % shown)
    assert len(said) == 1 and said[0].startswith("beta %s is not a positive finite number" % shown)
    # Within a list, only that beta is told; an ordinary one is not.
    stack, said = said_of_betas(lambda: tesqa.kernel_matrix(G, [2.0, beta], "hamming"))
    assert_bits(np.ascontiguousarray(stack[1]), pairs(impute(G), beta, "hamming"), shown)
    assert len(said) == 1 and said[0].startswith("beta %s " % shown)
    if HAS_SAMPLE:
        _, said = said_of_betas(lambda: tesqa.kernel_matrix_bed(SAMPLE, beta, "hypercube"))
        assert len(said) == 1 and said[0].startswith("beta %s " % shown)
    _, said = said_of_betas(lambda: tesqa.kernel_matrix(G, 2.0))
    assert said == []
