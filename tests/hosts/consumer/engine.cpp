// The installed engine from a C++ host: a whole matrix through
// tesqa_matrix.h, each entry equal, bit for bit, to the installed library's
// per-pair routine.
#include <tesqa.h>
#include <tesqa_matrix.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main()
{
    const int32_t n = 8, N = 3;
    const std::vector<int32_t> g{0, 1, 2, 1, 0, 2, 1, 1,
                                 1, 1, 0, 2, 0, 2, 1, 0,
                                 2, 2, 2, 0, 1, 0, 0, 1};
    const double beta = 0.7;
    std::vector<double> m(N * N);
    int status = tesqa_matrix_codes(g.data(), N, n, TESQA_MATRIX_SNPGRID, beta, 0, N, 0, N,
                                    m.data(), N, 1);
    if (status != TESQA_MATRIX_OK) {
        std::printf("tesqa_matrix_codes: %s\n", tesqa_matrix_strerror(status));
        return 1;
    }
    int failures = 0;
    for (int32_t i = 0; i < N; ++i)
        for (int32_t j = 0; j < N; ++j) {
            double v = 0;
            snpgrid_(&n, &g[i * n], &g[j * n], &beta, &v);
            if (std::memcmp(&v, &m[i * N + j], sizeof v) != 0) {
                std::printf("entry %d %d: %.17g, routine %.17g\n", i, j, m[i * N + j], v);
                ++failures;
            }
        }
    if (failures == 0)
        std::puts("installed engine: ok");
    return failures != 0;
}
