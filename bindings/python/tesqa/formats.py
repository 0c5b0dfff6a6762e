"""Kernel matrices in the files other tools read: GCTA's binary GRM, PLINK
2's .rel.bin/.rel.bin4 and triangle .rel, and a plain text matrix (GEMMA's
``-k``, EMMAX, R's ``read.table``).  The same layouts tesqa-matrix writes
with ``--format grm``, ``rel-bin``, ``rel`` and ``text``.

Readers check each file's size or shape against the number of IDs and
refuse anything else with the file (and line and column) named.  Writers
publish every file of one matrix through a temporary file in the same
folder that replaces the target only once complete (``os.replace``),
keeping an existing target's permissions, and all files of one matrix are
replaced together or not at all; a symbolic link is followed (the
file it points to is replaced), and an existing target that is not a
regular file (a FIFO, a device) is refused.
"""

import math
import os
import stat
import tempfile
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _id_lines, _text_lines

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


def _read_ids(path, header):
    """(FID, IID) pairs from an ID file; with header, a first line that
    starts with '#' names the columns (PLINK 2: "#FID IID" or "#IID")."""
    lines, where = _text_lines(path)
    fid_column = True
    if header and lines and lines[0][3][0].startswith(b"#"):
        head, lines = lines[0], lines[1:]
        names = [f.lstrip(b"#").upper() for f in head[3]]
        if names[:2] == [b"FID", b"IID"]:
            pass
        elif names[:1] == [b"IID"]:
            fid_column = False
        else:
            raise ValueError("%s: line %d: header '%s', expected #FID IID or #IID"
                             % (path, head[0],
                                " ".join(n.decode("utf-8", "replace") for n in names)))
    ids = []
    if fid_column:
        _id_lines(path, "FID IID", lines, where, ids, 2)
    else:
        # PLINK 2 leaves out the FID column when every FID would be 0.
        widened = [(number, begin, line, [b"0"] + fields) for number, begin, line, fields in lines]
        _id_lines(path, "IID", widened, where, ids, 2)
    if not ids:
        raise ValueError("%s: no individuals" % path)
    return ids


def _read_binary(path, dtype, count, layout):
    size = os.path.getsize(path)
    want = count * np.dtype(dtype).itemsize
    if size != want:
        raise ValueError("%s: %d bytes, but %s needs %d" % (path, size, layout, want))
    return np.fromfile(path, dtype=dtype, count=count)


def _from_triangle(values, n):
    """The symmetric n x n float64 matrix of a lower triangle given row by
    row, diagonal included."""
    out = np.empty((n, n), dtype=np.float64)
    lower = np.tril_indices(n)
    out[lower] = values
    out.T[lower] = values
    return out


def read_grm(prefix: Any) -> Grm:
    """GCTA's binary GRM ``prefix.grm.bin`` (float32, the lower triangle
    with the diagonal, row by row), ``prefix.grm.N.bin`` (float32 of the
    same layout, the number of loci each pair's entry used; optional) and
    ``prefix.grm.id`` (FID and IID per line, no header).  ``prefix`` may
    also end in ``.grm`` or name one of the files.  Returns a :class:`Grm`:
    the full symmetric matrix as float64 (each float32 value exactly)."""
    base = _strip(prefix, (".grm.N.bin", ".grm.bin", ".grm.id", ".grm")) + ".grm"
    ids = _read_ids(base + ".id", header=False)
    n = len(ids)
    pairs = n * (n + 1) // 2
    layout = "the lower triangle of %d individuals (%s.id)" % (n, base)
    matrix = _from_triangle(_read_binary(base + ".bin", "<f4", pairs, layout), n)
    counts = None
    if os.path.exists(base + ".N.bin"):
        counts = _from_triangle(_read_binary(base + ".N.bin", "<f4", pairs, layout), n)
    return Grm(matrix, ids, counts)


_REL = {"bin": (".rel.bin", "<f8"), "bin4": (".rel.bin4", "<f4"), "text": (".rel", None)}


