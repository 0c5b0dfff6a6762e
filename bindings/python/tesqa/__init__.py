"""Tesqa kernels from Python: whole kernel matrices in one call.

Needs only NumPy.  The package carries the two shared libraries that do the
work and talks to them through ctypes:

- ``libTesqa.so``, the three per-pair routines, used by :func:`kernel`;
- ``libtesqa_matrix.so``, the matrix engine, used by :func:`kernel_matrix`,
  :func:`kernel_matrix_bed` and :func:`read_plink`.  Every entry it writes
  is the bit pattern the per-pair routine returns for the same two
  individuals.

>>> import numpy as np, tesqa
>>> g = np.array([[0, 1, 2], [2, 1, 0], [0, 1, 1]], dtype=np.int32)
>>> K = tesqa.kernel_matrix(g, 1.0)
>>> K.shape, K[0, 1] == tesqa.kernel(g[0], g[1], 1.0)
((3, 3), True)

Where the libraries are found, first match wins:

1. ``TESQA_LIBRARY`` / ``TESQA_MATRIX_LIBRARY``: the full path of each file;
2. ``TESQA_LIBRARY_DIR``: a folder, or several separated by ``os.pathsep``
   (``:`` on Linux), searched in order;
3. the folder of this module, where ``pip install`` puts the two libraries
   it builds.

The variables are there to test the package against a given build.  A
library that cannot be found or loaded raises :class:`OSError` naming what
was tried.  Nothing is loaded until the first call.

Kernel names (case does not matter):

- ``"grid"`` or ``"snpgrid"``: ``snpgrid_``, codes 0, 1, 2 on the path 0-1-2;
- ``"hypercube"``: ``hypercube_``, two states per locus, one edge;
- ``"hamming"`` or ``"snphamming"``: ``snphamming_``, three mutually
  adjacent states per locus.

Genotypes are an N x n array, one row per individual, one column per locus,
of 32-bit codes (PLINK data: the count of the first allele, 0, 1 or 2, and
-9 for a missing genotype).  A native int32 array is read where it lies, in
any order and with any non-negative strides (C or Fortran order, slices,
broadcast views).  Any other array-like of whole numbers within the int32
range is converted once (other integer types, bool, whole-valued floats,
other byte orders, reversed views).  Everything else is refused, never
reinterpreted: fractions, NaN or infinities (:class:`ValueError`), values
outside the int32 range (:class:`ValueError`), a number of dimensions other
than two (:class:`ValueError`), and non-numeric, complex or object data and
masked arrays with masked entries (:class:`TypeError`).  Missing genotypes
in a float array (NaN) must be replaced by an integer code first, for
example ``g = np.where(np.isnan(g), -9, g)``.

``beta`` is one real number.  Zero, negative, infinite and NaN values are
passed on unchanged: the kernels define their values there.

Individual and family IDs from a .fam are ``str``, decoded as UTF-8 with
``errors="surrogateescape"``: bytes that are not UTF-8 never raise, and
``s.encode("utf-8", "surrogateescape")`` gives back the file's own bytes.
"""

import ctypes
import numbers
import operator
import os
import re
import sys
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["kernel_matrix", "kernel_matrix_bed", "kernel", "read_plink", "BedKernel",
           "MISSING", "KERNELS", "MAX_THREADS", "TesqaError"]

try:
    from importlib.metadata import PackageNotFoundError, version as _version
    try:
        __version__ = _version("tesqa")
    except PackageNotFoundError:  # used from the source tree
        __version__ = "unknown"
except ImportError:  # Python 3.7
    __version__ = "unknown"

#: The code that :func:`read_plink` and :func:`kernel_matrix_bed` give a
#: missing genotype by default.
MISSING = -9

#: Accepted kernel names and the engine's number for each.
KERNELS = {"hypercube": 0, "grid": 1, "snpgrid": 1, "hamming": 2, "snphamming": 2}
_ROUTINES = ("hypercube_", "snpgrid_", "snphamming_")

