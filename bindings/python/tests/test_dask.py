"""tesqa.dask on a local cluster of worker processes: every block from the
engine, bit for bit the single-machine matrix, and a Zarr round trip."""

import os
import warnings

import numpy as np
import pytest

import tesqa

pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import tesqa.dask  # noqa: E402

from reference import assert_bits, impute, pairs  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "data", "sample")
pytestmark = [pytest.mark.skipif(not os.path.exists(SAMPLE + ".bed"),
                                 reason="no data/sample in this tree"),
              # Debian's tornado and distributed, not this package.
              pytest.mark.filterwarnings("ignore:make_current is deprecated")]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None, silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            yield c


# (kernel, chunks, keyword arguments): blocks that divide N, that do not,
# one block, and coded missing calls.
CASES = [
    ("grid", 16, {}),
    ("hypercube", 7, {}),
    ("hamming", (25, 15), {}),
    ("grid", 40, {"missing": "code"}),
]


@pytest.mark.parametrize("kernel, chunks, kw", CASES)
def test_blocks_make_the_whole_matrix(client, kernel, chunks, kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        K = tesqa.dask.kernel_matrix(SAMPLE, 4.0, kernel, chunks=chunks, **kw)
    # Said when the graph is made, as kernel_matrix_bed says it.
    indefinite = [w for w in caught if "positive semidefinite" in str(w.message)]
    assert len(indefinite) == int(bool(kw) and kernel == "grid")
    assert K.shape == (40, 40) and K.dtype == np.float64
    got = np.ascontiguousarray(client.compute(K).result())
    expected = tesqa.kernel_matrix_bed(SAMPLE, 4.0, kernel, **kw).matrix
    assert_bits(got, expected, "%s chunks=%r" % (kernel, chunks))
    # Two blocks alone, as a slice asks for them.
    assert_bits(np.ascontiguousarray(K[30:, 2:9].compute()), expected[30:, 2:9], "slice")


def test_zarr_round_trip(client, tmp_path):
    zarr = pytest.importorskip("zarr")
    path = str(tmp_path / "k.zarr")
    ids, g = tesqa.read_plink(SAMPLE)
    K = tesqa.dask.kernel_matrix(SAMPLE, 2.5, "grid", chunks=12)
    K.to_zarr(path)
    stored = zarr.open(path, mode="r")
    assert stored.chunks == (12, 12)
    assert_bits(np.ascontiguousarray(stored[:]), pairs(impute(g), 2.5, "grid"), "zarr")
    assert tesqa.dask.ids(SAMPLE) == ids


def test_blocks_spread_over_the_workers(tmp_path):
    """A block depends on nothing but its own arguments (each takes the
    shared imputation modes in its own pass over the .bed), so the blocks
    of one matrix run on the cluster's workers side by side rather than
    all where one task's result lies."""
    import sys
    sys.path.insert(0, os.path.join(ROOT, "tests", "matrix"))
    from fixtures import codes, write_bfile
    prefix = str(tmp_path / "f")
    write_bfile(prefix, codes(7, 1300, 2000))
    with distributed.LocalCluster(n_workers=3, processes=True, threads_per_worker=1,
                                  dashboard_address=None, silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            K = tesqa.dask.kernel_matrix(prefix, 5.0, "snpgrid", chunks=500)
            with distributed.get_task_stream(client=c) as stream:
                got = np.ascontiguousarray(c.compute(K).result())
    # Nine blocks (six counted, three transposed) on three single-thread
    # workers: spread, not on one.
    workers = {t["worker"] for t in stream.data if "tesqa-kernel" in str(t["key"])}
    assert len(workers) >= 2, workers
    assert_bits(got, tesqa.kernel_matrix_bed(prefix, 5.0, "snpgrid").matrix, "spread")
