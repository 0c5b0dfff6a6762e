// Every entry of every matrix or block against the library's exported
// routine, loaded by path as a host loads it, called on the two individuals'
// int32 code vectors: the bit patterns must agree.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "tesqa_matrix.h"

namespace {

using ref::Kernel;

const host::Library &lib()
{
    static host::Library loaded;
    return loaded;
}

int engine_kernel(Kernel k)
{
    switch (k) {
    case Kernel::hypercube: return TESQA_MATRIX_HYPERCUBE;
    case Kernel::snphamming: return TESQA_MATRIX_SNPHAMMING;
    case Kernel::snpgrid: break;
    }
    return TESQA_MATRIX_SNPGRID;
}

bool same_bits(double a, double b)
{
    return (isnan(a) && isnan(b)) || memcmp(&a, &b, sizeof a) == 0;
}

struct Data {
    int64_t N, n;
    std::vector<int32_t> codes;
    const int32_t *row(int64_t i) const { return codes.data() + i * n; }
};

// Independent genotypes at per-locus allele frequencies (some loci fixed),
// a fraction of them replaced by the missing code, a few individuals
// duplicated so that identical rows occur.
Data realistic(int64_t N, int64_t n, double missing, int32_t missing_code, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d{N, n, std::vector<int32_t>(static_cast<size_t>(N * n))};
    std::vector<double> p(static_cast<size_t>(n));
    for (auto &f : p)
        f = u(rng) < 0.05 ? 0.0 : u(rng) * 0.5;
    for (int64_t i = 0; i < N; ++i) {
        if (i >= 3 && i % 7 == 3) {
            std::copy(d.row(i - 3), d.row(i - 3) + n, d.codes.begin() + i * n);
            continue;
        }
        for (int64_t s = 0; s < n; ++s) {
            const double f = p[static_cast<size_t>(s)];
            int32_t c = (u(rng) < f) + (u(rng) < f);
            if (u(rng) < missing)
                c = missing_code;
            d.codes[static_cast<size_t>(i * n + s)] = c;
        }
    }
    return d;
}

struct BlockCase {
    int64_t r0, r1, c0, c1;
};

void expect_block(const Data &d, Kernel k, double beta, BlockCase b, int threads,
                  const std::vector<double> &out, int64_t stride, const char *what)
{
    int64_t bad = 0;
    for (int64_t i = b.r0; i < b.r1; ++i)
        for (int64_t j = b.c0; j < b.c1; ++j) {
            const double want = lib().call(k, static_cast<int32_t>(d.n), d.row(i), d.row(j), beta);
            const double got = out[static_cast<size_t>((i - b.r0) * stride + (j - b.c0))];
            if (!same_bits(got, want) && bad++ < 5)
                ADD_FAILURE() << what << " " << host::kernel_name(k) << " beta " << beta << " N "
                              << d.N << " n " << d.n << " threads " << threads << " entry (" << i
                              << ", " << j << "): got " << std::hexfloat << got << " want " << want;
        }
    EXPECT_EQ(bad, 0);
}

// The block through the int32 entry point, with a stride wider than the
// block and guard values around it that must survive.
void check_codes(const Data &d, Kernel k, double beta, BlockCase b, int threads)
{
    const int64_t width = b.c1 - b.c0, stride = width + 3;
    const double guard = -12345.0;
    std::vector<double> out(static_cast<size_t>((b.r1 - b.r0) * stride + 1), guard);
    ASSERT_EQ(tesqa_matrix_codes(d.codes.data(), d.N, d.n, engine_kernel(k), beta, b.r0, b.r1, b.c0,
                                 b.c1, out.data(), stride, threads),
              TESQA_MATRIX_OK);
    expect_block(d, k, beta, b, threads, out, stride, "codes");
    for (int64_t r = 0; r < b.r1 - b.r0; ++r)
        for (int64_t c = width; c < stride; ++c)
            ASSERT_EQ(out[static_cast<size_t>(r * stride + c)], guard);
    ASSERT_EQ(out.back(), guard);
}

// PLINK 1 SNP-major bytes written by the test itself: two bits per
// genotype, 00 for two copies of the first allele, 10 for one, 11 for none,
// 01 missing.
std::vector<uint8_t> to_bed(const Data &d, int32_t missing_code)
{
    const int64_t row = (d.N + 3) / 4;
    std::vector<uint8_t> bed(static_cast<size_t>(3 + row * d.n), 0);
    bed[0] = 0x6c, bed[1] = 0x1b, bed[2] = 0x01;
    for (int64_t s = 0; s < d.n; ++s)
        for (int64_t i = 0; i < d.N; ++i) {
            const int32_t c = d.codes[static_cast<size_t>(i * d.n + s)];
            const unsigned bits = c == missing_code ? 1u : c == 2 ? 0u : c == 1 ? 2u : 3u;
            bed[static_cast<size_t>(3 + s * row + i / 4)] |= static_cast<uint8_t>(bits << (2 * (i % 4)));
        }
    return bed;
}

const double betas[] = {0.05, 0.6931471805599453, 1e-9, 0.0, 40.0, INFINITY, -0.25, NAN};

TEST(Matrix, WholeMatricesAndBlocksAgreeWithTheRoutines)
{
    struct Shape {
        int64_t N, n;
    };
    // n off every word width (64, 256) and across a pass boundary (16384);
    // many pairs over few loci, where mismatch values come from a table.
    const Shape shapes[] = {{1, 1}, {2, 63}, {2, 0}, {5, 65}, {37, 257}, {70, 1000}, {33, 8200}, {7, 16700}, {150, 20}};
    for (const Shape &s : shapes) {
        const Data d = realistic(s.N, s.n, 0.03, -9, static_cast<uint32_t>(s.N * 131 + s.n));
        for (Kernel k : host::all_kernels)
            for (double beta : betas)
                check_codes(d, k, beta, {0, s.N, 0, s.N}, beta == betas[0] ? 1 : 4);
    }
    const Data d = realistic(70, 300, 0.05, -9, 7);
    const BlockCase blocks[] = {
        {3, 40, 35, 70}, {0, 5, 60, 70}, {64, 70, 0, 33}, {5, 50, 5, 50}, {10, 11, 10, 11}, {7, 7, 0, 9}};
    for (Kernel k : host::all_kernels)
        for (const BlockCase &b : blocks)
            for (int threads : {1, 3, 0})
                check_codes(d, k, 0.3, b, threads);
}

// Blocks of several tiles counted over several chunks of loci (the last
// one partial, and a partial last group): at one thread the engine takes
// its blocks of 64 or 128 individuals here, at more smaller ones; a block
// off the diagonal, one across it, and the fourth state whose classes the
// counter must add (-1 is one step from 0).
TEST(Matrix, BlocksOfTilesOverManyChunks)
{
    for (int32_t missing : {-9, -1}) {
        const Data d = realistic(200, 17000, 0.04, missing, static_cast<uint32_t>(200 - missing));
        for (Kernel k : host::all_kernels) {
            check_codes(d, k, 0.7, {0, d.N, 0, d.N}, 1);
            check_codes(d, k, 0.7, {130, 200, 0, 195}, 1);
            check_codes(d, k, 0.7, {10, 170, 10, 170}, 3);
        }
    }
}

// /proc/cpuinfo's flags, which Linux clears where the operating system
// does not save a unit's registers: an account of the CPU apart from the
// engine's own CPUID and XGETBV.
[[maybe_unused]] bool cpu_flags_have(std::initializer_list<const char *> flags)
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> have;
        for (std::string w; words >> w;)
            have.insert(w);
        for (const char *f : flags)
            if (!have.count(f))
                return false;
        return true;
    }
    return false;
}

