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

extern "C" {
double tesqa_r_physical_bytes(void);
/* select_r.cpp */
SEXP tesqa_r_select_fit(SEXP K, SEXP y, SEXP covariates_t, SEXP folds, SEXP seed);
SEXP tesqa_r_select_predict(SEXP K, SEXP y, SEXP phenotyped, SEXP covariates_t);
SEXP tesqa_r_select_betas(SEXP counts, SEXP kernel, SEXP count);
SEXP tesqa_r_select_available(void);
}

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
 * entries equal to the missing code.  The engine takes one code for them,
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

/* x as int32 codes with every missing call coded `target`: an integer
 * matrix as it lies when that holds already, otherwise one converted copy.
 * Doubles must be whole and within R's integer range; a SnpMatrix is
 * coded as the count of its first allele, as tesqa_read_plink reads the
 * same fileset.  *missing receives the number of missing calls. */
SEXP as_codes(SEXP x, const char *name, R_xlen_t rows, bool matrix, int32_t missing_code, int32_t target,
              double *missing)
{
    const R_xlen_t length = XLENGTH(x);
    R_xlen_t count = 0;
    SEXP codes = R_NilValue;
    switch (TYPEOF(x)) {
    case INTSXP: {
        const int *v = INTEGER(x);
        bool in_place = true;
        for (R_xlen_t k = 0; k < length; ++k)
            if (v[k] == NA_INTEGER || v[k] == missing_code) {
                ++count;
                in_place = in_place && v[k] == target;
            }
        *missing = (double)count;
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
        for (R_xlen_t k = 0; k < length; ++k) {
            const bool absent = v[k] == NA_LOGICAL || v[k] == missing_code;
            count += absent;
            c[k] = absent ? target : v[k];
        }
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
        for (R_xlen_t k = 0; k < length; ++k) {
            const bool absent = ISNAN(v[k]) || v[k] == (double)missing_code;
            count += absent;
            c[k] = absent ? target : (int)v[k];
        }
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
        for (R_xlen_t k = 0; k < length; ++k) {
            count += v[k] == 0;
            c[k] = v[k] == 0 ? target : 3 - (int)v[k];
        }
        break;
    }
    default:
        not_codes(x, name);
    }
    *missing = (double)count;
    UNPROTECT(1);
    return codes;
}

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

int as_betas(SEXP betas)
{
    if (TYPEOF(betas) != REALSXP || XLENGTH(betas) > INT_MAX)
        Rf_error("internal: betas must be doubles");
    return (int)XLENGTH(betas);
}

/* Refuses a result the session cannot hold before anything is allocated:
 * more entries than an R vector can have, or more bytes (entry_bytes for
 * each of the rows x cols pairs, over all its matrices, with the
 * conversions and copies of the genotypes that the call makes) than the
 * machine, or the control group the session runs in, has. */
void check_result_size(double rows, double cols, int matrices, double entry_bytes, double more_bytes)
{
    const double entries = rows * cols;
    const char *const hint = "compute it in blocks of rows (rows = ..., cols = ...)";
    if (entries > (double)R_XLEN_T_MAX)
        Rf_error("a %.0f x %.0f kernel matrix has %.4g entries, more than an R vector can hold (%.4g); %s",
                 rows, cols, entries, (double)R_XLEN_T_MAX, hint);
    const double bytes = entry_bytes * entries + more_bytes;
    const double memory = tesqa_r_physical_bytes();
    if (memory > 0 && bytes > memory) {
        if (matrices > 1)
            Rf_error("%d kernel matrices of %.0f x %.0f need %.1f GB, more than the %.1f GB of memory here; %s",
                     matrices, rows, cols, bytes / 1e9, memory / 1e9, hint);
        Rf_error("a %.0f x %.0f kernel matrix needs %.1f GB, more than the %.1f GB of memory here; %s", rows,
                 cols, bytes / 1e9, memory / 1e9, hint);
    }
}

