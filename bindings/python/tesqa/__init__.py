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
other byte orders, reversed views).  A missing genotype is NaN in a float
array, a masked entry of a masked array, or the code ``missing_code``
(-9 by default).  Everything else is refused, never reinterpreted:
fractions or infinities (:class:`ValueError`), values outside the int32
range (:class:`ValueError`), a number of dimensions other than two
(:class:`ValueError`), and non-numeric, complex or object data
(:class:`TypeError`).

Missing genotypes are imputed by default (``missing="impute"``): each one
becomes its locus's most frequent called genotype, so that every entry is
the routine's value for complete genotypes and the matrix is positive
semidefinite, as the models that use a kernel (GBLUP, REML, kernel ridge)
need.  ``missing="code"`` passes them to the routines as ``missing_code``
instead; a missing code against anything is no step of the grid kernel's
path at all, so that matrix can be indefinite, and a :class:`TesqaWarning`
says so.

``beta`` is one real number, or for the matrix calls a sequence of them
(one count of the genotypes, a matrix per beta).  Zero, negative, infinite
and NaN values are passed on unchanged: the kernels define their values
there.  Entries depend on beta only through per-pair counts, which
:func:`kernel_counts` returns and :func:`kernel_values` turns into any
beta's matrix; :func:`summarize` and :func:`beta_range` tell a beta that
makes almost every entry 0 or 1, which the matrix calls warn about.

GCTA's and PLINK 2's matrix files are read and written by :func:`read_grm`,
:func:`read_rel`, :func:`read_matrix_text` and their ``write_``
counterparts; :mod:`tesqa.dask` computes a matrix beyond one machine's
memory as a lazy Dask array.

