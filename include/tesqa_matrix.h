/* Tesqa matrix engine: whole kernel matrices (or rectangular blocks of them)
 * for N individuals over n loci, each entry bit for bit the value that the
 * library's routine returns for the two individuals' int32 code vectors.
 *
 * Shared library libtesqa_matrix.so.  Every function is safe to call from
 * several threads at once; none keeps state between calls. */
#ifndef TESQA_MATRIX_H
#define TESQA_MATRIX_H

#include <stdint.h>

/* A shared library (libtesqa_matrix.so, and libtesqa_matrix.dll on
 * Windows, which exports these functions and nothing else), or sources
 * compiled into a host's own module (the R package), which defines
 * TESQA_STATIC and exports what it needs. */
#if defined(_WIN32)
#  if defined(TESQA_MATRIX_BUILD)
#    define TESQA_MATRIX_API __declspec(dllexport)
#  elif defined(TESQA_STATIC)
#    define TESQA_MATRIX_API
#  else
#    define TESQA_MATRIX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TESQA_MATRIX_API __attribute__((visibility("default")))
#else
#  define TESQA_MATRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Kernels: the routines hypercube_, snpgrid_ and snphamming_. */
#define TESQA_MATRIX_HYPERCUBE  0
#define TESQA_MATRIX_SNPGRID    1
#define TESQA_MATRIX_SNPHAMMING 2

/* Status codes. */
#define TESQA_MATRIX_OK       0
#define TESQA_MATRIX_EINVAL  -1  /* bad kernel, sizes, block bounds, null pointer, stride */
#define TESQA_MATRIX_EBED    -2  /* .bed bytes: wrong magic or size not matching N and n */
#define TESQA_MATRIX_ENOMEM  -3

/* Fills out[(i - row_begin) * out_stride + (j - col_begin)] for rows
   row_begin <= i < row_end and columns col_begin <= j < col_end with the kernel
   between individuals i and j.  codes: N x n int32, row-major (one row per
   individual).  threads <= 0 means all cores.  Returns a status code.
   n must fit the routines' 32-bit locus count. */
TESQA_MATRIX_API int tesqa_matrix_codes(const int32_t *codes, int64_t individuals, int64_t loci,
                                        int kernel, double beta,
                                        int64_t row_begin, int64_t row_end,
                                        int64_t col_begin, int64_t col_end,
                                        double *out, int64_t out_stride, int threads);

/* Same from PLINK 1 .bed contents in memory (the whole file including its 3 magic
   bytes 0x6c 0x1b 0x01, SNP-major).  Genotype code = count of the first allele:
   00 -> 2, 10 -> 1, 11 -> 0, 01 -> missing_code. */
TESQA_MATRIX_API int tesqa_matrix_bed(const uint8_t *bed, int64_t bed_bytes,
                                      int64_t individuals, int64_t loci,
                                      int32_t missing_code, int kernel, double beta,
                                      int64_t row_begin, int64_t row_end,
                                      int64_t col_begin, int64_t col_end,
                                      double *out, int64_t out_stride, int threads);

/* The kernel between two sets of individuals over the same n loci, as for
   training and test sets: out[i * out_stride + j] = k(a_i, b_j) for i < na,
   j < nb.  The code of individual i at locus s is
   a[i * a_individual_stride + s * a_locus_stride] (row-major: n and 1;
   column-major, as R and Fortran store an individuals x loci matrix: 1 and
   na), and the same for b, so that neither set is copied.  b may be a itself
   (the same pointer, count and strides give the square matrix, each pair
   counted once). */
TESQA_MATRIX_API int tesqa_matrix_codes_cross(const int32_t *a, int64_t na,
                                              int64_t a_individual_stride, int64_t a_locus_stride,
                                              const int32_t *b, int64_t nb,
                                              int64_t b_individual_stride, int64_t b_locus_stride,
                                              int64_t loci, int kernel, double beta,
                                              double *out, int64_t out_stride, int threads);

/* The kernel between chosen individuals of a .bed in memory, packed straight
   from its two-bit rows: out[i * out_stride + j] = k(rows[i], cols[j]) with
   0-based indices into the fileset's individuals (repeats allowed).  rows or
   cols NULL means every individual in file order; the same list for both
   gives a symmetric matrix, each pair counted once. */
TESQA_MATRIX_API int tesqa_matrix_bed_select(const uint8_t *bed, int64_t bed_bytes,
                                             int64_t individuals, int64_t loci,
                                             int32_t missing_code, int kernel, double beta,
                                             const int64_t *rows, int64_t nrows,
                                             const int64_t *cols, int64_t ncols,
                                             double *out, int64_t out_stride, int threads);

/* Missing genotypes, imputed so that the matrix is a valid kernel.  A
   missing call against anything is no grid class at all, which can make a
   matrix with missing calls indefinite; with each missing call replaced by
   its locus's most frequent called genotype, every entry is the routine's
   value for complete genotypes and the matrix is positive semidefinite.

   tesqa_bed_modes writes modes[s] (0, 1 or 2) for each of the n loci: the
   most frequent called code among the individuals `among` (0-based, count
   of them; NULL: all), ties to the smaller code, 0 where none of them has a
   call (such a locus is then equal in everyone and counts for nothing).
   tesqa_codes_modes does the same over all individuals of int32 codes
   (strides as for tesqa_matrix_codes_cross), a call being a code 0, 1 or 2
   that is not missing_code.  Take the modes once for a data set and pass
   the same array to every block of it, so that the blocks fit together. */
