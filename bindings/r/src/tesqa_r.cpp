/* The package's native routines: the conversion of R's genotypes into the
 * library's codes, the size checks that come before any allocation, and
 * the calls into the library's C API (tesqa.h, tesqa_matrix.h,
 * tesqa_files.h), which is compiled into this same module from its own
 * sources.  Every rule (kernel names, file formats, the useful range of
 * beta, the reports on a matrix, the memory budget) is the library's; what
 * is here only carries R's objects to it and its answers back.
 *
 * R's error() unwinds with longjmp, so nothing with a destructor is alive
 * in a frame that can raise one: temporaries come from R_alloc, which R
 * frees when the call ends either way, and a run's C++ state lives in a
 * scope that ends before its outcome is handed to R.  Runs go to a thread
 * of their own while R's thread shows their progress and watches for an
 * interrupt, which cancels them; neither thread calls R while the other
 * might. */
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "bed.h"
#include "tesqa.h"
#include "tesqa_files.h"
#include "tesqa_matrix.h"

extern "C" {
/* select_r.cpp */
SEXP tesqa_r_select_run(SEXP genotypes, SEXP missing_code, SEXP phenotype, SEXP covariates_t, SEXP kernel,
                        SEXP betas, SEXP grid, SEXP folds, SEXP seed, SEXP choose, SEXP predict, SEXP threads,
                        SEXP update, SEXP save_model, SEXP normalize);
SEXP tesqa_r_select_available(void);
SEXP tesqa_r_model_open(SEXP path);
SEXP tesqa_r_model_predict(SEXP model, SEXP genotypes, SEXP missing_code, SEXP covariates_t, SEXP min_matched,
                           SEXP threads);
SEXP tesqa_r_fit_kernels(SEXP kernels, SEXP y, SEXP covariates_t);
SEXP tesqa_r_genotypes_warning(SEXP genotypes, SEXP missing_code);
}

#include "tesqa_r.h"

namespace tesqa_r {

SEXP outcome(SEXP value, Feedback &f, int status, const tesqa_error &error)
{
    PROTECT(value);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, value);
    const std::vector<std::string> *lines[2] = {&f.warnings, &f.notes};
    for (int k = 0; k < 2; ++k) {
        SEXP text = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(lines[k]->size()));
        SET_VECTOR_ELT(out, k == 0 ? 1 : 3, text);
        for (size_t j = 0; j < lines[k]->size(); ++j)
            SET_STRING_ELT(text, static_cast<R_xlen_t>(j), Rf_mkCharCE((*lines[k])[j].c_str(), CE_UTF8));
    }
    if (status != TESQA_OK)
        SET_VECTOR_ELT(out, 2, Rf_ScalarString(Rf_mkCharCE(f.interrupted ? "interrupted" : error.message, CE_UTF8)));
    SEXP names = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(out, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("value"));
    SET_STRING_ELT(names, 1, Rf_mkChar("warnings"));
    SET_STRING_ELT(names, 2, Rf_mkChar("error"));
    SET_STRING_ELT(names, 3, Rf_mkChar("notes"));
    UNPROTECT(2);
    return out;
}

void check_result_size(double rows, double cols, int matrices, double entry_bytes, double more_bytes, int threads)
{
    const double entries = rows * cols;
    const char *const hint = "compute it in blocks of rows (rows = ..., cols = ...)";
    if (entries > (double)R_XLEN_T_MAX)
        Rf_error("a %.0f x %.0f kernel matrix has %.4g entries, more than an R vector can hold (%.4g); %s",
                 rows, cols, entries, (double)R_XLEN_T_MAX, hint);
    const double bytes = entry_bytes * entries + more_bytes;
    uint64_t budget = 0;
    char source[256];
    /* Without the file layer there is no budget: R's own allocation is the
     * check then. */
    if (tesqa_memory_budget(0, threads, &budget, source, sizeof source) != TESQA_OK || budget == UINT64_MAX ||
        bytes <= (double)budget)
        return;
    if (matrices > 1)
        Rf_error("%d kernel matrices of %.0f x %.0f need %.1f GB, more than the %.1f GB of memory here (%s); %s",
                 matrices, rows, cols, bytes / 1e9, (double)budget / 1e9, source, hint);
    Rf_error("a %.0f x %.0f kernel matrix needs %.1f GB, more than the %.1f GB of memory here (%s); %s", rows, cols,
             bytes / 1e9, (double)budget / 1e9, source, hint);
}

int as_int(SEXP x, const char *name)
{
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
        Rf_error("internal: %s must be a single integer", name);
    return INTEGER(x)[0];
}

} // namespace tesqa_r

using tesqa_r::as_int;
using tesqa_r::check_result_size;
using tesqa_r::Feedback;
using tesqa_r::outcome;
using tesqa_r::watched;

namespace {

namespace bed = tesqa_matrix::bed;

const char *const kNaHint = "; code missing genotypes as an integer first, for example x[is.na(x)] <- -9L";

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

bool is_snp_matrix(SEXP x)
{
    return TYPEOF(x) == RAWSXP && Rf_inherits(x, "SnpMatrix");
}

[[noreturn]] void not_codes(SEXP x, const char *name)
{
    if (TYPEOF(x) == RAWSXP)
        Rf_error("%s is raw; PLINK-coded raw genotypes are read as a snpStats SnpMatrix, "
                 "anything else must be converted to integer codes first (storage.mode(%s) <- \"integer\")",
                 name, name);
    Rf_error("%s must hold integer genotype codes, not %s", name, Rf_type2char(TYPEOF(x)));
}

/* A SnpMatrix code above 3 is an uncertain call, which has no code. */
void check_snp_codes(SEXP x, const char *name, R_xlen_t rows)
{
    const Rbyte *v = RAW(x);
    const R_xlen_t length = XLENGTH(x);
    for (R_xlen_t k = 0; k < length; ++k)
        if (v[k] > 3)
            refuse_at(name, k, rows, true, "holds an uncertain genotype (a SnpMatrix code above 3)",
                      "; only the codes 0 to 3 (missing, AA, AB, BB) are calls");
}

/* What the missing calls of a genotype set are: NA (or NaN) entries and
 * entries equal to the missing code.  The library takes one code for them,
 * `target`; an integer matrix is read in place when its missing calls
 * already have that code, and copied once otherwise. */
struct Census {
    R_xlen_t na = 0, coded = 0;
};

Census census(SEXP x, int32_t missing_code)
{
    Census c;
    if (TYPEOF(x) != INTSXP)
        return c;
    const int *v = INTEGER(x);
    const R_xlen_t length = XLENGTH(x);
    for (R_xlen_t k = 0; k < length; ++k) {
        c.na += v[k] == NA_INTEGER;
        c.coded += v[k] == missing_code;
    }
    return c;
}

} // namespace

