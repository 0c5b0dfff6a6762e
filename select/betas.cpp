/* A default range of beta: where the median of the off-diagonal values
 * runs from nearly 0 (every individual unrelated to every other) to nearly
 * 1 (all alike).  Outside it a kernel matrix is close to the identity or to
 * a constant, and a fit has nothing to tell apart.
 *
 * A value is exp(t), t a sum of counts times logarithms that depend on beta
 * alone (kernel_value.h), so the median of the values is exp of the median
 * of t, and t is taken exactly as the engine takes it. */
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <new>
#include <vector>

#include "kernel_value.h"
#include "tesqa_matrix.h"
#include "tesqa_select.h"

namespace {

constexpr double kScanLo = 1e-6, kScanHi = 64.0;
constexpr int kStepsPerDecade = 20;

class Median {
public:
    Median(int kernel, const uint32_t *counts, int64_t pairs)
        : kernel_(kernel), counts_(counts), pairs_(pairs), t_(static_cast<size_t>(pairs))
    {
    }

    double at(double beta)
    {
        if (kernel_ == TESQA_MATRIX_SNPGRID) {
            const tesqa::GridLogs logs = tesqa::grid_logs(beta);
            for (int64_t p = 0; p < pairs_; ++p) {
                const uint32_t *c = counts_ + 3 * p;
                t_[static_cast<size_t>(p)] = (logs.s1 * static_cast<double>(c[0]) + logs.m * static_cast<double>(c[1])) +
                                             logs.s2 * static_cast<double>(c[2]);
            }
        } else {
            const double log_r = tesqa::mismatch_log(kernel_ == TESQA_MATRIX_HYPERCUBE ? 2 : 3, beta);
            for (int64_t p = 0; p < pairs_; ++p)
                t_[static_cast<size_t>(p)] = log_r * static_cast<double>(counts_[p]);
        }
        const auto middle = t_.begin() + (pairs_ - 1) / 2;
        std::nth_element(t_.begin(), middle, t_.end());
        return exp(*middle);
    }

private:
    int kernel_;
    const uint32_t *counts_;
    int64_t pairs_;
    std::vector<double> t_;
};

/* The smallest scanned beta whose median reaches target, refined by
 * bisection on log(beta) against the scan point before it. */
int first_reaching(Median &median, double target, double &beta)
{
    const double lo = log(kScanLo), hi = log(kScanHi);
    const int steps = static_cast<int>(ceil((hi - lo) / log(10.0) * kStepsPerDecade));
    double previous = lo;
    for (int i = 0; i <= steps; ++i) {
        const double x = i == steps ? hi : lo + (hi - lo) * i / steps;
        if (median.at(exp(x)) >= target) {
            if (i == 0)
                return TESQA_SELECT_ERANGE;
            double a = previous, b = x;
            while (b - a > 1e-12 * std::max(1.0, fabs(b))) {
                const double mid = 0.5 * (a + b);
                if (median.at(exp(mid)) >= target)
                    b = mid;
                else
                    a = mid;
            }
            beta = exp(b);
            return TESQA_SELECT_OK;
        }
        previous = x;
    }
    return TESQA_SELECT_ERANGE;
}

} // namespace

extern "C" int tesqa_select_beta_range(int kernel, const uint32_t *counts, int64_t pairs, double median_lo,
                                       double median_hi, double *beta_lo, double *beta_hi)
{
    if (median_lo == 0 && median_hi == 0) {
        median_lo = 0.01;
        median_hi = 0.99;
    }
    if ((kernel != TESQA_MATRIX_HYPERCUBE && kernel != TESQA_MATRIX_SNPGRID && kernel != TESQA_MATRIX_SNPHAMMING) ||
        !counts || pairs < 1 || !beta_lo || !beta_hi || !(median_lo > 0) || !(median_lo < median_hi) ||
        !(median_hi < 1))
        return TESQA_SELECT_EINVAL;
    try {
        Median median(kernel, counts, pairs);
        int status = first_reaching(median, median_lo, *beta_lo);
        if (status == TESQA_SELECT_OK)
            status = first_reaching(median, median_hi, *beta_hi);
        return status;
    } catch (const std::bad_alloc &) {
        return TESQA_SELECT_ENOMEM;
    }
}

extern "C" int tesqa_select_beta_grid(double lo, double hi, int count, double *betas)
{
    if (!betas || count < 1 || !(lo > 0) || !std::isfinite(lo) || !std::isfinite(hi) ||
        (count > 1 && !(hi > lo)))
        return TESQA_SELECT_EINVAL;
    if (count == 1) {
        betas[0] = lo;
        return TESQA_SELECT_OK;
    }
    const double a = log(lo), b = log(hi);
    for (int k = 0; k < count; ++k)
        betas[k] = k == 0 ? lo : k == count - 1 ? hi : exp(a + (b - a) * k / (count - 1));
    return TESQA_SELECT_OK;
}
