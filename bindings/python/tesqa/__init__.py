"""Tesqa kernels from Python: whole kernel matrices in one call.

Needs only NumPy and ctypes.  Two shared libraries do the work:

- ``libTesqa.so`` (``Tesqa.dll``), the three per-pair routines, used by
  :func:`kernel`;
- ``libtesqa_matrix.so`` (``tesqa_matrix.dll``), the matrix engine, used by
  :func:`kernel_matrix` and :func:`read_plink`.  Every entry it writes is
  the bit pattern the per-pair routine returns for the same two individuals.

Where the libraries are found, first match wins:

1. ``TESQA_LIBRARY`` / ``TESQA_MATRIX_LIBRARY``: the full path of each file;
2. ``TESQA_LIBRARY_DIR``: a folder, or several separated by ``os.pathsep``
   (``:`` on Linux), searched in order;
3. the folder of this module.

A library that cannot be found or loaded raises :class:`OSError` naming
what was tried.  Nothing is loaded until the first call.

Kernel names (case does not matter):

- ``"grid"`` or ``"snpgrid"``: ``snpgrid_``, codes 0, 1, 2 on the path 0-1-2;
- ``"hypercube"``: ``hypercube_``, two states per locus, one edge;
- ``"hamming"`` or ``"snphamming"``: ``snphamming_``, three mutually
  adjacent states per locus.

Genotypes are an N x n array, one row per individual, one column per locus,
of 32-bit codes (PLINK data: the count of the first allele, 0, 1 or 2, and
-9 for a missing genotype).  Any array-like that holds whole numbers within
the int32 range is accepted and copied into a C-ordered int32 array when it
is not one already (other integer types, bool, whole-valued floats,
Fortran order, strided views, other byte orders).  Everything else is
refused, never reinterpreted: fractions, NaN or infinities
(:class:`ValueError`), values outside the int32 range (:class:`ValueError`),
a number of dimensions other than two (:class:`ValueError`), and
non-numeric, complex or object data and masked arrays with masked entries
(:class:`TypeError`).  Missing genotypes in a float array (NaN) must be
replaced by an integer code first, for example
``g = np.where(np.isnan(g), -9, g)``.  A refusal by the engine itself
raises :class:`ValueError` (invalid argument), :class:`MemoryError` or
:class:`TesqaError` (anything else, such as a broken .bed), with the
engine's own message.

``beta`` is one real number.  Zero, negative, infinite and NaN values are
passed on unchanged: the kernels define their values there.
"""

import ctypes
import numbers
import operator
import os
import sys

import numpy as np

__all__ = ["kernel_matrix", "kernel", "read_plink", "MISSING", "KERNELS", "TesqaError"]

#: The code that :func:`read_plink` gives a missing genotype by default.
MISSING = -9

#: Accepted kernel names and the engine's number for each.
KERNELS = {"hypercube": 0, "grid": 1, "snpgrid": 1, "hamming": 2, "snphamming": 2}
_ROUTINES = ("hypercube_", "snpgrid_", "snphamming_")

# Status codes of the matrix engine.
_EINVAL, _EBED, _ENOMEM = -1, -2, -3


class TesqaError(RuntimeError):
    """The matrix engine refused its input for a reason not covered by
    ValueError (invalid argument) or MemoryError (out of memory)."""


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
            return path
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
                return candidate
            tried.append("%s (%s)" % (candidate, how))
    raise OSError(
        "tesqa: cannot find the %s library; set %s to its path or TESQA_LIBRARY_DIR to "
        "its folder. Tried: %s" % (stem, variable, "; ".join(tried)))


def _load(stem, variable):
    path = _find(stem, variable)
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        raise OSError("tesqa: cannot load %s: %s" % (path, e)) from e


_libraries = {}

_i32p = ctypes.POINTER(ctypes.c_int32)
_f64p = ctypes.POINTER(ctypes.c_double)
_u8p = ctypes.POINTER(ctypes.c_uint8)
_i64 = ctypes.c_int64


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
        lib.tesqa_matrix_codes.argtypes = [
            _i32p, _i64, _i64, ctypes.c_int, ctypes.c_double,
            _i64, _i64, _i64, _i64, _f64p, _i64, ctypes.c_int]
        lib.tesqa_matrix_codes.restype = ctypes.c_int
        lib.tesqa_bed_to_codes.argtypes = [_u8p, _i64, _i64, _i64, ctypes.c_int32, _i32p]
        lib.tesqa_bed_to_codes.restype = ctypes.c_int
        lib.tesqa_matrix_strerror.argtypes = [ctypes.c_int]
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

def _codes(a, ndim, name):
    """a as a C-ordered, aligned, native int32 array of ndim dimensions,
    converted only when no value changes."""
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
    if kind == "b":
        pass
    elif kind in "iu":
        if a.dtype.itemsize >= 4 and a.size and not (a.dtype == np.int32):
            info = np.iinfo(np.int32)
            bad = (a < info.min) | (a > info.max)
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
        bad = (a < -2.0 ** 31) | (a > 2.0 ** 31 - 1)
        if bad.any():
            raise ValueError("%s is outside the int32 range at %s" % (name, _where(bad)))
    else:
        raise TypeError("%s must hold integer genotype codes, got dtype %s" % (name, a.dtype))
    return np.require(a.astype(np.int32, copy=False), requirements=["C", "A"])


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