[[noreturn]] void engine_failed(int status)
{
    Rf_error("the matrix engine failed: %s (status %d)", tesqa_matrix_strerror(status), status);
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

/* The engine's view of the chosen rows of an individuals x loci int32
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

/* The result of one call: a matrix per beta, the counts when asked for,
 * and the share of missing calls among the genotypes that took part. */
struct Outputs {
    SEXP list;            /* list(values = list of matrices, counts = array or NULL, missing = share) */
    double *const *values; /* one pointer per beta */
    uint32_t *counts;
    int64_t counts_stride;
};

/* Everything the call returns, allocated once and before any work, rows x
 * cols per matrix.  R's column-major [i, j] is at i + j * rows, so the
 * engine's first set is the result's columns. */
Outputs new_outputs(int kernel, SEXP betas, bool want_counts, int64_t rows, int64_t cols, SEXP row_labels,
                    SEXP col_labels)
{
    const int nbetas = as_betas(betas);
    Outputs o;
    o.list = PROTECT(Rf_allocVector(VECSXP, 3));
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
            /* The engine keeps a pair's classes together: a classes x rows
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

void finish(SEXP list, double missing, double calls)
{
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(calls > 0 ? missing / calls : 0.0));
}

bool flag(SEXP x, const char *name)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("internal: %s must be TRUE or FALSE", name);
    return LOGICAL(x)[0] != 0;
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

/* Missing calls (01) of the individuals `among` (NULL: all) in .bed bytes. */
double bed_missing(const uint8_t *bytes, int64_t individuals, int64_t loci, const Selection &among)
{
    const int64_t row = bed::row_bytes(individuals);
    double missing = 0;
    for (int64_t l = 0; l < loci; ++l) {
        const uint8_t *r = bytes + bed::kHeaderBytes + l * row;
        if (among.index) {
            for (int64_t k = 0; k < among.count; ++k)
                missing += bed::genotype_bits(r, among.index[k]) == bed::kMissingBits;
        } else {
            for (int64_t i = 0; i < individuals; ++i)
                missing += bed::genotype_bits(r, i) == bed::kMissingBits;
        }
    }
    return missing;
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

/* The genotype sets (the same loci, non-NULL ones of `sets`) as the .bed
 * bytes of their rows one after the other: a quarter of a byte a genotype
 * instead of the four of an integer code.  R_NilValue when some code has
 * no two-bit form; *missing receives the number of missing calls. */
SEXP packed(const SEXP *sets, int count, int32_t missing_code, double *missing)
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
    double absent = 0;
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
                absent += bits == bed::kMissingBits;
                const int64_t at = first + i;
                r[at >> 2] = (uint8_t)(r[at >> 2] | bits << (2 * (at & 3)));
            }
        }
        first += rows;
    }
    *missing = absent;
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

/* Kernel matrices between individuals r and c of .bed bytes, with the
 * modes of the individuals `pool` for imputation; `missing` is the share
 * of missing calls the result reports.  Returns the result list. */
