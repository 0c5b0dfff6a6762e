#include "genotypes.h"

#include "bed.h"
#include "count_tile.h"
#include "cpu.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

namespace tesqa_matrix {

int resolve_threads(int threads)
{
    if (threads > 0)
        return threads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

void allocate(Genotypes &g, int64_t individuals, int64_t loci)
{
    g.individuals = individuals;
    g.loci = loci;
    g.groups = (loci + kGroupLoci - 1) / kGroupLoci;
    size_t count;
    if (__builtin_mul_overflow(static_cast<size_t>(individuals), static_cast<size_t>(g.groups) * kGroupWords, &count))
        throw std::bad_alloc();
    /* 64-byte aligned: a group is two whole cache lines. */
    g.words = ZeroedArray<uint64_t>(count > 0 ? count : 1);
    g.general.assign(static_cast<size_t>(individuals), 0);
    g.any_general = false;
}

namespace {

/* Word of plane h (plane 0) or l (plane 1) that holds locus s. */
inline int64_t word_index(const Genotypes &g, int64_t i, int64_t s, int plane)
{
    return (i * g.groups + s / kGroupLoci) * kGroupWords + plane * kPlaneWords + (s / 64) % kPlaneWords;
}

} // namespace

void pack_codes(Genotypes &g, const int32_t *codes, int64_t individuals, int64_t loci, int threads,
                const Needed &needed)
{
    std::vector<CodeRow> rows(static_cast<size_t>(individuals));
    for (int64_t i = 0; i < individuals; ++i)
        rows[static_cast<size_t>(i)] = {codes + static_cast<size_t>(i) * static_cast<size_t>(loci), 1};
    pack_code_rows(g, rows, loci, threads, needed);
}

void pack_code_rows(Genotypes &g, const std::vector<CodeRow> &rows, int64_t loci, int threads,
                    const Needed &needed)
{
    const int64_t individuals = static_cast<int64_t>(rows.size());
    allocate(g, individuals, loci);
    g.code_rows.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        g.code_rows[i] = rows[i].codes;
    const size_t n = static_cast<size_t>(loci);
    const uint8_t *modes = g.modes;
    const int32_t missing = g.fourth_code;
    g.has_fourth = false;
    for (int64_t i = 0; i < individuals && !g.has_fourth; ++i) {
        if (!needed.has(i))
            continue;
        const int32_t *x = g.code_rows[static_cast<size_t>(i)];
        const size_t stride = static_cast<size_t>(rows[static_cast<size_t>(i)].locus_stride);
        for (size_t s = 0; s < n; ++s) {
            const int32_t v = x[s * stride];
            if (static_cast<uint32_t>(v) > 2u && !(modes && v == missing)) {
                g.has_fourth = true;
                g.fourth_code = v;
                break;
            }
        }
    }
    const int32_t c = g.fourth_code;
    const bool four = g.has_fourth;
    parallel_for(individuals, threads, [&](int64_t i, int) {
        if (!needed.has(i))
            return;
        const int32_t *x = g.code_rows[static_cast<size_t>(i)];
        const size_t stride = static_cast<size_t>(rows[static_cast<size_t>(i)].locus_stride);
        uint64_t *row = g.row(i);
        for (int64_t s0 = 0; s0 < loci; s0 += 64) {
            const int64_t len = loci - s0 < 64 ? loci - s0 : 64;
            uint64_t h = 0, l = 0;
            bool odd = false;
            for (int64_t b = 0; b < len; ++b) {
                int32_t v = x[static_cast<size_t>(s0 + b) * stride];
                if (modes && v == missing)
                    v = modes[s0 + b];
                const bool fourth = four && v == c;
                odd |= static_cast<uint32_t>(v) > 2u && !fourth;
                h |= static_cast<uint64_t>(v == 2 || fourth) << b;
                l |= static_cast<uint64_t>(v == 1 || fourth) << b;
            }
            if (odd) {
                g.general[static_cast<size_t>(i)] = 1;
                h = l = 0;
            }
            row[word_index(g, 0, s0, 0)] = h;
            row[word_index(g, 0, s0, 1)] = l;
        }
    });
    for (int64_t i = 0; i < individuals; ++i) {
        if (!g.general[static_cast<size_t>(i)])
            continue;
        g.any_general = true;
        const size_t stride = static_cast<size_t>(rows[static_cast<size_t>(i)].locus_stride);
        /* The exact path reads contiguous rows of the codes as packed. */
        if (stride != 1 || modes) {
            std::unique_ptr<int32_t[]> copy(new int32_t[n > 0 ? n : 1]);
            const int32_t *x = g.code_rows[static_cast<size_t>(i)];
            for (size_t s = 0; s < n; ++s) {
                const int32_t v = x[s * stride];
                copy[s] = modes && v == missing ? modes[s] : v;
            }
            g.code_rows[static_cast<size_t>(i)] = copy.get();
            g.owned_rows.push_back(std::move(copy));
        }
    }
}

namespace {

/* Ones in the l planes of a packed row. */
__attribute__((always_inline)) inline uint64_t row_ones(const uint64_t *row, int64_t words)
{
    uint64_t count = 0;
    for (int64_t w = 0; w < words; w += kGroupWords)
        for (int q = 0; q < kPlaneWords; ++q)
            count += static_cast<uint64_t>(__builtin_popcountll(row[w + kPlaneWords + q]));
    return count;
}

/* The same body with the popcnt instruction (the portable build would call
 * libgcc's software popcount), chosen at run time as the tile counter is. */
TESQA_TARGET_POPCNT uint64_t row_ones_popcnt(const uint64_t *row, int64_t words)
{
    return row_ones(row, words);
}

} // namespace

std::vector<uint32_t> het_counts(const Genotypes &g, const Needed &needed, Workers threads)
{
    std::vector<uint32_t> het(static_cast<size_t>(g.individuals), 0);
    const bool hardware = cpu_has_popcnt();
    parallel_for(g.individuals, threads, [&](int64_t i, int) {
        if (!needed.has(i))
            return;
        const int64_t words = g.groups * kGroupWords;
        const uint64_t count = hardware ? row_ones_popcnt(g.row(i), words) : row_ones(g.row(i), words);
        het[static_cast<size_t>(i)] = static_cast<uint32_t>(count);
    });
    return het;
}

void set_imputation(Genotypes &g, int32_t missing_code, const uint8_t *modes)
{
    g.has_fourth = false;
    g.fourth_code = missing_code;
    g.modes = modes;
}

void set_missing(Genotypes &g, int32_t missing_code)
{
    g.has_fourth = static_cast<uint32_t>(missing_code) > 2u;
    g.fourth_code = missing_code;
}

namespace {

/* The state (h << 1 | l) of each two-bit genotype; a missing call is the
 * fourth state when its code is outside 0..2, or the state of its imputed
 * code.  Table t (0..2) imputes code t; table 3 keeps the missing code. */
struct BedStates {
    unsigned hl[4][4];
    uint8_t hbits[4][256], lbits[4][256]; /* per byte of four genotypes */
    uint8_t nibbles[64];                  /* BedGroup's: two genotypes at once */
};

void bed_states(const Genotypes &g, BedStates &t)
{
    const int32_t missing_value = g.has_fourth ? 3 : g.fourth_code;
    for (unsigned table = 0; table < 4; ++table) {
        const int32_t missing = table < 3 ? static_cast<int32_t>(table) : missing_value;
        for (unsigned k = 0; k < 4; ++k) {
            const int32_t value = bed::code(k, missing);
            t.hl[table][k] = (value == 2 || value == 3 ? 2u : 0u) | (value == 1 || value == 3 ? 1u : 0u);
        }
        for (unsigned b = 0; b < 256; ++b) {
            unsigned hb = 0, lb = 0;
            for (unsigned q = 0; q < 4; ++q) {
                const unsigned st = t.hl[table][(b >> (2 * q)) & 3u];
                hb |= (st >> 1) << q;
                lb |= (st & 1u) << q;
            }
            t.hbits[table][b] = static_cast<uint8_t>(hb);
            t.lbits[table][b] = static_cast<uint8_t>(lb);
        }
        for (unsigned b = 0; b < 16; ++b)
            t.nibbles[table << 4 | b] = static_cast<uint8_t>(t.hl[table][b & 3u] | t.hl[table][b >> 2] << 2);
    }
}

inline unsigned table_of(const Genotypes &g, int64_t s) { return g.modes ? g.modes[s] : 3u; }

constexpr uint64_t kEven = 0x5555555555555555ull;

/* The 64 x 64 bit matrix whose row r is a[r] (column c: bit c), transposed
 * in place: the off-diagonal halves swapped, then the quarters within each
 * half, down to single bits. */
inline void transpose_bits64(uint64_t a[64])
{
    uint64_t mask = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k | j]) & mask;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
    }
}

