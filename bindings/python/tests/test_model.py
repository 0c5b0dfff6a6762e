"""tesqa.fit, Model and fit_kernels on the bundled sample: a kept model
predicts what a refit predicts, the same from the fileset and from its
array, survives a save and a reload bit for bit, and one kernel through
fit_kernels is the selection's own fit."""
import os

import numpy as np
import pytest

import tesqa

try:
    from tesqa.model import _lib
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
    rng = np.random.default_rng(12)
    K = tesqa.kernel_matrix(g, 6.0)
    w, U = np.linalg.eigh(K)
    y = U @ (np.sqrt(np.clip(w, 0, None)) * rng.standard_normal(len(ids)))
    y = y / y.std() + rng.standard_normal(len(ids))
    y[[4, 9]] = np.nan
    return g, y


def test_a_kept_model_predicts_what_a_refit_does(trait, tmp_path):
    g, y = trait
    model = tesqa.fit(SAMPLE, y, betas=[6.0], folds=0)
    assert model.beta == 6.0 and model.kernel == "snpgrid"
    assert len(model.ids) == 38 and len(model.snps) == 300
    assert model.table["chosen"].sum() == 1
    refit = tesqa.predict(SAMPLE, 6.0, y)
    np.testing.assert_allclose(model.predict(SAMPLE), refit, rtol=1e-10)
    assert model.predict(g).tobytes() == model.predict(SAMPLE).tobytes()
    model.save(tmp_path / "m.model")
    again = tesqa.Model(tmp_path / "m.model")
    assert again.fingerprint == model.fingerprint
    assert again.predict(SAMPLE).tobytes() == model.predict(SAMPLE).tobytes()


def test_a_damaged_model_is_refused(trait, tmp_path):
    g, y = trait
    model = tesqa.fit(g, y, betas=[6.0], folds=0)
    model.save(tmp_path / "m.model")
    data = bytearray((tmp_path / "m.model").read_bytes())
    data[len(data) // 2] ^= 1
    (tmp_path / "bad.model").write_bytes(bytes(data))
    with pytest.raises(ValueError, match="damaged"):
        tesqa.Model(tmp_path / "bad.model")


def test_one_kernel_through_fit_kernels_is_the_selection_s_fit(trait):
    g, y = trait
    table, _ = tesqa.select_beta(g, y, betas=[6.0], folds=0)
    K = tesqa.kernel_matrix(g, 6.0)
    one = tesqa.fit_kernels(K, y)
    np.testing.assert_allclose(one.loglik, table["loglik"][0], rtol=1e-9)
    np.testing.assert_allclose([one.sigma[0], one.sigma_e2], [table["sigma_g2"][0], table["sigma_e2"][0]], rtol=1e-5)
    np.testing.assert_allclose(one.predictions, tesqa.predict(g, 6.0, y), rtol=1e-5, atol=1e-8)
    two = tesqa.fit_kernels([K, tesqa.kernel_matrix(g, 9.0)], y)
    assert two.converged and two.loglik >= one.loglik - 1e-9


def test_a_matrix_that_looks_misused_is_warned_of_in_the_library_s_words():
    rng = np.random.default_rng(3)
    g = rng.integers(0, 3, (60, 40)).astype(np.int32)
    with pytest.warns(tesqa.TesqaWarning, match=r"codes of -1, 0 and 1 \(a -1/0/1 coding"):
        tesqa.kernel_matrix(g - 1, 5.0)
    with pytest.warns(tesqa.TesqaWarning, match="2400 rows and 20 columns: individuals go in rows and loci in "
                                                "columns.*is the matrix transposed"):
        tesqa.kernel_counts(rng.integers(0, 3, (2400, 20)).astype(np.int32))
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tesqa.kernel_matrix(g, 5.0)