namespace tesqa_r {

/* x as int32 codes with every missing call coded `target`: an integer
 * matrix as it lies when that holds already, otherwise one converted copy.
 * Doubles must be whole and within R's integer range; a SnpMatrix is
 * coded as the count of its first allele, as tesqa_read_plink reads the
 * same fileset. */
SEXP as_codes(SEXP x, const char *name, R_xlen_t rows, bool matrix, int32_t missing_code, int32_t target)
{
    const R_xlen_t length = XLENGTH(x);
    SEXP codes = R_NilValue;
    switch (TYPEOF(x)) {
    case INTSXP: {
        const int *v = INTEGER(x);
        bool in_place = true;
        for (R_xlen_t k = 0; k < length && in_place; ++k)
            if (v[k] == NA_INTEGER || v[k] == missing_code)
                in_place = v[k] == target;
        if (in_place)
            return x;
        codes = PROTECT(Rf_allocVector(INTSXP, length));
        int *c = INTEGER(codes);
        for (R_xlen_t k = 0; k < length; ++k)
            c[k] = v[k] == NA_INTEGER || v[k] == missing_code ? target : v[k];
        break;
    }
    case LGLSXP: {
        const int *v = LOGICAL(x);
        codes = PROTECT(Rf_allocVector(INTSXP, length));
        int *c = INTEGER(codes);
        for (R_xlen_t k = 0; k < length; ++k)
            c[k] = v[k] == NA_LOGICAL || v[k] == missing_code ? target : v[k];
        break;
    }
    case REALSXP: {
        const double *v = REAL(x);
        for (R_xlen_t k = 0; k < length; ++k) {
            const double d = v[k];
            if (ISNAN(d))
                continue;
            if (!R_FINITE(d))
                refuse_at(name, k, rows, matrix, "is not finite");
            if (d != floor(d))
                refuse_at(name, k, rows, matrix, "is not a whole number");
            /* -2^31 is R's NA_integer_, so the range is symmetric. */
            if (fabs(d) > 2147483647.0)
                refuse_at(name, k, rows, matrix, "is outside R's integer range");
        }
        codes = PROTECT(Rf_allocVector(INTSXP, length));
        int *c = INTEGER(codes);
        for (R_xlen_t k = 0; k < length; ++k)
            c[k] = ISNAN(v[k]) || v[k] == (double)missing_code ? target : (int)v[k];
        break;
    }
    case RAWSXP: {
        if (!is_snp_matrix(x))
            not_codes(x, name);
        check_snp_codes(x, name, rows);
        /* snpStats: 0 missing, 1 to 3 the genotypes AA, AB, BB of allele.1
         * (A) and allele.2 (B), which are the .bim's first and second allele
         * in read.plink. */
        const Rbyte *v = RAW(x);
        codes = PROTECT(Rf_allocVector(INTSXP, length));
        int *c = INTEGER(codes);
        for (R_xlen_t k = 0; k < length; ++k)
            c[k] = v[k] == 0 ? target : 3 - (int)v[k];
        break;
    }
    default:
        not_codes(x, name);
    }
    UNPROTECT(1);
    return codes;
}

} // namespace tesqa_r

using tesqa_r::as_codes;

namespace {

/* The first NA (or NaN) of an integer, logical or double vector, or -1. */
R_xlen_t first_na(SEXP x)
{
    const R_xlen_t length = XLENGTH(x);
    for (R_xlen_t k = 0; k < length; ++k) {
        const bool na = TYPEOF(x) == REALSXP ? ISNAN(REAL(x)[k])
                      : TYPEOF(x) == INTSXP  ? INTEGER(x)[k] == NA_INTEGER
                      : TYPEOF(x) == LGLSXP  ? LOGICAL(x)[k] == NA_LOGICAL
                                             : false;
        if (na)
            return k;
    }
    return -1;
}

double as_beta(SEXP beta)
{
    if (TYPEOF(beta) != REALSXP || XLENGTH(beta) != 1)
        Rf_error("beta must be a single number");
    return REAL(beta)[0];
}

int as_betas(SEXP betas)
{
    if (TYPEOF(betas) != REALSXP || XLENGTH(betas) > INT_MAX)
        Rf_error("internal: betas must be doubles");
    return (int)XLENGTH(betas);
}

bool flag(SEXP x, const char *name)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("internal: %s must be TRUE or FALSE", name);
    return LOGICAL(x)[0] != 0;
}

const char *as_path(SEXP x, const char *name)
{
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
        Rf_error("internal: %s must be a single string", name);
    /* The system opens names in the session's own encoding; R_ExpandFileName
     * answers in a buffer of its own, which the next call reuses. */
    const char *expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
    char *copy = R_alloc(strlen(expanded) + 1, 1);
    memcpy(copy, expanded, strlen(expanded) + 1);
    return copy;
}

/* The individuals a result's rows or columns are: NULL for all `count` of
 * a set, otherwise 0-based indices (doubles, checked by the R side). */
struct Selection {
    const int64_t *index = nullptr;
    int64_t count = 0;
};

Selection selection(SEXP which, int64_t count, const char *name)
{
    Selection s;
    if (Rf_isNull(which)) {
        s.count = count;
        return s;
    }
    if (TYPEOF(which) != REALSXP)
        Rf_error("internal: %s must be double indices", name);
    s.count = XLENGTH(which);
    int64_t *index = (int64_t *)R_alloc((size_t)s.count + 1, sizeof(int64_t));
    for (int64_t k = 0; k < s.count; ++k) {
        const double d = REAL(which)[k];
        if (!(d >= 0 && d < (double)count))
            Rf_error("internal: %s index %.0f out of range", name, d);
        index[k] = (int64_t)d;
    }
    s.index = index;
    return s;
}

bool same_selection(const Selection &a, const Selection &b)
{
    if (a.count != b.count || (a.index == nullptr) != (b.index == nullptr))
        return false;
    return a.index == nullptr || memcmp(a.index, b.index, sizeof(int64_t) * (size_t)a.count) == 0;
}

/* A run of consecutive individuals is read in place; any other choice is
 * gathered into a copy of its rows. */
bool consecutive(const Selection &s)
{
    for (int64_t k = 1; k < s.count; ++k)
        if (s.index[k] != s.index[0] + k)
            return false;
    return true;
}

double gathered_bytes(const Selection &s, int64_t loci)
{
    return s.index && !consecutive(s) ? 4.0 * (double)s.count * (double)loci : 0.0;
}

/* The library's view of the chosen rows of an individuals x loci int32
 * matrix stored column-major with `individuals` rows. */
struct Set {
    const int32_t *codes;
    int64_t count, individual_stride, locus_stride;
};

Set view(const int32_t *codes, int64_t individuals, int64_t loci, const Selection &s)
{
    if (!s.index)
        return Set{codes, individuals, 1, individuals};
    if (s.count == 0 || consecutive(s))
        return Set{s.count ? codes + s.index[0] : codes, s.count, 1, individuals};
    int32_t *copy = (int32_t *)R_alloc((size_t)s.count * (size_t)loci + 1, sizeof(int32_t));
    for (int64_t l = 0; l < loci; ++l) {
        const int32_t *from = codes + l * individuals;
        int32_t *to = copy + l * s.count;
        for (int64_t k = 0; k < s.count; ++k)
            to[k] = from[s.index[k]];
    }
    return Set{copy, s.count, 1, s.count};
}

/* x with the labels of its rows and columns, when there are any. */
void labelled(SEXP x, SEXP row_labels, SEXP col_labels)
{
    if (Rf_isNull(row_labels) && Rf_isNull(col_labels))
        return;
    SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(names, 0, row_labels);
    SET_VECTOR_ELT(names, 1, col_labels);
    Rf_setAttrib(x, R_DimNamesSymbol, names);
    UNPROTECT(1);
}

/* The result of one run: a matrix per beta and the counts when asked for,
 * allocated once and before any work, rows x cols each.  R's column-major
 * [i, j] is at i + j * rows: the library's row-major matrix of the
 * result's columns against its rows. */
struct Outputs {
    SEXP list;             /* list(values = list of matrices, counts = array or NULL) */
    double **values;       /* one pointer per beta */
    uint32_t *counts;
    int64_t counts_stride;
};

