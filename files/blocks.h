/* A run within its memory budget at any size: the matrix in row blocks,
 * each written to its place in the output as it is finished, and, when
 * the packed genotypes alone do not fit, the .bed read again for each
 * block in chunks of loci whose counts are added up (counts are sums over
 * loci).  What it costs is written down in docs/matrix-program.md. */
#ifndef TESQA_FILES_BLOCKS_H
#define TESQA_FILES_BLOCKS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "files.h"

namespace tesqa_files {

/* Where the selected loci of a fileset are, to read them again in chunks. */
struct BedStream {
    const InputFile *bed = nullptr;
    int64_t bed_individuals = 0, row = 0, all_loci = 0;
    std::vector<int64_t> loci; /* the selected ones, ascending; empty: every locus */
    std::vector<int64_t> source; /* g's individual k is .bed individual source[k] */
    bool identity = true;        /* source[k] == k for every k */
    int32_t missing_code = -9;
    const uint8_t *modes = nullptr; /* per selected locus, when imputing */
    int64_t chunk_loci = 0;         /* selected loci per chunk, a multiple of 64 */
};

/* Reads the selected loci of s in chunks of `chunk` (a multiple of 64) in
 * file order, each chunk's rows gathered contiguously, every byte of the
 * file (from its magic bytes on) into hash when it is given; threads
 * share the reading. */
void stream_bed(const BedStream &s, int64_t chunk, Hasher *hash, tesqa_matrix::Workers threads,
                const std::function<void(const uint8_t *rows, int64_t first, int64_t count)> &process);

/* Whether a run holding bytes fits the budget; the most that does. */
bool fits(const Budget &budget, uint64_t bytes);
int64_t largest_fit(const Budget &budget);

/* How a run of rows x cols entries of G individuals over n loci is laid
 * out: block_rows rows at a time (rows: all), and, with chunk_loci > 0,
 * the genotypes packed chunk_loci loci at a time.  fixed: bytes held
 * whatever the layout (IDs, masks, modes); transient: bytes of the pass
 * that packs the genotypes (the .bed's slices), given back before the
 * entries are taken; entry_bytes: per output entry held; classes: counts
 * per pair; bed_row: bytes of a .bed row.  blocks: whether the run may be
 * done in row blocks at all; chunks: whether in locus chunks; masks:
 * whether each individual's called loci are held as bits (whole, or a
 * chunk's at a time in locus chunks).  Refuses when even one row with the
 * smallest chunk does not fit. */
struct Layout {
    int64_t block_rows = 0, chunk_loci = 0;
    uint64_t bytes = 0; /* at most, beside what the process holds already */
};
Layout plan_layout(const Budget &budget, int64_t G, int64_t n, int64_t rows, int64_t cols, double entry_bytes,
                   int classes, int64_t bed_row, uint64_t fixed, uint64_t transient, bool blocks, bool chunks,
                   bool masks, const std::string &what);

/* The bytes of G individuals' packed genotypes over n loci. */
uint64_t packed_bytes(int64_t G, int64_t n);

/* For each pair of a block of g's individuals, the loci where both have
 * a call, into out[(i - row_begin) * stride + (j - col_begin)], from the
 * fileset read again in chunks: the called bits of a chunk at a time. */
void streamed_pair_loci(const BedStream &s, const tesqa_matrix::Block &block, uint32_t *out, int64_t stride,
                        tesqa_matrix::Workers threads);

/* Counts of pairs of a block of rows (g's individuals) and columns from a
 * fileset read again in chunks (targets.counts required and zeroed by
 * this), then the values of each beta from them. */
void count_streamed(const BedStream &s, int kernel, const tesqa_matrix::Block &block,
                    const tesqa_matrix::Targets &targets, tesqa_matrix::Workers threads);

/* The counts (and values) of a block of rows from in.g, or, when in.stream
 * is set, from the fileset read again in chunks (targets.counts required
 * then); progress: the block's pairs, as compute() reports them. */
void count_block(const Input &in, int kernel, const tesqa_matrix::Block &block, const tesqa_matrix::Targets &targets,
                 tesqa_matrix::Workers threads, const tesqa_matrix::Progress &progress = tesqa_matrix::Progress());
/* The pairs compute() reports for a block: a diagonal one counts each once. */
int64_t block_pairs(const tesqa_matrix::Block &block);

/* The files of one matrix written a block of rows at a time, in order:
 * triangle formats take rows r0..r1 up to the diagonal, square ones whole
 * rows.  Text is formatted by `threads` workers. */
class MatrixWriter {
public:
    /* Text is formatted batch_bytes at a time (about, two batches held). */
    MatrixWriter(MatrixFiles &files, const MatrixContents &m, tesqa_matrix::Workers threads,
                 size_t batch_bytes = kTextBatch);
    static constexpr size_t kTextBatch = size_t(8) << 20;
    /* Row i of the block at values + (i - r0) * stride, from column 0;
     * pair_loci: GCTA's locus counts of the same rows' triangle, or null. */
    void rows(const double *values, int64_t r0, int64_t r1, int64_t stride, const float *pair_loci);
    /* The IDs, and every file finished. */
    void finish();

private:
    MatrixFiles &files_;
    MatrixContents m_;
    tesqa_matrix::Workers threads_;
    size_t batch_bytes_;
    std::vector<std::string> text_[2]; /* one batch formatted while the other is written */
};

} // namespace tesqa_files

#endif
