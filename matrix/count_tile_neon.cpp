/* The tile counter for NEON on aarch64, where Advanced SIMD is part of the
 * base architecture; elsewhere it is the portable counter under a second
 * name.  128-bit vectors take a quarter of a plane of a group at a time;
 * vcntq_u8 counts the bits of each byte, four vectors' byte counts (at most
 * 32 a byte) are added as bytes, and one pairwise widening add per group
 * (vpadalq_u8) folds them into 16-bit lanes, which hold a whole chunk (at
 * most 64 a lane per group). */
#if defined(__aarch64__) && defined(__ARM_NEON)

#include "count_tile_impl.h"

#include <arm_neon.h>

namespace tesqa_matrix {
namespace {

static_assert(64 * kChunkGroups <= 65535, "a 16-bit lane must not wrap within a chunk");

/* The planes of one group, four vectors each. */
struct Planes {
    uint64x2_t h[4], l[4];
};

inline Planes planes(const uint64_t *p)
{
    Planes x;
    for (int q = 0; q < 4; ++q) {
        x.h[q] = vld1q_u64(p + 2 * q);
        x.l[q] = vld1q_u64(p + kPlaneWords + 2 * q);
    }
    return x;
}

inline uint8x16_t bits(uint64x2_t v) { return vcntq_u8(vreinterpretq_u8_u64(v)); }

/* The class vectors of a pair, quarter q of a group, and where each class
 * goes in the pair's counts; vbicq(x, y) = x & ~y. */
struct Mismatch {
    static constexpr int K = 1, wide = 4;
    static constexpr int slot[1] = {0};
    static inline void get(const Planes &a, const Planes &b, int q, uint64x2_t *x)
    {
        x[0] = vorrq_u64(veorq_u64(a.h[q], b.h[q]), veorq_u64(a.l[q], b.l[q]));
    }
};

struct Grid {
    static constexpr int K = 2, wide = 3;
    static constexpr int slot[2] = {1, 2};
    static inline void get(const Planes &a, const Planes &b, int q, uint64x2_t *x)
    {
        x[0] = vandq_u64(a.l[q], b.l[q]);
        x[1] = vbicq_u64(veorq_u64(a.h[q], b.h[q]), vorrq_u64(a.l[q], b.l[q]));
    }
};

struct Fourth {
    static constexpr int K = 3, wide = 2;
    static constexpr int slot[3] = {0, 1, 2};
    static inline void get(const Planes &a, const Planes &b, int q, uint64x2_t *x)
    {
        /* p: code 1 itself, l & ~h (see the AVX2 FourthClasses). */
        const uint64x2_t p1 = vbicq_u64(a.l[q], a.h[q]), p2 = vbicq_u64(b.l[q], b.h[q]);
        x[0] = vandq_u64(vorrq_u64(p1, p2), veorq_u64(a.l[q], b.l[q]));
        x[1] = vandq_u64(p1, p2);
        x[2] = vbicq_u64(veorq_u64(a.h[q], b.h[q]), vorrq_u64(a.l[q], b.l[q]));
    }
};

/* One row against J columns over a chunk's words; each row group is
 * loaded once for all of them. */
template <class Cl, int J>
void row_against(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *c)
{
    constexpr int K = Cl::K;
    uint16x8_t acc[J][K];
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < K; ++k)
            acc[j][k] = vdupq_n_u16(0);
    for (int64_t w = 0; w < words; w += kGroupWords) {
        const Planes x = planes(a + w);
        for (int j = 0; j < J; ++j) {
            const Planes y = planes(b[j] + w);
            uint8x16_t bytes[K];
            for (int k = 0; k < K; ++k)
                bytes[k] = vdupq_n_u8(0);
            for (int q = 0; q < 4; ++q) {
                uint64x2_t v[K];
                Cl::get(x, y, q, v);
                for (int k = 0; k < K; ++k)
                    bytes[k] = vaddq_u8(bytes[k], bits(v[k]));
            }
            for (int k = 0; k < K; ++k)
                acc[j][k] = vpadalq_u8(acc[j][k], bytes[k]);
        }
    }
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < K; ++k)
            c[3 * j + Cl::slot[k]] += vaddlvq_u16(acc[j][k]);
}

template <class Cl, int J = Cl::wide>
inline void columns(int n, const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *c)
{
    if (n == J)
        row_against<Cl, J>(a, b, words, c);
    else if constexpr (J > 1)
        columns<Cl, J - 1>(n, a, b, words, c);
}

/* As count_all: a few columns' chunk in L1 against every row of the tile. */
template <class Cl> void count_neon(const TileJob &job, TileCounts &out)
{
    const Genotypes &g = *job.g;
    const int64_t at = job.group_begin * kGroupWords, words = (job.group_end - job.group_begin) * kGroupWords;
    for (int64_t jj = 0; jj < job.nj; jj += Cl::wide) {
        const int n = static_cast<int>(std::min<int64_t>(Cl::wide, job.nj - jj));
        const uint64_t *b[Cl::wide];
        for (int k = 0; k < n; ++k)
            b[k] = g.row(job.j0 + jj + k) + at;
        for (int64_t ii = job.lower_only ? jj : 0; ii < job.ni; ++ii)
            columns<Cl>(n, g.row(job.i0 + ii) + at, b, words, &out.c[ii][jj][0]);
    }
    count_extra(job, out);
}

} // namespace

void count_tile_neon(const TileJob &job, TileCounts &out)
{
    if (job.what == Count::mismatch)
        count_neon<Mismatch>(job, out);
    else if (job.g->has_fourth)
        count_neon<Fourth>(job, out);
    else
        count_neon<Grid>(job, out);
}

bool count_tile_neon_built() { return true; }

} // namespace tesqa_matrix

#else

#define TESQA_TILE_NAME count_tile_neon
#include "count_tile_impl.h"

namespace tesqa_matrix {
bool count_tile_neon_built() { return false; }
} // namespace tesqa_matrix

#endif
