/* Joint class counts of every pair in a tile of individuals, on the packed
 * planes.  With states (h, l) as in genotypes.h and M = h & l the fourth
 * state, per word of 64 loci:
 *
 *   mismatches  (h1 ^ h2) | (l1 ^ l2)          states differ, codes differ
 *   m           l1 & l2 & ~(h1 | h2)           both code 1
 *   s1          (l1 ^ l2) & ~(M1 | M2)         code 1 against code 0 or 2
 *   s2          (h1 ^ h2) & ~(l1 | l2)         code 0 against code 2
 *
 * Without a fourth state, l marks code 1 alone, so m is popcount(l1 & l2)
 * and s1 is not counted per pair at all: it is L1 + L2 - 2 m, L being each
 * individual's count of code 1 (het_counts), which the engine adds when it
 * turns counts into values.  Two popcounts per pair instead of three.
 *
 * Pairs with the fourth state are never in m, s1 or s2 above; where the
 * fourth code does fall into a grid class with some partner (for example the
 * code -1 is one step from 0), `extra` names the partner states and those
 * loci are added.  That keeps every fourth code exact.
 *
 * Every counter (portable, AVX2, AVX-512, NEON) gives the same integers:
 * the values never depend on which one ran. */
#ifndef TESQA_MATRIX_COUNT_TILE_H
#define TESQA_MATRIX_COUNT_TILE_H

#include <stdint.h>

#include <vector>

#include "genotypes.h"

namespace tesqa_matrix {

constexpr int kTile = 32; /* individuals per tile side */
/* Groups of 512 loci per pass over a tile: a few columns' chunks (2 KiB an
 * individual) stay in L1 while the tile's rows stream from L2, and the
 * engine's block of tiles holds one chunk of all its individuals in L2. */
constexpr int64_t kChunkGroups = 16;

enum class Count { mismatch, grid };

/* Pair counts of a tile: [row][column][class], class 0 = mismatches or s1
 * (left 0 for the grid without a fourth state), 1 = m, 2 = s2. */
struct TileCounts {
    uint32_t c[kTile][kTile][3];
};

struct TileJob {
    const Genotypes *g;
    Count what;
    /* For each grid class, bit s set: the fourth state against state s (the
     * fourth itself is s = 3) is in that class. */
    unsigned extra[3];
    bool any_extra;
    int64_t i0, ni, j0, nj;
    bool lower_only; /* a diagonal tile of a symmetric block: columns j <= i */
    /* The groups [group_begin, group_end) of loci to count, at most
     * kChunkGroups of them.  The counter adds their counts to the tile's:
     * whoever holds the tile zeroes it before its first chunk. */
    int64_t group_begin, group_end;
};

/* Each individual's count of code 1 from its packed planes, for s1 of the
 * grid without a fourth state; individuals outside `needed` get 0. */
std::vector<uint32_t> het_counts(const Genotypes &g, const Needed &needed, Workers threads);

void count_tile_generic(const TileJob &job, TileCounts &out);
void count_tile_avx2(const TileJob &job, TileCounts &out);
void count_tile_avx512(const TileJob &job, TileCounts &out);
void count_tile_neon(const TileJob &job, TileCounts &out);
/* Whether the file of each vector counter was built for its instructions;
 * when not (another architecture, or a compiler without the flags), its
 * function is the portable counter under a second name. */
bool count_tile_avx2_built();
bool count_tile_avx512_built();
bool count_tile_neon_built();

} // namespace tesqa_matrix

#endif