// What each name forces: itself where the CPU has it, else the best one it
// has (never an illegal instruction), and the values stay the routine's.
TEST(Matrix, ForcedImplementationsRunOrFallBackToTheBest)
{
    const char *saved = getenv("TESQA_MATRIX_IMPLEMENTATION");
    const std::string keep = saved ? saved : "";
    unsetenv("TESQA_MATRIX_IMPLEMENTATION");
    const std::string best = tesqa_matrix_implementation();
#if defined(__x86_64__)
    const bool avx2 = cpu_flags_have({"avx2", "popcnt"});
    const bool avx512 = cpu_flags_have({"avx2", "popcnt", "avx512f", "avx512bw", "avx512vl", "avx512_vpopcntdq"});
    EXPECT_EQ(best, avx512 ? "avx512" : avx2 ? "avx2" : "portable");
    const std::pair<const char *, bool> names[] = {
        {"portable", true}, {"avx2", avx2}, {"avx512", avx512}, {"neon", false}, {"sse9", false}, {"", false}};
#elif defined(__aarch64__)
    EXPECT_EQ(best, "neon");
    const std::pair<const char *, bool> names[] = {
        {"portable", true}, {"avx2", false}, {"avx512", false}, {"neon", true}, {"sse9", false}, {"", false}};
#else
    EXPECT_EQ(best, "portable");
    const std::pair<const char *, bool> names[] = {{"portable", true}, {"avx512", false}, {"neon", false}};
#endif
    const Data d = realistic(45, 700, 0.05, -1, 31u);
    for (const auto &[name, has] : names) {
        setenv("TESQA_MATRIX_IMPLEMENTATION", name, 1);
        EXPECT_EQ(tesqa_matrix_implementation(), has ? std::string(name) : best) << "forced '" << name << "'";
        for (Kernel k : host::all_kernels)
            check_codes(d, k, 0.4, {0, d.N, 0, d.N}, 2);
    }
    if (saved)
        setenv("TESQA_MATRIX_IMPLEMENTATION", keep.c_str(), 1);
    else
        unsetenv("TESQA_MATRIX_IMPLEMENTATION");
}

