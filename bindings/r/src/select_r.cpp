/* The REML fits, cross-validation, predictions and default betas of the
 * select library, for tesqa_select_beta and tesqa_predict.  The library's
 * sources are compiled in when the package carries them (configure defines
 * TESQA_HAVE_SELECT and links R's LAPACK); without them every routine here
 * says so.
 *
 * Matrices come column-major from R: K is symmetric, so its layout does not
 * matter; covariates are passed transposed (q x N column-major is the
 * library's N x q row-major). */
#include <stdint.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#ifdef TESQA_HAVE_SELECT
#include "tesqa_select.h"
#endif

extern "C" {

#ifdef TESQA_HAVE_SELECT

namespace {

void check_doubles(SEXP x, R_xlen_t length, const char *name)
{
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != length)
        Rf_error("internal: %s must be %.0f doubles", name, (double)length);
}

/* N, and the covariates' count q, of a fit's arguments. */
int64_t individuals(SEXP K, SEXP y, SEXP covariates_t, int64_t *q)
{
    if (TYPEOF(K) != REALSXP || !Rf_isMatrix(K) || Rf_nrows(K) != Rf_ncols(K))
        Rf_error("internal: K must be a square double matrix");
    const int64_t N = Rf_nrows(K);
    check_doubles(y, N, "y");
    *q = 0;
    if (!Rf_isNull(covariates_t)) {
        if (TYPEOF(covariates_t) != REALSXP || !Rf_isMatrix(covariates_t) || Rf_ncols(covariates_t) != N)
            Rf_error("internal: covariates must be a q x N double matrix");
        *q = Rf_nrows(covariates_t);
    }
    return N;
}

const double *covariates_of(SEXP covariates_t, int64_t q)
{
    return q > 0 ? REAL(covariates_t) : nullptr;
}

SEXP message(int status)
{
    return Rf_mkString(tesqa_select_strerror(status));
}

} // namespace

/* The REML fit and, with folds >= 2, the cross-validation at one kernel
 * matrix: list(fit status, fit numbers, cv status, cv numbers, messages). */
SEXP tesqa_r_select_fit(SEXP K, SEXP y, SEXP covariates_t, SEXP folds, SEXP seed)
{
    int64_t q;
    const int64_t N = individuals(K, y, covariates_t, &q);
    if (TYPEOF(folds) != INTSXP || XLENGTH(folds) != 1 || TYPEOF(seed) != REALSXP || XLENGTH(seed) != 1)
        Rf_error("internal: folds and seed");
    tesqa_select_fit_result fit;
    memset(&fit, 0, sizeof fit);
    const int fit_status = tesqa_select_fit(REAL(K), N, REAL(y), covariates_of(covariates_t, q), q, &fit, nullptr);
    tesqa_select_cv_result cv;
    memset(&cv, 0, sizeof cv);
    cv.failed_fold = -1;
    int cv_status = 0;
    const int k = INTEGER(folds)[0];
    if (fit_status == TESQA_SELECT_OK && k >= 2)
        cv_status = tesqa_select_cv(REAL(K), N, REAL(y), covariates_of(covariates_t, q), q, k,
                                    (uint64_t)REAL(seed)[0], &cv, nullptr);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    SEXP numbers = Rf_allocVector(REALSXP, 7);
    SET_VECTOR_ELT(out, 1, numbers);
    const double f[7] = {fit.loglik, fit.sigma_g2, fit.sigma_e2, fit.delta, fit.pve, fit.pve_se, (double)fit.boundary};
    memcpy(REAL(numbers), f, sizeof f);
    SEXP cvs = Rf_allocVector(REALSXP, 4);
    SET_VECTOR_ELT(out, 3, cvs);
    const double c[4] = {cv.correlation, cv.mse, (double)cv.failed_fold, (double)cv.constant_predictions};
    memcpy(REAL(cvs), c, sizeof c);
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(fit_status));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(cv_status));
    SET_VECTOR_ELT(out, 4, message(fit_status));
    SET_VECTOR_ELT(out, 5, message(cv_status));
    UNPROTECT(1);
    return out;
}

/* The BLUP of every individual of K from the fit to those phenotyped:
 * list(status, predictions, message). */
SEXP tesqa_r_select_predict(SEXP K, SEXP y, SEXP phenotyped, SEXP covariates_t)
{
    int64_t q;
    const int64_t N = individuals(K, y, covariates_t, &q);
    if (TYPEOF(phenotyped) != LGLSXP || XLENGTH(phenotyped) != N)
        Rf_error("internal: phenotyped must be N logicals");
    uint8_t *mask = (uint8_t *)R_alloc((size_t)N + 1, 1);
    for (int64_t i = 0; i < N; ++i)
        mask[i] = LOGICAL(phenotyped)[i] == TRUE;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP prediction = Rf_allocVector(REALSXP, N);
    SET_VECTOR_ELT(out, 1, prediction);
    const int status = tesqa_select_predict(REAL(K), N, REAL(y), mask, covariates_of(covariates_t, q), q,
                                            REAL(prediction), nullptr, nullptr);
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 2, message(status));
    UNPROTECT(1);
    return out;
}

/* count betas log-spaced where the median value of the given pairs' counts
 * (classes x pairs integers) runs from 0.01 to 0.99. */
SEXP tesqa_r_select_betas(SEXP counts, SEXP kernel, SEXP count)
{
    if (TYPEOF(counts) != INTSXP || TYPEOF(kernel) != INTSXP || XLENGTH(kernel) != 1 ||
        TYPEOF(count) != INTSXP || XLENGTH(count) != 1)
        Rf_error("internal: counts, kernel and count");
    const int which = INTEGER(kernel)[0];
    const int64_t classes = which == 1 ? 3 : 1;
    double lo = 0, hi = 0;
    int status = tesqa_select_beta_range(which, (const uint32_t *)INTEGER(counts), XLENGTH(counts) / classes,
                                         0.0, 0.0, &lo, &hi);
    if (status != TESQA_SELECT_OK)
        Rf_error("the default range of beta: %s; give betas", tesqa_select_strerror(status));
    const int n = INTEGER(count)[0];
    SEXP betas = PROTECT(Rf_allocVector(REALSXP, n));
    status = tesqa_select_beta_grid(lo, hi, n, REAL(betas));
    if (status != TESQA_SELECT_OK)
        Rf_error("the grid of beta: %s", tesqa_select_strerror(status));
    UNPROTECT(1);
    return betas;
}

SEXP tesqa_r_select_available(void)
{
    return Rf_ScalarLogical(TRUE);
}

#else

static SEXP unavailable(void)
{
    Rf_error("this installation of tesqa was built without the select library (its sources or LAPACK "
             "were missing at install time)");
}

SEXP tesqa_r_select_fit(SEXP, SEXP, SEXP, SEXP, SEXP)
{
    return unavailable();
}

SEXP tesqa_r_select_predict(SEXP, SEXP, SEXP, SEXP)
{
    return unavailable();
}

SEXP tesqa_r_select_betas(SEXP, SEXP, SEXP)
{
    return unavailable();
}

SEXP tesqa_r_select_available(void)
{
    return Rf_ScalarLogical(FALSE);
}

#endif

} // extern "C"
