/* hypercube_ and snphamming_: one mismatch kernel, k states per locus. */
#include "export.h"
#include "count.h"
#include "kernel_value.h"

namespace {

// Counts the loci at which two code vectors differ and turns count and beta into a kernel value;
// both exported routines share this path, with K = 2 or 3 states.
template <int K>
inline void mismatch_kernel(const int32_t *n, const int32_t *x, const int32_t *y,
                            const double *beta, double *value)
{
    const int32_t loci = *n;
    uint32_t d = 0;
    // With n zero or negative, x and y are not read here, so they may be null, and d stays 0.
    if (loci > 0)
        d = tesqa::count_mismatches(x, y, static_cast<size_t>(loci));
    /* d <= n < 2^31, so the conversion keeps it. */
    const double b = *beta;
    *value = tesqa::mismatch_value(K, static_cast<int32_t>(d), b);
}

} // namespace

extern "C" TESQA_API void hypercube_(const int32_t *n, const int32_t *x, const int32_t *y,
                                     const double *beta, double *value)
{
    mismatch_kernel<2>(n, x, y, beta, value);
}

extern "C" TESQA_API void snphamming_(const int32_t *n, const int32_t *x, const int32_t *y,
                                      const double *beta, double *value)
{
    mismatch_kernel<3>(n, x, y, beta, value);
}
