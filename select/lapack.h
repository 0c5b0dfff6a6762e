/* The few LAPACK routines the fits need, declared here rather than through
 * LAPACKE so that the same sources build against any Fortran LAPACK: the
 * system's (OpenBLAS or the reference one), R's own, and an ILP64 build
 * (Debian's libopenblas64: the same symbol names, 64-bit integers), which
 * TESQA_LAPACK_ILP64 selects at compile time.  Character arguments carry
 * gfortran's hidden length arguments, which every LAPACK built by gfortran
 * expects after the others. */
#ifndef TESQA_SELECT_LAPACK_H
#define TESQA_SELECT_LAPACK_H

#include <stddef.h>
#include <stdint.h>

#ifdef TESQA_LAPACK_ILP64
typedef int64_t lapack_int;
#else
typedef int lapack_int;
#endif

/* The most individuals of one decomposition.  With 32-bit integers it is
 * the largest n whose dsyevd workspace, 1 + 6n + 2n^2 doubles, a lapack_int
 * can count (with a margin); with 64-bit ones the int32 sizes of the
 * library's own interface bound it. */
#ifdef TESQA_LAPACK_ILP64
constexpr int64_t kMaxDecomposition = INT32_MAX;
#else
constexpr int64_t kMaxDecomposition = 32000;
#endif

extern "C" {
void dgeqrf_(const lapack_int *m, const lapack_int *n, double *a, const lapack_int *lda, double *tau, double *work,
             const lapack_int *lwork, lapack_int *info);
void dormqr_(const char *side, const char *trans, const lapack_int *m, const lapack_int *n, const lapack_int *k,
             const double *a, const lapack_int *lda, const double *tau, double *c, const lapack_int *ldc,
             double *work, const lapack_int *lwork, lapack_int *info, size_t side_len, size_t trans_len);
void sormqr_(const char *side, const char *trans, const lapack_int *m, const lapack_int *n, const lapack_int *k,
             const float *a, const lapack_int *lda, const float *tau, float *c, const lapack_int *ldc,
             float *work, const lapack_int *lwork, lapack_int *info, size_t side_len, size_t trans_len);
void dpotrf_(const char *uplo, const lapack_int *n, double *a, const lapack_int *lda, lapack_int *info,
             size_t uplo_len);
void dpotri_(const char *uplo, const lapack_int *n, double *a, const lapack_int *lda, lapack_int *info,
             size_t uplo_len);
void dsyevd_(const char *jobz, const char *uplo, const lapack_int *n, double *a, const lapack_int *lda, double *w,
             double *work, const lapack_int *lwork, lapack_int *iwork, const lapack_int *liwork, lapack_int *info,
             size_t jobz_len, size_t uplo_len);
void ssyevd_(const char *jobz, const char *uplo, const lapack_int *n, float *a, const lapack_int *lda, float *w,
             float *work, const lapack_int *lwork, lapack_int *iwork, const lapack_int *liwork, lapack_int *info,
             size_t jobz_len, size_t uplo_len);
}

#endif