SEXP bed_kernel(SEXP bytes, int64_t N, int64_t n, const Selection &pool, Selection r, Selection c,
                SEXP row_labels, SEXP col_labels, SEXP betas, int which, bool imputed, int32_t code,
                bool counted, int workers, double extra_bytes, double missing)
{
    const int nbetas = as_betas(betas);
    /* The engine reads no list as every individual of the bytes. */
    if (!r.index && r.count != N)
        r = shifted(r, 0);
    if (!c.index && c.count != N)
        c = shifted(c, 0);
    /* The same list for rows and columns is what makes the engine count
     * each pair of a symmetric matrix once. */
    if (same_selection(r, c))
        c = r;
    if (r.count > INT_MAX || c.count > INT_MAX)
        Rf_error("%.0f individuals are more than an R matrix can have as rows",
                 (double)(r.count > c.count ? r.count : c.count));
    check_result_size((double)r.count, (double)c.count, nbetas,
                      8.0 * nbetas + (counted ? 4.0 * TESQA_MATRIX_CLASSES(which) : 0.0),
                      extra_bytes + 0.5 * (double)(r.count + c.count) * (double)n);
    uint8_t *modes = nullptr;
    if (imputed) {
        modes = (uint8_t *)R_alloc((size_t)n + 1, 1);
        const int status = tesqa_bed_modes(RAW(bytes), XLENGTH(bytes), N, n, pool.index, pool.count, modes,
                                           workers);
        if (status != TESQA_MATRIX_OK)
            engine_failed(status);
    }
    Outputs out = new_outputs(which, betas, counted, r.count, c.count, row_labels, col_labels);
    PROTECT(out.list);
    const int status = tesqa_matrix_bed_many(RAW(bytes), XLENGTH(bytes), N, n, code, modes, which, REAL(betas),
                                             nbetas, c.index, c.count, r.index, r.count, out.values, r.count,
                                             out.counts, out.counts_stride, workers);
    if (status != TESQA_MATRIX_OK)
        engine_failed(status);
    SET_VECTOR_ELT(out.list, 2, Rf_ScalarReal(missing));
    UNPROTECT(1);
    return out.list;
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
    double missing = 0;
    SEXP cx = PROTECT(as_codes(x, "x", 0, false, NA_INTEGER, NA_INTEGER, &missing));
    SEXP cy = PROTECT(as_codes(y, "y", 0, false, NA_INTEGER, NA_INTEGER, &missing));
    const int32_t n = (int32_t)XLENGTH(x);
    double value = 0;
    tesqa_kernel_fn *routine = which == TESQA_MATRIX_HYPERCUBE ? hypercube_
                             : which == TESQA_MATRIX_SNPGRID   ? snpgrid_
                                                               : snphamming_;
    routine(&n, INTEGER(cx), INTEGER(cy), &b, &value);
    UNPROTECT(2);
    return Rf_ScalarReal(value);
}

/* Kernel matrices between chosen rows of G and chosen rows of other (G
 * itself when other is NULL), individuals x loci matrices read in place,
 * column-major.  rows and cols: NULL or 0-based indices.  Missing calls are
 * NA and entries equal to missing_code; impute replaces them by their
 * locus's most frequent call in G and other together, otherwise they reach
 * the routines as missing_code. */