def read_rel(prefix: Any, format: Optional[str] = None) -> Rel:
    """PLINK 2's relationship matrix files with ``prefix.rel.id`` (header
    ``#FID IID``, or ``#IID`` alone when the FIDs are all 0): ``format``
    ``"bin"`` for ``prefix.rel.bin`` (float64, the square matrix row by
    row; float32 when its size says so, as plink2's ``--make-rel bin4``
    writes it), ``"bin4"`` for ``prefix.rel.bin4`` (float32) or ``"text"`` for
    ``prefix.rel`` (lower triangle with the diagonal, one row per line; a
    square text matrix is taken too).  None picks the one that exists, and
    refuses to guess among several; ``prefix`` naming one of the files
    picks that one.  Returns a :class:`Rel` with the matrix as float64."""
    given = os.fsdecode(os.fspath(prefix))
    if format is None:
        for name, (suffix, _) in sorted(_REL.items(), key=lambda kv: -len(kv[1][0])):
            if given.endswith(suffix):
                format, given = name, given[:-len(suffix)]
                break
    base = _strip(given, (".rel.id",))
    if format is None:
        present = [name for name, (suffix, _) in _REL.items() if os.path.exists(base + suffix)]
        if len(present) != 1:
            raise (FileNotFoundError if not present else ValueError)(
                "%s: %s; pass format= (%s)" % (
                    base, "no .rel.bin, .rel.bin4 or .rel" if not present else
                    "several matrices (%s)" % ", ".join(base + _REL[p][0] for p in present),
                    ", ".join(map(repr, _REL))))
        format = present[0]
    if format not in _REL:
        raise ValueError("format must be one of %s, got %r" % (", ".join(map(repr, _REL)), format))
    suffix, dtype = _REL[format]
    ids = _read_ids(base + ".rel.id", header=True)
    n = len(ids)
    path = base + suffix
    if dtype is not None:
        square = "the square matrix of %d individuals (%s.rel.id)" % (n, base)
        if format == "bin" and os.path.getsize(path) == 4 * n * n:
            dtype = "<f4"  # plink2 --make-rel bin4 writes float32 under this name
        matrix = _read_binary(path, dtype, n * n, square).astype(np.float64).reshape(n, n)
    else:
        matrix = _read_text_rows(path, n, triangle=True)
    return Rel(matrix, ids)


def _number(field, where):
    try:
        return float(field)
    except ValueError:
        text = field.decode("utf-8", "replace")
        if text.upper() in ("NA", "NAN"):
            return math.nan
        raise ValueError("%s: %r is not a number" % (where, text)) from None


def _read_text_rows(path, n=None, triangle=False):
    """A whitespace-separated square matrix (or, with triangle, the lower
    triangle with the diagonal) of n rows (None: as many as there are)."""
    lines, where = _text_lines(path)
    if n is None:
        n = len(lines)
    if len(lines) != n:
        raise ValueError("%s: %d rows, expected %d" % (path, len(lines), n))
    square = not triangle or (n > 1 and len(lines[0][3]) == n)
    out = np.empty((n, n), dtype=np.float64)
    for i, (number, begin, line, fields) in enumerate(lines):
        want = n if square else i + 1
        if len(fields) != want:
            raise ValueError("%s: %d field%s, expected %d (%s)"
                             % (where(begin + len(line)), len(fields),
                                "" if len(fields) == 1 else "s", want,
                                "a square matrix of %d rows" % n if square
                                else "row %d of a lower triangle" % (i + 1)))
        row = []
        column = 0
        for field in fields:
            column = line.index(field, column)
            row.append(_number(field, where(begin + column)))
            column += len(field)
        out[i, :want] = row
        if not square:
            out[:i, i] = row[:i]
    return out


def read_matrix_text(path: Any) -> np.ndarray:
    """A plain whitespace-separated square matrix, one row per line, as
    float64 (``NA``/``nan`` as NaN).  A ragged or non-square file, or a
    field that is not a number, raises :class:`ValueError` with the line
    and column."""
    path = os.fsdecode(os.fspath(path))
    out = _read_text_rows(path)
    if out.size == 0:
        raise ValueError("%s: no rows" % path)
    return out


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
    return m


def _id_text(ids, header):
    lines = [header] if header else []
    for pair in ids:
        if isinstance(pair, (str, bytes)) or len(pair) != 2:
            raise ValueError("IDs must be (FID, IID) pairs, got %r" % (pair,))
        fields = []
        for v in pair:
            b = v if isinstance(v, bytes) else str(v).encode("utf-8", "surrogateescape")
            if not b or any(c in b for c in b" \t\r\n\0"):
                raise ValueError("ID %r is empty or holds a blank, line break or NUL" % (v,))
            fields.append(b)
        lines.append(b"\t".join(fields))
    return b"\n".join(lines) + b"\n"


