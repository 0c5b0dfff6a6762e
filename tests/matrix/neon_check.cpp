// The NEON tile counter against the portable one, count for count, on
// random genotypes of many shapes: partial groups and chunks, tiles cut at
// the matrix's edge, diagonal tiles, the fourth state with and without the
// classes it adds, and imputed planes (no fourth state).  No GoogleTest, so
// that it cross-compiles with nothing but the engine's counting sources;
// tests/matrix/neon_check.sh builds it for aarch64 and runs it under qemu.
// Prints the counter it checked and "N passed, N failed".
#include <stdio.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "count_tile.h"
#include "cpu.h"
#include "genotypes.h"

namespace {

using namespace tesqa_matrix;

struct Shape {
    int64_t N, n;
    int fourth; /* 0: imputed (no fourth state), 1: fourth state, 2: and its extra classes */
};

/* Counts of every tile of the lower triangle and one block off it, a chunk
 * at a time as the engine gives them, by the counter `count`. */
std::vector<uint32_t> all_counts(CountFn count, const Genotypes &g, Count what, const TileJob &base)
{
    std::vector<uint32_t> out;
    auto counts = std::make_unique<TileCounts>();
    for (int64_t i0 = 0; i0 < g.individuals; i0 += kTile)
        for (int64_t j0 = 0; j0 <= i0; j0 += kTile) {
            TileJob job = base;
            job.g = &g;
            job.what = what;
            job.i0 = i0;
            job.ni = std::min<int64_t>(kTile, g.individuals - i0);
            job.j0 = j0;
            job.nj = std::min<int64_t>(kTile, g.individuals - j0);
            job.lower_only = i0 == j0;
            memset(counts.get(), 0, sizeof *counts);
            for (int64_t g0 = 0; g0 < g.groups; g0 += kChunkGroups) {
                job.group_begin = g0;
                job.group_end = std::min(g.groups, g0 + kChunkGroups);
                count(job, *counts);
            }
            for (int64_t ii = 0; ii < job.ni; ++ii)
                for (int64_t jj = 0; jj < (job.lower_only ? ii + 1 : job.nj); ++jj)
                    out.insert(out.end(), counts->c[ii][jj], counts->c[ii][jj] + 3);
        }
    return out;
}

} // namespace

int main()
{
    const Shape shapes[] = {{1, 1, 0},     {2, 63, 1},      {3, 64, 2},     {5, 65, 0},     {33, 511, 1},
                            {33, 512, 2},  {40, 513, 0},    {7, 8191, 1},   {9, 8193, 2},   {70, 1000, 0},
                            {64, 9000, 1}, {65, 17000, 2},  {31, 24577, 0}, {100, 300, 2},  {2, 0, 1}};
    std::mt19937 rng(2024);
    int passed = 0, failed = 0;
    for (const Shape &s : shapes) {
        /* Codes 0..2 at a locus frequency, some missing; a run of one code
         * so that every class reaches its largest count somewhere. */
        std::vector<int32_t> codes(static_cast<size_t>(s.N * s.n));
        const int32_t missing = s.fourth == 2 ? -1 : -9;
        for (int64_t i = 0; i < s.N; ++i)
            for (int64_t l = 0; l < s.n; ++l) {
                int32_t c = static_cast<int32_t>(rng() % 3);
                if (i % 5 == 4)
                    c = static_cast<int32_t>(i % 3);
                if (s.fourth && rng() % 10 == 0)
                    c = missing;
                codes[static_cast<size_t>(i * s.n + l)] = c;
            }
        Genotypes g;
        g.fourth_code = missing;
        pack_codes(g, codes.data(), s.N, s.n, 1, {0, s.N, 0, 0});
        TileJob base{};
        if (g.has_fourth && s.fourth == 2) {
            /* -1 is one step from 0 (s1) and two from 1... as the engine
             * asks of the routines; any partner set exercises the path. */
            base.extra[0] = 1u << 0;
            base.extra[1] = 1u << 3;
            base.extra[2] = 1u << 1;
            base.any_extra = true;
        }
        for (Count what : {Count::mismatch, Count::grid}) {
            const std::vector<uint32_t> want = all_counts(count_tile_generic, g, what, base);
            const std::vector<uint32_t> got = all_counts(count_tile_neon, g, what, base);
            const bool same = want == got;
            (same ? passed : failed) += 1;
            if (!same)
                printf("FAILED: N %lld, n %lld, fourth %d, %s\n", static_cast<long long>(s.N), static_cast<long long>(s.n),
                       s.fourth, what == Count::grid ? "grid" : "mismatch");
        }
    }
    printf("counter: %s\n", count_tile_neon_built() ? "neon" : "portable (built without NEON)");
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
