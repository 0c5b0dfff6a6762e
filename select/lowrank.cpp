/* The low-rank (Nystrom) fit: K ~ C W^+ C' with C = K(all, landmarks).
 *
 * With W = U diag(w) U' and T = U_r diag(w_r)^-1/2 (the r eigenvalues
 * above kCutoff of the largest), K ~ L L' for L = C T, N x r.  The fixed
 * effects are projected out as in reml.cpp (X = Q [R; 0]); the error
 * contrasts see A = Q2' L, whose r singular values squared are the
 * eigenvalues of the r x r matrix
 *
 *   G = A'A = T' (C'C - P'P) T,   P = Q1' C = R^-T X' C,
 *
 * and the other N - p - r eigenvalues of Q2' K Q2 are 0.  eta of each
 * nonzero eigenvalue is v_k' A' z2 / sqrt(lambda_k) with A' z2 = T' C' M y
 * (M y = Q2 z2), and what is left of |z2|^2 belongs to the zero block,
 * whose terms in the sums are rest / delta and its count times log delta.
 * So the likelihood is reml.cpp's, a sum over the spectrum, and the same
 * search over delta applies.  Nothing larger than N x m is formed: C'C
 * comes from blocks of rows, P from sums over them.
 *
 * C's columns are centred over the fitted individuals first: K changes by
 * terms 1 a' + a 1' + c 1 1', which Q2 annihilates and the intercept takes
 * up, so REML and every BLUP are the same, while C'C then holds no large
 * common part for P'P to cancel, and a fold's Gram matrix is the whole
 * less the fold's rows without losing digits.
 *
 * The BLUP: L' alpha = (G + delta I)^-1 A' z2 = V diag(1/(lambda +
 * delta)) V' h, so g_i = C_i T (L' alpha): m weights on the landmarks, and
 * R b = z1 - Q1' K alpha = z1 - P T (L' alpha).
 *
 * C W^+ C' misses much of a slowly falling spectrum, and most visibly the
 * diagonal, so the kernel of the fitted individuals is taken as L L' + d I,
 * d the mean of K_ii - (L L')_ii over them, which keeps K's trace.  Every
 * eigenvalue of the error contrasts then moves up by d (the zero block's
 * become d), which is delta + d in place of delta wherever the spectrum
 * meets delta; the fitted individuals' own BLUP gains d alpha_i, and
 * alpha = (y - X b - L L' alpha) / (d + delta) needs nothing more than the
 * landmark sum.  Anyone not fitted (a held-out fold, a new candidate) is
 * another individual than those the d I term is of: the landmark sum
 * alone. */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "guarded.h"
#include "lapack.h"
#include "lowrank.h"
#include "reml.h"
#include "reml_search.h"
#include "selected.h"
#include "tesqa_matrix.h"
#include "tesqa_select.h"

extern "C" {
/* BLAS beside lapack.h's LAPACK, with its integers. */
void dsyrk_(const char *uplo, const char *trans, const lapack_int *n, const lapack_int *k, const double *alpha,
            const double *a, const lapack_int *lda, const double *beta, double *c, const lapack_int *ldc,
            size_t uplo_len, size_t trans_len);
void dsymm_(const char *side, const char *uplo, const lapack_int *m, const lapack_int *n, const double *alpha,
            const double *a, const lapack_int *lda, const double *b, const lapack_int *ldb, const double *beta,
            double *c, const lapack_int *ldc, size_t side_len, size_t uplo_len);
void dgemm_(const char *transa, const char *transb, const lapack_int *m, const lapack_int *n, const lapack_int *k,
            const double *alpha, const double *a, const lapack_int *lda, const double *b, const lapack_int *ldb,
            const double *beta, double *c, const lapack_int *ldc, size_t transa_len, size_t transb_len);
}