SEXP tesqa_r_kernel_matrix(SEXP G, SEXP other, SEXP rows, SEXP cols, SEXP betas, SEXP kernel, SEXP impute,
                           SEXP missing_code, SEXP want_counts, SEXP threads)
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

    /* With imputation the missing code's value plays no part, so NA can
     * stay as R stores it when no entry uses the code instead. */
    const SEXP given[2] = {G, other};
    const char *const names[2] = {"G", "other"};
    for (int k = 0; k < (square ? 1 : 2); ++k) {
        const int type = TYPEOF(given[k]);
        if (type != INTSXP && type != LGLSXP && type != REALSXP && !is_snp_matrix(given[k]))
            not_codes(given[k], names[k]);
    }
    const Census g = census(G, code), o = square ? Census() : census(other, code);
    const int32_t target = imputed && g.coded + o.coded == 0 ? NA_INTEGER : code;
    const bool copy_g = TYPEOF(G) != INTSXP || (g.na > 0 && target != NA_INTEGER);
    const bool copy_o = !square && (TYPEOF(other) != INTSXP || (o.na > 0 && target != NA_INTEGER));
    const int64_t all = N + (square ? 0 : M);
    /* With a second set the modes are those of both sets together, which
     * the engine takes from one array: the sets' .bed bytes. */
    if (copy_g || copy_o || (imputed && !square)) {
        /* As .bed bytes a copy is a sixteenth of int32 codes, and chosen
         * rows need no gathering; codes without a two-bit form (or bad
         * entries, refused below with their place) take integer copies
         * instead. */
        const double bytes = 0.25 * (double)all * (double)n;
        check_result_size((double)r.count, (double)c.count, nbetas,
                          8.0 * nbetas + (counted ? 4.0 * TESQA_MATRIX_CLASSES(which) : 0.0), bytes);
        const SEXP sets[2] = {G, other};
        double missing = 0;
        SEXP bytes_of = PROTECT(packed(sets, square ? 1 : 2, code, &missing));
        if (!Rf_isNull(bytes_of)) {
            SEXP row_labels = PROTECT(chosen_labels(row_names(G), r));
            SEXP col_labels = PROTECT(chosen_labels(row_names(B), c));
            Selection pool;
            pool.count = all;
            const Selection cols_of = square ? c : shifted(c, N);
            SEXP out = bed_kernel(bytes_of, all, n, pool, r, cols_of, row_labels, col_labels, betas, which,
                                  imputed, code, counted, workers, bytes,
                                  all > 0 && n > 0 ? missing / ((double)all * (double)n) : 0.0);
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
    /* The engine's packed copy of both sets: two bits a code at most twice. */
    extra += 0.5 * (double)(r.count + c.count) * (double)n;
    check_result_size((double)r.count, (double)c.count, nbetas,
                      8.0 * nbetas + (counted ? 4.0 * TESQA_MATRIX_CLASSES(which) : 0.0), extra);

    double missing_g = 0, missing_o = 0;
    SEXP a = PROTECT(as_codes(G, "G", N, true, code, target, &missing_g));
    SEXP b = PROTECT(square ? a : as_codes(other, "other", M, true, code, target, &missing_o));
    uint8_t *modes = nullptr;
    if (imputed) {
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
            engine_failed(status);
    }
    const Set row_set = view(INTEGER(a), N, n, r);
    const Set col_set = symmetric ? row_set : view(INTEGER(b), M, n, c);
    SEXP row_labels = PROTECT(chosen_labels(row_names(G), r));
    SEXP col_labels = PROTECT(chosen_labels(row_names(B), c));
    Outputs out = new_outputs(which, betas, counted, r.count, c.count, row_labels, col_labels);
    PROTECT(out.list);
    const int status = tesqa_matrix_codes_many(
        col_set.codes, col_set.count, col_set.individual_stride, col_set.locus_stride, row_set.codes,
        row_set.count, row_set.individual_stride, row_set.locus_stride, n, target, modes, which, REAL(betas),
        nbetas, out.values, r.count, out.counts, out.counts_stride, workers);
    if (status != TESQA_MATRIX_OK)
        engine_failed(status);
    finish(out.list, missing_g + missing_o, (double)(N + (square ? 0 : M)) * (double)n);
    UNPROTECT(5);
    return out.list;
}

/* The same between chosen individuals of a .bed held as a raw vector:
 * rows, cols and among (the individuals whose modes impute) are NULL for
 * all or 0-based indices. */
SEXP tesqa_r_kernel_matrix_bed(SEXP bytes, SEXP individuals, SEXP loci, SEXP among, SEXP rows, SEXP cols,
                               SEXP row_labels, SEXP col_labels, SEXP betas, SEXP kernel, SEXP impute,
                               SEXP missing_code, SEXP want_counts, SEXP threads)
{
    const int which = as_int(kernel, "kernel");
    const int workers = as_int(threads, "threads");
    const int32_t code = as_int(missing_code, "missing_code");
    const bool imputed = flag(impute, "impute"), counted = flag(want_counts, "counts");
    if (TYPEOF(bytes) != RAWSXP || TYPEOF(individuals) != REALSXP || TYPEOF(loci) != REALSXP)
        Rf_error("internal: bad .bed arguments");
    const int64_t N = (int64_t)REAL(individuals)[0], n = (int64_t)REAL(loci)[0];
    if (XLENGTH(bytes) != bed::kHeaderBytes + bed::row_bytes(N) * n || !bed::has_magic(RAW(bytes)))
        Rf_error("internal: .bed contents not checked");
    const Selection r = selection(rows, N, "rows"), c = selection(cols, N, "cols");
    const Selection pool = selection(among, N, "among");
    const double calls = (double)pool.count * (double)n;
    return bed_kernel(bytes, N, n, pool, r, c, row_labels, col_labels, betas, which, imputed, code, counted,
                      workers, 0.0, calls > 0 ? bed_missing(RAW(bytes), N, n, pool) / calls : 0.0);
}

/* SnpMatrix objects (one or two, the same loci) as the .bed bytes of their
 * rows one after the other, so that a set of any length reaches the engine
 * without an integer copy. */
SEXP tesqa_r_snp_bed(SEXP sets)
{
    const int count = Rf_length(sets);
    if (count < 1 || count > 2)
        Rf_error("internal: one or two SnpMatrix objects");
    SEXP list[2] = {VECTOR_ELT(sets, 0), count > 1 ? VECTOR_ELT(sets, 1) : R_NilValue};
    for (int k = 0; k < count; ++k) {
        if (!is_snp_matrix(list[k]) || !Rf_isMatrix(list[k]))
            Rf_error("internal: not a SnpMatrix");
        check_snp_codes(list[k], k == 0 ? "G" : "other", Rf_nrows(list[k]));
    }
    if (count > 1 && Rf_ncols(list[1]) != Rf_ncols(list[0]))
        Rf_error("other must have the loci of G as its columns: G has %.0f, other %.0f",
                 (double)Rf_ncols(list[0]), (double)Rf_ncols(list[1]));
    double missing = 0;
    return packed(list, count, NA_INTEGER, &missing);
}

/* The .bed bytes of chosen loci (0-based, in the order given): whole
 * SNP-major rows, copied once. */
SEXP tesqa_r_bed_loci(SEXP bytes, SEXP individuals, SEXP loci)
{
    if (TYPEOF(bytes) != RAWSXP || TYPEOF(individuals) != REALSXP || TYPEOF(loci) != REALSXP)
        Rf_error("internal: bad .bed arguments");
    const int64_t row = bed::row_bytes((int64_t)REAL(individuals)[0]);
    const R_xlen_t count = XLENGTH(loci);
    const double n = (double)(XLENGTH(bytes) - bed::kHeaderBytes) / (double)(row > 0 ? row : 1);
    for (R_xlen_t k = 0; k < count; ++k)
        if (!(REAL(loci)[k] >= 0 && REAL(loci)[k] < n))
            Rf_error("internal: locus index out of range");
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)(bed::kHeaderBytes + row * (int64_t)count)));
    memcpy(RAW(out), RAW(bytes), bed::kHeaderBytes);
    for (R_xlen_t k = 0; k < count; ++k)
        memcpy(RAW(out) + bed::kHeaderBytes + row * k, RAW(bytes) + bed::kHeaderBytes + row * (int64_t)REAL(loci)[k],
               (size_t)row);
    UNPROTECT(1);
    return out;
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
    check_result_size(rows, cols, nbetas, 8.0 * nbetas, 0.0);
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
            engine_failed(status);
    }
    UNPROTECT(1);
    return out;
}

