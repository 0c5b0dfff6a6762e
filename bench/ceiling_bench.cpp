// How close the engine's counting comes to what this CPU can do, in
// locus-pairs per second per core, side by side in one run:
//   popcnt ceiling   independent 64-bit popcounts on words in L1, turned
//                    into locus-pairs by the popcounts the counter needs
//                    per pair and 64 loci (mismatch 1, grid 3, or 2
//                    when the fourth state cannot occur);
//   tile in cache    the engine's own tile counter on genotypes that stay
//                    in cache, so memory costs nothing: its instruction-mix
//                    ceiling;
//   whole matrix     the count pass over N x n from a .bed in memory, at
//                    one thread and at all threads.
// The grid is timed twice: with the missing code kept, where the counter
// must allow for the fourth state (three popcounts per pair), and with
// missing calls imputed, where it need not (two).
//
// usage: tesqa_ceiling_bench [N [n]]   (default 2000 100000)
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <thread>
#include <vector>

#include "count_tile.h"
#include "genotypes.h"
#include "tesqa_matrix.h"
#include "timing.h"

namespace {

using tesqa_matrix::Count;

/* Eight independent chains of the popcnt instruction over words in L1, so
 * that the unit's throughput, not its latency, is timed. */
__attribute__((target("popcnt"))) uint64_t popcount_rounds(const std::vector<uint64_t> &w, int64_t rounds)
{
    uint64_t acc[8] = {};
    for (int64_t r = 0; r < rounds; ++r)
        for (size_t k = 0; k < w.size(); k += 8)
            for (int q = 0; q < 8; ++q)
                acc[q] += static_cast<uint64_t>(__builtin_popcountll(w[k + q] ^ static_cast<uint64_t>(r)));
    uint64_t t = 0;
    for (uint64_t a : acc)
        t += a;
    return t;
}

/* Popcounts per second of one core. */
double popcounts_per_second()
{
    std::mt19937_64 rng(11);
    std::vector<uint64_t> w(512);
    for (auto &x : w)
        x = rng();
    const int64_t rounds = 40000;
    volatile uint64_t sink = 0;
    const double s = best_seconds(3, [&] { sink = sink + popcount_rounds(w, rounds); });
    return static_cast<double>(rounds) * static_cast<double>(w.size()) / s;
}

/* Locus-pairs per second of one core for the tile counter on a 32 x 32 tile
 * over one chunk of 16384 loci, as in a whole matrix (256 KiB of planes:
 * in L2, each column's chunk in L1 while the rows stream past).  Shorter
 * passes would weigh each pair's final sums more than a matrix does. */
double tile_rate(Count what, bool fourth)
{
    const int64_t individuals = 2 * tesqa_matrix::kTile, loci = tesqa_matrix::kChunkGroups * tesqa_matrix::kGroupLoci;
    std::mt19937_64 rng(5);
    std::vector<int32_t> codes(static_cast<size_t>(individuals * loci));
    for (auto &c : codes)
        c = static_cast<int32_t>(rng() % 3);
    tesqa_matrix::Genotypes g;
    tesqa_matrix::allocate(g, individuals, loci);
    tesqa_matrix::pack_codes(g, codes.data(), individuals, loci, 1, {0, individuals, 0, 0});
    /* As for a .bed whose missing code is kept: the state exists, unused. */
    g.has_fourth = fourth;
    tesqa_matrix::TileJob job{};
    job.g = &g;
    job.what = what;
    job.i0 = 0, job.ni = tesqa_matrix::kTile, job.j0 = tesqa_matrix::kTile, job.nj = tesqa_matrix::kTile;
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    const int64_t calls = 1000;
    auto counts = std::make_unique<tesqa_matrix::TileCounts>();
    const double s = best_seconds(3, [&] {
        for (int64_t k = 0; k < calls; ++k) {
            *counts = tesqa_matrix::TileCounts{};
            if (avx2)
                tesqa_matrix::count_tile_avx2(job, *counts);
            else
                tesqa_matrix::count_tile_generic(job, *counts);
        }
    });
    return static_cast<double>(calls) * tesqa_matrix::kTile * tesqa_matrix::kTile * loci / s;
}

/* Locus-pairs per second of the whole count pass (lower triangle and
 * diagonal) at the given threads; missing calls imputed or not. */
double matrix_rate(int kernel, bool imputed, int64_t N, int64_t n, int threads, double &seconds)
{
    const int64_t row = (N + 3) / 4;
    std::vector<uint8_t> bed(static_cast<size_t>(3 + row * n));
    bed[0] = 0x6c, bed[1] = 0x1b, bed[2] = 0x01;
    std::mt19937_64 rng(7);
    /* Calls only (two-bit values 0, 2, 3): no missing call, the counter's
     * common case after imputation. */
    const uint8_t calls[3] = {0, 2, 3};
    for (size_t k = 3; k < bed.size(); ++k) {
        uint8_t b = 0;
        for (int q = 0; q < 4; ++q)
            b = static_cast<uint8_t>(b | calls[rng() % 3] << (2 * q));
        bed[k] = b;
    }
    const std::vector<uint8_t> modes(static_cast<size_t>(n), 0);
    const int classes = TESQA_MATRIX_CLASSES(kernel);
    std::vector<uint32_t> counts(static_cast<size_t>(N * N * classes));
    seconds = best_seconds(3, [&] {
        const int status = tesqa_matrix_bed_many(bed.data(), static_cast<int64_t>(bed.size()), N, n, -9,
                                                 imputed ? modes.data() : nullptr, kernel, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                 counts.data(), N * classes, threads);
        if (status != TESQA_MATRIX_OK) {
            fprintf(stderr, "counts: %s\n", tesqa_matrix_strerror(status));
            exit(1);
        }
    });
    return static_cast<double>(N) * static_cast<double>(N + 1) / 2 * static_cast<double>(n) / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t N = argc > 1 ? atoll(argv[1]) : 2000, n = argc > 2 ? atoll(argv[2]) : 100000;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const double pops = popcounts_per_second();
    printf("N = %lld, n = %lld, %d cores; locus-pairs per second per core (1e9), share of the tile ceiling\n\n",
           static_cast<long long>(N), static_cast<long long>(n), cores);
    printf("| kernel | popcnt ceiling | tile in cache | whole matrix, 1 thread | whole matrix, %d threads |\n", cores);
    printf("|---|---|---|---|---|\n");
    struct Row {
        const char *name;
        int kernel;
        bool imputed;
    };
    const Row rows[] = {{"mismatch", TESQA_MATRIX_HYPERCUBE, false},
                        {"grid", TESQA_MATRIX_SNPGRID, false},
                        {"grid, imputed", TESQA_MATRIX_SNPGRID, true}};
    for (const Row &r : rows) {
        const bool grid = r.kernel == TESQA_MATRIX_SNPGRID;
        /* popcounts per pair and 64 loci */
        const double ceiling = pops * 64 / (grid ? (r.imputed ? 2 : 3) : 1);
        const double tile = tile_rate(grid ? Count::grid : Count::mismatch, grid && !r.imputed);
        double s1 = 0, sall = 0;
        const double one = matrix_rate(r.kernel, r.imputed, N, n, 1, s1);
        const double all = matrix_rate(r.kernel, r.imputed, N, n, 0, sall) / cores;
        printf("| %s | %.1f | %.1f | %.1f (%.0f%%, %.2f s) | %.1f (%.0f%%, %.2f s) |\n", r.name, ceiling / 1e9,
               tile / 1e9, one / 1e9, 100 * one / tile, s1, all / 1e9, 100 * all / tile, sall);
    }
    return 0;
}
