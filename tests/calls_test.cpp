// This program supplies its own malloc, free, exp and log, as any host may,
// and so sees every call the routines make: which, in what order, with what
// sizes, and whether value was stored before the scratch blocks went back.
// Its malloc can also refuse, to show that a refused block costs the caller
// nothing.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "host.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace {

struct Event {
    char kind; // 'm' malloc, 'f' free, 'e' exp, 'l' log
    size_t size;
    void *ptr;
    double arg;
    bool value_stored; // at a free: was value already written?
};

bool tracing = false;
std::vector<Event> *events = nullptr;
unsigned malloc_calls = 0;
unsigned refuse = 0; // bit i refuses the i-th malloc while tracing
const double sentinel = -12345.0;
const double *watched_value = nullptr;

double (*real_exp)(double) = nullptr;
double (*real_log)(double) = nullptr;

void record(const Event &e)
{
    tracing = false; // the vector may allocate
    events->push_back(e);
    tracing = true;
}

} // namespace

extern "C" void *malloc(size_t size)
{
    if (!tracing)
        return __libc_malloc(size);
    const unsigned index = malloc_calls++;
    void *p = (refuse >> index) & 1u ? nullptr : __libc_malloc(size);
    record({'m', size, p, 0.0, false});
    return p;
}

extern "C" void free(void *p)
{
    if (tracing)
        record({'f', 0, p, 0.0, watched_value && memcmp(watched_value, &sentinel, 8) != 0});
    __libc_free(p);
}

extern "C" double exp(double v) noexcept
{
    if (tracing)
        record({'e', 0, nullptr, v, false});
    return real_exp(v);
}

extern "C" double log(double v) noexcept
{
    if (tracing)
        record({'l', 0, nullptr, v, false});
    return real_log(v);
}

namespace {

using ref::Kernel;

class Calls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        real_exp = reinterpret_cast<double (*)(double)>(dlsym(RTLD_NEXT, "exp"));
        real_log = reinterpret_cast<double (*)(double)>(dlsym(RTLD_NEXT, "log"));
        ASSERT_TRUE(real_exp && real_log);
    }

    // One traced call; returns what it stored.
    double traced(Kernel k, int32_t n, const int32_t *x, const int32_t *y, double beta,
                  unsigned refuse_mask = 0)
    {
        log_.clear();
        log_.reserve(64);
        events = &log_;
        malloc_calls = 0;
        refuse = refuse_mask;
        double value = sentinel;
        watched_value = &value;
        tesqa_kernel_fn *f = lib_.routine(k);
        tracing = true;
        f(&n, x, y, &beta, &value);
        tracing = false;
        watched_value = nullptr;
        return value;
    }

    static std::string kinds(const std::vector<Event> &ev)
    {
        std::string s;
        for (const Event &e : ev)
            s += e.kind;
        return s;
    }

    host::Library lib_;
    std::vector<Event> log_;
};

uint64_t bits(double v)
{
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

TEST_F(Calls, MismatchKernelsCallExpLogExpAndNothingElse)
{
    const int32_t x[] = {0, 1, 2, 7}, y[] = {1, 1, 0, 7};
    for (Kernel k : {Kernel::hypercube, Kernel::snphamming})
        for (int32_t n : {4, 0, -2})
            for (double beta : {0.5, 0.0, double(NAN)}) {
                traced(k, n, x, y, beta);
                ASSERT_EQ(kinds(log_), "ele") << host::kernel_name(k) << " n=" << n;
                const double p = k == Kernel::hypercube ? beta + beta : 3.0 * beta;
                EXPECT_EQ(bits(log_[0].arg), bits(-p));
            }
}

TEST_F(Calls, GridKernelHeapAndMathsCallsInOrder)
{
    std::vector<int32_t> x(5000, 0), y(5000, 2);
    for (int32_t n : {5000, 3, 1, 0, -1, INT32_MIN})
        for (double beta : {0.6931471805599453, 0.0, -1.0}) {
            const double value = traced(Kernel::snpgrid, n, x.data(), y.data(), beta);
            ASSERT_EQ(kinds(log_), "mmeellleff") << "n=" << n;
            const size_t want = n > 0 ? size_t(n) * 4 : 1;
            EXPECT_EQ(log_[0].size, want);
            EXPECT_EQ(log_[1].size, want);
            EXPECT_EQ(bits(log_[2].arg), bits(-(beta * 3.0)));
            EXPECT_EQ(bits(log_[3].arg), bits(-beta));
            // prod goes back first, then adiff, both after value was stored.
            EXPECT_EQ(log_[8].ptr, log_[1].ptr);
            EXPECT_EQ(log_[9].ptr, log_[0].ptr);
            EXPECT_TRUE(log_[8].value_stored && log_[9].value_stored);
            EXPECT_EQ(bits(value), bits(ref::value(Kernel::snpgrid, x.data(), y.data(), n, beta)));
        }
}

TEST_F(Calls, RefusedBlocksStillGiveTheValue)
{
    std::vector<int32_t> x(3001), y(3001);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = int32_t(i % 3);
        y[i] = int32_t((i * 7 / 3) % 3);
    }
    for (int32_t n : {3001, 1024, 2, 0})
        for (unsigned mask : {1u, 2u, 3u}) {
            const double value = traced(Kernel::snpgrid, n, x.data(), y.data(), 0.3, mask);
            // A refused block is not given back; the call goes on regardless.
            std::string want = "mmeellle";
            if (!(mask & 2u))
                want += 'f';
            if (!(mask & 1u))
                want += 'f';
            EXPECT_EQ(kinds(log_), want) << "n=" << n << " mask=" << mask;
            EXPECT_EQ(bits(value), bits(ref::value(Kernel::snpgrid, x.data(), y.data(), n, 0.3)));
        }
}

// The largest n: 2^31 - 1 loci, walked with a 64-bit index, each block asked
// for as 2^33 - 4 bytes.  The vectors are mostly zero pages; the last locus
// differs so that reaching it shows.
TEST_F(Calls, LargestLocusCount)
{
    const int32_t n = INT32_MAX;
    const size_t bytes = size_t(n) * 4;
    auto map = [&] {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<int32_t *>(p);
    };
    int32_t *x = map(), *y = map();
    if (!x || !y)
        GTEST_SKIP() << "cannot map 2 x 8 GiB";
    y[n - 1] = 2;
    mprotect(x, bytes, PROT_READ);
    mprotect(y, bytes, PROT_READ);
    const double beta = 0.6931471805599453;

    const double grid = traced(Kernel::snpgrid, n, x, y, beta, 3u);
    ASSERT_EQ(kinds(log_), "mmeellle");
    EXPECT_EQ(log_[0].size, (size_t(1) << 33) - 4);
    EXPECT_EQ(bits(grid), bits(ref::snpgrid(0, 0, 1, beta)));
    EXPECT_EQ(bits(lib_.call(Kernel::hypercube, n, x, y, beta)), bits(ref::hypercube(1, beta)));
    munmap(x, bytes);
    munmap(y, bytes);
}

} // namespace
