"""Choosing beta for a trait: the REML fit and the cross-validated
prediction of y = X b + g + e, g ~ N(0, sigma_g2 K_beta), e ~ N(0, sigma_e2 I),
at each beta of a grid, and the BLUP of every individual at one beta.

The genotypes are counted once (:func:`tesqa.kernel_counts`, missing calls
imputed by their locus's most frequent called genotype) and each beta's
matrix made from the counts (:func:`tesqa.kernel_values`); the fits are
those of ``libtesqa_select``, the library behind the program
``tesqa-select``, so that the same data give the same table in both
(docs/select.md has the model and every formula).

``libtesqa_select`` is looked for as ``TESQA_SELECT_LIBRARY`` (its full
path), then beside ``libtesqa_matrix`` wherever that was found, then as the
package finds its other libraries (``TESQA_LIBRARY_DIR``, the package
folder).  It is built only where LAPACK is; without it, the two functions
raise :class:`OSError` saying so, and the rest of the package works.
"""

import ctypes
import math
import os
import re
from typing import Any, NamedTuple, Optional, Sequence, Union

import numpy as np

import tesqa as _tesqa

__all__ = ["select_beta", "predict", "Selection", "SelectError", "TABLE_FIELDS"]

#: The columns of the table :func:`select_beta` returns.
TABLE_FIELDS = ("beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se",
                "cv_cor", "cv_mse", "boundary", "chosen", "note")

# Pairs that choose the default grid: at most this many, evenly spread, as
# tesqa-select takes them.
_RANGE_PAIRS = 1 << 18

_OK, _EINVAL, _ENOMEM = 0, -1, -10
# Statuses that no other beta can change: the data are at fault.
_DATA_FAULTS = {-1, -2, -3, -4, -5, -12}


class SelectError(ValueError):
    """A fit refused its data (a constant phenotype, dependent covariates,
    too few phenotyped individuals, a kernel that cannot be fitted)."""


class Selection(NamedTuple):
    """What :func:`select_beta` returns: the table (one row per beta, a
    NumPy structured array with the fields :data:`TABLE_FIELDS`) and the
    chosen beta."""
    table: np.ndarray
    beta: float


class _Fit(ctypes.Structure):
    _fields_ = [("individuals", ctypes.c_int64), ("fixed", ctypes.c_int64), ("loglik", ctypes.c_double),
                ("sigma_g2", ctypes.c_double), ("sigma_e2", ctypes.c_double), ("delta", ctypes.c_double),
                ("pve", ctypes.c_double), ("pve_se", ctypes.c_double), ("kernel_variance", ctypes.c_double),
                ("boundary", ctypes.c_int), ("reserved", ctypes.c_int)]


class _Cv(ctypes.Structure):
    _fields_ = [("correlation", ctypes.c_double), ("mse", ctypes.c_double), ("folds", ctypes.c_int),
                ("folds_at_boundary", ctypes.c_int), ("constant_predictions", ctypes.c_int),
                ("failed_fold", ctypes.c_int)]


_library = []


def _lib():
    if _library:
        return _library[0]
    path = os.environ.get("TESQA_SELECT_LIBRARY")
    if not (path and os.path.isfile(path)):
        try:
            beside = os.path.join(os.path.dirname(_tesqa._find("tesqa_matrix", "TESQA_MATRIX_LIBRARY")),
                                  _tesqa._file_names("tesqa_select")[0])
        except OSError:
            beside = None
        if beside and os.path.isfile(beside):
            path = beside
        else:
            try:
                path = _tesqa._find("tesqa_select", "TESQA_SELECT_LIBRARY")
            except OSError as e:
                raise OSError("tesqa: choosing beta needs libtesqa_select, which is built only where "
                              "LAPACK is found (Debian: libopenblas-dev or liblapack-dev); %s" % e) from None
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise OSError("tesqa: cannot load %s: %s" % (path, e)) from e
    p, i64 = ctypes.c_void_p, ctypes.c_int64
    lib.tesqa_select_fit.argtypes = [p, i64, p, p, i64, ctypes.POINTER(_Fit), p]
    lib.tesqa_select_cv.argtypes = [p, i64, p, p, i64, ctypes.c_int, ctypes.c_uint64, ctypes.POINTER(_Cv), p]
    lib.tesqa_select_predict.argtypes = [p, i64, p, p, p, i64, p, ctypes.POINTER(_Fit), p]
    lib.tesqa_select_beta_range.argtypes = [ctypes.c_int, p, i64, ctypes.c_double, ctypes.c_double,
                                            ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)]
    lib.tesqa_select_beta_grid.argtypes = [ctypes.c_double, ctypes.c_double, ctypes.c_int, p]
    lib.tesqa_select_strerror.argtypes = [ctypes.c_int]
    lib.tesqa_select_strerror.restype = ctypes.c_char_p
    _library.append(lib)
    return lib


