/* REML with several kernels, y = X b + sum_k g_k + e, g_k ~ N(0, sigma_k K_k).
 *
 * No single spectrum diagonalises two kernels at once, so each iteration
 * factors V on the error contrasts: with Q' X = [R; 0] (Householder, as
 * for one kernel) the contrasts are Q2' y and V2 = sum_k sigma_k B_k +
 * sigma_e I, B_k = Q2' K_k Q2.  One Cholesky factorisation and inverse of
 * V2 per iteration gives every term of the score and of the average
 * information (Gilmour, Thompson and Cullis) in O(m^2) each:
 *
 *   score_k = -1/2 [tr(V2^-1 B_k) - u_k' P y],  u_k = B_k V2^-1 y
 *   AI_kl   = 1/2 u_k' V2^-1 u_l
 *
 * A step that lowers the likelihood is halved; one that still does gives
 * way to an EM step, which never does.  A component at 0 whose score
 * points below 0 stays there (the active set), as GCTA and GEMMA
 * constrain them.  The log-likelihood is the contrasts' density, the same
 * form as tesqa_select_fit's, so that one kernel gives the same number. */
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
#include "reml.h"
#include "tesqa_select.h"

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

struct Model {
    int n = 0, p = 0, m = 0, k = 0;
    std::vector<double> qr, tau;
    std::vector<std::vector<double>> B; /* m x m each, column-major */
    std::vector<double> z;              /* Q' y: its trailing m are the contrasts */
    double unit = 1;                    /* the contrasts are z / unit */
    std::vector<double> kscale;         /* B_k / kscale_k has mean diagonal 1 */
};

int apply_q(const Model &f, const char *side, const char *trans, lapack_int rows, lapack_int cols, double *c,
            lapack_int ldc)
{
    const lapack_int p = f.p, n = f.n;
    lapack_int info = 0, lwork = -1;
    double query = 0;
    dormqr_(side, trans, &rows, &cols, &p, f.qr.data(), &n, f.tau.data(), c, &ldc, &query, &lwork, &info, 1, 1);
    if (info != 0)
        return TESQA_SELECT_ELAPACK;
    lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    dormqr_(side, trans, &rows, &cols, &p, f.qr.data(), &n, f.tau.data(), c, &ldc, work.data(), &lwork, &info, 1, 1);
    return info == 0 ? TESQA_SELECT_OK : TESQA_SELECT_ELAPACK;
}

/* The state at one theta: V2's inverse, P y and the log-likelihood of the
 * scaled contrasts. */
struct At {
    std::vector<double> Vi, Py;
    double loglik = -std::numeric_limits<double>::infinity();
    bool ok = false;
};

At evaluate(const Model &f, const std::vector<double> &theta)
{
    At a;
    const int m = f.m;
    a.Vi.assign(static_cast<size_t>(m) * m, 0.0);
    for (int c = 0; c < f.k; ++c) {
        const double t = theta[static_cast<size_t>(c)] / f.kscale[static_cast<size_t>(c)];
        if (t == 0)
            continue;
        const double *b = f.B[static_cast<size_t>(c)].data();
        for (size_t e = 0; e < a.Vi.size(); ++e)
            a.Vi[e] += t * b[e];
    }
    for (int i = 0; i < m; ++i)
        a.Vi[static_cast<size_t>(i) * m + i] += theta[static_cast<size_t>(f.k)];
    const lapack_int lm = m;
    lapack_int info = 0;
    dpotrf_("L", &lm, a.Vi.data(), &lm, &info, 1);
    if (info != 0)
        return a;
    double logdet = 0;
    for (int i = 0; i < m; ++i)
        logdet += 2 * log(a.Vi[static_cast<size_t>(i) * m + i]);
    dpotri_("L", &lm, a.Vi.data(), &lm, &info, 1);
    if (info != 0)
        return a;
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < j; ++i)
            a.Vi[static_cast<size_t>(j) * m + i] = a.Vi[static_cast<size_t>(i) * m + j];
    const double *y = f.z.data() + f.p;
    a.Py.assign(static_cast<size_t>(m), 0.0);
    double yPy = 0;
    for (int j = 0; j < m; ++j) {
        const double *col = a.Vi.data() + static_cast<size_t>(j) * m;
        double s = 0;
        for (int i = 0; i < m; ++i)
            s += col[i] * y[i];
        a.Py[static_cast<size_t>(j)] = s / f.unit;
    }
    for (int i = 0; i < m; ++i)
        yPy += a.Py[static_cast<size_t>(i)] * y[i] / f.unit;
    a.loglik = -0.5 * (m * kLog2Pi + logdet + yPy);
    a.ok = std::isfinite(a.loglik);
    return a;
}