def _target(path):
    """The file a write replaces: a symbolic link's target; a non-regular
    existing file is refused."""
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except FileNotFoundError:
        return real, None
    if not stat.S_ISREG(st.st_mode):
        raise ValueError("%s: exists and is not a regular file; not replaced" % path)
    return real, st.st_mode & 0o7777


def _publish(files):
    """Writes {path: bytes or ndarray} through temporaries beside each
    target, then moves them all into place.  A failure at any point leaves
    every old file as it was (the old ones are kept as hard links until all
    new ones are in place) and no temporary behind."""
    staged, moved = [], []
    try:
        for path, content in files.items():
            real, mode = _target(path)
            folder = os.path.dirname(real) or "."
            fd, temporary = tempfile.mkstemp(prefix=".%s.tmp-" % os.path.basename(real),
                                             dir=folder)
            staged.append([temporary, real, None])
            with os.fdopen(fd, "wb") as f:
                if isinstance(content, np.ndarray):
                    content.tofile(f)
                else:
                    f.write(content)
                f.flush()
                os.fsync(f.fileno())
            if mode is None:
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            else:
                old = temporary + ".old"
                os.link(real, old)
                staged[-1][2] = old
            os.chmod(temporary, mode)
        for entry in staged:
            os.replace(entry[0], entry[1])
            moved.append(entry)
    except BaseException:
        for temporary, real, old in moved:
            if old is None:
                os.unlink(real)
            else:
                os.replace(old, real)
        for temporary, _, old in staged:
            for name in (temporary, old):
                if name is not None and os.path.lexists(name):
                    os.unlink(name)
        raise
    for _, _, old in staged:
        if old is not None:
            os.unlink(old)


def _float32(values, what):
    with np.errstate(over="ignore"):
        out = values.astype("<f4")
    bad = np.isinf(out) & np.isfinite(values)
    if bad.any():
        raise ValueError("%s: %r does not fit float32" % (what, float(values[bad][0])))
    return out


def write_grm(prefix: Any, matrix: Any, ids: Sequence[Tuple[str, str]],
              counts: Any = None) -> None:
    """Writes GCTA's ``prefix.grm.bin`` (the lower triangle with the
    diagonal of ``matrix``, rounded once to float32), ``prefix.grm.id`` and,
    when ``counts`` is given (a number of loci for every pair, or a matrix
    of them), ``prefix.grm.N.bin``."""
    base = _strip(prefix, (".grm.N.bin", ".grm.bin", ".grm.id", ".grm")) + ".grm"
    m = _square(matrix, ids)
    lower = np.tril_indices(m.shape[0])
    files = {base + ".bin": _float32(m[lower].astype(np.float64), base + ".bin"),
             base + ".id": _id_text(ids, None)}
    if counts is not None:
        c = np.asarray(counts, dtype=np.float64)
        c = np.full(m.shape, c) if c.ndim == 0 else _square(c, ids)
        files[base + ".N.bin"] = _float32(c[lower], base + ".N.bin")
    _publish(files)


def write_rel(prefix: Any, matrix: Any, ids: Sequence[Tuple[str, str]],
              format: str = "bin") -> None:
    """Writes PLINK 2's ``prefix.rel.bin`` (``format="bin"``, float64),
    ``prefix.rel.bin4`` (``"bin4"``, each value rounded once to float32) or
    ``prefix.rel`` (``"text"``, the lower triangle, values that read back
    exactly), with ``prefix.rel.id`` (header ``#FID IID``)."""
    if format not in _REL:
        raise ValueError("format must be one of %s, got %r" % (", ".join(map(repr, _REL)), format))
    suffix, dtype = _REL[format]
    base = _strip(prefix, (suffix, ".rel.id"))
    m = _square(matrix, ids).astype(np.float64)
    if dtype == "<f8":
        content = np.ascontiguousarray(m, dtype="<f8")
    elif dtype == "<f4":
        content = _float32(np.ascontiguousarray(m), base + suffix)
    else:
        content = b"".join(b"\t".join(repr(v).encode() for v in m[i, :i + 1].tolist()) + b"\n"
                           for i in range(m.shape[0]))
    _publish({base + suffix: content, base + ".rel.id": _id_text(ids, b"#FID\tIID")})


def write_matrix_text(path: Any, matrix: Any) -> None:
    """Writes a plain whitespace-separated square matrix, one row per line,
    each value in the shortest form that reads back exactly."""
    m = _square(matrix, None).astype(np.float64)
    _publish({os.fsdecode(os.fspath(path)):
              b"".join(b" ".join(repr(v).encode() for v in row) + b"\n" for row in m.tolist())})
