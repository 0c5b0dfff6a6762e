"""Kernel matrices as lazy Dask arrays, for matrices beyond one machine's
memory or for a cluster's workers.

>>> import tesqa.dask
>>> K = tesqa.dask.kernel_matrix("data/sample", 3.0, "grid", chunks=16)  # doctest: +SKIP
>>> K.to_zarr("sample.zarr")                                            # doctest: +SKIP

Each block is one call of the engine on the rows and columns of that block,
reading the .bed through a memory map: a worker touches only the bytes of
its individuals.  Blocks below the diagonal are the transposes of those
above it (the kernel is symmetric bit for bit), so each pair is counted
once.  Every block is bit for bit the same part of
:func:`tesqa.kernel_matrix_bed`'s matrix.  Needs Debian's python3-dask (and
python3-distributed for a cluster, python3-zarr for ``to_zarr``); see
docs/dask.md for Slurm and Kubernetes.
"""

import os
from typing import Any, List, Optional, Tuple, Union

import numpy as np

import tesqa
from tesqa import (KERNELS, MISSING, _beta, _bed_missing_share, _bed_modes, _bed_run,
                   _imputation, _kernel_number, _policy, _prefix, _read_fam_bim,
                   _report_missing, _threads)

__all__ = ["kernel_matrix", "ids"]


def _bed_map(path, individuals, loci):
    """The .bed as a read-only memory map, its magic and size checked."""
    name = path + ".bed"
    want = 3 + (individuals + 3) // 4 * loci
    size = os.path.getsize(name)
    if size != want:
        raise ValueError("%s: %d bytes, but %d individuals (%s.fam) and %d loci (%s.bim) need %d"
                         % (name, size, individuals, path, loci, path, want))
    bed = np.memmap(name, dtype=np.uint8, mode="r")
    if bytes(bed[:3]) != tesqa._BED_MAGIC:
        raise ValueError("%s: not a PLINK 1 SNP-major .bed file (expected 6c 1b 01)" % name)
    return bed


def _block(path, individuals, loci, code, modes, number, beta, rows, cols, threads):
    """One block, rows and cols being (begin, end) of the fileset's
    individuals; the same pair on the diagonal, mirrored by the engine."""
    bed = _bed_map(path, individuals, loci)
    ri = np.arange(rows[0], rows[1], dtype=np.int64)
    ci = ri if rows == cols else np.arange(cols[0], cols[1], dtype=np.int64)
    return _bed_run(bed, individuals, loci, code, modes, number, [beta], False, ri, ci,
                    (ri.size, ci.size), threads, "%s.bed" % path)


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
    :func:`tesqa.kernel_matrix_bed`: with imputation the modes are taken
    once here, over every individual of the fileset (one pass over the
    .bed), and the same modes go to every block, so that the blocks fit
    together.  ``threads`` is each block's number of engine threads (1 by
    default: a Dask worker runs one block per thread it has; None means all
    cores).  The .fam and .bim are read and checked here; the blocks read
    only the .bed.  Rows and columns are in .fam order; :func:`ids` gives
    them.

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
    fam_ids, loci = _read_fam_bim(path)
    n = len(fam_ids)
    bed = _bed_map(path, n, loci)  # checked here, not only in the first block
    m = _imputation(policy, modes, loci, lambda: _bed_modes(bed, n, loci, None, 0))
    if m is None and number == KERNELS["grid"]:
        _report_missing(_bed_missing_share(bed, n, loci), number, stacklevel=2)
    (sizes, _) = da.core.normalize_chunks(chunks, (n, n), dtype=np.float64)
    edges = np.concatenate([[0], np.cumsum(sizes)]).tolist()
    stamp = os.stat(path + ".bed")
    name = "tesqa-kernel-" + tokenize(os.path.abspath(path), stamp.st_size, stamp.st_mtime_ns,
                                      beta, number, code, None if m is None else m.tobytes(),
                                      sizes)
    modes_key = name + "-modes"
    graph = {modes_key: m}
    for i in range(len(sizes)):
        for j in range(len(sizes)):
            if i <= j:
                graph[(name, i, j)] = (_block, path, n, loci, code, modes_key, number, beta,
                                       (edges[i], edges[i + 1]), (edges[j], edges[j + 1]),
                                       block_threads)
            else:
                graph[(name, i, j)] = (_transposed, (name, j, i))
    return da.Array(graph, name, (sizes, sizes), dtype=np.float64)


def ids(prefix: Union[str, "os.PathLike[str]"]) -> List[Tuple[str, str]]:
    """The (FID, IID) of the rows and columns of :func:`kernel_matrix`."""
    return _read_fam_bim(_prefix(prefix))[0]