#: The largest ``threads`` accepted; far above any machine's cores, low
#: enough that a mistyped number fails here rather than in thread creation.
MAX_THREADS = 4096

# Status codes of the matrix engine.
_EINVAL, _EBED, _ENOMEM = -1, -2, -3
_INT32_MIN, _INT32_MAX = -2 ** 31, 2 ** 31 - 1
_BED_MAGIC = b"\x6c\x1b\x01"

Selection = Union[None, slice, range, Sequence[int], np.ndarray]


class TesqaError(RuntimeError):
    """The matrix engine refused its input for a reason not covered by
    ValueError (invalid argument) or MemoryError (out of memory)."""


class BedKernel(NamedTuple):
    """What :func:`kernel_matrix_bed` returns: the matrix and the
    ``(family ID, individual ID)`` pair of each of its rows and columns."""
    matrix: np.ndarray
    row_ids: List[Tuple[str, str]]
    col_ids: List[Tuple[str, str]]


# --------------------------------------------------------------------------
# Loading

def _file_names(stem):
    if sys.platform == "win32":
        return [stem + ".dll", "lib" + stem + ".dll"]
    if sys.platform == "darwin":
        return ["lib" + stem + ".dylib"]
    return ["lib" + stem + ".so"]


def _find(stem, variable):
    """Path of the library, or OSError listing every place looked at."""
    tried = []
    path = os.environ.get(variable)
    if path:
        if os.path.isfile(path):
            return os.path.abspath(path)
        tried.append("%s=%s (no such file)" % (variable, path))
    folders = []
    for folder in os.environ.get("TESQA_LIBRARY_DIR", "").split(os.pathsep):
        if folder:
            folders.append(("TESQA_LIBRARY_DIR", folder))
    folders.append(("next to the module", os.path.dirname(os.path.abspath(__file__))))
    for how, folder in folders:
        for name in _file_names(stem):
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return os.path.abspath(candidate)
            tried.append("%s (%s)" % (candidate, how))
    raise OSError(
        "tesqa: cannot find the %s library; reinstall the package, or set %s to its path or "
        "TESQA_LIBRARY_DIR to its folder. Tried: %s" % (stem, variable, "; ".join(tried)))


def _load(stem, variable):
    path = _find(stem, variable)
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        raise OSError("tesqa: cannot load %s: %s" % (path, e)) from e


_libraries = {}

_i32p = ctypes.POINTER(ctypes.c_int32)
_i64p = ctypes.POINTER(ctypes.c_int64)
_f64p = ctypes.POINTER(ctypes.c_double)
_u8p = ctypes.POINTER(ctypes.c_uint8)
_i64 = ctypes.c_int64
_int = ctypes.c_int


def _routines():
    lib = _libraries.get("Tesqa")
    if lib is None:
        lib = _load("Tesqa", "TESQA_LIBRARY")
        fns = []
        for name in _ROUTINES:
            fn = getattr(lib, name)
            fn.argtypes = [_i32p, _i32p, _i32p, _f64p, _f64p]
            fn.restype = None
            fns.append(fn)
        lib = _libraries["Tesqa"] = tuple(fns)
    return lib


def _engine():
    lib = _libraries.get("tesqa_matrix")
    if lib is None:
        lib = _load("tesqa_matrix", "TESQA_MATRIX_LIBRARY")
        lib.tesqa_matrix_codes_cross.argtypes = [
            _i32p, _i64, _i64, _i64, _i32p, _i64, _i64, _i64,
            _i64, _int, ctypes.c_double, _f64p, _i64, _int]
        lib.tesqa_matrix_codes_cross.restype = _int
        lib.tesqa_matrix_bed_select.argtypes = [
            _u8p, _i64, _i64, _i64, ctypes.c_int32, _int, ctypes.c_double,
            _i64p, _i64, _i64p, _i64, _f64p, _i64, _int]
        lib.tesqa_matrix_bed_select.restype = _int
        lib.tesqa_bed_to_codes.argtypes = [_u8p, _i64, _i64, _i64, ctypes.c_int32, _i32p]
        lib.tesqa_bed_to_codes.restype = _int
        lib.tesqa_matrix_strerror.argtypes = [_int]
        lib.tesqa_matrix_strerror.restype = ctypes.c_char_p
        _libraries["tesqa_matrix"] = lib
    return lib


