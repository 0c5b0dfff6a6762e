"""What the select tests share: the library's result records as ctypes
structures (include/tesqa_select.h), kernels and traits for the fixtures,
written from docs/kernels.md with NumPy alone, the folds' documented
shuffle, and a PLINK 1 fileset writer."""
import ctypes
import math

import numpy as np


class Fit(ctypes.Structure):
    _fields_ = [("individuals", ctypes.c_int64), ("fixed", ctypes.c_int64), ("loglik", ctypes.c_double),
                ("sigma_g2", ctypes.c_double), ("sigma_e2", ctypes.c_double), ("delta", ctypes.c_double),
                ("pve", ctypes.c_double), ("pve_se", ctypes.c_double), ("kernel_variance", ctypes.c_double),
                ("boundary", ctypes.c_int), ("reserved", ctypes.c_int)]


class Cv(ctypes.Structure):
    _fields_ = [("correlation", ctypes.c_double), ("mse", ctypes.c_double), ("folds", ctypes.c_int),
                ("folds_at_boundary", ctypes.c_int), ("constant_predictions", ctypes.c_int),
                ("failed_fold", ctypes.c_int)]


def ptr(a):
    return None if a is None else a.ctypes.data


def genotypes(rng, N, n):
    f = rng.uniform(0.1, 0.5, n)
    return (rng.random((N, n)) < f).astype(int) + (rng.random((N, n)) < f).astype(int)


def imputed(codes, missing=-9):
    """Each missing code replaced by its locus's most frequent called code,
    ties to the smaller."""
    out = codes.copy()
    for s in range(codes.shape[1]):
        called = codes[:, s][codes[:, s] != missing]
        mode = int(np.argmax(np.bincount(called, minlength=3))) if called.size else 0
        out[codes[:, s] == missing, s] = mode
    return out


def mismatch_kernel(G, beta, k=2):
    d = (G[:, None, :] != G[None, :, :]).sum(2)
    b = math.exp(-k * beta)
    return ((1 - b) / (1 + (k - 1) * b)) ** d


def grid_counts(G):
    diff = np.abs(G[:, None, :] - G[None, :, :])
    s1 = (diff == 1).sum(2)
    m = ((G[:, None, :] == 1) & (G[None, :, :] == 1)).sum(2)
    s2 = (diff == 2).sum(2)
    return s1, m, s2


def grid_kernel_from(counts, beta):
    e1, e3 = math.exp(-beta), math.exp(-3 * beta)
    g = 2 + 3 * e1 + e3
    r1, rm, r2 = (2 - 2 * e3) / g, (2 + 4 * e3) / g, (2 - 3 * e1 + e3) / g
    s1, m, s2 = counts
    return r1 ** s1 * rm ** m * r2 ** s2


def simulate(rng, K, h2, X=None, b=None):
    N = K.shape[0]
    w, U = np.linalg.eigh(K)
    g = U @ (np.sqrt(np.clip(w, 0, None)) * rng.standard_normal(N))
    g *= math.sqrt(h2 / g.var()) if g.var() > 0 else 0
    y = g + math.sqrt(1 - h2) * rng.standard_normal(N)
    if X is not None:
        y = y + X @ b
    return y



# The whole selection (tesqa_select_run) and what it needs of tesqa_files.h.
NOTE = 160
MESSAGE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64)


class Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("sys_errno", ctypes.c_int), ("message", ctypes.c_char * 4608)]


class Row(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in ("beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta",
                                                     "pve", "pve_se", "cv_cor", "cv_mse")] + \
               [(name, ctypes.c_int) for name in ("boundary", "chosen", "fit_status", "cv_status")] + \
               [("note", ctypes.c_char * NOTE), ("in_interval", ctypes.c_int), ("added", ctypes.c_int)]


