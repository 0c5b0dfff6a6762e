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
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "guarded.h"
#include "lapack.h"
#include "reml.h"
#include "reml_search.h"
#include "tesqa_select.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;
constexpr double kLn2 = 0.69314718055994530942;

/* What a fit keeps of K and X: the traits fitted to the same individuals
 * and covariates share it. */
struct Basis {
    /* n x n, column-major: Q' K Q, then W in its trailing block; in single
     * precision (Cs, with the reflectors rounded to it, qrs and taus) when
     * asked, which halves the largest buffers of a fit. */
    std::vector<double> C;
    std::vector<float> Cs, qrs, taus;
    std::vector<double> qr, tau; /* X's factors from dgeqrf */
};

struct Fit {
    lapack_int n = 0, p = 0, m = 0;
    bool single = false;
    std::shared_ptr<Basis> basis = std::make_shared<Basis>();
    /* Statuses of the parts of K and X that the checks of y come between,
     * so that a fit reports the first failure in one order however the
     * work is shared: before y (sizes, K), before y's constancy (X), and
     * after (the spectrum). */
    int before_y = TESQA_SELECT_OK, before_constant = TESQA_SELECT_OK, after_constant = TESQA_SELECT_OK;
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
    // All pointers are borrowed from the caller and must outlive the subset. K, y and covariates
    // stay in the caller's full numbering, so each access goes through at().
    const double *K;
    int64_t ld;
    const double *y;
    // Row-major with q values per individual and no intercept column; decompose adds the intercept
    // itself.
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

int apply_q(const Fit &f, const char *side, const char *trans, lapack_int rows, lapack_int cols, double *c,
            lapack_int ldc)
{
    lapack_int info = 0, lwork = -1;
    double query = 0;
    dormqr_(side, trans, &rows, &cols, &f.p, f.basis->qr.data(), &f.n, f.basis->tau.data(), c, &ldc, &query, &lwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dormqr_(side, trans, &rows, &cols, &f.p, f.basis->qr.data(), &f.n, f.basis->tau.data(), c, &ldc, work.data(), &lwork, &info, 1,
            1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACK;
}

/* The same reflectors, rounded to single precision, on a single-precision
 * matrix. */
int apply_q(const Fit &f, const char *side, const char *trans, lapack_int rows, lapack_int cols, float *c,
            lapack_int ldc)
{
#ifndef TESQA_LAPACK_SINGLE
    /* R's LAPACK has no single-precision routines: never asked for there. */
    (void)f, (void)side, (void)trans, (void)rows, (void)cols, (void)c, (void)ldc;
    return TESQA_SELECT_ELAPACK;
#else
    lapack_int info = 0, lwork = -1;
    float query = 0;
    sormqr_(side, trans, &rows, &cols, &f.p, f.basis->qrs.data(), &f.n, f.basis->taus.data(), c, &ldc, &query, &lwork,
            &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    std::vector<float> work(static_cast<size_t>(lwork));
    sormqr_(side, trans, &rows, &cols, &f.p, f.basis->qrs.data(), &f.n, f.basis->taus.data(), c, &ldc, work.data(),
            &lwork, &info, 1, 1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACK;
#endif
}

void syevd(const lapack_int *n, double *a, const lapack_int *lda, double *w, double *work, const lapack_int *lwork,
           lapack_int *iwork, const lapack_int *liwork, lapack_int *info)
{
    dsyevd_("V", "L", n, a, lda, w, work, lwork, iwork, liwork, info, 1, 1);
}

void syevd(const lapack_int *n, float *a, const lapack_int *lda, float *w, float *work, const lapack_int *lwork,
           lapack_int *iwork, const lapack_int *liwork, lapack_int *info)
{
#ifdef TESQA_LAPACK_SINGLE
    ssyevd_("V", "L", n, a, lda, w, work, lwork, iwork, liwork, info, 1, 1);
#else
    (void)n, (void)a, (void)lda, (void)w, (void)work, (void)lwork, (void)iwork, (void)liwork;
    *info = -1;
#endif
}

template <class T> std::vector<T> &store(Fit &f);
template <> std::vector<double> &store<double>(Fit &f) { return f.basis->C; }
template <> std::vector<float> &store<float>(Fit &f) { return f.basis->Cs; }
template <class T> const std::vector<T> &store(const Fit &f) { return store<T>(const_cast<Fit &>(f)); }

bool finite(double v) { return std::isfinite(v); }


/* X column-major into f.qr: the intercept, then each covariate scaled by
 * the power of two of its largest value; the length of each column. */
int design(const Subset &s, Fit &f, std::vector<double> &norm)
{
    const int64_t n = s.n, p = 1 + s.q;
    std::vector<double> &qr = f.basis->qr;
    qr.assign(static_cast<size_t>(n * p), 1.0);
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
            qr[static_cast<size_t>(t + k * n)] = v;
            ss += v * v;
        }
        norm[static_cast<size_t>(k)] = sqrt(ss);
    }
    return TESQA_SELECT_OK;
}

/* K's lower triangle into the fit's matrix, mirrored, checked against
 * its upper one; in tiles, so that the transposed reads and writes stay in
 * cache.  The largest entry into `largest`. */
template <class T> int mirror(const Subset &s, Fit &f, double &largest)
{
    const int64_t n = s.n;
    constexpr int64_t kTile = 64;
    std::vector<T> &C = store<T>(f);
    C.assign(static_cast<size_t>(n * n), T(0));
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
                    C[static_cast<size_t>(i + j * n)] = static_cast<T>(lower);
                    C[static_cast<size_t>(j + i * n)] = static_cast<T>(lower);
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

/* B = Q2' K Q2 in place, its eigenvectors overwriting it, and checked. */
template <class T> int eigen(Fit &f, double largest)
{
    constexpr bool kDoubles = std::is_same<T, double>::value;
    f.lambda.resize(static_cast<size_t>(f.m));
    T *B = store<T>(f).data() + f.p + static_cast<size_t>(f.p) * f.n;
    std::vector<T> values(kDoubles ? 0 : static_cast<size_t>(f.m));
    T *w = kDoubles ? reinterpret_cast<T *>(f.lambda.data()) : values.data();
    lapack_int info = 0, lwork = -1, liwork = -1, iquery = 0;
    T query = 0;
    syevd(&f.m, B, &f.n, w, &query, &lwork, &iquery, &liwork, &info);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    /* A single-precision answer to the query can be rounded below the size
     * it means (past 2^24): at least the documented minimum, then. */
    if (!kDoubles && f.m > 1)
        lwork = std::max<lapack_int>(lwork, 1 + 6 * f.m + 2 * f.m * f.m);
    liwork = std::max<lapack_int>(1, iquery);
    std::vector<T> work(static_cast<size_t>(lwork));
    std::vector<lapack_int> iwork(static_cast<size_t>(liwork));
    syevd(&f.m, B, &f.n, w, work.data(), &lwork, iwork.data(), &liwork, &info);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    std::vector<T>().swap(work);
    if (!kDoubles)
        for (lapack_int k = 0; k < f.m; ++k)
            f.lambda[static_cast<size_t>(k)] = static_cast<double>(values[static_cast<size_t>(k)]);

    /* What rounding of the decomposition's precision can make of a zero
     * eigenvalue, or of equal ones: 1e-9 of the largest in double, and in
     * single precision (eps 6e-8, the kernel's values rounded too) 1e-4. */
    const double rounding = kDoubles ? 1e-9 : 1e-4;
    const double top = f.lambda.back(), bottom = f.lambda.front();
    if (!(top > 1e-10 * static_cast<double>(f.n) * largest))
        return TESQA_SELECT_EFLATK;
    if (bottom < -rounding * top) {
        /* In single precision the values of a kernel that is all but
         * constant (beta too large) differ by less than their rounding,
         * which is then all the spectrum sees: flat at this precision, not
         * indefinite. */
        if (!kDoubles && -bottom <= 16 * sqrt(static_cast<double>(f.n)) * FLT_EPSILON * largest)
            return TESQA_SELECT_EFLATK;
        return TESQA_SELECT_EINDEFINITE;
    }
    if (top - bottom <= rounding * top)
        return TESQA_SELECT_EIDENTITY;
    double sum = 0;
    for (double &l : f.lambda) {
        l = std::max(l, 0.0);
        sum += l;
    }
    f.scale = sum / f.m;
    return TESQA_SELECT_OK;
}

/* eta = W' Q2' y. */
template <class T> void contrasts(Fit &f)
{
    const T *B = store<T>(f).data() + f.p + static_cast<size_t>(f.p) * f.n;
    f.eta.assign(static_cast<size_t>(f.m), 0.0);
    const double *z2 = f.z.data() + f.p;
    for (lapack_int k = 0; k < f.m; ++k) {
        const T *w = B + static_cast<size_t>(k) * f.n;
        double e = 0;
        for (lapack_int i = 0; i < f.m; ++i)
            e += w[i] * z2[i];
        f.eta[static_cast<size_t>(k)] = e;
    }
}

/* The part of a fit that y does not enter: K and X of the subset
 * projected and decomposed, its statuses kept for trait_part to report in
 * their place among y's. */
template <class T> void kernel_part(const Subset &s, Fit &f)
{
    const int64_t n = s.n, p = 1 + s.q;
    f.single = std::is_same<T, float>::value;
    if (n > kMaxDecomposition) {
        f.before_y = TESQA_SELECT_ETOOLARGE;
        return;
    }
    if (n < p + 2) {
        f.before_y = TESQA_SELECT_ETOOFEW;
        return;
    }
    f.n = static_cast<lapack_int>(n);
    f.p = static_cast<lapack_int>(p);
    f.m = f.n - f.p;
    double largest = 0;
    f.before_y = mirror<T>(s, f, largest);
    if (f.before_y != TESQA_SELECT_OK)
        return;

    std::vector<double> norm;
    f.before_constant = design(s, f, norm);
    if (f.before_constant != TESQA_SELECT_OK)
        return;
    Basis &x = *f.basis;
    x.tau.resize(static_cast<size_t>(p));
    lapack_int info = 0, lwork = -1;
    double query = 0;
    dgeqrf_(&f.n, &f.p, x.qr.data(), &f.n, x.tau.data(), &query, &lwork, &info);
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dgeqrf_(&f.n, &f.p, x.qr.data(), &f.n, x.tau.data(), work.data(), &lwork, &info);
    if (info != 0) {
        f.before_constant = TESQA_SELECT_ELAPACK;
        return;
    }
    /* A column is dependent on the ones before it when what is left of it
     * after them is rounding: relative to its own length, so that the
     * covariates' units do not matter. */
    for (int64_t k = 0; k < p; ++k)
        if (!(fabs(x.qr[static_cast<size_t>(k + k * n)]) > 1e-10 * norm[static_cast<size_t>(k)])) {
            f.before_constant = TESQA_SELECT_ESINGULAR;
            return;
        }
    if (f.single) {
        x.qrs.assign(x.qr.begin(), x.qr.end());
        x.taus.assign(x.tau.begin(), x.tau.end());
    }
    T *C = store<T>(f).data();
    f.before_constant = apply_q(f, "L", "T", f.n, f.n, C, f.n);
    if (f.before_constant == TESQA_SELECT_OK)
        f.before_constant = apply_q(f, "R", "N", f.n, f.n, C, f.n);
    if (f.before_constant != TESQA_SELECT_OK)
        return;
    f.after_constant = eigen<T>(f, largest);
}

void kernel_part(const Subset &s, Fit &f, int precision)
{
    if (precision == tesqa_reml::kSingle)
        kernel_part<float>(s, f);
    else
        kernel_part<double>(s, f);
}

/* y of the subset on a fit whose kernel part is done (or a copy of one
 * that the traits share): the statuses in their order, and eta. */
int trait_part(const Subset &s, Fit &f)
{
    if (f.before_y != TESQA_SELECT_OK)
        return f.before_y;
    const int64_t n = s.n;
    f.z.resize(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) {
        f.z[static_cast<size_t>(t)] = s.y[s.at(t)];
        if (!finite(f.z[static_cast<size_t>(t)]))
            return TESQA_SELECT_ENONFINITE;
    }
    const double length = tesqa_reml::standardize(f);
    if (f.before_constant != TESQA_SELECT_OK)
        return f.before_constant;
    const int status = apply_q(f, "L", "T", f.n, 1, f.z.data(), f.n);
    if (status != TESQA_SELECT_OK)
        return status;
    double rest = 0;
    for (lapack_int t = f.p; t < f.n; ++t)
        rest += f.z[static_cast<size_t>(t)] * f.z[static_cast<size_t>(t)];
    /* Against y as given, not as centred: a y constant but for rounding is constant. */
    if (!(sqrt(rest) > 1e-10 * length))
        return TESQA_SELECT_ECONSTANT;
    if (f.after_constant != TESQA_SELECT_OK)
        return f.after_constant;
    if (f.single)
        contrasts<float>(f);
    else
        contrasts<double>(f);
    return TESQA_SELECT_OK;
}

/* Everything about the subset that does not depend on delta. */
int decompose(const Subset &s, Fit &f, int precision = tesqa_reml::kDouble)
{
    kernel_part(s, f, precision);
    return trait_part(s, f);
}

struct Sums {
    double S, L, T, R; /* sum eta^2/d, log d, eta^2/d^2, 1/d; d = lambda + delta */
};

// One pass over the m eigenvalues, so trying another delta costs O(m) once decompose has run.
// Needs delta > 0, since lambda may contain zeros.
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


void estimates(Fit &f, double delta, int boundary)
{
    const Sums s = sums(f, delta);
    f.delta = delta;
    f.boundary = boundary;
    f.loglik = loglik_of(f, s);
    f.sigma_g2 = s.S / f.m;
    f.sigma_e2 = delta * f.sigma_g2;
    // sigma_g2 is per unit of K, so it is scaled to a variance before being compared with
    // sigma_e2. With sigma_g2 = 2, kernel_variance = 0.75 and sigma_e2 = 1.5, v is 1.5 and pve is
    // 0.5.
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
    // Partial derivatives of pve = v / (v + sigma_e2) in sigma_g2 and sigma_e2. The next line
    // combines them with the inverse of the 2 x 2 information matrix, the delta method.
    const double dg = f.kernel_variance * f.sigma_e2 / den, de = -v / den;
    const double var = (dg * dg * iee - 2 * dg * de * ige + de * de * igg) / det;
    // A singular information matrix gives NaN instead of a misleading standard error; the
    // estimates themselves stand.
    f.pve_se = det > 0 && var >= 0 ? sqrt(var) : std::numeric_limits<double>::quiet_NaN();
}


/* b and alpha at the estimates: with u = W (eta / (lambda + delta)),
 * alpha = Q [0; u] and R b = z1 - B12 u, B12 the top right block of Q'KQ. */
template <class T> int solve(Fit &f)
{
    const int n = static_cast<int>(f.n), p = static_cast<int>(f.p), m = static_cast<int>(f.m);
    const T *C = store<T>(f).data();
    const T *W = C + p + static_cast<size_t>(p) * n;
    std::vector<double> c(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k)
        c[static_cast<size_t>(k)] = f.eta[static_cast<size_t>(k)] / (f.lambda[static_cast<size_t>(k)] + f.delta);
    f.alpha.assign(static_cast<size_t>(n), 0.0);
    double *u = f.alpha.data() + p;
    for (int k = 0; k < m; ++k) {
        const T *w = W + static_cast<size_t>(k) * n;
        const double ck = c[static_cast<size_t>(k)];
        for (int i = 0; i < m; ++i)
            u[i] += w[i] * ck;
    }
    f.b.assign(static_cast<size_t>(p), 0.0);
    for (int r = 0; r < p; ++r) {
        double v = f.z[static_cast<size_t>(r)];
        for (int j = 0; j < m; ++j)
            v -= C[static_cast<size_t>(r) + (p + j) * static_cast<size_t>(n)] * u[j];
        f.b[static_cast<size_t>(r)] = v;
    }
    const std::vector<double> &qr = f.basis->qr;
    for (int r = p - 1; r >= 0; --r) {
        double v = f.b[static_cast<size_t>(r)];
        for (int j = r + 1; j < p; ++j)
            v -= qr[static_cast<size_t>(r) + static_cast<size_t>(j) * n] * f.b[static_cast<size_t>(j)];
        f.b[static_cast<size_t>(r)] = v / qr[static_cast<size_t>(r) + static_cast<size_t>(r) * n];
    }
    return apply_q(f, "L", "N", n, 1, f.alpha.data(), n);
}

int solve(Fit &f) { return f.single ? solve<float>(f) : solve<double>(f); }

int fit_subset(const Subset &s, Fit &f, int precision = tesqa_reml::kDouble)
{
    const int status = decompose(s, f, precision);
    if (status != TESQA_SELECT_OK)
        return status;
    tesqa_reml::search(f);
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

using tesqa_select_guard::lapack_guarded;

/* Trait k of several over one subset: the same individuals and K, its own y. */
Subset with_y(const Subset &s, const double *y) { return Subset{s.K, s.ld, y, s.covariates, s.q, s.idx, s.n}; }

/* The fits of several traits to one subset, one decomposition for all:
 * fits[k] and the status of each. */
void fit_traits(const Subset &s, const double *const *y, int traits, int precision, std::vector<Fit> &fits,
                std::vector<int> &status, int64_t *decompositions)
{
    Fit base;
    kernel_part(s, base, precision);
    if (decompositions && base.before_y == TESQA_SELECT_OK && base.before_constant == TESQA_SELECT_OK)
        ++*decompositions;
    fits.assign(static_cast<size_t>(traits), Fit());
    status.assign(static_cast<size_t>(traits), TESQA_SELECT_OK);
    for (int k = 0; k < traits; ++k) {
        Fit &f = fits[static_cast<size_t>(k)];
        f = base;
        int st = trait_part(with_y(s, y[k]), f);
        if (st == TESQA_SELECT_OK) {
            tesqa_reml::search(f);
            st = solve(f);
        }
        status[static_cast<size_t>(k)] = st;
    }
}

bool precision_ok(int precision)
{
    return precision == tesqa_reml::kDouble || (precision == tesqa_reml::kSingle && tesqa_reml::single_available());
}

} // namespace

bool tesqa_reml::single_available()
{
#ifdef TESQA_LAPACK_SINGLE
    return true;
#else
    return false;
#endif
}

int64_t tesqa_reml::max_individuals() { return kMaxDecomposition; }

std::vector<int64_t> tesqa_reml::shuffled(int64_t N, uint64_t seed)
{
    std::vector<int64_t> order(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i)
        order[static_cast<size_t>(i)] = i;
    uint64_t state = seed;
    /* splitmix64: the same draws on every platform and compiler. */
    auto draw = [&state] {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    for (int64_t i = N - 1; i >= 1; --i) {
        const uint64_t range = static_cast<uint64_t>(i) + 1;
        const uint64_t reject = (0 - range) % range; /* 2^64 mod range */
        uint64_t r;
        do
            r = draw();
        while (r < reject);
        std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(r % range)]);
    }
    return order;
}

/* A workspace query writes info whole; a LAPACK with 32-bit integers
 * writes only half of a 64-bit one, so the other half keeps the ones it
 * was filled with, whichever the byte order.  The query of a 1 x 1 matrix
 * reads nothing that its own integers cannot hold. */
int tesqa_reml::lapack_integers()
{
    if (sizeof(lapack_int) == sizeof(int))
        return TESQA_SELECT_OK;
    const lapack_int n = 1, query = -1;
    lapack_int info = -1, iwork = 0;
    double a = 1, w = 0, work = 0;
    dsyevd_("N", "L", &n, &a, &n, &w, &work, &query, &iwork, &query, &info, 1, 1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACKINT;
}

int tesqa_reml::fit(const double *K, int64_t N, const double *const *y, int traits, const double *covariates, int64_t q,
                    int precision, tesqa_select_fit_result *out, double *const *coefficients, int *status,
                    int64_t *decompositions)
{
    if (!K || !y || !out || !status || traits < 1 || N < 0 || q < 0 || (q > 0 && !covariates) || N > INT32_MAX ||
        !precision_ok(precision))
        return TESQA_SELECT_EINVAL;
    for (int k = 0; k < traits; ++k)
        if (!y[k])
            return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        std::vector<Fit> fits;
        std::vector<int> st;
        fit_traits(Subset{K, N, y[0], covariates, q, nullptr, N}, y, traits, precision, fits, st, decompositions);
        for (int k = 0; k < traits; ++k) {
            status[k] = st[static_cast<size_t>(k)];
            if (status[k] == TESQA_SELECT_OK)
                report(fits[static_cast<size_t>(k)], out + k, coefficients ? coefficients[k] : nullptr);
        }
        return TESQA_SELECT_OK;
    });
}

int tesqa_reml::weights(const double *K, int64_t N, const double *y, const double *covariates, int64_t q,
                        int precision, tesqa_select_fit_result *out, double *coefficients, double *weights)
{
    if (!sizes_ok(K, N, y, covariates, q) || !weights || !precision_ok(precision))
        return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        Fit f;
        const int status = fit_subset(Subset{K, N, y, covariates, q, nullptr, N}, f, precision);
        if (status != TESQA_SELECT_OK)
            return status;
        report(f, out, coefficients);
        /* K alpha is g on the fit's scale: by a power of two on the caller's. */
        for (int64_t t = 0; t < N; ++t)
            weights[t] = ldexp(f.alpha[static_cast<size_t>(t)], f.y_shift + f.y_unit);
        return TESQA_SELECT_OK;
    });
}