def _check(status, what):
    if status == 0:
        return
    message = "%s: %s" % (what, _engine().tesqa_matrix_strerror(status).decode(errors="replace"))
    if status == _EINVAL:
        raise ValueError(message)
    if status == _ENOMEM:
        raise MemoryError(message)
    raise TesqaError(message)


# --------------------------------------------------------------------------
# Arguments

def _array(a, ndim, name):
    """a as an ndarray of ndim dimensions whose values all fit int32 exactly;
    not converted yet, so that only what is used gets converted."""
    if np.ma.is_masked(a):
        raise TypeError("%s is a masked array with masked entries; fill them with an "
                        "integer code first (for example %d)" % (name, MISSING))
    try:
        a = np.asarray(a)
    except ValueError as e:  # ragged nested sequences
        raise ValueError("%s is not a rectangular array: %s" % (name, e)) from None
    if a.ndim != ndim:
        shape = "(individuals, loci)" if ndim == 2 else "(loci,)"
        raise ValueError("%s must be %d-dimensional %s, got shape %s"
                         % (name, ndim, shape, a.shape))
    kind = a.dtype.kind
    if kind == "b" or a.size == 0:
        pass
    elif kind in "iu":
        if a.dtype.itemsize >= 4 and a.dtype != np.int32:
            bad = a > _INT32_MAX
            if kind == "i":
                bad |= a < _INT32_MIN
            if bad.any():
                raise ValueError("%s is outside the int32 range at %s" % (name, _where(bad)))
    elif kind == "f":
        bad = ~np.isfinite(a)
        if bad.any():
            raise ValueError("%s is not finite at %s; code missing genotypes as an integer "
                             "(for example %d)" % (name, _where(bad), MISSING))
        bad = a != np.round(a)
        if bad.any():
            raise ValueError("%s is not a whole number at %s" % (name, _where(bad)))
        # Both bounds are powers of two, exact in every float type; 2**31 - 1
        # is not (float32 rounds it up to 2**31, which would then pass).
        bad = (a < -2.0 ** 31) | (a >= 2.0 ** 31)
        if bad.any():
            raise ValueError("%s is outside the int32 range at %s" % (name, _where(bad)))
    else:
        raise TypeError("%s must hold integer genotype codes, got dtype %s" % (name, a.dtype))
    return a


def _in_place(a):
    """Whether the engine can read a as it lies: native aligned int32 with
    non-negative strides (the engine's strides are unsigned counts of codes)."""
    return (a.dtype == np.int32 and a.dtype.isnative and a.flags.aligned
            and all(s >= 0 and s % 4 == 0 for s in a.strides))


def _operand(a, selection):
    """The rows of a that selection names, as an int32 array the engine
    reads through its strides: a view where one exists, otherwise exactly
    one copy (the conversion or the gathering of the rows, in one pass)."""
    if isinstance(selection, range):
        view = a[selection.start:selection.stop:selection.step] if selection.step > 0 else None
        if view is not None and _in_place(view):
            return view
        if view is not None:
            return view.astype(np.int32)  # order "K": new, positive strides
        selection = np.arange(selection.start, selection.stop, selection.step, dtype=np.intp)
    elif selection is None:
        return a if _in_place(a) else a.astype(np.int32)
    out = np.empty((selection.shape[0], a.shape[1]), dtype=np.int32)
    np.take(a, selection, axis=0, out=out)
    return out


def _where(mask):
    return "index %s" % (tuple(int(k) for k in np.argwhere(mask)[0]),)


def _beta(beta):
    if isinstance(beta, np.ndarray) and beta.ndim == 0:
        beta = beta[()]
    if isinstance(beta, (bool, np.bool_)) or not isinstance(beta, numbers.Real):
        raise TypeError("beta must be one real number, got %r" % (beta,))
    return float(beta)


