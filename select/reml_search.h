/* What every REML fit here shares, whatever holds its spectrum: y in
 * units of powers of two, and the search over delta (a grid of the slope
 * over delta / scale in [1e-5, 1e5], each change of sign refined by
 * Brent's method, the best of those and of the ends).  A fit type brings
 * its members z, y_shift, y_unit, centre and scale, and, found by
 * argument-dependent lookup, sums(f, delta), loglik_of(f, sums),
 * slope(f, log delta) and estimates(f, delta, boundary). */
#ifndef TESQA_SELECT_REML_SEARCH_H
#define TESQA_SELECT_REML_SEARCH_H

#include <math.h>
#include <stddef.h>

#include <algorithm>
#include <limits>

namespace tesqa_reml {

/* f.z (y of the fitted individuals, every value finite) centred and
 * scaled in place, the steps kept in f; returns the length of y as it
 * was, in the units of the result, which the test for a constant y
 * compares with. */
template <class Fit> double standardize(Fit &f)
{
    double largest = 0;
    for (const double v : f.z)
        largest = std::max(largest, fabs(v));
    if (largest == 0)
        return 0;
    f.y_shift = ilogb(largest);
    double sum = 0;
    for (double &v : f.z) {
        v = ldexp(v, -f.y_shift);
        sum += v;
    }
    f.centre = sum / static_cast<double>(f.z.size());
    double yy = 0, ss = 0;
    for (double &v : f.z) {
        yy += v * v;
        v -= f.centre;
        ss += v * v;
    }
    f.y_unit = ss > 0 ? ilogb(sqrt(ss / static_cast<double>(f.z.size()))) : 0;
    for (double &v : f.z)
        v = ldexp(v, -f.y_unit);
    return ldexp(sqrt(yy), -f.y_unit);
}

/* delta / scale from 1e-5 to 1e5, ten grid points a decade. */
constexpr int kGridSteps = 100;
constexpr double kGridDecades = 10.0;

/* Brent's zero finder on [a, b], g(a) > 0 >= g(b). */
template <class Fit> double root(const Fit &f, double a, double b, double ga, double gb)
{
    const double eps = std::numeric_limits<double>::epsilon();
    double c = a, gc = ga, d = b - a, e = d;
    for (int iter = 0; iter < 200; ++iter) {
        if ((gb > 0) == (gc > 0)) {
            c = a;
            gc = ga;
            d = e = b - a;
        }
        if (fabs(gc) < fabs(gb)) {
            a = b;
            b = c;
            c = a;
            ga = gb;
            gb = gc;
            gc = ga;
        }
        const double tol = 2 * eps * fabs(b) + 1e-15, half = 0.5 * (c - b);
        if (fabs(half) <= tol || gb == 0)
            return b;
        if (fabs(e) >= tol && fabs(ga) > fabs(gb)) {
            double P, Qd, s = gb / ga;
            if (a == c) {
                P = 2 * half * s;
                Qd = 1 - s;
            } else {
                const double qq = ga / gc, r = gb / gc;
                P = s * (2 * half * qq * (qq - r) - (b - a) * (r - 1));
                Qd = (qq - 1) * (r - 1) * (s - 1);
            }
            if (P > 0)
                Qd = -Qd;
            else
                P = -P;
            if (2 * P < std::min(3 * half * Qd - fabs(tol * Qd), fabs(e * Qd))) {
                e = d;
                d = P / Qd;
            } else {
                d = half;
                e = d;
            }
        } else {
            d = half;
            e = d;
        }
        a = b;
        ga = gb;
        b += fabs(d) > tol ? d : (half > 0 ? tol : -tol);
        gb = slope(f, b);
    }
    return b;
}

/* The largest REML likelihood over the range of delta. */
template <class Fit> void search(Fit &f)
{
    const double x0 = log(f.scale) - kGridDecades / 2 * log(10.0);
    const double step = kGridDecades * log(10.0) / kGridSteps;
    double xs[kGridSteps + 1], gs[kGridSteps + 1];
    for (int i = 0; i <= kGridSteps; ++i) {
        xs[i] = x0 + step * i;
        gs[i] = slope(f, xs[i]);
    }
    double best_x = xs[0], best = -std::numeric_limits<double>::infinity();
    int best_boundary = 0;
    auto consider = [&](double x, int boundary) {
        const double l = loglik_of(f, sums(f, exp(x)));
        if (l > best) {
            best = l;
            best_x = x;
            best_boundary = boundary;
        }
    };
    if (gs[0] <= 0)
        consider(xs[0], -1);
    if (gs[kGridSteps] >= 0)
        consider(xs[kGridSteps], +1);
    for (int i = 0; i < kGridSteps; ++i)
        if (gs[i] > 0 && gs[i + 1] <= 0)
            consider(gs[i + 1] == 0 ? xs[i + 1] : root(f, xs[i], xs[i + 1], gs[i], gs[i + 1]), 0);
    estimates(f, exp(best_x), best_boundary);
}

} // namespace tesqa_reml

#endif