TEST(Matrix, CodesOutsideZeroToTwoStayExact)
{
    // A fourth code that the grid classes do see (-1 is one step from 0, two
    // from 1, and -1 * -1 = 1; 3 and 4 neighbour 2; the two odd squares
    // roots of 1 modulo 2^32 besides +-1), then rows with codes
    // that four states cannot hold, up to the 32-bit extremes.
    for (int32_t fourth : {-9, -1, -2, 3, 4, INT32_MIN + 1, INT32_MAX}) {
        const Data d = realistic(40, 333, 0.1, fourth, static_cast<uint32_t>(fourth) + 5u);
        for (Kernel k : host::all_kernels)
            check_codes(d, k, 0.4, {0, 40, 0, 40}, 2);
    }
    Data d = realistic(45, 200, 0.05, -9, 99);
    const int32_t odd[] = {INT32_MIN, INT32_MAX, 7, -1, 3, 1000000, -9, 5};
    std::mt19937 rng(3);
    for (int64_t i : {0, 13, 14, 44})
        for (int t = 0; t < 12; ++t)
            d.codes[static_cast<size_t>(i * d.n + rng() % d.n)] = odd[rng() % 8];
    for (Kernel k : host::all_kernels) {
        check_codes(d, k, 0.4, {0, 45, 0, 45}, 3);
        check_codes(d, k, 0.4, {10, 20, 30, 45}, 1);
    }
}

// Rows of one code each, so that a pair is in the same class at every
// locus, over several passes over a tile: each counter at its largest.
// Without the missing code the grid counts two classes, with it three.
// At beta 10 a value still moves with a single locus at these counts.
TEST(Matrix, PairsOfOneClassAtEveryLocus)
{
    const int32_t rows[][7] = {{0, 1, 2, 1, 0, 2, 1}, {0, 1, 2, -9, 1, -9, 2}};
    for (const auto &r : rows) {
        Data d{7, 40000, {}};
        for (int32_t c : r)
            d.codes.insert(d.codes.end(), static_cast<size_t>(d.n), c);
        for (Kernel k : host::all_kernels)
            check_codes(d, k, 10.0, {0, d.N, 0, d.N}, 2);
    }
}

TEST(Matrix, BedBytesGiveTheValuesOfTheirCodes)
{
    for (int32_t missing : {-9, 0, 1, 2, -1, 3}) {
        for (int64_t N : {1, 2, 7, 41, 97}) {
            const Data d = realistic(N, 130, 0.05, missing, static_cast<uint32_t>(N) + 17u);
            const std::vector<uint8_t> bed = to_bed(d, missing);
            std::vector<int32_t> decoded(d.codes.size());
            ASSERT_EQ(tesqa_bed_to_codes(bed.data(), static_cast<int64_t>(bed.size()), N, d.n, missing,
                                         decoded.data()),
                      TESQA_MATRIX_OK);
            ASSERT_EQ(decoded, d.codes);
            const BlockCase b = N > 3 ? BlockCase{1, N, 0, N - 2} : BlockCase{0, N, 0, N};
            for (Kernel k : host::all_kernels) {
                const int64_t stride = b.c1 - b.c0;
                std::vector<double> out(static_cast<size_t>((b.r1 - b.r0) * stride));
                ASSERT_EQ(tesqa_matrix_bed(bed.data(), static_cast<int64_t>(bed.size()), N, d.n, missing,
                                           engine_kernel(k), 0.2, b.r0, b.r1, b.c0, b.c1, out.data(),
                                           stride, 2),
                          TESQA_MATRIX_OK);
                expect_block(d, k, 0.2, b, 2, out, stride, "bed");
            }
        }
    }
}

// Entry (i, j) of a matrix between chosen individuals against the routine
// on the individuals' own code rows.
void expect_pairs(const Data &a, const std::vector<int64_t> &rows, const Data &b,
                  const std::vector<int64_t> &cols, Kernel k, double beta,
                  const std::vector<double> &out, const char *what)
{
    int64_t bad = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < cols.size(); ++j) {
            const double want = lib().call(k, static_cast<int32_t>(a.n), a.row(rows[i]), b.row(cols[j]), beta);
            const double got = out[i * cols.size() + j];
            if (!same_bits(got, want) && bad++ < 5)
                ADD_FAILURE() << what << " " << host::kernel_name(k) << " entry (" << i << ", " << j
                              << "): got " << std::hexfloat << got << " want " << want;
        }
    EXPECT_EQ(bad, 0);
}

std::vector<int64_t> all_of(int64_t N)
{
    std::vector<int64_t> v(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i)
        v[static_cast<size_t>(i)] = i;
    return v;
}