/* B v for component c (the identity for c == k), v of length m. */
void times(const Model &f, int c, const std::vector<double> &v, std::vector<double> &out)
{
    const int m = f.m;
    out.assign(static_cast<size_t>(m), 0.0);
    if (c == f.k) {
        out = v;
        return;
    }
    const double *b = f.B[static_cast<size_t>(c)].data();
    const double s = 1 / f.kscale[static_cast<size_t>(c)];
    for (int j = 0; j < m; ++j) {
        const double *col = b + static_cast<size_t>(j) * m;
        const double vj = v[static_cast<size_t>(j)] * s;
        for (int i = 0; i < m; ++i)
            out[static_cast<size_t>(i)] += col[i] * vj;
    }
}

/* The score and the average information at a. */
void derivatives(const Model &f, const At &a, std::vector<double> &score, std::vector<double> &ai)
{
    const int m = f.m, K = f.k + 1;
    std::vector<std::vector<double>> u(static_cast<size_t>(K)), Pu(static_cast<size_t>(K));
    score.assign(static_cast<size_t>(K), 0.0);
    ai.assign(static_cast<size_t>(K) * K, 0.0);
    for (int c = 0; c < K; ++c) {
        times(f, c, a.Py, u[static_cast<size_t>(c)]);
        double trace = 0;
        if (c == f.k) {
            for (int i = 0; i < m; ++i)
                trace += a.Vi[static_cast<size_t>(i) * m + i];
        } else {
            const double *b = f.B[static_cast<size_t>(c)].data();
            for (size_t e = 0; e < a.Vi.size(); ++e)
                trace += a.Vi[e] * b[e];
            trace /= f.kscale[static_cast<size_t>(c)];
        }
        double quad = 0;
        for (int i = 0; i < m; ++i)
            quad += u[static_cast<size_t>(c)][static_cast<size_t>(i)] * a.Py[static_cast<size_t>(i)];
        score[static_cast<size_t>(c)] = -0.5 * (trace - quad);
        std::vector<double> &pu = Pu[static_cast<size_t>(c)];
        pu.assign(static_cast<size_t>(m), 0.0);
        for (int j = 0; j < m; ++j) {
            const double *col = a.Vi.data() + static_cast<size_t>(j) * m;
            double s = 0;
            for (int i = 0; i < m; ++i)
                s += col[i] * u[static_cast<size_t>(c)][static_cast<size_t>(i)];
            pu[static_cast<size_t>(j)] = s;
        }
    }
    for (int c = 0; c < K; ++c)
        for (int d = 0; d <= c; ++d) {
            double s = 0;
            for (int i = 0; i < m; ++i)
                s += u[static_cast<size_t>(c)][static_cast<size_t>(i)] * Pu[static_cast<size_t>(d)][static_cast<size_t>(i)];
            ai[static_cast<size_t>(c) * K + d] = ai[static_cast<size_t>(d) * K + c] = 0.5 * s;
        }
}

/* Solves the free rows and columns of A x = b in place (Gaussian
 * elimination with partial pivoting); false when singular. */
