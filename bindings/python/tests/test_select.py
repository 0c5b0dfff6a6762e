"""tesqa.select_beta and tesqa.predict on the bundled sample with a trait
drawn from the model: the chosen row against a dense REML evaluation, the
predictions against a direct solve, the same table from the fileset and
from its genotype array, and the refusals."""
import math
import os
import sys

import numpy as np
import pytest

import tesqa

try:
    from tesqa.select import SelectError, TABLE_FIELDS, _lib
    _lib()
    HAVE_SELECT = True
except (ImportError, OSError):
    HAVE_SELECT = False

pytestmark = pytest.mark.skipif(not HAVE_SELECT, reason="libtesqa_select not built (no LAPACK)")

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "data", "sample")


@pytest.fixture(scope="module")
def trait():
    if not os.path.exists(SAMPLE + ".bed"):
        pytest.skip("no data/sample in this tree")
    ids, g = tesqa.read_plink(SAMPLE)
    rng = np.random.default_rng(8)
    K = tesqa.kernel_matrix(g, 6.0)
    w, U = np.linalg.eigh(K)
    genetic = U @ (np.sqrt(np.clip(w, 0, None)) * rng.standard_normal(len(ids)))
    x = rng.standard_normal(len(ids))
    y = genetic / genetic.std() + 0.6 * rng.standard_normal(len(ids)) + 0.8 * x
    y[[2, 21, 33]] = np.nan
    return g, y, x


def dense(K, y, X, delta):
    """REML log-likelihood of the error contrasts, GLS b and
    alpha = (K + delta I)^-1 (y - X b), from the full inverse."""
    N, p = X.shape
    H = K + delta * np.eye(N)
    Hi = np.linalg.inv(H)
    b = np.linalg.solve(X.T @ Hi @ X, X.T @ Hi @ y)
    r = y - X @ b
    sg2 = r @ Hi @ r / (N - p)
    ll = -0.5 * ((N - p) * math.log(2 * math.pi * sg2) + np.linalg.slogdet(H)[1]
                 + np.linalg.slogdet(X.T @ Hi @ X)[1] - np.linalg.slogdet(X.T @ X)[1] + (N - p))
    return ll, sg2, b, Hi @ r


def test_chosen_row_and_predictions_against_a_dense_evaluation(trait, tmp_path):
    g, y, x = trait
    table, beta = tesqa.select_beta(SAMPLE, y, covariates=x, folds=4, seed=3, plot=tmp_path / "select.png")
    assert table.dtype.names == TABLE_FIELDS
    assert table["chosen"].sum() == 1
    best = int(np.flatnonzero(table["chosen"])[0])
    assert best == int(np.nanargmax(table["loglik"])) and table["beta"][best] == beta
    np.testing.assert_array_equal(table["loglik_drop"], np.nanmax(table["loglik"]) - table["loglik"])
    with open(tmp_path / "select.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"

    fitted = ~np.isnan(y)
    K = tesqa.kernel_matrix(g, beta)
    X = np.column_stack([np.ones(len(y)), x])
    row = table[best]
    ll, sg2, b, alpha = dense(K[np.ix_(fitted, fitted)], y[fitted], X[fitted], row["delta"])
    assert ll == pytest.approx(row["loglik"], rel=1e-10)
    assert sg2 == pytest.approx(row["sigma_g2"], rel=1e-10)
    want = X @ b + K[:, fitted] @ alpha
    np.testing.assert_allclose(tesqa.predict(SAMPLE, beta, y, covariates=x), want, rtol=1e-8)


def test_single_precision_is_the_dense_optimum_to_its_rounding(trait):
    g, y, x = trait
    double = tesqa.select_beta(SAMPLE, y, covariates=x, betas=[3.0, 6.0], folds=0)
    single = tesqa.select_beta(SAMPLE, y, covariates=x, betas=[3.0, 6.0], folds=0, precision="single")
    assert not np.array_equal(single.table["loglik"], double.table["loglik"])
    fitted = ~np.isnan(y)
    X = np.column_stack([np.ones(len(y)), x])[fitted]
    for row in single.table:
        K = tesqa.kernel_matrix(g, row["beta"])[np.ix_(fitted, fitted)]
        ll, sg2, _, _ = dense(K, y[fitted], X, row["delta"])
        assert ll == pytest.approx(row["loglik"], rel=1e-5)
        assert sg2 == pytest.approx(row["sigma_g2"], rel=1e-4)
    model = tesqa.fit(SAMPLE, y, covariates=x, betas=[6.0], folds=0, precision="single")
    assert model.table["loglik"][0] == single.table["loglik"][1]


def test_fileset_and_array_give_the_same_table(trait):
    g, y, x = trait
    from_file = tesqa.select_beta(SAMPLE, y, betas=[3.0, 6.0], folds=0)
    from_array = tesqa.select_beta(g, y, betas=[3.0, 6.0], folds=0)
    for name in ("loglik", "sigma_g2", "pve"):
        np.testing.assert_array_equal(from_file.table[name], from_array.table[name])
    assert np.isnan(from_file.table["cv_cor"]).all()


def test_choice_by_cross_validation(trait):
    g, y, x = trait
    table, beta = tesqa.select_beta(g, y, betas=[2.0, 4.0, 8.0], choose="cv", folds=5)
    assert beta == table["beta"][int(np.nanargmax(table["cv_cor"]))]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(phenotype=np.full(40, 1.5)), SelectError, "constant"),
    (dict(folds=1), ValueError, "folds"),
    (dict(choose="aic"), ValueError, "choose"),
    (dict(covariates=np.ones(40)), SelectError, "linearly dependent"),
    (dict(betas=[-1.0]), ValueError, "positive"),
    (dict(precision="half"), ValueError, "precision"),
])
def test_refusals(trait, kwargs, error, message):
    g, y, x = trait
    args = dict(phenotype=y, betas=[4.0])
    args.update(kwargs)
    with pytest.raises(error, match=message):
        tesqa.select_beta(g, **args)