def _check(status, what):
    if status == _OK:
        return
    message = "%s: %s" % (what, _lib().tesqa_select_strerror(status).decode())
    if status == _ENOMEM:
        raise MemoryError(message)
    raise SelectError(message)


def _ptr(a):
    return None if a is None else a.ctypes.data


# --------------------------------------------------------------------------
# Arguments

class _Data(NamedTuple):
    counts: np.ndarray   # (N, N, classes)
    number: int          # the engine's kernel number
    kernel: str
    y: np.ndarray        # N, NaN where missing
    covariates: Optional[np.ndarray]  # N x q, NaN where missing
    fitted: np.ndarray   # bool N: a phenotype and every covariate
    complete: np.ndarray  # bool N: every covariate
    ids: Optional[list]


def _fam_phenotypes(path):
    """The sixth column (the fileset has been checked: every line has six
    fields); -9 and NA are missing."""
    y = []
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            fields = list(re.finditer(rb"[^ \t\r\n]+", line))
            if not fields:
                continue
            v = fields[5].group().decode(errors="replace")
            try:
                y.append(math.nan if v in ("NA", "-9") else float(v))
            except ValueError:
                raise ValueError("%s: line %d, column %d: %r is not a phenotype (a number, NA or -9)"
                                 % (path, number, fields[5].start() + 1, v)) from None
            if not math.isfinite(y[-1]):
                raise ValueError("%s: line %d: phenotype %r is not finite" % (path, number, v))
    return np.array(y, dtype=np.float64)


def _vector(a, N, name):
    v = np.asarray(a, dtype=np.float64)
    if v.ndim != 1 or v.shape[0] != N:
        raise ValueError("%s must be a vector of %d values (one per individual), got shape %s"
                         % (name, N, v.shape))
    if np.isinf(v).any():
        raise ValueError("%s has an infinity at index %d; mark missing values with NaN"
                         % (name, int(np.flatnonzero(np.isinf(v))[0])))
    return v


def _data(genotypes, phenotype, covariates, kernel, threads):
    number = _tesqa._kernel_number(kernel)
    ids = None
    if isinstance(genotypes, (str, bytes, os.PathLike)):
        counts, ids, _ = _tesqa.kernel_counts_bed(genotypes, kernel, threads=threads)
        N = len(ids)
        if phenotype is None:
            phenotype = _fam_phenotypes(_tesqa._prefix(genotypes) + ".fam")
    else:
        counts = _tesqa.kernel_counts(genotypes, kernel, threads=threads)
        N = counts.shape[0]
        if phenotype is None:
            raise ValueError("phenotype is needed with a genotype array (only a fileset has a .fam)")
    y = _vector(phenotype, N, "phenotype")
    if covariates is None:
        X = None
        complete = np.ones(N, dtype=bool)
    else:
        X = np.asarray(covariates, dtype=np.float64)
        if X.ndim == 1:
            X = X[:, None]
        if X.ndim != 2 or X.shape[0] != N:
            raise ValueError("covariates must be N x q with N = %d, got shape %s" % (N, X.shape))
        if np.isinf(X).any():
            raise ValueError("covariates have an infinity; mark missing values with NaN")
        complete = ~np.isnan(X).any(axis=1)
    fitted = complete & ~np.isnan(y)
    T = int(fitted.sum())
    q = 0 if X is None else X.shape[1]
    if T < q + 3:
        raise SelectError("%d phenotyped individuals%s, fewer than the %d that %d covariates, the "
                          "intercept and a variance need" % (T, " with every covariate" if q else "", q + 3, q))
    return _Data(counts, number, kernel, y, X, fitted, complete, ids)


