/* From locus counts to kernel value: the only place the kernels' binary64
 * arithmetic is written down.  A value is exp of an exponent, and the
 * range of useful betas orders pairs by that exponent, so both are here.
 * The library's routines and the matrix engine both include this header
 * and are built with the same numerical flags, so a value computed from
 * the same counts and beta is the same bit pattern in both.
 *
 * Every operation below is rounded once, in the order written: the build
 * forbids contraction into FMA and any fast-math reassociation.  Products of
 * a count with a logarithm keep NaN for 0 * -inf on purpose (that is how a
 * beta of zero reports itself), so there are no shortcuts for zero counts. */
#ifndef TESQA_KERNEL_VALUE_H
#define TESQA_KERNEL_VALUE_H

#include <math.h>
#include <stdint.h>

/* MinGW's exp and log (linked from libmingwex) compute in x87 arithmetic, so
 * their last bits would follow the calling thread's x87 precision control,
 * which differs between threads of one host: a MinGW program's main thread
 * starts at 64 bits, every other thread at 53.  Each value is therefore
 * computed with precision control at 64 bits, the caller's rounding control
 * and exception masks kept, and the caller's control word is back before the
 * value is returned.  On x86-64 the double arithmetic itself is SSE2, so the
 * pin reaches nothing but exp and log.  Once per step (the part that depends
 * on beta alone, then the value) rather than around each call: a few
 * control-word loads instead of up to ten, and the calls stay exactly as
 * written. */
#if defined(_WIN32) && defined(__MINGW32__) && defined(__x86_64__)
#define TESQA_PIN_X87_PRECISION 1
#endif

namespace tesqa {

#ifdef TESQA_PIN_X87_PRECISION
class X87Extended {
public:
    X87Extended()
    {
        __asm__ volatile("fnstcw %0" : "=m"(saved_) : : "memory");
        const unsigned short pinned = saved_ | 0x0300; /* PC = 11: 64-bit significand */
        __asm__ volatile("fldcw %0" : : "m"(pinned) : "memory");
    }
    ~X87Extended() { __asm__ volatile("fldcw %0" : : "m"(saved_) : "memory"); }
    X87Extended(const X87Extended &) = delete;
    X87Extended &operator=(const X87Extended &) = delete;

private:
    unsigned short saved_;
};
#endif

/* Heat kernel of the complete graph on k states per locus, off-diagonal over
 * diagonal, to the power d: exp(log((1 - b) / (1 + (k - 1) b)) * d) with
 * b = exp(-(k beta)).  For k = 2 and 3, k * beta is one rounding and
 * (k - 1) * b is exact, which gives beta + beta and (b + b) + 1 bit for bit.
 * The logarithm depends on beta alone: a caller with many values of one beta
 * takes it once (mismatch_log) and each value from it (mismatch_from_log),
 * the same bits as mismatch_value. */
static inline double mismatch_log(int k, double beta)
{
#ifdef TESQA_PIN_X87_PRECISION
    const X87Extended pin;
#endif
    const double b = exp(-(k * beta));
    const double r = (1.0 - b) / (1.0 + (k - 1) * b);
    return log(r);
}

static inline double mismatch_exponent(double log_r, int32_t d) { return log_r * static_cast<double>(d); }

static inline double mismatch_from_log(double log_r, int32_t d)
{
#ifdef TESQA_PIN_X87_PRECISION
    const X87Extended pin;
#endif
    return exp(mismatch_exponent(log_r, d));
}

static inline double mismatch_value(int k, int32_t d, double beta)
{
    return mismatch_from_log(mismatch_log(k, beta), d);
}

/* Heat kernel of the path 0-1-2, one factor per locus class relative to
 * K(0,0).  e3 is taken before e1 and the logarithms in the order s1, m, s2:
 * a host that supplies its own exp and log sees exactly that sequence.  The
 * rounded 3 * e1 is shared by g and the s2 numerator.  As for the mismatch
 * kernels, the three logarithms depend on beta alone (grid_logs) and a value
 * is one exp of them (grid_from_logs). */
struct GridLogs {
    double s1, m, s2;
};

static inline GridLogs grid_logs(double beta)
{
#ifdef TESQA_PIN_X87_PRECISION
    const X87Extended pin;
#endif
    const double e3 = exp(-(beta * 3.0));
    const double e1 = exp(-beta);
    const double three_e1 = 3.0 * e1;
    const double g = (e3 + three_e1) + 2.0;
    GridLogs logs;
    logs.s1 = log((2.0 - (e3 + e3)) / g);
    logs.m = log((4.0 * e3 + 2.0) / g);
    logs.s2 = log(((e3 - three_e1) + 2.0) / g);
    return logs;
}

static inline double grid_exponent(const GridLogs &logs, int32_t s1, int32_t m, int32_t s2)
{
    return (logs.s1 * static_cast<double>(s1) + logs.m * static_cast<double>(m)) + logs.s2 * static_cast<double>(s2);
}

static inline double grid_from_logs(const GridLogs &logs, int32_t s1, int32_t m, int32_t s2)
{
#ifdef TESQA_PIN_X87_PRECISION
    const X87Extended pin;
#endif
    return exp(grid_exponent(logs, s1, m, s2));
}

static inline double grid_value(int32_t s1, int32_t m, int32_t s2, double beta)
{
    return grid_from_logs(grid_logs(beta), s1, m, s2);
}

} // namespace tesqa

#endif