def _range(r, count, name):
    """(begin, end) of a block of individuals given as None, a slice with
    step 1 (negative bounds count from the end, as in indexing), a range or
    a (begin, end) pair with 0 <= begin <= end <= count."""
    if r is None:
        return 0, count
    if isinstance(r, (slice, range)):
        if r.step not in (None, 1):
            raise ValueError("%s must be contiguous (step 1), got step %r" % (name, r.step))
        begin, end, _ = slice(r.start, r.stop).indices(count)
        return begin, max(begin, end)
    try:
        begin, end = (_index(v) for v in r)
    except (TypeError, ValueError):
        raise TypeError("%s must be None, a slice, a range or a (begin, end) pair of "
                        "integers, got %r" % (name, r)) from None
    if not 0 <= begin <= end <= count:
        raise ValueError("%s = (%d, %d) is not within 0 <= begin <= end <= %d"
                         % (name, begin, end, count))
    return begin, end


def _index(v):
    """v as a Python int if it is an integer (bool is not)."""
    if isinstance(v, (bool, np.bool_)):
        raise TypeError("expected an integer, got %r" % (v,))
    return operator.index(v)


def _threads(threads):
    if threads is None:
        return 0
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError("threads must be None or a positive integer, got %r" % (threads,))
    if threads < 1 or threads > 2 ** 31 - 1:
        raise ValueError("threads must be None (all cores) or a positive integer, got %d"
                         % threads)
    return int(threads)


# --------------------------------------------------------------------------
# The three calls

def kernel_matrix(genotypes, beta, kernel="grid", threads=None, rows=None, cols=None):
    """Kernel matrix of the individuals in ``genotypes`` (N x n, one row per
    individual), as an ndarray of float64.

    ``kernel`` is one of the names in :data:`KERNELS`; ``threads`` None uses
    every core, a positive integer at most that many (the values do not
    depend on it).  ``rows`` and ``cols`` select a block of individuals:
    None for all, a slice or range with step 1 (``slice(100, 200)``,
    ``range(100, 200)``; negative bounds count from the end), or a
    ``(begin, end)`` pair meaning ``begin <= i < end``.  The result has
    shape ``(rows, cols)`` and entry ``[a, b]`` is the kernel between
    individuals ``row_begin + a`` and ``col_begin + b``, bit for bit what
    :func:`kernel` gives for them.
    """
    g = _codes(genotypes, 2, "genotypes")
    beta = _beta(beta)
    number = _kernel_number(kernel)
    threads = _threads(threads)
    individuals, loci = g.shape
    r0, r1 = _range(rows, individuals, "rows")
    c0, c1 = _range(cols, individuals, "cols")
    out = np.empty((r1 - r0, c1 - c0), dtype=np.float64)
    if out.size == 0:
        return out
    status = _engine().tesqa_matrix_codes(
        g.ctypes.data_as(_i32p), individuals, loci, number, beta,
        r0, r1, c0, c1, out.ctypes.data_as(_f64p), c1 - c0, threads)
    _check(status, "kernel_matrix")
    return out


def kernel(x, y, beta, kernel="grid"):
    """One kernel value between two genotype vectors of the same length, from
    the per-pair routine of libTesqa itself (five addresses: n, x, y, beta,
    value).  Conversions and errors as for :func:`kernel_matrix`."""
    x = _codes(x, 1, "x")
    y = _codes(y, 1, "y")
    if x.shape != y.shape:
        raise ValueError("x and y must have the same length, got %d and %d"
                         % (x.shape[0], y.shape[0]))
    if x.shape[0] > 2 ** 31 - 1:
        raise ValueError("the routines take at most 2**31 - 1 loci, got %d" % x.shape[0])
    number = _kernel_number(kernel)
    b = ctypes.c_double(_beta(beta))
    routine = _routines()[number]
    n = ctypes.c_int32(x.shape[0])
    value = ctypes.c_double()
    routine(ctypes.byref(n), x.ctypes.data_as(_i32p), y.ctypes.data_as(_i32p),
            ctypes.byref(b), ctypes.byref(value))
    return value.value


def read_plink(prefix, missing=MISSING):
    """Read a PLINK 1 binary fileset ``prefix.bed``, ``.bim``, ``.fam``.

    ``prefix`` may also name one of the three files.  Returns ``(ids,
    genotypes)``: ``ids`` a list of ``(family ID, individual ID)`` pairs from
    the .fam, ``genotypes`` an N x n C-ordered int32 array that
    :func:`kernel_matrix` takes, each code the count of the first allele of
    the .bim (0, 1 or 2) and ``missing`` for a missing genotype.  The .bed is
    decoded by the matrix engine; a .bed of the wrong size or with the wrong
    magic bytes raises :class:`TesqaError` naming the file.
    """
    prefix = os.fspath(prefix)
    if prefix.endswith((".bed", ".bim", ".fam")):
        prefix = prefix[:-4]
    missing = _index(missing)
    if not -2 ** 31 <= missing < 2 ** 31:
        raise ValueError("missing must fit in int32, got %d" % missing)
    ids = []
    with open(prefix + ".fam") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) < 2:
                raise ValueError("%s.fam:%d: expected family and individual ID"
                                 % (prefix, number))
            ids.append((fields[0], fields[1]))
    with open(prefix + ".bim") as f:
        loci = sum(1 for line in f if line.strip())
    bed = np.fromfile(prefix + ".bed", dtype=np.uint8)
    genotypes = np.empty((len(ids), loci), dtype=np.int32)
    status = _engine().tesqa_bed_to_codes(
        bed.ctypes.data_as(_u8p), bed.size, len(ids), loci, missing,
        genotypes.ctypes.data_as(_i32p))
    _check(status, "%s.bed (%d individuals, %d loci)" % (prefix, len(ids), loci))
    return ids, genotypes
