// A C++ host linked against the installed library: the header from the
// installed include directory, the routines resolved by the linker.
#include <tesqa.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    const std::vector<int32_t> x{0, 1, 2, 1, 0, 2, 1, 1}, y{1, 1, 0, 2, 0, 2, 1, 0};
    const int32_t n = static_cast<int32_t>(x.size());
    // d = 4 mismatches; s1 = 3, m = 2, s2 = 1 for the grid.
    const double beta = std::log(2.0);
    const double e3 = 0.125; // exp(-3 beta)
    struct Case {
        tesqa_kernel_fn *fn;
        const char *name;
        double want;
    } cases[] = {
        {hypercube_, "hypercube_", std::pow(std::tanh(beta), 4)},
        {snphamming_, "snphamming_", std::pow((1 - e3) / (1 + 2 * e3), 4)},
        {snpgrid_, "snpgrid_", std::pow(14 / 29.0, 3) * std::pow(20 / 29.0, 2) * (5 / 29.0)},
    };
    int failures = 0;
    for (const Case &c : cases) {
        double value = 0;
        c.fn(&n, x.data(), y.data(), &beta, &value);
        if (!(std::fabs(value - c.want) <= 1e-12 * c.want)) {
            std::printf("%s: got %.17g, want %.17g\n", c.name, value, c.want);
            ++failures;
        }
    }
    if (failures == 0)
        std::puts("installed package: ok");
    return failures != 0;
}
