/* Genotypes packed for pair counting: per individual and locus a state of
 * two bits (h, l), stored as bit planes so that one 64-bit word holds one
 * plane of 64 loci.
 *
 *   value 0 -> (0, 0)   value 1 -> (0, 1)   value 2 -> (1, 0)
 *   the missing code, when it is none of 0, 1, 2 -> (1, 1)
 *
 * Equal states mean equal int32 codes and vice versa, and the classes of the
 * grid kernel come out of a few bitwise operations (see count_tile.h).
 * Loci are grouped by 512: a group is eight words of h followed by eight
 * words of l (two cache lines), so that one 512-bit vector holds one plane
 * of a group and the AVX-512 counter needs no lane shuffles to line h up
 * with l; 256-bit vectors take each half of both planes.  Loci past n are
 * state (0, 0) in every individual, which no class counts for equal
 * states. */
#ifndef TESQA_MATRIX_GENOTYPES_H
#define TESQA_MATRIX_GENOTYPES_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "buffers.h"
#include "parallel.h"

namespace tesqa_matrix {

constexpr int64_t kGroupLoci = 512;
constexpr int64_t kPlaneWords = 8;  /* words of one plane in a group */
constexpr int64_t kGroupWords = 16; /* 8 words h, 8 words l */

struct Genotypes {
    int64_t individuals = 0;
    int64_t loci = 0;
    int64_t groups = 0;
    ZeroedArray<uint64_t> words;
    /* True when the state (1, 1) exists: the missing code is outside 0..2. */
    bool has_fourth = false;
    int32_t fourth_code = 0;
    /* Rows of int32 codes that hold codes the four states cannot express;
     * every pair that involves one is counted on the codes themselves. */
    std::vector<unsigned char> general;
    /* Each individual's int32 codes (packed from codes only), for the exact
     * path of general rows; individuals may come from different arrays. */
    std::vector<const int32_t *> code_rows;
    /* Contiguous copies of general rows that were read with a locus stride. */
    std::vector<std::unique_ptr<int32_t[]>> owned_rows;
    bool any_general = false;
    /* When set, each missing call is packed as its locus's code modes[s]
     * (0, 1 or 2) instead of the missing code; see locus_modes. */
    const uint8_t *modes = nullptr;

    uint64_t *row(int64_t i) { return words.get() + i * groups * kGroupWords; }
    const uint64_t *row(int64_t i) const { return words.get() + i * groups * kGroupWords; }
};

/* Allocates zeroed planes for N x n; throws std::bad_alloc. */
void allocate(Genotypes &g, int64_t individuals, int64_t loci);

/* Individuals [begin, end) of two ranges; the others are left unpacked. */
struct Needed {
    int64_t begin1, end1, begin2, end2;
    bool has(int64_t i) const { return (i >= begin1 && i < end1) || (i >= begin2 && i < end2); }
};

/* Packs int32 rows (the needed ones).  The fourth state is the first code
 * outside 0..2 met in row order; rows with any other such code become
 * general rows. */
void pack_codes(Genotypes &g, const int32_t *codes, int64_t individuals, int64_t loci,
                int threads, const Needed &needed);
/* Same, the code of individual i at locus s being
 * rows[i].codes[s * rows[i].locus_stride]; general rows read with a stride
 * other than 1 are copied. */
struct CodeRow {
    const int32_t *codes;
    int64_t locus_stride;
};
void pack_code_rows(Genotypes &g, const std::vector<CodeRow> &rows, int64_t loci, int threads,
                    const Needed &needed);

/* Packs loci [first, first + count) from SNP-major .bed rows (without the
 * magic bytes), each ceil(N / 4) bytes, into planes made by allocate() after
 * set_missing().  first must be a multiple of 64 unless count reaches n. */
void set_missing(Genotypes &g, int32_t missing_code);
/* Missing calls become their locus's mode (an array of n codes that must
 * outlive the packing); for codes, the missing code is missing_code. */
void set_imputation(Genotypes &g, int32_t missing_code, const uint8_t *modes);
void pack_bed_rows(Genotypes &g, const uint8_t *rows, int64_t first, int64_t count, Workers threads);
/* Same for a selection: individual k of g is individual source[k] of the
 * fileset's bed_individuals (indices checked by the caller, repeats allowed). */
void pack_bed_selected(Genotypes &g, const uint8_t *rows, int64_t bed_individuals,
                       const int64_t *source, int64_t first, int64_t count, Workers threads);

/* The most frequent called genotype code of each locus of SNP-major .bed
 * rows (without the magic bytes) among the individuals `among` (null: all
 * bed_individuals), ties to the smaller code, 0 where no call is among
 * them: with every missing call replaced by it, the matrix is the kernel of
 * complete genotypes, positive semidefinite, and a locus without any call
 * is equal in everyone and counts for nothing.  Either output may be null:
 * called[s], when given, is the number of calls at locus s among them. */
void locus_modes(const uint8_t *rows, int64_t bed_individuals, int64_t loci, const int64_t *among,
                 int64_t count, uint8_t *modes, Workers threads, uint32_t *called = nullptr);
/* Same for int32 codes (code of individual i at locus s at
 * codes[i * individual_stride + s * locus_stride]); a call is a code 0, 1 or
 * 2 other than missing_code, and only those count. */
void locus_modes(const int32_t *codes, int64_t individuals, int64_t individual_stride,
                 int64_t locus_stride, int64_t loci, int32_t missing_code, uint8_t *modes, int threads);

/* 32 individuals (fewer at the end) by a group of 512 loci of SNP-major
 * .bed rows into their lines of the planes, by the packer of the counter in
 * use (cpu.h); the portable packer in genotypes.cpp makes the same words. */
struct BedGroup {
    const uint8_t *at;      /* the byte of the first individual in the group's first locus row */
    int64_t row_bytes;      /* from one locus's row to the next; 8 bytes of each are read */
    const uint8_t *tables;  /* each locus's table of states (0-2: missing imputed as that code, 3: kept), or null: 3 */
    const uint8_t *nibbles; /* [table << 4 | two genotypes' four bits]: their two states, the first in bits 0-1 */
    uint64_t *h;            /* the first individual's group, 64-byte aligned: its h line, then its l line */
    int64_t stride;         /* words from one individual's group to the next one's */
    int count;              /* individuals, 1 to 32 */
};
using PackBedFn = void (*)(const BedGroup &);
void pack_bed_avx512(const BedGroup &w);

/* threads <= 0: every core. */
int resolve_threads(int threads);

} // namespace tesqa_matrix

#endif