Individual and family IDs from a .fam are ``str``, decoded as UTF-8 with
``errors="surrogateescape"``: bytes that are not UTF-8 never raise, and
``s.encode("utf-8", "surrogateescape")`` gives back the file's own bytes.
"""

import ctypes
import math
import numbers
import operator
import os
import re
import sys
import warnings
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["kernel_matrix", "kernel_matrix_bed", "kernel_counts", "kernel_counts_bed",
           "kernel_values", "modes", "modes_bed", "summarize", "beta_range", "kernel",
           "read_plink", "select_beta", "predict", "read_grm", "write_grm", "read_rel",
           "write_rel", "read_matrix_text", "write_matrix_text", "BedKernel", "BedCounts",
           "Summary", "Grm", "Rel", "MISSING", "KERNELS", "MAX_THREADS", "TesqaError",
           "TesqaWarning"]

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
        f64, i32, u32p = ctypes.c_double, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32)
        codes_pair = [_i32p, _i64, _i64, _i64, _i32p, _i64, _i64, _i64, _i64]
        bed_head = [_u8p, _i64, _i64, _i64]
        signatures = {
            "tesqa_matrix_codes_cross": codes_pair + [_int, f64, _f64p, _i64, _int],
            "tesqa_matrix_codes_cross_imputed": codes_pair + [i32, _u8p, _int, f64, _f64p, _i64,
                                                              _int],
            "tesqa_matrix_bed_select": bed_head + [i32, _int, f64, _i64p, _i64, _i64p, _i64,
                                                   _f64p, _i64, _int],
            "tesqa_matrix_bed_imputed": bed_head + [_u8p, _int, f64, _i64p, _i64, _i64p, _i64,
                                                    _f64p, _i64, _int],
            "tesqa_matrix_codes_many": codes_pair + [i32, _u8p, _int, _f64p, _int,
                                                     ctypes.POINTER(_f64p), _i64, u32p, _i64,
                                                     _int],
            "tesqa_matrix_bed_many": bed_head + [i32, _u8p, _int, _f64p, _int, _i64p, _i64,
                                                 _i64p, _i64, ctypes.POINTER(_f64p), _i64, u32p,
                                                 _i64, _int],
            "tesqa_codes_modes": [_i32p, _i64, _i64, _i64, _i64, i32, _u8p, _int],
            "tesqa_bed_modes": bed_head + [_i64p, _i64, _u8p, _int],
            "tesqa_matrix_values": [_int, f64, u32p, _i64, _f64p],
            "tesqa_matrix_summarize": [_f64p, _i64, _i64, _i64, _int,
                                       ctypes.POINTER(_Summary)],
            "tesqa_bed_to_codes": bed_head + [i32, _i32p],
        }
        for name, argtypes in signatures.items():
            fn = getattr(lib, name)
            fn.argtypes = argtypes
            fn.restype = _int
        lib.tesqa_matrix_strerror.argtypes = [_int]
        lib.tesqa_matrix_strerror.restype = ctypes.c_char_p
        _libraries["tesqa_matrix"] = lib
    return lib


class _Summary(ctypes.Structure):
    _fields_ = [("entries", ctypes.c_int64), ("zeros", ctypes.c_int64),
                ("subnormals", ctypes.c_int64), ("ones", ctypes.c_int64),
                ("nans", ctypes.c_int64), ("min", ctypes.c_double), ("max", ctypes.c_double)]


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

def _array(a, ndim, name, missing_code=None):
    """a as an ndarray of ndim dimensions whose values all fit int32 exactly;
    not converted yet, so that only what is used gets converted.  With a
    missing_code, NaN and masked entries are missing genotypes and come back
    as that code (in an int32 copy); without one they are refused."""
    if np.ma.is_masked(a):
        if missing_code is None:
            raise TypeError("%s is a masked array with masked entries; fill them with an "
                            "integer code first (for example %d)" % (name, MISSING))
        mask = np.ma.getmaskarray(a)
        # What lies under the mask may be anything: it is never read.
        data = np.where(mask, 0, np.ma.getdata(a))
        out = np.array(_array(data, ndim, name, missing_code), dtype=np.int32)
        out[mask] = missing_code
        return out
    if isinstance(a, np.ma.MaskedArray):
        a = np.ma.getdata(a)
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
        nan = np.isnan(a)
        has_nan = bool(nan.any())
        if has_nan and missing_code is None:
            raise ValueError("%s is not finite at %s; code missing genotypes as an integer "
                             "(for example %d)" % (name, _where(nan), MISSING))
        bad = np.isinf(a)
        if bad.any():
            raise ValueError("%s is not finite at %s; a missing genotype is NaN"
                             % (name, _where(bad)))
        bad = (a != np.round(a)) & ~nan
        if bad.any():
            raise ValueError("%s is not a whole number at %s" % (name, _where(bad)))
        # Both bounds are powers of two, exact in every float type; 2**31 - 1
        # is not (float32 rounds it up to 2**31, which would then pass).
        bad = (a < -2.0 ** 31) | (a >= 2.0 ** 31)
        if bad.any():
            raise ValueError("%s is outside the int32 range at %s" % (name, _where(bad)))
        if has_nan:
            return _nan_to_code(a, missing_code)
    else:
        raise TypeError("%s must hold integer genotype codes, got dtype %s" % (name, a.dtype))
    return a


def _nan_to_code(a, code):
    out = np.empty(a.shape, dtype=np.int32)
    np.copyto(out, a, casting="unsafe", where=~np.isnan(a))
    out[np.isnan(a)] = code
    return out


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


def _policy(missing, missing_code):
    """("impute" or "code", the int32 code that marks a missing genotype)."""
    if isinstance(missing, str):
        if missing not in ("impute", "code"):
            raise ValueError("missing must be 'impute' or 'code', got %r" % (missing,))
        return missing, _missing(missing_code)
    if missing is None or isinstance(missing, (bool, np.bool_)):
        raise TypeError("missing must be 'impute' or 'code', got %r" % (missing,))
    # An integer: the older spelling of missing="code", missing_code=that.
    return "code", _missing(missing)


def _betas(beta):
    """(list of floats, whether beta was a sequence)."""
    if isinstance(beta, (list, tuple, range)) or (isinstance(beta, np.ndarray) and beta.ndim):
        if isinstance(beta, np.ndarray) and beta.ndim != 1:
            raise TypeError("beta must be one real number or a one-dimensional sequence of them, "
                            "got shape %s" % (beta.shape,))
        values = []
        for b in beta:
            try:
                values.append(_beta(b))
            except TypeError:
                raise TypeError("beta must be one real number or a sequence of them, got %r "
                                "in it" % (b,)) from None
        if not values:
            raise ValueError("beta is an empty sequence")
        if len(values) > _INT32_MAX:
            raise ValueError("too many betas")
        return values, True
    return [_beta(beta)], False


def _classes(number):
    return 3 if number == KERNELS["grid"] else 1


def _modes_given(modes, loci):
    m = np.asarray(modes)
    if m.shape != (loci,):
        raise ValueError("modes must hold one code per locus (%d), got shape %s"
                         % (loci, m.shape))
    if m.size and (m.dtype.kind not in "iub" or m.min() < 0 or m.max() > 2):
        raise ValueError("modes must be the codes 0, 1 or 2, one per locus")
    return np.ascontiguousarray(m, dtype=np.uint8)


def _imputation(policy, modes, loci, compute):
    """The modes to impute with, or None to pass missing calls as their code."""
    if policy == "code":
        if modes is not None:
            raise ValueError("modes are for missing='impute'; with missing='code' nothing is "
                             "imputed")
        return None
    return compute() if modes is None else _modes_given(modes, loci)


def _codes_modes(a, b, code, threads):
    """Modes over every individual of a and b (b may be a)."""
    loci = a.shape[1]
    out = np.zeros(loci, dtype=np.uint8)
    x = a if b is a else np.concatenate([np.asarray(a, dtype=np.int32),
                                         np.asarray(b, dtype=np.int32)])
    x = x if _in_place(x) else x.astype(np.int32)
    if x.shape[0] and loci:
        status = _engine().tesqa_codes_modes(x.ctypes.data_as(_i32p), x.shape[0],
                                             x.strides[0] // 4, x.strides[1] // 4, loci, code,
                                             out.ctypes.data_as(_u8p), threads)
        _check(status, "modes")
    return out


def _bed_modes(bed, individuals, loci, among, threads):
    out = np.zeros(loci, dtype=np.uint8)
    if among is not None and among.shape[0] == 0:
        return out
    status = _engine().tesqa_bed_modes(
        bed.ctypes.data_as(_u8p), bed.size, individuals, loci,
        None if among is None else among.ctypes.data_as(_i64p),
        0 if among is None else among.shape[0], out.ctypes.data_as(_u8p), threads)
    _check(status, "modes")
    return out


def _result(shape, number, betas, many, counts):
    """The array an engine call fills: counts (rows, cols, classes), a stack
    of matrices for many betas, or one matrix."""
    if counts:
        return np.zeros(shape + (_classes(number),), dtype=np.uint32)
    return np.empty(((len(betas),) if many else ()) + shape, dtype=np.float64)


def _many_tail(out, betas, counts):
    """The arguments of tesqa_matrix_*_many from nbetas on, and the betas
    array they point into (kept alive by the caller)."""
    b = np.array([] if counts else betas, dtype=np.float64)
    cols = out.shape[1] if counts else out.shape[-1]
    pointers = None if counts else (_f64p * out.shape[0])(
        *[out[k].ctypes.data_as(_f64p) for k in range(out.shape[0])])
    tail = (b.ctypes.data_as(_f64p), b.size)
    if counts:
        return b, tail, (None, cols, out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint32)),
                         cols * out.shape[2])
    return b, tail, (pointers, cols, None, 0)


def _codes_run(x, y, loci, code, modes, number, betas, many, threads, counts=False):
    """The engine over int32 operands x and y (y may be x): the matrix, the
    stack of matrices for many betas, or the counts."""
    rows, cols = x.shape[0], y.shape[0]
    out = _result((rows, cols), number, betas, many, counts)
    if rows == 0 or cols == 0:
        return out
    # Strides in codes; a locus count of zero leaves them unused.
    pair = (x.ctypes.data_as(_i32p), rows, x.strides[0] // 4, x.strides[1] // 4,
            y.ctypes.data_as(_i32p), cols, y.strides[0] // 4, y.strides[1] // 4, loci)
    mp = None if modes is None else modes.ctypes.data_as(_u8p)
    engine = _engine()
    if counts or many:
        b, tail, outputs = _many_tail(out, betas, counts)
        status = engine.tesqa_matrix_codes_many(*pair, code, mp, number, *tail, *outputs,
                                                threads)
    elif modes is None:
        status = engine.tesqa_matrix_codes_cross(*pair, number, betas[0],
                                                 out.ctypes.data_as(_f64p), cols, threads)
    else:
        status = engine.tesqa_matrix_codes_cross_imputed(*pair, code, mp, number, betas[0],
                                                         out.ctypes.data_as(_f64p), cols,
                                                         threads)
    _check(status, "kernel_matrix")
    return out


def _bed_run(bed, individuals, loci, code, modes, number, betas, many, ri, ci, shape, threads,
             what, counts=False):
    """As _codes_run from a .bed in memory, rows ri and columns ci (index
    arrays, or None for everyone; the same object for a symmetric matrix)."""
    rows, cols = shape
    out = _result(shape, number, betas, many, counts)
    if rows == 0 or cols == 0:
        return out
    # The same list for rows and columns lets the engine mirror the matrix.
    rp = None if ri is None else ri.ctypes.data_as(_i64p)
    cp = rp if ci is ri else None if ci is None else ci.ctypes.data_as(_i64p)
    head = (bed.ctypes.data_as(_u8p), bed.size, individuals, loci)
    chosen = (rp, rows, cp, cols)
    mp = None if modes is None else modes.ctypes.data_as(_u8p)
    engine = _engine()
    if counts or many:
        b, tail, outputs = _many_tail(out, betas, counts)
        status = engine.tesqa_matrix_bed_many(*head, code, mp, number, *tail, *chosen, *outputs,
                                              threads)
    elif modes is None:
        status = engine.tesqa_matrix_bed_select(*head, code, number, betas[0], *chosen,
                                                out.ctypes.data_as(_f64p), cols, threads)
    else:
        status = engine.tesqa_matrix_bed_imputed(*head, mp, number, betas[0], *chosen,
                                                 out.ctypes.data_as(_f64p), cols, threads)
    _check(status, what)
    return out


def _codes_setup(genotypes, other, rows, cols, missing, missing_code, modes, threads):
    """Everything kernel_matrix and kernel_counts share: (x, y, loci, code,
    modes or None, symmetric, share of missing calls or None, threads)."""
    policy, code = _policy(missing, missing_code)
    a = _array(genotypes, 2, "genotypes", code)
    b = a if other is None or other is genotypes else _array(other, 2, "other", code)
    if a.shape[1] != b.shape[1]:
        raise ValueError("genotypes and other must have the same loci, got %d and %d columns"
                         % (a.shape[1], b.shape[1]))
    loci = a.shape[1]
    if loci > _INT32_MAX:
        raise ValueError("the routines take at most 2**31 - 1 loci, got %d" % loci)
    threads = _threads(threads)
    r = _selection(rows, a.shape[0], "rows")
    c = _selection(cols, b.shape[0], "cols")
    x = _operand(a, r)
    symmetric = b is a and _same(r, c)
    y = x if symmetric else _operand(b, c)
    m = _imputation(policy, modes, loci, lambda: _codes_modes(a, b, code, threads))
    share = None
    if policy == "code" and x.size:
        missing_calls = np.count_nonzero(x == code)
        size = x.size
        if y is not x:
            missing_calls += np.count_nonzero(y == code)
            size += y.size
        share = missing_calls / size
    return x, y, loci, code, m, symmetric, share, threads


class TesqaWarning(UserWarning):
    """A matrix that is computed as asked but may not be what is wanted: an
    indefinite grid kernel from coded missing calls, or a beta that makes
    almost every entry 0 or 1."""


_SAMPLE = 128


def _spread(count):
    """At most _SAMPLE positions spread evenly over range(count)."""
    return np.unique(np.linspace(0, count - 1, min(count, _SAMPLE)).round().astype(np.int64))


def _report_missing(share, number, stacklevel):
    if share and number == KERNELS["grid"]:
        warnings.warn("tesqa: grid kernel with missing='code': %.3g%% of the genotypes used are "
                      "missing calls, so the matrix need not be positive semidefinite; "
                      "missing='impute' gives a valid kernel" % (100 * share),
                      TesqaWarning, stacklevel=stacklevel + 1)


def _report(out, betas, number, symmetric, share, sample_counts):
    """The warnings about a finished matrix (or stack of them)."""
    _report_missing(share, number, stacklevel=3)
    stack = out if out.ndim == 3 else out[None]
    useless = []
    for beta, m in zip(betas, stack):
        s = summarize(m, symmetric=symmetric)
        if s.entries and s.zeros + s.subnormals + s.ones >= 0.99 * s.entries:
            useless.append("%.6g" % beta)
    if not useless:
        return
    where = "off-diagonal " if symmetric else ""
    counts = sample_counts()
    found = beta_range(_name(number), counts, symmetric=symmetric)
    if found is None:
        hint = "no beta gives an %smedian within [0.01, 0.99] for these genotypes" % where
    else:
        hint = ("the %smedian lies within [0.01, 0.99] for beta from about %.3g to %.3g for "
                "these genotypes" % (where, found[0], found[1]))
    warnings.warn("tesqa: beta %s: at least 99%% of the %sentries are exactly 0 (or subnormal) "
                  "or exactly 1, a kernel that tells the individuals apart hardly at all; %s"
                  % (", ".join(useless), where, hint), TesqaWarning, stacklevel=3)


def _name(number):
    return {0: "hypercube", 1: "grid", 2: "hamming"}[number]


# --------------------------------------------------------------------------
# Kernel matrices

_MISSING_DOC = """
    Missing genotypes are NaN (in a float array), masked entries (in a
    masked array) and codes equal to ``missing_code`` (default -9, as
    :func:`read_plink` gives them).  ``missing="impute"`` (the default)
    replaces each by the most frequent called genotype (0, 1 or 2; ties to
    the smaller code) of its locus among every individual of ``genotypes``
    and ``other`` together, whatever ``rows`` and ``cols`` choose, so that
    ``kernel_matrix(A, other=B)`` is the corresponding block of
    ``kernel_matrix(np.vstack([A, B]))`` and the blocks of one data set fit
    together.  A locus without any call is then the same in everyone and
    counts for nothing.  Every entry is the routine's value for the imputed
    codes, and the matrix is positive semidefinite.  ``modes`` (one code per
    locus, for example ``tesqa.modes(train)``) imputes with given modes
    instead, so that a training kernel and a later test kernel share them.
    ``missing="code"`` passes missing genotypes to the routines as
    ``missing_code`` itself (the exact values of those codes); with the
    grid kernel that matrix need not be positive semidefinite, and a
    :class:`TesqaWarning` says so with the share of missing calls.