Outputs new_outputs(int kernel, SEXP betas, bool want_counts, int64_t rows, int64_t cols, SEXP row_labels,
                    SEXP col_labels)
{
    const int nbetas = as_betas(betas);
    if (rows > INT_MAX || cols > INT_MAX)
        Rf_error("%.0f individuals are more than an R matrix can have as rows",
                 (double)(rows > cols ? rows : cols));
    Outputs o;
    o.list = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP values = Rf_allocVector(VECSXP, nbetas);
    SET_VECTOR_ELT(o.list, 0, values);
    double **pointers = (double **)R_alloc((size_t)nbetas + 1, sizeof(double *));
    for (int k = 0; k < nbetas; ++k) {
        SEXP m = Rf_allocMatrix(REALSXP, (int)rows, (int)cols);
        SET_VECTOR_ELT(values, k, m);
        labelled(m, row_labels, col_labels);
        pointers[k] = REAL(m);
    }
    o.values = pointers;
    o.counts = nullptr;
    o.counts_stride = 0;
    if (want_counts) {
        const int classes = TESQA_MATRIX_CLASSES(kernel);
        SEXP counts;
        if (classes == 1) {
            counts = Rf_allocMatrix(INTSXP, (int)rows, (int)cols);
            SET_VECTOR_ELT(o.list, 1, counts);
            labelled(counts, row_labels, col_labels);
        } else {
            /* The library keeps a pair's classes together: a classes x rows
             * x cols array is its layout. */
            counts = Rf_alloc3DArray(INTSXP, classes, (int)rows, (int)cols);
            SET_VECTOR_ELT(o.list, 1, counts);
            SEXP names = PROTECT(Rf_allocVector(VECSXP, 3));
            SEXP classes_names = Rf_allocVector(STRSXP, 3);
            SET_VECTOR_ELT(names, 0, classes_names);
            SET_STRING_ELT(classes_names, 0, Rf_mkChar("s1"));
            SET_STRING_ELT(classes_names, 1, Rf_mkChar("m"));
            SET_STRING_ELT(classes_names, 2, Rf_mkChar("s2"));
            SET_VECTOR_ELT(names, 1, row_labels);
            SET_VECTOR_ELT(names, 2, col_labels);
            Rf_setAttrib(counts, R_DimNamesSymbol, names);
            UNPROTECT(1);
        }
        o.counts = (uint32_t *)INTEGER(counts);
        o.counts_stride = (int64_t)classes * rows;
    }
    UNPROTECT(1);
    return o;
}

/* The entry bytes of a result: every beta's double and the counts. */
double entry_bytes(int nbetas, bool counted, int kernel)
{
    return 8.0 * nbetas + (counted ? 4.0 * TESQA_MATRIX_CLASSES(kernel) : 0.0);
}

SEXP row_names(SEXP x)
{
    SEXP names = Rf_getAttrib(x, R_DimNamesSymbol);
    return Rf_isNull(names) ? R_NilValue : VECTOR_ELT(names, 0);
}

SEXP chosen_labels(SEXP labels, const Selection &s)
{
    if (Rf_isNull(labels) || !s.index)
        return labels;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, s.count));
    for (int64_t k = 0; k < s.count; ++k)
        SET_STRING_ELT(out, k, STRING_ELT(labels, s.index[k]));
    UNPROTECT(1);
    return out;
}

/* The two-bit .bed genotype of element k of a genotype set, or 4 when its
 * code has none (anything but 0, 1, 2 and a missing call): 2 -> 00,
 * 1 -> 10, 0 -> 11, missing -> 01. */
constexpr unsigned kNoBits = 4;

unsigned bed_bits(SEXP x, R_xlen_t k, int32_t missing_code)
{
    static const unsigned kOfCode[3] = {3, 2, 0};
    switch (TYPEOF(x)) {
    case INTSXP: {
        const int v = INTEGER(x)[k];
        if (v == NA_INTEGER || v == missing_code)
            return bed::kMissingBits;
        return v >= 0 && v <= 2 ? kOfCode[v] : kNoBits;
    }
    case LGLSXP: {
        const int v = LOGICAL(x)[k];
        return v == NA_LOGICAL || v == missing_code ? bed::kMissingBits : kOfCode[v != 0];
    }
    case REALSXP: {
        const double v = REAL(x)[k];
        if (ISNAN(v) || v == (double)missing_code)
            return bed::kMissingBits;
        return v == 0 ? 3u : v == 1 ? 2u : v == 2 ? 0u : kNoBits;
    }
    case RAWSXP: {
        /* snpStats: 0 missing, 1 to 3 the genotypes AA, AB, BB of allele.1
         * (A) and allele.2 (B), which are the .bim's first and second allele
         * in read.plink; the code is the count of the first allele. */
        static const unsigned kOfSnp[4] = {1, 0, 2, 3};
        const Rbyte v = RAW(x)[k];
        return v <= 3 ? kOfSnp[v] : kNoBits;
    }
    default:
        return kNoBits;
    }
}

/* The genotype sets (the same loci) as the .bed bytes of their rows one
 * after the other: a quarter of a byte a genotype instead of the four of an
 * integer code.  R_NilValue when some code has no two-bit form. */
SEXP packed(const SEXP *sets, int count, int32_t missing_code)
{
    int64_t N = 0;
    const int64_t n = Rf_ncols(sets[0]);
    for (int k = 0; k < count; ++k)
        N += Rf_nrows(sets[k]);
    const int64_t row = bed::row_bytes(N);
    const double size = (double)bed::kHeaderBytes + (double)row * (double)n;
    if (size > (double)R_XLEN_T_MAX)
        Rf_error("%.0f x %.0f genotypes are more than an R vector can hold", (double)N, (double)n);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)size));
    uint8_t *b = RAW(out);
    memcpy(b, bed::kMagic, bed::kHeaderBytes);
    memset(b + bed::kHeaderBytes, 0, (size_t)(row * n));
    int64_t first = 0;
    for (int k = 0; k < count; ++k) {
        const int64_t rows = Rf_nrows(sets[k]);
        for (int64_t l = 0; l < n; ++l) {
            uint8_t *r = b + bed::kHeaderBytes + l * row;
            for (int64_t i = 0; i < rows; ++i) {
                const unsigned bits = bed_bits(sets[k], (R_xlen_t)(i + l * rows), missing_code);
                if (bits == kNoBits) {
                    UNPROTECT(1);
                    return R_NilValue;
                }
                const int64_t at = first + i;
                r[at >> 2] = (uint8_t)(r[at >> 2] | bits << (2 * (at & 3)));
            }
        }
        first += rows;
    }
    UNPROTECT(1);
    return out;
}

/* 0-based indices first + s for a selection of `count` individuals. */
Selection shifted(const Selection &s, int64_t first)
{
    Selection out;
    out.count = s.count;
    int64_t *index = (int64_t *)R_alloc((size_t)s.count + 1, sizeof(int64_t));
    for (int64_t k = 0; k < s.count; ++k)
        index[k] = first + (s.index ? s.index[k] : k);
    out.index = index;
    return out;
}

/* What every run asks of its feedback. */
void with_feedback(tesqa_request &q, Feedback &f, SEXP update)
{
    q.message = Feedback::message;
    q.message_context = &f;
    q.cancel = &f.cancel;
    if (!Rf_isNull(update)) {
        q.progress = Feedback::progress;
        q.progress_context = &f;
    }
}

/* A run into outputs allocated already; the outcome list. */
SEXP run_into(tesqa_request &q, SEXP value, SEXP update)
{
    PROTECT(value);
    tesqa_error error;
    error.message[0] = 0;
    SEXP out;
    {
        Feedback f;
        with_feedback(q, f, update);
        const int status = watched(f, update, [&] { return tesqa_run(&q, nullptr, &error); });
        out = outcome(value, f, status, error);
    }
    UNPROTECT(1);
    return out;
}

/* Kernel matrices between individuals r and c of .bed bytes (all of them
 * impute, when imputing). */
SEXP bed_kernel(SEXP bytes, int64_t N, int64_t n, Selection r, Selection c, SEXP row_labels, SEXP col_labels,
                SEXP betas, int which, bool imputed, int32_t code, bool counted, int workers, double extra_bytes,
                SEXP update)
{
    const int nbetas = as_betas(betas);
    /* The library reads no list as every individual of the bytes. */
    if (!r.index && r.count != N)
        r = shifted(r, 0);
    if (!c.index && c.count != N)
        c = shifted(c, 0);
    /* The same list for rows and columns is what makes the library count
     * each pair of a symmetric matrix once. */
    if (same_selection(r, c))
        c = r;
    check_result_size((double)r.count, (double)c.count, nbetas, entry_bytes(nbetas, counted, which),
                      extra_bytes + 0.5 * (double)(r.count + c.count) * (double)n, workers);
    Outputs out = new_outputs(which, betas, counted, r.count, c.count, row_labels, col_labels);
    PROTECT(out.list);
    tesqa_request q;
    tesqa_request_init(&q);
    q.source = TESQA_SOURCE_BED;
    q.bed = RAW(bytes);
    q.bed_bytes = XLENGTH(bytes);
    q.individuals = N;
    q.loci = n;
    q.rows = c.index;
    q.nrows = c.count;
    q.cols = r.index;
    q.ncols = r.count;
    q.missing = imputed ? TESQA_MISSING_IMPUTE : TESQA_MISSING_CODE;
    q.missing_code = code;
    q.kernel = which;
    q.betas = REAL(betas);
    q.nbetas = nbetas;
    q.values = out.values;
    q.values_stride = r.count;
    q.counts = out.counts;
    q.counts_stride = out.counts_stride;
    q.threads = workers;
    SEXP result = run_into(q, out.list, update);
    UNPROTECT(1);
    return result;
}

