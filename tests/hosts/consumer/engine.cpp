// The installed engine from a C++ host: a whole matrix through
// tesqa_matrix.h, each entry equal, bit for bit, to the installed library's
// per-pair routine; and, given a fileset, its file library (tesqa_files.h)
// agreeing with its engine on the same genotypes.
#include <tesqa.h>
#include <tesqa_files.h>
#include <tesqa_matrix.h>

#include <cstdio>
#include <cstring>
#include <vector>

/* The fileset's codes, missing calls as -9, and its matrix through the
 * file library's one call against the engine's on those codes. */
int check_fileset(const char *prefix)
{
    tesqa_error error;
    tesqa_fileset *fs = nullptr;
    if (tesqa_fileset_open(&fs, prefix, nullptr, nullptr, &error) != TESQA_OK) {
        std::printf("tesqa_fileset_open: %s\n", error.message);
        return 1;
    }
    const int64_t N = tesqa_fileset_count(fs, TESQA_ROWS), n = tesqa_fileset_count(fs, TESQA_LOCI);
    std::vector<int32_t> codes(static_cast<size_t>(N * n));
    std::vector<double> from_files(static_cast<size_t>(N * N)), from_codes(static_cast<size_t>(N * N));
    const double beta = 2.5;
    double *values[1] = {from_files.data()};
    tesqa_request r;
    tesqa_request_init(&r);
    r.fileset = fs;
    r.kernel = tesqa_kernel_number("snphamming");
    r.missing = TESQA_MISSING_CODE;
    r.betas = &beta;
    r.nbetas = 1;
    r.values = values;
    r.values_stride = N;
    int status = tesqa_fileset_codes(fs, codes.data(), n, 1, &error);
    if (status == TESQA_OK)
        status = tesqa_run(&r, nullptr, &error);
    tesqa_fileset_close(fs);
    if (status != TESQA_OK) {
        std::printf("file library: %s\n", error.message);
        return 1;
    }
    status = tesqa_matrix_codes(codes.data(), N, n, TESQA_MATRIX_SNPHAMMING, beta, 0, N, 0, N, from_codes.data(), N, 1);
    if (status != TESQA_MATRIX_OK || std::memcmp(from_files.data(), from_codes.data(), from_files.size() * sizeof(double))) {
        std::puts("the file library's matrix is not the engine's");
        return 1;
    }
    std::puts("installed file library: ok");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && check_fileset(argv[1]))
        return 1;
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
