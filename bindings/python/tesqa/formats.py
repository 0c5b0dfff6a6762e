"""Kernel matrices in the files other tools read: GCTA's binary GRM, PLINK
2's .rel.bin/.rel.bin4 and triangle .rel, and a plain text matrix (GEMMA's
``-k``, EMMAX, R's ``read.table``).  The same layouts tesqa-matrix writes
with ``--format grm``, ``rel-bin``, ``rel`` and ``text``, read and written
by the same library (tesqa_reader_* and tesqa_writer_* of
include/tesqa_files.h).

Readers check each file's size or shape against the number of IDs, and
every number by the library's one decimal syntax, and refuse anything else
with the file (and line and column) named.  Writers write every file of one
matrix under a temporary name in its folder and rename them into place
together, or not at all (docs/files.md): an existing target keeps its
permissions, a symbolic link is followed (the file it points to is
replaced), and a device or FIFO is written to directly.
"""

import ctypes
import os
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _capi as _c

Ids = List[Tuple[str, str]]


class Grm(NamedTuple):
    """What :func:`read_grm` returns: the symmetric float64 matrix, the
    (FID, IID) of its rows, and the per-pair number of loci used (float64
    like the matrix, None when there is no .grm.N.bin)."""
    matrix: np.ndarray
    ids: Ids
    counts: Optional[np.ndarray]


class Rel(NamedTuple):
    """What :func:`read_rel` returns: the float64 matrix and the (FID, IID)
    of its rows."""
    matrix: np.ndarray
    ids: Ids


def _strip(prefix, suffixes):
    prefix = os.fsdecode(os.fspath(prefix))
    for suffix in suffixes:
        if prefix.endswith(suffix):
            return prefix[:-len(suffix)]
    return prefix


def _pair(raw, pairs):
    """An ID of the library as the package's (FID, IID): PLINK 2 leaves out
    the FID column when every FID would be 0."""
    if not pairs:
        return "0", raw.decode("utf-8", "surrogateescape")
    fid, _, iid = raw.partition(b"\t")
    return fid.decode("utf-8", "surrogateescape"), iid.decode("utf-8", "surrogateescape")


def _read(path, format):
    """(matrix, row IDs or None, GCTA's locus counts or None) of a matrix
    file, read by the library."""
    lib = _c.engine()
    handle = ctypes.c_void_p()
    error = _c.Error()
    _c.check(lib.tesqa_reader_open(ctypes.byref(handle), os.fsencode(path), format, None,
                                   ctypes.byref(error)), error)
    try:
        rows, cols = ctypes.c_int64(), ctypes.c_int64()
        pairs, loci = ctypes.c_int(), ctypes.c_int()
        lib.tesqa_reader_shape(handle, ctypes.byref(rows), ctypes.byref(cols), ctypes.byref(pairs),
                               ctypes.byref(loci), None)
        n, m = rows.value, cols.value
        _c.check_memory(8 * n * m * (2 if loci.value else 1),
                        "the %d x %d matrix of %s needs" % (n, m, path),
                        hint="read it in parts with another tool")
        matrix = np.empty((n, m), dtype=np.float64)
        counts = np.empty((n, m), dtype=np.float64) if loci.value else None
        _c.check(lib.tesqa_reader_read(handle, matrix.ctypes.data_as(_c.c_f64p), m,
                                       None if counts is None else counts.ctypes.data_as(_c.c_f64p),
                                       ctypes.byref(error)), error)
        views = (ctypes.c_char_p * max(n, 1))()
        _c.check(lib.tesqa_reader_ids(handle, _c.ROWS, views, ctypes.byref(error)), error)
        ids = None if n and views[0] is None else [_pair(views[k], pairs.value) for k in range(n)]
        return matrix, ids, counts
    finally:
        lib.tesqa_reader_close(handle)


def read_grm(prefix: Any) -> Grm:
    """GCTA's binary GRM ``prefix.grm.bin`` (float32, the lower triangle
    with the diagonal, row by row), ``prefix.grm.N.bin`` (float32 of the
    same layout, the number of loci each pair's entry used; optional) and
    ``prefix.grm.id`` (FID and IID per line, no header).  ``prefix`` may
    also end in ``.grm`` or name one of the files.  Returns a :class:`Grm`:
    the full symmetric matrix as float64 (each float32 value exactly)."""
    base = _strip(prefix, (".grm.N.bin", ".grm.bin", ".grm.id", ".grm"))
    matrix, ids, counts = _read(base, _c.FORMAT_GRM)
    return Grm(matrix, ids, counts)