def _kernel_number(name):
    if isinstance(name, str) and name.lower() in KERNELS:
        return KERNELS[name.lower()]
    raise ValueError("unknown kernel %r; use one of %s" % (name, ", ".join(map(repr, KERNELS))))


def _index(v):
    """v as a Python int if it is an integer (bool is not)."""
    if isinstance(v, (bool, np.bool_)):
        raise TypeError("expected an integer, got %r" % (v,))
    return operator.index(v)


def _selection(s, count, name):
    """None (everyone), a range (from a slice or range, any step), or an
    int64 array of indices in 0..count-1 (from integer indices, negative ones
    counting from the end as in NumPy, or a boolean mask of length count)."""
    if s is None:
        return None
    if isinstance(s, (slice, range)):
        try:
            r = range(*slice(s.start, s.stop, s.step).indices(count))
        except (TypeError, ValueError) as e:
            raise TypeError("%s: %s" % (name, e)) from None
        return r
    if isinstance(s, (str, bytes)) or np.ndim(s) == 0:
        raise TypeError("%s must be None, a slice, a range, a boolean mask or a sequence of "
                        "integer indices, got %r; for one individual i use [i] or "
                        "slice(i, i + 1)" % (name, s))
    a = np.asarray(s)
    if a.ndim != 1:
        raise ValueError("%s must be one-dimensional, got shape %s" % (name, a.shape))
    if a.dtype.kind == "b":
        if a.shape[0] != count:
            raise IndexError("%s is a boolean mask of length %d for %d individuals"
                             % (name, a.shape[0], count))
        return np.flatnonzero(a).astype(np.int64)
    if a.size == 0:
        return np.empty(0, dtype=np.int64)
    if a.dtype.kind not in "iu":
        raise TypeError("%s must hold integer indices or booleans, got dtype %s"
                        % (name, a.dtype))
    bad = (a < -count) | (a >= count)
    if bad.any():
        raise IndexError("%s: index %d is out of bounds for %d individuals"
                         % (name, a[bad][0], count))
    a = a.astype(np.int64)
    return np.where(a < 0, a + count, a)


def _same(r, c):
    """Whether two selections name the same individuals in the same order."""
    if r is None or c is None:
        return r is c
    if isinstance(r, range) and isinstance(c, range):
        return r == c
    if isinstance(r, range) or isinstance(c, range):
        return False
    return r.shape == c.shape and bool(np.array_equal(r, c))


def _threads(threads):
    if threads is None:
        return 0
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError("threads must be None or a positive integer, got %r" % (threads,))
    if not 1 <= threads <= MAX_THREADS:
        raise ValueError("threads must be None (all cores) or a positive integer at most %d, "
                         "got %d" % (MAX_THREADS, threads))
    return int(threads)


def _missing(missing):
    missing = _index(missing)
    if not _INT32_MIN <= missing <= _INT32_MAX:
        raise ValueError("missing must fit in int32, got %d" % missing)
    return missing


# --------------------------------------------------------------------------
# Kernel matrices