/* Ties to the smaller code: 0 before 1 before 2. */
inline uint8_t mode_of(const uint64_t calls[3])
{
    uint8_t best = 0;
    for (uint8_t c = 1; c < 3; ++c)
        if (calls[c] > calls[best])
            best = c;
    return best;
}

/* Loci per task of the mode passes: about 64K genotypes each, so that with
 * few individuals the threads do not spend their time on the task counter. */
inline int64_t loci_per_task(int64_t members) { return std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(1, members)); }

inline int64_t locus_tasks(int64_t loci, int64_t members)
{
    const int64_t per = loci_per_task(members);
    return loci / per + (loci % per != 0);
}

inline void task_loci(int64_t t, int64_t loci, int64_t members, int64_t &s0, int64_t &s1)
{
    const int64_t per = loci_per_task(members);
    s0 = t * per;
    s1 = std::min(loci, s0 + per);
}

/* Calls of each code in a whole .bed row of N individuals, 32 at a time:
 * with h and l the high and low bit of each two-bit genotype, 11 is code 0,
 * 10 code 1, 01 missing and 00 code 2.  The last, partial byte is read
 * genotype by genotype, so padding bits count for nothing whatever they are. */
__attribute__((always_inline)) inline void word_calls(const uint8_t *row, int64_t words, uint64_t c[3])
{
    constexpr uint64_t kLow = 0x5555555555555555ull;
    uint64_t zero = 0, one = 0, missing = 0;
    for (int64_t w = 0; w < words; ++w) {
        uint64_t x;
        memcpy(&x, row + w * 8, 8);
        const uint64_t h = (x >> 1) & kLow, l = x & kLow;
        zero += static_cast<uint64_t>(__builtin_popcountll(h & l));
        one += static_cast<uint64_t>(__builtin_popcountll(h & ~l));
        missing += static_cast<uint64_t>(__builtin_popcountll(l & ~h));
    }
    c[0] = zero, c[1] = one, c[2] = missing;
}

