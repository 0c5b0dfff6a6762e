"""Choosing beta for a trait: the REML fit and the cross-validated
prediction of y = X b + g + e, g ~ N(0, sigma_g2 K_beta), e ~ N(0, sigma_e2 I),
at each beta of a grid, and the BLUP of every individual at one beta.

Both calls are one run of ``tesqa_select_run`` (include/tesqa_select.h),
the library behind the program ``tesqa-select``, so that the same data give
the same table in both (docs/select.md has the model and every formula):
the genotypes counted once (missing calls imputed by their locus's most
frequent called genotype), the trait and covariates matched to the
individuals, the default grid of betas, each fit and cross-validation, the
choice and the predictions.

``libtesqa_select`` is looked for as ``TESQA_SELECT_LIBRARY`` (its full
path), then beside ``libtesqa_matrix`` wherever that was found, then as the
package finds its other libraries (``TESQA_LIBRARY_DIR``, the package
folder).  It is built only where LAPACK is; without it, the two functions
raise :class:`OSError` saying so, and the rest of the package works.
"""

import ctypes
import math
import os
import tempfile
from typing import Any, NamedTuple, Optional, Sequence, Union

import numpy as np

import tesqa as _tesqa
from tesqa import _capi as _c

__all__ = ["select_beta", "predict", "Selection", "SelectError", "TABLE_FIELDS"]

#: The columns of the table :func:`select_beta` returns.
TABLE_FIELDS = ("beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se",
                "cv_cor", "cv_mse", "boundary", "chosen", "note", "in_interval", "added")
_DTYPE = [(n, "U200" if n == "note" else np.int32 if n in ("boundary", "chosen", "in_interval", "added")
           else np.float64)
          for n in TABLE_FIELDS]

_CHOOSE = {"reml": 0, "cv": 1}
# tesqa_select_request.precision: TESQA_SELECT_DOUBLE, TESQA_SELECT_SINGLE.
_PRECISION = {"double": 0, "single": 1}


class SelectError(ValueError):
    """The selection refused its data (a constant phenotype, dependent
    covariates, too few phenotyped individuals, a kernel that cannot be
    fitted at any beta of the grid)."""


class Selection(NamedTuple):
    """What :func:`select_beta` returns: the table (one row per beta, a
    NumPy structured array with the fields :data:`TABLE_FIELDS`) and the
    chosen beta."""
    table: np.ndarray
    beta: float


_library = []


def _lib():
    if _library:
        return _library[0]
    # libtesqa_select needs libtesqa_matrix, by its soname: loaded first,
    # the package's copy is the one it gets, and handles pass between them.
    matrix = _tesqa._engine()
    path = os.environ.get("TESQA_SELECT_LIBRARY")
    if not (path and os.path.isfile(path)):
        beside = os.path.join(os.path.dirname(matrix._name),
                              _tesqa._file_names("tesqa_select")[0])
        if os.path.isfile(beside):
            path = beside
        else:
            try:
                path = _tesqa._find("tesqa_select", "TESQA_SELECT_LIBRARY")
            except OSError as e:
                raise OSError("tesqa: choosing beta needs libtesqa_select, which is built only where "
                              "LAPACK is found (Debian: libopenblas-dev or liblapack-dev); %s" % e) from None
    lib = _c._load("tesqa_select", "TESQA_SELECT_LIBRARY", path)
    if not hasattr(lib, "tesqa_select_run"):
        raise OSError("tesqa: %s has no tesqa_select_run (a build older than this package)" % path)
    lib.tesqa_select_request_init.argtypes = [ctypes.POINTER(_c.SelectRequest)]
    lib.tesqa_select_request_init.restype = None
    lib.tesqa_select_run.argtypes = [ctypes.POINTER(_c.SelectRequest),
                                     ctypes.POINTER(_c.SelectResult), ctypes.POINTER(_c.Error)]
    lib.tesqa_select_run.restype = ctypes.c_int
    _library.append(lib)
    return lib


# --------------------------------------------------------------------------
# Arguments

