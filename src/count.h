/* The counting passes over the loci.  Codes are handled as uint32_t so that
 * products and differences wrap modulo 2^32 as defined behaviour. */
#ifndef TESQA_COUNT_H
#define TESQA_COUNT_H

#include <stddef.h>
#include <stdint.h>

namespace tesqa {

/* Loci per strip of the grid passes.  The scratch blocks are only ever
 * written in their first min(n, kGridStrip) elements, so the untouched pages
 * of a large block are never faulted in, and a strip of x, y and both windows
 * (16 KiB) stays in L1 between the passes. */
constexpr size_t kGridStrip = 1024;

struct GridCounts {
    uint32_t m;  /* product one */
    uint32_t s1; /* one step apart */
    uint32_t s2; /* two steps apart */
};

/* Number of loci with x[i] != y[i], for n >= 1. */
static inline uint32_t count_mismatches(const int32_t *x, const int32_t *y, size_t n)
{
    uint32_t d = 0;
    for (size_t i = 0; i < n; ++i)
        d += static_cast<uint32_t>(x[i] != y[i]);
    return d;
}

/* The grid classes of every locus, for n >= 1, strip by strip: the product
 * pass, the m count, the difference pass, then the s1 and s2 counts.  prod
 * and adiff must hold min(n, kGridStrip) elements each. */
static inline GridCounts count_grid(const int32_t *x, const int32_t *y, size_t n,
                                    uint32_t *prod, uint32_t *adiff)
{
    GridCounts c = {0, 0, 0};
    for (size_t start = 0; start < n; start += kGridStrip) {
        const size_t len = n - start < kGridStrip ? n - start : kGridStrip;
        const int32_t *xs = x + start;
        const int32_t *ys = y + start;
        for (size_t j = 0; j < len; ++j)
            prod[j] = static_cast<uint32_t>(xs[j]) * static_cast<uint32_t>(ys[j]);
        for (size_t j = 0; j < len; ++j)
            c.m += static_cast<uint32_t>(prod[j] == 1u);
        for (size_t j = 0; j < len; ++j) {
            const uint32_t diff = static_cast<uint32_t>(xs[j]) - static_cast<uint32_t>(ys[j]);
            /* |-2^31| wraps back to -2^31, which is neither 1 nor 2. */
            adiff[j] = (diff & 0x80000000u) ? 0u - diff : diff;
        }
        for (size_t j = 0; j < len; ++j) {
            c.s1 += static_cast<uint32_t>(adiff[j] == 1u);
            c.s2 += static_cast<uint32_t>(adiff[j] == 2u);
        }
    }
    return c;
}

} // namespace tesqa

#endif
