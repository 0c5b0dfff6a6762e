/* The fits of reml.cpp as the whole selection needs them: several traits
 * over one kernel matrix, sharing each decomposition (it depends on K and
 * the covariates alone), and the decomposition in single precision.  The
 * arguments are those of the public functions (tesqa_select.h), with y,
 * the outputs and a status for each of `traits` traits; the return is the
 * call's own status (EINVAL, ENOMEM), each trait's in status[k].
 * decompositions: NULL, or counts the eigendecompositions done. */
#ifndef TESQA_SELECT_REML_H
#define TESQA_SELECT_REML_H

#include <stdint.h>

#include <vector>

#include "tesqa_select.h"

namespace tesqa_reml {

constexpr int kDouble = 0, kSingle = 1;

/* Whether the LAPACK linked in has the single-precision routines (R's
 * own has not). */
bool single_available();
/* The most individuals of one decomposition with the LAPACK linked in. */
int64_t max_individuals();
/* OK, or ELAPACKINT when the LAPACK routines this process resolved take
 * other integers than lapack.h's: the 32-bit build of the same LAPACK,
 * loaded first by the host, answers to the same names. */
int lapack_integers();
/* 0..N-1 in the order of tesqa_select_folds' shuffle with `seed`
 * (splitmix64 driving Fisher-Yates): the folds deal it out, the low-rank
 * fit draws its landmarks from its head. */
std::vector<int64_t> shuffled(int64_t N, uint64_t seed);
/* The cross-validated correlation and mean squared error of N held-out
 * predictions against y (or constant_predictions) into out. */
void cv_score(const double *held, const double *y, int64_t N, tesqa_select_cv_result &out);
/* As tesqa_select_workspace, at a precision. */
uint64_t workspace(int64_t N, int64_t q, int precision);

int fit(const double *K, int64_t N, const double *const *y, int traits, const double *covariates, int64_t q,
        int precision, tesqa_select_fit_result *out, double *const *coefficients, int *status,
        int64_t *decompositions);
int cv(const double *K, int64_t N, const double *const *y, int traits, const double *covariates, int64_t q, int folds,
       uint64_t seed, int precision, tesqa_select_cv_result *out, double *const *predictions, int *status,
       int64_t *decompositions);
int predict(const double *K, int64_t M, const double *y, const uint8_t *phenotyped, const double *covariates,
            int64_t q, int precision, double *prediction, tesqa_select_fit_result *fit, double *coefficients);
int weights(const double *K, int64_t N, const double *y, const double *covariates, int64_t q, int precision,
            tesqa_select_fit_result *out, double *coefficients, double *weights);

} // namespace tesqa_reml

#endif