"""


def kernel_matrix(genotypes: Any, beta: Union[float, Sequence[float]], kernel: str = "grid",
                  other: Any = None, rows: Selection = None, cols: Selection = None,
                  missing: str = "impute", missing_code: int = MISSING, modes: Any = None,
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
    what :func:`kernel` gives for row ``a``'s and column ``b``'s individuals
    (after imputation, below).  When rows and columns name the same
    individuals of the same array, each pair is computed once and mirrored.

    ``beta`` is one real number, or a sequence of them: the result is then
    ``(len(beta), rows, cols)``, counted once, each slice bit for bit the
    matrix of that beta alone.
    %s
    ``threads`` None uses every core, an integer from 1 to
    :data:`MAX_THREADS` at most that many; the values do not depend on it.

    A :class:`TesqaWarning` also tells when at least 99%% of the
    (off-diagonal) entries are 0 or 1, with the range of beta that would
    spread them (see :func:`beta_range`).

    >>> import numpy as np, tesqa
    >>> g = np.random.default_rng(1).integers(0, 3, size=(10, 50))
    >>> tesqa.kernel_matrix(g, 2.0, "hamming").shape
    (10, 10)
    >>> K = tesqa.kernel_matrix(g, 2.0, rows=[3, 9], cols=slice(0, 5))
    >>> K.shape, K[1, 4] == tesqa.kernel(g[9], g[4], 2.0)
    ((2, 5), True)
    >>> tesqa.kernel_matrix(g[:8], 2.0, other=g[8:]).shape   # train x test
    (8, 2)
    >>> tesqa.kernel_matrix(g, [1.0, 2.0, 4.0]).shape
    (3, 10, 10)

    Raises :class:`ValueError` or :class:`TypeError` for genotypes, beta,
    kernel or threads as described in the module's documentation,
    :class:`IndexError` for indices out of bounds, and
    :class:`MemoryError` when the engine runs out of memory.
    """
    x, y, loci, code, m, symmetric, share, threads = _codes_setup(
        genotypes, other, rows, cols, missing, missing_code, modes, threads)
    betas, many = _betas(beta)
    number = _kernel_number(kernel)
    out = _codes_run(x, y, loci, code, m, number, betas, many, threads)

    def sample_counts():
        r = _spread(x.shape[0])
        xs = x[r]
        ys = xs if symmetric else y[_spread(y.shape[0])]
        return _codes_run(xs, ys, loci, code, m, number, (), False, threads, counts=True)

    if out.size:
        _report(out, betas, number, symmetric, share, sample_counts)
    return out