def kernel_matrix(genotypes: Any, beta: float, kernel: str = "grid", other: Any = None,
                  rows: Selection = None, cols: Selection = None,
                  threads: Optional[int] = None) -> np.ndarray:
    """Kernel matrix between individuals (rows of ``genotypes``, N x n), as a
    C-ordered float64 ndarray.

    ``kernel`` is one of the names in :data:`KERNELS`.  ``other`` is a
    second set of individuals over the same n loci (M x n): the result is
    then the N x M matrix between the two sets, as between training and test
    individuals.  ``rows`` chooses individuals of ``genotypes`` and ``cols``
    individuals of ``other`` (of ``genotypes`` when ``other`` is None), each
    as NumPy indexing does along the first axis: None for all, a slice or
    range (any step), a boolean mask, or integer indices (negative ones
    count from the end, repeats allowed).  Entry ``[a, b]`` is bit for bit
    what :func:`kernel` gives for row ``a``'s and column ``b``'s individuals.
    When rows and columns name the same individuals of the same array, each
    pair is computed once and mirrored.

    ``threads`` None uses every core, an integer from 1 to
    :data:`MAX_THREADS` at most that many; the values do not depend on it.

    >>> import numpy as np, tesqa
    >>> g = np.random.default_rng(1).integers(0, 3, size=(10, 50))
    >>> tesqa.kernel_matrix(g, 2.0, "hamming").shape
    (10, 10)
    >>> K = tesqa.kernel_matrix(g, 2.0, rows=[3, 9], cols=slice(0, 5))
    >>> K.shape, K[1, 4] == tesqa.kernel(g[9], g[4], 2.0)
    ((2, 5), True)
    >>> tesqa.kernel_matrix(g[:8], 2.0, other=g[8:]).shape   # train x test
    (8, 2)

    Raises :class:`ValueError` or :class:`TypeError` for genotypes, beta,
    kernel or threads as described in the module's documentation,
    :class:`IndexError` for indices out of bounds, and
    :class:`MemoryError` when the engine runs out of memory.
    """
    a = _array(genotypes, 2, "genotypes")
    b = a if other is None or other is genotypes else _array(other, 2, "other")
    if a.shape[1] != b.shape[1]:
        raise ValueError("genotypes and other must have the same loci, got %d and %d columns"
                         % (a.shape[1], b.shape[1]))
    loci = a.shape[1]
    if loci > _INT32_MAX:
        raise ValueError("the routines take at most 2**31 - 1 loci, got %d" % loci)
    beta = _beta(beta)
    number = _kernel_number(kernel)
    threads = _threads(threads)
    r = _selection(rows, a.shape[0], "rows")
    c = _selection(cols, b.shape[0], "cols")
    x = _operand(a, r)
    y = x if b is a and _same(r, c) else _operand(b, c)
    out = np.empty((x.shape[0], y.shape[0]), dtype=np.float64)
    if out.size == 0:
        return out
    # Strides in codes; a locus count of zero leaves them unused.
    status = _engine().tesqa_matrix_codes_cross(
        x.ctypes.data_as(_i32p), x.shape[0], x.strides[0] // 4, x.strides[1] // 4,
        y.ctypes.data_as(_i32p), y.shape[0], y.strides[0] // 4, y.strides[1] // 4,
        loci, number, beta, out.ctypes.data_as(_f64p), out.shape[1], threads)
    _check(status, "kernel_matrix")
    return out