/* What a matrix holds: over the entries above the diagonal of a symmetric
 * one, or all of a rectangular one. */
SEXP tesqa_r_summarize(SEXP matrix, SEXP symmetric)
{
    if (TYPEOF(matrix) != REALSXP || !Rf_isMatrix(matrix))
        Rf_error("K must be a numeric matrix");
    const bool upper = flag(symmetric, "symmetric");
    const int64_t rows = Rf_nrows(matrix), cols = Rf_ncols(matrix);
    if (upper && rows != cols)
        Rf_error("a symmetric matrix must be square, not %.0f x %.0f", (double)rows, (double)cols);
    tesqa_matrix_summary s;
    /* Column-major rows x cols is the engine's row-major cols x rows; the
     * entries above the diagonal of one are those below it of the other,
     * the same values when the matrix is symmetric. */
    const int status = tesqa_matrix_summarize(REAL(matrix), cols, rows, rows > 0 ? rows : 1, upper, &s);
    if (status != TESQA_MATRIX_OK)
        engine_failed(status);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 7));
    const double values[7] = {(double)s.entries, s.min, s.max, (double)s.zeros, (double)s.subnormals,
                              (double)s.ones, (double)s.nans};
    memcpy(REAL(out), values, sizeof values);
    UNPROTECT(1);
    return out;
}