TESQA_TARGET_POPCNT void word_calls_popcnt(const uint8_t *row, int64_t words, uint64_t c[3])
{
    word_calls(row, words, c);
}

inline void row_calls(const uint8_t *row, int64_t N, bool hardware, uint64_t calls[3])
{
    const int64_t full = N / 4, words = full / 8;
    uint64_t c[3];
    if (hardware)
        word_calls_popcnt(row, words, c);
    else
        word_calls(row, words, c);
    const uint64_t zero = c[0], one = c[1], missing = c[2];
    uint64_t counts[4] = {0, 0, 0, 0}; /* by two-bit value */
    for (int64_t i = words * 32; i < N; ++i)
        ++counts[bed::genotype_bits(row, i)];
    calls[0] = zero + counts[3];
    calls[1] = one + counts[2];
    calls[2] = static_cast<uint64_t>(words * 32) - zero - one - missing + counts[0];
}

} // namespace

namespace {

/* Individuals per task of the packer: 64 bytes of each locus row, so that
 * a task reads a line or two of each row and the tasks of a slice are many
 * enough to keep every worker busy to its end. */
constexpr int64_t kPackIndividuals = 256;

/* g's individuals are the first g.individuals of the .bed's, whose rows
 * are row_bytes long. */
void pack_bed_first(Genotypes &g, const uint8_t *rows, size_t row_bytes, int64_t first, int64_t count,
                    Workers threads)
{
    const int64_t N = g.individuals;
    std::unique_ptr<BedStates> t(new BedStates);
    bed_states(g, *t);
    const PackBedFn vector = active_implementation().pack_bed;
    /* A task is a group of 512 loci where the slice starts on a group, so
     * that each individual's cache line of the group is written by one
     * worker, at once; 64 loci otherwise (a slice can start on any word). */
    const int64_t span = first % kGroupLoci == 0 ? kGroupLoci : 64;
    const int64_t spans = (count + span - 1) / span, slabs = (N + kPackIndividuals - 1) / kPackIndividuals;
    parallel_for(spans * slabs, threads, [&](int64_t task, int) {
        const int64_t l0 = task / slabs * span, l1 = std::min(count, l0 + span);
        const int64_t n0 = task % slabs * kPackIndividuals, n1 = std::min(N, n0 + kPackIndividuals);
        /* The task's rows are read across, 8 bytes of each at a time: asked
         * for at once, they come in together rather than a line per row. */
        const size_t c0 = static_cast<size_t>(n0 / 4), c1 = static_cast<size_t>(bed::row_bytes(n1));
        for (int64_t b = l0; b < l1; ++b) {
            const uint8_t *p = rows + static_cast<size_t>(b) * row_bytes;
            for (size_t at = c0; at < c1; at += 64)
                __builtin_prefetch(p + at, 0, 2);
            __builtin_prefetch(p + c1 - 1, 0, 2);
        }
        /* Per locus the state (h l, two bits) of each .bed code. */
        uint64_t state[kGroupLoci][4];
        for (int64_t b = 0; b < l1 - l0; ++b)
            for (unsigned k = 0; k < 4; ++k)
                state[b][k] = t->hl[table_of(g, first + l0 + b)][k];
        /* 32 individuals (8 bytes of each locus) at a time: the .bed codes
         * become states in place, two bits per individual, and a 64 x 64
         * bit transpose turns the word of locus b into individual q's l
         * plane (word 2q) and h plane (word 2q + 1), bit b for locus b. */
        for (int64_t i0 = n0; i0 < n1; i0 += 32) {
            const size_t c = static_cast<size_t>(i0 / 4);
            const size_t take = std::min<size_t>(8, row_bytes - c);
            if (vector && take == 8 && span == kGroupLoci && l1 - l0 == kGroupLoci) {
                BedGroup w;
                w.at = rows + static_cast<size_t>(l0) * row_bytes + c;
                w.row_bytes = static_cast<int64_t>(row_bytes);
                w.tables = g.modes ? g.modes + first + l0 : nullptr;
                w.nibbles = t->nibbles;
                w.h = g.words.get() + word_index(g, i0, first + l0, 0);
                w.stride = g.groups * kGroupWords;
                w.count = static_cast<int>(std::min<int64_t>(32, N - i0));
                vector(w);
                continue;
            }
            for (int64_t w0 = l0; w0 < l1; w0 += 64) {
                const int64_t len = std::min<int64_t>(64, l1 - w0);
                const int64_t s0 = first + w0;
                uint64_t m[64];
                for (int64_t b = 0; b < len; ++b) {
                    const uint8_t *p = rows + static_cast<size_t>(w0 + b) * row_bytes + c;
                    uint64_t x = 0;
                    if (take == 8)
                        memcpy(&x, p, 8);
                    else
                        memcpy(&x, p, take);
                    x = bed::le64(x);
                    const uint64_t x0 = x & kEven, x1 = (x >> 1) & kEven;
                    const uint64_t *st = state[w0 - l0 + b];
                    /* e * s puts the two bits of s at every field marked in e. */
                    m[b] = ((~x1 & ~x0 & kEven) * st[0]) | ((~x1 & x0) * st[1]) | ((x1 & ~x0) * st[2]) |
                           ((x1 & x0) * st[3]);
                }
                for (int64_t b = len; b < 64; ++b)
                    m[b] = 0;
                transpose_bits64(m);
                for (int64_t q = 0; q < 32 && i0 + q < N; ++q) {
                    g.words[word_index(g, i0 + q, s0, 0)] = m[2 * q + 1];
                    g.words[word_index(g, i0 + q, s0, 1)] = m[2 * q];
                }
            }
        }
    });
}

} // namespace

