"""Models that are kept: fitted once, saved, and applied to individuals
genotyped later; and REML with several kernels at once.

:func:`fit` is one run of ``tesqa_select_run`` (the same as
:func:`tesqa.select_beta`) that also writes the model at the chosen beta;
:class:`Model` reads such a file through the library (``tesqa_model_open``,
which refuses a damaged file or one of another version) and
:meth:`Model.predict` is ``tesqa_model_predict``: the new genotypes'
loci matched to the model's by SNP ID and alleles, the kernel with the
training individuals computed with the training imputation, and
``x' b + K(new, train) w``.  ``tesqa-predict`` gives the same bits.

:func:`fit_kernels` fits ``y = X b + sum_k g_k + e`` with one kernel matrix
or several (a GRM beside a diffusion kernel, say) by the library's
average-information REML (``tesqa_select_fit_kernels``).
"""

import ctypes
import os
import tempfile
from typing import Any, NamedTuple, Optional, Sequence

import numpy as np

import tesqa as _tesqa
from tesqa import _capi as _c
from tesqa import select as _select

__all__ = ["fit", "Model", "fit_kernels", "KernelsFit"]


class _Info(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("version", ctypes.c_int), ("kernel", ctypes.c_int),
                ("beta", ctypes.c_double), ("scale", ctypes.c_double), ("loglik", ctypes.c_double),
                ("sigma_g2", ctypes.c_double), ("sigma_e2", ctypes.c_double), ("delta", ctypes.c_double),
                ("pve", ctypes.c_double), ("individuals", ctypes.c_int64), ("loci", ctypes.c_int64),
                ("covariates", ctypes.c_int64), ("id_pairs", ctypes.c_int), ("reserved", ctypes.c_int),
                ("fingerprint", ctypes.c_char * 65)]


class _PredictRequest(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("fileset", ctypes.c_void_p), ("codes", _c.c_i32p),
                ("individuals", ctypes.c_int64), ("individual_stride", ctypes.c_int64),
                ("locus_stride", ctypes.c_int64), ("loci", ctypes.c_int64), ("missing_code", ctypes.c_int32),
                ("snps", ctypes.c_void_p), ("first", ctypes.c_void_p), ("second", ctypes.c_void_p),
                ("covariates", _c.c_f64p), ("q", ctypes.c_int64), ("covar", ctypes.c_char_p),
                ("min_matched", ctypes.c_double), ("predictions", _c.c_f64p), ("out", ctypes.c_char_p),
                ("memory", ctypes.c_uint64), ("threads", ctypes.c_int), ("cancel", ctypes.POINTER(ctypes.c_int)),
                ("message", _c.MESSAGE_FN), ("message_context", ctypes.c_void_p)]


class _PredictResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("individuals", ctypes.c_int64), ("matched", ctypes.c_int64),
                ("swapped", ctypes.c_int64), ("absent", ctypes.c_int64), ("other_alleles", ctypes.c_int64)]


class _KernelsResult(ctypes.Structure):
    _fields_ = [("individuals", ctypes.c_int64), ("fixed", ctypes.c_int64), ("kernels", ctypes.c_int),
                ("iterations", ctypes.c_int), ("converged", ctypes.c_int), ("reserved", ctypes.c_int),
                ("loglik", ctypes.c_double), ("sigma", ctypes.c_double * 8), ("sigma_e2", ctypes.c_double),
                ("se", ctypes.c_double * 9), ("pve", ctypes.c_double * 8)]


_ready = []


def _lib():
    lib = _select._lib()
    if _ready:
        return lib
    if not hasattr(lib, "tesqa_model_open"):
        raise OSError("tesqa: %s has no tesqa_model_open (a build older than this package)" % lib._name)
    p = ctypes.c_void_p
    lib.tesqa_model_open.argtypes = [ctypes.POINTER(p), ctypes.c_char_p, ctypes.POINTER(_c.Error)]
    lib.tesqa_model_open.restype = ctypes.c_int
    lib.tesqa_model_close.argtypes = [p]
    lib.tesqa_model_close.restype = None
    lib.tesqa_model_info_get.argtypes = [p, ctypes.POINTER(_Info)]
    lib.tesqa_model_arrays.argtypes = [p, p, p, p, p, p, p, p]
    lib.tesqa_predict_request_init.argtypes = [ctypes.POINTER(_PredictRequest)]
    lib.tesqa_predict_request_init.restype = None
    lib.tesqa_model_predict.argtypes = [p, ctypes.POINTER(_PredictRequest), ctypes.POINTER(_PredictResult),
                                        ctypes.POINTER(_c.Error)]
    lib.tesqa_select_fit_kernels.argtypes = [p, ctypes.c_int, ctypes.c_int64, p, p, ctypes.c_int64,
                                             ctypes.POINTER(_KernelsResult), p, p]
    _ready.append(True)
    return lib