class Request(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("fileset", ctypes.c_void_p), ("codes", ctypes.c_void_p),
                ("individuals", ctypes.c_int64), ("individual_stride", ctypes.c_int64),
                ("locus_stride", ctypes.c_int64), ("loci", ctypes.c_int64), ("missing_code", ctypes.c_int32),
                ("phenotype", ctypes.c_void_p), ("pheno", ctypes.c_char_p), ("covariates", ctypes.c_void_p),
                ("q", ctypes.c_int64), ("covar", ctypes.c_char_p), ("kernel", ctypes.c_int),
                ("betas", ctypes.c_void_p), ("nbetas", ctypes.c_int), ("grid", ctypes.c_int), ("folds", ctypes.c_int),
                ("seed", ctypes.c_uint64), ("choose", ctypes.c_int), ("table", ctypes.POINTER(Row)),
                ("table_rows", ctypes.c_int), ("predictions", ctypes.c_void_p), ("out", ctypes.c_char_p),
                ("predict", ctypes.c_char_p), ("memory", ctypes.c_uint64), ("threads", ctypes.c_int),
                ("progress", PROGRESS), ("progress_context", ctypes.c_void_p),
                ("cancel", ctypes.POINTER(ctypes.c_int)), ("message", MESSAGE), ("message_context", ctypes.c_void_p),
                ("row_size", ctypes.c_size_t), ("extend", ctypes.c_int), ("normalize", ctypes.c_int),
                ("kernel_values", ctypes.c_void_p), ("kernel_stride", ctypes.c_int64),
                ("kernel_path", ctypes.c_char_p), ("kernel_format", ctypes.c_int), ("save_model", ctypes.c_char_p),
                ("pheno_column", ctypes.c_int), ("pheno_name", ctypes.c_char_p),
                ("rank", ctypes.c_int64), ("landmarks", ctypes.c_char_p), ("precision", ctypes.c_int)]


class Result(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("nbetas", ctypes.c_int), ("chosen", ctypes.c_int),
                ("beta", ctypes.c_double), ("range_lo", ctypes.c_double), ("range_hi", ctypes.c_double),
                ("loglik_span", ctypes.c_double), ("individuals", ctypes.c_int64), ("fitted", ctypes.c_int64),
                ("covariates", ctypes.c_int64), ("unmatched", ctypes.c_int64), ("interval_lo", ctypes.c_double),
                ("interval_hi", ctypes.c_double), ("at_edge", ctypes.c_int), ("added", ctypes.c_int),
                ("scale", ctypes.c_double), ("rank", ctypes.c_int64)]


def shuffle_order(N, seed):
    """tesqa_select_folds' Fisher-Yates shuffle of 0..N-1 by splitmix64."""
    mask = (1 << 64) - 1
    state = seed

    def draw():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        return z ^ (z >> 31)

    order = list(range(N))
    for i in range(N - 1, 0, -1):
        span = i + 1
        reject = (1 << 64) % span
        r = draw()
        while r < reject:
            r = draw()
        j = r % span
        order[i], order[j] = order[j], order[i]
    return order


def folds_of(N, folds, seed):
    """The fold of each of N individuals: shuffled position k is in fold k mod folds."""
    fold = np.zeros(N, dtype=np.int32)
    for k, who in enumerate(shuffle_order(N, seed)):
        fold[who] = k % folds
    return fold


def write_bfile(prefix, fam, bim, codes):
    """A PLINK 1 fileset: fam (FID, IID) pairs, bim (chromosome, SNP, position,
    first allele, second allele) rows, codes (individuals x loci, -9 missing)
    counting the first allele."""
    with open(prefix + ".fam", "w") as f:
        f.writelines("%s %s 0 0 0 -9\n" % tuple(ids) for ids in fam)
    with open(prefix + ".bim", "w") as f:
        f.writelines("%s\t%s\t0\t%d\t%s\t%s\n" % (c, snp, pos, a1, a2) for c, snp, pos, a1, a2 in bim)
    # .bed codes: 2 -> 00, missing -> 01, 1 -> 10, 0 -> 11, by code + 9.
    table = np.zeros(12, dtype=np.uint8)
    table[[9 + 2, 0, 9 + 1, 9 + 0]] = [0b00, 0b01, 0b10, 0b11]
    N, n = codes.shape
    q = np.zeros((n, (N + 3) // 4 * 4), dtype=np.uint8)
    q[:, :N] = table[np.asarray(codes).T.astype(np.int64) + 9]
    q = q.reshape(n, -1, 4)
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        f.write((q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).tobytes())