def kernel_matrix_bed(prefix: Union[str, "os.PathLike[str]"], beta: float, kernel: str = "grid",
                      keep: Any = None, rows: Selection = None, cols: Selection = None,
                      missing: int = MISSING, threads: Optional[int] = None) -> BedKernel:
    """Kernel matrix straight from a PLINK 1 fileset ``prefix.bed/.bim/.fam``,
    without expanding the genotypes: the .bed is read into memory as it is
    and the engine packs the chosen individuals from its two-bit codes.

    ``keep`` chooses the individuals to work with, in this order: None for
    all in file order, a boolean mask over the .fam's lines, integer indices
    into them, or a sequence of individual IDs (``"A01"``) or of
    ``(family ID, individual ID)`` pairs.  An ID that is not in the .fam,
    or an individual ID alone that several families share, raises
    :class:`ValueError`.  ``rows`` and ``cols`` then index the kept
    individuals as in :func:`kernel_matrix` (for example the training and
    test parts).  ``missing`` is the code of a missing genotype, as
    :func:`read_plink` would return it; the entries are bit for bit
    :func:`kernel` of those codes.

    Returns a :class:`BedKernel` ``(matrix, row_ids, col_ids)``: the
    C-ordered float64 matrix and the ``(family ID, individual ID)`` of each
    row and column.

    >>> import tesqa
    >>> K, ids, _ = tesqa.kernel_matrix_bed("data/sample", 3.0)   # doctest: +SKIP
    >>> train = tesqa.kernel_matrix_bed("data/sample", 3.0, keep=range(30)).matrix  # doctest: +SKIP
    >>> test = tesqa.kernel_matrix_bed("data/sample", 3.0, rows=slice(30, None),
    ...                                cols=slice(0, 30)).matrix  # doctest: +SKIP

    The fileset is checked as :func:`read_plink` checks it.
    """
    path = _prefix(prefix)
    beta = _beta(beta)
    number = _kernel_number(kernel)
    threads = _threads(threads)
    missing = _missing(missing)
    ids, loci = _read_fam_bim(path)
    bed = _read_bed(path, len(ids), loci)
    kept = _keep(keep, ids, path + ".fam")
    count = len(ids) if kept is None else kept.shape[0]
    r = _selection(rows, count, "rows")
    c = _selection(cols, count, "cols")

    def chosen(s):
        if s is None:
            return kept
        s = np.arange(s.start, s.stop, s.step, dtype=np.int64) if isinstance(s, range) else s
        return s if kept is None else kept[s]

    ri = chosen(r)
    ci = ri if _same(r, c) else chosen(c)
    row_ids = ids if ri is None else [ids[i] for i in ri]
    col_ids = ids if ci is None else [ids[i] for i in ci]
    out = np.empty((len(row_ids), len(col_ids)), dtype=np.float64)
    if out.size == 0:
        return BedKernel(out, row_ids, col_ids)

    # The same list for rows and columns lets the engine mirror the matrix.
    rp = None if ri is None else ri.ctypes.data_as(_i64p)
    cp = rp if ci is ri else None if ci is None else ci.ctypes.data_as(_i64p)
    status = _engine().tesqa_matrix_bed_select(
        bed.ctypes.data_as(_u8p), bed.size, len(ids), loci, missing, number, beta,
        rp, out.shape[0], cp, out.shape[1], out.ctypes.data_as(_f64p), out.shape[1], threads)
    _check(status, "%s.bed" % path)
    return BedKernel(out, list(row_ids), list(col_ids))


def kernel(x: Any, y: Any, beta: float, kernel: str = "grid") -> float:
    """One kernel value between two genotype vectors of the same length, from
    the per-pair routine of libTesqa itself (five addresses: n, x, y, beta,
    value).  Conversions and errors as for :func:`kernel_matrix`.

    >>> import tesqa
    >>> tesqa.kernel([0, 1, 2], [0, 1, 2], 1.5, "hypercube")
    1.0
    """
    x = np.ascontiguousarray(_array(x, 1, "x"), dtype=np.int32)
    y = np.ascontiguousarray(_array(y, 1, "y"), dtype=np.int32)
    if x.shape != y.shape:
        raise ValueError("x and y must have the same length, got %d and %d"
                         % (x.shape[0], y.shape[0]))
    if x.shape[0] > _INT32_MAX:
        raise ValueError("the routines take at most 2**31 - 1 loci, got %d" % x.shape[0])
    number = _kernel_number(kernel)
    b = ctypes.c_double(_beta(beta))
    routine = _routines()[number]
    n = ctypes.c_int32(x.shape[0])
    value = ctypes.c_double()
    routine(ctypes.byref(n), x.ctypes.data_as(_i32p), y.ctypes.data_as(_i32p),
            ctypes.byref(b), ctypes.byref(value))
    return value.value


# --------------------------------------------------------------------------
# PLINK filesets