namespace tesqa_lowrank {
namespace {

constexpr double kLog2Pi = 1.8378770664093454836;
constexpr double kLn2 = 0.69314718055994530942;
/* Rows gathered for one update of a Gram matrix. */
constexpr int64_t kBlock = 256;

using tesqa_select_guard::guarded;

/* The eigenvalues (ascending) of the n x n symmetric A, read from its
 * lower triangle, into w, and its eigenvectors over A, by dsyevd with the
 * workspace it asks for. */
int eigen(int64_t n, double *A, double *w)
{
    const lapack_int ni = static_cast<lapack_int>(n);
    lapack_int info = 0, lwork = -1, liwork = -1, iquery = 0;
    double query = 0;
    dsyevd_("V", "L", &ni, A, &ni, w, &query, &lwork, &iquery, &liwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    liwork = std::max<lapack_int>(1, iquery);
    std::vector<double> work(static_cast<size_t>(lwork));
    std::vector<lapack_int> iwork(static_cast<size_t>(liwork));
    dsyevd_("V", "L", &ni, A, &ni, w, work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACK;
}

/* G += sign * sum over `rows` of C_t' C_t (G's lower triangle, m x m
 * column-major). */
void add_gram(const Factor &f, const int64_t *rows, int64_t n, double sign, double *G)
{
    const lapack_int m = static_cast<lapack_int>(f.m);
    std::vector<double> block(static_cast<size_t>(std::min<int64_t>(n, kBlock) * f.m));
    const double one = 1.0;
    for (int64_t t0 = 0; t0 < n; t0 += kBlock) {
        const lapack_int nb = static_cast<lapack_int>(std::min<int64_t>(kBlock, n - t0));
        for (lapack_int k = 0; k < nb; ++k)
            memcpy(block.data() + static_cast<size_t>(k) * f.m, f.C.data() + rows[t0 + k] * f.m,
                   static_cast<size_t>(f.m) * sizeof(double));
        dsyrk_("L", "N", &m, &nb, &sign, block.data(), &m, &one, G, &m, 1, 1);
    }
}

/* Everything of one fit that does not depend on delta, then the
 * estimates; on the fit's scale (reml.cpp's standardization). */
struct Core {
    int64_t n = 0, p = 0, nc = 0, r = 0;
    int y_shift = 0, y_unit = 0;
    double centre = 0;
    std::vector<int> x_unit;
    std::vector<double> qr, tau, z;
    std::vector<double> lambda, V, h, Pt; /* G's spectrum (all r), A'z2, P T (p x r, row-major) */
    std::vector<double> lk, ek;           /* the nonzero eigenvalues kept and their eta */
    int64_t zeros = 0;
    double rest = 0, scale = 0, kernel_variance = 0;
    double shift = 0; /* d: on the kernel's scale, which standardizing y leaves alone */
    double delta = 0, sigma_g2 = 0, sigma_e2 = 0, loglik = 0, pve = 0, pve_se = 0;
    int boundary = 0;
    std::vector<double> b, w; /* p coefficients; m weights on the centred C */
};

double on_y_scale(const Core &c, double v) { return ldexp(ldexp(v, c.y_unit) + c.centre, c.y_shift); }
double variance_on_y_scale(const Core &c, double v) { return ldexp(v, 2 * (c.y_shift + c.y_unit)); }

int apply_q(const Core &c, const char *trans, double *v)
{
    const lapack_int rows = static_cast<lapack_int>(c.n), cols = 1, p = static_cast<lapack_int>(c.p),
                     ld = static_cast<lapack_int>(c.n);
    lapack_int info = 0, lwork = -1;
    double query = 0;
    dormqr_("L", trans, &rows, &cols, &p, c.qr.data(), &ld, c.tau.data(), v, &ld, &query, &lwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dormqr_("L", trans, &rows, &cols, &p, c.qr.data(), &ld, c.tau.data(), v, &ld, work.data(), &lwork, &info, 1, 1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACK;
}

struct Sums {
    double S, L, T, R;
};

Sums sums(const Core &c, double delta)
{
    Sums s{0, 0, 0, 0};
    for (size_t k = 0; k < c.lk.size(); ++k) {
        const double d = c.lk[k] + c.shift + delta, e2 = c.ek[k] * c.ek[k];
        s.S += e2 / d;
        s.L += log(d);
        s.T += e2 / (d * d);
        s.R += 1.0 / d;
    }
    if (c.zeros > 0) {
        const double z = static_cast<double>(c.zeros), d = c.shift + delta;
        s.S += c.rest / d;
        s.L += z * log(d);
        s.T += c.rest / (d * d);
        s.R += z / d;
    }
    return s;
}

double loglik_of(const Core &c, const Sums &s)
{
    const double m = static_cast<double>(c.nc);
    const double jacobian = 2.0 * (c.y_shift + c.y_unit) * kLn2;
    return -0.5 * (m * (kLog2Pi + log(s.S / m) + jacobian) + s.L + m);
}

double slope(const Core &c, double x)
{
    const double delta = exp(x);
    const Sums s = sums(c, delta);
    return 0.5 * delta * (static_cast<double>(c.nc) * s.T / s.S - s.R);
}


void estimates(Core &c, double delta, int boundary)
{
    const Sums s = sums(c, delta);
    c.delta = delta;
    c.boundary = boundary;
    c.loglik = loglik_of(c, s);
    c.sigma_g2 = s.S / static_cast<double>(c.nc);
    c.sigma_e2 = delta * c.sigma_g2;
    const double v = c.sigma_g2 * c.kernel_variance;
    c.pve = v / (v + c.sigma_e2);
    double igg = 0, ige = 0, iee = 0;
    for (const double kept : c.lk) {
        const double l = kept + c.shift, d = c.sigma_g2 * l + c.sigma_e2, d2 = d * d;
        igg += l * l / d2;
        ige += l / d2;
        iee += 1.0 / d2;
    }
    if (c.zeros > 0) {
        const double z = static_cast<double>(c.zeros), l = c.shift, d = c.sigma_g2 * l + c.sigma_e2, d2 = d * d;
        igg += z * l * l / d2;
        ige += z * l / d2;
        iee += z / d2;
    }
    igg *= 0.5;
    ige *= 0.5;
    iee *= 0.5;
    const double det = igg * iee - ige * ige;
    const double den = (v + c.sigma_e2) * (v + c.sigma_e2);
    const double dg = c.kernel_variance * c.sigma_e2 / den, de = -v / den;
    const double var = (dg * dg * iee - 2 * dg * de * ige + de * de * igg) / det;
    c.pve_se = det > 0 && var >= 0 ? sqrt(var) : std::numeric_limits<double>::quiet_NaN();
}


/* The spectrum of the fit to `rows` (their Gram matrix `gram`, m x m lower). */
int decompose(const Factor &f, const std::vector<int64_t> &rows, const std::vector<double> &gram, const double *y,
              const double *covariates, int64_t q, double shift, Core &c)
{
    const int64_t n = static_cast<int64_t>(rows.size()), p = 1 + q, m = f.m, r = f.r;
    if (n < p + 2)
        return TESQA_SELECT_ETOOFEW;
    if (n > INT32_MAX)
        return TESQA_SELECT_ETOOLARGE;
    c.n = n;
    c.p = p;
    c.nc = n - p;
    c.r = r;
    c.shift = shift;
    c.z.resize(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) {
        c.z[static_cast<size_t>(t)] = y[rows[static_cast<size_t>(t)]];
        if (!std::isfinite(c.z[static_cast<size_t>(t)]))
            return TESQA_SELECT_ENONFINITE;
    }
    const double length = tesqa_reml::standardize(c);

    /* X column-major (kept for X'C), then its QR factors. */
    std::vector<double> X(static_cast<size_t>(n * p), 1.0), norm(static_cast<size_t>(p), sqrt(static_cast<double>(n)));
    c.x_unit.assign(static_cast<size_t>(q), 0);
    for (int64_t k = 1; k < p; ++k) {
        double largest = 0;
        for (int64_t t = 0; t < n; ++t) {
            const double v = covariates[rows[static_cast<size_t>(t)] * q + (k - 1)];
            if (!std::isfinite(v))
                return TESQA_SELECT_ENONFINITE;
            largest = std::max(largest, fabs(v));
        }
        const int unit = largest > 0 ? ilogb(largest) : 0;
        c.x_unit[static_cast<size_t>(k - 1)] = unit;
        double ss = 0;
        for (int64_t t = 0; t < n; ++t) {
            const double v = ldexp(covariates[rows[static_cast<size_t>(t)] * q + (k - 1)], -unit);
            X[static_cast<size_t>(t + k * n)] = v;
            ss += v * v;
        }
        norm[static_cast<size_t>(k)] = sqrt(ss);
    }
    c.qr = X;
    c.tau.resize(static_cast<size_t>(p));
    {
        const lapack_int nn = static_cast<lapack_int>(n), pp = static_cast<lapack_int>(p);
        lapack_int info = 0, lwork = -1;
        double query = 0;
        dgeqrf_(&nn, &pp, c.qr.data(), &nn, c.tau.data(), &query, &lwork, &info);
        lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
        std::vector<double> work(static_cast<size_t>(lwork));
        dgeqrf_(&nn, &pp, c.qr.data(), &nn, c.tau.data(), work.data(), &lwork, &info);
        if (info != 0)
            return TESQA_SELECT_ELAPACK;
    }
    for (int64_t k = 0; k < p; ++k)
        if (!(fabs(c.qr[static_cast<size_t>(k + k * n)]) > 1e-10 * norm[static_cast<size_t>(k)]))
            return TESQA_SELECT_ESINGULAR;
    int status = apply_q(c, "T", c.z.data());
    if (status != TESQA_SELECT_OK)
        return status;
    double total = 0;
    for (int64_t t = p; t < n; ++t)
        total += c.z[static_cast<size_t>(t)] * c.z[static_cast<size_t>(t)];
    if (!(sqrt(total) > 1e-10 * length))
        return TESQA_SELECT_ECONSTANT;
    std::vector<double> my(c.z);
    std::fill(my.begin(), my.begin() + p, 0.0);
    status = apply_q(c, "N", my.data());
    if (status != TESQA_SELECT_OK)
        return status;

    /* X'C (p x m, row-major) and C'My (m) over the rows. */
    std::vector<double> P(static_cast<size_t>(p * m), 0.0), hm(static_cast<size_t>(m), 0.0);
    for (int64_t t = 0; t < n; ++t) {
        const double *row = f.C.data() + rows[static_cast<size_t>(t)] * m;
        for (int64_t k = 0; k < p; ++k) {
            const double x = X[static_cast<size_t>(t + k * n)];
            double *into = P.data() + k * m;
            for (int64_t j = 0; j < m; ++j)
                into[j] += x * row[j];
        }
        const double v = my[static_cast<size_t>(t)];
        for (int64_t j = 0; j < m; ++j)
            hm[static_cast<size_t>(j)] += v * row[j];
    }
    std::vector<double>().swap(X);
    /* P = R^-T X'C. */
    for (int64_t i = 0; i < p; ++i) {
        double *Pi = P.data() + i * m;
        for (int64_t k = 0; k < i; ++k) {
            const double rki = c.qr[static_cast<size_t>(k + i * n)];
            const double *Pk = P.data() + k * m;
            for (int64_t j = 0; j < m; ++j)
                Pi[j] -= rki * Pk[j];
        }
        const double rii = c.qr[static_cast<size_t>(i + i * n)];
        for (int64_t j = 0; j < m; ++j)
            Pi[j] /= rii;
    }

    /* G = T' C'C T - (P T)' (P T), h = T' C'My. */
    const lapack_int mi = static_cast<lapack_int>(m), ri = static_cast<lapack_int>(r);
    std::vector<double> GT(static_cast<size_t>(m * r));
    const double one = 1.0, zero = 0.0;
    dsymm_("L", "L", &mi, &ri, &one, gram.data(), &mi, f.T.data(), &mi, &zero, GT.data(), &mi, 1, 1);
    std::vector<double> G(static_cast<size_t>(r * r));
    dgemm_("T", "N", &ri, &ri, &mi, &one, f.T.data(), &mi, GT.data(), &mi, &zero, G.data(), &ri, 1, 1);
    std::vector<double>().swap(GT);
    c.Pt.assign(static_cast<size_t>(p * r), 0.0);
    c.h.assign(static_cast<size_t>(r), 0.0);
    for (int64_t a = 0; a < r; ++a) {
        const double *t = f.T.data() + a * m;
        double hv = 0;
        for (int64_t j = 0; j < m; ++j)
            hv += t[j] * hm[static_cast<size_t>(j)];
        c.h[static_cast<size_t>(a)] = hv;
        for (int64_t k = 0; k < p; ++k) {
            const double *Pk = P.data() + k * m;
            double s = 0;
            for (int64_t j = 0; j < m; ++j)
                s += Pk[j] * t[j];
            c.Pt[static_cast<size_t>(k * r + a)] = s;
        }
    }
    double trace = 0, mean_part = 0;
    for (int64_t a = 0; a < r; ++a) {
        trace += G[static_cast<size_t>(a + a * r)];
        mean_part += c.Pt[static_cast<size_t>(a)] * c.Pt[static_cast<size_t>(a)];
    }
    /* tr(HKH) / n: the intercept's row of P is the rows' mean times sqrt(n). */
    c.kernel_variance = (trace - mean_part) / static_cast<double>(n);
    /* tr(H d I H) / n of the d I term. */
    if (shift > 0)
        c.kernel_variance += shift * static_cast<double>(n - 1) / static_cast<double>(n);
    for (int64_t a = 0; a < r; ++a)
        for (int64_t b2 = a; b2 < r; ++b2) {
            double s = 0;
            for (int64_t k = 0; k < p; ++k)
                s += c.Pt[static_cast<size_t>(k * r + a)] * c.Pt[static_cast<size_t>(k * r + b2)];
            /* Symmetric as taken: the lower triangle is what dsyevd reads. */
            G[static_cast<size_t>(b2 + a * r)] -= s;
        }

    c.lambda.resize(static_cast<size_t>(r));
    if (eigen(r, G.data(), c.lambda.data()) != TESQA_SELECT_OK)
        return TESQA_SELECT_ELAPACK;
    c.V.swap(G);
    const double top = c.lambda.back();
    if (!(top > 1e-10 * static_cast<double>(n) * f.largest))
        return TESQA_SELECT_EFLATK;
    c.lk.clear();
    c.ek.clear();
    double explained = 0, sum = 0;
    for (int64_t k = r - 1; k >= 0 && static_cast<int64_t>(c.lk.size()) < c.nc; --k) {
        const double l = c.lambda[static_cast<size_t>(k)];
        if (!(l > kCutoff * top))
            break;
        const double *v = c.V.data() + k * r;
        double e = 0;
        for (int64_t a = 0; a < r; ++a)
            e += v[a] * c.h[static_cast<size_t>(a)];
        e /= sqrt(l);
        c.lk.push_back(l);
        c.ek.push_back(e);
        explained += e * e;
        sum += l;
    }
    c.zeros = c.nc - static_cast<int64_t>(c.lk.size());
    c.rest = std::max(0.0, total - explained);
    const double bottom = c.zeros > 0 ? 0.0 : c.lk.back();
    if (top - bottom <= 1e-9 * top)
        return TESQA_SELECT_EIDENTITY;
    c.scale = sum / static_cast<double>(c.nc) + shift;
    return TESQA_SELECT_OK;
}

/* b and the landmark weights at the estimates. */
void solve(const Factor &f, Core &c)
{
    const int64_t r = c.r, p = c.p, m = f.m;
    std::vector<double> u(static_cast<size_t>(r), 0.0), v(static_cast<size_t>(r), 0.0);
    for (int64_t k = 0; k < r; ++k) {
        const double *vk = c.V.data() + k * r;
        double s = 0;
        for (int64_t a = 0; a < r; ++a)
            s += vk[a] * c.h[static_cast<size_t>(a)];
        u[static_cast<size_t>(k)] = s / (std::max(c.lambda[static_cast<size_t>(k)], 0.0) + c.shift + c.delta);
    }
    for (int64_t k = 0; k < r; ++k) {
        const double *vk = c.V.data() + k * r;
        const double uk = u[static_cast<size_t>(k)];
        for (int64_t a = 0; a < r; ++a)
            v[static_cast<size_t>(a)] += vk[a] * uk;
    }
    c.w.assign(static_cast<size_t>(m), 0.0);
    for (int64_t a = 0; a < r; ++a) {
        const double *t = f.T.data() + a * m;
        const double va = v[static_cast<size_t>(a)];
        for (int64_t j = 0; j < m; ++j)
            c.w[static_cast<size_t>(j)] += t[j] * va;
    }
    c.b.assign(static_cast<size_t>(p), 0.0);
    for (int64_t i = 0; i < p; ++i) {
        double s = c.z[static_cast<size_t>(i)];
        for (int64_t a = 0; a < r; ++a)
            s -= c.Pt[static_cast<size_t>(i * r + a)] * v[static_cast<size_t>(a)];
        c.b[static_cast<size_t>(i)] = s;
    }
    for (int64_t i = p - 1; i >= 0; --i) {
        double s = c.b[static_cast<size_t>(i)];
        for (int64_t j = i + 1; j < p; ++j)
            s -= c.qr[static_cast<size_t>(i + j * c.n)] * c.b[static_cast<size_t>(j)];
        c.b[static_cast<size_t>(i)] = s / c.qr[static_cast<size_t>(i + i * c.n)];
    }
}

/* d of the rows fitted: those of `train` not in fold `out` (all of them
 * when `fold` is NULL), the mean of what their diagonal lacks, which is
 * not below 0 but for rounding. */
double shift_of(const Factor &f, const std::vector<int64_t> &train, const int32_t *fold, int32_t out)
{
    if (f.own.size() != train.size())
        return 0;
    double sum = 0;
    int64_t n = 0;
    for (size_t t = 0; t < train.size(); ++t)
        if (!fold || fold[t] != out) {
            sum += f.own[t];
            ++n;
        }
    return n > 0 && sum > 0 ? sum / static_cast<double>(n) : 0.0;
}

int fit_rows(const Factor &f, const std::vector<int64_t> &rows, const std::vector<double> &gram, const double *y,
             const double *covariates, int64_t q, double shift, Core &c)
{
    const int status = decompose(f, rows, gram, y, covariates, q, shift, c);
    if (status != TESQA_SELECT_OK)
        return status;
    tesqa_reml::search(c);
    solve(f, c);
    return TESQA_SELECT_OK;
}

/* The prediction of row i from the centred C. */
double predict_one(const Factor &f, const Core &c, const double *covariates, int64_t q, int64_t i)
{
    double v = c.b[0];
    for (int64_t k = 0; k < q; ++k)
        v += c.b[static_cast<size_t>(k + 1)] * ldexp(covariates[i * q + k], -c.x_unit[static_cast<size_t>(k)]);
    const double *row = f.C.data() + i * f.m;
    double g = 0;
    for (int64_t j = 0; j < f.m; ++j)
        g += row[j] * c.w[static_cast<size_t>(j)];
    return on_y_scale(c, v + g);
}

void report(const Core &c, tesqa_select_fit_result *out)
{
    if (!out)
        return;
    out->individuals = c.n;
    out->fixed = c.p;
    out->loglik = c.loglik;
    out->sigma_g2 = variance_on_y_scale(c, c.sigma_g2);
    out->sigma_e2 = variance_on_y_scale(c, c.sigma_e2);
    out->delta = c.delta;
    out->pve = c.pve;
    out->pve_se = c.pve_se;
    out->kernel_variance = c.kernel_variance;
    out->boundary = c.boundary;
    out->reserved = 0;
}

} // namespace

std::vector<int64_t> choose(int64_t T, int64_t m, uint64_t seed)
{
    std::vector<int64_t> order = tesqa_reml::shuffled(T, seed);
    order.resize(static_cast<size_t>(std::min(m, T)));
    std::sort(order.begin(), order.end());
    return order;
}

int Factor::prepare(const std::vector<int64_t> &landmarks, const std::vector<int64_t> &train, int)
{
    return guarded([&] {
        m = static_cast<int64_t>(landmarks.size());
        if (m < 1 || m > TESQA_SELECT_MAX_INDIVIDUALS || static_cast<int64_t>(C.size()) != N * m)
            return TESQA_SELECT_EINVAL;
        largest = 0;
        for (const double v : C) {
            if (!std::isfinite(v))
                return TESQA_SELECT_ENONFINITE;
            largest = std::max(largest, fabs(v));
        }
        /* W from the landmarks' rows, its lower triangle mirrored. */
        std::vector<double> W(static_cast<size_t>(m * m));
        for (int64_t a = 0; a < m; ++a)
            for (int64_t b = 0; b <= a; ++b) {
                const double v = C[static_cast<size_t>(landmarks[static_cast<size_t>(a)] * m + b)];
                W[static_cast<size_t>(a + b * m)] = v;
                W[static_cast<size_t>(b + a * m)] = v;
            }
        std::vector<double> w(static_cast<size_t>(m));
        if (eigen(m, W.data(), w.data()) != TESQA_SELECT_OK)
            return TESQA_SELECT_ELAPACK;
        const double top = w.back();
        if (!(top > 0))
            return TESQA_SELECT_EFLATK;
        if (w.front() < -1e-9 * top)
            return TESQA_SELECT_EINDEFINITE;
        r = 0;
        for (int64_t k = m - 1; k >= 0 && w[static_cast<size_t>(k)] > kCutoff * top; --k)
            ++r;
        T.assign(static_cast<size_t>(m * r), 0.0);
        for (int64_t a = 0; a < r; ++a) {
            const int64_t k = m - 1 - a;
            const double s = 1.0 / sqrt(w[static_cast<size_t>(k)]);
            for (int64_t j = 0; j < m; ++j)
                T[static_cast<size_t>(a * m + j)] = W[static_cast<size_t>(k * m + j)] * s;
        }
        std::vector<double>().swap(W);
        /* What each fitted individual's diagonal lacks, from C as it is
         * (before the centring, which moves L's rows): K_ii - |C_i T|^2. */
        own.clear();
        if (!diag.empty()) {
            if (diag.size() != train.size())
                return TESQA_SELECT_EINVAL;
            own.assign(train.size(), 0.0);
            std::vector<uint8_t> is_landmark(static_cast<size_t>(N), 0);
            for (const int64_t a : landmarks)
                is_landmark[static_cast<size_t>(a)] = 1;
            bool every = true;
            for (const int64_t t : train)
                every = every && is_landmark[static_cast<size_t>(t)];
            /* Then C W^+ C' is K of the fitted individuals, and what
             * rounding leaves of the difference is no part of the model. */
            if (!every) {
                const lapack_int mi = static_cast<lapack_int>(m), ri = static_cast<lapack_int>(r);
                const int64_t n = static_cast<int64_t>(train.size());
                std::vector<double> block(static_cast<size_t>(std::min<int64_t>(n, kBlock) * m)),
                    L(static_cast<size_t>(std::min<int64_t>(n, kBlock) * std::max<int64_t>(r, 1)));
                const double one = 1.0, zero = 0.0;
                for (int64_t t0 = 0; t0 < n && r > 0; t0 += kBlock) {
                    const int64_t nb = std::min<int64_t>(kBlock, n - t0);
                    const lapack_int nbi = static_cast<lapack_int>(nb);
                    for (int64_t k = 0; k < nb; ++k)
                        memcpy(block.data() + k * m, C.data() + train[static_cast<size_t>(t0 + k)] * m,
                               static_cast<size_t>(m) * sizeof(double));
                    dgemm_("T", "N", &ri, &nbi, &mi, &one, T.data(), &mi, block.data(), &mi, &zero, L.data(), &ri,
                           1, 1);
                    for (int64_t k = 0; k < nb; ++k) {
                        double ss = 0;
                        for (int64_t a = 0; a < r; ++a)
                            ss += L[static_cast<size_t>(k * r + a)] * L[static_cast<size_t>(k * r + a)];
                        own[static_cast<size_t>(t0 + k)] = diag[static_cast<size_t>(t0 + k)] - ss;
                    }
                }
            }
        }
        centre.assign(static_cast<size_t>(m), 0.0);
        for (const int64_t t : train) {
            const double *row = C.data() + t * m;
            for (int64_t j = 0; j < m; ++j)
                centre[static_cast<size_t>(j)] += row[j];
        }
        for (double &v : centre)
            v /= static_cast<double>(train.size());
        for (int64_t i = 0; i < N; ++i) {
            double *row = C.data() + i * m;
            for (int64_t j = 0; j < m; ++j)
                row[j] -= centre[static_cast<size_t>(j)];
        }
        gram.assign(static_cast<size_t>(m * m), 0.0);
        add_gram(*this, train.data(), static_cast<int64_t>(train.size()), 1.0, gram.data());
        return TESQA_SELECT_OK;
    });
}

void Factor::diagonal(int kernel, double beta, double scale)
{
    const int64_t n = static_cast<int64_t>(self.size()) / TESQA_MATRIX_CLASSES(kernel);
    diag.assign(static_cast<size_t>(n), 0.0);
    if (n == 0)
        return;
    /* The engine's own arithmetic of a count, as every entry of C. */
    tesqa_matrix_values(kernel, beta, self.data(), n, diag.data());
    if (scale != 1)
        for (double &v : diag)
            v *= scale;
}

int fit(const Factor &f, const std::vector<int64_t> &train, const double *y, const double *covariates, int64_t q,
        tesqa_select_fit_result *out, std::vector<double> *coefficients, std::vector<double> *weights,
        std::vector<double> *predictions, const uint8_t *complete)
{
    return guarded([&] {
        Core c;
        const int status = fit_rows(f, train, f.gram, y, covariates, q, shift_of(f, train, nullptr, 0), c);
        if (status != TESQA_SELECT_OK)
            return status;
        report(c, out);
        if (coefficients) {
            /* On the raw C: the centring goes into the intercept. */
            double shift = 0;
            for (int64_t j = 0; j < f.m; ++j)
                shift += f.centre[static_cast<size_t>(j)] * c.w[static_cast<size_t>(j)];
            coefficients->assign(static_cast<size_t>(1 + q), 0.0);
            (*coefficients)[0] = on_y_scale(c, c.b[0] - shift);
            for (int64_t k = 1; k <= q; ++k)
                (*coefficients)[static_cast<size_t>(k)] =
                    ldexp(c.b[static_cast<size_t>(k)], c.y_shift + c.y_unit - c.x_unit[static_cast<size_t>(k - 1)]);
        }
        if (weights) {
            weights->resize(static_cast<size_t>(f.m));
            for (int64_t j = 0; j < f.m; ++j)
                (*weights)[static_cast<size_t>(j)] = ldexp(c.w[static_cast<size_t>(j)], c.y_shift + c.y_unit);
        }
        if (predictions) {
            predictions->assign(static_cast<size_t>(f.N), std::numeric_limits<double>::quiet_NaN());
            for (int64_t i = 0; i < f.N; ++i)
                if (!complete || complete[i])
                    (*predictions)[static_cast<size_t>(i)] = predict_one(f, c, covariates, q, i);
            /* A fitted individual's own d I term: d alpha_i, alpha_i its
             * residual from the landmark sum over d + delta. */
            if (c.shift > 0) {
                const double share = c.shift / (c.shift + c.delta);
                for (const int64_t t : train) {
                    double &v = (*predictions)[static_cast<size_t>(t)];
                    if (!std::isnan(v))
                        v += share * (y[t] - v);
                }
            }
        }
        return TESQA_SELECT_OK;
    });
}

int cv(const Factor &f, const std::vector<int64_t> &train, const double *y, const double *covariates, int64_t q,
       int folds, uint64_t seed, tesqa_select_cv_result *out)
{
    const int64_t N = static_cast<int64_t>(train.size());
    if (!out || folds < 2 || N < folds)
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
        std::vector<double> held(static_cast<size_t>(N)), gram;
        std::vector<int64_t> rows, out_rows;
        for (int k = 0; k < folds; ++k) {
            rows.clear();
            out_rows.clear();
            for (int64_t i = 0; i < N; ++i)
                (fold[static_cast<size_t>(i)] != k ? rows : out_rows).push_back(train[static_cast<size_t>(i)]);
            gram = f.gram;
            add_gram(f, out_rows.data(), static_cast<int64_t>(out_rows.size()), -1.0, gram.data());
            Core c;
            status = fit_rows(f, rows, gram, y, covariates, q, shift_of(f, train, fold.data(), k), c);
            if (status != TESQA_SELECT_OK) {
                out->failed_fold = k;
                return status;
            }
            out->folds_at_boundary += c.boundary != 0;
            for (int64_t i = 0; i < N; ++i)
                if (fold[static_cast<size_t>(i)] == k)
                    held[static_cast<size_t>(i)] = predict_one(f, c, covariates, q, train[static_cast<size_t>(i)]);
        }
        std::vector<double> yt(static_cast<size_t>(N));
        for (int64_t i = 0; i < N; ++i)
            yt[static_cast<size_t>(i)] = y[train[static_cast<size_t>(i)]];
        tesqa_reml::cv_score(held.data(), yt.data(), N, *out);
        return TESQA_SELECT_OK;
    });
}

long double workspace(int64_t T, int64_t m, int64_t q)
{
    const long double n = static_cast<long double>(T), M = static_cast<long double>(m);
    /* W and dsyevd's work (3 m^2), its factor, the Gram matrix and a fold's
     * copy, G T, G and its work (r <= m); per fit the design, y, M y, the
     * fold's rows and held-out predictions; a block of rows; P. */
    /* With each fitted individual's diagonal: its self counts (3 at most),
     * its value and what C W^+ C' lacks of it. */
    const long double doubles = 9 * M * M + (2 * q + 14) * n + 2 * kBlock * M + (q + 4) * M + 4096;
    return doubles * 8 + (3 + 5 * M + 3 * n) * 4;
}

} // namespace tesqa_lowrank

#include <stdio.h>

#include <string>
#include <unordered_map>

#include "tesqa_files.h"
#include "tesqa_matrix.h"

namespace tesqa_lowrank {

using tesqa_select_guard::Selected;

void Counts::assign(int64_t n, int64_t landmarks, int kernel_classes, int64_t loci)
{
    N = n;
    m = landmarks;
    classes = kernel_classes;
    const size_t size = static_cast<size_t>(N * m * classes);
    if (narrow_for(loci)) {
        std::vector<uint32_t>().swap(wide);
        narrow.assign(size, 0);
    } else {
        std::vector<uint16_t>().swap(narrow);
        wide.assign(size, 0);
    }
}

void Counts::clear()
{
    std::vector<uint16_t>().swap(narrow);
    std::vector<uint32_t>().swap(wide);
    N = m = 0;
}

const uint32_t *Counts::row(int64_t i, uint32_t *scratch) const
{
    const int64_t width = m * classes;
    if (!wide.empty())
        return wide.data() + i * width;
    const uint16_t *from = narrow.data() + i * width;
    for (int64_t k = 0; k < width; ++k)
        scratch[k] = from[k];
    return scratch;
}

void Counts::put(int64_t r0, int64_t rows, const uint32_t *from, int64_t stride)
{
    const int64_t width = m * classes;
    for (int64_t i = 0; i < rows; ++i) {
        const uint32_t *in = from + i * stride;
        if (!wide.empty()) {
            memcpy(wide.data() + (r0 + i) * width, in, static_cast<size_t>(width) * sizeof(uint32_t));
        } else {
            uint16_t *to = narrow.data() + (r0 + i) * width;
            for (int64_t k = 0; k < width; ++k)
                to[k] = static_cast<uint16_t>(in[k]);
        }
    }
}

namespace {

/* The run's blocks of counts into the caller's Counts. */
int take_block(void *context, const tesqa_block *block)
{
    static_cast<Counts *>(context)->put(block->row_begin, block->row_end - block->row_begin, block->counts,
                                        block->counts_stride);
    return 0;
}

/* What the run may take beside the counts held: the caller's budget less
 * them. */
uint64_t room_beside(const tesqa_request &base, const Counts &counts)
{
    uint64_t budget = 0;
    if (!tesqa_select_guard::budget(base.memory, base.threads, budget))
        return base.memory;
    const uint64_t held = counts.narrow.size() * sizeof(uint16_t) + counts.wide.size() * sizeof(uint32_t);
    return budget > held ? budget - held : 1;
}

} // namespace

int count(const tesqa_request &base, tesqa_fileset *fileset, const std::vector<int64_t> &landmarks, Counts &counts,
          std::vector<uint8_t> &modes, tesqa_error *error)
{
    const int64_t m = static_cast<int64_t>(landmarks.size());
    const int classes = TESQA_MATRIX_CLASSES(base.kernel);
    tesqa_request q = base;
    q.missing = TESQA_MISSING_IMPUTE;
    /* Row blocks go to the sink as the run makes them, so that 32-bit
     * counts of every row are never held beside the narrow ones. */
    q.counts = nullptr;
    q.sink = take_block;
    q.sink_context = &counts;
    q.sink_counts = 1;
    if (!fileset) {
        const int64_t N = base.na, loci = base.loci;
        counts.assign(N, m, classes, loci);
        modes.assign(static_cast<size_t>(loci), 0);
        if (N == 0)
            return TESQA_OK;
        /* The landmarks' codes as given, missing calls and all: the run
         * imputes both sides with everyone's modes. */
        std::vector<int32_t> b(static_cast<size_t>(m * loci));
        for (int64_t a = 0; a < m; ++a)
            for (int64_t s = 0; s < loci; ++s)
                b[static_cast<size_t>(a * loci + s)] =
                    base.a[landmarks[static_cast<size_t>(a)] * base.a_individual_stride + s * base.a_locus_stride];
        const int status = tesqa_codes_modes(base.a, N, base.a_individual_stride, base.a_locus_stride, loci,
                                             base.missing_code, modes.data(), base.threads);
        if (status != TESQA_OK) {
            if (error) {
                error->status = status;
                error->sys_errno = 0;
                snprintf(error->message, sizeof error->message, "the imputation's modes: %s", tesqa_strerror(status));
            }
            return status;
        }
        q.b = b.data();
        q.nb = m;
        q.b_individual_stride = loci;
        q.b_locus_stride = 1;
        q.modes = modes.data();
        q.modes_out = nullptr;
        q.memory = room_beside(base, counts);
        return tesqa_run(&q, nullptr, error);
    }
    Selected sel(fileset);
    int status = sel.read(error);
    if (status != TESQA_OK)
        return status;
    const int64_t N = sel.N(), loci = sel.loci_count();
    std::vector<int64_t> cols(static_cast<size_t>(m));
    for (int64_t a = 0; a < m; ++a)
        cols[static_cast<size_t>(a)] = sel.rows[static_cast<size_t>(landmarks[static_cast<size_t>(a)])];
    counts.assign(N, m, classes, loci);
    modes.assign(static_cast<size_t>(loci), 0);
    if (N == 0)
        return TESQA_OK;
    status = sel.choose(sel.rows.data(), N, cols.data(), m, error);
    if (status != TESQA_OK)
        return status;
    q.modes_out = modes.data();
    q.memory = room_beside(base, counts);
    return sel.restore(tesqa_run(&q, nullptr, error), error);
}

int self_counts(const tesqa_request &base, tesqa_fileset *fileset, const std::vector<int64_t> &train,
                const std::vector<uint8_t> &modes, long double room, std::vector<uint32_t> &self, tesqa_error *error)
{
    const int classes = TESQA_MATRIX_CLASSES(base.kernel);
    const int64_t T = static_cast<int64_t>(train.size());
    self.assign(static_cast<size_t>(T * classes), 0);
    /* A mismatch kernel counts the loci two individuals differ at: none. */
    if (base.kernel != TESQA_MATRIX_SNPGRID || T == 0)
        return TESQA_OK;
    /* The grid's s1 and s2 need codes that differ, m a 1 on both sides:
     * the loci the individual is heterozygous at, its missing calls
     * imputed as the count imputed them. */
    auto het = [&](const int32_t *codes, int64_t locus_stride, int64_t loci, int32_t missing, bool own_missing) {
        uint32_t n = 0;
        for (int64_t s = 0; s < loci; ++s) {
            int32_t v = codes[s * locus_stride];
            if (v < 0 || v > 2 || (own_missing && v == missing))
                v = modes[static_cast<size_t>(s)];
            n += v == 1;
        }
        return n;
    };
    if (!fileset) {
        for (int64_t t = 0; t < T; ++t)
            self[static_cast<size_t>(t * classes + 1)] =
                het(base.a + train[static_cast<size_t>(t)] * base.a_individual_stride, base.a_locus_stride, base.loci,
                    base.missing_code, true);
        return TESQA_OK;
    }
    if (tesqa_fileset_count(fileset, TESQA_LOCI) == 0)
        return TESQA_OK;
    Selected sel(fileset);
    int status = sel.read(error);
    if (status != TESQA_OK)
        return status;
    const int64_t loci = sel.loci_count();
    /* Each block reads the loci once more: as few blocks as the room
     * allows (C's, which is not yet held). */
    const long double fit = room / (4.0L * static_cast<long double>(loci));
    const int64_t per = fit >= static_cast<long double>(T) ? T : std::max<int64_t>(1, static_cast<int64_t>(fit));
    std::vector<int64_t> some;
    std::vector<int32_t> codes;
    for (int64_t t0 = 0; t0 < T && status == TESQA_OK; t0 += per) {
        const int64_t nb = std::min(per, T - t0);
        some.resize(static_cast<size_t>(nb));
        for (int64_t k = 0; k < nb; ++k)
            some[static_cast<size_t>(k)] = sel.rows[static_cast<size_t>(train[static_cast<size_t>(t0 + k)])];
        status = sel.choose(some.data(), nb, some.data(), nb, error);
        if (status != TESQA_OK)
            break;
        codes.resize(static_cast<size_t>(nb * loci));
        status = tesqa_fileset_codes(fileset, codes.data(), loci, 1, error);
        for (int64_t k = 0; k < nb && status == TESQA_OK; ++k)
            self[static_cast<size_t>((t0 + k) * classes + 1)] = het(codes.data() + k * loci, 1, loci, 0, false);
    }
    std::vector<int32_t>().swap(codes);
    return sel.restore(status, error);
}

int codes_of(tesqa_fileset *fileset, const std::vector<int64_t> &landmarks, std::vector<int32_t> &codes,
             tesqa_error *error)
{
    const int64_t m = static_cast<int64_t>(landmarks.size());
    Selected sel(fileset);
    int status = sel.read(error);
    if (status != TESQA_OK)
        return status;
    const int64_t loci = sel.loci_count();
    std::vector<int64_t> some(static_cast<size_t>(m));
    for (int64_t a = 0; a < m; ++a)
        some[static_cast<size_t>(a)] = sel.rows[static_cast<size_t>(landmarks[static_cast<size_t>(a)])];
    codes.assign(static_cast<size_t>(m * loci), 0);
    if (m == 0 || loci == 0)
        return TESQA_OK;
    status = sel.choose(some.data(), m, some.data(), m, error);
    if (status != TESQA_OK)
        return status;
    return sel.restore(tesqa_fileset_codes(fileset, codes.data(), loci, 1, error), error);
}

int read_landmarks(const char *path, const std::vector<std::string> &ids, bool id_pairs, std::vector<int64_t> &rows,
                   std::string &why)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        why = std::string(path) + ": " + strerror(errno);
        return TESQA_EIO;
    }
    std::string text;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        why = std::string(path) + ": cannot be read";
        return TESQA_EIO;
    }
    /* By the whole ID, and by IID alone where that names one individual. */
    std::unordered_map<std::string, int64_t> whole, iid;
    for (size_t i = 0; i < ids.size(); ++i) {
        whole.emplace(ids[i], static_cast<int64_t>(i));
        if (id_pairs) {
            const std::string second = ids[i].substr(ids[i].find('\t') + 1);
            auto at = iid.find(second);
            if (at == iid.end())
                iid.emplace(second, static_cast<int64_t>(i));
            else
                at->second = -1;
        }
    }
    std::vector<uint8_t> seen(ids.size(), 0);
    rows.clear();
    size_t at = 0;
    int64_t line = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(at, end - at);
        at = end + 1;
        ++line;
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        std::vector<std::string> fields;
        size_t p = 0;
        while (p < l.size()) {
            while (p < l.size() && (l[p] == ' ' || l[p] == '\t'))
                ++p;
            size_t q = p;
            while (q < l.size() && l[q] != ' ' && l[q] != '\t')
                ++q;
            if (q > p)
                fields.push_back(l.substr(p, q - p));
            p = q;
        }
        if (fields.empty() || (line == 1 && fields[0][0] == '#'))
            continue;
        if (fields.size() > 2) {
            why = std::string(path) + ": line " + std::to_string(line) + " has " + std::to_string(fields.size()) +
                  " fields; give one ID a line, or FID IID";
            return TESQA_EINPUT;
        }
        int64_t row = -1;
        if (fields.size() == 2) {
            auto found = whole.find(id_pairs ? fields[0] + "\t" + fields[1] : std::string());
            row = found == whole.end() ? -1 : found->second;
        } else {
            auto found = whole.find(fields[0]);
            if (found != whole.end())
                row = found->second;
            else if (id_pairs) {
                auto by_iid = iid.find(fields[0]);
                if (by_iid != iid.end() && by_iid->second < 0) {
                    why = std::string(path) + ": line " + std::to_string(line) + ": IID '" + fields[0] +
                          "' names more than one individual; give FID IID";
                    return TESQA_EINPUT;
                }
                row = by_iid == iid.end() ? -1 : by_iid->second;
            }
        }
        const std::string shown = fields.size() == 2 ? fields[0] + " " + fields[1] : fields[0];
        if (row < 0) {
            why = std::string(path) + ": line " + std::to_string(line) + ": '" + shown +
                  "' is not one of the individuals";
            return TESQA_EINPUT;
        }
        if (seen[static_cast<size_t>(row)]) {
            why = std::string(path) + ": line " + std::to_string(line) + ": '" + shown + "' is given twice";
            return TESQA_EINPUT;
        }
        seen[static_cast<size_t>(row)] = 1;
        rows.push_back(row);
    }
    if (rows.empty()) {
        why = std::string(path) + ": no landmark IDs in it";
        return TESQA_EINPUT;
    }
    std::sort(rows.begin(), rows.end());
    return TESQA_OK;
}

