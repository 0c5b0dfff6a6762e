// An independent scalar evaluation of the three kernels, for the tests and
// the fuzzer.  The locus classes are found in 64-bit arithmetic and reduced
// to 32 bits by hand, a different route from the library's unsigned
// wrap-around; the value arithmetic is the documented operation order,
// written out step by step.
#ifndef TESQA_TESTS_REFERENCE_H
#define TESQA_TESTS_REFERENCE_H

#include <math.h>
#include <stdint.h>

namespace ref {

struct Counts {
    int32_t d = 0;   // loci whose codes differ
    int32_t m = 0;   // product 1 modulo 2^32
    int32_t s1 = 0;  // wrapped |x - y| = 1
    int32_t s2 = 0;  // wrapped |x - y| = 2
};

// x - y or x * y taken modulo 2^32 into [-2^31, 2^31).
inline int64_t wrap32(int64_t v)
{
    const int64_t m = int64_t(1) << 32;
    int64_t r = v % m;
    if (r < 0)
        r += m;
    return r >= (int64_t(1) << 31) ? r - m : r;
}

inline Counts counts(const int32_t *x, const int32_t *y, int64_t n)
{
    Counts c;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t a = x[i], b = y[i];
        if (a != b)
            ++c.d;
        if (wrap32(a * b) == 1)
            ++c.m;
        const int64_t diff = wrap32(a - b);
        // The absolute value of -2^31 in 32 bits is -2^31 again.
        const int64_t adiff = diff == -(int64_t(1) << 31) ? diff : (diff < 0 ? -diff : diff);
        if (adiff == 1)
            ++c.s1;
        if (adiff == 2)
            ++c.s2;
    }
    return c;
}

inline double hypercube(int32_t d, double beta)
{
    const double p = beta + beta;
    const double b = exp(-p);
    const double r = (1.0 - b) / (1.0 + b);
    const double l = log(r);
    return exp(l * double(d));
}

inline double snphamming(int32_t d, double beta)
{
    const double p = 3.0 * beta;
    const double b = exp(-p);
    const double r = (1.0 - b) / ((b + b) + 1.0);
    const double l = log(r);
    return exp(l * double(d));
}

inline double snpgrid(int32_t s1, int32_t m, int32_t s2, double beta)
{
    const double e3 = exp(-(beta * 3.0));
    const double e1 = exp(-beta);
    const double e1x3 = 3.0 * e1;
    const double g = (e3 + e1x3) + 2.0;
    const double r_s1 = (2.0 - (e3 + e3)) / g;
    const double l_s1 = log(r_s1);
    const double r_m = ((4.0 * e3) + 2.0) / g;
    const double l_m = log(r_m);
    const double r_s2 = ((e3 - e1x3) + 2.0) / g;
    const double l_s2 = log(r_s2);
    const double t1 = l_s1 * double(s1);
    const double t2 = l_m * double(m);
    const double t3 = l_s2 * double(s2);
    return exp((t1 + t2) + t3);
}

enum class Kernel { hypercube, snpgrid, snphamming };

inline double value(Kernel k, const int32_t *x, const int32_t *y, int32_t n, double beta)
{
    const Counts c = counts(x, y, n > 0 ? n : 0);
    switch (k) {
    case Kernel::hypercube: return hypercube(c.d, beta);
    case Kernel::snphamming: return snphamming(c.d, beta);
    case Kernel::snpgrid: break;
    }
    return snpgrid(c.s1, c.m, c.s2, beta);
}

} // namespace ref

#endif
