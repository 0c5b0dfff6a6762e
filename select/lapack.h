/* The few LAPACK routines the fits need, declared here rather than through
 * LAPACKE so that the same sources build against any Fortran LAPACK: the
 * system's (OpenBLAS or the reference one) and R's own.  Character arguments
 * carry gfortran's hidden length arguments, which every LAPACK built by
 * gfortran expects after the others. */
#ifndef TESQA_SELECT_LAPACK_H
#define TESQA_SELECT_LAPACK_H

#include <stddef.h>

extern "C" {
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work,
             const int *lwork, int *info);
void dormqr_(const char *side, const char *trans, const int *m, const int *n, const int *k,
             const double *a, const int *lda, const double *tau, double *c, const int *ldc,
             double *work, const int *lwork, int *info, size_t side_len, size_t trans_len);
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, size_t uplo_len);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info, size_t uplo_len);
void dsyevd_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda, double *w,
             double *work, const int *lwork, int *iwork, const int *liwork, int *info,
             size_t jobz_len, size_t uplo_len);
}

#endif
