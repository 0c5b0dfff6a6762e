/* Body of the tile counter, compiled once per instruction set: the file that
 * includes it defines TESQA_TILE_NAME, and TESQA_TILE_AVX2 where the counts
 * may use 256-bit vectors. */
#include "count_tile.h"

#include <string.h>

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
        for (int q = 0; q < 4; ++q) {
            const uint64_t h1 = a[w + q], l1 = a[w + 4 + q];
            for (int j = 0; j < J; ++j)
                acc[j] += popcount((h1 ^ b[j][w + q]) | (l1 ^ b[j][w + 4 + q]));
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
        for (int q = 0; q < 4; ++q) {
            const uint64_t h1 = a[w + q], l1 = a[w + 4 + q];
            const uint64_t M1 = Fourth ? h1 & l1 : 0;
            for (int j = 0; j < J; ++j) {
                const uint64_t h2 = b[j][w + q], l2 = b[j][w + 4 + q];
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
/* Popcounts of 256-bit vectors by nibble lookup, summed per byte; a byte
 * gains at most 8 per group, so the byte sums are widened (vpsadbw) every
 * kByteGroups groups, before they can reach 256. */
constexpr int64_t kByteGroups = 16;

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

template <int J>
inline void mismatch_vectors(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *d)
{
    const Vec v;
    const __m256i zero = _mm256_setzero_si256();
    __m256i total[J];
    for (int j = 0; j < J; ++j)
        total[j] = zero;
    for (int64_t w0 = 0; w0 < words; w0 += kByteGroups * kGroupWords) {
        const int64_t w1 = std::min(words, w0 + kByteGroups * kGroupWords);
        __m256i acc[J];
        for (int j = 0; j < J; ++j)
            acc[j] = zero;
        for (int64_t w = w0; w < w1; w += kGroupWords) {
            const __m256i h1 = load(a + w), l1 = load(a + w + 4);
            for (int j = 0; j < J; ++j) {
                const __m256i x = _mm256_or_si256(_mm256_xor_si256(h1, load(b[j] + w)),
                                                  _mm256_xor_si256(l1, load(b[j] + w + 4)));
                acc[j] = _mm256_add_epi8(acc[j], v.bytes(x));
            }
        }
        for (int j = 0; j < J; ++j)
            total[j] = _mm256_add_epi64(total[j], _mm256_sad_epu8(acc[j], zero));
    }
    for (int j = 0; j < J; ++j)
        d[3 * j] += static_cast<uint32_t>(lanes(total[j]));
}

template <int J, bool Fourth>
inline void grid_vectors(const uint64_t *a, const uint64_t *const *b, int64_t words, uint32_t *c)
{
    const Vec v;
    const __m256i zero = _mm256_setzero_si256();
    __m256i total[J][3];
    for (int j = 0; j < J; ++j)
        total[j][0] = total[j][1] = total[j][2] = zero;
    for (int64_t w0 = 0; w0 < words; w0 += kByteGroups * kGroupWords) {
        const int64_t w1 = std::min(words, w0 + kByteGroups * kGroupWords);
        __m256i acc[J][3];
        for (int j = 0; j < J; ++j)
            acc[j][0] = acc[j][1] = acc[j][2] = zero;
        for (int64_t w = w0; w < w1; w += kGroupWords) {
            const __m256i h1 = load(a + w), l1 = load(a + w + 4);
            const __m256i M1 = Fourth ? _mm256_and_si256(h1, l1) : zero;
            for (int j = 0; j < J; ++j) {
                const __m256i h2 = load(b[j] + w), l2 = load(b[j] + w + 4);
                /* andnot(x, y) = ~x & y */
                if (Fourth) {
                    const __m256i x = _mm256_xor_si256(l1, l2);
                    const __m256i s1 = _mm256_andnot_si256(_mm256_or_si256(M1, _mm256_and_si256(h2, l2)), x);
                    const __m256i m = _mm256_andnot_si256(_mm256_or_si256(h1, h2), _mm256_and_si256(l1, l2));
                    acc[j][0] = _mm256_add_epi8(acc[j][0], v.bytes(s1));
                    acc[j][1] = _mm256_add_epi8(acc[j][1], v.bytes(m));
                } else {
                    acc[j][1] = _mm256_add_epi8(acc[j][1], v.bytes(_mm256_and_si256(l1, l2)));
                }
                const __m256i s2 = _mm256_andnot_si256(_mm256_or_si256(l1, l2), _mm256_xor_si256(h1, h2));
                acc[j][2] = _mm256_add_epi8(acc[j][2], v.bytes(s2));
            }
        }
        for (int j = 0; j < J; ++j)
            for (int k = 0; k < 3; ++k)
                total[j][k] = _mm256_add_epi64(total[j][k], _mm256_sad_epu8(acc[j][k], zero));
    }
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < 3; ++k)
            c[3 * j + k] += static_cast<uint32_t>(lanes(total[j][k]));
}
#endif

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

/* One row against columns [0, cols) of the tile, Kernel::wide at a time so
 * the row's words are loaded once for that many pairs. */
template <class Kernel>
inline void row_pass(const TileJob &job, int64_t ii, int64_t cols, int64_t g0, int64_t words,
                     TileCounts &out, Kernel kernel)
{
    const Genotypes &g = *job.g;
    const uint64_t *a = g.row(job.i0 + ii) + g0 * kGroupWords;
    constexpr int wide = Kernel::wide;
    int64_t jj = 0;
    for (; jj + wide <= cols; jj += wide) {
        const uint64_t *b[wide];
        for (int k = 0; k < wide; ++k)
            b[k] = g.row(job.j0 + jj + k) + g0 * kGroupWords;
        kernel.template run<wide>(a, b, words, &out.c[ii][jj][0]);
    }
    for (; jj < cols; ++jj) {
        const uint64_t *b[1] = {g.row(job.j0 + jj) + g0 * kGroupWords};
        kernel.template run<1>(a, b, words, &out.c[ii][jj][0]);
    }
}

#if defined(TESQA_TILE_AVX2)
/* Wide enough to share the row's loads, narrow enough that the byte sums
 * stay in the sixteen vector registers. */
struct MismatchKernel {
    static constexpr int wide = 4;
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        mismatch_vectors<J>(a, b, w, c);
    }
};

template <bool Fourth> struct GridKernel {
    static constexpr int wide = 2;
    template <int J> void run(const uint64_t *a, const uint64_t *const *b, int64_t w, uint32_t *c) const
    {
        grid_vectors<J, Fourth>(a, b, w, c);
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

template <class Kernel> void count_all(const TileJob &job, TileCounts &out, Kernel kernel)
{
    const Genotypes &g = *job.g;
    for (int64_t g0 = 0; g0 < g.groups; g0 += kChunkGroups) {
        const int64_t words = (g.groups - g0 < kChunkGroups ? g.groups - g0 : kChunkGroups) * kGroupWords;
        for (int64_t ii = 0; ii < job.ni; ++ii) {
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
    memset(&out, 0, sizeof out);
    if (job.what == Count::mismatch)
        count_all(job, out, MismatchKernel());
    else if (job.g->has_fourth)
        count_all(job, out, GridKernel<true>());
    else
        count_all(job, out, GridKernel<false>());
}

} // namespace tesqa_matrix
