/* The package's native routines: argument conversion, the size checks that
 * come before any allocation, and the calls into the per-pair routines and
 * the matrix engine, which are compiled into this same module from the
 * library's own sources.
 *
 * R's error() unwinds with longjmp, so nothing with a destructor is alive in
 * a frame that can raise one: temporaries come from R_alloc, which R frees
 * when the call ends either way. */
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "bed.h"
#include "tesqa.h"
#include "tesqa_matrix.h"

extern "C" double tesqa_r_physical_bytes(void);

namespace {

/* The missing code that a SnpMatrix's raw 0 becomes, as in tesqa_read_plink. */
constexpr int kSnpMatrixMissing = -9;

const char *text(SEXP what)
{
    return CHAR(STRING_ELT(what, 0));
}

/* Position of element k of an N-row matrix, 1-based, as R prints it. */
void where(R_xlen_t k, R_xlen_t rows, bool matrix, char *out, size_t size)
{
    if (matrix && rows > 0)
        snprintf(out, size, "[%.0f, %.0f]", (double)(k % rows + 1), (double)(k / rows + 1));
    else
        snprintf(out, size, "[%.0f]", (double)(k + 1));
}

[[noreturn]] void refuse_at(const char *name, R_xlen_t k, R_xlen_t rows, bool matrix, const char *why,
                            const char *hint = "")
{
    char at[64];
    where(k, rows, matrix, at, sizeof at);
    Rf_error("%s %s at %s%s", name, why, at, hint);
}

const char *const kNaHint = "; code missing genotypes as an integer first, for example x[is.na(x)] <- -9L";

bool is_snp_matrix(SEXP x)
{
    return TYPEOF(x) == RAWSXP && Rf_inherits(x, "SnpMatrix");
}

/* x as int32 codes: an integer vector or matrix as it lies, or one
 * converted copy of a double, logical or SnpMatrix one.  NA is refused,
 * since it has no code of its own; so are values an integer cannot hold
 * exactly. */
SEXP as_codes(SEXP x, const char *name, R_xlen_t rows, bool matrix)
{
    const R_xlen_t length = XLENGTH(x);
    switch (TYPEOF(x)) {
    case INTSXP: {
        const int *v = INTEGER(x);
        for (R_xlen_t k = 0; k < length; ++k)
            if (v[k] == NA_INTEGER)
                refuse_at(name, k, rows, matrix, "has NA", kNaHint);
        return x;
    }
    case LGLSXP: {
        const int *v = LOGICAL(x);
        for (R_xlen_t k = 0; k < length; ++k)
            if (v[k] == NA_LOGICAL)
                refuse_at(name, k, rows, matrix, "has NA", kNaHint);
        SEXP codes = PROTECT(Rf_allocVector(INTSXP, length));
        memcpy(INTEGER(codes), v, sizeof(int) * (size_t)length);
        UNPROTECT(1);
        return codes;
    }
    case REALSXP: {
        const double *v = REAL(x);
        for (R_xlen_t k = 0; k < length; ++k) {
            const double d = v[k];
            if (ISNAN(d))
                refuse_at(name, k, rows, matrix, "has NA or NaN", kNaHint);
            if (!R_FINITE(d))
                refuse_at(name, k, rows, matrix, "is not finite");
            if (d != floor(d))
                refuse_at(name, k, rows, matrix, "is not a whole number");
            /* -2^31 is R's NA_integer_, so the range is symmetric. */
            if (fabs(d) > 2147483647.0)
                refuse_at(name, k, rows, matrix, "is outside R's integer range");
        }
        SEXP codes = PROTECT(Rf_allocVector(INTSXP, length));
        int *c = INTEGER(codes);
        for (R_xlen_t k = 0; k < length; ++k)
            c[k] = (int)v[k];
        UNPROTECT(1);
        return codes;
    }
    case RAWSXP: {
        if (!is_snp_matrix(x))
            Rf_error("%s is raw; PLINK-coded raw genotypes are read as a snpStats SnpMatrix, "
                     "anything else must be converted to integer codes first (storage.mode(%s) <- \"integer\")",
                     name, name);
        /* snpStats: 0 missing, 1 to 3 the genotypes AA, AB, BB of allele.1
         * (A) and allele.2 (B), which are the .bim's first and second allele
         * in read.plink.  The code is the count of the first allele, as
         * PLINK and tesqa_read_plink have it. */
        const Rbyte *v = RAW(x);
        for (R_xlen_t k = 0; k < length; ++k)
            if (v[k] > 3)
                refuse_at(name, k, rows, matrix, "holds an uncertain genotype (a SnpMatrix code above 3)",
                          "; only the codes 0 to 3 (missing, AA, AB, BB) are calls");
        SEXP codes = PROTECT(Rf_allocVector(INTSXP, length));
        int *c = INTEGER(codes);
        for (R_xlen_t k = 0; k < length; ++k)
            c[k] = v[k] == 0 ? kSnpMatrixMissing : 3 - (int)v[k];
        UNPROTECT(1);
        return codes;
    }
    default:
        Rf_error("%s must hold integer genotype codes, not %s", name, Rf_type2char(TYPEOF(x)));
    }
}

int as_int(SEXP x, const char *name)
{
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
        Rf_error("%s must be a single integer", name);
    return INTEGER(x)[0];
}

double as_beta(SEXP beta)
{
    if (TYPEOF(beta) != REALSXP || XLENGTH(beta) != 1)
        Rf_error("beta must be a single number");
    return REAL(beta)[0];
}

/* Refuses a result the session cannot hold before anything is allocated:
 * more entries than an R vector can have, or more bytes (with the
 * conversion of the genotypes, when there is one) than the machine has. */
void check_result_size(double rows, double cols, double more_bytes)
{
    const double entries = rows * cols;
    if (entries > (double)R_XLEN_T_MAX)
        Rf_error("a %.0f x %.0f kernel matrix has %.4g entries, more than an R vector can hold (%.4g); "
                 "compute it in blocks of rows (keep = ..., or other = a subset)",
                 rows, cols, entries, (double)R_XLEN_T_MAX);
    const double bytes = 8.0 * entries + more_bytes;
    const double memory = tesqa_r_physical_bytes();
    if (memory > 0 && bytes > memory)
        Rf_error("a %.0f x %.0f kernel matrix needs %.1f GB, more than this machine's %.1f GB of memory; "
                 "compute it in blocks of rows (keep = ..., or other = a subset)",
                 rows, cols, bytes / 1e9, memory / 1e9);
}

[[noreturn]] void engine_failed(int status)
{
    Rf_error("the matrix engine failed: %s (status %d)", tesqa_matrix_strerror(status), status);
}

SEXP row_names(SEXP x)
{
    SEXP names = Rf_getAttrib(x, R_DimNamesSymbol);
    return Rf_isNull(names) ? R_NilValue : VECTOR_ELT(names, 0);
}

/* The result matrix with its labels, allocated once. */
SEXP new_result(R_xlen_t rows, R_xlen_t cols, SEXP row_labels, SEXP col_labels)
{
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, (int)rows, (int)cols));
    if (!Rf_isNull(row_labels) || !Rf_isNull(col_labels)) {
        SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(names, 0, row_labels);
        SET_VECTOR_ELT(names, 1, col_labels);
        Rf_setAttrib(result, R_DimNamesSymbol, names);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return result;
}

