/* Body of the portable and AVX2 tile counters, compiled once per
 * instruction set: the file that includes it defines TESQA_TILE_NAME, and
 * TESQA_TILE_AVX2 where the counts may use 256-bit vectors.  The AVX-512 and
 * NEON counters take their extra classes (extra_words) from here, and the
 * whole of it where they are built without their instructions. */
#include "count_tile.h"

#include <algorithm>

#if defined(TESQA_TILE_AVX2)
#include <immintrin.h>
#endif

namespace tesqa_matrix {
namespace {

inline uint64_t popcount(uint64_t x) { return static_cast<uint64_t>(__builtin_popcountll(x)); }

/* Loci of the fourth state in one individual against the partner states
 * `set` in the other, both ways round. */
inline uint64_t select_states(uint64_t h, uint64_t l, unsigned set)
{
    const uint64_t t0 = (set & 1u) ? ~0ull : 0, t1 = (set & 2u) ? ~0ull : 0;
    const uint64_t t2 = (set & 4u) ? ~0ull : 0, t3 = (set & 8u) ? ~0ull : 0;
    return (t0 & ~h & ~l) | (t1 & ~h & l) | (t2 & h & ~l) | (t3 & h & l);
}

template <int J>
inline void mismatch_words(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *d)
{
    uint64_t acc[J] = {};
    for (int64_t w = 0; w < words; w += kGroupWords) {
        for (int q = 0; q < kPlaneWords; ++q) {
            const uint64_t h1 = a[w + q], l1 = a[w + kPlaneWords + q];
            for (int j = 0; j < J; ++j)
                acc[j] += popcount((h1 ^ b[j][w + q]) | (l1 ^ b[j][w + kPlaneWords + q]));
        }
    }
    for (int j = 0; j < J; ++j)
        d[3 * j] += static_cast<uint32_t>(acc[j]);
}

template <int J, bool Fourth>
inline void grid_words(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *c)
{
    uint64_t s1[J] = {}, m[J] = {}, s2[J] = {};
    for (int64_t w = 0; w < words; w += kGroupWords) {
        for (int q = 0; q < kPlaneWords; ++q) {
            const uint64_t h1 = a[w + q], l1 = a[w + kPlaneWords + q];
            const uint64_t M1 = Fourth ? h1 & l1 : 0;
            for (int j = 0; j < J; ++j) {
                const uint64_t h2 = b[j][w + q], l2 = b[j][w + kPlaneWords + q];
                if (Fourth) {
                    m[j] += popcount(l1 & l2 & ~(h1 | h2));
                    s1[j] += popcount((l1 ^ l2) & ~(M1 | (h2 & l2)));
                } else {
                    m[j] += popcount(l1 & l2);
                }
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

#if defined(TESQA_TILE_AVX2)
/* Popcounts of 256-bit vectors by nibble lookup, as per-byte counts. */
struct Vec {
    __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                   0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    __m256i low = _mm256_set1_epi8(0x0f);
    inline __m256i bytes(__m256i v) const
    {
        const __m256i lo = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, low));
        const __m256i hi = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
        return _mm256_add_epi8(lo, hi);
    }
};

inline __m256i load(const uint64_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }

inline uint64_t lanes(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

/* A full adder on every bit position: sum + a + b = 2 carry + sum'. */
inline void add3(__m256i &carry, __m256i &sum, __m256i a, __m256i b)
{
    const __m256i u = _mm256_xor_si256(sum, a);
    carry = _mm256_or_si256(_mm256_and_si256(sum, a), _mm256_and_si256(u, b));
    sum = _mm256_xor_si256(u, b);
}

/* A 256-bit vector holds one plane of half a group: half u of the loci
 * from a chunk's start is at this word offset (h there, l kPlaneWords on). */
inline int64_t half_at(int64_t u) { return (u >> 1) * kGroupWords + (u & 1) * 4; }

/* The class vectors of half a group of a pair (row words a, column words b),
 * and where each class goes in the pair's counts; andnot(x, y) = ~x & y. */
struct MismatchClasses {
    static constexpr int k = 1;
    static constexpr int slot[1] = {0};
    static inline void get(const uint64_t *a, const uint64_t *b, __m256i *x)
    {
        x[0] = _mm256_or_si256(_mm256_xor_si256(load(a), load(b)),
                               _mm256_xor_si256(load(a + kPlaneWords), load(b + kPlaneWords)));
    }
};

struct GridClasses {
    static constexpr int k = 2;
    static constexpr int slot[2] = {1, 2};
    static inline void get(const uint64_t *a, const uint64_t *b, __m256i *x)
    {
        const __m256i h1 = load(a), l1 = load(a + kPlaneWords), h2 = load(b), l2 = load(b + kPlaneWords);
        x[0] = _mm256_and_si256(l1, l2);
        x[1] = _mm256_andnot_si256(_mm256_or_si256(l1, l2), _mm256_xor_si256(h1, h2));
    }
};

struct FourthClasses {
    static constexpr int k = 3;
    static constexpr int slot[3] = {0, 1, 2};
    static inline void get(const uint64_t *a, const uint64_t *b, __m256i *x)
    {
        const __m256i h1 = load(a), l1 = load(a + kPlaneWords), h2 = load(b), l2 = load(b + kPlaneWords);
        /* p: code 1 itself, l & ~h.  Where l differs, the side with l set is
         * code 1 or the fourth state, the other 0 or 2: s1 when either side
         * is code 1.  m = p1 & p2 is l1 & l2 & ~(h1 | h2) as above. */
        const __m256i p1 = _mm256_andnot_si256(h1, l1), p2 = _mm256_andnot_si256(h2, l2);
        x[0] = _mm256_and_si256(_mm256_or_si256(p1, p2), _mm256_xor_si256(l1, l2));
        x[1] = _mm256_and_si256(p1, p2);
        x[2] = _mm256_andnot_si256(_mm256_or_si256(l1, l2), _mm256_xor_si256(h1, h2));
    }
};

/* Carry-save counting (Harley-Seal): each pair and class keeps its running
 * count bit-sliced in kLevels levels (ones + 2 twos for two), and above
 * them per-byte counts of weight 2^kLevels.  2^kLevels class vectors go
 * through 2^kLevels - 1 full adders and only the one carry out pays for a
 * popcount; the lookups and shifts, which have half the vector ports, drop
 * to one in 2^kLevels.  Halves are taken in order for all J columns at once,
 * so each row vector is loaded once per half group.  Two levels: a third would
 * trade half the popcounts for an eighth more adders, a quarter of a vector
 * operation per group and class, while the state of three columns no longer
 * fits the sixteen vector registers; the spills cost more than that.  A byte
 * of the top count gains at most 8 per 2^kLevels halves and per leftover
 * half: see kChunkGroups. */
constexpr int kLevels = 2;
static_assert(8 * (2 * kChunkGroups / (1 << kLevels) + (1 << kLevels) - 1) <= 255,
              "a byte of the top count must not wrap within a chunk");

template <int J, class C> struct CarrySave {
    static constexpr int K = C::k;
    /* The carries out of the 2^L halves from half w, of weight 2^L, into
     * out; the levels below L keep the rest.  Each half is finished for all
     * columns before the adder that joins them: with the halves interleaved
     * per column, three mismatch columns' state spilled to the stack. */
    template <int L>
    static inline void carries(const uint64_t *a, const uint64_t *const *b, int64_t w, __m256i (*lv)[J][K],
                               __m256i (&out)[J][K])
    {
        if constexpr (L == 1) {
            __m256i x[J][K];
            for (int j = 0; j < J; ++j)
                C::get(a + half_at(w), b[j] + half_at(w), x[j]);
            for (int j = 0; j < J; ++j) {
                __m256i y[K];
                C::get(a + half_at(w + 1), b[j] + half_at(w + 1), y);
                for (int k = 0; k < K; ++k)
                    add3(out[j][k], lv[0][j][k], x[j][k], y[k]);
            }
        } else {
            __m256i lo[J][K], hi[J][K];
            carries<L - 1>(a, b, w, lv, lo);
            carries<L - 1>(a, b, w + (int64_t(1) << (L - 1)), lv, hi);
            for (int j = 0; j < J; ++j)
                for (int k = 0; k < K; ++k)
                    add3(out[j][k], lv[L - 1][j][k], lo[j][k], hi[j][k]);
        }
    }
};

template <int J, class C>
inline void carry_save_vectors(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *c)
{
    constexpr int K = C::k;
    const Vec v;
    const __m256i zero = _mm256_setzero_si256();
    __m256i lv[kLevels][J][K], top[J][K];
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < K; ++k) {
            top[j][k] = zero;
            for (int l = 0; l < kLevels; ++l)
                lv[l][j][k] = zero;
        }
    constexpr int64_t step = int64_t(1) << kLevels;
    const int64_t halves = words / kGroupWords * 2;
    int64_t w = 0;
    for (; w + step <= halves; w += step) {
        __m256i t[J][K];
        CarrySave<J, C>::template carries<kLevels>(a, b, w, lv, t);
        for (int j = 0; j < J; ++j)
            for (int k = 0; k < K; ++k)
                top[j][k] = _mm256_add_epi8(top[j][k], v.bytes(t[j][k]));
    }
    /* Halves left over: each one's carries ripple up. */
    for (; w < halves; ++w)
        for (int j = 0; j < J; ++j) {
            __m256i x[K];
            C::get(a + half_at(w), b[j] + half_at(w), x);
            for (int k = 0; k < K; ++k) {
                __m256i t = x[k];
                for (int l = 0; l < kLevels; ++l) {
                    const __m256i u = _mm256_and_si256(lv[l][j][k], t);
                    lv[l][j][k] = _mm256_xor_si256(lv[l][j][k], t);
                    t = u;
                }
                top[j][k] = _mm256_add_epi8(top[j][k], v.bytes(t));
            }
        }
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < K; ++k) {
            const __m256i high = _mm256_slli_epi64(_mm256_sad_epu8(top[j][k], zero), kLevels);
            /* Below the top a byte holds at most 8 (2^kLevels - 1). */
            __m256i low = v.bytes(lv[kLevels - 1][j][k]);
            for (int l = kLevels - 2; l >= 0; --l)
                low = _mm256_add_epi8(_mm256_add_epi8(low, low), v.bytes(lv[l][j][k]));
            c[3 * j + C::slot[k]] += static_cast<uint32_t>(lanes(_mm256_add_epi64(high, _mm256_sad_epu8(low, zero))));
        }
}
#endif

[[maybe_unused]] void extra_words(const uint64_t *a, const uint64_t *b, int64_t words, const unsigned *extra, uint32_t *c)
{
    for (int k = 0; k < 3; ++k) {
        if (!extra[k])
            continue;
        uint64_t acc = 0;
        for (int64_t w = 0; w < words; w += kGroupWords) {
            for (int q = 0; q < kPlaneWords; ++q) {
                const uint64_t h1 = a[w + q], l1 = a[w + kPlaneWords + q];
                const uint64_t h2 = b[w + q], l2 = b[w + kPlaneWords + q];
                acc += popcount(((h1 & l1) & select_states(h2, l2, extra[k])) |
                                (select_states(h1, l1, extra[k]) & (h2 & l2)));
            }
        }
        c[k] += static_cast<uint32_t>(acc);
    }
}

#if defined(TESQA_TILE_AVX2)
/* Columns per pass: enough to share each row vector's load, few enough that
 * the adders' state stays mostly in the sixteen vector registers. */
struct MismatchKernel {
    static constexpr int wide = 3;
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        carry_save_vectors<J, MismatchClasses>(a, b, w, c);
    }
};

template <bool Fourth> struct GridKernel {
    static constexpr int wide = 2;
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        if (Fourth)
            carry_save_vectors<J, FourthClasses>(a, b, w, c);
        else
            carry_save_vectors<J, GridClasses>(a, b, w, c);
    }
};
#else
struct MismatchKernel {
    static constexpr int wide = 4;
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        mismatch_words<J>(a, b, w, c);
    }
};