class Model:
    """A fitted model, read from its file by the library.

    Attributes: ``kernel`` (its name), ``beta``, ``scale`` (the factor on
    the kernel's values, 1 unless fitted with ``normalize``), ``loglik``,
    ``sigma_g2``, ``sigma_e2``, ``delta``, ``pve``, ``coefficients``
    (intercept first), ``ids`` and ``weights`` of the training individuals,
    ``snps``, ``alleles`` (pairs) and ``modes`` of the loci, ``fingerprint``
    (SHA-256 of the training data) and ``table`` (the selection's, when the
    model comes from :func:`fit`)."""

    def __init__(self, path):
        lib = _lib()
        self._lib = lib
        self._handle = None
        handle = ctypes.c_void_p()
        error = _c.Error()
        status = lib.tesqa_model_open(ctypes.byref(handle), os.fsencode(path), ctypes.byref(error))
        _c.check(status, error, value_error=_select.SelectError)
        self._handle = handle
        with open(path, "rb") as f:
            self._bytes = f.read()
        info = _Info()
        info.size = ctypes.sizeof(_Info)
        lib.tesqa_model_info_get(handle, ctypes.byref(info))
        self.kernel = {0: "hypercube", 1: "snpgrid", 2: "snphamming"}.get(info.kernel, str(info.kernel))
        for name in ("beta", "scale", "loglik", "sigma_g2", "sigma_e2", "delta", "pve"):
            setattr(self, name, float(getattr(info, name)))
        self.fingerprint = info.fingerprint.decode()
        T, n, q = info.individuals, info.loci, info.covariates
        ids = (ctypes.c_char_p * max(T, 1))()
        snps, first, second = [(ctypes.c_char_p * max(n, 1))() for _ in range(3)]
        self.weights = np.empty(T)
        self.coefficients = np.empty(q + 1)
        self.modes = np.empty(n, dtype=np.uint8)
        lib.tesqa_model_arrays(handle, ids, self.weights.ctypes.data, self.coefficients.ctypes.data, snps, first,
                               second, self.modes.ctypes.data)
        split = (lambda s: tuple(s.split("\t"))) if info.id_pairs else (lambda s: s)
        self.ids = [split(ids[i].decode()) for i in range(T)]
        self.snps = [snps[s].decode() for s in range(n)]
        self.alleles = [(first[s].decode(), second[s].decode()) for s in range(n)]
        self.table = None

    def close(self):
        if self._handle is not None:
            handle, self._handle = self._handle, None
            self._lib.tesqa_model_close(handle)

    def __del__(self):
        self.close()

    def __repr__(self):
        return ("Model(kernel=%r, beta=%.6g, sigma_g2=%.4g, sigma_e2=%.4g, pve=%.3g, %d individuals, %d loci)"
                % (self.kernel, self.beta, self.sigma_g2, self.sigma_e2, self.pve, len(self.ids), len(self.snps)))

    def save(self, path):
        """The model's file, written as every output is: under a temporary
        name, renamed into place."""
        matrix = _tesqa._engine()
        out = ctypes.c_void_p()
        error = _c.Error()
        paths = (ctypes.c_char_p * 1)(os.fsencode(path))
        p = ctypes.c_void_p
        matrix.tesqa_output_open.argtypes = [ctypes.POINTER(p), p, ctypes.c_int, p, p, ctypes.c_int,
                                             ctypes.POINTER(_c.Error)]
        matrix.tesqa_output_write.argtypes = [p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                                              ctypes.POINTER(_c.Error)]
        matrix.tesqa_output_finish.argtypes = [p, ctypes.POINTER(_c.Error)]
        matrix.tesqa_output_publish.argtypes = [p, ctypes.POINTER(_c.Error)]
        matrix.tesqa_output_close.argtypes = [p]
        matrix.tesqa_output_close.restype = None
        _c.check(matrix.tesqa_output_open(ctypes.byref(out), paths, 1, None, None, 0, ctypes.byref(error)), error)
        try:
            _c.check(matrix.tesqa_output_write(out, 0, self._bytes, len(self._bytes), ctypes.byref(error)), error)
            _c.check(matrix.tesqa_output_finish(out, ctypes.byref(error)), error)
            _c.check(matrix.tesqa_output_publish(out, ctypes.byref(error)), error)
        finally:
            matrix.tesqa_output_close(out)

    def predict(self, genotypes: Any, covariates: Any = None, min_matched: float = 0.9,
                threads: Optional[int] = None) -> np.ndarray:
        """Predictions for new individuals: a fileset prefix (loci matched
        by SNP ID and alleles, swapped alleles recoded, loci absent or
        with other alleles imputed by the training modes and warned
        about) or an N x loci genotype array in the model's locus order.
        ``covariates``: N x q when the model has q.  NaN for an
        individual with a missing covariate."""
        lib = _lib()
        threads = _tesqa._threads(threads)
        request = _c.sized(_PredictRequest)
        lib.tesqa_predict_request_init(ctypes.byref(request))
        source = _select._Source(genotypes, threads)
        keep = []
        try:
            if source.fileset is not None:
                request.fileset = source.fileset.handle
            else:
                x = source.codes
                request.codes = x.ctypes.data_as(_c.c_i32p)
                request.individuals = x.shape[0]
                request.individual_stride, request.locus_stride = x.strides[0] // 4, x.strides[1] // 4
                request.loci = x.shape[1]
                request.missing_code = _tesqa.MISSING
            N = source.N
            if covariates is not None:
                X = _select._values(covariates, N, "covariates", columns=True)
                keep.append(X)
                request.covariates = X.ctypes.data_as(_c.c_f64p)
                request.q = X.shape[1]
            request.min_matched = float(min_matched)
            out = np.empty(N)
            request.predictions = out.ctypes.data_as(_c.c_f64p)
            request.threads = threads
            messages = _c.Messages()
            request.message = messages.callback
            result = _c.sized(_PredictResult)
            error = _c.Error()
            status = lib.tesqa_model_predict(self._handle, ctypes.byref(request), ctypes.byref(result),
                                             ctypes.byref(error))
            messages.warn(stacklevel=2)
            _c.check(status, error, value_error=_select.SelectError if status == _c.EINPUT else ValueError)
            return out
        finally:
            source.close()


