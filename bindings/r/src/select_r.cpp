/* tesqa_select_beta and tesqa_predict: one call of the select library's
 * tesqa_select_run, which counts the genotypes, matches the trait and the
 * covariates, chooses the grid, fits and cross-validates every beta and
 * predicts at the chosen one.  The library's sources are compiled in when
 * the package carries them (configure defines TESQA_HAVE_SELECT and links
 * R's LAPACK); without them every routine here says so.
 *
 * Matrices come column-major from R: the covariates are passed transposed
 * (q x N column-major is the library's N x q row-major). */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tesqa_files.h"
#include "tesqa_r.h"

#ifdef TESQA_HAVE_SELECT
#include "tesqa_select.h"

namespace {

/* The genotypes of a fit or a prediction request: an open fileset's
 * external pointer, or a matrix of codes kept in `codes` (the caller
 * protects it).  na_stays: R's NA stays the missing code unless some entry
 * has the given code.  Returns the individuals. */
template <class Request>
int64_t genotypes_into(Request &q, SEXP genotypes, SEXP missing_code, bool na_stays, SEXP &codes)
{
    if (TYPEOF(genotypes) == EXTPTRSXP) {
        q.fileset = static_cast<tesqa_fileset *>(R_ExternalPtrAddr(genotypes));
        if (!q.fileset)
            Rf_error("internal: not an open fileset");
        return tesqa_fileset_count(q.fileset, TESQA_ROWS);
    }
    if (!Rf_isMatrix(genotypes))
        Rf_error("internal: genotypes must be a fileset or a matrix");
    const int64_t N = Rf_nrows(genotypes);
    const int32_t code = tesqa_r::as_int(missing_code, "missing_code");
    bool coded = !na_stays;
    if (TYPEOF(genotypes) == INTSXP)
        for (R_xlen_t k = 0; k < XLENGTH(genotypes) && !coded; ++k)
            coded = INTEGER(genotypes)[k] == code;
    const int32_t target = TYPEOF(genotypes) == INTSXP && !coded ? NA_INTEGER : code;
    codes = tesqa_r::as_codes(genotypes, "genotypes", N, true, code, target);
    q.codes = reinterpret_cast<const int32_t *>(INTEGER(codes));
    q.individuals = N;
    q.individual_stride = 1;
    q.locus_stride = N;
    q.loci = Rf_ncols(genotypes);
    q.missing_code = target;
    return N;
}

} // namespace
#endif