/* The .bed decoded into an N x n integer matrix: each SNP-major row of the
 * file is one column, so it is written in order.  A missing call becomes
 * missing_code (NA when that is NA). */
SEXP tesqa_r_read_bed(SEXP bytes, SEXP individuals, SEXP loci, SEXP missing, SEXP dimnames)
{
    if (TYPEOF(missing) != INTSXP || XLENGTH(missing) != 1)
        Rf_error("missing must be a single integer");
    const int code = INTEGER(missing)[0];
    const int64_t N = (int64_t)REAL(individuals)[0], n = (int64_t)REAL(loci)[0];
    const int64_t row = bed::row_bytes(N);
    if (TYPEOF(bytes) != RAWSXP || XLENGTH(bytes) != bed::kHeaderBytes + row * n || !bed::has_magic(RAW(bytes)))
        Rf_error("internal: .bed contents not checked");
    if (N > INT_MAX || n > INT_MAX)
        Rf_error("%.0f x %.0f genotypes are more than an R matrix can have", (double)N, (double)n);
    if ((double)N * (double)n * 4.0 > tesqa_r_physical_bytes() && tesqa_r_physical_bytes() > 0)
        Rf_error("%.0f x %.0f integer genotypes need %.1f GB, more than the %.1f GB of memory here; "
                 "tesqa_kernel_matrix_bed computes kernels from the fileset without them",
                 (double)N, (double)n, 4.0 * (double)N * (double)n / 1e9, tesqa_r_physical_bytes() / 1e9);
    SEXP codes = PROTECT(Rf_allocMatrix(INTSXP, (int)N, (int)n));
    int *out = INTEGER(codes);
    const uint8_t *b = RAW(bytes) + bed::kHeaderBytes;
    for (int64_t s = 0; s < n; ++s) {
        const uint8_t *r = b + s * row;
        int *column = out + s * N;
        for (int64_t i = 0; i < N; ++i)
            column[i] = bed::code(bed::genotype_bits(r, i), code);
    }
    Rf_setAttrib(codes, R_DimNamesSymbol, dimnames);
    UNPROTECT(1);
    return codes;
}

static const R_CallMethodDef calls[] = {
    {"tesqa_r_kernel", (DL_FUNC)&tesqa_r_kernel, 4},
    {"tesqa_r_kernel_matrix", (DL_FUNC)&tesqa_r_kernel_matrix, 10},
    {"tesqa_r_kernel_matrix_bed", (DL_FUNC)&tesqa_r_kernel_matrix_bed, 14},
    {"tesqa_r_snp_bed", (DL_FUNC)&tesqa_r_snp_bed, 1},
    {"tesqa_r_bed_loci", (DL_FUNC)&tesqa_r_bed_loci, 3},
    {"tesqa_r_values", (DL_FUNC)&tesqa_r_values, 3},
    {"tesqa_r_summarize", (DL_FUNC)&tesqa_r_summarize, 2},
    {"tesqa_r_read_bed", (DL_FUNC)&tesqa_r_read_bed, 5},
    {"tesqa_r_select_fit", (DL_FUNC)&tesqa_r_select_fit, 5},
    {"tesqa_r_select_predict", (DL_FUNC)&tesqa_r_select_predict, 4},
    {"tesqa_r_select_betas", (DL_FUNC)&tesqa_r_select_betas, 3},
    {"tesqa_r_select_available", (DL_FUNC)&tesqa_r_select_available, 0},
    {nullptr, nullptr, 0}};

void R_init_tesqa(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, calls, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

} // extern "C"