void pack_bed_rows(Genotypes &g, const uint8_t *rows, int64_t first, int64_t count, Workers threads)
{
    pack_bed_first(g, rows, static_cast<size_t>(bed::row_bytes(g.individuals)), first, count, threads);
}

void pack_bed_selected(Genotypes &g, const uint8_t *rows, int64_t bed_individuals,
                       const int64_t *source, int64_t first, int64_t count, Workers threads)
{
    const size_t row_bytes = static_cast<size_t>(bed::row_bytes(bed_individuals));
    /* The fileset's first individuals in order, the common case (all of
     * them, or those a piece of the matrix needs): read 32 individuals at
     * a time instead of a genotype at a time (the same planes, bit for
     * bit). */
    bool in_order = g.individuals <= bed_individuals && first % 64 == 0;
    for (int64_t k = 0; in_order && k < g.individuals; ++k)
        in_order = source[k] == k;
    if (in_order) {
        pack_bed_first(g, rows, row_bytes, first, count, threads);
        return;
    }
    std::unique_ptr<BedStates> t(new BedStates);
    bed_states(g, *t);
    const int64_t words = (count + 63) / 64;
    parallel_for(words, threads, [&](int64_t w, int) {
        const int64_t s0 = first + w * 64;
        const int64_t len = count - w * 64 < 64 ? count - w * 64 : 64;
        const unsigned *hl[64];
        for (int64_t b = 0; b < len; ++b)
            hl[b] = t->hl[table_of(g, s0 + b)];
        const uint8_t *block = rows + static_cast<size_t>(w * 64) * row_bytes;
        for (int64_t k = 0; k < g.individuals; ++k) {
            const int64_t i = source[k];
            uint64_t h = 0, l = 0;
            for (int64_t b = 0; b < len; ++b) {
                const unsigned st = hl[b][bed::genotype_bits(block + static_cast<size_t>(b) * row_bytes, i)];
                h |= static_cast<uint64_t>(st >> 1) << b;
                l |= static_cast<uint64_t>(st & 1u) << b;
            }
            g.words[word_index(g, k, s0, 0)] = h;
            g.words[word_index(g, k, s0, 1)] = l;
        }
    });
}