extern "C" {

/* The library's warning for a genotype matrix that looks misused (loci in
 * rows, a -1/0/1 coding), or NULL: the words every front end says. */
SEXP tesqa_r_genotypes_warning(SEXP genotypes, SEXP missing_code)
{
    const int32_t code = tesqa_r::as_int(missing_code, "missing_code");
    const R_xlen_t N = Rf_nrows(genotypes), n = Rf_ncols(genotypes);
    char text[512];
    int said = 0;
    if (TYPEOF(genotypes) == INTSXP) {
        /* As they are: NA (INT_MIN) is never a code the rules look for. */
        said = tesqa_genotypes_warning(reinterpret_cast<const int32_t *>(INTEGER(genotypes)), N, n, 1, N, code, text,
                                       sizeof text);
    } else {
        /* No copy of a large matrix: its shape alone (every code read the
         * missing code), then the codes the rules look for, as one row. */
        const int32_t none = code;
        said = tesqa_genotypes_warning(&none, N, n, 0, 0, code, text, sizeof text);
        if (!said && TYPEOF(genotypes) == REALSXP) {
            const double *x = REAL(genotypes);
            int32_t seen[2] = {0, 0};
            for (R_xlen_t k = 0; k < XLENGTH(genotypes); ++k) {
                seen[0] = x[k] == -1 ? -1 : seen[0];
                seen[1] = x[k] == 2 ? 2 : seen[1];
            }
            said = tesqa_genotypes_warning(seen, 1, 2, 0, 1, code, text, sizeof text);
        }
    }
    return said == 1 ? Rf_mkString(text) : R_NilValue;
}

#ifdef TESQA_HAVE_SELECT

/* The selection for genotypes (an open fileset's external pointer, or a
 * matrix of codes with missing calls NA or missing_code), a phenotype
 * (NULL: the .fam's), covariates (NULL or q x N), the kernel number, betas
 * (NULL: `grid` of them over the default range), folds, seed, choose (0
 * REML, 1 cross-validation) and whether to predict; settings: the
 * request's further fields, list(normalize, rank, landmarks) (an integer,
 * a double, NULL or a path).  The outcome's value: list(table columns,
 * predictions or NULL, chosen beta). */
SEXP tesqa_r_select_run(SEXP genotypes, SEXP missing_code, SEXP phenotype, SEXP covariates_t, SEXP kernel,
                        SEXP betas, SEXP grid, SEXP folds, SEXP seed, SEXP choose, SEXP predict, SEXP threads,
                        SEXP update, SEXP save_model, SEXP settings)
{
    tesqa_select_request q;
    tesqa_select_request_init(&q);
    if (!Rf_isNull(save_model)) {
        if (TYPEOF(save_model) != STRSXP || XLENGTH(save_model) != 1)
            Rf_error("internal: save_model must be a path");
        q.save_model = R_ExpandFileName(Rf_translateChar(STRING_ELT(save_model, 0)));
    }
    if (TYPEOF(settings) != VECSXP || XLENGTH(settings) != 3)
        Rf_error("internal: settings must be list(normalize, rank, landmarks)");
    q.normalize = tesqa_r::as_int(VECTOR_ELT(settings, 0), "normalize");
    SEXP rank = VECTOR_ELT(settings, 1), landmarks = VECTOR_ELT(settings, 2);
    if (TYPEOF(rank) != REALSXP || XLENGTH(rank) != 1 || !(REAL(rank)[0] >= 0) || REAL(rank)[0] > 1e15)
        Rf_error("internal: rank must be a number");
    q.rank = static_cast<int64_t>(REAL(rank)[0]);
    if (!Rf_isNull(landmarks)) {
        if (TYPEOF(landmarks) != STRSXP || XLENGTH(landmarks) != 1)
            Rf_error("internal: landmarks must be a path");
        /* R_ExpandFileName's buffer is shared with save_model's. */
        const char *path = R_ExpandFileName(Rf_translateChar(STRING_ELT(landmarks, 0)));
        char *copy = R_alloc(strlen(path) + 1, 1);
        memcpy(copy, path, strlen(path) + 1);
        q.landmarks = copy;
    }
    SEXP codes = R_NilValue;
    const int64_t N = genotypes_into(q, genotypes, missing_code, true, codes);
    PROTECT(codes);
    if (!Rf_isNull(phenotype)) {
        if (TYPEOF(phenotype) != REALSXP || XLENGTH(phenotype) != N)
            Rf_error("internal: phenotype must be %.0f doubles", (double)N);
        q.phenotype = REAL(phenotype);
    }
    if (!Rf_isNull(covariates_t)) {
        if (TYPEOF(covariates_t) != REALSXP || !Rf_isMatrix(covariates_t) || Rf_ncols(covariates_t) != N)
            Rf_error("internal: covariates must be a q x N double matrix");
        q.q = Rf_nrows(covariates_t);
        q.covariates = q.q > 0 ? REAL(covariates_t) : nullptr;
    }
    q.kernel = tesqa_r::as_int(kernel, "kernel");
    if (!Rf_isNull(betas)) {
        if (TYPEOF(betas) != REALSXP || XLENGTH(betas) < 1 || XLENGTH(betas) > INT32_MAX)
            Rf_error("internal: betas must be doubles");
        q.betas = REAL(betas);
        q.nbetas = static_cast<int>(XLENGTH(betas));
    }
    q.grid = tesqa_r::as_int(grid, "grid");
    q.folds = tesqa_r::as_int(folds, "folds");
    if (TYPEOF(seed) != REALSXP || XLENGTH(seed) != 1 || !(REAL(seed)[0] >= 0))
        Rf_error("internal: seed must be a number");
    q.seed = static_cast<uint64_t>(REAL(seed)[0]);
    q.choose = tesqa_r::as_int(choose, "choose");
    q.threads = tesqa_r::as_int(threads, "threads");
    /* Room for the betas a default grid may gain past an end. */
    const int rows = q.betas ? q.nbetas : q.grid + q.extend;
    if (rows < 1)
        Rf_error("internal: no betas");
    tesqa_select_row *table = (tesqa_select_row *)R_alloc((size_t)rows, sizeof(tesqa_select_row));
    memset(table, 0, sizeof(tesqa_select_row) * (size_t)rows);
    q.table = table;
    q.table_rows = rows;
    const bool predicting = TYPEOF(predict) == LGLSXP && XLENGTH(predict) == 1 && LOGICAL(predict)[0] == TRUE;
    SEXP predictions = PROTECT(predicting ? Rf_allocVector(REALSXP, N) : R_NilValue);
    q.predictions = predicting ? REAL(predictions) : nullptr;

    tesqa_select_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    tesqa_error error;
    error.message[0] = 0;
    SEXP out;
    {
        tesqa_r::Feedback f;
        q.message = tesqa_r::Feedback::message;
        q.message_context = &f;
        q.cancel = &f.cancel;
        if (!Rf_isNull(update)) {
            q.progress = tesqa_r::Feedback::progress;
            q.progress_context = &f;
        }
        const int status = tesqa_r::watched(f, update, [&] { return tesqa_select_run(&q, &result, &error); });
        SEXP value = R_NilValue;
        if (status == TESQA_OK) {
            const int n = result.nbetas;
            /* The table's columns, as the data frame takes them. */
            value = PROTECT(Rf_allocVector(VECSXP, 3));
            SEXP columns = Rf_allocVector(VECSXP, 15);
            SET_VECTOR_ELT(value, 0, columns);
            SET_VECTOR_ELT(value, 1, predictions);
            SET_VECTOR_ELT(value, 2, Rf_ScalarReal(result.beta));
            const size_t offsets[10] = {offsetof(tesqa_select_row, beta),     offsetof(tesqa_select_row, loglik),
                                        offsetof(tesqa_select_row, loglik_drop), offsetof(tesqa_select_row, sigma_g2),
                                        offsetof(tesqa_select_row, sigma_e2), offsetof(tesqa_select_row, delta),
                                        offsetof(tesqa_select_row, pve),      offsetof(tesqa_select_row, pve_se),
                                        offsetof(tesqa_select_row, cv_cor),   offsetof(tesqa_select_row, cv_mse)};
            for (int c = 0; c < 10; ++c) {
                SEXP column = Rf_allocVector(REALSXP, n);
                SET_VECTOR_ELT(columns, c, column);
                for (int k = 0; k < n; ++k)
                    memcpy(REAL(column) + k, reinterpret_cast<const char *>(table + k) + offsets[c], sizeof(double));
            }
            SEXP boundary = Rf_allocVector(INTSXP, n), chosen = Rf_allocVector(LGLSXP, n),
                 note = Rf_allocVector(STRSXP, n), inside = Rf_allocVector(LGLSXP, n),
                 added = Rf_allocVector(LGLSXP, n);
            SET_VECTOR_ELT(columns, 10, boundary);
            SET_VECTOR_ELT(columns, 11, chosen);
            SET_VECTOR_ELT(columns, 12, note);
            SET_VECTOR_ELT(columns, 13, inside);
            SET_VECTOR_ELT(columns, 14, added);
            for (int k = 0; k < n; ++k) {
                INTEGER(boundary)[k] = table[k].boundary;
                LOGICAL(chosen)[k] = table[k].chosen != 0;
                SET_STRING_ELT(note, k, Rf_mkCharCE(table[k].note, CE_UTF8));
                LOGICAL(inside)[k] = table[k].in_interval != 0;
                LOGICAL(added)[k] = table[k].added != 0;
            }
            UNPROTECT(1);
        }
        out = tesqa_r::outcome(value, f, status, error);
    }
    UNPROTECT(2);
    return out;
}

SEXP tesqa_r_select_available(void)
{
    return Rf_ScalarLogical(TRUE);
}

static void close_model(SEXP handle)
{
    tesqa_model *m = static_cast<tesqa_model *>(R_ExternalPtrAddr(handle));
    if (m) {
        tesqa_model_close(m);
        R_ClearExternalPtr(handle);
    }
}

/* A model file read by the library: list(handle, numbers, ids, weights,
 * coefficients, snps, first alleles, second alleles, modes, kernel,
 * fingerprint), or the library's refusal. */
SEXP tesqa_r_model_open(SEXP path)
{
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1)
        Rf_error("internal: path must be one string");
    tesqa_model *m = nullptr;
    tesqa_error error;
    error.message[0] = 0;
    const int status = tesqa_model_open(&m, R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0))), &error);
    tesqa_r::Feedback f;
    if (status != TESQA_OK)
        return tesqa_r::outcome(R_NilValue, f, status, error);
    SEXP handle = PROTECT(R_MakeExternalPtr(m, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(handle, close_model, TRUE);
    tesqa_model_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    tesqa_model_info_get(m, &info);
    const R_xlen_t T = info.individuals, n = info.loci, q = info.covariates;
    std::vector<const char *> ids((size_t)T), snps((size_t)n), first((size_t)n), second((size_t)n);
    SEXP value = PROTECT(Rf_allocVector(VECSXP, 11));
    SET_VECTOR_ELT(value, 0, handle);
    SEXP numbers = Rf_allocVector(REALSXP, 7);
    SET_VECTOR_ELT(value, 1, numbers);
    const double v[7] = {info.beta, info.scale, info.loglik, info.sigma_g2, info.sigma_e2, info.delta, info.pve};
    memcpy(REAL(numbers), v, sizeof v);
    SEXP weights = Rf_allocVector(REALSXP, T);
    SET_VECTOR_ELT(value, 3, weights);
    SEXP coefficients = Rf_allocVector(REALSXP, q + 1);
    SET_VECTOR_ELT(value, 4, coefficients);
    SEXP modes = Rf_allocVector(RAWSXP, n);
    SET_VECTOR_ELT(value, 8, modes);
    tesqa_model_arrays(m, ids.data(), REAL(weights), REAL(coefficients), snps.data(), first.data(), second.data(),
                       RAW(modes));
    const std::vector<const char *> *lists[] = {&ids, &snps, &first, &second};
    const int at[] = {2, 5, 6, 7};
    for (int k = 0; k < 4; ++k) {
        SEXP strings = Rf_allocVector(STRSXP, (R_xlen_t)lists[k]->size());
        SET_VECTOR_ELT(value, at[k], strings);
        for (size_t i = 0; i < lists[k]->size(); ++i)
            SET_STRING_ELT(strings, (R_xlen_t)i, Rf_mkCharCE((*lists[k])[i], CE_UTF8));
    }
    SET_VECTOR_ELT(value, 9, Rf_ScalarInteger(info.kernel));
    SET_VECTOR_ELT(value, 10, Rf_mkString(info.fingerprint));
    SEXP out = tesqa_r::outcome(value, f, TESQA_OK, error);
    UNPROTECT(2);
    return out;
}

/* The model's predictions for genotypes (an open fileset's external
 * pointer, or a matrix of codes), with covariates (NULL or q x N). */
SEXP tesqa_r_model_predict(SEXP model, SEXP genotypes, SEXP missing_code, SEXP covariates_t, SEXP min_matched,
                           SEXP threads)
{
    const tesqa_model *m = static_cast<const tesqa_model *>(R_ExternalPtrAddr(model));
    if (!m)
        Rf_error("the model was closed (a model saved with the session is not restored with it: read its file "
                 "again with tesqa_model)");
    tesqa_predict_request q;
    tesqa_predict_request_init(&q);
    SEXP codes = R_NilValue;
    const int64_t N = genotypes_into(q, genotypes, missing_code, false, codes);
    PROTECT(codes);
    if (!Rf_isNull(covariates_t)) {
        if (TYPEOF(covariates_t) != REALSXP || !Rf_isMatrix(covariates_t) || Rf_ncols(covariates_t) != N)
            Rf_error("internal: covariates must be a q x N double matrix");
        q.q = Rf_nrows(covariates_t);
        q.covariates = q.q > 0 ? REAL(covariates_t) : nullptr;
    }
    if (TYPEOF(min_matched) != REALSXP || XLENGTH(min_matched) != 1)
        Rf_error("internal: min_matched must be a number");
    q.min_matched = REAL(min_matched)[0];
    q.threads = tesqa_r::as_int(threads, "threads");
    SEXP predictions = PROTECT(Rf_allocVector(REALSXP, N));
    q.predictions = REAL(predictions);
    tesqa_predict_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    tesqa_error error;
    error.message[0] = 0;
    SEXP out;
    {
        tesqa_r::Feedback f;
        q.message = tesqa_r::Feedback::message;
        q.message_context = &f;
        q.cancel = &f.cancel;
        const int status = tesqa_r::watched(f, R_NilValue, [&] { return tesqa_model_predict(m, &q, &result, &error); });
        out = tesqa_r::outcome(status == TESQA_OK ? predictions : R_NilValue, f, status, error);
    }
    UNPROTECT(2);
    return out;
}

/* REML with several kernels: kernels a list of N x N double matrices
 * (symmetric, so R's column-major is the library's row-major), y N
 * doubles, covariates NULL or q x N.  list(numbers, sigma, se, pve,
 * coefficients, weights k x N as an N x k matrix), or a status's sentence. */
SEXP tesqa_r_fit_kernels(SEXP kernels, SEXP y, SEXP covariates_t)
{
    const int k = Rf_length(kernels);
    if (TYPEOF(kernels) != VECSXP || k < 1 || k > TESQA_SELECT_MAX_KERNELS)
        Rf_error("internal: kernels must be a list of 1 to %d matrices", TESQA_SELECT_MAX_KERNELS);
    const R_xlen_t N = XLENGTH(y);
    std::vector<const double *> K((size_t)k);
    for (int c = 0; c < k; ++c) {
        SEXP m = VECTOR_ELT(kernels, c);
        if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m) || Rf_nrows(m) != N || Rf_ncols(m) != N)
            Rf_error("internal: kernel %d must be an N x N double matrix", c + 1);
        K[(size_t)c] = REAL(m);
    }
    int64_t q = 0;
    const double *x = nullptr;
    if (!Rf_isNull(covariates_t)) {
        q = Rf_nrows(covariates_t);
        x = q ? REAL(covariates_t) : nullptr;
    }
    tesqa_select_kernels_result r;
    SEXP coefficients = PROTECT(Rf_allocVector(REALSXP, q + 1));
    SEXP weights = PROTECT(Rf_allocMatrix(REALSXP, (int)N, k));
    const int status = tesqa_select_fit_kernels(K.data(), k, N, REAL(y), x, q, &r, REAL(coefficients), REAL(weights));
    if (status != TESQA_SELECT_OK) {
        UNPROTECT(2);
        return Rf_mkString(tesqa_select_strerror(status));
    }
    SEXP value = PROTECT(Rf_allocVector(VECSXP, 6));
    SEXP numbers = Rf_allocVector(REALSXP, 3);
    SET_VECTOR_ELT(value, 0, numbers);
    REAL(numbers)[0] = r.loglik;
    REAL(numbers)[1] = r.sigma_e2;
    REAL(numbers)[2] = r.converged;
    SEXP sigma = Rf_allocVector(REALSXP, k), se = Rf_allocVector(REALSXP, k + 1), pve = Rf_allocVector(REALSXP, k);
    SET_VECTOR_ELT(value, 1, sigma);
    SET_VECTOR_ELT(value, 2, se);
    SET_VECTOR_ELT(value, 3, pve);
    memcpy(REAL(sigma), r.sigma, sizeof(double) * (size_t)k);
    memcpy(REAL(se), r.se, sizeof(double) * (size_t)(k + 1));
    memcpy(REAL(pve), r.pve, sizeof(double) * (size_t)k);
    SET_VECTOR_ELT(value, 4, coefficients);
    SET_VECTOR_ELT(value, 5, weights);
    UNPROTECT(3);
    return value;
}

#else

SEXP tesqa_r_model_open(SEXP)
{
    Rf_error("this installation of tesqa was built without the select library (its sources or LAPACK "
             "were missing at install time)");
}

SEXP tesqa_r_model_predict(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)
{
    Rf_error("this installation of tesqa was built without the select library (its sources or LAPACK "
             "were missing at install time)");
}

SEXP tesqa_r_fit_kernels(SEXP, SEXP, SEXP)
{
    Rf_error("this installation of tesqa was built without the select library (its sources or LAPACK "
             "were missing at install time)");
}

SEXP tesqa_r_select_run(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)
{
    Rf_error("this installation of tesqa was built without the select library (its sources or LAPACK "
             "were missing at install time)");
}

SEXP tesqa_r_select_available(void)
{
    return Rf_ScalarLogical(FALSE);
}

#endif

} // extern "C"
