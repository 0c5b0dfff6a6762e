// Side-by-side timings of the matrix engine through its C API, on one
// random .bed in memory, each case the best of a few repetitions:
//   one beta          tesqa_matrix_bed_many with one beta,
//   four betas        the same count pass giving four matrices,
//   counts            the count pass alone (nbetas = 0, counts out),
//   values            tesqa_matrix_values for one beta from those counts.
// The ratios printed at the end are what to read: the cost of each further
// beta against a single-beta run, on this machine in this run.
//
// usage: tesqa_engine_bench [N [n [threads]]]   (default 2000 100000 0)
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tesqa_matrix.h"
#include "timing.h"

namespace {

void check(int status, const char *what)
{
    if (status != TESQA_MATRIX_OK) {
        fprintf(stderr, "%s: %s\n", what, tesqa_matrix_strerror(status));
        exit(1);
    }
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t N = argc > 1 ? atoll(argv[1]) : 2000, n = argc > 2 ? atoll(argv[2]) : 100000;
    const int threads = argc > 3 ? atoi(argv[3]) : 0;
    const int64_t row = (N + 3) / 4;
    std::vector<uint8_t> bed(static_cast<size_t>(3 + row * n));
    bed[0] = 0x6c, bed[1] = 0x1b, bed[2] = 0x01;
    std::mt19937_64 rng(7);
    for (size_t k = 3; k < bed.size(); ++k)
        bed[k] = static_cast<uint8_t>(rng());
    const int64_t bytes = static_cast<int64_t>(bed.size());
    std::vector<double> m(static_cast<size_t>(N * N) * 4);
    double *outs[4] = {m.data(), m.data() + N * N, m.data() + 2 * N * N, m.data() + 3 * N * N};
    const double betas[4] = {0.5, 1.0, 2.0, 4.0};
    printf("%s; the %s counter\n", cpu_model().c_str(), tesqa_matrix_implementation());
    printf("N = %lld, n = %lld, threads = %d (0: all)\n", static_cast<long long>(N), static_cast<long long>(n), threads);
    printf("%-11s %10s %10s %10s %10s\n", "kernel", "one beta", "four", "counts", "values");
    for (int kernel : {TESQA_MATRIX_HYPERCUBE, TESQA_MATRIX_SNPGRID}) {
        const int classes = TESQA_MATRIX_CLASSES(kernel);
        std::vector<uint32_t> counts(static_cast<size_t>(N * N * classes));
        const double one = best_seconds(3, [&] {
            check(tesqa_matrix_bed_many(bed.data(), bytes, N, n, -9, nullptr, kernel, betas, 1, nullptr, 0,
                                        nullptr, 0, outs, N, nullptr, 0, threads), "one beta");
        });
        const double four = best_seconds(3, [&] {
            check(tesqa_matrix_bed_many(bed.data(), bytes, N, n, -9, nullptr, kernel, betas, 4, nullptr, 0,
                                        nullptr, 0, outs, N, nullptr, 0, threads), "four betas");
        });
        const double count = best_seconds(3, [&] {
            check(tesqa_matrix_bed_many(bed.data(), bytes, N, n, -9, nullptr, kernel, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, 0, counts.data(), N * classes, threads), "counts");
        });
        const double values = best_seconds(3, [&] {
            check(tesqa_matrix_values(kernel, betas[0], counts.data(), N * N, outs[0]), "values");
        });
        printf("%-11s %9.3fs %9.3fs %9.3fs %9.3fs\n", kernel == TESQA_MATRIX_SNPGRID ? "snpgrid" : "hypercube",
               one, four, count, values);
        printf("  each further beta: %.3f of a single-beta run\n", (four - one) / 3 / one);
    }
    return 0;
}