def _default_betas(d, grid):
    """As tesqa-select chooses them: the pairs of the fitted individuals
    (i > j, row by row, every k-th when there are more than 2^18), the
    betas where their median value first reaches 0.01 and 0.99."""
    train = np.flatnonzero(d.fitted)
    a, b = np.tril_indices(train.size, -1)
    every = max(1, -(-a.size // _RANGE_PAIRS))
    pairs = np.ascontiguousarray(d.counts[train[a[::every]], train[b[::every]]], dtype=np.uint32)
    lo, hi = ctypes.c_double(), ctypes.c_double()
    _check(_lib().tesqa_select_beta_range(d.number, _ptr(pairs), pairs.shape[0], 0.0, 0.0, ctypes.byref(lo),
                                          ctypes.byref(hi)), "the default range of beta (give betas)")
    betas = np.empty(grid)
    _check(_lib().tesqa_select_beta_grid(lo.value, hi.value, grid, _ptr(betas)), "grid")
    return betas


def _note(fit_status, cv_status, fit, cv, folds):
    if fit_status:
        return _lib().tesqa_select_strerror(fit_status).decode()
    if folds and cv_status:
        return "cross-validation, fold %d: %s" % (cv.failed_fold + 1,
                                                  _lib().tesqa_select_strerror(cv_status).decode())
    if fit.boundary < 0:
        return "delta at its smallest: sigma_e2 near 0"
    if fit.boundary > 0:
        return "delta at its largest: K explains nothing"
    if folds and cv.constant_predictions:
        return "constant cross-validated predictions"
    return "ok"


# --------------------------------------------------------------------------
# The calls

def select_beta(genotypes: Any, phenotype: Any = None, betas: Optional[Sequence[float]] = None,
                kernel: str = "grid", folds: int = 5, seed: int = 1, covariates: Any = None,
                choose: str = "reml", plot: Union[None, str, "os.PathLike[str]"] = None, grid: int = 12,
                threads: Optional[int] = None) -> Selection:
    """Fit the model at each beta and choose one.

    ``genotypes`` is a PLINK 1 fileset prefix (the phenotype then defaults
    to the .fam's sixth column, -9 or NA missing) or an N x n genotype array
    as :func:`tesqa.kernel_matrix` takes it.  ``phenotype``: N values, NaN
    missing (those individuals are left out of the fit).  ``covariates``:
    N x q (NaN missing: left out); an intercept is always included.
    ``betas`` None: ``grid`` betas log-spaced where the median off-diagonal
    value runs from 0.01 to 0.99 for these genotypes.  ``folds`` 0 skips
    cross-validation; its folds are fixed by ``seed``.  ``choose``:
    ``"reml"`` (largest REML log-likelihood) or ``"cv"`` (largest
    cross-validated correlation).  ``plot``: a PNG path for the
    log-likelihood and the cross-validated correlation against beta.

    Returns :class:`Selection` ``(table, beta)``; rows where a fit fails for
    that beta alone (a kernel that is constant or the identity) hold NaN
    and say why in ``note``.  Raises :class:`SelectError` for data no beta
    can fit (a constant phenotype, dependent covariates, too few phenotyped
    individuals)."""
    if choose not in ("reml", "cv"):
        raise ValueError("choose must be 'reml' or 'cv', got %r" % (choose,))
    folds = _tesqa._index(folds)
    if folds == 1 or folds < 0:
        raise ValueError("folds must be 0 (none) or at least 2, got %d" % folds)
    if choose == "cv" and not folds:
        raise ValueError("choose='cv' needs folds of at least 2")
    seed = _tesqa._index(seed)
    if not 0 <= seed < 2 ** 64:
        raise ValueError("seed must be in 0 .. 2**64 - 1")
    d = _data(genotypes, phenotype, covariates, kernel, threads)
    train = np.flatnonzero(d.fitted)
    T = train.size
    if folds > T:
        raise ValueError("folds=%d is more than the %d phenotyped individuals" % (folds, T))
    if betas is None:
        betas = _default_betas(d, _tesqa._index(grid))
    else:
        betas = np.atleast_1d(np.asarray(betas, dtype=np.float64))
        if betas.ndim != 1 or not betas.size or not (np.isfinite(betas) & (betas > 0)).all():
            raise ValueError("betas must be positive finite numbers")
    yT = np.ascontiguousarray(d.y[train])
    XT = None if d.covariates is None else np.ascontiguousarray(d.covariates[train])
    q = 0 if XT is None else XT.shape[1]
    sub = np.ascontiguousarray(d.counts[np.ix_(train, train)])
    lib = _lib()
    table = np.zeros(len(betas), dtype=[(n, "U200" if n == "note" else np.int32 if n in ("boundary", "chosen")
                                          else np.float64) for n in TABLE_FIELDS])
    for k, beta in enumerate(betas):
        K = np.ascontiguousarray(_tesqa.kernel_values(d.kernel, float(beta), sub))
        fit, cv = _Fit(), _Cv()
        fs = lib.tesqa_select_fit(_ptr(K), T, _ptr(yT), _ptr(XT), q, ctypes.byref(fit), None)
        if fs in _DATA_FAULTS or fs == _ENOMEM:
            _check(fs, "the fit")
        cs = 0
        if fs == 0 and folds:
            cs = lib.tesqa_select_cv(_ptr(K), T, _ptr(yT), _ptr(XT), q, folds, seed, ctypes.byref(cv), None)
            if cs == _ENOMEM:
                _check(cs, "cross-validation")
        row = table[k]
        row["beta"] = beta
        nan = math.nan
        for name in ("loglik", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se"):
            row[name] = getattr(fit, name) if fs == 0 else nan
        row["boundary"] = fit.boundary if fs == 0 else 0
        row["cv_cor"] = cv.correlation if fs == 0 and folds and cs == 0 else nan
        row["cv_mse"] = cv.mse if fs == 0 and folds and cs == 0 else nan
        row["note"] = _note(fs, cs, fit, cv, folds)
    ok = ~np.isnan(table["loglik"])
    if not ok.any():
        raise SelectError("no beta gives a fit: %s" % "; ".join(sorted(set(table["note"]))))
    table["loglik_drop"] = np.where(ok, np.nanmax(table["loglik"]) - table["loglik"], math.nan)
    score = table["loglik"] if choose == "reml" else table["cv_cor"]
    if np.isnan(score).all():
        raise SelectError("no beta has a cross-validated correlation: %s" % "; ".join(sorted(set(table["note"]))))
    chosen = int(np.nanargmax(score))
    table["chosen"][chosen] = 1
    if plot is not None:
        _plot(table, plot, choose)
    return Selection(table, float(table["beta"][chosen]))


def predict(genotypes: Any, beta: float, phenotype: Any = None, kernel: str = "grid",
            covariates: Any = None, threads: Optional[int] = None) -> np.ndarray:
    """The BLUP of g plus the fixed part, x_i' b + K[i, T] (K[T, T] + delta I)^-1
    (y_T - X_T b), for every individual at ``beta``, from the REML fit to
    the phenotyped ones T (arguments as for :func:`select_beta`).  NaN for
    an individual with a missing covariate."""
    beta = _tesqa._beta(beta)
    d = _data(genotypes, phenotype, covariates, kernel, threads)
    N = d.y.shape[0]
    K = np.ascontiguousarray(_tesqa.kernel_values(d.kernel, beta, d.counts))
    y = np.where(d.fitted, d.y, 0.0)
    X = None if d.covariates is None else np.ascontiguousarray(np.where(d.complete[:, None], d.covariates, 0.0))
    q = 0 if X is None else X.shape[1]
    mask = d.fitted.astype(np.uint8)
    out = np.empty(N)
    _check(_lib().tesqa_select_predict(_ptr(K), N, _ptr(y), _ptr(mask), _ptr(X), q, _ptr(out), None, None),
           "predict at beta %r" % beta)
    out[~d.complete] = math.nan
    return out


def _plot(table, path, choose):
    # A figure of its own on the Agg canvas: the caller's pyplot state and
    # backend are left alone.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import NullLocator

    fig = Figure(figsize=(6.4, 4.0), dpi=100)
    FigureCanvasAgg(fig)
    left = fig.add_subplot()
    beta = table["beta"]
    left.plot(beta, table["loglik"], "o-", color="tab:blue")
    left.set_xscale("log")
    left.set_xticks(beta)
    left.set_xticklabels(["%.3g" % b for b in beta], rotation=45)
    left.xaxis.set_minor_locator(NullLocator())
    left.set_xlabel("beta (log scale)")
    left.set_ylabel("REML log-likelihood", color="tab:blue")
    right = left.twinx()
    right.plot(beta, table["cv_cor"], "s--", color="tab:orange")
    right.set_ylabel("cross-validated correlation", color="tab:orange")
    chosen = beta[table["chosen"] == 1]
    for b in chosen:
        left.axvline(b, color="grey", linestyle=":", linewidth=1)
    left.set_title("chosen beta %.4g (%s)" % (chosen[0], "REML" if choose == "reml" else "cross-validation"))
    fig.tight_layout()
    fig.savefig(os.fspath(path), format="png")