bool solve(std::vector<double> A, std::vector<double> &b, const std::vector<int> &free)
{
    const int n = static_cast<int>(b.size()), r = static_cast<int>(free.size());
    std::vector<double> M(static_cast<size_t>(r) * r), v(static_cast<size_t>(r));
    for (int i = 0; i < r; ++i) {
        v[static_cast<size_t>(i)] = b[static_cast<size_t>(free[static_cast<size_t>(i)])];
        for (int j = 0; j < r; ++j)
            M[static_cast<size_t>(i) * r + j] =
                A[static_cast<size_t>(free[static_cast<size_t>(i)]) * n + free[static_cast<size_t>(j)]];
    }
    for (int c = 0; c < r; ++c) {
        int pivot = c;
        for (int i = c + 1; i < r; ++i)
            if (fabs(M[static_cast<size_t>(i) * r + c]) > fabs(M[static_cast<size_t>(pivot) * r + c]))
                pivot = i;
        if (!(fabs(M[static_cast<size_t>(pivot) * r + c]) > 0))
            return false;
        for (int j = 0; j < r; ++j)
            std::swap(M[static_cast<size_t>(c) * r + j], M[static_cast<size_t>(pivot) * r + j]);
        std::swap(v[static_cast<size_t>(c)], v[static_cast<size_t>(pivot)]);
        for (int i = c + 1; i < r; ++i) {
            const double g = M[static_cast<size_t>(i) * r + c] / M[static_cast<size_t>(c) * r + c];
            for (int j = c; j < r; ++j)
                M[static_cast<size_t>(i) * r + j] -= g * M[static_cast<size_t>(c) * r + j];
            v[static_cast<size_t>(i)] -= g * v[static_cast<size_t>(c)];
        }
    }
    for (int i = r - 1; i >= 0; --i) {
        double s = v[static_cast<size_t>(i)];
        for (int j = i + 1; j < r; ++j)
            s -= M[static_cast<size_t>(i) * r + j] * v[static_cast<size_t>(j)];
        v[static_cast<size_t>(i)] = s / M[static_cast<size_t>(i) * r + i];
    }
    std::fill(b.begin(), b.end(), 0.0);
    for (int i = 0; i < r; ++i)
        b[static_cast<size_t>(free[static_cast<size_t>(i)])] = v[static_cast<size_t>(i)];
    return true;
}