void sample_pairs(int kernel, const Counts &counts, const std::vector<int64_t> &landmarks,
                  const uint8_t *fitted, uint32_t *sample, int64_t *pairs)
{
    const int classes = TESQA_MATRIX_CLASSES(kernel);
    const int64_t m = static_cast<int64_t>(landmarks.size());
    std::vector<int64_t> among;
    for (int64_t a = 0; a < m; ++a)
        if (fitted[landmarks[static_cast<size_t>(a)]])
            among.push_back(a);
    const int64_t T = static_cast<int64_t>(among.size());
    const int64_t all = T * (T - 1) / 2, every = std::max<int64_t>(1, (all + TESQA_SAMPLE_PAIRS - 1) / TESQA_SAMPLE_PAIRS);
    int64_t k = 0, taken = 0;
    for (int64_t a = 1; a < T; ++a)
        for (int64_t b = 0; b < a; ++b, ++k)
            if (k % every == 0) {
                const int64_t i = landmarks[static_cast<size_t>(among[static_cast<size_t>(a)])],
                              j = among[static_cast<size_t>(b)];
                for (int c = 0; c < classes; ++c)
                    sample[taken * classes + c] =
                        counts.wide.empty() ? counts.narrow[static_cast<size_t>((i * m + j) * classes + c)]
                                            : counts.wide[static_cast<size_t>((i * m + j) * classes + c)];
                ++taken;
            }
    *pairs = taken;
}

} // namespace tesqa_lowrank
