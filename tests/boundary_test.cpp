// What a host sees at the boundary: names, addresses that must not be read or
// written, threads, the floating-point environment, silence, reloading.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fenv.h>
#include <math.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include "cases.h"
#include "host.h"

namespace {

using ref::Kernel;

using cases::bits;
using cases::FpControl;
using cases::fp_control;

// Loads the built library in each test and calls its routines through looked-up pointers, as a
// separate program would. Values are compared as bit patterns, with the reference computation or
// with other calls of the library, so a difference in the last bit fails. The tests that change
// process-wide state, the rounding mode or descriptors 1 and 2, restore it before they check
// results.
TEST(Boundary, OnlyTheExactNamesAreFound)
{
    const host::Library lib;
    for (const char *name : {"hypercube_", "snpgrid_", "snphamming_"})
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    // dlsym on a handle also searches the library's dependencies, so none of those may supply
    // these near misses either.
    for (const char *name : {"hypercube", "snpgrid", "snphamming", "HYPERCUBE_", "SNPGRID_",
                             "SNPHAMMING_", "Hypercube_", "hypercube__", "HYPERCUBE"})
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

// Inputs on read-only pages, each vector ending right before an inaccessible
// page: a read past the n-th code or a write to any input faults.
class Guarded {
public:
    explicit Guarded(size_t bytes)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 4099 codes take 16396 bytes, so pages_
        // is 20480 and total_, with the guard page, 24576.
        pages_ = (bytes + page - 1) / page * page;
        total_ = pages_ + page;
        base_ = static_cast<unsigned char *>(
            mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED)
            throw std::runtime_error("mmap");
        mprotect(base_ + pages_, page, PROT_NONE);
        // Right-aligns the data against the guard page. The 16396 bytes above start at offset
        // 4084, a multiple of 4 but not of 8, so the vectors also arrive with no more than int32_t
        // alignment.
        data_ = base_ + pages_ - bytes;
    }
    ~Guarded() { munmap(base_, total_); }
    void *data() const { return data_; }
    // Call this only once the contents are in place: afterwards a store from the test itself
    // faults too.
    void seal() const { mprotect(base_, pages_, PROT_READ); }

private:
    unsigned char *base_, *data_;
    size_t pages_, total_;
};

TEST(Boundary, ReadsNothingPastTheVectorsAndWritesNoInput)
{
    const host::Library lib;
    std::mt19937 rng(7);
    // Lengths on and beside multiples of 4 and 8 make the vector end at, just before and just
    // after a full group of lanes.
    for (int32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 1023, 1024, 1025, 4099}) {
        Guarded gx(size_t(n) * 4), gy(size_t(n) * 4), gargs(16);
        auto *x = static_cast<int32_t *>(gx.data());
        auto *y = static_cast<int32_t *>(gy.data());
        for (int32_t i = 0; i < n; ++i) {
            x[i] = int32_t(rng() % 3);
            y[i] = int32_t(rng() % 3);
        }
        auto *beta = static_cast<double *>(gargs.data());
        // beta fills bytes 0 to 7 and the count bytes 12 to 15, right up to the guard page, so
        // reading n as 64 bits would fault.
        auto *count = reinterpret_cast<int32_t *>(static_cast<unsigned char *>(gargs.data()) + 12);
        *beta = 0.4;
        *count = n;
        const std::vector<int32_t> x0(x, x + n), y0(y, y + n);
        gx.seal();
        gy.seal();
        gargs.seal();
        for (Kernel k : host::all_kernels) {
            double value = -1.0;
            lib.routine(k)(count, x, y, beta, &value);
            EXPECT_EQ(bits(value), bits(ref::value(k, x0.data(), y0.data(), n, 0.4)))
                << host::kernel_name(k) << " n=" << n;
        }
    }
}

TEST(Boundary, ValueMayBeTheAddressOfBeta)
{
    const host::Library lib;
    const int32_t x[] = {0, 1, 2, 1, 2}, y[] = {1, 1, 0, 2, 2};
    for (Kernel k : host::all_kernels)
        for (int32_t n : {5, 0}) {
            // Set again on every pass because the call overwrites it. The routine must have read
            // beta before it stores the value.
            double beta = 0.7;
            lib.routine(k)(&n, x, y, &beta, &beta);
            EXPECT_EQ(bits(beta), bits(ref::value(k, x, y, n, 0.7))) << host::kernel_name(k);
        }
}