int tesqa_reml::predict(const double *K, int64_t M, const double *y, const uint8_t *phenotyped,
                        const double *covariates, int64_t q, int precision, double *prediction,
                        tesqa_select_fit_result *fit, double *coefficients)
{
    if (!sizes_ok(K, M, y, covariates, q) || !phenotyped || !prediction || !precision_ok(precision))
        return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        std::vector<int64_t> idx;
        for (int64_t i = 0; i < M; ++i)
            if (phenotyped[i])
                idx.push_back(i);
        const Subset train{K, M, y, covariates, q, idx.data(), static_cast<int64_t>(idx.size())};
        Fit f;
        const int status = fit_subset(train, f, precision);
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

int tesqa_reml::cv(const double *K, int64_t N, const double *const *y, int traits, const double *covariates,
                   int64_t q, int folds, uint64_t seed, int precision, tesqa_select_cv_result *out,
                   double *const *predictions, int *status, int64_t *decompositions)
{
    if (!K || !y || !out || !status || traits < 1 || N < 0 || q < 0 || (q > 0 && !covariates) || N > INT32_MAX ||
        folds < 2 || N < folds || !precision_ok(precision))
        return TESQA_SELECT_EINVAL;
    for (int k = 0; k < traits; ++k)
        if (!y[k])
            return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        std::vector<int32_t> fold(static_cast<size_t>(N));
        const int folded = tesqa_select_folds(N, folds, seed, fold.data());
        for (int t = 0; t < traits; ++t) {
            tesqa_select_cv_result &o = out[t];
            o.folds = folds;
            o.folds_at_boundary = 0;
            o.constant_predictions = 0;
            o.failed_fold = -1;
            o.correlation = o.mse = std::numeric_limits<double>::quiet_NaN();
            status[t] = folded;
            for (int64_t i = 0; status[t] == TESQA_SELECT_OK && i < N; ++i)
                if (!std::isfinite(y[t][i]))
                    status[t] = TESQA_SELECT_ENONFINITE;
        }
        std::vector<std::vector<double>> held(static_cast<size_t>(traits), std::vector<double>(static_cast<size_t>(N)));
        std::vector<int64_t> idx;
        std::vector<const double *> alive;
        std::vector<int> which;
        for (int k = 0; k < folds; ++k) {
            /* The traits still without a failed fold share the fold's decomposition. */
            alive.clear();
            which.clear();
            for (int t = 0; t < traits; ++t)
                if (status[t] == TESQA_SELECT_OK) {
                    alive.push_back(y[t]);
                    which.push_back(t);
                }
            if (alive.empty())
                break;
            idx.clear();
            for (int64_t i = 0; i < N; ++i)
                if (fold[static_cast<size_t>(i)] != k)
                    idx.push_back(i);
            const Subset train{K, N, alive[0], covariates, q, idx.data(), static_cast<int64_t>(idx.size())};
            std::vector<Fit> fits;
            std::vector<int> st;
            fit_traits(train, alive.data(), static_cast<int>(alive.size()), precision, fits, st, decompositions);
            for (size_t a = 0; a < which.size(); ++a) {
                const int t = which[a];
                if (st[a] != TESQA_SELECT_OK) {
                    out[t].failed_fold = k;
                    status[t] = st[a];
                    continue;
                }
                out[t].folds_at_boundary += fits[a].boundary != 0;
                for (int64_t i = 0; i < N; ++i)
                    if (fold[static_cast<size_t>(i)] == k)
                        held[static_cast<size_t>(t)][static_cast<size_t>(i)] = predict_one(fits[a], train, i);
            }
        }
        for (int t = 0; t < traits; ++t) {
            if (status[t] != TESQA_SELECT_OK)
                continue;
            const double *yt = y[t];
            const std::vector<double> &ht = held[static_cast<size_t>(t)];
            tesqa_select_cv_result &o = out[t];
            tesqa_reml::cv_score(ht.data(), yt, N, o);
            if (predictions && predictions[t])
                std::copy(ht.begin(), ht.end(), predictions[t]);
        }
        return TESQA_SELECT_OK;
    });
}

