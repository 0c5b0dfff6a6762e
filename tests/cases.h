// Tables of cases and small helpers that the Linux suite and the Windows test
// program both use.  Plain C++17, so that MinGW builds it as well as the host
// compiler; each program compares against tests/reference.h built with its
// own toolchain, so nothing here carries an expected bit pattern.
#ifndef TESQA_TESTS_CASES_H
#define TESQA_TESTS_CASES_H

#include <fenv.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <vector>

namespace cases {

inline uint64_t bits(double v)
{
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// The same bits, or both NaN (NaN sign and payload are not part of the
// result).
inline bool same_bits(double a, double b)
{
    return (isnan(a) && isnan(b)) || bits(a) == bits(b);
}

constexpr int32_t imax = INT32_MAX, imin = INT32_MIN;

// Every regime of beta: zeros, the tiny band where exp(-k beta) rounds to 1,
// the grid kernel's small-beta band, the working range, the plateau, the
// non-finite values.
inline const double betas[] = {
    0.0, -0.0, 5e-324, -5e-324, 1e-300, -1e-300, 1e-17, -1e-17, 5.5e-17, -5.5e-17,
    1e-16, 1e-12, 1e-10, 3e-9, 1e-8, 1.4e-8, 2e-8, 1e-6, 1e-3, 0.1, 0.25, 0.5,
    0.34657359027997264, 0.5493061443340549, 0.6931471805599453, 1.0, 2.0, 5.0,
    12.4, 12.6, 18.6, 18.8, 37.7, 37.9, 38.0, 700.0, 1e300, INFINITY,
    -1e-3, -0.25, -1.0, -300.0, -1e300, -INFINITY, NAN};

struct Pair {
    std::vector<int32_t> x, y;
};

// Small vectors that put each class, and each trap of 32-bit arithmetic, in
// front of every kernel.
inline const Pair pairs[] = {
    {{0, 1, 2, 1}, {1, 1, 0, 2}},
    {{1, 1, 0}, {1, 1, 0}},
    {{0, 2, 2}, {0, 2, 2}},
    {{-1}, {-1}},
    {{1}, {-1}},
    {{3}, {3}},
    {{0}, {5}},
    {{1}, {3}},
    {{3}, {2}},
    {{imax}, {imin}},             // difference wraps to -1: one step
    {{imin}, {0}},                // |-2^31| stays -2^31: no class
    {{0}, {imin}},
    {{imin}, {imax - 1}},         // wraps to 2: two steps
    {{3}, {-1431655765}},         // 3 * 0xAAAAAAAB = 1 mod 2^32
    {{65537}, {-65535}},          // -(2^32 - 1) = 1 mod 2^32
    {{imin}, {imin}},
    {{imax}, {imax}},             // product 1 mod 2^32, equal codes
    {{0, 0}, {1, 2}},
    {{0, 1}, {1, 1}},
    {std::vector<int32_t>(500, 0), std::vector<int32_t>(500, 2)},
    {std::vector<int32_t>(33, 0), std::vector<int32_t>(33, 1)},
    {std::vector<int32_t>(32, 0), std::vector<int32_t>(32, 1)},
};

// The grid kernel at beta = ln 2: r_s1 = 14/29, r_m = 20/29, r_s2 = 5/29.
struct GridCase {
    std::vector<int32_t> x, y;
    double want;
};

inline const double grid_s1 = 14.0 / 29, grid_m = 20.0 / 29, grid_s2 = 5.0 / 29;

inline const GridCase grid_at_ln2[] = {
    {{0, 1, 2, 1}, {1, 1, 0, 2}, grid_s1 * grid_s1 * grid_m * grid_s2},
    {{1, 1, 0}, {1, 1, 0}, grid_m * grid_m},
    {{0, 2, 2}, {0, 2, 2}, 1.0},
    {{-1}, {-1}, grid_m},
    {{1}, {-1}, grid_s2},
    {{3}, {3}, 1.0},
    {{0}, {5}, 1.0},
    {{1}, {3}, grid_s2},
    {{3}, {2}, grid_s1},
    {{imax}, {imin}, grid_s1},
};

// Rounding mode, exception masks and the unit's control bits: MXCSR's and
// the x87 control word on x86 (not the sticky status flags, which the
// arithmetic is entitled to raise), FPCR on aarch64.
struct FpControl {
    int round;
    unsigned mxcsr;
    unsigned short x87;
    unsigned long long fpcr;
    bool operator==(const FpControl &o) const
    {
        return round == o.round && mxcsr == o.mxcsr && x87 == o.x87 && fpcr == o.fpcr;
    }
};

inline FpControl fp_control()
{
    FpControl c{fegetround(), 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
    c.mxcsr = _mm_getcsr() & ~0x3fu;
    __asm__ volatile("fnstcw %0" : "=m"(c.x87));
#elif defined(__aarch64__)
    __asm__ volatile("mrs %0, fpcr" : "=r"(c.fpcr));
#endif
    return c;
}

} // namespace cases

#endif
