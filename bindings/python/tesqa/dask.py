"""Kernel matrices as lazy Dask arrays, for matrices beyond one machine's
memory or for a cluster's workers.

>>> import tesqa.dask
>>> K = tesqa.dask.kernel_matrix("data/sample", 3.0, "grid", chunks=16)  # doctest: +SKIP
>>> K.to_zarr("sample.zarr")                                            # doctest: +SKIP

Each block is one run of the library on the rows and columns of that
block, through a fileset handle that each worker thread opens once and
keeps (the .fam and .bim are read and checked once per worker thread, the
.bed's genotypes by each block).  A block depends on nothing but its own
arguments, so the scheduler is free to run it on any worker: the
imputation modes, which every block must share, are each locus's most
frequent call among every individual, and each block takes them in the
pass over the .bed it makes anyway (the same bytes, so the same modes);
modes given by the caller travel inside each block's task as data.  Blocks below the diagonal are the
transposes of those above it (the kernel is symmetric bit for bit), so each
pair is counted once.  Every block is bit for bit the same part of
:func:`tesqa.kernel_matrix_bed`'s matrix.  Needs Debian's python3-dask (and
python3-distributed for a cluster, python3-zarr for ``to_zarr``); see
docs/dask.md for Slurm and Kubernetes.
"""

import os
import threading
from typing import Any, List, Optional, Tuple, Union

import numpy as np

from tesqa import _capi as _c
from tesqa import (MISSING, _beta, _Fileset, _fileset_probe, _imputation, _kernel_number,
                   _policy, _prefix, _request, _run, _threads)

__all__ = ["kernel_matrix", "ids"]

# A worker's open filesets, one set per thread (a handle is used by one
# thread at a time), by path, the .bed's size and time, and missing code.
_open = threading.local()


def _fileset(path, stamp, code):
    cache = getattr(_open, "filesets", None)
    if cache is None:
        cache = _open.filesets = {}
    key = (path, stamp, code)
    fs = cache.get(key)
    if fs is None:
        # Another version of the same files: the old handle is of no use.
        for old in [k for k in cache if k[0] == path]:
            cache.pop(old).close()
        fs = cache[key] = _Fileset(path, code, threads=1)
    return fs


def _block(path, stamp, code, impute, modes, number, beta, rows, cols, threads):
    """One block, rows and cols being (begin, end) of the fileset's
    individuals; the same pair on the diagonal, mirrored by the library.
    With impute and no modes, the library takes them among every
    individual (all are kept), in the block's own pass over the .bed."""
    fs = _fileset(path, stamp, code)
    ri = np.arange(rows[0], rows[1], dtype=np.int64)
    ci = ri if rows == cols else np.arange(cols[0], cols[1], dtype=np.int64)
    fs.select(rows=ri, cols=ci)
    request = _request()
    request.source = _c.SOURCE_FILESET
    request.fileset = fs.handle
    request.missing = _c.MISSING_IMPUTE if impute else _c.MISSING_CODE
    request.missing_code = code
    if modes is not None:
        request.modes = modes.ctypes.data_as(_c.c_u8p)
    return _run(request, (ri.size, ci.size), number, [beta], False, False, threads, False,
                "block", stacklevel=None)


def _transposed(block):
    return np.ascontiguousarray(block.T)


def kernel_matrix(prefix: Union[str, "os.PathLike[str]"], beta: float, kernel: str = "grid",
                  chunks: Any = 4096, missing: str = "impute", missing_code: int = MISSING,
                  modes: Any = None, threads: Optional[int] = 1):
    """The N x N kernel matrix of a PLINK 1 fileset ``prefix.bed/.bim/.fam``
    as a lazy ``dask.array`` of float64 blocks of ``chunks`` x ``chunks``
    (an int, or anything ``dask.array`` takes as chunks for a square
    array; the same chunking is used for rows and columns).

    ``missing``, ``missing_code`` and ``modes`` as for
    :func:`tesqa.kernel_matrix_bed`: with imputation every block imputes
    with the modes over every individual of the fileset, taken in its own
    pass over the .bed, so that the blocks fit together and none waits for
    another (given ``modes`` go into every block's task).  ``threads`` is each block's number of engine threads (1 by
    default: a Dask worker runs one block per thread it has; None means all
    cores).  The fileset is read and checked here, by the library, and
    again by each worker thread when it first opens it.  Rows and columns
    are in .fam order; :func:`ids` gives them.

    Memory: a block takes 8 * chunks**2 bytes for its values (twice that
    while a transposed one is copied) and the engine packs its rows' and
    columns' genotypes at two bits each (about chunks * n / 2 bytes for n
    loci); a worker needs about 3 * 8 * chunks**2 + chunks * n / 2 bytes
    per thread (docs/dask.md).
    """
    import dask.array as da
    from dask.base import tokenize

    path = _prefix(prefix)
    beta = _beta(beta)
    number = _kernel_number(kernel)
    block_threads = _threads(threads)
    policy, code = _policy(missing, missing_code)
    with _Fileset(path, code) as fs:
        n = fs.count(_c.FILE_INDIVIDUALS)
        loci = fs.count(_c.FILE_LOCI)
        m = _imputation(policy, modes, loci, None)
        # Coded: one pass over the .bed for what the library says of the
        # matrix the blocks will make, when the graph is made.
        if policy == "code":
            _fileset_probe(fs, None, 0, _c.MISSING_CODE, number, stacklevel=2)
        else:
            fs.settle()
    (sizes, _) = da.core.normalize_chunks(chunks, (n, n), dtype=np.float64)
    edges = np.concatenate([[0], np.cumsum(sizes)]).tolist()
    stat = os.stat(path + ".bed")
    stamp = (stat.st_size, stat.st_mtime_ns)
    impute = policy == "impute"
    name = "tesqa-kernel-" + tokenize(os.path.abspath(path), stamp, beta, number, code, impute,
                                      None if m is None else m.tobytes(), sizes)
    graph = {}
    for i in range(len(sizes)):
        for j in range(len(sizes)):
            if i <= j:
                graph[(name, i, j)] = (_block, path, stamp, code, impute, m, number, beta,
                                       (edges[i], edges[i + 1]), (edges[j], edges[j + 1]),
                                       block_threads)
            else:
                graph[(name, i, j)] = (_transposed, (name, j, i))
    return da.Array(graph, name, (sizes, sizes), dtype=np.float64)


def ids(prefix: Union[str, "os.PathLike[str]"]) -> List[Tuple[str, str]]:
    """The (FID, IID) of the rows and columns of :func:`kernel_matrix`."""
    with _Fileset(_prefix(prefix)) as fs:
        return fs.ids()

