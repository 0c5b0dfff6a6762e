/* Body of the tile counter, compiled once per instruction set: the file that
 * includes it defines TESQA_TILE_NAME. */
#include "count_tile.h"

#include <string.h>

namespace tesqa_matrix {
namespace {

inline uint64_t popcount(uint64_t x) { return static_cast<uint64_t>(__builtin_popcountll(x)); }

/* Loci of the fourth state in one individual against the partner states
 * `set` in the other, both ways round. */
inline uint64_t select_states(uint64_t h, uint64_t l, unsigned set)
{
    // Bit p of set stands for state p = 2h + l and widens to a mask of all ones or all zeros. With
    // set = 5 (bits 0 and 2), t0 and t2 are all ones and the result is every locus with l = 0.
    const uint64_t t0 = (set & 1u) ? ~0ull : 0, t1 = (set & 2u) ? ~0ull : 0;
    const uint64_t t2 = (set & 4u) ? ~0ull : 0, t3 = (set & 8u) ? ~0ull : 0;
    return (t0 & ~h & ~l) | (t1 & ~h & l) | (t2 & h & ~l) | (t3 & h & l);
}

// States differ when either plane differs, so the OR of the two XORs marks an unequal locus once:
// state 1 (0, 1) against state 2 (1, 0) differs in both planes and still adds one. Only slot 0 of
// each pair's three counters is written.
template <int J>
inline void mismatch_words(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *d)
{
    uint64_t acc[J] = {};
    for (int64_t w = 0; w < words; w += kGroupWords) {
        for (int q = 0; q < 4; ++q) {
            const uint64_t h1 = a[w + q], l1 = a[w + 4 + q];
            for (int j = 0; j < J; ++j)
                acc[j] += popcount((h1 ^ b[j][w + q]) | (l1 ^ b[j][w + 4 + q]));
        }
    }
    for (int j = 0; j < J; ++j)
        d[3 * j] += static_cast<uint32_t>(acc[j]);
}

// Slot 0 of each pair gets the loci where exactly one side is state 1, slot 1 those where both
// are, slot 2 those with state 0 against 2. Loci with the fourth state on either side land in none
// of them.
template <int J, bool Fourth>
inline void grid_words(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *c)
{
    uint64_t s1[J] = {}, m[J] = {}, s2[J] = {};
    for (int64_t w = 0; w < words; w += kGroupWords) {
        for (int q = 0; q < 4; ++q) {
            const uint64_t h1 = a[w + q], l1 = a[w + 4 + q];
            const uint64_t M1 = h1 & l1;
            for (int j = 0; j < J; ++j) {
                const uint64_t h2 = b[j][w + q], l2 = b[j][w + 4 + q];
                m[j] += popcount(l1 & l2 & ~(h1 | h2));
                const uint64_t x = l1 ^ l2;
                // The fourth state also has l set, so against state 0 or 2 it would pass for state
                // 1 here; the mask drops it. The other two classes need no mask, since they
                // already demand h or l clear on both sides.
                s1[j] += popcount(Fourth ? x & ~(M1 | (h2 & l2)) : x);
                s2[j] += popcount((h1 ^ h2) & ~(l1 | l2));
            }
        }
    }
    for (int j = 0; j < J; ++j) {
        c[3 * j] += static_cast<uint32_t>(s1[j]);
        c[3 * j + 1] += static_cast<uint32_t>(m[j]);
        c[3 * j + 2] += static_cast<uint32_t>(s2[j]);
    }
}

// Adds to class k the loci where one side is the fourth state and the other is in extra[k]. The OR
// comes before the popcount, so a locus with the fourth state on both sides counts once. Padding
// loci, (0, 0) on both sides, fail h & l even when bit 0 is set.
void extra_words(const uint64_t *a, const uint64_t *b, int64_t words, const unsigned *extra, uint32_t *c)
{
    for (int k = 0; k < 3; ++k) {
        if (!extra[k])
            continue;
        uint64_t acc = 0;
        for (int64_t w = 0; w < words; w += kGroupWords) {
            for (int q = 0; q < 4; ++q) {
                const uint64_t h1 = a[w + q], l1 = a[w + 4 + q];
                const uint64_t h2 = b[w + q], l2 = b[w + 4 + q];
                acc += popcount(((h1 & l1) & select_states(h2, l2, extra[k])) |
                                (select_states(h1, l1, extra[k]) & (h2 & l2)));
            }
        }
        c[k] += static_cast<uint32_t>(acc);
    }
}

/* One row against columns [0, cols) of the tile, four at a time so the
 * row's words are loaded once per four pairs. */
template <class Kernel>
inline void row_pass(const TileJob &job, int64_t ii, int64_t cols, int64_t g0, int64_t words,
                     TileCounts &out, Kernel kernel)
{
    const Genotypes &g = *job.g;
    const uint64_t *a = g.row(job.i0 + ii) + g0 * kGroupWords;
    int64_t jj = 0;
    for (; jj + 4 <= cols; jj += 4) {
        const uint64_t *b[4];
        for (int k = 0; k < 4; ++k)
            b[k] = g.row(job.j0 + jj + k) + g0 * kGroupWords;
        kernel.template run<4>(a, b, words, &out.c[ii][jj][0]);
    }
    // Leftover columns go singly: cols = 7 makes one run of four and three of one.
    for (; jj < cols; ++jj) {
        const uint64_t *b[1] = {g.row(job.j0 + jj) + g0 * kGroupWords};
        kernel.template run<1>(a, b, words, &out.c[ii][jj][0]);
    }
}

struct MismatchKernel {
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        mismatch_words<J>(a, b, w, c);
    }
};

template <bool Fourth> struct GridKernel {
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        grid_words<J, Fourth>(a, b, w, c);
    }
};

// All pairs of the tile finish one chunk of groups before the next begins, so the same short
// stretches of the rows are reused while still likely in cache.
template <class Kernel> void count_all(const TileJob &job, TileCounts &out, Kernel kernel)
{
    const Genotypes &g = *job.g;
    for (int64_t g0 = 0; g0 < g.groups; g0 += kChunkGroups) {
        const int64_t words = (g.groups - g0 < kChunkGroups ? g.groups - g0 : kChunkGroups) * kGroupWords;
        for (int64_t ii = 0; ii < job.ni; ++ii) {
            // With lower_only, row ii stops at its own column, and the entries to its right stay
            // zero.
            const int64_t cols = job.lower_only ? ii + 1 : job.nj;
            row_pass(job, ii, cols, g0, words, out, kernel);
            if (job.any_extra) {
                const uint64_t *a = g.row(job.i0 + ii) + g0 * kGroupWords;
                for (int64_t jj = 0; jj < cols; ++jj)
                    extra_words(a, g.row(job.j0 + jj) + g0 * kGroupWords, words, job.extra,
                                &out.c[ii][jj][0]);
            }
        }
    }
}

} // namespace

void TESQA_TILE_NAME(const TileJob &job, TileCounts &out)
{
    // The kernels add to the counters chunk by chunk, so these must start at zero.
    memset(&out, 0, sizeof out);
    if (job.what == Count::mismatch)
        count_all(job, out, MismatchKernel());
    else if (job.g->has_fourth)
        count_all(job, out, GridKernel<true>());
    else
        count_all(job, out, GridKernel<false>());
}

} // namespace tesqa_matrix
