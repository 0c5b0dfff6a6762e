/* The few vector operations the counting passes need, on 32-bit lanes, for
 * the widest x86 instruction set the compiler was told it may use.  The
 * choice is made at compile time only: a portable build is SSE2 (part of
 * x86-64 itself), a build for the host CPU gets AVX2 where it has it, and no
 * code ever asks the CPU at run time.  Loads and stores are unaligned: the
 * host's vectors carry no alignment beyond that of int32_t. */
#ifndef TESQA_X86_SIMD_H
#define TESQA_X86_SIMD_H

#include <stddef.h>
#include <stdint.h>

#if defined(__AVX2__)
#  include <immintrin.h>
#  define TESQA_SIMD 1
#elif defined(__SSE2__)
#  include <emmintrin.h>
#  if defined(__SSSE3__)
#    include <tmmintrin.h>
#  endif
#  if defined(__SSE4_1__)
#    include <smmintrin.h>
#  endif
#  define TESQA_SIMD 1
#endif

#if defined(TESQA_SIMD)
namespace tesqa {
namespace simd {

#if defined(__AVX2__)

typedef __m256i vec;
constexpr size_t kLanes = 8;

static inline vec load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
static inline void store(void *p, vec v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
static inline vec zero() { return _mm256_setzero_si256(); }
static inline vec splat(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
static inline vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
static inline vec sub(vec a, vec b) { return _mm256_sub_epi32(a, b); }
/* All ones in the lanes where a == b: subtracting it counts. */
static inline vec eq(vec a, vec b) { return _mm256_cmpeq_epi32(a, b); }
static inline vec mul_lo(vec a, vec b) { return _mm256_mullo_epi32(a, b); }
/* The absolute value of -2^31 is -2^31, as in 32-bit two's complement. */
static inline vec abs(vec a) { return _mm256_abs_epi32(a); }
/* acc + v, for a loop-carried accumulator. */
static inline vec accumulate(vec acc, vec v) { return _mm256_add_epi32(acc, v); }
static inline uint32_t sum(vec v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

#else

typedef __m128i vec;
constexpr size_t kLanes = 4;

static inline vec load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
static inline void store(void *p, vec v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }
static inline vec zero() { return _mm_setzero_si128(); }
static inline vec splat(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
static inline vec add(vec a, vec b) { return _mm_add_epi32(a, b); }
static inline vec sub(vec a, vec b) { return _mm_sub_epi32(a, b); }
static inline vec eq(vec a, vec b) { return _mm_cmpeq_epi32(a, b); }
static inline vec mul_lo(vec a, vec b)
{
#  if defined(__SSE4_1__)
    return _mm_mullo_epi32(a, b);
#  else
    /* SSE2 multiplies only the even lanes, to 64 bits; the low halves of the
     * even and the odd products are then put back in lane order. */
    const __m128i odd = _mm_mul_epu32(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 1, 1)),
                                      _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 1, 1)));
    const __m128i even = _mm_mul_epu32(a, b);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
#  endif
}
static inline vec abs(vec a)
{
#  if defined(__SSSE3__)
    return _mm_abs_epi32(a);
#  else
    /* (a ^ s) - s with s the sign mask; -2^31 comes back as -2^31. */
    const __m128i s = _mm_srai_epi32(a, 31);
    return _mm_sub_epi32(_mm_xor_si128(a, s), s);
#  endif
}
/* acc + v, for a loop-carried accumulator.  GCC 12 adds into the register
 * of v and copies the sum back to that of acc on every iteration; in the
 * SSE2 build, where the counting loops are bound by issue slots, those
 * copies cost about 4%, so the constraint makes the addition happen in
 * place.  (The AVX2 build is bound by its loads and stores instead.) */
static inline vec accumulate(vec acc, vec v)
{
#  if defined(__GNUC__) && defined(__AVX__)
    /* The VEX form, so that AVX code never mixes in a legacy SSE encoding. */
    __asm__("vpaddd %1, %0, %0" : "+x"(acc) : "x"(v));
    return acc;
#  elif defined(__GNUC__)
    __asm__("paddd %1, %0" : "+x"(acc) : "x"(v));
    return acc;
#  else
    return _mm_add_epi32(acc, v);
#  endif
}
static inline uint32_t sum(vec v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

#endif

} // namespace simd
} // namespace tesqa
#endif

#endif
