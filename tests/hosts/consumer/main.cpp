// A C++ host linked against the installed library: the header from the
// installed include directory, the routines resolved by the linker.
#include <tesqa.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    const std::vector<int32_t> x{0, 1, 2, 1, 0, 2, 1, 1}, y{1, 1, 0, 2, 0, 2, 1, 0};
    const int32_t n = static_cast<int32_t>(x.size()), none = 0;
    // d = 4 mismatches; s1 = 3, m = 2, s2 = 1 for the grid.  At beta = ln 2,
    // exp(-3 beta) = 1/8 and the grid factors are 14/29, 20/29 and 5/29.
    const double ln2 = std::log(2.0), e3 = 0.125, nan = NAN;
    struct Case {
        tesqa_kernel_fn *fn;
        const char *name;
        double want;
    } cases[] = {
        {hypercube_, "hypercube_", std::pow(std::tanh(ln2), 4)},
        {snphamming_, "snphamming_", std::pow((1 - e3) / (1 + 2 * e3), 4)},
        {snpgrid_, "snpgrid_", std::pow(14 / 29.0, 3) * std::pow(20 / 29.0, 2) * (5 / 29.0)},
    };
    int failures = 0;
    auto check = [&](bool ok, const char *name, const char *what, double got) {
        if (!ok) {
            std::printf("%s: %s: got %.17g\n", name, what, got);
            ++failures;
        }
    };
    for (const Case &c : cases) {
        double v = nan, beta = ln2;
        c.fn(&n, x.data(), y.data(), &beta, &v);
        check(std::fabs(v - c.want) <= 1e-12 * c.want, c.name, "closed form at ln 2", v);
        beta = -0.5;
        c.fn(&n, x.data(), y.data(), &beta, &v);
        check(std::isnan(v), c.name, "beta < 0 gives NaN", v);
        beta = 40;
        c.fn(&n, x.data(), y.data(), &beta, &v);
        check(v == 1, c.name, "beta = 40 gives exactly 1", v);
        beta = 0.5;
        c.fn(&none, nullptr, nullptr, &beta, &v);
        check(v == 1, c.name, "n = 0 gives exactly 1", v);
    }
    if (failures == 0)
        std::puts("installed package: ok");
    return failures != 0;
}