/* An external pointer's fileset, or an error when it was closed. */
tesqa_fileset *fileset_of(SEXP x)
{
    if (TYPEOF(x) != EXTPTRSXP || !R_ExternalPtrAddr(x))
        Rf_error("internal: not an open fileset");
    return static_cast<tesqa_fileset *>(R_ExternalPtrAddr(x));
}

void close_fileset(SEXP x)
{
    if (TYPEOF(x) == EXTPTRSXP && R_ExternalPtrAddr(x)) {
        tesqa_fileset_close(static_cast<tesqa_fileset *>(R_ExternalPtrAddr(x)));
        R_ClearExternalPtr(x);
    }
}

/* 0-based double indices as the library's, or NULL. */
const int64_t *indices(SEXP x, int64_t *count)
{
    *count = 0;
    if (Rf_isNull(x))
        return nullptr;
    if (TYPEOF(x) != REALSXP)
        Rf_error("internal: indices must be doubles");
    *count = XLENGTH(x);
    int64_t *out = (int64_t *)R_alloc((size_t)*count + 1, sizeof(int64_t));
    for (int64_t k = 0; k < *count; ++k)
        out[k] = (int64_t)REAL(x)[k];
    return out;
}

SEXP strings(const char *const *text, int64_t count)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, count));
    for (int64_t k = 0; k < count; ++k)
        SET_STRING_ELT(out, k, text[k] ? Rf_mkCharCE(text[k], CE_UTF8) : NA_STRING);
    UNPROTECT(1);
    return out;
}

/* The fileset's IDs of `which` (TESQA_FILE_INDIVIDUALS, TESQA_ROWS, ...). */
SEXP fileset_ids(tesqa_fileset *fs, int which, int64_t count, tesqa_error *error, int *status)
{
    const char **ids = (const char **)R_alloc((size_t)count + 1, sizeof(const char *));
    *status = tesqa_fileset_ids(fs, which, ids, error);
    return *status == TESQA_OK ? strings(ids, count) : R_NilValue;
}

/* The IIDs of FID<TAB>IID IDs (IDs without a tab as they are), as R's
 * results are labelled. */
SEXP iids_of(SEXP ids)
{
    if (Rf_isNull(ids))
        return R_NilValue;
    const R_xlen_t n = XLENGTH(ids);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        const char *id = CHAR(STRING_ELT(ids, k));
        const char *tab = strchr(id, '\t');
        SET_STRING_ELT(out, k, tab ? Rf_mkCharCE(tab + 1, CE_UTF8) : STRING_ELT(ids, k));
    }
    UNPROTECT(1);
    return out;
}

/* The FIDs of FID<TAB>IID IDs. */
SEXP fids_of(SEXP ids)
{
    const R_xlen_t n = XLENGTH(ids);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        const char *id = CHAR(STRING_ELT(ids, k));
        const char *tab = strchr(id, '\t');
        SET_STRING_ELT(out, k, Rf_mkCharLenCE(id, tab ? (int)(tab - id) : (int)strlen(id), CE_UTF8));
    }
    UNPROTECT(1);
    return out;
}

/* R's column-major rows x cols from row-major values, in place when square. */
void to_column_major(double *values, int64_t rows, int64_t cols, const double *row_major)
{
    if (row_major == values) {
        for (int64_t i = 0; i < rows; ++i)
            for (int64_t j = i + 1; j < cols; ++j) {
                const double t = values[i * cols + j];
                values[i * cols + j] = values[j * cols + i];
                values[j * cols + i] = t;
            }
        return;
    }
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j)
            values[i + j * rows] = row_major[i * cols + j];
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
    /* The routines take codes as they are: NA has no code of its own. */
    const SEXP vectors[2] = {x, y};
    const char *const names[2] = {"x", "y"};
    for (int v = 0; v < 2; ++v) {
        const R_xlen_t at = first_na(vectors[v]);
        if (at >= 0)
            refuse_at(names[v], at, 0, false, "has NA", kNaHint);
    }
    SEXP cx = PROTECT(as_codes(x, "x", 0, false, NA_INTEGER, NA_INTEGER));
    SEXP cy = PROTECT(as_codes(y, "y", 0, false, NA_INTEGER, NA_INTEGER));
    const int32_t n = (int32_t)XLENGTH(x);
    double value = 0;
    tesqa_kernel_fn *routine = which == TESQA_MATRIX_HYPERCUBE ? hypercube_
                             : which == TESQA_MATRIX_SNPGRID   ? snpgrid_
                                                               : snphamming_;
    routine(&n, INTEGER(cx), INTEGER(cy), &b, &value);
    UNPROTECT(2);
    return Rf_ScalarReal(value);
}

/* The library's number of a kernel name, -1 for none. */
SEXP tesqa_r_kernel_number(SEXP name)
{
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
        return Rf_ScalarInteger(-1);
    return Rf_ScalarInteger(tesqa_kernel_number(Rf_translateCharUTF8(STRING_ELT(name, 0))));
}

SEXP tesqa_r_files_available(void)
{
#ifdef TESQA_R_FILES
    return Rf_ScalarLogical(TRUE);
#else
    return Rf_ScalarLogical(FALSE);
#endif
}

/* Kernel matrices between chosen rows of G and chosen rows of other (G
 * itself when other is NULL), individuals x loci matrices read in place,
 * column-major.  rows and cols: NULL or 0-based indices.  Missing calls are
 * NA and entries equal to missing_code; impute replaces them by their
 * locus's most frequent call in G and other together, otherwise they reach
 * the routines as missing_code.  The outcome's value: list(matrices,
 * counts). */
