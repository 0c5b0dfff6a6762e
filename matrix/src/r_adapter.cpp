/* R's .C entry into the matrix engine.
 *
 * .C hands every argument over as a pointer to int or double, so the
 * engine's int64_t-by-value API cannot be called from R directly.  This
 * adapter takes R's own layout (an N x n integer matrix stored column by
 * column), transposes it into the engine's row-major codes and fills the
 * whole N x N matrix.  The matrix is written row-major, which is also its
 * column-major form: entry (i, j) and entry (j, i) come from the same counts
 * and so are the same bits.  The result code goes to *status because .C
 * discards return values.
 *
 * It lives in the engine library so that R
 * needs no compiler and no R headers: dyn.load and .C are enough. */
#include <stdint.h>
#include <stdlib.h>

#include "tesqa_matrix.h"

#ifndef TESQA_MATRIX_R_API
#  if defined(_WIN32)
#    define TESQA_MATRIX_R_API __declspec(dllexport)
#  else
#    define TESQA_MATRIX_R_API __attribute__((visibility("default")))
#  endif
#endif

extern "C" TESQA_MATRIX_R_API void tesqa_matrix_codes_r(
    const int *codes_colmajor, const int *individuals, const int *loci, const int *kernel,
    const double *beta, const int *threads, double *out, int *status)
{
    const int64_t N = *individuals, n = *loci;
    if (N <= 0 || n < 0) {
        *status = TESQA_MATRIX_EINVAL;
        return;
    }
    /* At least one element, so that n = 0 still hands the engine a real
     * address rather than malloc(0)'s possible null. */
    int32_t *codes = static_cast<int32_t *>(malloc(sizeof(int32_t) * (N * n > 0 ? N * n : 1)));
    if (!codes) {
        *status = TESQA_MATRIX_ENOMEM;
        return;
    }
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < N; ++i)
            codes[i * n + j] = codes_colmajor[j * N + i];
    *status = tesqa_matrix_codes(codes, N, n, *kernel, *beta, 0, N, 0, N, out, N, *threads);
    free(codes);
}
