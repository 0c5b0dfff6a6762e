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

#include "tesqa_r.h"

#ifdef TESQA_HAVE_SELECT
#include "tesqa_select.h"
#endif

extern "C" {

#ifdef TESQA_HAVE_SELECT

/* The selection for genotypes (an open fileset's external pointer, or a
 * matrix of codes with missing calls NA or missing_code), a phenotype
 * (NULL: the .fam's), covariates (NULL or q x N), the kernel number, betas
 * (NULL: `grid` of them over the default range), folds, seed, choose (0
 * REML, 1 cross-validation) and whether to predict.  The outcome's value:
 * list(table columns, predictions or NULL, chosen beta). */
SEXP tesqa_r_select_run(SEXP genotypes, SEXP missing_code, SEXP phenotype, SEXP covariates_t, SEXP kernel,
                        SEXP betas, SEXP grid, SEXP folds, SEXP seed, SEXP choose, SEXP predict, SEXP threads,
                        SEXP update)
{
    tesqa_select_request q;
    tesqa_select_request_init(&q);
    int64_t N = 0;
    SEXP codes = R_NilValue;
    if (TYPEOF(genotypes) == EXTPTRSXP) {
        q.fileset = static_cast<tesqa_fileset *>(R_ExternalPtrAddr(genotypes));
        if (!q.fileset)
            Rf_error("internal: not an open fileset");
        N = tesqa_fileset_count(q.fileset, TESQA_ROWS);
    } else {
        if (!Rf_isMatrix(genotypes))
            Rf_error("internal: genotypes must be a fileset or a matrix");
        N = Rf_nrows(genotypes);
        const int32_t code = tesqa_r::as_int(missing_code, "missing_code");
        /* NA stays where R puts it unless some entry has the code. */
        bool coded = false;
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
    }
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
    const int rows = q.betas ? q.nbetas : q.grid;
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
            SEXP columns = Rf_allocVector(VECSXP, 13);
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
                 note = Rf_allocVector(STRSXP, n);
            SET_VECTOR_ELT(columns, 10, boundary);
            SET_VECTOR_ELT(columns, 11, chosen);
            SET_VECTOR_ELT(columns, 12, note);
            for (int k = 0; k < n; ++k) {
                INTEGER(boundary)[k] = table[k].boundary;
                LOGICAL(chosen)[k] = table[k].chosen != 0;
                SET_STRING_ELT(note, k, Rf_mkCharCE(table[k].note, CE_UTF8));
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

#else

SEXP tesqa_r_select_run(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP)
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