int fit(const double *const *K, int kernels, int64_t N, const double *y, const double *covariates, int64_t q,
        tesqa_select_kernels_result *out, double *coefficients, double *weights)
{
    Model f;
    if (N > TESQA_SELECT_MAX_INDIVIDUALS)
        return TESQA_SELECT_ETOOLARGE;
    const int64_t p = 1 + q;
    if (N < p + 1 + kernels)
        return TESQA_SELECT_ETOOFEW;
    f.n = static_cast<int>(N);
    f.p = static_cast<int>(p);
    f.m = f.n - f.p;
    f.k = kernels;
    const int n = f.n, m = f.m;
    for (int64_t i = 0; i < N; ++i)
        if (!std::isfinite(y[i]))
            return TESQA_SELECT_ENONFINITE;
    /* X, its columns each scaled to their largest value (the units do not
     * matter to a projection) and checked for dependence on the others. */
    f.qr.assign(static_cast<size_t>(n) * f.p, 1.0);
    std::vector<double> norm(static_cast<size_t>(f.p), sqrt(static_cast<double>(n)));
    for (int64_t c = 1; c < p; ++c) {
        double largest = 0;
        for (int64_t t = 0; t < N; ++t) {
            const double v = covariates[t * q + c - 1];
            if (!std::isfinite(v))
                return TESQA_SELECT_ENONFINITE;
            largest = std::max(largest, fabs(v));
        }
        const int unit = largest > 0 ? ilogb(largest) : 0;
        double ss = 0;
        for (int64_t t = 0; t < N; ++t) {
            const double v = ldexp(covariates[t * q + c - 1], -unit);
            f.qr[static_cast<size_t>(t + c * n)] = v;
            ss += v * v;
        }
        norm[static_cast<size_t>(c)] = sqrt(ss);
    }
    f.tau.resize(static_cast<size_t>(f.p));
    {
        const lapack_int ln = f.n, lp = f.p;
        lapack_int info = 0, lwork = -1;
        double query = 0;
        dgeqrf_(&ln, &lp, f.qr.data(), &ln, f.tau.data(), &query, &lwork, &info);
        lwork = std::max<lapack_int>(1, static_cast<lapack_int>(query));
        std::vector<double> work(static_cast<size_t>(lwork));
        dgeqrf_(&ln, &lp, f.qr.data(), &ln, f.tau.data(), work.data(), &lwork, &info);
        if (info != 0)
            return TESQA_SELECT_ELAPACK;
    }
    for (int c = 0; c < f.p; ++c)
        if (!(fabs(f.qr[static_cast<size_t>(c + c * n)]) > 1e-10 * norm[static_cast<size_t>(c)]))
            return TESQA_SELECT_ESINGULAR;
    /* Each kernel checked, symmetrised from its lower triangle and
     * projected. */
    std::vector<double> kernel_variance(static_cast<size_t>(kernels));
    std::vector<double> C(static_cast<size_t>(n) * n);
    for (int c = 0; c < kernels; ++c) {
        const double *k = K[c];
        double largest = 0, skew = 0, trace = 0, total = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                const double lower = k[static_cast<int64_t>(i) * N + j], upper = k[static_cast<int64_t>(j) * N + i];
                if (!std::isfinite(lower) || !std::isfinite(upper))
                    return TESQA_SELECT_ENONFINITE;
                largest = std::max(largest, fabs(lower));
                skew = std::max(skew, fabs(lower - upper));
                C[static_cast<size_t>(i) + static_cast<size_t>(j) * n] = lower;
                C[static_cast<size_t>(j) + static_cast<size_t>(i) * n] = lower;
                trace += i == j ? lower : 0;
                total += i == j ? lower : 2 * lower;
            }
        if (skew > 1e-12 * largest)
            return TESQA_SELECT_EASYMMETRIC;
        kernel_variance[static_cast<size_t>(c)] = (trace - total / n) / n;
        int status = apply_q(f, "L", "T", n, n, C.data(), n);
        if (status == TESQA_SELECT_OK)
            status = apply_q(f, "R", "N", n, n, C.data(), n);
        if (status != TESQA_SELECT_OK)
            return status;
        std::vector<double> b(static_cast<size_t>(m) * m);
        double diagonal = 0;
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i) {
                const double v = C[static_cast<size_t>(f.p + i) + static_cast<size_t>(f.p + j) * n];
                b[static_cast<size_t>(j) * m + i] = v;
                diagonal += i == j ? v : 0;
            }
        if (!(diagonal > 1e-10 * largest * m))
            return TESQA_SELECT_EFLATK;
        f.B.push_back(std::move(b));
        f.kscale.push_back(diagonal / m);
    }
    f.z.assign(y, y + N);
    if (apply_q(f, "L", "T", n, 1, f.z.data(), n) != TESQA_SELECT_OK)
        return TESQA_SELECT_ELAPACK;
    double rest = 0, length = 0;
    for (int t = 0; t < n; ++t) {
        length += y[t] * y[t];
        if (t >= f.p)
            rest += f.z[static_cast<size_t>(t)] * f.z[static_cast<size_t>(t)];
    }
    if (!(sqrt(rest) > 1e-10 * sqrt(length)))
        return TESQA_SELECT_ECONSTANT;
    f.unit = sqrt(rest / m);

    /* The likelihood of several components need not have one maximum: the
     * climb starts from an equal share of the contrasts' variance (1 once
     * scaled) and from each kernel holding most of it, and the best end
     * wins. */
    const int P = kernels + 1;
    const double floor = 1e-12;
    auto lower = [&](int c) { return c == kernels ? floor : 0.0; };
    std::vector<double> score, ai;
    auto climb = [&](std::vector<double> theta, At &a, int &iterations, int &converged) {
        iterations = 0;
        converged = 0;
        for (; iterations < 200 && !converged; ++iterations) {
            derivatives(f, a, score, ai);
            std::vector<int> free;
            for (int c = 0; c < P; ++c)
                if (!(theta[static_cast<size_t>(c)] <= lower(c) && score[static_cast<size_t>(c)] <= 0))
                    free.push_back(c);
            /* Candidates for the next theta, each kept within the bounds: the
             * average-information (Newton) step, whole and halved; the same
             * with the components it takes below their bounds held there and
             * the others solved again (AI_kk d_k = score_k - AI_kf d_f); and
             * an EM step, which never lowers the likelihood.  The best wins:
             * far from the optimum, where the quadratic model is poor and a
             * whole step leaves the region, EM or a shorter step; near it,
             * Newton's. */
            std::vector<std::vector<double>> candidates;
            std::vector<double> step(score);
            double promised = 0;
            if (!free.empty() && solve(ai, step, free)) {
                for (const int c : free)
                    promised += 0.5 * step[static_cast<size_t>(c)] * score[static_cast<size_t>(c)];
                for (const double h : {1.0, 0.5, 0.25}) {
                    std::vector<double> next(theta);
                    for (const int c : free)
                        next[static_cast<size_t>(c)] =
                            std::max(lower(c), theta[static_cast<size_t>(c)] + h * step[static_cast<size_t>(c)]);
                    candidates.push_back(next);
                }
            }
            /* The faces of the region: held at their bounds, the components
             * the whole step takes below them, and each kernel's alone; the
             * others solved again.  Two kernels that are nearly one leave the
             * average information nearly singular, and its step along their
             * difference says little; the optimum is often on such a face. */
            auto face = [&](const std::vector<int> &held) {
                std::vector<int> kept;
                std::vector<double> d(static_cast<size_t>(P), 0.0), rhs(score);
                for (const int c : free) {
                    if (std::find(held.begin(), held.end(), c) != held.end())
                        d[static_cast<size_t>(c)] = lower(c) - theta[static_cast<size_t>(c)];
                    else
                        kept.push_back(c);
                }
                if (kept.empty() || kept.size() == free.size())
                    return;
                for (const int c : kept)
                    for (int e = 0; e < P; ++e)
                        rhs[static_cast<size_t>(c)] -= ai[static_cast<size_t>(c) * P + e] * d[static_cast<size_t>(e)];
                if (!solve(ai, rhs, kept))
                    return;
                std::vector<double> next(theta);
                for (const int c : free)
                    next[static_cast<size_t>(c)] =
                        std::max(lower(c), theta[static_cast<size_t>(c)] + (std::find(held.begin(), held.end(), c) !=
                                                                                    held.end()
                                                                                ? d[static_cast<size_t>(c)]
                                                                                : rhs[static_cast<size_t>(c)]));
                candidates.push_back(next);
            };
            if (!candidates.empty()) {
                std::vector<int> below;
                for (const int c : free)
                    if (theta[static_cast<size_t>(c)] + step[static_cast<size_t>(c)] < lower(c))
                        below.push_back(c);
                if (!below.empty())
                    face(below);
            }
            for (const int c : free)
                if (c < kernels && kernels > 1)
                    face({c});
            {
                /* EM: sigma_c += sigma_c^2 2 score_c / m. */
                std::vector<double> next(theta);
                for (int c = 0; c < P; ++c)
                    next[static_cast<size_t>(c)] =
                        std::max(lower(c), theta[static_cast<size_t>(c)] + theta[static_cast<size_t>(c)] *
                                                                                theta[static_cast<size_t>(c)] * 2 *
                                                                                score[static_cast<size_t>(c)] / m);
                candidates.push_back(next);
            }
            int best = -1;
            At chosen;
            for (size_t k = 0; k < candidates.size(); ++k) {
                At b = evaluate(f, candidates[k]);
                if (b.ok && (best < 0 || b.loglik > chosen.loglik)) {
                    best = static_cast<int>(k);
                    chosen = std::move(b);
                }
                /* Newton's whole step, when it gains what it promised, needs no rivals. */
                if (k == 0 && best == 0 && chosen.loglik - a.loglik >= 0.5 * promised)
                    break;
            }
            if (best < 0 || chosen.loglik < a.loglik - 1e-12 * fabs(a.loglik)) {
                /* Nothing gains: at the optimum only the likelihood's rounding
                 * is left to climb, and the score (of contrasts scaled to unit
                 * variance) says so; otherwise the search is stuck. */
                double largest = 0;
                for (const int c : free)
                    largest = std::max(largest, fabs(score[static_cast<size_t>(c)]) *
                                                    std::max(theta[static_cast<size_t>(c)], 1e-3));
                converged = largest < 1e-6;
                break;
            }
            const double gain = chosen.loglik - a.loglik;
            double change = 0;
            for (int c = 0; c < P; ++c)
                change = std::max(change, fabs(candidates[static_cast<size_t>(best)][static_cast<size_t>(c)] -
                                               theta[static_cast<size_t>(c)]));
            theta = candidates[static_cast<size_t>(best)];
            a = std::move(chosen);
            /* The quadratic model's promise below 1e-12 leaves nothing to find,
             * even along a ridge where the components still move (two kernels
             * that are nearly one). */
            converged = (gain < 1e-10 && change < 1e-8) || (promised < 1e-12 && gain < 1e-10);
        }
        return theta;
    };
    std::vector<double> theta;
    At a;
    int iterations = 0, converged = 0;
    for (int start = -1; start < (kernels > 1 ? kernels : 0); ++start) {
        std::vector<double> from(static_cast<size_t>(P), start < 0 ? 1.0 / P : 0.1 / P);
        if (start >= 0)
            from[static_cast<size_t>(start)] = 0.5;
        At b = evaluate(f, from);
        if (!b.ok)
            continue;
        int it = 0, done = 0;
        std::vector<double> end = climb(from, b, it, done);
        iterations += it;
        if (!a.ok || b.loglik > a.loglik) {
            theta = end;
            a = std::move(b);
            converged = done;
        }
    }
    if (!a.ok)
        return TESQA_SELECT_EINDEFINITE;
    derivatives(f, a, score, ai);
    /* On the caller's scale: the contrasts times unit, each kernel's own. */
    const double u2 = f.unit * f.unit;
    std::vector<double> sigma(static_cast<size_t>(P));
    for (int c = 0; c < P; ++c)
        sigma[static_cast<size_t>(c)] =
            theta[static_cast<size_t>(c)] * u2 / (c == kernels ? 1.0 : f.kscale[static_cast<size_t>(c)]);
    if (out) {
        memset(out, 0, sizeof *out);
        out->individuals = N;
        out->fixed = p;
        out->kernels = kernels;
        out->iterations = iterations;
        out->converged = converged;
        out->loglik = a.loglik - m * log(f.unit);
        double total = sigma[static_cast<size_t>(kernels)];
        for (int c = 0; c < kernels; ++c) {
            out->sigma[c] = sigma[static_cast<size_t>(c)];
            total += sigma[static_cast<size_t>(c)] * kernel_variance[static_cast<size_t>(c)];
        }
        out->sigma_e2 = sigma[static_cast<size_t>(kernels)];
        for (int c = 0; c < kernels; ++c)
            out->pve[c] = sigma[static_cast<size_t>(c)] * kernel_variance[static_cast<size_t>(c)] / total;
        std::vector<int> all;
        for (int c = 0; c < P; ++c)
            all.push_back(c);
        for (int c = 0; c < P; ++c) {
            std::vector<double> e(static_cast<size_t>(P), 0.0);
            e[static_cast<size_t>(c)] = 1;
            const double factor = u2 / (c == kernels ? 1.0 : f.kscale[static_cast<size_t>(c)]);
            out->se[c] = solve(ai, e, all) && e[static_cast<size_t>(c)] >= 0
                             ? sqrt(e[static_cast<size_t>(c)]) * factor
                             : std::numeric_limits<double>::quiet_NaN();
        }
    }
    if (weights || coefficients) {
        /* P y in the individuals' space: Q [0; V2^-1 y2], on the caller's
         * scale (the contrasts' P y was of y / unit). */
        std::vector<double> w(static_cast<size_t>(n), 0.0);
        for (int i = 0; i < m; ++i)
            w[static_cast<size_t>(f.p + i)] = a.Py[static_cast<size_t>(i)] / f.unit;
        if (apply_q(f, "L", "N", n, 1, w.data(), n) != TESQA_SELECT_OK)
            return TESQA_SELECT_ELAPACK;
        std::vector<double> fitted(y, y + N);
        for (int c = 0; c < kernels; ++c) {
            const double s = sigma[static_cast<size_t>(c)];
            for (int i = 0; i < n; ++i) {
                double g = 0;
                const double *row = K[c] + static_cast<int64_t>(i) * N;
                for (int t = 0; t < n; ++t)
                    g += row[t] * w[static_cast<size_t>(t)];
                fitted[static_cast<size_t>(i)] -= s * g;
            }
            if (weights)
                for (int t = 0; t < n; ++t)
                    weights[static_cast<int64_t>(c) * N + t] = s * w[static_cast<size_t>(t)];
        }
        if (coefficients) {
            /* X b = y - V P y; R b = Q1' X b, then each covariate's unit back. */
            for (int i = 0; i < n; ++i)
                fitted[static_cast<size_t>(i)] -= sigma[static_cast<size_t>(kernels)] * w[static_cast<size_t>(i)];
            if (apply_q(f, "L", "T", n, 1, fitted.data(), n) != TESQA_SELECT_OK)
                return TESQA_SELECT_ELAPACK;
            std::vector<double> b(static_cast<size_t>(f.p));
            for (int r = f.p - 1; r >= 0; --r) {
                double v = fitted[static_cast<size_t>(r)];
                for (int j = r + 1; j < f.p; ++j)
                    v -= f.qr[static_cast<size_t>(r + j * n)] * b[static_cast<size_t>(j)];
                b[static_cast<size_t>(r)] = v / f.qr[static_cast<size_t>(r + r * n)];
            }
            for (int c = 0; c < f.p; ++c) {
                double largest = 0;
                for (int64_t t = 0; c > 0 && t < N; ++t)
                    largest = std::max(largest, fabs(covariates[t * q + c - 1]));
                coefficients[c] = c > 0 && largest > 0 ? ldexp(b[static_cast<size_t>(c)], -ilogb(largest))
                                                       : b[static_cast<size_t>(c)];
            }
        }
    }
    return TESQA_SELECT_OK;
}

} // namespace

extern "C" int tesqa_select_fit_kernels(const double *const *K, int kernels, int64_t N, const double *y,
                                        const double *covariates, int64_t q, tesqa_select_kernels_result *out,
                                        double *coefficients, double *weights)
{
    if (!K || kernels < 1 || kernels > TESQA_SELECT_MAX_KERNELS || !y || N < 0 || q < 0 || (q > 0 && !covariates) ||
        N > INT32_MAX)
        return TESQA_SELECT_EINVAL;
    for (int c = 0; c < kernels; ++c)
        if (!K[c])
            return TESQA_SELECT_EINVAL;
    return tesqa_select_guard::lapack_guarded([&] { return fit(K, kernels, N, y, covariates, q, out, coefficients, weights); });
}