void tesqa_reml::cv_score(const double *held, const double *y, int64_t N, tesqa_select_cv_result &out)
{
    /* Both in units of y's largest power of two, so that the products
     * neither over- nor underflow. */
    double largest = 0;
    for (int64_t i = 0; i < N; ++i)
        largest = std::max(largest, fabs(y[i]));
    const int unit = largest > 0 ? ilogb(largest) : 0;
    std::vector<double> h(static_cast<size_t>(N)), u(static_cast<size_t>(N));
    double mp = 0, my = 0;
    for (int64_t i = 0; i < N; ++i) {
        h[static_cast<size_t>(i)] = ldexp(held[i], -unit);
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
    out.mse = ldexp(se / static_cast<double>(N), 2 * unit);
    if (spp > 0)
        out.correlation = spy / sqrt(spp * syy);
    else
        out.constant_predictions = 1;
}

uint64_t tesqa_reml::workspace(int64_t N, int64_t q, int precision)
{
    /* Q'KQ (n^2) and dsyevd's work (1 + 6n + 2n^2) in the precision of the
     * decomposition, with ssyevd's eigenvalues and the reflectors rounded to
     * single precision besides; iwork (3 + 5n) in LAPACK's integers; the
     * reflectors' work and the vectors in doubles.  The n^2 terms dominate. */
    const long double n = static_cast<long double>(N), p = static_cast<long double>(q + 1);
    const long double large = precision == kSingle ? (3 * n * n + 6 * n + 1 + n + p * n) * 4 : (3 * n * n + 6 * n) * 8;
    const long double doubles = (2 * p + 64 + 16) * n + 4096;
    const long double total = large + doubles * 8 + (3 + 5 * n) * sizeof(lapack_int) + n * 8 /* indices */;
    return total > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(total);
}

extern "C" int tesqa_select_fit(const double *K, int64_t N, const double *y, const double *covariates, int64_t q,
                                tesqa_select_fit_result *out, double *coefficients)
{
    if (!sizes_ok(K, N, y, covariates, q) || !out)
        return TESQA_SELECT_EINVAL;
    int status = TESQA_SELECT_OK;
    const int call = tesqa_reml::fit(K, N, &y, 1, covariates, q, tesqa_reml::kDouble, out, &coefficients, &status,
                                     nullptr);
    return call != TESQA_SELECT_OK ? call : status;
}

extern "C" int tesqa_select_weights(const double *K, int64_t N, const double *y, const double *covariates,
                                    int64_t q, tesqa_select_fit_result *out, double *coefficients, double *weights)
{
    return tesqa_reml::weights(K, N, y, covariates, q, tesqa_reml::kDouble, out, coefficients, weights);
}

extern "C" int tesqa_select_loglik(const double *K, int64_t N, const double *y, const double *covariates, int64_t q,
                                   double delta, double *loglik)
{
    if (!sizes_ok(K, N, y, covariates, q) || !loglik || !(delta > 0) || !std::isfinite(delta))
        return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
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
    return tesqa_reml::predict(K, M, y, phenotyped, covariates, q, tesqa_reml::kDouble, prediction, fit,
                               coefficients);
}

extern "C" int tesqa_select_folds(int64_t N, int folds, uint64_t seed, int32_t *fold)
{
    if (!fold || folds < 2 || N < folds)
        return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        const std::vector<int64_t> order = tesqa_reml::shuffled(N, seed);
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
    int status = TESQA_SELECT_OK;
    const int call = tesqa_reml::cv(K, N, &y, 1, covariates, q, folds, seed, tesqa_reml::kDouble, out, &predictions,
                                    &status, nullptr);
    return call != TESQA_SELECT_OK ? call : status;
}

extern "C" int tesqa_select_workspace(int64_t N, int64_t q, uint64_t *bytes)
{
    if (!bytes || N < 0 || q < 0)
        return TESQA_SELECT_EINVAL;
    *bytes = tesqa_reml::workspace(N, q, tesqa_reml::kDouble);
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
    case TESQA_SELECT_ELAPACKINT:
        return "the LAPACK this process loaded takes other integers than the one libtesqa_select was built for "
               "(a 32-bit-integer LAPACK loaded first answers to the same names): load libtesqa_select where no "
               "other LAPACK is linked, or build it with -DTESQA_LAPACK64=OFF";
    case TESQA_SELECT_ETOOLARGE:
        return "more individuals than one decomposition can take (32000)";
    case TESQA_SELECT_EIDENTITY:
        return "the kernel matrix is a multiple of the identity beyond the covariates, so genetic and "
               "residual variance cannot be told apart (beta too small for these data?)";
    default:
        return "unknown status";
    }
}