TEST(Boundary, ConcurrentCallsGetTheSequentialValues)
{
    const host::Library lib;
    std::mt19937 rng(11);
    // 20011 leaves 3 codes over after groups of 4 or of 8.
    const int32_t n = 20011;
    std::vector<int32_t> x(n), y(n);
    for (int32_t i = 0; i < n; ++i) {
        x[i] = int32_t(rng() % 3);
        y[i] = int32_t(rng() % 3);
    }
    const double betas[] = {0.0, 1e-3, 0.3, 2.0, 40.0};
    std::vector<uint64_t> want;
    for (Kernel k : host::all_kernels)
        for (double beta : betas)
            want.push_back(bits(lib.call(k, n, x.data(), y.data(), beta)));

    const unsigned threads = 8;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // want is flat, kernels outside and betas inside, 15 entries in all; these loops
                // must keep that nesting for j to match.
                size_t j = 0;
                for (Kernel k : host::all_kernels)
                    for (double beta : betas)
                        mismatches[t] += bits(lib.call(k, n, x.data(), y.data(), beta)) != want[j++];
            }
        });
    for (std::thread &t : pool)
        t.join();
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(Boundary, LeavesTheFloatingPointControlAsFound)
{
    const host::Library lib;
    const int32_t x[] = {0, 1, 2}, y[] = {2, 1, 0};
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        fesetround(mode);
        // Taken after fesetround, so a library that left the mode at nearest would show up in the
        // other three passes.
        const FpControl before = fp_control();
        for (Kernel k : host::all_kernels)
            for (double beta : {0.0, -1.0, 0.5, double(INFINITY), double(NAN)})
                lib.call(k, 3, x, y, beta);
        const FpControl after = fp_control();
        // Back to nearest before the check, so that later tests do not inherit the mode.
        fesetround(FE_TONEAREST);
        EXPECT_TRUE(before == after) << "rounding mode " << mode;
    }
}

// Loading, every regime of every routine, unloading and loading again:
// nothing reaches stdout or stderr, and each load gives the same values.
TEST(Boundary, SilentAndTheSameAcrossReloads)
{
    const std::string path = host::library_path();
    const int32_t x[] = {0, 1, 2, 1}, y[] = {1, 1, 0, 2};
    // Text already buffered would otherwise reach the capture file later and count as library
    // output.
    fflush(stdout);
    fflush(stderr);
    FILE *capture = tmpfile();
    ASSERT_NE(capture, nullptr);
    // Redirecting the descriptors rather than the streams also catches direct writes to 1 and 2.
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(capture), 1);
    dup2(fileno(capture), 2);

    std::vector<std::vector<uint64_t>> loads;
    bool unloaded = true;
    for (int load = 0; load < 3; ++load) {
        {
            // The inner block ends the Library's life, and with it the handle, before the probe
            // below.
            const host::Library lib(path);
            std::vector<uint64_t> values;
            for (Kernel k : host::all_kernels)
                for (double beta : {0.0, -0.5, 1e-12, 0.5, 40.0, double(INFINITY), double(NAN)})
                    for (int32_t n : {4, 0, -3})
                        values.push_back(bits(lib.call(k, n, x, y, beta)));
            loads.push_back(values);
        }
        // Nothing else holds the library, so it is really gone.
        void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD loads nothing, but a non-null result holds a new reference that has to be
        // closed.
        if (still) {
            unloaded = false;
            dlclose(still);
        }
    }

    // Pushes out anything the library left in stdio buffers while 1 and 2 still lead to the
    // capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    // After dup2 the descriptors share the capture's file offset, so bytes written through them
    // move this position.
    EXPECT_EQ(ftell(capture), 0L) << "the library wrote output";
    fclose(capture);
    EXPECT_TRUE(unloaded);
    EXPECT_EQ(loads[0], loads[1]);
    EXPECT_EQ(loads[0], loads[2]);
}

} // namespace
