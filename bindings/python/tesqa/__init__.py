"""Tesqa kernels from Python: whole kernel matrices in one call.

Needs only NumPy.  The package carries the shared libraries that do the
work and talks to them through ctypes:

- ``libTesqa.so``, the three per-pair routines, used by :func:`kernel`
  (which takes its kernel names from the library below, as every call does);
- ``libtesqa_matrix.so``, the matrix engine and its file library
  (``include/tesqa_files.h``), used by everything else: every matrix, every
  file read or written, and every rule (kernel names, the number syntax of
  files, the useful range of beta, the warnings about a result, the memory
  budget) is the library's, as for the program ``tesqa-matrix`` and the R
  package.  Every entry it writes is the bit pattern the per-pair routine
  returns for the same two individuals.

>>> import numpy as np, tesqa
>>> g = np.array([[0, 1, 2], [2, 1, 0], [0, 1, 1]], dtype=np.int32)
>>> K = tesqa.kernel_matrix(g, 1.0)
>>> K.shape, K[0, 1] == tesqa.kernel(g[0], g[1], 1.0)
((3, 3), True)

Where the libraries are found, first match wins:

1. ``TESQA_LIBRARY`` / ``TESQA_MATRIX_LIBRARY``: the full path of each file;
2. ``TESQA_LIBRARY_DIR``: a folder, or several separated by ``os.pathsep``
   (``:`` on Linux), searched in order;
3. the folder of this module, where ``pip install`` puts the libraries it
   builds.

The variables are there to test the package against a given build.  A
library that cannot be found or loaded raises :class:`OSError` naming what
was tried.  Nothing is loaded until the first call.

Kernel names (case does not matter; the library's tesqa_kernel_number):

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
there (NaN, 0 or 1), and a :class:`TesqaWarning` says that such a matrix
tells the individuals apart not at all.  Entries depend on beta only
through per-pair counts, which :func:`kernel_counts` returns and
:func:`kernel_values` turns into any beta's matrix; :func:`summarize` and
:func:`beta_range` tell a beta that makes almost every entry 0 or 1, which
the matrix calls warn about.

Before a result is allocated its size is checked against the library's
memory budget for this process (physical memory, the cgroup's limits and
the rlimits): one that cannot fit raises :class:`MemoryError` naming the
bytes needed and the budget.  The matrix calls take ``progress``: None
shows a progress bar (tqdm; Debian's python3-tqdm) when stderr is a
terminal and tqdm is installed, True always (ImportError without tqdm),
False never.

GCTA's and PLINK 2's matrix files are read and written by :func:`read_grm`,
:func:`read_rel`, :func:`read_matrix_text` and their ``write_``
counterparts; :mod:`tesqa.dask` computes a matrix beyond one machine's
memory as a lazy Dask array.

Individual and family IDs from a .fam are ``str``.  The library reads text
files as ASCII or UTF-8 only (docs/files.md): a .fam with bytes that are
not UTF-8 is refused with the line and column, so that every ID reads back
from the files written with it.
"""

import ctypes
import math
import numbers
import operator
import os
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _capi as _c
from ._capi import TesqaError, TesqaWarning, _file_names, _find, _load  # noqa: F401