SEXP tesqa_r_kernel_matrix(SEXP G, SEXP other, SEXP rows, SEXP cols, SEXP betas, SEXP kernel, SEXP impute,
                           SEXP missing_code, SEXP want_counts, SEXP threads, SEXP update)
{
    const int which = as_int(kernel, "kernel");
    const int workers = as_int(threads, "threads");
    const int32_t code = as_int(missing_code, "missing_code");
    const bool imputed = flag(impute, "impute"), counted = flag(want_counts, "counts");
    const int nbetas = as_betas(betas);
    const bool square = Rf_isNull(other);
    if (!Rf_isMatrix(G) || (!square && !Rf_isMatrix(other)))
        Rf_error("G and other must be matrices");
    SEXP B = square ? G : other;
    const int64_t N = Rf_nrows(G), n = Rf_ncols(G), M = Rf_nrows(B);
    if (!square && Rf_ncols(other) != n)
        Rf_error("other must have the loci of G as its columns: G has %.0f, other %.0f",
                 (double)n, (double)Rf_ncols(other));
    if (n > INT32_MAX)
        Rf_error("G has %.0f loci, more than the routines' 32-bit count", (double)n);
    const Selection r = selection(rows, N, "rows"), c = selection(cols, M, "cols");
    const bool symmetric = square && same_selection(r, c);
    const double entry = entry_bytes(nbetas, counted, which);

    const SEXP given[2] = {G, other};
    const char *const names[2] = {"G", "other"};
    for (int k = 0; k < (square ? 1 : 2); ++k) {
        const int type = TYPEOF(given[k]);
        if (type != INTSXP && type != LGLSXP && type != REALSXP && !is_snp_matrix(given[k]))
            not_codes(given[k], names[k]);
        if (is_snp_matrix(given[k]))
            check_snp_codes(given[k], names[k], Rf_nrows(given[k]));
    }
    /* With imputation the missing code's value plays no part, so NA can
     * stay as R stores it when no entry uses the code instead. */
    const Census g = census(G, code), o = square ? Census() : census(other, code);
    const int32_t target = imputed && g.coded + o.coded == 0 ? NA_INTEGER : code;
    const bool copy_g = TYPEOF(G) != INTSXP || (g.na > 0 && target != NA_INTEGER);
    const bool copy_o = !square && (TYPEOF(other) != INTSXP || (o.na > 0 && target != NA_INTEGER));
    const int64_t all = N + (square ? 0 : M);
    /* With a second set the modes are those of both sets together, which
     * the library takes from one array: the sets' .bed bytes. */
    if (copy_g || copy_o || (imputed && !square)) {
        /* As .bed bytes a copy is a sixteenth of int32 codes, and chosen
         * rows need no gathering; codes without a two-bit form (or bad
         * entries, refused below with their place) take integer copies
         * instead. */
        const double bytes = 0.25 * (double)all * (double)n;
        check_result_size((double)r.count, (double)c.count, nbetas, entry, bytes, workers);
        SEXP bytes_of = PROTECT(packed(given, square ? 1 : 2, code));
        if (!Rf_isNull(bytes_of)) {
            SEXP row_labels = PROTECT(chosen_labels(row_names(G), r));
            SEXP col_labels = PROTECT(chosen_labels(row_names(B), c));
            const Selection cols_of = square ? c : shifted(c, N);
            SEXP out = bed_kernel(bytes_of, all, n, r, cols_of, row_labels, col_labels, betas, which, imputed,
                                  code, counted, workers, bytes, update);
            UNPROTECT(3);
            return out;
        }
        UNPROTECT(1);
    }
    double extra = 0;
    if (copy_g)
        extra += 4.0 * (double)N * (double)n;
    if (copy_o)
        extra += 4.0 * (double)M * (double)n;
    if (imputed && !square)
        extra += 4.0 * (double)all * (double)n;
    extra += gathered_bytes(r, n) + (symmetric ? 0.0 : gathered_bytes(c, n));
    /* The library's packed copy of both sets: two bits a code at most twice. */
    extra += 0.5 * (double)(r.count + c.count) * (double)n;
    check_result_size((double)r.count, (double)c.count, nbetas, entry, extra, workers);

    SEXP a = PROTECT(as_codes(G, "G", N, true, code, target));
    SEXP b = PROTECT(square ? a : as_codes(other, "other", M, true, code, target));
    uint8_t *modes = nullptr;
    if (imputed && n > 0) {
        modes = (uint8_t *)R_alloc((size_t)n + 1, 1);
        /* Both sets as one column-major array of all their rows. */
        const int32_t *codes = INTEGER(a);
        if (!square) {
            int32_t *both = (int32_t *)R_alloc((size_t)all * (size_t)n + 1, sizeof(int32_t));
            for (int64_t l = 0; l < n; ++l) {
                memcpy(both + l * all, INTEGER(a) + l * N, sizeof(int32_t) * (size_t)N);
                memcpy(both + l * all + N, INTEGER(b) + l * M, sizeof(int32_t) * (size_t)M);
            }
            codes = both;
        }
        const int status = tesqa_codes_modes(codes, all, 1, all, n, target, modes, workers);
        if (status != TESQA_MATRIX_OK)
            Rf_error("the modes of the genotypes: %s", tesqa_matrix_strerror(status));
    }
    const Set row_set = view(INTEGER(a), N, n, r);
    const Set col_set = symmetric ? row_set : view(INTEGER(b), M, n, c);
    SEXP row_labels = PROTECT(chosen_labels(row_names(G), r));
    SEXP col_labels = PROTECT(chosen_labels(row_names(B), c));
    Outputs out = new_outputs(which, betas, counted, r.count, c.count, row_labels, col_labels);
    PROTECT(out.list);
    tesqa_request q;
    tesqa_request_init(&q);
    q.source = TESQA_SOURCE_CODES;
    q.a = col_set.codes;
    q.na = col_set.count;
    q.a_individual_stride = col_set.individual_stride;
    q.a_locus_stride = col_set.locus_stride;
    q.b = row_set.codes;
    q.nb = row_set.count;
    q.b_individual_stride = row_set.individual_stride;
    q.b_locus_stride = row_set.locus_stride;
    q.loci = n;
    q.missing = imputed ? TESQA_MISSING_IMPUTE : TESQA_MISSING_CODE;
    q.missing_code = target;
    q.modes = modes;
    q.kernel = which;
    q.betas = REAL(betas);
    q.nbetas = nbetas;
    q.values = out.values;
    q.values_stride = r.count;
    q.counts = out.counts;
    q.counts_stride = out.counts_stride;
    q.threads = workers;
    SEXP result = run_into(q, out.list, update);
    UNPROTECT(5);
    return result;
}

/* The values of each beta from counts (as the kernel matrix functions
 * return them), with the counts' labels. */
SEXP tesqa_r_values(SEXP counts, SEXP betas, SEXP kernel)
{
    const int which = as_int(kernel, "kernel");
    const int nbetas = as_betas(betas);
    const int classes = TESQA_MATRIX_CLASSES(which);
    SEXP dim = Rf_getAttrib(counts, R_DimSymbol);
    if (TYPEOF(counts) != INTSXP || Rf_length(dim) != (classes == 1 ? 2 : 3) ||
        (classes > 1 && INTEGER(dim)[0] != classes))
        Rf_error(classes == 1 ? "counts must be an integer matrix of mismatch counts"
                              : "counts must be a 3 x rows x cols integer array of grid counts (s1, m, s2)");
    const int rows = INTEGER(dim)[classes == 1 ? 0 : 1], cols = INTEGER(dim)[classes == 1 ? 1 : 2];
    const int *v = INTEGER(counts);
    for (R_xlen_t k = 0; k < XLENGTH(counts); ++k)
        if (v[k] == NA_INTEGER || v[k] < 0)
            Rf_error("counts must be whole numbers >= 0 without NA; found %s at element %.0f",
                     v[k] == NA_INTEGER ? "NA" : "a negative count", (double)(k + 1));
    check_result_size(rows, cols, nbetas, 8.0 * nbetas, 0.0, 1);
    SEXP names = Rf_getAttrib(counts, R_DimNamesSymbol);
    SEXP row_labels = Rf_isNull(names) ? R_NilValue : VECTOR_ELT(names, classes == 1 ? 0 : 1);
    SEXP col_labels = Rf_isNull(names) ? R_NilValue : VECTOR_ELT(names, classes == 1 ? 1 : 2);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, nbetas));
    for (int k = 0; k < nbetas; ++k) {
        SEXP m = Rf_allocMatrix(REALSXP, rows, cols);
        SET_VECTOR_ELT(out, k, m);
        labelled(m, row_labels, col_labels);
        const int status = tesqa_matrix_values(which, REAL(betas)[k], (const uint32_t *)v,
                                               (int64_t)rows * cols, REAL(m));
        if (status != TESQA_MATRIX_OK)
            Rf_error("the values of the counts: %s", tesqa_matrix_strerror(status));
    }
    UNPROTECT(1);
    return out;
}

/* What a matrix holds, over the entries above the diagonal of a symmetric
 * one or all of a rectangular one, and the library's warning when it is
 * flat ("" otherwise): list(numbers, warning). */
