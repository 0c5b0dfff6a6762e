// How close the engine's counting comes to what this CPU can do, in
// locus-pairs per second per core, side by side in one run:
//   popcnt ceiling   independent 64-bit popcounts on words in L1, turned
//                    into locus-pairs by the popcounts the counter needs
//                    per pair and 64 loci (mismatch 1, grid 3, or 2
//                    when the fourth state cannot occur);
//   tile in cache    each tile counter the CPU has (portable, AVX2,
//                    AVX-512, NEON) on a 32 x 32 tile over one chunk of
//                    loci that stays in cache, so memory costs nothing:
//                    its instruction-mix ceiling, and its ratio to AVX2's;
//   private, all     the counter of the run on private data on every
//                    thread at once: what all cores reach with nothing
//                    shared, the ceiling of the whole matrix at all threads;
//   whole matrix     the count pass over N x n from a .bed in memory
//                    (packing included), at one thread against the tile
//                    and at all threads against the private ceiling.
// The grid is timed twice: with the missing code kept, where the counter
// must allow for the fourth state (three popcounts per pair), and with
// missing calls imputed, where it need not (two).
//
// usage: tesqa_ceiling_bench [N [n]]   (default 2000 100000)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "count_tile.h"
#include "engine.h"
#include "cpu.h"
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

/* Genotypes for a tile: 2 x 32 individuals over one chunk of loci (64 KiB
 * of planes a side: in L2, each column's chunk in L1 while the rows stream
 * past), as the engine gives a tile one chunk at a time. */
struct TileData {
    tesqa_matrix::Genotypes g;
    TileData(bool fourth, uint64_t seed)
    {
        const int64_t individuals = 2 * tesqa_matrix::kTile, loci = tesqa_matrix::kChunkGroups * tesqa_matrix::kGroupLoci;
        std::mt19937_64 rng(seed);
        std::vector<int32_t> codes(static_cast<size_t>(individuals * loci));
        for (auto &c : codes)
            c = static_cast<int32_t>(rng() % 3);
        tesqa_matrix::allocate(g, individuals, loci);
        tesqa_matrix::pack_codes(g, codes.data(), individuals, loci, 1, {0, individuals, 0, 0});
        /* As for a .bed whose missing code is kept: the state exists, unused. */
        g.has_fourth = fourth;
    }
};

/* Locus-pairs per second of one core for a tile counter, over `seconds`
 * at the least (best of three). */
double tile_rate(tesqa_matrix::CountFn count, Count what, bool fourth, uint64_t seed = 5, double seconds = 0.05)
{
    const TileData data(fourth, seed);
    tesqa_matrix::TileJob job{};
    job.g = &data.g;
    job.what = what;
    job.i0 = 0, job.ni = tesqa_matrix::kTile, job.j0 = tesqa_matrix::kTile, job.nj = tesqa_matrix::kTile;
    job.group_begin = 0, job.group_end = tesqa_matrix::kChunkGroups;
    auto counts = std::make_unique<tesqa_matrix::TileCounts>();
    const double per_call = static_cast<double>(tesqa_matrix::kTile) * tesqa_matrix::kTile * data.g.loci;
    int64_t calls = 16;
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int64_t k = 0; k < calls; ++k)
            count(job, *counts);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s >= seconds / 3)
            break;
        calls *= 2;
    }
    const double s = best_seconds(3, [&] {
        for (int64_t k = 0; k < calls; ++k)
            count(job, *counts);
    });
    volatile uint32_t sink = counts->c[1][2][0];
    (void)sink;
    return static_cast<double>(calls) * per_call / s;
}

/* The same on every thread at once, each on its own genotypes: the mean
 * per core. */
double private_rate(tesqa_matrix::CountFn count, Count what, bool fourth, int threads)
{
    std::vector<double> rate(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { rate[static_cast<size_t>(t)] = tile_rate(count, what, fourth, 100 + t, 0.3); });
    for (auto &th : pool)
        th.join();
    double sum = 0;
    for (double r : rate)
        sum += r;
    return sum / threads;
}

/* A random .bed of N x n in memory: calls only (two-bit values 0, 2, 3),
 * no missing call, the counter's common case after imputation. */