// Two genotype sets (the second with codes of its own outside 0..2, so that
// general rows meet packed ones, and stored column-major as R stores it),
// and chosen individuals of a .bed: repeats,
// reversed order, one individual, a list equal to itself (the symmetric path)
// and lists that differ.
TEST(Matrix, CrossSetsAndSelectionsAgreeWithTheRoutines)
{
    const Data a = realistic(37, 300, 0.03, -9, 5u);
    Data b = realistic(11, 300, 0.03, 7, 6u);
    b.codes[17] = 5;
    std::vector<int32_t> b_by_locus(b.codes.size());
    for (int64_t i = 0; i < b.N; ++i)
        for (int64_t s = 0; s < b.n; ++s)
            b_by_locus[static_cast<size_t>(i + s * b.N)] = b.codes[static_cast<size_t>(i * b.n + s)];
    for (Kernel k : host::all_kernels) {
        std::vector<double> out(static_cast<size_t>(a.N * b.N));
        ASSERT_EQ(tesqa_matrix_codes_cross(a.codes.data(), a.N, a.n, 1, b_by_locus.data(), b.N, 1, b.N, a.n,
                                           engine_kernel(k), 0.3, out.data(), b.N, 3),
                  TESQA_MATRIX_OK);
        expect_pairs(a, all_of(a.N), b, all_of(b.N), k, 0.3, out, "cross a x b");
        out.assign(static_cast<size_t>(b.N * b.N), 0.0);
        ASSERT_EQ(tesqa_matrix_codes_cross(b_by_locus.data(), b.N, 1, b.N, b_by_locus.data(), b.N, 1, b.N, b.n,
                                           engine_kernel(k), 0.3, out.data(), b.N, 2),
                  TESQA_MATRIX_OK);
        expect_pairs(b, all_of(b.N), b, all_of(b.N), k, 0.3, out, "cross b x b, column-major");
    }

    const std::vector<uint8_t> bed = to_bed(a, -9);
    const std::vector<int64_t> lists[] = {{36, 0, 5, 5, 12}, {3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                                          {20, 19, 18, 17}, all_of(a.N)};
    for (Kernel k : host::all_kernels)
        for (const auto &rows : lists)
            for (const auto &cols : lists) {
                std::vector<double> out(rows.size() * cols.size());
                ASSERT_EQ(tesqa_matrix_bed_select(bed.data(), static_cast<int64_t>(bed.size()), a.N, a.n, -9,
                                                  engine_kernel(k), 1.1, rows.data(),
                                                  static_cast<int64_t>(rows.size()), cols.data(),
                                                  static_cast<int64_t>(cols.size()), out.data(),
                                                  static_cast<int64_t>(cols.size()), 2),
                          TESQA_MATRIX_OK);
                expect_pairs(a, rows, a, cols, k, 1.1, out, "bed selection");
            }
    std::vector<double> out(static_cast<size_t>(a.N * a.N));
    ASSERT_EQ(tesqa_matrix_bed_select(bed.data(), static_cast<int64_t>(bed.size()), a.N, a.n, -9,
                                      TESQA_MATRIX_SNPGRID, 1.1, nullptr, 0, nullptr, 0, out.data(), a.N, 2),
              TESQA_MATRIX_OK);
    expect_pairs(a, all_of(a.N), a, all_of(a.N), Kernel::snpgrid, 1.1, out, "bed, every individual");

    const int64_t outside[] = {0, 37}, negative[] = {-1};
    const int64_t size = static_cast<int64_t>(bed.size());
    EXPECT_EQ(tesqa_matrix_bed_select(bed.data(), size, a.N, a.n, -9, 1, 1.0, outside, 2, nullptr, 0, out.data(), a.N, 1),
              TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_bed_select(bed.data(), size, a.N, a.n, -9, 1, 1.0, nullptr, 0, negative, 1, out.data(), 1, 1),
              TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_bed_select(bed.data(), size, a.N, a.n, -9, 1, 1.0, outside, 1, nullptr, 0, out.data(), 3, 1),
              TESQA_MATRIX_EINVAL); // stride under the column count
    EXPECT_EQ(tesqa_matrix_bed_select(bed.data(), size - 1, a.N, a.n, -9, 1, 1.0, nullptr, 0, nullptr, 0, out.data(), a.N, 1),
              TESQA_MATRIX_EBED);
    const int32_t *p = a.codes.data(), *q = b.codes.data();
    const int64_t n = a.n;
    EXPECT_EQ(tesqa_matrix_codes_cross(p, a.N, n, 1, nullptr, 2, n, 1, n, 1, 1.0, out.data(), 2, 1), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_codes_cross(p, a.N, n, 1, q, b.N, n, 1, n, 1, 1.0, out.data(), b.N - 1, 1), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_codes_cross(p, a.N, -n, 1, q, b.N, n, 1, n, 1, 1.0, out.data(), b.N, 1), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_codes_cross(p, a.N, n, 1, q, b.N, n, 1, n, 4, 1.0, out.data(), b.N, 1), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_codes_cross(p, 0, n, 1, q, b.N, n, 1, n, 1, 1.0, nullptr, 0, 1), TESQA_MATRIX_OK);
}

// The imputation written out plainly: per locus, count the calls 0, 1, 2
// (codes equal to `missing` and codes outside 0..2 are not calls), take the
// most frequent, the smaller on a tie, 0 without calls.
std::vector<uint8_t> plain_modes(const Data &d, int32_t missing)
{
    std::vector<uint8_t> modes(static_cast<size_t>(d.n));
    for (int64_t s = 0; s < d.n; ++s) {
        int64_t calls[3] = {0, 0, 0};
        for (int64_t i = 0; i < d.N; ++i) {
            const int32_t c = d.row(i)[s];
            if (c != missing && c >= 0 && c <= 2)
                ++calls[c];
        }
        int best = 0;
        if (calls[1] > calls[best])
            best = 1;
        if (calls[2] > calls[best])
            best = 2;
        modes[static_cast<size_t>(s)] = static_cast<uint8_t>(best);
    }
    return modes;
}

Data imputed(const Data &d, int32_t missing, const std::vector<uint8_t> &modes)
{
    Data out = d;
    for (int64_t i = 0; i < d.N; ++i)
        for (int64_t s = 0; s < d.n; ++s) {
            int32_t &c = out.codes[static_cast<size_t>(i * d.n + s)];
            if (c == missing)
                c = modes[static_cast<size_t>(s)];
        }
    return out;
}

// Missing calls imputed by the locus mode: a locus where everyone is
// missing, loci with ties, a fully missing individual; every entry must be
// the routine's value on the imputed codes, from the .bed and from codes
// (with an unusual code left in, which is not missing and stays exact).
// 71 individuals: two words of 32 counted at once and a partial last byte.
TEST(Matrix, ImputedMissingCallsGiveTheRoutinesValuesOfTheImputedCodes)
{
    Data d = realistic(71, 200, 0.2, -9, 11u);
    for (int64_t i = 0; i < d.N; ++i) {
        d.codes[static_cast<size_t>(i * d.n + 0)] = -9;               // no call at locus 0
        d.codes[static_cast<size_t>(i * d.n + 1)] = i < 10 ? 2 : i < 20 ? 1 : -9; // tie 1 and 2
        d.codes[static_cast<size_t>(i * d.n + 2)] = i % 2 ? 0 : (i % 4 ? 2 : -9); // 0 most
    }
    for (int64_t s = 0; s < d.n; ++s)
        d.codes[static_cast<size_t>(5 * d.n + s)] = -9; // an individual without calls
    const std::vector<uint8_t> want = plain_modes(d, -9);
    ASSERT_EQ(want[0], 0);
    ASSERT_EQ(want[1], 1);
    const std::vector<uint8_t> bed = to_bed(d, -9);
    const int64_t size = static_cast<int64_t>(bed.size());
    std::vector<uint8_t> modes(static_cast<size_t>(d.n), 9);
    ASSERT_EQ(tesqa_bed_modes(bed.data(), size, d.N, d.n, nullptr, 0, modes.data(), 3), TESQA_MATRIX_OK);
    EXPECT_EQ(modes, want);
    std::vector<uint8_t> from_codes(static_cast<size_t>(d.n), 9);
    ASSERT_EQ(tesqa_codes_modes(d.codes.data(), d.N, d.n, 1, d.n, -9, from_codes.data(), 2), TESQA_MATRIX_OK);
    EXPECT_EQ(from_codes, want);

    // Modes among some individuals only: those of the subset itself.
    const std::vector<int64_t> among = {3, 4, 5, 6, 7, 8, 20, 21, 22};
    Data sub{static_cast<int64_t>(among.size()), d.n, {}};
    for (int64_t i : among)
        sub.codes.insert(sub.codes.end(), d.row(i), d.row(i) + d.n);
    ASSERT_EQ(tesqa_bed_modes(bed.data(), size, d.N, d.n, among.data(), static_cast<int64_t>(among.size()),
                              modes.data(), 1),
              TESQA_MATRIX_OK);
    EXPECT_EQ(modes, plain_modes(sub, -9));

    const Data full = imputed(d, -9, want);
    const std::vector<int64_t> rows = {5, 0, 28, 13, 13}, everyone = all_of(d.N);
    for (Kernel k : host::all_kernels) {
        std::vector<double> out(static_cast<size_t>(d.N * d.N));
        ASSERT_EQ(tesqa_matrix_bed_imputed(bed.data(), size, d.N, d.n, want.data(), engine_kernel(k), 0.4,
                                           nullptr, 0, nullptr, 0, out.data(), d.N, 2),
                  TESQA_MATRIX_OK);
        expect_pairs(full, everyone, full, everyone, k, 0.4, out, "bed imputed");
        out.assign(rows.size() * everyone.size(), 0.0);
        ASSERT_EQ(tesqa_matrix_bed_imputed(bed.data(), size, d.N, d.n, want.data(), engine_kernel(k), 0.4,
                                           rows.data(), static_cast<int64_t>(rows.size()), nullptr, 0, out.data(),
                                           d.N, 2),
                  TESQA_MATRIX_OK);
        expect_pairs(full, rows, full, everyone, k, 0.4, out, "bed imputed, rows");
    }

    Data odd = d;
    odd.codes[static_cast<size_t>(7 * d.n + 3)] = 6; // not missing: kept, exact
    const Data odd_full = imputed(odd, -9, want);
    for (Kernel k : host::all_kernels) {
        std::vector<double> out(static_cast<size_t>(d.N * d.N));
        ASSERT_EQ(tesqa_matrix_codes_cross_imputed(odd.codes.data(), d.N, d.n, 1, odd.codes.data(), d.N, d.n, 1,
                                                   d.n, -9, want.data(), engine_kernel(k), 0.4, out.data(), d.N, 2),
                  TESQA_MATRIX_OK);
        expect_pairs(odd_full, everyone, odd_full, everyone, k, 0.4, out, "codes imputed");
    }

    std::vector<uint8_t> bad = want;
    bad[4] = 3;
    std::vector<double> out(static_cast<size_t>(d.N * d.N));
    EXPECT_EQ(tesqa_matrix_bed_imputed(bed.data(), size, d.N, d.n, bad.data(), 1, 0.4, nullptr, 0, nullptr, 0,
                                       out.data(), d.N, 1),
              TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_bed_imputed(bed.data(), size, d.N, d.n, nullptr, 1, 0.4, nullptr, 0, nullptr, 0,
                                       out.data(), d.N, 1),
              TESQA_MATRIX_EINVAL);
    const int64_t outside[] = {71};
    EXPECT_EQ(tesqa_bed_modes(bed.data(), size, d.N, d.n, outside, 1, modes.data(), 1), TESQA_MATRIX_EINVAL);
}

// Several betas from one count pass, and counts added up over two halves
// of the loci turned into values: each matrix the bits of a single-beta call.
// .bed bytes packed at shapes around the packer's units (32 individuals by
// a group of 512 loci, 64 loci to a word): individuals not a multiple of 4
// or 32, with the padding bits of each row's last byte set (no genotype
// reads them); loci of exactly one group, and of groups followed by a
// partial word or a partial group.  The missing call kept as the fourth
// state, as a code in 0..2, and imputed per locus; the whole matrix and a
// block of it.
TEST(Matrix, BedPackedAtOddShapesGivesTheRoutinesValues)
{
    struct Shape {
        int64_t N, n;
    };
    for (const Shape sh : {Shape{33, 512}, Shape{67, 1100}, Shape{130, 1537}, Shape{261, 577}}) {
        for (const int32_t missing : {-9, 1}) {
            const Data d = realistic(sh.N, sh.n, 0.05, missing, static_cast<uint32_t>(sh.N * 31 + sh.n) + 7u);
            std::vector<uint8_t> bed = to_bed(d, missing);
            const int64_t row = (d.N + 3) / 4;
            if (d.N % 4)
                for (int64_t s = 0; s < d.n; ++s)
                    bed[static_cast<size_t>(3 + s * row + row - 1)] |= static_cast<uint8_t>(0xff << (2 * (d.N % 4)));
            const int64_t size = static_cast<int64_t>(bed.size());
            for (const BlockCase b : {BlockCase{0, d.N, 0, d.N}, BlockCase{1, d.N - 2, 3, d.N}}) {
                for (Kernel k : host::all_kernels) {
                    const int64_t stride = b.c1 - b.c0;
                    std::vector<double> out(static_cast<size_t>((b.r1 - b.r0) * stride));
                    ASSERT_EQ(tesqa_matrix_bed(bed.data(), size, d.N, d.n, missing, engine_kernel(k), 0.3, b.r0,
                                               b.r1, b.c0, b.c1, out.data(), stride, 3),
                              TESQA_MATRIX_OK);
                    expect_block(d, k, 0.3, b, 3, out, stride, "bed, odd shape");
                }
            }
            if (missing != -9)
                continue;
            std::vector<uint8_t> modes(static_cast<size_t>(d.n));
            ASSERT_EQ(tesqa_bed_modes(bed.data(), size, d.N, d.n, nullptr, 0, modes.data(), 3), TESQA_MATRIX_OK);
            ASSERT_EQ(modes, plain_modes(d, -9));
            const Data full = imputed(d, -9, modes);
            const std::vector<int64_t> everyone = all_of(d.N);
            for (Kernel k : host::all_kernels) {
                std::vector<double> out(static_cast<size_t>(d.N * d.N));
                ASSERT_EQ(tesqa_matrix_bed_imputed(bed.data(), size, d.N, d.n, modes.data(), engine_kernel(k), 0.3,
                                                   nullptr, 0, nullptr, 0, out.data(), d.N, 3),
                          TESQA_MATRIX_OK);
                expect_pairs(full, everyone, full, everyone, k, 0.3, out, "bed imputed, odd shape");
            }
        }
    }
}

TEST(Matrix, ManyBetasAndAddedCountsGiveTheSingleBetaBits)
{
    const Data d = realistic(23, 333, 0.05, -9, 21u);
    const std::vector<uint8_t> bed = to_bed(d, -9);
    const int64_t size = static_cast<int64_t>(bed.size()), N = d.N;
    const double betas[] = {0.01, 0.5, 2.0, 0.0, 40.0};
    const int nb = 5;
    const int64_t half = 200; // not a multiple of 64 on purpose
    Data lo{N, half, {}}, hi{N, d.n - half, {}};
    for (int64_t i = 0; i < N; ++i) {
        lo.codes.insert(lo.codes.end(), d.row(i), d.row(i) + half);
        hi.codes.insert(hi.codes.end(), d.row(i) + half, d.row(i) + d.n);
    }
    for (Kernel k : host::all_kernels) {
        const int kernel = engine_kernel(k), classes = TESQA_MATRIX_CLASSES(kernel);
        std::vector<std::vector<double>> many(nb, std::vector<double>(static_cast<size_t>(N * N)));
        double *outs[nb];
        for (int b = 0; b < nb; ++b)
            outs[b] = many[static_cast<size_t>(b)].data();
        std::vector<uint32_t> counts(static_cast<size_t>(N * N * classes));
        ASSERT_EQ(tesqa_matrix_bed_many(bed.data(), size, N, d.n, -9, nullptr, kernel, betas, nb, nullptr, 0,
                                        nullptr, 0, outs, N, counts.data(), N * classes, 2),
                  TESQA_MATRIX_OK);
        std::vector<uint32_t> part(counts.size()), sum(counts.size(), 0);
        for (const Data *h : {&lo, &hi}) {
            ASSERT_EQ(tesqa_matrix_codes_many(h->codes.data(), N, h->n, 1, h->codes.data(), N, h->n, 1, h->n, -9,
                                              nullptr, kernel, nullptr, 0, nullptr, 0, part.data(), N * classes, 3),
                      TESQA_MATRIX_OK);
            for (size_t q = 0; q < sum.size(); ++q)
                sum[q] += part[q];
        }
        EXPECT_EQ(sum, counts) << host::kernel_name(k);
        for (int b = 0; b < nb; ++b) {
            std::vector<double> single(static_cast<size_t>(N * N)), from_counts(single.size());
            ASSERT_EQ(tesqa_matrix_bed(bed.data(), size, N, d.n, -9, kernel, betas[b], 0, N, 0, N, single.data(), N, 1),
                      TESQA_MATRIX_OK);
            ASSERT_EQ(tesqa_matrix_values(kernel, betas[b], sum.data(), N * N, from_counts.data()), TESQA_MATRIX_OK);
            EXPECT_EQ(memcmp(single.data(), many[static_cast<size_t>(b)].data(), single.size() * sizeof(double)), 0)
                << host::kernel_name(k) << " beta " << betas[b] << ": many betas";
            EXPECT_EQ(memcmp(single.data(), from_counts.data(), single.size() * sizeof(double)), 0)
                << host::kernel_name(k) << " beta " << betas[b] << ": added counts";
        }
    }
    std::vector<uint32_t> counts(static_cast<size_t>(N * N));
    EXPECT_EQ(tesqa_matrix_bed_many(bed.data(), size, N, d.n, -9, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, 0, 1),
              TESQA_MATRIX_EINVAL); // asks for nothing
    EXPECT_EQ(tesqa_matrix_bed_many(bed.data(), size, N, d.n, -9, nullptr, TESQA_MATRIX_SNPGRID, nullptr, 0, nullptr,
                                    0, nullptr, 0, nullptr, 0, counts.data(), N, 1),
              TESQA_MATRIX_EINVAL); // counts stride under 3 per pair
    EXPECT_EQ(tesqa_matrix_values(7, 1.0, counts.data(), 1, nullptr), TESQA_MATRIX_EINVAL);
}

TEST(Matrix, SummaryCountsWhatTheEntriesAre)
{
    const double sub = 1e-310, nan = NAN;
    // Symmetric: only i < j counts, so the diagonal's 7 and the lower
    // triangle's -5 are not seen; the wider stride's padding neither.
    const double square[3 * 4] = {7, 0, sub, -1,
                                  -5, 7, 1, -1,
                                  -5, -5, 7, -1};
    tesqa_matrix_summary s;
    ASSERT_EQ(tesqa_matrix_summarize(square, 3, 3, 4, 1, &s), TESQA_MATRIX_OK);
    EXPECT_EQ(s.entries, 3);
    EXPECT_EQ(s.zeros, 1);
    EXPECT_EQ(s.subnormals, 1);
    EXPECT_EQ(s.ones, 1);
    EXPECT_EQ(s.nans, 0);
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 1.0);
    const double rect[2 * 3] = {nan, 0.25, 1, 0.5, nan, 0.75};
    ASSERT_EQ(tesqa_matrix_summarize(rect, 2, 3, 3, 0, &s), TESQA_MATRIX_OK);
    EXPECT_EQ(s.entries, 6);
    EXPECT_EQ(s.nans, 2);
    EXPECT_EQ(s.min, 0.25);
    EXPECT_EQ(s.max, 1.0);
    ASSERT_EQ(tesqa_matrix_summarize(rect, 1, 1, 1, 1, &s), TESQA_MATRIX_OK);
    EXPECT_EQ(s.entries, 0);
    EXPECT_TRUE(isnan(s.min) && isnan(s.max));
    EXPECT_EQ(tesqa_matrix_summarize(rect, 2, 3, 3, 1, &s), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_summarize(rect, 2, 3, 2, 0, &s), TESQA_MATRIX_EINVAL);
}

