/* The counting passes over the loci.  Codes are handled as uint32_t so that
 * products and differences wrap modulo 2^32 as defined behaviour.
 *
 * On x86 the passes run on vectors of 32-bit lanes (x86/simd.h picks the
 * width at compile time); every pass ends in a scalar tail for the loci that
 * do not fill a whole vector, so nothing past the n-th code is read.  Other
 * targets use the scalar loops alone. */
#ifndef TESQA_COUNT_H
#define TESQA_COUNT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#  include "x86/simd.h"
#endif

namespace tesqa {

/* Loci per strip of the grid passes.  The scratch blocks are only ever
 * written in their first min(n, kGridStrip) elements, so the untouched pages
 * of a large block are never faulted in, and a strip of x, y and both windows
 * (8 KiB) stays in L1 between the passes.  Strips from 8 to 1024 loci
 * measured the same: the passes are bound by instruction throughput, not by
 * the reloads. */
constexpr size_t kGridStrip = 512;

struct GridCounts {
    uint32_t m;  /* product one */
    uint32_t s1; /* one step apart */
    uint32_t s2; /* two steps apart */
};

/* Runs vector_step(j, k) at j = 0, L, 2L, ... while a whole vector of L loci
 * fits in len, alternating k between 0 and 1 so that a pass can keep two
 * independent accumulators, then scalar_step(j) for the remaining loci. */
template <class VectorStep, class ScalarStep>
static inline void for_each_locus(size_t len, VectorStep vector_step, ScalarStep scalar_step)
{
    size_t j = 0;
#if defined(TESQA_SIMD)
    const size_t L = simd::kLanes;
    for (; j + 2 * L <= len; j += 2 * L) {
        vector_step(j, 0);
        vector_step(j + L, 1);
    }
    for (; j + L <= len; j += L)
        vector_step(j, 0);
#else
    (void)vector_step;
#endif
    for (; j < len; ++j)
        scalar_step(j);
}

/* Number of loci with x[i] != y[i], for n >= 1.  The vector loop adds up
 * the all-ones masks of the equal loci, so each lane holds minus its count
 * of equal loci; one compare and one addition per vector, four vectors per
 * iteration into two accumulators keeps it at the rate of a bare read of the
 * two vectors. */
static inline uint32_t count_mismatches(const int32_t *x, const int32_t *y, size_t n)
{
    uint32_t d = 0;
    size_t i = 0;
#if defined(TESQA_SIMD)
    using namespace simd;
    const size_t L = kLanes;
    vec minus_same0 = zero(), minus_same1 = zero();
    for (; i + 4 * L <= n; i += 4 * L) {
        minus_same0 = accumulate(minus_same0, eq(load(x + i), load(y + i)));
        minus_same1 = accumulate(minus_same1, eq(load(x + i + L), load(y + i + L)));
        minus_same0 = accumulate(minus_same0, eq(load(x + i + 2 * L), load(y + i + 2 * L)));
        minus_same1 = accumulate(minus_same1, eq(load(x + i + 3 * L), load(y + i + 3 * L)));
    }
    for (; i + L <= n; i += L)
        minus_same0 = accumulate(minus_same0, eq(load(x + i), load(y + i)));
    /* i < 2^31 loci so far, and the wrapped sum is minus the equal ones. */
    d = static_cast<uint32_t>(i) + sum(add(minus_same0, minus_same1));
#endif
    for (; i < n; ++i)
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
#if defined(TESQA_SIMD)
    const simd::vec one = simd::splat(1), two = simd::splat(2);
    simd::vec m[2] = {simd::zero(), simd::zero()};
    simd::vec s1[2] = {simd::zero(), simd::zero()};
    simd::vec s2[2] = {simd::zero(), simd::zero()};
#endif
    for (size_t start = 0; start < n; start += kGridStrip) {
        const size_t len = n - start < kGridStrip ? n - start : kGridStrip;
        const int32_t *xs = x + start;
        const int32_t *ys = y + start;
        for_each_locus(
            len,
            [&]([[maybe_unused]] size_t j, int) {
#if defined(TESQA_SIMD)
                simd::store(prod + j, simd::mul_lo(simd::load(xs + j), simd::load(ys + j)));
#endif
            },
            [&](size_t j) {
                prod[j] = static_cast<uint32_t>(xs[j]) * static_cast<uint32_t>(ys[j]);
            });
        for_each_locus(
            len,
            [&]([[maybe_unused]] size_t j, [[maybe_unused]] int k) {
#if defined(TESQA_SIMD)
                m[k] = simd::accumulate(m[k], simd::eq(simd::load(prod + j), one));
#endif
            },
            [&](size_t j) { c.m += static_cast<uint32_t>(prod[j] == 1u); });
        for_each_locus(
            len,
            [&]([[maybe_unused]] size_t j, int) {
#if defined(TESQA_SIMD)
                simd::store(adiff + j, simd::abs(simd::sub(simd::load(xs + j), simd::load(ys + j))));
#endif
            },
            [&](size_t j) {
                const uint32_t diff = static_cast<uint32_t>(xs[j]) - static_cast<uint32_t>(ys[j]);
                /* |-2^31| wraps back to -2^31, which is neither 1 nor 2. */
                adiff[j] = (diff & 0x80000000u) ? 0u - diff : diff;
            });
        for_each_locus(
            len,
            [&]([[maybe_unused]] size_t j, [[maybe_unused]] int k) {
#if defined(TESQA_SIMD)
                const simd::vec a = simd::load(adiff + j);
                s1[k] = simd::accumulate(s1[k], simd::eq(a, one));
                s2[k] = simd::accumulate(s2[k], simd::eq(a, two));
#endif
            },
            [&](size_t j) {
                c.s1 += static_cast<uint32_t>(adiff[j] == 1u);
                c.s2 += static_cast<uint32_t>(adiff[j] == 2u);
            });
    }
#if defined(TESQA_SIMD)
    c.m -= simd::sum(simd::add(m[0], m[1]));
    c.s1 -= simd::sum(simd::add(s1[0], s1[1]));
    c.s2 -= simd::sum(simd::add(s2[0], s2[1]));
#endif
    return c;
}

} // namespace tesqa

#endif
