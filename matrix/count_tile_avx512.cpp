/* The tile counter for AVX-512 (F, BW, VL and VPOPCNTDQ), built with those
 * flags on x86-64 and chosen at run time when the CPU and the operating
 * system support them.  Elsewhere it is the portable counter under a second
 * name.
 *
 * One 512-bit vector holds a whole plane of a group (genotypes.h), so h and
 * l of 512 loci line up without shuffles; VPTERNLOG does each class's plane
 * logic in one or two instructions and VPOPCNTQ counts it, with no carry-save
 * stage left to pay for.  What limits the rate then is loads and the
 * per-pair sums at the end of a chunk: a register tile of R rows by C
 * columns loads R + C individuals' planes per group for R x C pairs, and
 * its sums are reduced eight accumulators at a time. */
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512VPOPCNTDQ__)

#include "count_tile_impl.h"

#include <immintrin.h>

namespace tesqa_matrix {
namespace {

inline __m512i load(const uint64_t *p) { return _mm512_load_si512(reinterpret_cast<const void *>(p)); }
inline __m512i count(__m512i acc, __m512i x) { return _mm512_add_epi64(acc, _mm512_popcnt_epi64(x)); }

/* VPTERNLOG truth tables, from the operands' own tables a = 0xf0, b = 0xcc,
 * c = 0xaa: */
constexpr int kOrOfXor = 0xf6;    /* a | (b ^ c) */
constexpr int kAndNotOr = 0x10;   /* a & ~(b | c) */
constexpr int kOrThenAnd = 0xa8;  /* (a | b) & c */
constexpr int kNotAAndB = 0x0c;   /* ~a & b */

/* One individual's planes of a group, and the class vectors of a pair,
 * where each class goes in the pair's counts.  The register tile of each
 * keeps its accumulators, the columns' planes and one row's in the 32
 * vector registers. */
struct Mismatch {
    static constexpr int K = 1, R = 4, C = 4;
    static constexpr int slot[1] = {0};
    struct Planes {
        __m512i h, l;
    };
    static inline Planes planes(const uint64_t *p) { return {load(p), load(p + kPlaneWords)}; }
    static inline void add(const Planes &a, const Planes &b, __m512i *acc)
    {
        acc[0] = count(acc[0], _mm512_ternarylogic_epi64(_mm512_xor_si512(a.h, b.h), a.l, b.l, kOrOfXor));
    }
};

struct Grid {
    static constexpr int K = 2, R = 2, C = 4;
    static constexpr int slot[2] = {1, 2};
    struct Planes {
        __m512i h, l;
    };
    static inline Planes planes(const uint64_t *p) { return {load(p), load(p + kPlaneWords)}; }
    static inline void add(const Planes &a, const Planes &b, __m512i *acc)
    {
        acc[0] = count(acc[0], _mm512_and_si512(a.l, b.l));
        acc[1] = count(acc[1], _mm512_ternarylogic_epi64(_mm512_xor_si512(a.h, b.h), a.l, b.l, kAndNotOr));
    }
};

struct Fourth {
    static constexpr int K = 3, R = 3, C = 2;
    static constexpr int slot[3] = {0, 1, 2};
    /* p: code 1 itself, l & ~h (see the AVX2 FourthClasses). */
    struct Planes {
        __m512i h, l, p;
    };
    static inline Planes planes(const uint64_t *q)
    {
        const __m512i h = load(q), l = load(q + kPlaneWords);
        return {h, l, _mm512_ternarylogic_epi64(h, l, l, kNotAAndB)};
    }
    static inline void add(const Planes &a, const Planes &b, __m512i *acc)
    {
        acc[0] = count(acc[0], _mm512_ternarylogic_epi64(a.p, b.p, _mm512_xor_si512(a.l, b.l), kOrThenAnd));
        acc[1] = count(acc[1], _mm512_and_si512(a.p, b.p));
        acc[2] = count(acc[2], _mm512_ternarylogic_epi64(_mm512_xor_si512(a.h, b.h), a.l, b.l, kAndNotOr));
    }
};

/* The sums of eight vectors' lanes, lane k for vector k: adjacent pairs of
 * vectors first (their 128-bit lanes then hold one partial sum of each),
 * then the 128-bit lanes of pairs of those, twice.  (The zero-masked forms
 * with every lane kept: GCC 12's plain ones pass an undefined vector that
 * its -Wuninitialized reports.) */
inline __m512i unpacklo(__m512i a, __m512i b) { return _mm512_maskz_unpacklo_epi64(0xff, a, b); }
inline __m512i unpackhi(__m512i a, __m512i b) { return _mm512_maskz_unpackhi_epi64(0xff, a, b); }
template <int imm> inline __m512i lanes128(__m512i a, __m512i b) { return _mm512_maskz_shuffle_i64x2(0xff, a, b, imm); }

inline __m512i sums8(const __m512i *v)
{
    __m512i s[4], u[2];
    for (int k = 0; k < 4; ++k)
        s[k] = _mm512_add_epi64(unpacklo(v[2 * k], v[2 * k + 1]), unpackhi(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 2; ++k)
        u[k] = _mm512_add_epi64(lanes128<_MM_SHUFFLE(2, 0, 2, 0)>(s[2 * k], s[2 * k + 1]),
                                lanes128<_MM_SHUFFLE(3, 1, 3, 1)>(s[2 * k], s[2 * k + 1]));
    return _mm512_add_epi64(lanes128<_MM_SHUFFLE(2, 0, 2, 0)>(u[0], u[1]),
                            lanes128<_MM_SHUFFLE(3, 1, 3, 1)>(u[0], u[1]));
}

/* R rows against C columns over `groups` groups; out[r] is the counts of
 * row r's first column. */
template <class Cl, int R, int C>
void register_tile(const uint64_t *const *rows, const uint64_t *const *cols, int64_t groups, uint32_t *const *out)
{
    constexpr int K = Cl::K, n = R * C * K, padded = (n + 7) / 8 * 8;
    __m512i acc[padded];
    for (int k = 0; k < padded; ++k)
        acc[k] = _mm512_setzero_si512();
    for (int64_t w = 0; w < groups * kGroupWords; w += kGroupWords) {
        typename Cl::Planes b[C];
        for (int c = 0; c < C; ++c)
            b[c] = Cl::planes(cols[c] + w);
        for (int r = 0; r < R; ++r) {
            const typename Cl::Planes a = Cl::planes(rows[r] + w);
            for (int c = 0; c < C; ++c)
                Cl::add(a, b[c], acc + (r * C + c) * K);
        }
    }
    /* At most 64 per group, so every sum fits the uint32 counts of a chunk. */
    uint64_t sum[padded];
    for (int k = 0; k < padded; k += 8)
        _mm512_storeu_si512(reinterpret_cast<void *>(sum + k), sums8(acc + k));
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < K; ++k)
                out[r][3 * c + Cl::slot[k]] += static_cast<uint32_t>(sum[(r * C + c) * K + k]);
}

template <class Cl, int R, int C = Cl::C>
inline void columns(int nc, const uint64_t *const *rows, const uint64_t *const *cols, int64_t groups,
                    uint32_t *const *out)
{
    if (nc == C)
        register_tile<Cl, R, C>(rows, cols, groups, out);
    else if constexpr (C > 1)
        columns<Cl, R, C - 1>(nc, rows, cols, groups, out);
}

template <class Cl, int R = Cl::R>
inline void rows_by_columns(int nr, int nc, const uint64_t *const *rows, const uint64_t *const *cols,
                            int64_t groups, uint32_t *const *out)
{
    if (nr == R)
        columns<Cl, R>(nc, rows, cols, groups, out);
    else if constexpr (R > 1)
        rows_by_columns<Cl, R - 1>(nr, nc, rows, cols, groups, out);
}

/* C columns at a time (their chunk stays in L1) against every R rows of
 * the tile; in a diagonal tile the rows start at the first column, as in
 * count_all. */
template <class Cl> void count_avx512(const TileJob &job, TileCounts &out)
{
    const Genotypes &g = *job.g;
    const int64_t at = job.group_begin * kGroupWords, groups = job.group_end - job.group_begin;
    for (int64_t jj = 0; jj < job.nj; jj += Cl::C) {
        const int nc = static_cast<int>(std::min<int64_t>(Cl::C, job.nj - jj));
        const uint64_t *cols[Cl::C];
        for (int c = 0; c < nc; ++c)
            cols[c] = g.row(job.j0 + jj + c) + at;
        for (int64_t ii = job.lower_only ? jj : 0; ii < job.ni; ii += Cl::R) {
            const int nr = static_cast<int>(std::min<int64_t>(Cl::R, job.ni - ii));
            const uint64_t *rows[Cl::R];
            uint32_t *to[Cl::R];
            for (int r = 0; r < nr; ++r) {
                rows[r] = g.row(job.i0 + ii + r) + at;
                to[r] = &out.c[ii + r][jj][0];
            }
            rows_by_columns<Cl>(nr, nc, rows, cols, groups, to);
        }
    }
    count_extra(job, out);
}

} // namespace

void count_tile_avx512(const TileJob &job, TileCounts &out)
{
    if (job.what == Count::mismatch)
        count_avx512<Mismatch>(job, out);
    else if (job.g->has_fourth)
        count_avx512<Fourth>(job, out);
    else
        count_avx512<Grid>(job, out);
}

bool count_tile_avx512_built() { return true; }

namespace {

/* The zero-masked form: GCC 12's plain one starts from an undefined
 * vector, which -Wuninitialized reports. */
__attribute__((target("avx512vbmi"))) inline __m512i permute_bytes(__m512i index, __m512i x)
{
    return _mm512_maskz_permutexvar_epi8(~__mmask64(0), index, x);
}

/* Byte 8k + s from byte 8s + k: qword k then holds byte k of each qword. */
alignas(64) constexpr uint8_t kBytesByColumn[64] = {
    0, 8,  16, 24, 32, 40, 48, 56, 1, 9,  17, 25, 33, 41, 49, 57, 2, 10, 18, 26, 34, 42,
    50, 58, 3,  11, 19, 27, 35, 43, 51, 59, 4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29,
    37, 45, 53, 61, 6,  14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63};
/* For the qword transpose, blocks of d = 4, 2, 1 swapped: qword i of the
 * first vector of a pair and of the second, from (a, b) as VPERMT2Q picks. */
alignas(64) constexpr int64_t kSwapFirst[3][8] = {
    {0, 1, 2, 3, 8, 9, 10, 11}, {0, 1, 8, 9, 4, 5, 12, 13}, {0, 8, 2, 10, 4, 12, 6, 14}};
alignas(64) constexpr int64_t kSwapSecond[3][8] = {
    {4, 5, 6, 7, 12, 13, 14, 15}, {2, 3, 10, 11, 6, 7, 14, 15}, {1, 9, 3, 11, 5, 13, 7, 15}};

inline __m512i constant(const void *p) { return _mm512_load_si512(p); }

} // namespace

/* 32 individuals by a group of 512 loci of .bed rows into planes, without
 * the bit transpose of the portable packer.  For each 64 loci: the 8 bytes
 * of each locus are gathered eight loci to a vector, a byte permutation
 * within each vector and a qword transpose across the eight leave vector k
 * with byte b = byte k of locus b, each byte's four genotypes become states
 * by one 64-entry lookup per nibble (the table of the byte's locus in bits
 * 4-5 of the index), and a byte test per plane bit gives each individual's
 * word of those loci, bit b for locus b: the very words of the portable
 * packer.  Each individual's two lines of the group are then stored whole. */
__attribute__((target("avx512vbmi"))) void pack_bed_avx512(const BedGroup &w)
{
    const int64_t rb = w.row_bytes;
    const __m512i at = _mm512_set_epi64(7 * rb, 6 * rb, 5 * rb, 4 * rb, 3 * rb, 2 * rb, rb, 0);
    const __m512i by_column = constant(kBytesByColumn);
    const __m512i lut = _mm512_loadu_si512(reinterpret_cast<const void *>(w.nibbles));
    const __m512i low = _mm512_set1_epi8(0x0f);
    alignas(64) uint64_t lines[32][kGroupWords];
    for (int word = 0; word < kPlaneWords; ++word) {
        const uint8_t *rows = w.at + 64 * word * rb;
        __m512i v[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) {
            const __m512i x = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), __mmask8(0xff), at,
                                                          reinterpret_cast<const void *>(rows + 8 * r * rb), 1);
            v[r] = permute_bytes(by_column, x);
        }
        /* Qword k of vector r to qword r of vector k. */
#pragma GCC unroll 3
        for (int level = 0; level < 3; ++level) {
            const int d = 4 >> level;
            const __m512i first = constant(kSwapFirst[level]), second = constant(kSwapSecond[level]);
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) {
                if (r & d)
                    continue;
                const __m512i a = v[r], b = v[r + d];
                v[r] = _mm512_permutex2var_epi64(a, first, b);
                v[r + d] = _mm512_permutex2var_epi64(a, second, b);
            }
        }
        const __m512i table =
            w.tables ? _mm512_slli_epi16(_mm512_loadu_si512(reinterpret_cast<const void *>(w.tables + 64 * word)), 4)
                     : _mm512_set1_epi8(0x30);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m512i x = v[k];
            const __m512i lo = permute_bytes(_mm512_or_si512(_mm512_and_si512(x, low), table), lut);
            const __m512i hi =
                permute_bytes(_mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(x, 4), low), table), lut);
            const __m512i states = _mm512_or_si512(lo, _mm512_slli_epi16(hi, 4));
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                lines[4 * k + q][word] = _mm512_test_epi8_mask(states, _mm512_set1_epi8(static_cast<char>(2 << (2 * q))));
                lines[4 * k + q][kPlaneWords + word] =
                    _mm512_test_epi8_mask(states, _mm512_set1_epi8(static_cast<char>(1 << (2 * q))));
            }
        }
    }
    for (int q = 0; q < w.count; ++q) {
        uint64_t *to = w.h + q * w.stride;
        _mm512_store_si512(reinterpret_cast<void *>(to), _mm512_load_si512(reinterpret_cast<const void *>(lines[q])));
        _mm512_store_si512(reinterpret_cast<void *>(to + kPlaneWords),
                           _mm512_load_si512(reinterpret_cast<const void *>(lines[q] + kPlaneWords)));
    }
}

} // namespace tesqa_matrix

#else

#define TESQA_TILE_NAME count_tile_avx512
#include "count_tile_impl.h"

namespace tesqa_matrix {
bool count_tile_avx512_built() { return false; }
/* Never chosen: the packer is asked for only where the counter was built. */
void pack_bed_avx512(const BedGroup &) {}
} // namespace tesqa_matrix

#endif