def read_plink(prefix: Union[str, "os.PathLike[str]"],
               missing: int = MISSING) -> Tuple[List[Tuple[str, str]], np.ndarray]:
    """Read a PLINK 1 binary fileset ``prefix.bed``, ``.bim``, ``.fam``.

    ``prefix`` may also name one of the three files.  Returns ``(ids,
    genotypes)``: ``ids`` a list of ``(family ID, individual ID)`` pairs from
    the .fam (``str``, see the module's note on non-UTF-8 bytes),
    ``genotypes`` an N x n C-ordered int32 array that :func:`kernel_matrix`
    takes, each code the count of the first allele of the .bim (0, 1 or 2)
    and ``missing`` for a missing genotype.

    The fileset is checked as the program ``tesqa-matrix`` checks it: the
    .fam and .bim plain text (no control bytes but tabs, LF or CRLF line
    ends, no UTF-16/32), at least 6 fields, separated by spaces or tabs, on
    every non-blank line, no (family ID, individual ID) pair twice, at least
    one individual and one locus, the .bed's magic bytes ``6c 1b 01`` and
    its size matching the two counts.  A failed check raises
    :class:`ValueError` naming the file (and the line and column); a missing
    file raises :class:`FileNotFoundError`.

    >>> import tesqa
    >>> ids, g = tesqa.read_plink("data/sample")   # doctest: +SKIP
    >>> ids[0], g.shape                            # doctest: +SKIP
    (('A', 'A01'), (40, 300))
    """
    path = _prefix(prefix)
    missing = _missing(missing)
    ids, loci = _read_fam_bim(path)
    bed = _read_bed(path, len(ids), loci)
    genotypes = np.empty((len(ids), loci), dtype=np.int32)
    status = _engine().tesqa_bed_to_codes(
        bed.ctypes.data_as(_u8p), bed.size, len(ids), loci, missing,
        genotypes.ctypes.data_as(_i32p))
    _check(status, "%s.bed (%d individuals, %d loci)" % (path, len(ids), loci))
    return ids, genotypes


def _prefix(prefix):
    prefix = os.fspath(prefix)
    if isinstance(prefix, bytes):
        prefix = os.fsdecode(prefix)
    if prefix.endswith((".bed", ".bim", ".fam")):
        prefix = prefix[:-4]
    return prefix


# Bytes no text line holds: control bytes other than tab, and a CR that
# does not end a line.
_NOT_TEXT = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\r(?!\n)")
_MAX_LINE = 1 << 20


def _table(path, what, ids=None):
    """Number of non-blank lines of a .fam or .bim, each with at least 6
    fields; with ids, appends the first two fields of each line and refuses
    a pair seen before.  The rules are those of tesqa-matrix's reader: plain
    ASCII or UTF-8 lines (a UTF-8 byte-order mark is skipped), fields
    separated by spaces and tabs, LF or CRLF line ends."""
    with open(path, "rb") as f:
        data = f.read()

    def where(offset):
        line_start = data.rfind(b"\n", 0, offset) + 1
        return "%s: line %d, column %d" % (path, data.count(b"\n", 0, offset) + 1,
                                           offset - line_start + 1)

    if data[:4] in (b"\0\0\xfe\xff", b"\xff\xfe\0\0") or data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        raise ValueError("%s: line 1, column 1: UTF-%d byte-order mark; the file must be ASCII "
                         "or UTF-8 text (convert it with iconv)"
                         % (path, 32 if data[:4] in (b"\0\0\xfe\xff", b"\xff\xfe\0\0") else 16))
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    bad = _NOT_TEXT.search(data)
    if bad:
        c = data[bad.start()]
        raise ValueError("%s: %s" % (where(bad.start()),
                                     "carriage return that does not end a line (CR line endings?)"
                                     if c == 13 else "NUL byte (not a text file?)" if c == 0
                                     else "control byte \\x%02x (not a text file?)" % c))
    count, offset, seen = 0, 0, {}
    for number, line in enumerate(data.split(b"\n"), 1):
        begin, offset = offset, offset + len(line) + 1
        if len(line) > _MAX_LINE:
            raise ValueError("%s: line %d is longer than %d bytes" % (path, number, _MAX_LINE))
        # Only spaces and tabs are left to split at, and the CR of a CRLF.
        fields = line.split()
        if not fields:
            continue
        if len(fields) < 6:
            raise ValueError("%s: %d fields, expected at least 6 (%s)"
                             % (where(begin + len(line.rstrip(b"\r"))), len(fields), what))
        count += 1
        if ids is not None:
            pair = (fields[0], fields[1])
            if pair in seen:
                raise ValueError("%s: line %d: duplicate ID '%s' (also line %d)"
                                 % (path, number, b" ".join(pair).decode("utf-8", "replace"),
                                    seen[pair]))
            seen[pair] = number
            ids.append((fields[0].decode("utf-8", "surrogateescape"),
                        fields[1].decode("utf-8", "surrogateescape")))
    return count