_REL = {"bin": ".rel.bin", "bin4": ".rel.bin4", "text": ".rel"}


def read_rel(prefix: Any, format: Optional[str] = None) -> Rel:
    """PLINK 2's relationship matrix files with ``prefix.rel.id`` (header
    ``#FID IID``, or ``#IID`` alone when the FIDs are all 0, and further
    columns after them in the header and on every line alike): ``format``
    ``"bin"`` for ``prefix.rel.bin`` (float64, the square matrix row by
    row or its lower triangle; float32 when its size says so, as plink2's
    ``--make-rel bin4`` writes it), ``"bin4"`` for ``prefix.rel.bin4``
    (float32) or ``"text"`` for ``prefix.rel`` (lower triangle with the
    diagonal, one row per line; a square text matrix is taken too).  None
    picks the one that exists, and refuses to guess among several;
    ``prefix`` naming one of the files picks that one.  Returns a
    :class:`Rel` with the matrix as float64."""
    given = os.fsdecode(os.fspath(prefix))
    if format is None:
        for name, suffix in sorted(_REL.items(), key=lambda kv: -len(kv[1])):
            if given.endswith(suffix):
                format, given = name, given[:-len(suffix)]
                break
    base = _strip(given, (".rel.id",))
    if format is None:
        present = [name for name, suffix in _REL.items() if os.path.exists(base + suffix)]
        if len(present) != 1:
            raise (FileNotFoundError if not present else ValueError)(
                "%s: %s; pass format= (%s)" % (
                    base, "no .rel.bin, .rel.bin4 or .rel" if not present else
                    "several matrices (%s)" % ", ".join(base + _REL[p] for p in present),
                    ", ".join(map(repr, _REL))))
        format = present[0]
    if format not in _REL:
        raise ValueError("format must be one of %s, got %r" % (", ".join(map(repr, _REL)), format))
    matrix, ids, _ = _read(base + _REL[format],
                           _c.FORMAT_REL if format == "text" else _c.FORMAT_REL_BIN)
    return Rel(matrix, ids)


def read_matrix_text(path: Any) -> np.ndarray:
    """A plain whitespace-separated square matrix, one row per line, as
    float64, each number in the library's decimal syntax (NaN, Inf and -Inf
    in any case, and ``NA`` as R writes it, are NaN and the infinities; no
    hexadecimal, digit separators or values beyond a double).  With the IDs
    beside it as tesqa-matrix writes them (``path.id``), their number must
    be the matrix's.  A ragged or non-square file, a field that is not a
    number, or an empty file raises :class:`ValueError` with the line and
    column."""
    path = os.fsdecode(os.fspath(path))
    matrix, _, _ = _read(path, _c.FORMAT_TEXT)
    if matrix.shape[0] != matrix.shape[1]:
        raise ValueError("%s: %d x %d values, not a square matrix" % (path, matrix.shape[0],
                                                                        matrix.shape[1]))
    return matrix


# --------------------------------------------------------------------------
# Writers

def _square(matrix, ids):
    m = np.asarray(matrix)
    if m.ndim != 2 or m.shape[0] != m.shape[1]:
        raise ValueError("matrix must be square, got shape %s" % (m.shape,))
    if m.dtype.kind not in "fiub":
        raise TypeError("matrix must be real, got dtype %s" % m.dtype)
    if ids is not None and len(ids) != m.shape[0]:
        raise ValueError("%d IDs for a %d x %d matrix" % (len(ids), m.shape[0], m.shape[0]))
    return np.ascontiguousarray(m, dtype=np.float64)


def _id_bytes(ids):
    """(FID, IID) pairs as the library's FID<TAB>IID; whether an ID can be
    written (blanks, duplicates, bytes that are not UTF-8) is its to say."""
    out = []
    for pair in ids:
        if isinstance(pair, (str, bytes)) or len(pair) != 2:
            raise ValueError("IDs must be (FID, IID) pairs, got %r" % (pair,))
        fields = []
        for v in pair:
            b = v if isinstance(v, bytes) else str(v).encode("utf-8", "surrogateescape")
            if b"\0" in b:
                raise ValueError("ID %r holds a NUL byte" % (v,))
            fields.append(b)
        out.append(b"\t".join(fields))
    return out