template <bool Fourth> struct GridKernel {
    static constexpr int wide = 4;
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        grid_words<J, Fourth>(a, b, w, c);
    }
};
#endif

/* One row against n <= J columns. */
template <class Kernel, int J = Kernel::wide>
inline void run_columns(Kernel kernel, int n, const uint64_t *a, const uint64_t *const *b, int64_t words,
                        uint32_t *c)
{
    if (n == J)
        kernel.template run<J>(a, b, words, c);
    else if constexpr (J > 1)
        run_columns<Kernel, J - 1>(kernel, n, a, b, words, c);
}

/* The fourth state's partner classes of every pair of the tile, over the
 * job's groups: rare (a fourth code next to a called one), so plain words. */
[[maybe_unused]] void count_extra(const TileJob &job, TileCounts &out)
{
    const Genotypes &g = *job.g;
    const int64_t at = job.group_begin * kGroupWords, words = (job.group_end - job.group_begin) * kGroupWords;
    for (int64_t ii = 0; job.any_extra && ii < job.ni; ++ii) {
        const int64_t cols = job.lower_only ? ii + 1 : job.nj;
        const uint64_t *a = g.row(job.i0 + ii) + at;
        for (int64_t jj = 0; jj < cols; ++jj)
            extra_words(a, g.row(job.j0 + jj) + at, words, job.extra, &out.c[ii][jj][0]);
    }
}