extern "C" int tesqa_select_workspace_at(int64_t N, int64_t q, int precision, uint64_t *bytes)
{
    if (!bytes || N < 0 || q < 0 || !precision_ok(precision))
        return TESQA_SELECT_EINVAL;
    *bytes = tesqa_reml::workspace(N, q, precision);
    return TESQA_SELECT_OK;
}

extern "C" int64_t tesqa_select_max_individuals(void) { return tesqa_reml::max_individuals(); }

namespace {

/* Row t of a traits x N (or x width) array, as the per-trait pointers the
 * internal calls take. */
template <class T> std::vector<T *> rows_of(T *base, int traits, int64_t width)
{
    std::vector<T *> rows(static_cast<size_t>(std::max(traits, 0)), nullptr);
    for (int t = 0; base && t < traits; ++t)
        rows[static_cast<size_t>(t)] = base + static_cast<int64_t>(t) * width;
    return rows;
}

} // namespace

extern "C" int tesqa_select_fit_traits(const double *K, int64_t N, const double *Y, int traits,
                                       const double *covariates, int64_t q, int precision,
                                       tesqa_select_fit_result *out, double *coefficients, int *status,
                                       int64_t *decompositions)
{
    if (!Y || traits < 1 || N < 0 || q < 0)
        return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        const std::vector<const double *> y = rows_of(Y, traits, N);
        const std::vector<double *> b = rows_of(coefficients, traits, 1 + q);
        return tesqa_reml::fit(K, N, y.data(), traits, covariates, q, precision, out, coefficients ? b.data() : nullptr,
                               status, decompositions);
    });
}

extern "C" int tesqa_select_cv_traits(const double *K, int64_t N, const double *Y, int traits,
                                      const double *covariates, int64_t q, int folds, uint64_t seed, int precision,
                                      tesqa_select_cv_result *out, double *predictions, int *status,
                                      int64_t *decompositions)
{
    if (!Y || traits < 1 || N < 0 || q < 0)
        return TESQA_SELECT_EINVAL;
    return lapack_guarded([&] {
        const std::vector<const double *> y = rows_of(Y, traits, N);
        const std::vector<double *> h = rows_of(predictions, traits, N);
        return tesqa_reml::cv(K, N, y.data(), traits, covariates, q, folds, seed, precision, out,
                              predictions ? h.data() : nullptr, status, decompositions);
    });
}