def _float32(values, what):
    """The values rounded once to float32, refused where a finite value
    would become an infinity."""
    with np.errstate(over="ignore"):
        out = values.astype(np.float32)
    bad = np.isinf(out) & np.isfinite(values)
    if bad.any():
        raise ValueError("%s: %r does not fit float32" % (what, float(values[bad][0])))
    return out


def _write(out, format, precision, m, ids, pair_loci=None, loci_used=0.0):
    """One matrix's files, written and published by the library."""
    lib = _c.engine()
    n = m.shape[0]
    options = _c.initialized(_c.WriterOptions, "tesqa_writer_options_init")
    options.format = format
    options.precision = precision
    options.rows = options.cols = n
    options.symmetric = 1
    options.loci_used = loci_used
    if ids is not None:
        names = (ctypes.c_char_p * max(n, 1))(*_id_bytes(ids))
        options.row_ids = names
        options.id_pairs = 1
    handle = ctypes.c_void_p()
    error = _c.Error()
    _c.check(lib.tesqa_writer_open(ctypes.byref(handle), os.fsencode(out), ctypes.byref(options),
                                   ctypes.byref(error)), error)
    try:
        loci = None if pair_loci is None else pair_loci.ctypes.data_as(_c.c_f64p)
        _c.check(lib.tesqa_writer_rows(handle, m.ctypes.data_as(_c.c_f64p), 0, n, n, loci,
                                       ctypes.byref(error)), error)
        _c.check(lib.tesqa_writer_finish(handle, ctypes.byref(error)), error)
        writers = (ctypes.c_void_p * 1)(handle)
        _c.check(lib.tesqa_publish(writers, 1, ctypes.byref(error)), error)
    finally:
        lib.tesqa_writer_close(handle)


def write_grm(prefix: Any, matrix: Any, ids: Sequence[Tuple[str, str]],
              counts: Any = None) -> None:
    """Writes GCTA's ``prefix.grm.bin`` (the lower triangle with the
    diagonal of ``matrix``, rounded once to float32), ``prefix.grm.id`` and
    ``prefix.grm.N.bin``: ``counts`` is the number of loci of every pair,
    one number or a matrix of them (None: 0, no count known).  The IDs must
    be unique, without blanks, and UTF-8."""
    base = _strip(prefix, (".grm.N.bin", ".grm.bin", ".grm.id", ".grm"))
    m = _square(matrix, ids)
    lower = np.tril_indices(m.shape[0])
    _float32(m[lower], base + ".grm.bin")
    pair_loci, loci_used = None, 0.0
    if counts is not None:
        c = np.asarray(counts, dtype=np.float64)
        if c.ndim == 0:
            loci_used = float(c)
            c = np.full(m.shape, c)
        else:
            pair_loci = c = _square(c, ids)
        _float32(c[lower], base + ".grm.N.bin")
    _write(base, _c.FORMAT_GRM, _c.SINGLE, m, ids, pair_loci, loci_used)


def write_rel(prefix: Any, matrix: Any, ids: Sequence[Tuple[str, str]],
              format: str = "bin") -> None:
    """Writes PLINK 2's ``prefix.rel.bin`` (``format="bin"``, float64),
    ``prefix.rel.bin4`` (``"bin4"``, each value rounded once to float32) or
    ``prefix.rel`` (``"text"``, the lower triangle, values that read back
    exactly), with ``prefix.rel.id`` (header ``#FID IID``).  The IDs must
    be unique, without blanks, and UTF-8."""
    if format not in _REL:
        raise ValueError("format must be one of %s, got %r" % (", ".join(map(repr, _REL)), format))
    suffix = _REL[format]
    base = _strip(prefix, (suffix, ".rel.id"))
    m = _square(matrix, ids)
    if format == "bin4":
        _float32(m, base + suffix)
    _write(base, _c.FORMAT_REL if format == "text" else _c.FORMAT_REL_BIN,
           _c.SINGLE if format == "bin4" else _c.DOUBLE, m, ids)


def write_matrix_text(path: Any, matrix: Any) -> None:
    """Writes a plain space-separated square matrix, one row per line, each
    value in the shortest form that reads back exactly (NaN, Inf, -Inf for
    the others)."""
    m = _square(matrix, None)
    _write(os.fsdecode(os.fspath(path)), _c.FORMAT_TEXT, _c.DOUBLE, m, None)