std::vector<uint8_t> random_bed(int64_t N, int64_t n)
{
    const int64_t row = (N + 3) / 4;
    std::vector<uint8_t> bed(static_cast<size_t>(3 + row * n));
    bed[0] = 0x6c, bed[1] = 0x1b, bed[2] = 0x01;
    std::mt19937_64 rng(7);
    const uint8_t calls[3] = {0, 2, 3};
    for (size_t k = 3; k < bed.size(); ++k) {
        uint8_t b = 0;
        for (int q = 0; q < 4; ++q)
            b = static_cast<uint8_t>(b | calls[rng() % 3] << (2 * q));
        bed[k] = b;
    }
    return bed;
}

/* Locus-pairs per second of the count pass over the lower triangle and
 * diagonal at the given threads, missing calls imputed or not: the whole
 * call through the C API (packing the .bed included), and compute() alone
 * on genotypes packed beforehand. */
struct MatrixRate {
    double whole, counting, whole_seconds, counting_seconds;
};

MatrixRate matrix_rate(const std::vector<uint8_t> &bed, int kernel, bool imputed, int64_t N, int64_t n, int threads)
{
    const std::vector<uint8_t> modes(static_cast<size_t>(n), 0);
    const int classes = TESQA_MATRIX_CLASSES(kernel);
    std::vector<uint32_t> counts(static_cast<size_t>(N * N * classes));
    MatrixRate r{};
    r.whole_seconds = best_seconds(3, [&] {
        const int status = tesqa_matrix_bed_many(bed.data(), static_cast<int64_t>(bed.size()), N, n, -9,
                                                 imputed ? modes.data() : nullptr, kernel, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                 counts.data(), N * classes, threads);
        if (status != TESQA_MATRIX_OK) {
            fprintf(stderr, "counts: %s\n", tesqa_matrix_strerror(status));
            exit(1);
        }
    });
    tesqa_matrix::Genotypes g;
    if (imputed)
        tesqa_matrix::set_imputation(g, -9, modes.data());
    else
        tesqa_matrix::set_missing(g, -9);
    tesqa_matrix::allocate(g, N, n);
    tesqa_matrix::pack_bed_rows(g, bed.data() + 3, 0, n, threads);
    tesqa_matrix::Targets t;
    t.counts = counts.data();
    t.counts_stride = N * classes;
    /* Started once, as a program keeps its threads for all its passes. */
    tesqa_matrix::Pool pool(tesqa_matrix::resolve_threads(threads));
    const tesqa_matrix::Workers team(tesqa_matrix::resolve_threads(threads), &pool);
    r.counting_seconds = best_seconds(5, [&] {
        tesqa_matrix::compute(g, kernel, tesqa_matrix::Block{0, N, 0, N, nullptr, N}, t, team);
    });
    const double pairs = static_cast<double>(N) * static_cast<double>(N + 1) / 2 * static_cast<double>(n);
    r.whole = pairs / r.whole_seconds;
    r.counting = pairs / r.counting_seconds;
    return r;
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

struct Counter {
    const char *name;
    tesqa_matrix::CountFn count;
    bool supported;
};

} // namespace