kernel_matrix.__doc__ = kernel_matrix.__doc__ % _MISSING_DOC


def kernel_counts(genotypes: Any, kernel: str = "grid", other: Any = None,
                  rows: Selection = None, cols: Selection = None, missing: str = "impute",
                  missing_code: int = MISSING, modes: Any = None,
                  threads: Optional[int] = None) -> np.ndarray:
    """The per-pair counts that every beta's kernel matrix is made of, as a
    C-ordered uint32 array ``(rows, cols, classes)``: for ``"hypercube"``
    and ``"hamming"`` one class, the number d of loci where the two differ;
    for ``"grid"`` three, (s1, m, s2): loci one step apart, heterozygote
    pairs, loci two steps apart.  Arguments as for :func:`kernel_matrix`.

    Counts are additive over loci: those of disjoint sets of loci (for
    example chromosomes counted on different machines, each with the same
    individuals, imputation modes being per locus) add up to those of all
    of them, and :func:`kernel_values` turns them into any beta's matrix,
    bit for bit that of :func:`kernel_matrix`.
    """
    x, y, loci, code, m, _, _, threads = _codes_setup(
        genotypes, other, rows, cols, missing, missing_code, modes, threads)
    number = _kernel_number(kernel)
    return _codes_run(x, y, loci, code, m, number, (), False, threads, counts=True)


