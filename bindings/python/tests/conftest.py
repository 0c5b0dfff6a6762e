import importlib.util

import pytest


def pytest_configure(config):
    if importlib.util.find_spec("tesqa") is None:
        raise pytest.UsageError(
            "tesqa is not importable. Run the tests with the python of an environment the "
            "package is installed in (bindings/python/README.md), or against a build tree with "
            "PYTHONPATH=bindings/python TESQA_LIBRARY=.../libTesqa.so "
            "TESQA_MATRIX_LIBRARY=.../libtesqa_matrix.so")
    # The edge betas and coded missing calls that many tests use on purpose
    # warn; the tests about the warnings catch them themselves.
    config.addinivalue_line("filterwarnings", "ignore::tesqa.TesqaWarning")