__all__ = ["kernel_matrix", "kernel_matrix_bed", "kernel_counts", "kernel_counts_bed",
           "kernel_values", "modes", "modes_bed", "summarize", "beta_range", "kernel",
           "read_plink", "select_beta", "predict", "fit", "Model", "fit_kernels", "read_grm", "write_grm", "read_rel",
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

#: Accepted kernel names and the engine's number for each (any case; the
#: library's tesqa_kernel_number decides).
KERNELS = {"hypercube": 0, "grid": 1, "snpgrid": 1, "hamming": 2, "snphamming": 2}

#: The largest ``threads`` accepted; far above any machine's cores, low
#: enough that a mistyped number fails here rather than in thread creation.
MAX_THREADS = 4096

_INT32_MIN, _INT32_MAX = -2 ** 31, 2 ** 31 - 1

Selection = Union[None, slice, range, Sequence[int], np.ndarray]

_i32p, _i64p, _f64p, _u8p, _u32p = _c.c_i32p, _c.c_i64p, _c.c_f64p, _c.c_u8p, _c.c_u32p


class BedKernel(NamedTuple):
    """What :func:`kernel_matrix_bed` returns: the matrix and the
    ``(family ID, individual ID)`` pair of each of its rows and columns."""
    matrix: np.ndarray
    row_ids: List[Tuple[str, str]]
    col_ids: List[Tuple[str, str]]


def _routines():
    return _c.routines()


def _engine():
    return _c.engine()


def _check(status, what):
    _c.engine_check(status, what)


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
    if isinstance(name, str) and "\0" not in name:
        number = _engine().tesqa_kernel_number(name.encode("utf-8", "surrogateescape"))
        if number >= 0:
            return number
    raise ValueError("unknown kernel %r; use one of %s" % (name, ", ".join(map(repr, KERNELS))))


def _integer(v, name):
    """v as a Python int if it is an integer (bool is not), or TypeError
    naming the argument."""
    if not isinstance(v, (bool, np.bool_)):
        try:
            return operator.index(v)
        except TypeError:
            pass
    raise TypeError("%s must be a whole number (an int), got %r" % (name, v))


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


def _missing(missing, name="missing"):
    missing = _integer(missing, name)
    if not _INT32_MIN <= missing <= _INT32_MAX:
        raise ValueError("%s must fit in int32, got %d" % (name, missing))
    return missing


def _policy(missing, missing_code):
    """("impute" or "code", the int32 code that marks a missing genotype)."""
    if isinstance(missing, str):
        if missing not in ("impute", "code"):
            raise ValueError("missing must be 'impute' or 'code', got %r" % (missing,))
        return missing, _missing(missing_code, "missing_code")
    if missing is None or isinstance(missing, (bool, np.bool_)):
        raise TypeError("missing must be 'impute' or 'code', got %r" % (missing,))
    # An integer: the older spelling of missing="code", missing_code=that.
    return "code", _missing(missing, "missing")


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
    """The modes to impute with, or None to pass missing calls as their code
    (or, with compute None, to let the library take them)."""
    if policy == "code":
        if modes is not None:
            raise ValueError("modes are for missing='impute'; with missing='code' nothing is "
                             "imputed")
        return None
    if modes is not None:
        return _modes_given(modes, loci)
    return compute() if compute is not None else None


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


# --------------------------------------------------------------------------
# Runs of the library

def _size_check(shape, number, betas, counts, threads):
    """The memory budget against the array a run fills, before it exists."""
    rows, cols = shape
    if counts:
        classes = _classes(number)
        _c.check_memory(4 * rows * cols * classes,
                        "the %d x %d x %d uint32 counts need" % (rows, cols, classes), threads)
    elif len(betas) == 1:
        _c.check_memory(8 * rows * cols, "a %d x %d kernel matrix needs" % (rows, cols), threads)
    else:
        _c.check_memory(8 * rows * cols * len(betas), "%d kernel matrices of %d x %d need"
                        % (len(betas), rows, cols), threads)


def _result(shape, number, betas, many, counts):
    """The array a run fills: counts (rows, cols, classes), a stack of
    matrices for many betas, or one matrix."""
    if counts:
        return np.zeros(shape + (_classes(number),), dtype=np.uint32)
    return np.empty(((len(betas),) if many else ()) + shape, dtype=np.float64)


def _request():
    return _c.initialized(_c.Request, "tesqa_request_init")


def _run(request, shape, number, betas, many, counts, threads, progress, what, stacklevel):
    """tesqa_run of a request filled but for its outputs: the matrix, the
    stack of matrices of many betas, or the counts.  The library's warnings
    become TesqaWarnings at the caller's caller (stacklevel as for
    warnings.warn, counted from the function calling this one; None: no
    warnings, and none of the work that finds them)."""
    show = _c.progress_wanted(progress)
    _size_check(shape, number, betas, counts, threads)
    out = _result(shape, number, betas, many, counts)
    rows, cols = shape
    if rows == 0 or cols == 0:
        return out
    request.kernel = number
    request.threads = threads
    keep = []
    if counts:
        request.counts = out.ctypes.data_as(_u32p)
        request.counts_stride = cols * out.shape[2]
        request.nbetas = 0
    else:
        b = np.array(betas, dtype=np.float64)
        stack = out if many else out[None]
        pointers = (_f64p * len(betas))(*[stack[k].ctypes.data_as(_f64p)
                                          for k in range(len(betas))])
        keep += [b, pointers]
        request.betas = b.ctypes.data_as(_f64p)
        request.nbetas = len(betas)
        request.values = pointers
        request.values_stride = cols
    messages = _c.Messages()
    if stacklevel is not None:
        request.message = messages.callback
    error = _c.Error()
    with _c.Progress(show, what) as bar:
        request.progress = bar.callback
        status = _engine().tesqa_run(ctypes.byref(request), None, ctypes.byref(error))
    if stacklevel is not None:
        messages.warn(stacklevel + 1)
    _c.check(status, error)
    return out


def _warn_misuse(a, code, stacklevel=4):
    """The library's warning for a genotype matrix that looks misused (loci
    in rows, or a -1/0/1 coding), the same words as every front end's."""
    lib = _engine()
    if a.dtype != np.int32 or not hasattr(lib, "tesqa_genotypes_warning") or a.itemsize != 4:
        return
    text = ctypes.create_string_buffer(512)
    i64 = ctypes.c_int64
    lib.tesqa_genotypes_warning.argtypes = [ctypes.c_void_p, i64, i64, i64, i64, ctypes.c_int32,
                                            ctypes.c_char_p, ctypes.c_size_t]
    if lib.tesqa_genotypes_warning(a.ctypes.data, a.shape[0], a.shape[1], a.strides[0] // 4,
                                   a.strides[1] // 4, code, text, len(text)) == 1:
        import warnings
        warnings.warn(text.value.decode("utf-8", "replace"), TesqaWarning, stacklevel=stacklevel)


def _codes_setup(genotypes, other, rows, cols, missing, missing_code, modes, threads):
    """Everything kernel_matrix and kernel_counts share: the request on the
    chosen rows x and columns y (y is x for a symmetric matrix), its shape,
    and the arrays it points into."""
    policy, code = _policy(missing, missing_code)
    a = _array(genotypes, 2, "genotypes", code)
    b = a if other is None or other is genotypes else _array(other, 2, "other", code)
    if a.shape[1] != b.shape[1]:
        raise ValueError("genotypes and other must have the same loci, got %d and %d columns"
                         % (a.shape[1], b.shape[1]))
    loci = a.shape[1]
    if loci > _INT32_MAX:
        raise ValueError("the routines take at most 2**31 - 1 loci, got %d" % loci)
    _warn_misuse(a, code)
    threads = _threads(threads)
    r = _selection(rows, a.shape[0], "rows")
    c = _selection(cols, b.shape[0], "cols")
    x = _operand(a, r)
    symmetric = b is a and _same(r, c)
    y = x if symmetric else _operand(b, c)
    # The modes of every individual given, whatever rows and cols choose,
    # so that blocks of one data set fit together.
    m = _imputation(policy, modes, loci, lambda: _codes_modes(a, b, code, threads))
    request = _request()
    request.source = _c.SOURCE_CODES
    request.a = x.ctypes.data_as(_i32p)
    request.na = x.shape[0]
    # Strides in codes; a locus count of zero leaves them unused.
    request.a_individual_stride, request.a_locus_stride = x.strides[0] // 4, x.strides[1] // 4
    request.b = y.ctypes.data_as(_i32p) if y is not x else request.a
    request.nb = y.shape[0]
    request.b_individual_stride, request.b_locus_stride = y.strides[0] // 4, y.strides[1] // 4
    request.loci = loci
    request.missing = _c.MISSING_CODE if m is None else _c.MISSING_IMPUTE
    request.missing_code = code
    if m is not None:
        request.modes = m.ctypes.data_as(_u8p)
    return request, (x.shape[0], y.shape[0]), threads, (x, y, m)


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
    grid kernel and a code outside 0..2 that matrix need not be positive
    semidefinite, and a :class:`TesqaWarning` says so with the share of
    missing calls.
"""


def kernel_matrix(genotypes: Any, beta: Union[float, Sequence[float]], kernel: str = "grid",
                  other: Any = None, rows: Selection = None, cols: Selection = None,
                  missing: str = "impute", missing_code: int = MISSING, modes: Any = None,
                  threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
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
    ``progress``: None shows a bar when stderr is a terminal and tqdm is
    installed, True always, False never.

    A :class:`TesqaWarning`, in the library's words, also tells when at
    least 99%% of the (off-diagonal) entries are 0 or 1, with the range of
    beta that would spread them (see :func:`beta_range`), and when a beta is
    not a positive finite number.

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
    :class:`MemoryError` when the result does not fit the memory budget or
    the engine runs out of memory.
    """
    request, shape, threads, arrays = _codes_setup(genotypes, other, rows, cols, missing,
                                                   missing_code, modes, threads)
    betas, many = _betas(beta)
    number = _kernel_number(kernel)
    return _run(request, shape, number, betas, many, False, threads, progress, "kernel_matrix",
                stacklevel=2)


kernel_matrix.__doc__ = kernel_matrix.__doc__ % _MISSING_DOC


def kernel_counts(genotypes: Any, kernel: str = "grid", other: Any = None,
                  rows: Selection = None, cols: Selection = None, missing: str = "impute",
                  missing_code: int = MISSING, modes: Any = None,
                  threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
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
    request, shape, threads, arrays = _codes_setup(genotypes, other, rows, cols, missing,
                                                   missing_code, modes, threads)
    number = _kernel_number(kernel)
    return _run(request, shape, number, (), False, True, threads, progress, "kernel_counts",
                stacklevel=2)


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
        number, beta, c.ctypes.data_as(_u32p), c.size // _classes(number),
        out.ctypes.data_as(_f64p))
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
    entries = c.size // _classes(number)
    _c.check_memory(8 * entries * len(betas), "%d kernel value%s of %d pairs need"
                    % (len(betas), "" if len(betas) == 1 else "s", entries))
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
    code = _missing(missing_code, "missing_code")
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
    s = _c.Summary()
    status = _engine().tesqa_matrix_summarize(m.ctypes.data_as(_f64p), m.shape[0], m.shape[1],
                                              stride, int(bool(symmetric)), ctypes.byref(s))
    _check(status, "summarize")
    return Summary(s.entries, s.zeros, s.subnormals, s.ones, s.nans, s.min, s.max)


def beta_range(kernel: str, counts: Any, low: float = 0.01, high: float = 0.99,
               symmetric: Optional[bool] = None) -> Optional[Tuple[float, float]]:
    """The range ``(lo, hi)`` of beta over which the median of the kernel's
    values over the pairs of ``counts`` (from :func:`kernel_counts`) runs
    from ``low`` to ``high`` (0 < low < high < 1), or None when no beta
    brings it there (for example when more than half the pairs are
    identical).  The library's rule (tesqa_beta_range), as tesqa-matrix and
    the R package use it: the median is the lower middle value; ``lo`` is
    the smallest beta at which it reaches ``low``, ``hi`` the smallest at
    which it reaches ``high``, each to a relative 1e-12, scanning beta from
    1e-6 to 64 (every value is exactly 1 beyond).  ``symmetric`` (None:
    counts square and equal to their transpose) takes the pairs ``i < j``
    only."""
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
    for name, v in (("low", low), ("high", high)):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise TypeError("%s must be a real number, got %r" % (name, v))
    if not 0 < low < high < 1:
        raise ValueError("beta_range needs 0 < low < high < 1, got low=%r, high=%r" % (low, high))
    if pairs.shape[0] == 0:
        return None
    lo, hi = ctypes.c_double(), ctypes.c_double()
    error = _c.Error()
    status = _engine().tesqa_beta_range(number, pairs.ctypes.data_as(_u32p), pairs.shape[0],
                                        float(low), float(high), ctypes.byref(lo),
                                        ctypes.byref(hi), ctypes.byref(error))
    if status == _c.EINPUT:  # no beta brings the median there
        return None
    _c.check(status, error, "beta_range")
    return lo.value, hi.value


# --------------------------------------------------------------------------
# PLINK filesets

class BedCounts(NamedTuple):
    """What :func:`kernel_counts_bed` returns."""
    counts: np.ndarray
    row_ids: List[Tuple[str, str]]
    col_ids: List[Tuple[str, str]]


def _id_pair(raw):
    """A fileset's "FID<TAB>IID" as the (FID, IID) of the package."""
    fid, _, iid = raw.partition(b"\t")
    return fid.decode("utf-8", "surrogateescape"), iid.decode("utf-8", "surrogateescape")


class _Fileset:
    """A fileset handle of the library (PREFIX.bed/.bim/.fam, read and
    checked when opened), closed with the object or by close()."""

    def __init__(self, path, code=MISSING, threads=0):
        lib = _engine()
        self._lib = lib
        self.handle = None
        self.messages = _c.Messages()
        options = _c.initialized(_c.FilesetOptions, "tesqa_fileset_options_init")
        options.missing_code = code
        options.threads = threads
        options.message = self.messages.callback
        handle = ctypes.c_void_p()
        error = _c.Error()
        status = lib.tesqa_fileset_open(ctypes.byref(handle), os.fsencode(path), None,
                                        ctypes.byref(options), ctypes.byref(error))
        _c.check(status, error)
        self.handle = handle
        self.path = path

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            self._lib.tesqa_fileset_close(handle)

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def count(self, what):
        return self._lib.tesqa_fileset_count(self.handle, what)

    def ids(self, which=_c.FILE_INDIVIDUALS):
        n = self.count(which)
        views = (ctypes.c_char_p * max(n, 1))()
        error = _c.Error()
        _c.check(self._lib.tesqa_fileset_ids(self.handle, which, views, ctypes.byref(error)), error)
        return [_id_pair(views[k]) for k in range(n)]

    def select(self, keep=None, rows=None, cols=None):
        """The library's selection by index: keep a set of file indices,
        rows and cols lists of them (None: the kept, in file order)."""
        s = _c.initialized(_c.SelectionStruct, "tesqa_selection_init")
        arrays = []

        def put(field, values):
            a = np.ascontiguousarray(values, dtype=np.int64)
            arrays.append(a)
            setattr(s, field, a.ctypes.data_as(_i64p))
            setattr(s, "n" + field, a.shape[0])

        if keep is not None:
            put("keep", keep)
        if rows is not None or cols is not None:
            put("rows", rows)
            put("cols", cols)
        error = _c.Error()
        _c.check(self._lib.tesqa_fileset_select(self.handle, ctypes.byref(s),
                                                ctypes.byref(error)), error)

    def settle(self):
        """Waits for what the library reads alongside a run (the .bim), so
        that its faults show even when nothing is computed: the codes of no
        one, which wait for it."""
        self.select(rows=[], cols=[])
        error = _c.Error()
        _c.check(self._lib.tesqa_fileset_codes(self.handle, None, 0, 0, ctypes.byref(error)),
                 error)

    def warn(self, stacklevel):
        self.messages.warn(stacklevel + 1)


def _prefix(prefix):
    prefix = os.fspath(prefix)
    if isinstance(prefix, bytes):
        prefix = os.fsdecode(prefix)
    if prefix.endswith((".bed", ".bim", ".fam")):
        prefix = prefix[:-4]
    return prefix


def _keep(keep, ids, fam):
    """keep as int64 indices into the .fam's individuals, in the order given
    (repeats kept), or None for all."""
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
        by_pair[fid, iid] = i  # unique: the library refuses repeats in a .fam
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


class _BedSetup(NamedTuple):
    fileset: _Fileset
    shape: Tuple[int, int]
    row_ids: List[Tuple[str, str]]
    col_ids: List[Tuple[str, str]]
    request: Any
    arrays: Any
    threads: int


def _bed_setup(prefix, keep, rows, cols, missing, missing_code, modes, threads):
    """The fileset opened and chosen from as the arguments say, and the
    request on it but for its outputs."""
    path = _prefix(prefix)
    policy, code = _policy(missing, missing_code)
    threads = _threads(threads)
    fs = _Fileset(path, code, threads)
    ids = fs.ids()
    kept = _keep(keep, ids, path + ".fam")
    count = len(ids) if kept is None else kept.shape[0]
    r = _selection(rows, count, "rows")
    c = _selection(cols, count, "cols")

    def chosen(s):
        """File indices of a selection among the kept (None: the kept)."""
        if s is None:
            return kept
        s = np.arange(s.start, s.stop, s.step, dtype=np.int64) if isinstance(s, range) else s
        return s if kept is None else kept[s]

    ri = chosen(r)
    ci = ri if _same(r, c) else chosen(c)
    every = np.arange(len(ids), dtype=np.int64)
    row_list = every if ri is None else ri
    col_list = every if ci is None else ci
    row_ids = [ids[i] for i in row_list]
    col_ids = row_ids if ci is ri else [ids[i] for i in col_list]
    loci = fs.count(_c.FILE_LOCI)
    m = _imputation(policy, modes, loci, None)
    # The library's keep is a set (the individuals its modes are taken
    # among); order and repeats are the rows' and columns' (the same list
    # for both: a symmetric matrix).  Without either, its own selection is
    # everyone, as opened.
    if (ri is not None or ci is not None) and row_list.size and col_list.size:
        fs.select(keep=None if kept is None else np.unique(kept), rows=row_list, cols=col_list)
    request = _request()
    request.source = _c.SOURCE_FILESET
    request.fileset = fs.handle
    request.missing = _c.MISSING_IMPUTE if policy == "impute" else _c.MISSING_CODE
    request.missing_code = code
    if m is not None:
        request.modes = m.ctypes.data_as(_u8p)
    if not (row_list.size and col_list.size):
        fs.settle()
    return _BedSetup(fs, (len(row_list), len(col_list)), row_ids, col_ids, request, m, threads)


def kernel_matrix_bed(prefix: Union[str, "os.PathLike[str]"],
                      beta: Union[float, Sequence[float]], kernel: str = "grid",
                      keep: Any = None, rows: Selection = None, cols: Selection = None,
                      missing: str = "impute", missing_code: int = MISSING, modes: Any = None,
                      threads: Optional[int] = None,
                      progress: Optional[bool] = None) -> BedKernel:
    """Kernel matrix straight from a PLINK 1 fileset ``prefix.bed/.bim/.fam``,
    without expanding the genotypes: the library reads the .bed and packs
    the chosen individuals from its two-bit codes.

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
    replaces each by its locus's most frequent called genotype among the
    individuals ``keep`` chooses (all of them when it is None), whatever
    ``rows`` and ``cols`` choose, so that every matrix from one selection
    (training, test, blocks) uses the same imputation; this is the
    library's rule, as for ``tesqa-matrix --keep`` and the R package.
    ``modes`` gives others (for example ``tesqa.modes_bed(prefix)`` for the
    modes of the whole fileset).  ``missing="code"`` passes them as
    ``missing_code``, as :func:`read_plink` returns them (an integer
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

    The fileset is checked as :func:`read_plink` checks it; warnings and
    ``threads`` and ``progress`` as for :func:`kernel_matrix` (the share of
    missing calls is that among the kept individuals).
    """
    betas, many = _betas(beta)
    number = _kernel_number(kernel)
    f = _bed_setup(prefix, keep, rows, cols, missing, missing_code, modes, threads)
    with f.fileset:
        f.fileset.warn(stacklevel=2)
        out = _run(f.request, f.shape, number, betas, many, False, f.threads, progress,
                   "kernel_matrix_bed", stacklevel=2)
    return BedKernel(out, f.row_ids, f.col_ids)


def kernel_counts_bed(prefix: Union[str, "os.PathLike[str]"], kernel: str = "grid",
                      keep: Any = None, rows: Selection = None, cols: Selection = None,
                      missing: str = "impute", missing_code: int = MISSING, modes: Any = None,
                      threads: Optional[int] = None,
                      progress: Optional[bool] = None) -> BedCounts:
    """:func:`kernel_counts` from a PLINK 1 fileset, arguments as for
    :func:`kernel_matrix_bed`: ``(counts, row_ids, col_ids)``.  Counts of
    filesets with the same individuals and other loci (one chromosome each,
    say) add up to those of all the loci; with imputation pass each the
    modes of its own loci (the default) and they agree with the whole."""
    number = _kernel_number(kernel)
    f = _bed_setup(prefix, keep, rows, cols, missing, missing_code, modes, threads)
    with f.fileset:
        f.fileset.warn(stacklevel=2)
        counts = _run(f.request, f.shape, number, (), False, True, f.threads, progress,
                      "kernel_counts_bed", stacklevel=2)
    return BedCounts(counts, f.row_ids, f.col_ids)


def _fileset_probe(fs, among, threads, missing=_c.MISSING_IMPUTE, kernel=0, stacklevel=None):
    """A run of the library that computes nothing but one pair of one of the
    individuals `among` (a set of file indices; None: everyone): the modes
    it imputes with among them (None with missing calls coded), and, with a
    stacklevel, its warnings about the whole selection (the share of coded
    missing calls of a grid kernel)."""
    loci = fs.count(_c.FILE_LOCI)
    out = np.zeros(loci, dtype=np.uint8)
    if among is not None and among.size == 0:
        fs.settle()
        return out
    first = [0 if among is None else int(among[0])]
    fs.select(keep=among, rows=first, cols=first)
    request = _request()
    request.source = _c.SOURCE_FILESET
    request.fileset = fs.handle
    request.missing = missing
    request.kernel = kernel
    request.threads = threads
    pair = np.zeros(_classes(kernel), dtype=np.uint32)
    if missing == _c.MISSING_IMPUTE:
        request.modes_out = out.ctypes.data_as(_u8p)
    else:
        request.counts = pair.ctypes.data_as(_u32p)
        request.counts_stride = pair.size
    messages = _c.Messages()
    if stacklevel is not None:
        request.message = messages.callback
    error = _c.Error()
    status = _engine().tesqa_run(ctypes.byref(request), None, ctypes.byref(error))
    if stacklevel is not None:
        messages.warn(stacklevel + 1)
    _c.check(status, error)
    return out if missing == _c.MISSING_IMPUTE else None


def modes_bed(prefix: Union[str, "os.PathLike[str]"], keep: Any = None,
              threads: Optional[int] = None) -> np.ndarray:
    """The imputation modes of a fileset's loci (uint8, one per .bim line)
    among the individuals ``keep`` chooses (None: all), as
    :func:`kernel_matrix_bed` takes them by default for the same ``keep``;
    ``keep`` as there."""
    path = _prefix(prefix)
    threads = _threads(threads)
    with _Fileset(path, MISSING, threads) as fs:
        kept = _keep(keep, fs.ids(), path + ".fam")
        fs.warn(stacklevel=2)
        return _fileset_probe(fs, None if kept is None else np.unique(kept), threads)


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


def read_plink(prefix: Union[str, "os.PathLike[str]"],
               missing: int = MISSING) -> Tuple[List[Tuple[str, str]], np.ndarray]:
    """Read a PLINK 1 binary fileset ``prefix.bed``, ``.bim``, ``.fam``.

    ``prefix`` may also name one of the three files.  Returns ``(ids,
    genotypes)``: ``ids`` a list of ``(family ID, individual ID)`` pairs from
    the .fam (``str``), ``genotypes`` an N x n C-ordered int32 array that
    :func:`kernel_matrix` takes, each code the count of the first allele of
    the .bim (0, 1 or 2) and ``missing`` for a missing genotype.

    The fileset is read and checked by the library, as the program
    ``tesqa-matrix`` reads it (docs/files.md): the .fam and .bim ASCII or
    UTF-8 text (no control bytes but tabs, LF or CRLF line ends, no
    UTF-16/32), at least 6 fields, separated by spaces or tabs, on every
    non-blank line, no (family ID, individual ID) pair twice, at least one
    individual and one locus, the .bed a regular file with the magic bytes
    ``6c 1b 01`` and its size matching the two counts.  A failed check
    raises :class:`ValueError` naming the file (and the line and column); a
    file that cannot be opened raises :class:`OSError`
    (:class:`FileNotFoundError` for a missing one).

    >>> import tesqa
    >>> ids, g = tesqa.read_plink("data/sample")   # doctest: +SKIP
    >>> ids[0], g.shape                            # doctest: +SKIP
    (('A', 'A01'), (40, 300))
    """
    path = _prefix(prefix)
    code = _missing(missing, "missing")
    with _Fileset(path, code) as fs:
        ids = fs.ids()
        loci = fs.count(_c.LOCI)
        _c.check_memory(4 * len(ids) * loci, "the %d x %d int32 genotypes need"
                        % (len(ids), loci), hint="compute kernels with kernel_matrix_bed, "
                        "which never expands the genotypes")
        genotypes = np.empty((len(ids), loci), dtype=np.int32)
        error = _c.Error()
        _c.check(_engine().tesqa_fileset_codes(fs.handle, genotypes.ctypes.data_as(_i32p), loci, 1,
                                               ctypes.byref(error)), error)
    return ids, genotypes


from .formats import (Grm, Rel, read_grm, read_matrix_text, read_rel,  # noqa: E402
                      write_grm, write_matrix_text, write_rel)

try:
    from .select import predict, select_beta  # noqa: E402
    from .model import Model, fit, fit_kernels  # noqa: E402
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

    def fit(*args, **kwargs):
        """Not available in this installation (see the error it raises)."""
        raise ImportError("tesqa.fit is not available: %s" % _why)

    fit_kernels = Model = fit
