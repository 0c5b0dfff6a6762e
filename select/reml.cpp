/* REML fits of y = X b + g + e over the spectrum of one kernel matrix.
 *
 * The fixed effects are projected out with the Householder reflectors of
 * X's QR factorisation, Q' X = [R; 0]: the trailing m = N - p rows and
 * columns of Q' K Q are K as the error contrasts see it, B = Q2' K Q2, and
 * with B = W diag(lambda) W' the contrasts A = Q2 W are orthonormal and
 * turn the REML likelihood into sums over lambda and eta = A' y.  Applying
 * p reflectors costs O(p N^2), so a fit costs one symmetric
 * eigendecomposition of an m x m matrix and nothing of that order besides.
 *
 *   S(delta) = sum eta^2 / (lambda + delta),  sigma_g2 = S / m,
 *   loglik   = -(m log(2 pi S / m) + sum log(lambda + delta) + m) / 2.
 *
 * The optimum in delta is the root of the derivative, found by Brent's
 * method on log(delta): the derivative is computed as accurately as the
 * sums, while the likelihood is flat at its top, so a root pins delta down
 * to rounding where a search for the largest likelihood would not.
 *
 * The fit sees y centred and scaled, and each covariate scaled, by powers
 * of two (exact, but for the centring): no sum of squares or information
 * term over- or underflows, whatever the trait's units, and every number
 * goes back to the caller's scale on the way out.  Only the log-likelihood
 * needs more than a factor: the log-Jacobian of the scaling, so that it is
 * that of the caller's y. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "lapack.h"
#include "tesqa_select.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;
constexpr double kLn2 = 0.69314718055994530942;
/* delta / scale from 1e-5 to 1e5, ten grid points a decade. */
constexpr int kGridSteps = 100;
constexpr double kGridDecades = 10.0;

struct Fit {
    int n = 0, p = 0, m = 0;
    std::vector<double> C;      /* n x n, column-major: Q' K Q, then W in its trailing block */
    std::vector<double> qr, tau; /* X's factors from dgeqrf */
    std::vector<double> lambda, eta, z;
    double scale = 0, kernel_variance = 0;
    /* y as the fit sees it: (y 2^-y_shift - centre) 2^-y_unit, and
     * covariate k as x_k 2^-x_unit[k]. */
    int y_shift = 0, y_unit = 0;
    double centre = 0;
    std::vector<int> x_unit;
    /* The estimates, on the fit's scale (the caller's through the functions below). */
    double delta = 0, sigma_g2 = 0, sigma_e2 = 0, loglik = 0, pve = 0, pve_se = 0;
    int boundary = 0;
    std::vector<double> b, alpha; /* p coefficients; alpha = (K + delta I)^-1 (y - X b) */
};

/* The individuals a fit uses: idx[t] indexes K (stride ld), y and the
 * covariate rows of the caller's arrays. */
struct Subset {
    const double *K;
    int64_t ld;
    const double *y;
    const double *covariates;
    int64_t q;
    const int64_t *idx; /* NULL: 0..n-1 */
    int64_t n;
    int64_t at(int64_t t) const { return idx ? idx[t] : t; }
};

/* A value of y's kind (a prediction, the intercept) on the caller's scale. */
double on_y_scale(const Fit &f, double v) { return ldexp(ldexp(v, f.y_unit) + f.centre, f.y_shift); }
/* A variance on the caller's scale. */
double variance_on_y_scale(const Fit &f, double v) { return ldexp(v, 2 * (f.y_shift + f.y_unit)); }