void locus_modes(const uint8_t *rows, int64_t bed_individuals, int64_t loci, const int64_t *among,
                 int64_t count, uint8_t *modes, Workers threads, uint32_t *called)
{
    const size_t row_bytes = static_cast<size_t>(bed::row_bytes(bed_individuals));
    const int64_t members = among ? count : bed_individuals;
    const bool hardware = cpu_has_popcnt();
    parallel_for(locus_tasks(loci, members), threads, [&](int64_t t, int) {
        int64_t s0, s1;
        task_loci(t, loci, members, s0, s1);
        for (int64_t s = s0; s < s1; ++s) {
            const uint8_t *row = rows + static_cast<size_t>(s) * row_bytes;
            uint64_t calls[3] = {0, 0, 0};
            if (among) {
                for (int64_t k = 0; k < members; ++k) {
                    const unsigned bits = bed::genotype_bits(row, among[k]);
                    if (bits != bed::kMissingBits)
                        ++calls[bed::code(bits, 0)];
                }
            } else {
                row_calls(row, bed_individuals, hardware, calls);
            }
            if (modes)
                modes[s] = mode_of(calls);
            if (called)
                called[s] = static_cast<uint32_t>(calls[0] + calls[1] + calls[2]);
        }
    });
}

void locus_modes(const int32_t *codes, int64_t individuals, int64_t individual_stride,
                 int64_t locus_stride, int64_t loci, int32_t missing_code, uint8_t *modes, int threads)
{
    parallel_for(locus_tasks(loci, individuals), threads, [&](int64_t t, int) {
        int64_t s0, s1;
        task_loci(t, loci, individuals, s0, s1);
        for (int64_t s = s0; s < s1; ++s) {
            uint64_t calls[3] = {0, 0, 0};
            const int32_t *x = codes + static_cast<size_t>(s) * static_cast<size_t>(locus_stride);
            for (int64_t i = 0; i < individuals; ++i) {
                const int32_t v = x[static_cast<size_t>(i) * static_cast<size_t>(individual_stride)];
                if (v != missing_code && static_cast<uint32_t>(v) <= 2u)
                    ++calls[v];
            }
            modes[s] = mode_of(calls);
        }
    });
}

} // namespace tesqa_matrix