def _counts_array(counts, classes):
    c = np.asarray(counts)
    if c.ndim == 0 or c.shape[-1] != classes:
        raise ValueError("counts must end in an axis of %d class%s for this kernel, got shape %s"
                         % (classes, "" if classes == 1 else "es", c.shape))
    if c.dtype.kind not in "iu":
        raise TypeError("counts must be integers (uint32), got dtype %s" % c.dtype)
    if c.size and (c.min() < 0 or c.max() > 2 ** 32 - 1):
        raise ValueError("counts must fit uint32")
    return np.ascontiguousarray(c, dtype=np.uint32)


def _values(number, beta, c, out):
    status = _engine().tesqa_matrix_values(
        number, beta, c.ctypes.data_as(ctypes.POINTER(ctypes.c_uint32)),
        c.size // _classes(number), out.ctypes.data_as(_f64p))
    _check(status, "kernel_values")


def kernel_values(kernel: str, beta: Union[float, Sequence[float]], counts: Any) -> np.ndarray:
    """The kernel values of ``beta`` from counts as :func:`kernel_counts`
    returns them (or sums of them): float64 of the counts' shape without
    its last axis, bit for bit the entries :func:`kernel_matrix` gives for
    the same pairs; for a sequence of betas a leading axis of them.
    Integer counts of any type are taken if they fit uint32.

    >>> import numpy as np, tesqa
    >>> g = np.random.default_rng(1).integers(0, 3, size=(6, 40))
    >>> c = tesqa.kernel_counts(g[:, :25]) + tesqa.kernel_counts(g[:, 25:])
    >>> bool((tesqa.kernel_values("grid", 2.0, c) == tesqa.kernel_matrix(g, 2.0)).all())
    True
    """
    number = _kernel_number(kernel)
    betas, many = _betas(beta)
    c = _counts_array(counts, _classes(number))
    out = np.empty((len(betas),) + c.shape[:-1], dtype=np.float64)
    if c.size:
        for k, b in enumerate(betas):
            _values(number, b, c, out[k])
    return out if many else out[0]


def modes(genotypes: Any, other: Any = None, missing_code: int = MISSING,
          threads: Optional[int] = None) -> np.ndarray:
    """The imputation modes :func:`kernel_matrix` uses by default: for each
    locus the most frequent called genotype (0, 1 or 2, ties to the smaller
    code, 0 where nobody has a call) among every individual of
    ``genotypes`` and ``other``, as a uint8 array of n.  Missing genotypes
    as for :func:`kernel_matrix`."""
    code = _missing(missing_code)
    a = _array(genotypes, 2, "genotypes", code)
    b = a if other is None or other is genotypes else _array(other, 2, "other", code)
    if a.shape[1] != b.shape[1]:
        raise ValueError("genotypes and other must have the same loci, got %d and %d columns"
                         % (a.shape[1], b.shape[1]))
    return _codes_modes(a, b, code, _threads(threads))


class Summary(NamedTuple):
    """What :func:`summarize` returns."""
    entries: int
    zeros: int
    subnormals: int
    ones: int
    nans: int
    min: float
    max: float


def summarize(matrix: Any, symmetric: Optional[bool] = None) -> Summary:
    """What a kernel matrix holds, to tell a useless one (beta far too small
    gives off-diagonal entries 0, far too large gives 1): over the
    off-diagonal entries of a symmetric matrix (``i < j``), or over every
    entry of another one, their number, how many are exactly 0, subnormal,
    exactly 1 and NaN, and their smallest and largest value (NaN when there
    is none).  ``symmetric`` None decides by the matrix: square and equal
    to its transpose.  A stack of matrices (3 dimensions) gives a list."""
    m = np.asarray(matrix)
    if m.ndim == 3:
        return [summarize(k, symmetric) for k in m]
    if m.ndim != 2:
        raise ValueError("matrix must be 2-dimensional, got shape %s" % (m.shape,))
    if m.dtype != np.float64 or not m.dtype.isnative:
        if m.dtype.kind not in "fiub":
            raise TypeError("matrix must be real, got dtype %s" % m.dtype)
        m = m.astype(np.float64)
    if symmetric is None:
        symmetric = m.shape[0] == m.shape[1] and bool(np.array_equal(m, m.T, equal_nan=True))
    elif symmetric and m.shape[0] != m.shape[1]:
        raise ValueError("a symmetric matrix is square, got shape %s" % (m.shape,))
    if m.size == 0:
        return Summary(0, 0, 0, 0, 0, math.nan, math.nan)
    # Rows one after the other at a whole number of doubles, as the engine
    # reads them; anything else (broadcast or reversed rows) is copied.
    if not (m.flags.aligned and (m.strides[1] == 8 or m.shape[1] == 1)
            and (m.shape[0] == 1 or (m.strides[0] % 8 == 0 and m.strides[0] >= 8 * m.shape[1]))):
        m = np.ascontiguousarray(m)
    # NumPy gives a length-1 axis any stride.
    stride = m.strides[0] // 8 if m.shape[0] > 1 else m.shape[1]
    s = _Summary()
    status = _engine().tesqa_matrix_summarize(m.ctypes.data_as(_f64p), m.shape[0], m.shape[1],
                                              stride, int(bool(symmetric)), ctypes.byref(s))
    _check(status, "summarize")
    return Summary(s.entries, s.zeros, s.subnormals, s.ones, s.nans, s.min, s.max)


def beta_range(kernel: str, counts: Any, low: float = 0.01, high: float = 0.99,
               symmetric: Optional[bool] = None) -> Optional[Tuple[float, float]]:
    """The range ``(smallest, largest)`` of positive beta for which the
    median of the kernel's values over the pairs of ``counts`` (from
    :func:`kernel_counts`) lies within ``[low, high]``, or None when no
    beta does (for example when every pair is identical).  Every value
    grows with beta, and so does their median; the edges are found to
    about 1e-9 relative, searched from 1e-8 to 1e8.  ``symmetric`` (None: counts square and equal to
    their transpose) takes the pairs ``i < j`` only."""
    number = _kernel_number(kernel)
    classes = _classes(number)
    c = _counts_array(counts, classes)
    if symmetric is None:
        symmetric = (c.ndim == 3 and c.shape[0] == c.shape[1]
                     and bool(np.array_equal(c, c.transpose(1, 0, 2))))
    if symmetric:
        if c.ndim != 3 or c.shape[0] != c.shape[1]:
            raise ValueError("symmetric counts are (N, N, classes), got shape %s" % (c.shape,))
        pairs = np.ascontiguousarray(c[np.triu_indices(c.shape[0], 1)])
    else:
        pairs = c.reshape(-1, classes)
    if pairs.shape[0] == 0:
        return None
    values = np.empty(pairs.shape[0], dtype=np.float64)

    def median(beta):
        _values(number, beta, pairs, values)
        return float(np.median(values))

    grid = np.logspace(-8, 8, 161)  # ten steps a decade
    medians = np.array([median(b) for b in grid])
    first = np.flatnonzero(medians >= low)
    last = np.flatnonzero(medians <= high)
    if not first.size or not last.size or first[0] > last[-1]:
        return None

    def edge(inside, outside, is_inside):
        for _ in range(60):  # bisection in log(beta)
            middle = math.sqrt(inside * outside)
            if middle in (inside, outside):
                break
            if is_inside(median(middle)):
                inside = middle
            else:
                outside = middle
        return inside

    lo, hi = grid[first[0]], grid[last[-1]]
    if first[0] > 0:
        lo = edge(lo, grid[first[0] - 1], lambda v: v >= low)
    if last[-1] + 1 < grid.size:
        hi = edge(hi, grid[last[-1] + 1], lambda v: v <= high)
    return float(lo), float(hi)


class BedCounts(NamedTuple):
    """What :func:`kernel_counts_bed` returns."""
    counts: np.ndarray
    row_ids: List[Tuple[str, str]]
    col_ids: List[Tuple[str, str]]


class _Fileset(NamedTuple):
    path: str
    ids: List[Tuple[str, str]]
    loci: int
    bed: np.ndarray
    ri: Optional[np.ndarray]
    ci: Optional[np.ndarray]
    row_ids: List[Tuple[str, str]]
    col_ids: List[Tuple[str, str]]
    code: int
    modes: Optional[np.ndarray]
    share: Optional[float]
    threads: int


def _bed_setup(prefix, keep, rows, cols, missing, missing_code, modes, threads):
    path = _prefix(prefix)
    policy, code = _policy(missing, missing_code)
    threads = _threads(threads)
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
    row_ids = list(ids) if ri is None else [ids[i] for i in ri]
    col_ids = list(ids) if ci is None else [ids[i] for i in ci]
    m = _imputation(policy, modes, loci, lambda: _bed_modes(bed, len(ids), loci, None, threads))
    share = None
    if policy == "code" and row_ids and col_ids:
        used = None if ri is None or ci is None else np.unique(np.concatenate([ri, ci]))
        share = _bed_missing_share(bed, len(ids), loci, used)
    return _Fileset(path, ids, loci, bed, ri, ci, row_ids, col_ids, code, m, share, threads)


# How many of a .bed byte's four genotypes are the missing call 01.
_MISSING_IN_BYTE = np.array([sum((b >> k & 3) == 1 for k in (0, 2, 4, 6)) for b in range(256)],
                            dtype=np.int64)


def _bed_missing_share(bed, individuals, loci, used=None):
    """Share of missing calls (01) among the individuals used (None: all)."""
    per_locus = (individuals + 3) // 4
    body = bed[3:].reshape(loci, per_locus)
    count = individuals if used is None else used.size
    if not count or not loci:
        return 0.0
    missing = 0
    if used is None:
        # Whole bytes by table; the last byte's padding bits are not calls.
        whole, rest = individuals // 4, individuals % 4
        step = max(1, (1 << 24) // per_locus)
        for start in range(0, loci, step):
            block = body[start:start + step]
            missing += int(_MISSING_IN_BYTE[block[:, :whole]].sum())
            for k in range(rest):
                missing += np.count_nonzero((block[:, whole] >> (2 * k) & 3) == 1)
    else:
        byte, shift = used // 4, (2 * (used % 4)).astype(np.uint8)
        step = max(1, (1 << 22) // used.size)
        for start in range(0, loci, step):
            pairs = (body[start:start + step][:, byte] >> shift) & 3
            missing += np.count_nonzero(pairs == 1)
    return missing / (loci * count)


def kernel_matrix_bed(prefix: Union[str, "os.PathLike[str]"],
                      beta: Union[float, Sequence[float]], kernel: str = "grid",
                      keep: Any = None, rows: Selection = None, cols: Selection = None,
                      missing: str = "impute", missing_code: int = MISSING, modes: Any = None,
                      threads: Optional[int] = None) -> BedKernel:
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
    test parts).  ``beta`` one number or a sequence, as for
    :func:`kernel_matrix`.

    Missing calls (the .bed's 01): ``missing="impute"`` (the default)
    replaces each by its locus's most frequent called genotype among every
    individual of the fileset, whatever ``keep``, ``rows`` and ``cols``
    choose, so that every matrix from one fileset (training, test, blocks)
    uses the same imputation; ``modes`` gives others (for example
    ``tesqa.modes_bed(prefix, keep=train)``).  ``missing="code"`` passes
    them as ``missing_code``, as :func:`read_plink` returns them (an integer
    ``missing`` is the older spelling of that).  The entries are bit for bit
    :func:`kernel` of the codes so imputed or coded.

    Returns a :class:`BedKernel` ``(matrix, row_ids, col_ids)``: the
    C-ordered float64 matrix and the ``(family ID, individual ID)`` of each
    row and column.

    >>> import tesqa
    >>> K, ids, _ = tesqa.kernel_matrix_bed("data/sample", 3.0)   # doctest: +SKIP
    >>> train = tesqa.kernel_matrix_bed("data/sample", 3.0, keep=range(30)).matrix  # doctest: +SKIP
    >>> test = tesqa.kernel_matrix_bed("data/sample", 3.0, rows=slice(30, None),
    ...                                cols=slice(0, 30)).matrix  # doctest: +SKIP

    The fileset is checked as :func:`read_plink` checks it; warnings as for
    :func:`kernel_matrix`.
    """
    f = _bed_setup(prefix, keep, rows, cols, missing, missing_code, modes, threads)
    betas, many = _betas(beta)
    number = _kernel_number(kernel)
    shape = (len(f.row_ids), len(f.col_ids))
    out = _bed_run(f.bed, len(f.ids), f.loci, f.code, f.modes, number, betas, many, f.ri, f.ci,
                   shape, f.threads, "%s.bed" % f.path)
    symmetric = f.ci is f.ri

    def sample_counts():
        def pick(index, count):
            s = _spread(count)
            return s if index is None else index[s]
        ri = pick(f.ri, shape[0])
        ci = ri if symmetric else pick(f.ci, shape[1])
        return _bed_run(f.bed, len(f.ids), f.loci, f.code, f.modes, number, (), False, ri, ci,
                        (ri.size, ci.size), f.threads, "%s.bed" % f.path, counts=True)

    if out.size:
        _report(out, betas, number, symmetric, f.share, sample_counts)
    return BedKernel(out, f.row_ids, f.col_ids)


def kernel_counts_bed(prefix: Union[str, "os.PathLike[str]"], kernel: str = "grid",
                      keep: Any = None, rows: Selection = None, cols: Selection = None,
                      missing: str = "impute", missing_code: int = MISSING, modes: Any = None,
                      threads: Optional[int] = None) -> BedCounts:
    """:func:`kernel_counts` from a PLINK 1 fileset, arguments as for
    :func:`kernel_matrix_bed`: ``(counts, row_ids, col_ids)``.  Counts of
    filesets with the same individuals and other loci (one chromosome each,
    say) add up to those of all the loci; with imputation pass each the
    modes of its own loci (the default) and they agree with the whole."""
    f = _bed_setup(prefix, keep, rows, cols, missing, missing_code, modes, threads)
    number = _kernel_number(kernel)
    shape = (len(f.row_ids), len(f.col_ids))
    counts = _bed_run(f.bed, len(f.ids), f.loci, f.code, f.modes, number, (), False, f.ri, f.ci,
                      shape, f.threads, "%s.bed" % f.path, counts=True)
    return BedCounts(counts, f.row_ids, f.col_ids)


def modes_bed(prefix: Union[str, "os.PathLike[str]"], keep: Any = None,
              threads: Optional[int] = None) -> np.ndarray:
    """The imputation modes of a fileset's loci (uint8, one per .bim line)
    among the individuals ``keep`` chooses (None: all, the default of
    :func:`kernel_matrix_bed`); ``keep`` as there."""
    path = _prefix(prefix)
    threads = _threads(threads)
    ids, loci = _read_fam_bim(path)
    bed = _read_bed(path, len(ids), loci)
    return _bed_modes(bed, len(ids), loci, _keep(keep, ids, path + ".fam"), threads)


def kernel(x: Any, y: Any, beta: float, kernel: str = "grid") -> float:
    """One kernel value between two genotype vectors of the same length, from
    the per-pair routine of libTesqa itself (five addresses: n, x, y, beta,
    value).  Conversions and errors as for :func:`kernel_matrix`, but NaN
    and masked entries are refused: two individuals alone say nothing about
    a locus's most frequent genotype, so code or impute them first (for
    example with :func:`modes` of the whole data set).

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


def _text_lines(path):
    """The non-blank lines of a text file as (line number, offset, fields)
    after the checks tesqa-matrix makes of its text inputs: plain ASCII or
    UTF-8 (a UTF-8 byte-order mark is skipped, UTF-16/32 refused), no
    control bytes but tabs, LF or CRLF line ends, fields separated by
    spaces and tabs.  Also returns where(offset), "path: line L, column C"."""
    with open(path, "rb") as f:
        data = f.read()

    skipped = 3 if data.startswith(b"\xef\xbb\xbf") else 0

    def where(offset):
        # Columns of the first line start after a byte-order mark.
        line_start = data.rfind(b"\n", 0, offset) + 1 or skipped
        return "%s: line %d, column %d" % (path, data.count(b"\n", 0, offset) + 1,
                                           offset - line_start + 1)

    if data[:4] in (b"\0\0\xfe\xff", b"\xff\xfe\0\0") or data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        raise ValueError("%s: line 1, column 1: UTF-%d byte-order mark; the file must be ASCII "
                         "or UTF-8 text (convert it with iconv)"
                         % (path, 32 if data[:4] in (b"\0\0\xfe\xff", b"\xff\xfe\0\0") else 16))
    bad = _NOT_TEXT.search(data, skipped)
    if bad:
        c = data[bad.start()]
        raise ValueError("%s: %s" % (where(bad.start()),
                                     "carriage return that does not end a line (CR line endings?)"
                                     if c == 13 else "NUL byte (not a text file?)" if c == 0
                                     else "control byte \\x%02x (not a text file?)" % c))
    lines = []
    offset = skipped
    for number, line in enumerate(data[skipped:].split(b"\n"), 1):
        begin, offset = offset, offset + len(line) + 1
        if len(line) > _MAX_LINE:
            raise ValueError("%s: line %d is longer than %d bytes" % (path, number, _MAX_LINE))
        # Only spaces and tabs are left to split at, and the CR of a CRLF.
        fields = line.split()
        if fields:
            lines.append((number, begin, line.rstrip(b"\r"), fields))
    return lines, where


def _table(path, what, ids=None, least=6):
    """Number of non-blank lines of a .fam or .bim (or an ID file), each
    with at least `least` fields; with ids, appends the first two fields of
    each line and refuses a pair seen before.  The text rules are those of
    tesqa-matrix's reader (_text_lines)."""
    lines, where = _text_lines(path)
    return _id_lines(path, what, lines, where, ids, least)


def _id_lines(path, what, lines, where, ids, least):
    seen = {}
    for number, begin, line, fields in lines:
        if len(fields) < least:
            raise ValueError("%s: %d field%s, expected at least %d (%s)"
                             % (where(begin + len(line)), len(fields),
                                "" if len(fields) == 1 else "s", least, what))
        if ids is not None:
            pair = (fields[0], fields[1])
            if pair in seen:
                raise ValueError("%s: line %d: duplicate ID '%s' (also line %d)"
                                 % (path, number, b" ".join(pair).decode("utf-8", "replace"),
                                    seen[pair]))
            seen[pair] = number
            ids.append((fields[0].decode("utf-8", "surrogateescape"),
                        fields[1].decode("utf-8", "surrogateescape")))
    return len(lines)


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


from .formats import (Grm, Rel, read_grm, read_matrix_text, read_rel,  # noqa: E402
                      write_grm, write_matrix_text, write_rel)

try:
    from .select import predict, select_beta  # noqa: E402
except ImportError as _select_missing:
    # A package built without LAPACK (or this module copied alone) has no
    # beta selection; everything else works, and the two names say why.
    _why = "%s" % _select_missing

    def select_beta(*args, **kwargs):
        """Not available in this installation (see the error it raises)."""
        raise ImportError("tesqa.select_beta is not available: %s" % _why)

    def predict(*args, **kwargs):
        """Not available in this installation (see the error it raises)."""
        raise ImportError("tesqa.predict is not available: %s" % _why)