SEXP tesqa_r_summarize(SEXP matrix, SEXP symmetric)
{
    if (TYPEOF(matrix) != REALSXP || !Rf_isMatrix(matrix))
        Rf_error("K must be a numeric matrix");
    const bool upper = flag(symmetric, "symmetric");
    const int64_t rows = Rf_nrows(matrix), cols = Rf_ncols(matrix);
    if (upper && rows != cols)
        Rf_error("a symmetric matrix must be square, not %.0f x %.0f", (double)rows, (double)cols);
    tesqa_matrix_summary s;
    /* Column-major rows x cols is the library's row-major cols x rows; the
     * entries above the diagonal of one are those below it of the other,
     * the same values when the matrix is symmetric. */
    int status = tesqa_matrix_summarize(REAL(matrix), cols, rows, rows > 0 ? rows : 1, upper, &s);
    if (status != TESQA_MATRIX_OK)
        Rf_error("the summary of K: %s", tesqa_matrix_strerror(status));
    char line[1024], warning[1024];
    /* No beta or kernel is known here: the report leaves them out. */
    status = tesqa_report("the matrix", &s, upper, TESQA_MATRIX_SNPGRID, NAN, nullptr, 0, line, warning, sizeof line);
    if (status != TESQA_OK)
        Rf_error("the report on K: %s", tesqa_strerror(status));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP numbers = Rf_allocVector(REALSXP, 7);
    SET_VECTOR_ELT(out, 0, numbers);
    const double values[7] = {(double)s.entries, s.min, s.max, (double)s.zeros, (double)s.subnormals,
                              (double)s.ones, (double)s.nans};
    memcpy(REAL(numbers), values, sizeof values);
    SET_VECTOR_ELT(out, 1, Rf_mkString(warning));
    UNPROTECT(1);
    return out;
}

/* The library's range of beta over pairs' counts (classes x pairs
 * integers): c(lo, hi), or c(NA, NA) when no beta brings the median to
 * both ends. */
SEXP tesqa_r_beta_range(SEXP counts, SEXP kernel, SEXP median)
{
    const int which = as_int(kernel, "kernel");
    if (TYPEOF(counts) != INTSXP || TYPEOF(median) != REALSXP || XLENGTH(median) != 2)
        Rf_error("internal: counts and median");
    const int64_t pairs = XLENGTH(counts) / TESQA_MATRIX_CLASSES(which);
    double lo = NA_REAL, hi = NA_REAL;
    tesqa_error error;
    const int status = tesqa_beta_range(which, (const uint32_t *)INTEGER(counts), pairs, REAL(median)[0],
                                        REAL(median)[1], &lo, &hi, &error);
    if (status != TESQA_OK && status != TESQA_EINPUT)
        Rf_error("the range of beta: %s", error.message);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = status == TESQA_OK ? lo : NA_REAL;
    REAL(out)[1] = status == TESQA_OK ? hi : NA_REAL;
    UNPROTECT(1);
    return out;
}

/* ---- filesets ---- */

/* Opens PREFIX.bed, .bim and .fam and reads the .fam and .bim: the outcome's
 * value is list(fileset, ids, loci), ids FID<TAB>IID of every individual.
 * The fileset is closed when R collects it (or by tesqa_r_fileset_close). */
SEXP tesqa_r_fileset_open(SEXP prefix, SEXP missing_code, SEXP threads)
{
    const char *path = as_path(prefix, "prefix");
    const int32_t code = TYPEOF(missing_code) == INTSXP && XLENGTH(missing_code) == 1 ? INTEGER(missing_code)[0]
                                                                                     : -9;
    const int workers = as_int(threads, "threads");
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, close_fileset, TRUE);
    tesqa_error error;
    error.message[0] = 0;
    SEXP out;
    {
        Feedback f;
        tesqa_fileset_options o;
        tesqa_fileset_options_init(&o);
        o.missing_code = code;
        o.threads = workers;
        o.message = Feedback::message;
        o.message_context = &f;
        tesqa_fileset *fs = nullptr;
        const int status = watched(f, R_NilValue, [&] { return tesqa_fileset_open(&fs, path, nullptr, &o, &error); });
        R_SetExternalPtrAddr(holder, fs);
        SEXP value = R_NilValue;
        int s = status;
        if (status == TESQA_OK) {
            const int64_t N = tesqa_fileset_count(fs, TESQA_FILE_INDIVIDUALS);
            const int64_t n = tesqa_fileset_count(fs, TESQA_FILE_LOCI);
            SEXP ids = PROTECT(fileset_ids(fs, TESQA_FILE_INDIVIDUALS, N, &error, &s));
            value = PROTECT(Rf_allocVector(VECSXP, 3));
            SET_VECTOR_ELT(value, 0, holder);
            SET_VECTOR_ELT(value, 1, ids);
            SET_VECTOR_ELT(value, 2, Rf_ScalarReal((double)n));
            UNPROTECT(2);
        }
        out = outcome(value, f, s, error);
    }
    UNPROTECT(1);
    return out;
}

SEXP tesqa_r_fileset_close(SEXP fileset)
{
    close_fileset(fileset);
    return R_NilValue;
}

/* The .bim's SNP IDs, every locus's. */
SEXP tesqa_r_fileset_snps(SEXP fileset)
{
    tesqa_fileset *fs = fileset_of(fileset);
    const int64_t n = tesqa_fileset_count(fs, TESQA_FILE_LOCI);
    const char **ids = (const char **)R_alloc((size_t)n + 1, sizeof(const char *));
    tesqa_error error;
    if (tesqa_fileset_snps(fs, TESQA_FILE_LOCI, ids, &error) != TESQA_OK)
        Rf_error("%s", error.message);
    return strings(ids, n);
}

/* Chooses individuals and loci by index (0-based doubles, NULL for none
 * given): keep, a set; rows and cols, lists of kept individuals (both or
 * neither), of the result's rows and columns; loci, a set.  The library's
 * row-major matrix of the result's columns against its rows is R's
 * column-major result, so its rows are R's columns. */
SEXP tesqa_r_fileset_select(SEXP fileset, SEXP keep, SEXP rows, SEXP cols, SEXP loci)
{
    tesqa_fileset *fs = fileset_of(fileset);
    tesqa_selection s;
    tesqa_selection_init(&s);
    s.keep = indices(keep, &s.nkeep);
    s.rows = indices(cols, &s.nrows);
    s.cols = indices(rows, &s.ncols);
    s.loci = indices(loci, &s.nloci);
    /* An empty list is a list, not "none given". */
    int64_t none = 0;
    if (!Rf_isNull(keep) && !s.keep)
        s.keep = &none;
    if (!Rf_isNull(cols) && !s.rows)
        s.rows = &none;
    if (!Rf_isNull(rows) && !s.cols)
        s.cols = &none;
    tesqa_error error;
    if (tesqa_fileset_select(fs, &s, &error) != TESQA_OK)
        Rf_error("%s", error.message);
    return R_NilValue;
}

/* The fileset's matrices of the current selection: the outcome's value is
 * list(matrices, counts, modes, row IDs, column IDs).  modes: NULL, or one
 * per selected locus to impute with; want_modes: return the modes imputed
 * with (betas may then be empty and counts FALSE). */