def fit(genotypes: Any, phenotype: Any = None, betas: Optional[Sequence[float]] = None, kernel: str = "grid",
        folds: int = 5, seed: int = 1, covariates: Any = None, choose: str = "reml", grid: int = 12,
        normalize: bool = False, threads: Optional[int] = None, progress: Optional[bool] = None,
        rank: Optional[int] = None, landmarks: Any = None, precision: str = "double") -> Model:
    """:func:`tesqa.select_beta` that keeps the model at the chosen beta:
    the same arguments (``normalize``: the kernel scaled to a mean
    diagonal of 1; ``rank`` and ``landmarks``: a low-rank fit, whose model
    keeps its landmarks and a weight each; ``precision``: the dense fit's
    storage), the same table (``Model.table``)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fit.model")
        selection = _select.select_beta(genotypes, phenotype, betas=betas, kernel=kernel, folds=folds, seed=seed,
                                        covariates=covariates, choose=choose, grid=grid, threads=threads,
                                        progress=progress, _save_model=path, _normalize=normalize, rank=rank,
                                        landmarks=landmarks, precision=precision)
        model = Model(path)
    model.table = selection.table
    return model


class KernelsFit(NamedTuple):
    """What :func:`fit_kernels` returns."""
    loglik: float
    sigma: np.ndarray          # one per kernel
    sigma_e2: float
    se: np.ndarray             # of sigma, then of sigma_e2
    pve: np.ndarray            # one per kernel
    coefficients: np.ndarray   # intercept first
    predictions: np.ndarray    # x' b + sum_k K_k[i, T] w_k for everyone
    converged: bool


def fit_kernels(kernels: Any, phenotype: Any, covariates: Any = None) -> KernelsFit:
    """REML of ``y = X b + sum_k g_k + e``, ``g_k ~ N(0, sigma_k K_k)``, for
    one N x N kernel matrix or a list of them (at most 8); individuals
    with a NaN phenotype are left out of the fit and predicted."""
    lib = _lib()
    Ks = [kernels] if isinstance(kernels, np.ndarray) and kernels.ndim == 2 else list(kernels)
    if not Ks:
        raise ValueError("kernels: give at least one matrix")
    Ks = [np.asarray(K, dtype=np.float64) for K in Ks]
    N = Ks[0].shape[0]
    for K in Ks:
        if K.ndim != 2 or K.shape != (N, N):
            raise ValueError("kernels must be N x N matrices of the same N, got %s" % [k.shape for k in Ks])
    y = _select._values(phenotype, N, "phenotype")
    X = None if covariates is None else _select._values(covariates, N, "covariates", columns=True)
    fitted = ~np.isnan(y)
    if X is not None:
        fitted &= ~np.isnan(X).any(1)
    T = np.flatnonzero(fitted)
    KT = [np.ascontiguousarray(K[np.ix_(T, T)]) for K in Ks]
    yT = np.ascontiguousarray(y[T])
    XT = None if X is None else np.ascontiguousarray(X[T])
    q = 0 if X is None else X.shape[1]
    out = _KernelsResult()
    b = np.empty(q + 1)
    w = np.empty((len(Ks), len(T)))
    array = (ctypes.c_void_p * len(KT))(*[K.ctypes.data for K in KT])
    status = lib.tesqa_select_fit_kernels(array, len(KT), len(T), yT.ctypes.data, None if XT is None else
                                          XT.ctypes.data, q, ctypes.byref(out), b.ctypes.data, w.ctypes.data)
    if status != 0:
        lib.tesqa_select_strerror.restype = ctypes.c_char_p
        raise _select.SelectError(lib.tesqa_select_strerror(status).decode())
    fixed = np.full(N, b[0]) if X is None else b[0] + np.nan_to_num(X) @ b[1:]
    predictions = fixed + sum(K[:, T] @ wk for K, wk in zip(Ks, w))
    if X is not None:
        predictions[np.isnan(X).any(1)] = np.nan
    k = len(Ks)
    return KernelsFit(out.loglik, np.array(out.sigma[:k]), out.sigma_e2, np.array(out.se[:k + 1]),
                      np.array(out.pve[:k]), b, predictions, bool(out.converged))