int apply_q(const Fit &f, const char *side, const char *trans, int rows, int cols, double *c, int ldc)
{
    int info = 0, lwork = -1;
    double query = 0;
    dormqr_(side, trans, &rows, &cols, &f.p, f.qr.data(), &f.n, f.tau.data(), c, &ldc, &query, &lwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dormqr_(side, trans, &rows, &cols, &f.p, f.qr.data(), &f.n, f.tau.data(), c, &ldc, work.data(), &lwork, &info, 1,
            1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACK;
}

bool finite(double v) { return std::isfinite(v); }

/* f.z (y of the subset, every value finite) centred and scaled in place,
 * the steps kept in f; returns the length of y as it was, in the units of
 * the result, which the test for a constant y compares with. */
double standardize(Fit &f)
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

/* X column-major into f.qr: the intercept, then each covariate scaled by
 * the power of two of its largest value; the length of each column. */
int design(const Subset &s, Fit &f, std::vector<double> &norm)
{
    const int64_t n = s.n, p = 1 + s.q;
    f.qr.assign(static_cast<size_t>(n * p), 1.0);
    f.x_unit.assign(static_cast<size_t>(s.q), 0);
    norm.assign(static_cast<size_t>(p), sqrt(static_cast<double>(n)));
    for (int64_t k = 1; k < p; ++k) {
        double largest = 0;
        for (int64_t t = 0; t < n; ++t) {
            const double v = s.covariates[s.at(t) * s.q + (k - 1)];
            if (!finite(v))
                return TESQA_SELECT_ENONFINITE;
            largest = std::max(largest, fabs(v));
        }
        const int unit = largest > 0 ? ilogb(largest) : 0;
        f.x_unit[static_cast<size_t>(k - 1)] = unit;
        double ss = 0;
        for (int64_t t = 0; t < n; ++t) {
            const double v = ldexp(s.covariates[s.at(t) * s.q + (k - 1)], -unit);
            f.qr[static_cast<size_t>(t + k * n)] = v;
            ss += v * v;
        }
        norm[static_cast<size_t>(k)] = sqrt(ss);
    }
    return TESQA_SELECT_OK;
}

/* K's lower triangle into f.C, mirrored, checked against its upper one;
 * in tiles, so that the transposed reads and writes stay in cache.  The
 * largest entry into `largest`. */
int mirror(const Subset &s, Fit &f, double &largest)
{
    const int64_t n = s.n;
    constexpr int64_t kTile = 64;
    f.C.assign(static_cast<size_t>(n * n), 0.0);
    double skew = 0, trace = 0, total = 0;
    largest = 0;
    for (int64_t jb = 0; jb < n; jb += kTile)
        for (int64_t ib = jb; ib < n; ib += kTile)
            for (int64_t i = ib; i < std::min(n, ib + kTile); ++i) {
                const double *row_i = s.K + s.at(i) * s.ld;
                for (int64_t j = jb; j < std::min(i + 1, jb + kTile); ++j) {
                    const double lower = row_i[s.at(j)], upper = s.K[s.at(j) * s.ld + s.at(i)];
                    if (!finite(lower) || !finite(upper))
                        return TESQA_SELECT_ENONFINITE;
                    largest = std::max(largest, fabs(lower));
                    skew = std::max(skew, fabs(lower - upper));
                    f.C[static_cast<size_t>(i + j * n)] = lower;
                    f.C[static_cast<size_t>(j + i * n)] = lower;
                    if (i == j)
                        trace += lower;
                    total += i == j ? lower : 2 * lower;
                }
            }
    if (skew > 1e-12 * largest)
        return TESQA_SELECT_EASYMMETRIC;
    f.kernel_variance = (trace - total / static_cast<double>(n)) / static_cast<double>(n);
    return TESQA_SELECT_OK;
}

/* B = Q2' K Q2 in place, its eigenvectors overwriting it, checked, and
 * eta = W' Q2' y. */
int spectrum(Fit &f, double largest)
{
    f.lambda.resize(static_cast<size_t>(f.m));
    double *B = f.C.data() + f.p + static_cast<size_t>(f.p) * f.n;
    int info = 0, lwork = -1, liwork = -1, iquery = 0;
    double query = 0;
    dsyevd_("V", "L", &f.m, B, &f.n, f.lambda.data(), &query, &lwork, &iquery, &liwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max(1, static_cast<int>(query));
    liwork = std::max(1, iquery);
    std::vector<double> work(static_cast<size_t>(lwork));
    std::vector<int> iwork(static_cast<size_t>(liwork));
    dsyevd_("V", "L", &f.m, B, &f.n, f.lambda.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    std::vector<double>().swap(work);

    const double top = f.lambda.back(), bottom = f.lambda.front();
    if (!(top > 1e-10 * static_cast<double>(f.n) * largest))
        return TESQA_SELECT_EFLATK;
    if (bottom < -1e-9 * top)
        return TESQA_SELECT_EINDEFINITE;
    if (top - bottom <= 1e-9 * top)
        return TESQA_SELECT_EIDENTITY;
    double sum = 0;
    for (double &l : f.lambda) {
        l = std::max(l, 0.0);
        sum += l;
    }
    f.scale = sum / f.m;

    f.eta.assign(static_cast<size_t>(f.m), 0.0);
    const double *z2 = f.z.data() + f.p;
    for (int k = 0; k < f.m; ++k) {
        const double *w = B + static_cast<size_t>(k) * f.n;
        double e = 0;
        for (int i = 0; i < f.m; ++i)
            e += w[i] * z2[i];
        f.eta[static_cast<size_t>(k)] = e;
    }
    return TESQA_SELECT_OK;
}

/* Everything about the subset that does not depend on delta. */
int decompose(const Subset &s, Fit &f)
{
    const int64_t n = s.n, p = 1 + s.q;
    if (n > TESQA_SELECT_MAX_INDIVIDUALS)
        return TESQA_SELECT_ETOOLARGE;
    if (n < p + 2)
        return TESQA_SELECT_ETOOFEW;
    f.n = static_cast<int>(n);
    f.p = static_cast<int>(p);
    f.m = f.n - f.p;
    double largest = 0;
    int status = mirror(s, f, largest);
    if (status != TESQA_SELECT_OK)
        return status;

    f.z.resize(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) {
        f.z[static_cast<size_t>(t)] = s.y[s.at(t)];
        if (!finite(f.z[static_cast<size_t>(t)]))
            return TESQA_SELECT_ENONFINITE;
    }
    const double length = standardize(f);

    std::vector<double> norm;
    status = design(s, f, norm);
    if (status != TESQA_SELECT_OK)
        return status;
    f.tau.resize(static_cast<size_t>(p));
    int info = 0, lwork = -1;
    double query = 0;
    dgeqrf_(&f.n, &f.p, f.qr.data(), &f.n, f.tau.data(), &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dgeqrf_(&f.n, &f.p, f.qr.data(), &f.n, f.tau.data(), work.data(), &lwork, &info);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    /* A column is dependent on the ones before it when what is left of it
     * after them is rounding: relative to its own length, so that the
     * covariates' units do not matter. */
    for (int64_t k = 0; k < p; ++k)
        if (!(fabs(f.qr[static_cast<size_t>(k + k * n)]) > 1e-10 * norm[static_cast<size_t>(k)]))
            return TESQA_SELECT_ESINGULAR;

    status = apply_q(f, "L", "T", f.n, f.n, f.C.data(), f.n);
    if (status == TESQA_SELECT_OK)
        status = apply_q(f, "R", "N", f.n, f.n, f.C.data(), f.n);
    if (status == TESQA_SELECT_OK)
        status = apply_q(f, "L", "T", f.n, 1, f.z.data(), f.n);
    if (status != TESQA_SELECT_OK)
        return status;
    double rest = 0;
    for (int t = f.p; t < f.n; ++t)
        rest += f.z[static_cast<size_t>(t)] * f.z[static_cast<size_t>(t)];
    /* Against y as given, not as centred: a y constant but for rounding is constant. */
    if (!(sqrt(rest) > 1e-10 * length))
        return TESQA_SELECT_ECONSTANT;

    return spectrum(f, largest);
}

struct Sums {
    double S, L, T, R; /* sum eta^2/d, log d, eta^2/d^2, 1/d; d = lambda + delta */
};

Sums sums(const Fit &f, double delta)
{
    Sums s{0, 0, 0, 0};
    for (int k = 0; k < f.m; ++k) {
        const double d = f.lambda[static_cast<size_t>(k)] + delta, e2 = f.eta[static_cast<size_t>(k)] * f.eta[static_cast<size_t>(k)];
        s.S += e2 / d;
        s.L += log(d);
        s.T += e2 / (d * d);
        s.R += 1.0 / d;
    }
    return s;
}

/* On the caller's scale: log(S / m) there is log(S / m) here plus
 * 2 log 2^(y_shift + y_unit). */
double loglik_of(const Fit &f, const Sums &s)
{
    const double m = f.m;
    const double jacobian = 2.0 * (f.y_shift + f.y_unit) * kLn2;
    return -0.5 * (m * (kLog2Pi + log(s.S / m) + jacobian) + s.L + m);
}

/* d loglik / d log(delta). */
double slope(const Fit &f, double x)
{
    const double delta = exp(x);
    const Sums s = sums(f, delta);
    return 0.5 * delta * (f.m * s.T / s.S - s.R);
}

/* Brent's zero finder on [a, b], g(a) > 0 >= g(b). */
double root(const Fit &f, double a, double b, double ga, double gb)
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

void estimates(Fit &f, double delta, int boundary)
{
    const Sums s = sums(f, delta);
    f.delta = delta;
    f.boundary = boundary;
    f.loglik = loglik_of(f, s);
    f.sigma_g2 = s.S / f.m;
    f.sigma_e2 = delta * f.sigma_g2;
    const double v = f.sigma_g2 * f.kernel_variance;
    f.pve = v / (v + f.sigma_e2);
    /* Expected information of (sigma_g2, sigma_e2): tr(P Vi P Vj) / 2 with
     * A' K A = diag(lambda), A' A = I. */
    double igg = 0, ige = 0, iee = 0;
    for (int k = 0; k < f.m; ++k) {
        const double l = f.lambda[static_cast<size_t>(k)], d = f.sigma_g2 * l + f.sigma_e2, d2 = d * d;
        igg += l * l / d2;
        ige += l / d2;
        iee += 1.0 / d2;
    }
    igg *= 0.5;
    ige *= 0.5;
    iee *= 0.5;
    const double det = igg * iee - ige * ige;
    const double den = (v + f.sigma_e2) * (v + f.sigma_e2);
    const double dg = f.kernel_variance * f.sigma_e2 / den, de = -v / den;
    const double var = (dg * dg * iee - 2 * dg * de * ige + de * de * igg) / det;
    f.pve_se = det > 0 && var >= 0 ? sqrt(var) : std::numeric_limits<double>::quiet_NaN();
}

/* The largest REML likelihood over the range of delta. */
void search(Fit &f)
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

/* b and alpha at the estimates: with u = W (eta / (lambda + delta)),
 * alpha = Q [0; u] and R b = z1 - B12 u, B12 the top right block of Q'KQ. */
int solve(Fit &f)
{
    const int n = f.n, p = f.p, m = f.m;
    const double *W = f.C.data() + p + static_cast<size_t>(p) * n;
    std::vector<double> c(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k)
        c[static_cast<size_t>(k)] = f.eta[static_cast<size_t>(k)] / (f.lambda[static_cast<size_t>(k)] + f.delta);
    f.alpha.assign(static_cast<size_t>(n), 0.0);
    double *u = f.alpha.data() + p;
    for (int k = 0; k < m; ++k) {
        const double *w = W + static_cast<size_t>(k) * n;
        const double ck = c[static_cast<size_t>(k)];
        for (int i = 0; i < m; ++i)
            u[i] += w[i] * ck;
    }
    f.b.assign(static_cast<size_t>(p), 0.0);
    for (int r = 0; r < p; ++r) {
        double v = f.z[static_cast<size_t>(r)];
        for (int j = 0; j < m; ++j)
            v -= f.C[static_cast<size_t>(r + (p + j) * static_cast<size_t>(n))] * u[j];
        f.b[static_cast<size_t>(r)] = v;
    }
    for (int r = p - 1; r >= 0; --r) {
        double v = f.b[static_cast<size_t>(r)];
        for (int j = r + 1; j < p; ++j)
            v -= f.qr[static_cast<size_t>(r + j * n)] * f.b[static_cast<size_t>(j)];
        f.b[static_cast<size_t>(r)] = v / f.qr[static_cast<size_t>(r + r * n)];
    }
    return apply_q(f, "L", "N", n, 1, f.alpha.data(), n);
}

int fit_subset(const Subset &s, Fit &f)
{
    const int status = decompose(s, f);
    if (status != TESQA_SELECT_OK)
        return status;
    search(f);
    return solve(f);
}

void report(const Fit &f, tesqa_select_fit_result *out, double *coefficients)
{
    if (out) {
        out->individuals = f.n;
        out->fixed = f.p;
        out->loglik = f.loglik;
        out->sigma_g2 = variance_on_y_scale(f, f.sigma_g2);
        out->sigma_e2 = variance_on_y_scale(f, f.sigma_e2);
        out->delta = f.delta;
        out->pve = f.pve;
        out->pve_se = f.pve_se;
        out->kernel_variance = f.kernel_variance;
        out->boundary = f.boundary;
        out->reserved = 0;
    }
    if (coefficients) {
        coefficients[0] = on_y_scale(f, f.b[0]);
        for (int k = 1; k < f.p; ++k)
            coefficients[k] = ldexp(f.b[static_cast<size_t>(k)],
                                    f.y_shift + f.y_unit - f.x_unit[static_cast<size_t>(k - 1)]);
    }
}

/* x_i' b + K[i, T] alpha for individual i of the caller's arrays. */
double predict_one(const Fit &f, const Subset &train, int64_t i)
{
    double v = f.b[0];
    for (int64_t k = 0; k < train.q; ++k)
        v += f.b[static_cast<size_t>(k + 1)] * ldexp(train.covariates[i * train.q + k], -f.x_unit[static_cast<size_t>(k)]);
    const double *row = train.K + i * train.ld;
    double g = 0;
    for (int64_t t = 0; t < train.n; ++t)
        g += row[train.at(t)] * f.alpha[static_cast<size_t>(t)];
    return on_y_scale(f, v + g);
}

bool sizes_ok(const double *K, int64_t N, const double *y, const double *covariates, int64_t q)
{
    return K && y && N >= 0 && q >= 0 && (q == 0 || covariates) && N <= INT32_MAX;
}

template <class Body>
int guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return TESQA_SELECT_ENOMEM;
    } catch (const std::length_error &) {
        return TESQA_SELECT_ENOMEM;
    }
}

uint64_t splitmix64(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

} // namespace

extern "C" int tesqa_select_fit(const double *K, int64_t N, const double *y, const double *covariates, int64_t q,
                                tesqa_select_fit_result *out, double *coefficients)
{
    if (!sizes_ok(K, N, y, covariates, q) || !out)
        return TESQA_SELECT_EINVAL;
    return guarded([&] {
        Fit f;
        const int status = fit_subset(Subset{K, N, y, covariates, q, nullptr, N}, f);
        if (status == TESQA_SELECT_OK)
            report(f, out, coefficients);
        return status;
    });
}

extern "C" int tesqa_select_weights(const double *K, int64_t N, const double *y, const double *covariates,
                                    int64_t q, tesqa_select_fit_result *out, double *coefficients, double *weights)
{
    if (!sizes_ok(K, N, y, covariates, q) || !weights)
        return TESQA_SELECT_EINVAL;
    return guarded([&] {
        Fit f;
        const int status = fit_subset(Subset{K, N, y, covariates, q, nullptr, N}, f);
        if (status != TESQA_SELECT_OK)
            return status;
        report(f, out, coefficients);
        /* K alpha is g on the fit's scale: by a power of two on the caller's. */
        for (int64_t t = 0; t < N; ++t)
            weights[t] = ldexp(f.alpha[static_cast<size_t>(t)], f.y_shift + f.y_unit);
        return TESQA_SELECT_OK;
    });
}

extern "C" int tesqa_select_loglik(const double *K, int64_t N, const double *y, const double *covariates, int64_t q,
                                   double delta, double *loglik)
{
    if (!sizes_ok(K, N, y, covariates, q) || !loglik || !(delta > 0) || !std::isfinite(delta))
        return TESQA_SELECT_EINVAL;
    return guarded([&] {
        Fit f;
        const int status = decompose(Subset{K, N, y, covariates, q, nullptr, N}, f);
        if (status == TESQA_SELECT_OK)
            *loglik = loglik_of(f, sums(f, delta));
        return status;
    });
}

extern "C" int tesqa_select_predict(const double *K, int64_t M, const double *y, const uint8_t *phenotyped,
                                    const double *covariates, int64_t q, double *prediction,
                                    tesqa_select_fit_result *fit, double *coefficients)
{
    if (!sizes_ok(K, M, y, covariates, q) || !phenotyped || !prediction)
        return TESQA_SELECT_EINVAL;
    return guarded([&] {
        std::vector<int64_t> idx;
        for (int64_t i = 0; i < M; ++i)
            if (phenotyped[i])
                idx.push_back(i);
        const Subset train{K, M, y, covariates, q, idx.data(), static_cast<int64_t>(idx.size())};
        Fit f;
        const int status = fit_subset(train, f);
        if (status != TESQA_SELECT_OK)
            return status;
        for (int64_t i = 0; i < M; ++i) {
            for (int64_t k = 0; k < q; ++k)
                if (!std::isfinite(covariates[i * q + k]))
                    return TESQA_SELECT_ENONFINITE;
            for (int64_t t = 0; t < M; ++t)
                if (!std::isfinite(K[i * M + t]))
                    return TESQA_SELECT_ENONFINITE;
        }
        for (int64_t i = 0; i < M; ++i)
            prediction[i] = predict_one(f, train, i);
        report(f, fit, coefficients);
        return TESQA_SELECT_OK;
    });
}

extern "C" int tesqa_select_folds(int64_t N, int folds, uint64_t seed, int32_t *fold)
{
    if (!fold || folds < 2 || N < folds)
        return TESQA_SELECT_EINVAL;
    return guarded([&] {
        std::vector<int64_t> order(static_cast<size_t>(N));
        for (int64_t i = 0; i < N; ++i)
            order[static_cast<size_t>(i)] = i;
        uint64_t state = seed;
        for (int64_t i = N - 1; i >= 1; --i) {
            const uint64_t range = static_cast<uint64_t>(i) + 1;
            const uint64_t reject = (0 - range) % range; /* 2^64 mod range */
            uint64_t r;
            do
                r = splitmix64(state);
            while (r < reject);
            std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(r % range)]);
        }
        for (int64_t k = 0; k < N; ++k)
            fold[order[static_cast<size_t>(k)]] = static_cast<int32_t>(k % folds);
        return TESQA_SELECT_OK;
    });
}

extern "C" int tesqa_select_cv(const double *K, int64_t N, const double *y, const double *covariates, int64_t q,
                               int folds, uint64_t seed, tesqa_select_cv_result *out, double *predictions)
{
    if (!sizes_ok(K, N, y, covariates, q) || !out || folds < 2 || N < folds)
        return TESQA_SELECT_EINVAL;
    return guarded([&] {
        out->folds = folds;
        out->folds_at_boundary = 0;
        out->constant_predictions = 0;
        out->failed_fold = -1;
        out->correlation = out->mse = std::numeric_limits<double>::quiet_NaN();
        std::vector<int32_t> fold(static_cast<size_t>(N));
        int status = tesqa_select_folds(N, folds, seed, fold.data());
        if (status != TESQA_SELECT_OK)
            return status;
        for (int64_t i = 0; i < N; ++i)
            if (!std::isfinite(y[i]))
                return TESQA_SELECT_ENONFINITE;
        std::vector<double> held(static_cast<size_t>(N));
        std::vector<int64_t> idx;
        for (int k = 0; k < folds; ++k) {
            idx.clear();
            for (int64_t i = 0; i < N; ++i)
                if (fold[static_cast<size_t>(i)] != k)
                    idx.push_back(i);
            const Subset train{K, N, y, covariates, q, idx.data(), static_cast<int64_t>(idx.size())};
            Fit f;
            status = fit_subset(train, f);
            if (status != TESQA_SELECT_OK) {
                out->failed_fold = k;
                return status;
            }
            out->folds_at_boundary += f.boundary != 0;
            for (int64_t i = 0; i < N; ++i)
                if (fold[static_cast<size_t>(i)] == k)
                    held[static_cast<size_t>(i)] = predict_one(f, train, i);
        }
        /* Both in units of y's largest power of two, so that the products
         * neither over- nor underflow. */
        double largest = 0;
        for (int64_t i = 0; i < N; ++i)
            largest = std::max(largest, fabs(y[i]));
        const int unit = largest > 0 ? ilogb(largest) : 0;
        std::vector<double> h(static_cast<size_t>(N)), u(static_cast<size_t>(N));
        double mp = 0, my = 0;
        for (int64_t i = 0; i < N; ++i) {
            h[static_cast<size_t>(i)] = ldexp(held[static_cast<size_t>(i)], -unit);
            u[static_cast<size_t>(i)] = ldexp(y[i], -unit);
            mp += h[static_cast<size_t>(i)];
            my += u[static_cast<size_t>(i)];
        }
        mp /= static_cast<double>(N);
        my /= static_cast<double>(N);
        double spp = 0, syy = 0, spy = 0, se = 0;
        for (int64_t i = 0; i < N; ++i) {
            const double a = h[static_cast<size_t>(i)] - mp, b = u[static_cast<size_t>(i)] - my,
                         r = h[static_cast<size_t>(i)] - u[static_cast<size_t>(i)];
            spp += a * a;
            syy += b * b;
            spy += a * b;
            se += r * r;
        }
        out->mse = ldexp(se / static_cast<double>(N), 2 * unit);
        if (spp > 0)
            out->correlation = spy / sqrt(spp * syy);
        else
            out->constant_predictions = 1;
        if (predictions)
            std::copy(held.begin(), held.end(), predictions);
        return TESQA_SELECT_OK;
    });
}

extern "C" int tesqa_select_workspace(int64_t N, int64_t q, uint64_t *bytes)
{
    if (!bytes || N < 0 || q < 0)
        return TESQA_SELECT_EINVAL;
    /* Q'KQ (n^2), dsyevd's work (1 + 6n + 2n^2) and iwork (3 + 5n), the
     * reflectors' work and the vectors; n^2 terms dominate. */
    const long double n = static_cast<long double>(N);
    const long double doubles = 3 * n * n + (6 + 2 * (q + 1) + 64 + 16) * n + 4096;
    const long double total = doubles * 8 + (3 + 5 * n) * 4 + n * 8 /* indices */;
    *bytes = total > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(total);
    return TESQA_SELECT_OK;
}

extern "C" const char *tesqa_select_strerror(int status)
{
    switch (status) {
    case TESQA_SELECT_OK:
        return "success";
    case TESQA_SELECT_EINVAL:
        return "invalid argument (null pointer, negative size, or folds outside 2..N)";
    case TESQA_SELECT_ENONFINITE:
        return "NaN or infinity in the kernel matrix, the phenotypes or the covariates";
    case TESQA_SELECT_ECONSTANT:
        return "the phenotype is constant, or entirely explained by the covariates";
    case TESQA_SELECT_ETOOFEW:
        return "fewer phenotyped individuals than covariates plus two (intercept included)";
    case TESQA_SELECT_ESINGULAR:
        return "the covariates are linearly dependent (on each other or on the intercept)";
    case TESQA_SELECT_EFLATK:
        return "the kernel matrix has no positive eigenvalue beyond its first: it is constant "
               "(beta too large for these data?)";
    case TESQA_SELECT_EINDEFINITE:
        return "the kernel matrix has a clearly negative eigenvalue (not positive semidefinite; "
               "missing genotypes not imputed?)";
    case TESQA_SELECT_EASYMMETRIC:
        return "the kernel matrix is not symmetric";
    case TESQA_SELECT_ELAPACK:
        return "LAPACK failed (the eigendecomposition did not converge)";
    case TESQA_SELECT_ENOMEM:
        return "out of memory";
    case TESQA_SELECT_ERANGE:
        return "no beta brings the median of the off-diagonal values to the target (more than half "
               "of the pairs identical?)";
    case TESQA_SELECT_ETOOLARGE:
        return "more individuals than one decomposition can take (32000)";
    case TESQA_SELECT_EIDENTITY:
        return "the kernel matrix is a multiple of the identity beyond the covariates, so genetic and "
               "residual variance cannot be told apart (beta too small for these data?)";
    default:
        return "unknown status";
    }
}
