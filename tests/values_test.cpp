// Kernel values through the loaded library against the scalar reference, bit
// for bit, and against closed forms within a tolerance.
#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <random>
#include <vector>

#include "cases.h"
#include "host.h"

namespace {

using ref::Kernel;

::testing::AssertionResult same_bits(double got, double want)
{
    if (cases::same_bits(got, want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (" << std::hexfloat << got
                                         << "), want " << want << " (" << want << ")"
                                         << std::defaultfloat;
}

// One load for the whole suite, released at its end so that a later test
// can watch the library really unload.
std::unique_ptr<host::Library> loaded;

const host::Library &lib()
{
    if (!loaded)
        loaded = std::make_unique<host::Library>();
    return *loaded;
}

class ReleaseLibrary : public ::testing::EmptyTestEventListener {
    void OnTestSuiteEnd(const ::testing::TestSuite &) override { loaded.reset(); }
};

const bool listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReleaseLibrary);
    return true;
}();

const double inf = INFINITY;

using cases::betas;
using cases::imax;
using cases::imin;
using cases::Pair;
using cases::pairs;

TEST(Values, EdgeTableMatchesReferenceBitForBit)
{
    for (const Pair &p : pairs)
        for (double beta : betas)
            for (Kernel k : host::all_kernels) {
                const int32_t n = int32_t(p.x.size());
                const double want = ref::value(k, p.x.data(), p.y.data(), n, beta);
                EXPECT_TRUE(same_bits(lib().call(k, n, p.x.data(), p.y.data(), beta), want))
                    << host::kernel_name(k) << " n=" << n << " x0=" << p.x[0]
                    << " y0=" << p.y[0] << " beta=" << beta;
                // Exchanging the individuals changes nothing.
                EXPECT_TRUE(same_bits(lib().call(k, n, p.y.data(), p.x.data(), beta), want))
                    << host::kernel_name(k) << " swapped, beta=" << beta;
            }
}

TEST(Values, NoLociMatchesReference)
{
    for (int32_t n : {0, -1, -7, INT32_MIN})
        for (double beta : betas)
            for (Kernel k : host::all_kernels)
                EXPECT_TRUE(same_bits(lib().call(k, n, nullptr, nullptr, beta),
                                      ref::value(k, nullptr, nullptr, 0, beta)))
                    << host::kernel_name(k) << " n=" << n << " beta=" << beta;
}

// Lengths on both sides of every vector width and of the grid strip.
std::vector<int32_t> random_lengths()
{
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 70; ++n)
        lengths.push_back(n);
    for (int32_t n : {127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 2047, 2048, 2049, 3071,
                      5000, 65537, 100003})
        lengths.push_back(n);
    return lengths;
}

TEST(Values, RandomVectorsMatchReferenceBitForBit)
{
    std::mt19937_64 rng(20261221);
    const int32_t specials[] = {0, 1, 2, -1, -2, 3, imax, imin, imax - 1, -1431655765};
    for (int32_t n : random_lengths())
        for (int flavour = 0; flavour < 3; ++flavour) {
            // Offsets move the vectors off any alignment the counting loops like.
            const size_t off_x = rng() % 4, off_y = rng() % 4;
            std::vector<int32_t> bx(size_t(n) + off_x), by(size_t(n) + off_y);
            int32_t *x = bx.data() + off_x, *y = by.data() + off_y;
            for (int32_t i = 0; i < n; ++i) {
                switch (flavour) {
                case 0: // genotypes
                    x[i] = int32_t(rng() % 3);
                    y[i] = rng() % 4 ? x[i] : int32_t(rng() % 3);
                    break;
                case 1: // genotypes with the classes' traps mixed in
                    x[i] = specials[rng() % 10];
                    y[i] = rng() % 2 ? specials[rng() % 10] : int32_t(rng() % 3);
                    break;
                default: // arbitrary 32-bit codes, often equal
                    x[i] = int32_t(uint32_t(rng()));
                    y[i] = rng() % 2 ? x[i] : int32_t(uint32_t(rng()));
                }
            }
            for (double beta : {1e-9, 0.05, 0.6931471805599453, 3.0})
                for (Kernel k : host::all_kernels)
                    EXPECT_TRUE(same_bits(lib().call(k, n, x, y, beta),
                                          ref::value(k, x, y, n, beta)))
                        << host::kernel_name(k) << " n=" << n << " flavour=" << flavour
                        << " beta=" << beta;
        }
}

TEST(Values, ClosedForms)
{
    const double ln2 = log(2.0), ln3 = log(3.0);
    const int32_t zeros[40] = {};
    int32_t ones[40];
    for (int32_t &v : ones)
        v = 1;
    auto mismatch = [&](Kernel k, int32_t d, double beta) {
        return lib().call(k, d, zeros, ones, beta);
    };
    for (double beta : {0.01, 0.5, 1.0, 4.0})
        // 1 - exp(-2 beta) cancels: a few ulps over 2 beta of relative error.
        EXPECT_NEAR(mismatch(Kernel::hypercube, 1, beta), tanh(beta), 1e-14 / beta * tanh(beta));
    for (int32_t d : {0, 1, 2, 7, 40}) {
        const double scale = ldexp(1.0, -d) * 1e-13;
        EXPECT_NEAR(mismatch(Kernel::hypercube, d, ln3 / 2), ldexp(1.0, -d), scale);
        EXPECT_NEAR(mismatch(Kernel::hypercube, d, ln2 / 2), pow(3.0, -d), pow(3.0, -d) * 1e-13);
        EXPECT_NEAR(mismatch(Kernel::snphamming, d, 2 * ln2 / 3), ldexp(1.0, -d), scale);
        EXPECT_NEAR(mismatch(Kernel::snphamming, d, ln2 / 3), ldexp(1.0, -2 * d),
                    ldexp(1.0, -2 * d) * 1e-13);
    }

    // The grid kernel at beta = ln 2, whose factors are ratios of small integers.
    for (const cases::GridCase &c : cases::grid_at_ln2) {
        const double got = lib().call(Kernel::snpgrid, int32_t(c.x.size()), c.x.data(),
                                      c.y.data(), ln2);
        EXPECT_NEAR(got, c.want, c.want * 1e-14) << "x0=" << c.x[0] << " y0=" << c.y[0];
    }
}

TEST(Values, ExactRegimes)
{
    const int32_t x[] = {0, 0, 1, 2}, y[] = {1, 2, 1, 0};
    for (Kernel k : host::all_kernels) {
        // The plateau: every factor rounds to exactly 1.
        for (double beta : {38.0, 1e10, inf})
            EXPECT_EQ(lib().call(k, 4, x, y, beta), 1.0) << host::kernel_name(k);
        // Identical vectors in the working range: exactly 1, but for the
        // grid kernel's heterozygote factor.
        if (k != Kernel::snpgrid) {
            EXPECT_EQ(lib().call(k, 4, x, x, 0.3), 1.0) << host::kernel_name(k);
        }
        const int32_t ends[] = {0, 2, 2, 0};
        EXPECT_EQ(lib().call(k, 4, ends, ends, 0.3), 1.0) << host::kernel_name(k);
        // Zero, negative and non-finite beta say so with NaN, never with a number.
        for (double beta : {0.0, -0.0})
            EXPECT_TRUE(isnan(lib().call(k, 0, nullptr, nullptr, beta))) << host::kernel_name(k);
        for (double beta : {-0.25, -inf, double(NAN)})
            EXPECT_TRUE(isnan(lib().call(k, 4, x, y, beta))) << host::kernel_name(k);
        EXPECT_EQ(lib().call(k, 0, nullptr, nullptr, 0.5), 1.0);
    }
    // beta = 0: mismatches give +0 (one step and two steps for the grid).
    EXPECT_EQ(lib().call(Kernel::hypercube, 4, x, y, 0.0), 0.0);
    EXPECT_EQ(lib().call(Kernel::snpgrid, 2, x, y, 0.0), 0.0);
    const int32_t gx[] = {0, 1}, gy[] = {1, 1};
    EXPECT_TRUE(isnan(lib().call(Kernel::snpgrid, 2, gx, gy, 0.0)));
    // Underflow: subnormal near 1e-320 at 32 mismatches, +0 at 33.
    const int32_t zeros[33] = {};
    int32_t ones[33];
    for (int32_t &v : ones)
        v = 1;
    const double sub = lib().call(Kernel::hypercube, 32, zeros, ones, 1e-10);
    EXPECT_GT(sub, 0.0);
    EXPECT_LT(sub, 2.2250738585072014e-308);
    EXPECT_EQ(lib().call(Kernel::hypercube, 33, zeros, ones, 1e-10), 0.0);
    EXPECT_FALSE(signbit(lib().call(Kernel::hypercube, 33, zeros, ones, 1e-10)));
    // 500 loci two steps apart at ln 2: t is below -745.
    const std::vector<int32_t> z(500, 0), t(500, 2);
    EXPECT_EQ(lib().call(Kernel::snpgrid, 500, z.data(), t.data(), log(2.0)), 0.0);
}

} // namespace