int main(int argc, char **argv)
{
    const int64_t N = argc > 1 ? atoll(argv[1]) : 2000, n = argc > 2 ? atoll(argv[2]) : 100000;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const double pops = popcounts_per_second();
    const char *active = tesqa_matrix_implementation();
    /* Each counter the engine would run when forced, on this CPU. */
    std::vector<Counter> counters;
    const Counter all[] = {{"portable", tesqa_matrix::count_tile_generic, true},
                           {"avx2", tesqa_matrix::count_tile_avx2, false},
                           {"avx512", tesqa_matrix::count_tile_avx512, false},
                           {"neon", tesqa_matrix::count_tile_neon, false}};
    const char *saved = getenv("TESQA_MATRIX_IMPLEMENTATION");
    const std::string keep = saved ? saved : "";
    for (Counter c : all) {
        setenv("TESQA_MATRIX_IMPLEMENTATION", c.name, 1);
        c.supported = !strcmp(tesqa_matrix::active_implementation().name, c.name);
        if (c.supported)
            counters.push_back(c);
    }
    if (saved)
        setenv("TESQA_MATRIX_IMPLEMENTATION", keep.c_str(), 1);
    else
        unsetenv("TESQA_MATRIX_IMPLEMENTATION");
    const tesqa_matrix::CountFn run = tesqa_matrix::active_implementation().count;
    printf("%s, %d cores; the engine runs the %s counter\n", cpu_model().c_str(), cores, active);
    printf("N = %lld, n = %lld; locus-pairs per second per core (1e9)\n\n", static_cast<long long>(N),
           static_cast<long long>(n));
    struct Row {
        const char *name;
        int kernel;
        bool imputed;
    };
    const Row rows[] = {{"mismatch", TESQA_MATRIX_HYPERCUBE, false},
                        {"grid", TESQA_MATRIX_SNPGRID, false},
                        {"grid, imputed", TESQA_MATRIX_SNPGRID, true}};
    printf("Tile in cache, each counter (ratio to avx2):\n\n| kernel | popcnt ceiling |");
    for (const Counter &c : counters)
        printf(" %s |", c.name);
    printf("\n|---|---|");
    for (size_t k = 0; k < counters.size(); ++k)
        printf("---|");
    printf("\n");
    std::vector<double> tile_of_run;
    for (const Row &r : rows) {
        const bool grid = r.kernel == TESQA_MATRIX_SNPGRID;
        const Count what = grid ? Count::grid : Count::mismatch;
        const bool fourth = grid && !r.imputed;
        /* popcounts per pair and 64 loci */
        printf("| %s | %.1f |", r.name, pops * 64 / (grid ? (r.imputed ? 2 : 3) : 1) / 1e9);
        double avx2 = 0;
        std::vector<double> rates;
        for (const Counter &c : counters) {
            rates.push_back(tile_rate(c.count, what, fourth));
            if (!strcmp(c.name, "avx2"))
                avx2 = rates.back();
        }
        for (size_t k = 0; k < counters.size(); ++k) {
            printf(" %.1f", rates[k] / 1e9);
            if (avx2 > 0)
                printf(" (%.2fx)", rates[k] / avx2);
            printf(" |");
            if (counters[k].count == run)
                tile_of_run.push_back(rates[k]);
        }
        printf("\n");
    }
    printf("\nThe %s counter: the count pass alone (compute() on packed genotypes) and the whole call\n"
           "(packing the .bed included), at 1 thread against its tile in cache and at %d threads against\n"
           "the counter on private data on every thread at once:\n\n", active, cores);
    printf("| kernel | tile in cache | count pass, 1 thread | whole call, 1 thread | private, %d threads | count pass, %d threads | whole call, %d threads |\n",
           cores, cores, cores);
    printf("|---|---|---|---|---|---|---|\n");
    const std::vector<uint8_t> bed = random_bed(N, n);
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        const Row &r = rows[k];
        const bool grid = r.kernel == TESQA_MATRIX_SNPGRID;
        const double tile = tile_of_run[k];
        const double priv = private_rate(run, grid ? Count::grid : Count::mismatch, grid && !r.imputed, cores);
        const MatrixRate one = matrix_rate(bed, r.kernel, r.imputed, N, n, 1);
        MatrixRate all = matrix_rate(bed, r.kernel, r.imputed, N, n, 0);
        all.whole /= cores;
        all.counting /= cores;
        printf("| %s | %.1f | %.1f (%.0f%%, %.3f s) | %.1f (%.0f%%, %.3f s) | %.1f | %.1f (%.0f%%, %.4f s) | %.1f (%.0f%%, %.4f s) |\n",
               r.name, tile / 1e9, one.counting / 1e9, 100 * one.counting / tile, one.counting_seconds,
               one.whole / 1e9, 100 * one.whole / tile, one.whole_seconds, priv / 1e9, all.counting / 1e9,
               100 * all.counting / priv, all.counting_seconds, all.whole / 1e9, 100 * all.whole / priv, all.whole_seconds);
    }
    return 0;
}