TEST(Matrix, BadArgumentsGetTheirStatus)
{
    const int32_t codes[6] = {0, 1, 2, 2, 1, 0};
    double out[4];
    struct Case {
        int64_t N, n;
        int kernel;
        int64_t r0, r1, c0, c1, stride;
        bool null_out;
        int status;
    };
    const Case cases[] = {
        {2, 3, 0, 0, 2, 0, 2, 2, false, TESQA_MATRIX_OK},
        {2, 3, 3, 0, 2, 0, 2, 2, false, TESQA_MATRIX_EINVAL},   // kernel
        {2, 3, -1, 0, 2, 0, 2, 2, false, TESQA_MATRIX_EINVAL},  // kernel
        {-1, 3, 0, 0, 0, 0, 0, 2, false, TESQA_MATRIX_EINVAL},  // N
        {2, -3, 0, 0, 2, 0, 2, 2, false, TESQA_MATRIX_EINVAL},  // n
        {2, int64_t(1) << 31, 0, 0, 2, 0, 2, 2, false, TESQA_MATRIX_EINVAL}, // n past int32
        {2, 3, 0, 0, 3, 0, 2, 2, false, TESQA_MATRIX_EINVAL},   // rows past N
        {2, 3, 0, 1, 0, 0, 2, 2, false, TESQA_MATRIX_EINVAL},   // reversed rows
        {2, 3, 0, 0, 2, -1, 1, 2, false, TESQA_MATRIX_EINVAL},  // negative column
        {2, 3, 0, 0, 2, 0, 2, 1, false, TESQA_MATRIX_EINVAL},   // stride under width
        {2, 3, 0, 0, 2, 0, 2, 2, true, TESQA_MATRIX_EINVAL},    // null out
        {2, 3, 0, 1, 1, 0, 2, 0, true, TESQA_MATRIX_OK},        // empty block writes nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(tesqa_matrix_codes(codes, c.N, c.n, c.kernel, 0.5, c.r0, c.r1, c.c0, c.c1,
                                     c.null_out ? nullptr : out, c.stride, 1),
                  c.status)
            << "N " << c.N << " n " << c.n << " kernel " << c.kernel << " block " << c.r0 << ".." << c.r1
            << " x " << c.c0 << ".." << c.c1 << " stride " << c.stride;
    EXPECT_EQ(tesqa_matrix_codes(nullptr, 2, 3, 0, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EINVAL);

    // 2 individuals x 3 loci: one byte per SNP after the magic bytes.
    const uint8_t good[6] = {0x6c, 0x1b, 0x01, 0x00, 0x0b, 0x0f};
    const uint8_t magic[6] = {0x6c, 0x1b, 0x00, 0x00, 0x0b, 0x0f};
    int32_t decoded[6];
    EXPECT_EQ(tesqa_matrix_bed(good, 6, 2, 3, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_OK);
    EXPECT_EQ(tesqa_matrix_bed(good, 5, 2, 3, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EBED);
    EXPECT_EQ(tesqa_matrix_bed(good, 6, 5, 3, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EBED);
    EXPECT_EQ(tesqa_matrix_bed(good, 6, 2, 4, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EBED);
    EXPECT_EQ(tesqa_matrix_bed(magic, 6, 2, 3, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EBED);
    EXPECT_EQ(tesqa_matrix_bed(good, 2, 2, 3, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EBED);
    EXPECT_EQ(tesqa_matrix_bed(nullptr, 6, 2, 3, -9, 1, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_matrix_bed(good, 6, 2, 3, -9, 7, 0.5, 0, 2, 0, 2, out, 2, 1), TESQA_MATRIX_EINVAL);
    EXPECT_EQ(tesqa_bed_to_codes(magic, 6, 2, 3, -9, decoded), TESQA_MATRIX_EBED);
    ASSERT_EQ(tesqa_bed_to_codes(good, 6, 2, 3, -9, decoded), TESQA_MATRIX_OK);
    // SNP bytes 0x00, 0x0b, 0x0f, low bits first: individual 0 reads 00,
    // 11, 11 (codes 2, 0, 0) and individual 1 reads 00, 10, 11 (2, 1, 0).
    const int32_t want[6] = {2, 0, 0, 2, 1, 0};
    EXPECT_EQ(std::vector<int32_t>(decoded, decoded + 6), std::vector<int32_t>(want, want + 6));

    for (int s : {TESQA_MATRIX_OK, TESQA_MATRIX_EINVAL, TESQA_MATRIX_EBED, TESQA_MATRIX_ENOMEM, 42})
        EXPECT_GT(strlen(tesqa_matrix_strerror(s)), 0u);
}

} // namespace

// Run with TESQA_MATRIX_IMPLEMENTATION naming a counter, the suite holds
// that counter to the routine's values; where this CPU or build lacks it,
// the engine would run another, already tested under its own name, so the
// run is skipped (ctest's SKIP_RETURN_CODE) and says why.
int main(int argc, char **argv)
{
    const char *forced = getenv("TESQA_MATRIX_IMPLEMENTATION");
    if (forced && *forced && strcmp(forced, tesqa_matrix_implementation()) != 0) {
        printf("skipped: no %s counter on this CPU or in this build (the engine would run %s)\n", forced,
               tesqa_matrix_implementation());
        return 77;
    }
    printf("counter: %s\n", tesqa_matrix_implementation());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
