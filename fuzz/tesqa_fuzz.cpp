// One fuzz input is one call:
//   byte 0      kernel (low two bits), code alphabet (bit 2), a locus count
//               of zero or less with null vectors (bit 3), repeats of the
//               loci (bits 4-6, so that long inputs cross strip boundaries)
//   bytes 1-8   the bits of beta, any double including NaN and infinities
//   the rest    the loci: with the small alphabet one byte per locus, two
//               codes from a table of the values that sit on a class
//               boundary; otherwise eight bytes per locus, two raw codes.
// The vectors are heap blocks of exactly n codes, so a read past either
// shows as a heap overflow.  The value must match the reference bit for bit
// (any NaN matches any NaN: sign and payload are free), and the inputs must
// come back unchanged.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "reference.h"
#include "tesqa.h"

namespace {

const int32_t kCodes[16] = {0, 1, 2, 3, -1, -2, 4, 5, INT32_MIN, INT32_MAX, INT32_MIN + 1,
                            INT32_MAX - 1, 0x40000000, -0x40000000, 0x10001, -0xffff};

bool same_value(double a, double b)
{
    if (isnan(a) && isnan(b))
        return true;
    return memcmp(&a, &b, sizeof a) == 0;
}

[[noreturn]] void fail(const char *what, int kernel, int32_t n, double beta, double got,
                       double want)
{
    fprintf(stderr, "%s: kernel %d n=%d beta=%a got %a want %a\n", what, kernel, int(n), beta,
            got, want);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    const uint8_t control = data[0];
    const int kernel = control & 3;
    if (kernel == 3)
        return 0;
    const bool small = control & 4;
    const bool no_loci = control & 8;
    const size_t repeats = 1 + ((control >> 4) & 7);
    double beta;
    memcpy(&beta, data + 1, sizeof beta);
    data += 9;
    size -= 9;

    std::vector<int32_t> xs, ys;
    if (small) {
        for (size_t i = 0; i < size; ++i) {
            xs.push_back(kCodes[data[i] & 15]);
            ys.push_back(kCodes[data[i] >> 4]);
        }
    } else {
        for (size_t i = 0; i + 8 <= size; i += 8) {
            int32_t a, b;
            memcpy(&a, data + i, 4);
            memcpy(&b, data + i + 4, 4);
            xs.push_back(a);
            ys.push_back(b);
        }
    }
    const size_t loci = xs.size() * repeats;
    if (loci > size_t(INT32_MAX))
        return 0;

    int32_t n = int32_t(loci);
    std::unique_ptr<int32_t[]> x, y;
    if (no_loci) {
        // Zero or negative: the vectors must not be touched at all.
        n = loci == 0 ? 0 : (xs[0] < 0 ? xs[0] : -n);
    } else if (n > 0) {
        x.reset(new int32_t[loci]);
        y.reset(new int32_t[loci]);
        for (size_t r = 0; r < repeats; ++r) {
            memcpy(x.get() + r * xs.size(), xs.data(), xs.size() * 4);
            memcpy(y.get() + r * ys.size(), ys.data(), ys.size() * 4);
        }
    }

    static const ref::Kernel kernels[] = {ref::Kernel::hypercube, ref::Kernel::snpgrid,
                                          ref::Kernel::snphamming};
    tesqa_kernel_fn *const routines[] = {hypercube_, snpgrid_, snphamming_};
    const double want = ref::value(kernels[kernel], x.get(), y.get(), n, beta);

    const int32_t n_in = n;
    const double beta_in = beta;
    double value = 0.0;
    routines[kernel](&n, x.get(), y.get(), &beta, &value);
    if (!same_value(value, want))
        fail("value differs from the reference", kernel, n, beta, value, want);
    if (n != n_in || memcmp(&beta, &beta_in, sizeof beta) != 0)
        fail("an input changed", kernel, n, beta, value, want);
    for (size_t i = 0; n > 0 && i < loci; ++i)
        if (x[i] != xs[i % xs.size()] || y[i] != ys[i % ys.size()])
            fail("a vector changed", kernel, n, beta, value, want);
    return 0;
}