TESQA_MATRIX_API int tesqa_bed_modes(const uint8_t *bed, int64_t bed_bytes,
                                     int64_t individuals, int64_t loci,
                                     const int64_t *among, int64_t count,
                                     uint8_t *modes, int threads);
TESQA_MATRIX_API int tesqa_codes_modes(const int32_t *codes, int64_t individuals,
                                       int64_t individual_stride, int64_t locus_stride,
                                       int64_t loci, int32_t missing_code,
                                       uint8_t *modes, int threads);

/* tesqa_matrix_bed_select and tesqa_matrix_codes_cross with every missing
   call (the .bed's 01, or a code equal to missing_code) replaced by
   modes[s] of its locus. */
TESQA_MATRIX_API int tesqa_matrix_bed_imputed(const uint8_t *bed, int64_t bed_bytes,
                                              int64_t individuals, int64_t loci,
                                              const uint8_t *modes, int kernel, double beta,
                                              const int64_t *rows, int64_t nrows,
                                              const int64_t *cols, int64_t ncols,
                                              double *out, int64_t out_stride, int threads);
TESQA_MATRIX_API int tesqa_matrix_codes_cross_imputed(const int32_t *a, int64_t na,
                                                      int64_t a_individual_stride, int64_t a_locus_stride,
                                                      const int32_t *b, int64_t nb,
                                                      int64_t b_individual_stride, int64_t b_locus_stride,
                                                      int64_t loci, int32_t missing_code,
                                                      const uint8_t *modes, int kernel, double beta,
                                                      double *out, int64_t out_stride, int threads);

/* Many betas from one count.  Entries depend on beta only through each
   pair's counts (d for the mismatch kernels; s1, m, s2 for the grid), so
   one count pass gives the matrix of every beta: out[k] receives that of
   betas[k] (k < nbetas, each laid out with out_stride), every entry bit for
   bit that of a single-beta call.  counts, when not NULL, receives the
   counts themselves, TESQA_MATRIX_CLASSES(kernel) uint32 per pair: pair
   (i, j) at counts[i * counts_stride + j * classes + c].  nbetas may be 0
   when counts are asked for.  modes: NULL keeps missing calls as
   missing_code, otherwise they are imputed as above.  Otherwise as
   tesqa_matrix_bed_select and tesqa_matrix_codes_cross. */
#define TESQA_MATRIX_CLASSES(kernel) ((kernel) == TESQA_MATRIX_SNPGRID ? 3 : 1)
TESQA_MATRIX_API int tesqa_matrix_bed_many(const uint8_t *bed, int64_t bed_bytes,
                                           int64_t individuals, int64_t loci,
                                           int32_t missing_code, const uint8_t *modes, int kernel,
                                           const double *betas, int nbetas,
                                           const int64_t *rows, int64_t nrows,
                                           const int64_t *cols, int64_t ncols,
                                           double *const *out, int64_t out_stride,
                                           uint32_t *counts, int64_t counts_stride, int threads);
TESQA_MATRIX_API int tesqa_matrix_codes_many(const int32_t *a, int64_t na,
                                             int64_t a_individual_stride, int64_t a_locus_stride,
                                             const int32_t *b, int64_t nb,
                                             int64_t b_individual_stride, int64_t b_locus_stride,
                                             int64_t loci, int32_t missing_code, const uint8_t *modes,
                                             int kernel, const double *betas, int nbetas,
                                             double *const *out, int64_t out_stride,
                                             uint32_t *counts, int64_t counts_stride, int threads);

/* The values of one beta from counts (pairs of them, TESQA_MATRIX_CLASSES
   uint32 each, one after the other), for example counts added up over
   chromosomes counted apart: the same bits as counting all loci at once. */
TESQA_MATRIX_API int tesqa_matrix_values(int kernel, double beta, const uint32_t *counts,
                                         int64_t pairs, double *out);

/* What a matrix holds, to tell a useless one (a beta far too small gives
   all off-diagonal entries 0, far too large gives all 1): over the
   off-diagonal entries of a symmetric matrix (i < j) or over all entries of
   a rectangular one, their count, smallest and largest value (NaN when
   there is none or all are NaN) and how many are exactly 0, subnormal,
   exactly 1 or NaN. */
typedef struct tesqa_matrix_summary {
    int64_t entries, zeros, subnormals, ones, nans;
    double min, max;
} tesqa_matrix_summary;
TESQA_MATRIX_API int tesqa_matrix_summarize(const double *matrix, int64_t rows, int64_t cols,
                                            int64_t stride, int symmetric,
                                            tesqa_matrix_summary *summary);

/* Decodes .bed contents into N x n int32 codes, row-major, with the same mapping. */
TESQA_MATRIX_API int tesqa_bed_to_codes(const uint8_t *bed, int64_t bed_bytes,
                                        int64_t individuals, int64_t loci,
                                        int32_t missing_code, int32_t *codes_out);

/* The name of the pair counter this call would use ("avx512", "avx2",
 * "neon", "portable"): the best the CPU supports, or the one the
 * environment variable TESQA_MATRIX_IMPLEMENTATION names where the CPU has
 * it.  Every counter gives the same values; the name is for benchmarks and
 * tests. */
TESQA_MATRIX_API const char *tesqa_matrix_implementation(void);

/* A static English message for a status code. */
TESQA_MATRIX_API const char *tesqa_matrix_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