def _read_fam_bim(path):
    fam, bim = path + ".fam", path + ".bim"
    ids = []
    _table(fam, "FID IID father mother sex phenotype", ids)
    loci = _table(bim, "chromosome SNP cM position allele1 allele2")
    if not ids:
        raise ValueError("%s: no individuals" % fam)
    if not loci:
        raise ValueError("%s: no loci" % bim)
    if loci > _INT32_MAX:
        raise ValueError("%s: %d loci, more than the kernels' 32-bit count" % (bim, loci))
    return ids, loci


def _read_bed(path, individuals, loci):
    """The whole .bed as uint8, its magic and size checked against the
    counts from the .fam and .bim."""
    name = path + ".bed"
    bed = np.fromfile(name, dtype=np.uint8)
    if bed.size < 3 or bytes(bed[:3]) != _BED_MAGIC:
        start = ("with fewer than 3 bytes" if bed.size < 3
                 else "with " + " ".join("%02x" % v for v in bed[:3]))
        raise ValueError("%s: not a PLINK 1 SNP-major .bed file (starts %s, expected 6c 1b 01)"
                         % (name, start))
    want = 3 + (individuals + 3) // 4 * loci
    if bed.size != want:
        raise ValueError("%s: %d bytes, but %d individuals (%s.fam) and %d loci (%s.bim) "
                         "need %d%s" % (name, bed.size, individuals, path, loci, path, want,
                                        " (truncated?)" if bed.size < want else ""))
    return bed


def _keep(keep, ids, fam):
    """keep as int64 indices into the .fam's individuals, or None for all."""
    if keep is None:
        return None
    if isinstance(keep, (slice, range)):
        s = _selection(keep, len(ids), "keep")
        return np.arange(s.start, s.stop, s.step, dtype=np.int64)
    if isinstance(keep, (str, bytes)):
        keep = [keep]
    items = keep if isinstance(keep, np.ndarray) else list(keep)
    is_id = (lambda v: isinstance(v, (str, bytes, np.str_, np.bytes_))
             or (isinstance(v, (tuple, list, np.ndarray)) and len(v) == 2
                 and all(isinstance(w, (str, bytes, np.str_, np.bytes_)) for w in v)))
    if len(items) == 0 or not is_id(items[0]):
        return _selection(keep, len(ids), "keep")

    def text(v):
        return v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else str(v)

    by_pair, by_iid = {}, {}
    for i, (fid, iid) in enumerate(ids):
        by_pair[fid, iid] = i  # unique: the .fam reader refuses repeats
        by_iid.setdefault(iid, []).append(i)
    chosen, unknown = [], []
    for v in items:
        if not is_id(v):
            raise TypeError("keep mixes IDs with %r; give all IIDs, all (FID, IID) pairs, "
                            "a boolean mask or integer indices" % (v,))
        if isinstance(v, (str, bytes, np.str_, np.bytes_)):
            found = by_iid.get(text(v), [])
            if len(found) > 1:
                raise ValueError("keep: individual ID %r is in several families in %s; "
                                 "give (FID, IID) pairs" % (text(v), fam))
            if found:
                chosen.append(found[0])
            else:
                unknown.append(text(v))
        else:
            pair = (text(v[0]), text(v[1]))
            if pair in by_pair:
                chosen.append(by_pair[pair])
            else:
                unknown.append(pair)
    if unknown:
        raise ValueError("keep: %d ID%s not in %s: %s%s"
                         % (len(unknown), "" if len(unknown) == 1 else "s", fam,
                            ", ".join(map(repr, unknown[:5])), ", ..." if len(unknown) > 5 else ""))
    return np.array(chosen, dtype=np.int64)
