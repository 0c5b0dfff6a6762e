/* Telling a useless matrix: a beta far too small makes every off-diagonal
 * entry 0, far too large makes it 1, and either says nothing about the
 * individuals. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "cli.h"
#include "tesqa_matrix.h"

namespace cli {
namespace {

constexpr double kLow = 0.01, kHigh = 0.99;

/* Three digits, or as many as it takes not to show a value near 0 or 1 as
 * exactly that. */
std::string number(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.3g", v);
    if ((strtod(buf, nullptr) == 1.0 && v != 1.0) || (strtod(buf, nullptr) == 0.0 && v != 0.0))
        snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string percent(int64_t part, int64_t whole)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

/* The median of the sample's values at beta (the lower middle one). */
double median(int kernel, double beta, const uint32_t *sample, int64_t pairs, std::vector<double> &values)
{
    values.resize(static_cast<size_t>(pairs));
    tesqa_matrix::values_from_counts(kernel, beta, sample, pairs, values.data());
    auto mid = values.begin() + (pairs - 1) / 2;
    std::nth_element(values.begin(), mid, values.end(),
                     [](double a, double b) { return a < b || (isnan(b) && !isnan(a)); });
    return *mid;
}

} // namespace

bool useful_betas(int kernel, const uint32_t *sample, int64_t pairs, double &lo, double &hi)
{
    if (pairs <= 0)
        return false;
    std::vector<double> values;
    /* Every value grows with beta (a mismatch factor from 0 towards 1), so
     * the median does too: a scan over 10^-12 .. 10^6 finds where it
     * crosses each bound, and bisection on log beta pins the crossing. */
    auto at = [&](double log_beta) { return median(kernel, pow(10.0, log_beta), sample, pairs, values); };
    auto crossing = [&](double a, double b, double bound) {
        for (int k = 0; k < 40; ++k) {
            const double m = 0.5 * (a + b);
            (at(m) >= bound ? b : a) = m;
        }
        return pow(10.0, b);
    };
    const double step = 0.125;
    double previous = -12.0, previous_value = at(previous);
    bool have_lo = previous_value >= kLow && previous_value <= kHigh, have_hi = false;
    lo = pow(10.0, previous);
    for (double x = previous + step; x <= 6.0 + 1e-9; x += step) {
        const double v = at(x);
        if (!have_lo && previous_value < kLow && v >= kLow) {
            lo = crossing(previous, x, kLow);
            have_lo = true;
        }
        if (have_lo && previous_value <= kHigh && v > kHigh) {
            /* The last beta with the median still at most kHigh. */
            double a = previous, b = x;
            for (int k = 0; k < 40; ++k) {
                const double m = 0.5 * (a + b);
                (at(m) > kHigh ? b : a) = m;
            }
            hi = pow(10.0, a);
            have_hi = true;
            break;
        }
        previous = x;
        previous_value = v;
    }
    if (!have_lo)
        return false;
    if (!have_hi)
        hi = pow(10.0, previous);
    return lo <= hi;
}

Report report(const std::string &name, const double *values, int64_t rows, int64_t cols, bool symmetric,
              int kernel, double beta, const uint32_t *sample, int64_t sample_pairs)
{
    tesqa_matrix_summary s;
    tesqa_matrix_summarize(values, rows, cols, cols, symmetric ? 1 : 0, &s);
    return report(name, s, symmetric, kernel, beta, sample, sample_pairs);
}

Report report(const std::string &name, const tesqa_matrix_summary &s, bool symmetric, int kernel, double beta,
              const uint32_t *sample, int64_t sample_pairs)
{
    const std::string what = symmetric ? "off-diagonal entries" : "entries";
    Report r;
    if (s.entries == 0) {
        r.line = name + ": no " + what;
        return r;
    }
    r.line = name + ": " + what + " from " + number(s.min) + " to " + number(s.max) + "; " +
             percent(s.zeros, s.entries) + " exactly 0, " + percent(s.subnormals, s.entries) + " subnormal, " +
             percent(s.ones, s.entries) + " exactly 1";
    if (s.nans)
        r.line += ", " + percent(s.nans, s.entries) + " NaN";
    const int64_t flat = s.zeros + s.subnormals + s.ones;
    if (static_cast<double>(flat) < 0.99 * static_cast<double>(s.entries))
        return r;
    r.warning = "warning: " + name + ": " + percent(flat, s.entries) + " of the " + what + " are 0 or 1";
    if (s.ones * 2 > s.entries)
        r.warning += " (beta " + number(beta) + " is too large for this data)";
    else if ((s.zeros + s.subnormals) * 2 > s.entries)
        r.warning += " (beta " + number(beta) + " is too small for this data)";
    double lo, hi;
    if (!sample)
        r.warning += "; the matrix says little about the individuals";
    else if (useful_betas(kernel, sample, sample_pairs, lo, hi))
        r.warning += "; the off-diagonal median lies between 0.01 and 0.99 for beta from " + number(lo) + " to " +
                     number(hi);
    else
        r.warning += "; no beta puts the off-diagonal median between 0.01 and 0.99 for this data";
    return r;
}

} // namespace cli