/* Kernel::wide columns against every row of the tile: those columns'
 * words of the chunk stay in L1 while the rows stream past, each row
 * vector loaded once for all of them.  In a diagonal tile the rows of a
 * block of columns start at its first column, so a few pairs above the
 * diagonal are counted too; nobody reads them. */
template <class Kernel> [[maybe_unused]] void count_all(const TileJob &job, TileCounts &out, Kernel kernel)
{
    const Genotypes &g = *job.g;
    constexpr int wide = Kernel::wide;
    const int64_t at = job.group_begin * kGroupWords, words = (job.group_end - job.group_begin) * kGroupWords;
    for (int64_t jj = 0; jj < job.nj; jj += wide) {
        const int n = static_cast<int>(std::min<int64_t>(wide, job.nj - jj));
        const uint64_t *b[wide];
        for (int k = 0; k < n; ++k)
            b[k] = g.row(job.j0 + jj + k) + at;
        for (int64_t ii = job.lower_only ? jj : 0; ii < job.ni; ++ii)
            run_columns(kernel, n, g.row(job.i0 + ii) + at, b, words, &out.c[ii][jj][0]);
    }
    count_extra(job, out);
}

} // namespace

#if defined(TESQA_TILE_NAME)
void TESQA_TILE_NAME(const TileJob &job, TileCounts &out)
{
    if (job.what == Count::mismatch)
        count_all(job, out, MismatchKernel());
    else if (job.g->has_fourth)
        count_all(job, out, GridKernel<true>());
    else
        count_all(job, out, GridKernel<false>());
}
#endif

} // namespace tesqa_matrix
