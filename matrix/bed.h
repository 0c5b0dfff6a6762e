/* The PLINK 1 .bed layout, written once for the engine and the program.
 *
 * A SNP-major .bed file is three magic bytes followed by one row per locus,
 * each ceil(N / 4) bytes, four individuals per byte from the low bits up.
 * The two-bit genotype is a count of the .bim's first allele: 00 -> 2,
 * 10 -> 1, 11 -> 0, and 01 is a missing call. */
#ifndef TESQA_MATRIX_BED_H
#define TESQA_MATRIX_BED_H

#include <stdint.h>

namespace tesqa_matrix {
namespace bed {

constexpr unsigned char kMagic[3] = {0x6c, 0x1b, 0x01};
constexpr int64_t kHeaderBytes = 3;
constexpr unsigned kMissingBits = 1;

inline bool has_magic(const unsigned char *bytes)
{
    return bytes[0] == kMagic[0] && bytes[1] == kMagic[1] && bytes[2] == kMagic[2];
}

/* Written as N / 4 plus a remainder so that no N up to INT64_MAX overflows. */
constexpr int64_t row_bytes(int64_t individuals)
{
    return individuals / 4 + (individuals % 4 != 0);
}

/* The two-bit genotype of individual i in a locus row. */
inline unsigned genotype_bits(const uint8_t *row, int64_t i)
{
    return (row[i >> 2] >> (2 * (i & 3))) & 3u;
}

/* The int32 code of a two-bit genotype. */
inline int32_t code(unsigned two_bits, int32_t missing_code)
{
    constexpr int32_t kCount[4] = {2, -1, 1, 0};
    return two_bits == kMissingBits ? missing_code : kCount[two_bits];
}

/* Bytes loaded into a word as a little-endian one (byte k in bits 8k to
 * 8k + 7), whatever the machine: a .bed's genotypes, a line's characters. */
inline uint64_t le64(uint64_t x)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(x);
#else
    return x;
#endif
}

} // namespace bed
} // namespace tesqa_matrix

#endif