def _values(a, N, name, columns=False):
    """N values (or N x q) as float64, NaN missing, with a message naming
    the argument for anything that is not numbers."""
    try:
        v = np.asarray(a, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError("%s must be numbers, NaN where missing (%s)" % (name, e)) from None
    if not columns:
        if v.ndim != 1 or v.shape[0] != N:
            raise ValueError("%s must be a vector of %d values (one per individual), got shape %s"
                             % (name, N, v.shape))
    else:
        if v.ndim == 1:
            v = v[:, None]
        if v.ndim != 2 or v.shape[0] != N:
            raise ValueError("%s must be N x q with N = %d, got shape %s" % (name, N, v.shape))
    return np.ascontiguousarray(v)


class _Source:
    """The genotypes of a request: a fileset opened by the library, or int32
    codes in memory."""

    def __init__(self, genotypes, threads):
        self.fileset = None
        self.codes = None
        if isinstance(genotypes, (str, bytes, os.PathLike)):
            self.fileset = _tesqa._Fileset(_tesqa._prefix(genotypes), threads=threads)
            self.N = self.fileset.count(_c.ROWS)
        else:
            a = _tesqa._array(genotypes, 2, "genotypes", _tesqa.MISSING)
            if a.shape[1] > 2 ** 31 - 1:
                raise ValueError("the routines take at most 2**31 - 1 loci, got %d" % a.shape[1])
            self.codes = _tesqa._operand(a, None)
            self.N = self.codes.shape[0]

    def fill(self, request):
        if self.fileset is not None:
            request.fileset = self.fileset.handle
        else:
            x = self.codes
            request.codes = x.ctypes.data_as(_c.c_i32p)
            request.individuals = x.shape[0]
            request.individual_stride, request.locus_stride = x.strides[0] // 4, x.strides[1] // 4
            request.loci = x.shape[1]
            request.missing_code = _tesqa.MISSING

    def close(self):
        if self.fileset is not None:
            self.fileset.close()


def _run(genotypes, phenotype, covariates, kernel, threads, progress, betas=None, grid=12,
         folds=5, seed=1, choose="reml", predictions=False, what="select_beta", save_model=None,
         normalize=False, rank=None, landmarks=None, precision="double"):
    """One tesqa_select_run: (table rows, result, predictions or None)."""
    number = _tesqa._kernel_number(kernel)
    threads = _tesqa._threads(threads)
    show = _c.progress_wanted(progress)
    lib = _lib()
    request = _c.sized(_c.SelectRequest)
    lib.tesqa_select_request_init(ctypes.byref(request))
    keep = []
    source = _Source(genotypes, threads)
    try:
        source.fill(request)
        N = source.N
        if phenotype is None:
            if source.fileset is None:
                raise ValueError("phenotype is needed with a genotype array (only a fileset has a .fam)")
        else:
            y = _values(phenotype, N, "phenotype")
            keep.append(y)
            request.phenotype = y.ctypes.data_as(_c.c_f64p)
        if covariates is not None:
            X = _values(covariates, N, "covariates", columns=True)
            keep.append(X)
            request.covariates = X.ctypes.data_as(_c.c_f64p)
            request.q = X.shape[1]
        request.kernel = number
        if betas is not None:
            b = np.ascontiguousarray(betas, dtype=np.float64)
            keep.append(b)
            request.betas = b.ctypes.data_as(_c.c_f64p)
            request.nbetas = b.shape[0]
            rows = b.shape[0]
        else:
            request.grid = grid
            # Room for the betas a default grid may gain past an end.
            rows = grid + request.extend
        request.folds = folds
        request.seed = seed
        request.choose = _CHOOSE[choose]
        table = (_c.SelectRow * max(rows, 1))()
        request.table = table
        request.table_rows = rows
        out = None
        if predictions:
            out = np.empty(N, dtype=np.float64)
            request.predictions = out.ctypes.data_as(_c.c_f64p)
        request.threads = threads
        if save_model is not None:
            request.save_model = os.fsencode(save_model)
        request.normalize = bool(normalize)
        if rank is not None:
            request.rank = rank
        if landmarks is not None:
            request.landmarks = landmarks
        request.precision = _PRECISION[precision]
        messages = _c.Messages()
        request.message = messages.callback
        result = _c.sized(_c.SelectResult)
        error = _c.Error()
        with _c.Progress(show, what, unit=" betas") as bar:
            request.progress = bar.callback
            status = lib.tesqa_select_run(ctypes.byref(request), ctypes.byref(result),
                                          ctypes.byref(error))
        messages.warn(stacklevel=3)
        # What the data are at fault for is a SelectError; settings that do
        # not go together, or a value out of its domain, a ValueError.
        _c.check(status, error, value_error=SelectError if status == _c.EINPUT else ValueError)
        return table[:result.nbetas], result, out
    finally:
        source.close()


# --------------------------------------------------------------------------
# The calls

def select_beta(genotypes: Any, phenotype: Any = None, betas: Optional[Sequence[float]] = None,
                kernel: str = "grid", folds: int = 5, seed: int = 1, covariates: Any = None,
                choose: str = "reml", plot: Union[None, str, "os.PathLike[str]"] = None, grid: int = 12,
                threads: Optional[int] = None, progress: Optional[bool] = None, _save_model=None,
                _normalize=False, rank: Optional[int] = None,
                landmarks: Union[None, str, "os.PathLike[str]", Sequence[str]] = None,
                precision: str = "double") -> Selection:
    """Fit the model at each beta and choose one.

    ``genotypes`` is a PLINK 1 fileset prefix (the phenotype then defaults
    to the .fam's sixth column, -9 or NA missing, read by the library as
    PLINK does) or an N x n genotype array as :func:`tesqa.kernel_matrix`
    takes it.  ``phenotype``: N values, NaN missing (those individuals are
    left out of the fit).  ``covariates``: N x q (NaN missing: left out); an
    intercept is always included.  ``betas`` None: ``grid`` betas
    log-spaced where the median off-diagonal value runs from 0.01 to 0.99
    for these genotypes.  ``folds`` 0 skips cross-validation; its folds are
    fixed by ``seed``.  ``choose``: ``"reml"`` (largest REML
    log-likelihood) or ``"cv"`` (largest cross-validated correlation).
    ``plot``: a PNG path for the log-likelihood and the cross-validated
    correlation against beta.  ``progress``: a bar over the betas, as for
    :func:`tesqa.kernel_matrix`.

    ``rank``: a low-rank (Nystrom) fit on that many landmarks drawn from
    the fitted individuals by ``seed``, in O(N rank^2) time and O(N rank)
    memory at any N, in place of the dense fit; ``landmarks``: the
    landmarks themselves, a file of IDs (one a line, or FID IID) or a
    sequence of IDs ("FID IID" or an IID of a fileset, an ID of an
    array's rows 1..N), in place of ``rank``.

    ``precision``: ``"single"`` keeps the kernel matrix and its
    eigenvectors in single precision (half the memory of a dense fit;
    everything after the decomposition in double), where the LAPACK has
    the single-precision routines.

    Returns :class:`Selection` ``(table, beta)``; rows where a fit fails for
    that beta alone (a kernel that is constant or the identity) hold NaN
    and say why in ``note``.  Raises :class:`SelectError` for data no beta
    can fit (a constant phenotype, dependent covariates, too few phenotyped
    individuals)."""
    if choose not in _CHOOSE:
        raise ValueError("choose must be 'reml' or 'cv', got %r" % (choose,))
    if precision not in _PRECISION:
        raise ValueError("precision must be 'double' or 'single', got %r" % (precision,))
    folds = _tesqa._integer(folds, "folds")
    if folds == 1 or not 0 <= folds <= 2 ** 31 - 1:
        raise ValueError("folds must be 0 (none) or at least 2, got %d" % folds)
    if choose == "cv" and not folds:
        raise ValueError("choose='cv' needs folds of at least 2")
    seed = _tesqa._integer(seed, "seed")
    if not 0 <= seed < 2 ** 64:
        raise ValueError("seed must be in 0 .. 2**64 - 1")
    grid = _tesqa._integer(grid, "grid")
    if betas is None:
        if not 1 <= grid <= 2 ** 31 - 1:
            raise ValueError("grid must be a positive number of betas, got %d" % grid)
    else:
        betas = np.atleast_1d(np.asarray(betas, dtype=np.float64))
        if betas.ndim != 1 or not betas.size or not (np.isfinite(betas) & (betas > 0)).all():
            raise ValueError("betas must be positive finite numbers")
    if rank is not None:
        rank = _tesqa._integer(rank, "rank")
        if not 1 <= rank <= 32000:
            raise ValueError("rank must be a number of landmarks from 1 to 32000, got %d" % rank)
    with _landmark_file(landmarks) as path:
        rows, _, _ = _run(genotypes, phenotype, covariates, kernel, threads, progress, betas=betas,
                          grid=grid, folds=folds, seed=seed, choose=choose, save_model=_save_model,
                          normalize=_normalize, rank=rank, landmarks=path, precision=precision)
    table = np.zeros(len(rows), dtype=_DTYPE)
    for k, row in enumerate(rows):
        for name in TABLE_FIELDS:
            value = getattr(row, name)
            table[k][name] = value.decode("utf-8", "replace") if name == "note" else value
    chosen = int(np.flatnonzero(table["chosen"])[0])
    if plot is not None:
        _plot(table, plot, choose)
    return Selection(table, float(table["beta"][chosen]))


class _landmark_file:
    """The landmarks as the library takes them: a path as it is, a
    sequence of IDs written to a file of one a line for the call."""

    def __init__(self, landmarks):
        self.landmarks, self.folder = landmarks, None

    def __enter__(self):
        given = self.landmarks
        if given is None:
            return None
        if isinstance(given, (str, bytes, os.PathLike)):
            return os.fsencode(given)
        ids = [str(i) for i in given]
        if not ids:
            raise ValueError("landmarks: no IDs given")
        bad = [i for i in ids if "\n" in i or "\r" in i]
        if bad:
            raise ValueError("landmarks: an ID with a line break: %r" % bad[0])
        self.folder = tempfile.TemporaryDirectory()
        path = os.path.join(self.folder.name, "landmarks.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(i + "\n" for i in ids)
        return os.fsencode(path)

    def __exit__(self, *exc):
        if self.folder is not None:
            self.folder.cleanup()
        return False


def predict(genotypes: Any, beta: float, phenotype: Any = None, kernel: str = "grid",
            covariates: Any = None, threads: Optional[int] = None,
            progress: Optional[bool] = None) -> np.ndarray:
    """The BLUP of g plus the fixed part, x_i' b + K[i, T] (K[T, T] + delta I)^-1
    (y_T - X_T b), for every individual at ``beta``, from the REML fit to
    the phenotyped ones T (arguments as for :func:`select_beta`).  NaN for
    an individual with a missing covariate."""
    beta = _tesqa._beta(beta)
    if not (beta > 0 and math.isfinite(beta)):
        raise ValueError("beta must be a positive finite number, got %r" % beta)
    _, _, out = _run(genotypes, phenotype, covariates, kernel, threads, progress, betas=[beta],
                     folds=0, predictions=True, what="predict")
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