bool converted(SEXP x)
{
    return TYPEOF(x) != INTSXP;
}

} // namespace

extern "C" {

/* One value from the per-pair routine. */
SEXP tesqa_r_kernel(SEXP x, SEXP y, SEXP beta, SEXP kernel)
{
    const int which = as_int(kernel, "kernel");
    const double b = as_beta(beta);
    if (XLENGTH(x) != XLENGTH(y))
        Rf_error("x and y must have the same length, not %.0f and %.0f", (double)XLENGTH(x), (double)XLENGTH(y));
    if (XLENGTH(x) > INT32_MAX)
        Rf_error("x has %.0f loci, more than the routines' 32-bit count", (double)XLENGTH(x));
    SEXP cx = PROTECT(as_codes(x, "x", 0, false));
    SEXP cy = PROTECT(as_codes(y, "y", 0, false));
    const int32_t n = (int32_t)XLENGTH(x);
    double value = 0;
    tesqa_kernel_fn *routine = which == TESQA_MATRIX_HYPERCUBE ? hypercube_
                             : which == TESQA_MATRIX_SNPGRID   ? snpgrid_
                                                               : snphamming_;
    routine(&n, INTEGER(cx), INTEGER(cy), &b, &value);
    UNPROTECT(2);
    return Rf_ScalarReal(value);
}

/* The kernel between the rows of G and those of other (G itself when other
 * is NULL), both individuals x loci matrices read in place, column-major. */
SEXP tesqa_r_kernel_matrix(SEXP G, SEXP other, SEXP beta, SEXP kernel, SEXP threads)
{
    const int which = as_int(kernel, "kernel");
    const int workers = as_int(threads, "threads");
    const double b = as_beta(beta);
    const bool square = Rf_isNull(other);
    if (!Rf_isMatrix(G) || (!square && !Rf_isMatrix(other)))
        Rf_error("G and other must be matrices");
    const R_xlen_t N = Rf_nrows(G), n = Rf_ncols(G);
    const R_xlen_t M = square ? N : Rf_nrows(other);
    if (!square && Rf_ncols(other) != n)
        Rf_error("other must have the loci of G as its columns: G has %.0f, other %.0f",
                 (double)n, (double)Rf_ncols(other));
    if (n > INT32_MAX)
        Rf_error("G has %.0f loci, more than the routines' 32-bit count", (double)n);

    double conversion = 0;
    if (converted(G))
        conversion += 4.0 * (double)N * (double)n;
    if (!square && converted(other))
        conversion += 4.0 * (double)M * (double)n;
    check_result_size((double)N, (double)M, conversion);

    SEXP a = PROTECT(as_codes(G, "G", N, true));
    SEXP c = PROTECT(square ? a : as_codes(other, "other", M, true));
    SEXP result = PROTECT(new_result(N, M, row_names(G), square ? row_names(G) : row_names(other)));
    /* R's N x M result is column-major: entry [i, j] at i + j * N, which is
     * the engine's row-major layout with other's individuals as the rows. */
    const int status = tesqa_matrix_codes_cross(INTEGER(c), (int64_t)M, 1, (int64_t)M,
                                                INTEGER(a), (int64_t)N, 1, (int64_t)N,
                                                (int64_t)n, which, b, REAL(result), (int64_t)N, workers);
    if (status != TESQA_MATRIX_OK)
        engine_failed(status);
    UNPROTECT(3);
    return result;
}

/* The kernel between chosen individuals of a .bed held as a raw vector;
 * keep holds 0-based indices (NULL: all), labels their row names. */
SEXP tesqa_r_kernel_matrix_bed(SEXP bed, SEXP individuals, SEXP loci, SEXP missing, SEXP keep, SEXP labels,
                               SEXP beta, SEXP kernel, SEXP threads)
{
    const int which = as_int(kernel, "kernel");
    const int workers = as_int(threads, "threads");
    const int code = as_int(missing, "missing");
    const double b = as_beta(beta);
    if (TYPEOF(bed) != RAWSXP || TYPEOF(individuals) != REALSXP || TYPEOF(loci) != REALSXP)
        Rf_error("internal: bad .bed arguments");
    const int64_t N = (int64_t)REAL(individuals)[0], n = (int64_t)REAL(loci)[0];
    int64_t *rows = nullptr;
    int64_t count = N;
    if (!Rf_isNull(keep)) {
        if (TYPEOF(keep) != REALSXP)
            Rf_error("internal: keep must be double indices");
        count = XLENGTH(keep);
        rows = (int64_t *)R_alloc((size_t)count + 1, sizeof(int64_t));
        for (int64_t k = 0; k < count; ++k)
            rows[k] = (int64_t)REAL(keep)[k];
    }
    if (count > INT_MAX)
        Rf_error("%.0f individuals are more than an R matrix can have as rows", (double)count);
    check_result_size((double)count, (double)count, 0);
    SEXP result = PROTECT(new_result(count, count, labels, labels));
    const int status = tesqa_matrix_bed_select(RAW(bed), (int64_t)XLENGTH(bed), N, n, code, which, b, rows,
                                               count, rows, count, REAL(result), count, workers);
    if (status != TESQA_MATRIX_OK)
        engine_failed(status);
    UNPROTECT(1);
    return result;
}

/* The .bed decoded into an N x n integer matrix: each SNP-major row of the
 * file is one column, so it is written in order. */
SEXP tesqa_r_read_bed(SEXP bed, SEXP individuals, SEXP loci, SEXP missing, SEXP dimnames)
{
    const int code = as_int(missing, "missing");
    const int64_t N = (int64_t)REAL(individuals)[0], n = (int64_t)REAL(loci)[0];
    const int64_t row = tesqa_matrix::bed::row_bytes(N);
    if (TYPEOF(bed) != RAWSXP || XLENGTH(bed) != tesqa_matrix::bed::kHeaderBytes + row * n ||
        !tesqa_matrix::bed::has_magic(RAW(bed)))
        Rf_error("internal: .bed contents not checked");
    if (N > INT_MAX || n > INT_MAX)
        Rf_error("%.0f x %.0f genotypes are more than an R matrix can have", (double)N, (double)n);
    SEXP codes = PROTECT(Rf_allocMatrix(INTSXP, (int)N, (int)n));
    int *out = INTEGER(codes);
    const uint8_t *bytes = RAW(bed) + tesqa_matrix::bed::kHeaderBytes;
    for (int64_t s = 0; s < n; ++s) {
        const uint8_t *r = bytes + s * row;
        int *column = out + s * N;
        for (int64_t i = 0; i < N; ++i)
            column[i] = tesqa_matrix::bed::code(tesqa_matrix::bed::genotype_bits(r, i), code);
    }
    Rf_setAttrib(codes, R_DimNamesSymbol, dimnames);
    UNPROTECT(1);
    return codes;
}

static const R_CallMethodDef calls[] = {
    {"tesqa_r_kernel", (DL_FUNC)&tesqa_r_kernel, 4},
    {"tesqa_r_kernel_matrix", (DL_FUNC)&tesqa_r_kernel_matrix, 5},
    {"tesqa_r_kernel_matrix_bed", (DL_FUNC)&tesqa_r_kernel_matrix_bed, 9},
    {"tesqa_r_read_bed", (DL_FUNC)&tesqa_r_read_bed, 5},
    {nullptr, nullptr, 0}};

void R_init_tesqa(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, calls, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

} // extern "C"