SEXP tesqa_r_fileset_run(SEXP fileset, SEXP betas, SEXP kernel, SEXP impute, SEXP want_counts, SEXP modes,
                         SEXP want_modes, SEXP threads, SEXP update)
{
    tesqa_fileset *fs = fileset_of(fileset);
    const int which = as_int(kernel, "kernel");
    const int workers = as_int(threads, "threads");
    const bool imputed = flag(impute, "impute"), counted = flag(want_counts, "counts"),
               moded = flag(want_modes, "modes");
    const int nbetas = as_betas(betas);
    /* The library's rows are the result's columns (tesqa_r_fileset_select). */
    const int64_t rows = tesqa_fileset_count(fs, TESQA_COLS), cols = tesqa_fileset_count(fs, TESQA_ROWS);
    const int64_t loci = tesqa_fileset_count(fs, TESQA_LOCI);
    if (rows < 0 || cols < 0 || loci < 0)
        Rf_error("internal: the fileset could not be read");
    if (!Rf_isNull(modes) && (TYPEOF(modes) != RAWSXP || XLENGTH(modes) != loci))
        Rf_error("internal: modes must be one raw byte per selected locus");
    tesqa_error error;
    int status = TESQA_OK;
    SEXP col_ids = PROTECT(fileset_ids(fs, TESQA_ROWS, cols, &error, &status));
    if (status != TESQA_OK)
        Rf_error("%s", error.message);
    SEXP row_ids = PROTECT(fileset_ids(fs, TESQA_COLS, rows, &error, &status));
    if (status != TESQA_OK)
        Rf_error("%s", error.message);
    const bool symmetric = tesqa_fileset_count(fs, TESQA_SYMMETRIC) == 1;
    Outputs out;
    if (nbetas > 0 || counted) {
        check_result_size((double)rows, (double)cols, nbetas, entry_bytes(nbetas, counted, which),
                          0.5 * (double)(rows + (symmetric ? 0 : cols)) * (double)loci, workers);
        SEXP row_labels = PROTECT(iids_of(row_ids));
        SEXP col_labels = PROTECT(symmetric ? row_labels : iids_of(col_ids));
        out = new_outputs(which, betas, counted, rows, cols, row_labels, col_labels);
        UNPROTECT(2);
    } else {
        out.list = Rf_allocVector(VECSXP, 2);
        out.values = nullptr;
        out.counts = nullptr;
        out.counts_stride = 0;
    }
    PROTECT(out.list);
    SEXP modes_out = PROTECT(moded ? Rf_allocVector(RAWSXP, loci) : R_NilValue);
    SEXP value = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(value, 0, VECTOR_ELT(out.list, 0));
    SET_VECTOR_ELT(value, 1, VECTOR_ELT(out.list, 1));
    SET_VECTOR_ELT(value, 2, modes_out);
    SET_VECTOR_ELT(value, 3, row_ids);
    SET_VECTOR_ELT(value, 4, col_ids);
    tesqa_request q;
    tesqa_request_init(&q);
    q.source = TESQA_SOURCE_FILESET;
    q.fileset = fs;
    q.missing = imputed ? TESQA_MISSING_IMPUTE : TESQA_MISSING_CODE;
    q.modes = Rf_isNull(modes) ? nullptr : RAW(modes);
    q.kernel = which;
    q.betas = REAL(betas);
    q.nbetas = nbetas;
    q.values = nbetas > 0 ? out.values : nullptr;
    q.values_stride = rows;
    q.counts = out.counts;
    q.counts_stride = out.counts_stride;
    q.modes_out = moded && loci > 0 ? RAW(modes_out) : nullptr;
    q.threads = workers;
    SEXP result = run_into(q, value, update);
    UNPROTECT(5);
    return result;
}

/* The genotype codes of the fileset's rows at its selected loci, an
 * integer matrix (NA or missing_code, as opened, for a missing call). */
SEXP tesqa_r_fileset_codes(SEXP fileset)
{
    tesqa_fileset *fs = fileset_of(fileset);
    const int64_t N = tesqa_fileset_count(fs, TESQA_ROWS), n = tesqa_fileset_count(fs, TESQA_LOCI);
    if (N < 0 || n < 0)
        Rf_error("internal: the fileset could not be read");
    if (N > INT_MAX || n > INT_MAX || (double)N * (double)n > (double)R_XLEN_T_MAX)
        Rf_error("%.0f x %.0f genotypes are more than an R matrix can have", (double)N, (double)n);
    uint64_t budget = 0;
    char source[256];
    const double bytes = 4.0 * (double)N * (double)n;
    if (tesqa_memory_budget(0, 1, &budget, source, sizeof source) == TESQA_OK && budget != UINT64_MAX &&
        bytes > (double)budget)
        Rf_error("%.0f x %.0f integer genotypes need %.1f GB, more than the %.1f GB of memory here (%s); "
                 "tesqa_kernel_matrix_bed computes kernels from the fileset without them",
                 (double)N, (double)n, bytes / 1e9, (double)budget / 1e9, source);
    SEXP codes = PROTECT(Rf_allocMatrix(INTSXP, (int)N, (int)n));
    tesqa_error error;
    error.message[0] = 0;
    SEXP out;
    {
        Feedback f;
        const int status = watched(f, R_NilValue, [&] {
            return tesqa_fileset_codes(fs, reinterpret_cast<int32_t *>(INTEGER(codes)), 1, N, &error);
        });
        out = outcome(codes, f, status, error);
    }
    UNPROTECT(1);
    return out;
}

/* ---- matrix files ---- */

void close_reader(SEXP x)
{
    if (TYPEOF(x) == EXTPTRSXP && R_ExternalPtrAddr(x)) {
        tesqa_reader_close(static_cast<tesqa_reader *>(R_ExternalPtrAddr(x)));
        R_ClearExternalPtr(x);
    }
}

/* A matrix file read back (format -1: from the name; ids: NULL or another
 * ID file; want_loci: GCTA's locus counts too).  The outcome's value is
 * the matrix, labelled by IID with the FIDs as attribute "fid" (of the
 * columns, "col_fid", when they are others) and GCTA's counts as
 * attribute "N". */
