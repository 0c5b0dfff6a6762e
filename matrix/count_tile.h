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
 * loci are added.  That keeps every fourth code exact. */
#ifndef TESQA_MATRIX_COUNT_TILE_H
#define TESQA_MATRIX_COUNT_TILE_H

#include <stdint.h>

#include <vector>

#include "genotypes.h"

namespace tesqa_matrix {

constexpr int kTile = 32;         /* individuals per tile side */
/* Groups of 256 loci per pass over a tile: a few columns' chunks stay in L1
 * while the tile's rows stream from L2, and the AVX2 counter's per-byte sums
 * cannot wrap within one (checked where they are summed). */
constexpr int64_t kChunkGroups = 64;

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
};

/* Each individual's count of code 1 from its packed planes, for s1 of the
 * grid without a fourth state; individuals outside `needed` get 0. */
std::vector<uint32_t> het_counts(const Genotypes &g, const Needed &needed, Workers threads);

void count_tile_generic(const TileJob &job, TileCounts &out);
void count_tile_avx2(const TileJob &job, TileCounts &out);

} // namespace tesqa_matrix

#endif
