/* snpgrid_: the heat kernel of the path 0-1-2 per locus. */
#include <stdlib.h>

#include "export.h"
#include "count.h"
#include "kernel_value.h"

extern "C" TESQA_API void snpgrid_(const int32_t *n, const int32_t *x, const int32_t *y,
                                   const double *beta, double *value)
{
    const int64_t loci = *n;
    /* 64-bit size: n = 2^31 - 1 asks for 2^33 - 4 bytes; never ask for 0. */
    const size_t bytes = loci > 0 ? static_cast<size_t>(loci) * 4u : 1u;
    uint32_t *adiff = static_cast<uint32_t *>(malloc(bytes));
    uint32_t *prod = static_cast<uint32_t *>(malloc(bytes));

    tesqa::GridCounts c = {0, 0, 0};
    if (loci > 0) {
        /* A refused block costs nothing but its own pages: the strips only
         * need a window of it, which the stack can lend. */
        uint32_t prod_spare[tesqa::kGridStrip];
        uint32_t adiff_spare[tesqa::kGridStrip];
        c = tesqa::count_grid(x, y, static_cast<size_t>(loci),
                              prod ? prod : prod_spare, adiff ? adiff : adiff_spare);
    }

    /* Counts never exceed n < 2^31. */
    const double b = *beta;
    *value = tesqa::grid_value(static_cast<int32_t>(c.s1), static_cast<int32_t>(c.m),
                               static_cast<int32_t>(c.s2), b);

    if (prod)
        free(prod);
    if (adiff)
        free(adiff);
}