def fileset_with_phenotypes(tmp_path, values, extra=""):
    """The sample's .bed and .bim with a .fam whose sixth column holds
    `values` (as text), and `extra` fields after it on every line."""
    prefix = str(tmp_path / "pheno")
    for suffix in (".bed", ".bim"):
        with open(SAMPLE + suffix, "rb") as f, open(prefix + suffix, "wb") as g:
            g.write(f.read())
    with open(SAMPLE + ".fam") as f:
        lines = [line.split()[:5] for line in f]
    with open(prefix + ".fam", "w") as f:
        for fields, v in zip(lines, values):
            f.write(" ".join(fields + [v]) + extra + "\n")
    return prefix


def test_fam_phenotypes_with_missing_values(trait, tmp_path):
    g, y, x = trait
    # PLINK's missing marks in the sixth column: NA and -9 (as a number).
    text = ["%r" % v for v in y]
    for i, mark in ((2, "NA"), (21, "-9"), (33, "-9.0")):
        text[i] = mark
    expected = tesqa.select_beta(g, y, betas=[2.0, 5.0], folds=4)
    for extra in ("", " 7 x"):  # columns past the sixth are not the phenotype
        prefix = fileset_with_phenotypes(tmp_path, text, extra)
        got = tesqa.select_beta(prefix, betas=[2.0, 5.0], folds=4)
        for name in TABLE_FIELDS:
            np.testing.assert_array_equal(got.table[name], expected.table[name], err_msg=name)
        assert got.beta == expected.beta
        np.testing.assert_array_equal(tesqa.predict(prefix, 3.0), tesqa.predict(g, 3.0, y))
    # Anything else is refused where it is.
    text[5] = "tall"
    prefix = fileset_with_phenotypes(tmp_path, text)
    with pytest.raises(ValueError, match=r"pheno\.fam: line 6, column \d+: 'tall' is not a finite number"):
        tesqa.select_beta(prefix, betas=[2.0])


def test_arguments_are_named(trait):
    g, y, x = trait
    for kwargs, error, message in [
        (dict(folds=2.5), TypeError, "folds must be a whole number"),
        (dict(seed="1"), TypeError, "seed must be a whole number"),
        (dict(grid=3.0, betas=None), TypeError, "grid must be a whole number"),
        (dict(phenotype=["tall"] * 40), ValueError, "phenotype must be numbers"),
        (dict(covariates=[["young"]] * 40), ValueError, "covariates must be numbers"),
    ]:
        args = dict(phenotype=y, betas=[4.0])
        args.update(kwargs)
        with pytest.raises(error, match=message):
            tesqa.select_beta(g, **args)


def test_progress_over_the_betas(trait, monkeypatch):
    import types
    made = []

    class Bar:
        def __init__(self, total=0, **kwargs):
            self.total, self.n, self.closed = total, 0, False
            made.append(self)

        def update(self, k):
            self.n += k

        def refresh(self):
            pass

        def close(self):
            self.closed = True

    module = types.ModuleType("tqdm")
    module.tqdm = Bar
    monkeypatch.setitem(sys.modules, "tqdm", module)
    g, y, x = trait
    plain = tesqa.select_beta(g, y, betas=[2.0, 4.0, 8.0], folds=0, progress=False)
    assert made == []
    shown = tesqa.select_beta(g, y, betas=[2.0, 4.0, 8.0], folds=0, progress=True)
    np.testing.assert_array_equal(shown.table["loglik"], plain.table["loglik"])
    [bar] = made
    assert bar.closed and bar.n == bar.total == 3