SEXP tesqa_r_read_matrix(SEXP path, SEXP format, SEXP ids, SEXP want_loci)
{
    const char *file = as_path(path, "path");
    const char *id_file = Rf_isNull(ids) ? nullptr : as_path(ids, "ids");
    const int kind = as_int(format, "format");
    const bool loci = flag(want_loci, "counts");
    tesqa_error error;
    error.message[0] = 0;
    tesqa_reader *reader = nullptr;
    int status = tesqa_reader_open(&reader, file, kind, id_file, &error);
    if (status != TESQA_OK)
        Rf_error("%s", error.message);
    /* R's errors run no destructors: an external pointer holds the reader
     * until it is closed below, or until R collects it after an error. */
    SEXP holder = PROTECT(R_MakeExternalPtr(reader, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, close_reader, TRUE);
    int64_t rows = 0, cols = 0;
    int pairs = 0, pair_loci = 0, read_format = 0;
    tesqa_reader_shape(reader, &rows, &cols, &pairs, &pair_loci, &read_format);
    if (loci && !pair_loci)
        Rf_error("%s: no per-pair locus counts (a .grm.N.bin) beside it", file);
    if (rows > INT_MAX || cols > INT_MAX || (double)rows * (double)cols > (double)R_XLEN_T_MAX)
        Rf_error("%s: a %.0f x %.0f matrix is more than an R matrix can hold", file, (double)rows, (double)cols);
    const bool square = rows == cols;
    uint64_t budget = 0;
    char source[256];
    const double bytes = 8.0 * (double)rows * (double)cols * ((loci ? 2 : 1) + (square ? 0 : 1));
    if (tesqa_memory_budget(0, 1, &budget, source, sizeof source) == TESQA_OK && budget != UINT64_MAX &&
        bytes > (double)budget)
        Rf_error("%s: a %.0f x %.0f matrix needs %.1f GB, more than the %.1f GB of memory here (%s)", file,
                 (double)rows, (double)cols, bytes / 1e9, (double)budget / 1e9, source);
    const char **row_text = (const char **)R_alloc((size_t)rows + 1, sizeof(const char *));
    const char **col_text = (const char **)R_alloc((size_t)cols + 1, sizeof(const char *));
    if (tesqa_reader_ids(reader, TESQA_ROWS, row_text, &error) != TESQA_OK ||
        tesqa_reader_ids(reader, TESQA_COLS, col_text, &error) != TESQA_OK)
        Rf_error("%s", error.message);
    SEXP matrix = PROTECT(Rf_allocMatrix(REALSXP, (int)rows, (int)cols));
    SEXP counts = PROTECT(loci ? Rf_allocMatrix(REALSXP, (int)rows, (int)cols) : R_NilValue);
    double *into = square ? REAL(matrix) : (double *)R_alloc((size_t)(rows * cols) + 1, sizeof(double));
    SEXP out;
    {
        Feedback f;
        status = watched(f, R_NilValue, [&] {
            return tesqa_reader_read(reader, into, cols, loci ? REAL(counts) : nullptr, &error);
        });
        out = PROTECT(outcome(matrix, f, status, error));
    }
    close_reader(holder);
    if (status == TESQA_OK) {
        to_column_major(REAL(matrix), rows, cols, into);
        if (loci)
            to_column_major(REAL(counts), rows, cols, REAL(counts));
        if (rows > 0 && row_text[0]) {
            SEXP row_ids = PROTECT(strings(row_text, rows));
            SEXP col_ids = PROTECT(cols > 0 && col_text[0] ? strings(col_text, cols) : R_NilValue);
            bool same = rows == cols;
            for (int64_t k = 0; same && k < rows; ++k)
                same = strcmp(row_text[k], col_text[k]) == 0;
            SEXP row_labels = PROTECT(pairs ? iids_of(row_ids) : row_ids);
            SEXP col_labels = PROTECT(same ? row_labels : pairs ? iids_of(col_ids) : col_ids);
            labelled(matrix, row_labels, col_labels);
            if (loci)
                labelled(counts, row_labels, col_labels);
            if (pairs) {
                SEXP fids = PROTECT(fids_of(row_ids));
                Rf_setAttrib(matrix, Rf_install("fid"), fids);
                if (loci)
                    Rf_setAttrib(counts, Rf_install("fid"), fids);
                if (!same)
                    Rf_setAttrib(matrix, Rf_install("col_fid"), fids_of(col_ids));
                UNPROTECT(1);
            }
            UNPROTECT(4);
        }
        if (loci)
            Rf_setAttrib(matrix, Rf_install("N"), counts);
    }
    UNPROTECT(4);
    return out;
}

/* K (rows x cols, column-major) into the files of a format, published
 * together: row_ids and col_ids NULL or character vectors (FID<TAB>IID
 * when pairs), symmetric for one list of both, loci NULL, one number for
 * every pair or a matrix of them (GCTA's .grm.N.bin). */
SEXP tesqa_r_write_matrix(SEXP path, SEXP format, SEXP precision, SEXP K, SEXP row_ids, SEXP col_ids,
                          SEXP pairs, SEXP symmetric, SEXP loci)
{
    const char *out = as_path(path, "path");
    if (TYPEOF(K) != REALSXP || !Rf_isMatrix(K))
        Rf_error("internal: K must be a double matrix");
    const int64_t rows = Rf_nrows(K), cols = Rf_ncols(K);
    const bool per_pair = !Rf_isNull(loci) && Rf_isMatrix(loci);
    if (!Rf_isNull(loci) && (TYPEOF(loci) != REALSXP || (per_pair && (Rf_nrows(loci) != rows ||
                                                                      Rf_ncols(loci) != cols)) ||
                             (!per_pair && XLENGTH(loci) != 1)))
        Rf_error("internal: loci");
    const char **row_text = nullptr, **col_text = nullptr;
    if (!Rf_isNull(row_ids)) {
        row_text = (const char **)R_alloc((size_t)rows + 1, sizeof(const char *));
        for (int64_t k = 0; k < rows; ++k)
            row_text[k] = Rf_translateCharUTF8(STRING_ELT(row_ids, k));
    }
    if (!Rf_isNull(col_ids)) {
        col_text = (const char **)R_alloc((size_t)cols + 1, sizeof(const char *));
        for (int64_t k = 0; k < cols; ++k)
            col_text[k] = Rf_translateCharUTF8(STRING_ELT(col_ids, k));
    }
    tesqa_writer_options o;
    tesqa_writer_options_init(&o);
    o.format = as_int(format, "format");
    o.precision = as_int(precision, "precision");
    o.rows = rows;
    o.cols = cols;
    o.symmetric = flag(symmetric, "symmetric");
    o.row_ids = row_text;
    o.col_ids = col_text;
    o.id_pairs = flag(pairs, "pairs");
    o.loci_used = !Rf_isNull(loci) && !per_pair ? REAL(loci)[0] : 0;
    /* Rows go out a block at a time, turned from R's column-major order. */
    const int64_t block = std::max<int64_t>(1, std::min<int64_t>(rows, (int64_t(4) << 20) / std::max<int64_t>(1, cols)));
    double *buffer = (double *)R_alloc((size_t)(block * cols) + 1, sizeof(double));
    double *loci_buffer = per_pair ? (double *)R_alloc((size_t)(block * cols) + 1, sizeof(double)) : nullptr;
    const double *values = REAL(K), *loci_values = per_pair ? REAL(loci) : nullptr;
    tesqa_error error;
    error.message[0] = 0;
    int status;
    SEXP result;
    {
        Feedback f;
        status = watched(f, R_NilValue, [&] {
            tesqa_writer *w = nullptr;
            int s = tesqa_writer_open(&w, out, &o, &error);
            for (int64_t r0 = 0; s == TESQA_OK && r0 < rows; r0 += block) {
                const int64_t r1 = std::min(rows, r0 + block);
                for (int64_t i = r0; i < r1; ++i)
                    for (int64_t j = 0; j < cols; ++j) {
                        buffer[(i - r0) * cols + j] = values[i + j * rows];
                        if (loci_buffer)
                            loci_buffer[(i - r0) * cols + j] = loci_values[i + j * rows];
                    }
                s = tesqa_writer_rows(w, buffer, r0, r1, cols, loci_buffer, &error);
            }
            if (s == TESQA_OK)
                s = tesqa_writer_finish(w, &error);
            if (s == TESQA_OK)
                s = tesqa_publish(&w, 1, &error);
            tesqa_writer_close(w);
            return s;
        });
        result = outcome(R_NilValue, f, status, error);
    }
    return result;
}

static const R_CallMethodDef calls[] = {
    {"tesqa_r_kernel", (DL_FUNC)&tesqa_r_kernel, 4},
    {"tesqa_r_kernel_number", (DL_FUNC)&tesqa_r_kernel_number, 1},
    {"tesqa_r_files_available", (DL_FUNC)&tesqa_r_files_available, 0},
    {"tesqa_r_kernel_matrix", (DL_FUNC)&tesqa_r_kernel_matrix, 11},
    {"tesqa_r_values", (DL_FUNC)&tesqa_r_values, 3},
    {"tesqa_r_summarize", (DL_FUNC)&tesqa_r_summarize, 2},
    {"tesqa_r_beta_range", (DL_FUNC)&tesqa_r_beta_range, 3},
    {"tesqa_r_fileset_open", (DL_FUNC)&tesqa_r_fileset_open, 3},
    {"tesqa_r_fileset_close", (DL_FUNC)&tesqa_r_fileset_close, 1},
    {"tesqa_r_fileset_snps", (DL_FUNC)&tesqa_r_fileset_snps, 1},
    {"tesqa_r_fileset_select", (DL_FUNC)&tesqa_r_fileset_select, 5},
    {"tesqa_r_fileset_run", (DL_FUNC)&tesqa_r_fileset_run, 9},
    {"tesqa_r_fileset_codes", (DL_FUNC)&tesqa_r_fileset_codes, 1},
    {"tesqa_r_read_matrix", (DL_FUNC)&tesqa_r_read_matrix, 4},
    {"tesqa_r_write_matrix", (DL_FUNC)&tesqa_r_write_matrix, 9},
    {"tesqa_r_select_run", (DL_FUNC)&tesqa_r_select_run, 15},
    {"tesqa_r_model_open", (DL_FUNC)&tesqa_r_model_open, 1},
    {"tesqa_r_model_predict", (DL_FUNC)&tesqa_r_model_predict, 6},
    {"tesqa_r_fit_kernels", (DL_FUNC)&tesqa_r_fit_kernels, 3},
    {"tesqa_r_genotypes_warning", (DL_FUNC)&tesqa_r_genotypes_warning, 2},
    {"tesqa_r_select_available", (DL_FUNC)&tesqa_r_select_available, 0},
    {nullptr, nullptr, 0}};

void R_init_tesqa(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, calls, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

} // extern "C"
