/* Kernel values of a block of the N x N matrix from packed genotypes. */
#ifndef TESQA_MATRIX_ENGINE_H
#define TESQA_MATRIX_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "genotypes.h"

namespace tesqa_matrix {

struct Block {
    int64_t row_begin, row_end, col_begin, col_end;
    double *out;
    int64_t stride;
};

/* Tiles per side of the block of individuals a worker counts at a time
 * (engine.cpp), and the counts it keeps of one: what a run plans per worker. */
constexpr int kBlockTiles = 4;
size_t worker_scratch_bytes();

/* Called after each finished block with the number of pairs counted so far
 * and in all (a symmetric block counts each pair once); from any worker
 * thread, one call at a time.  Once *cancel is nonzero the work left is
 * skipped: what the block holds then is not to be used. */
struct Progress {
    void (*report)(void *context, int64_t done, int64_t total) = nullptr;
    void *context = nullptr;
    const volatile int *cancel = nullptr;
    bool cancelled() const { return cancel && *cancel; }
};

/* kernel: TESQA_MATRIX_*; arguments already checked.  Throws std::bad_alloc. */
void compute(const Genotypes &g, int kernel, double beta, const Block &block, Workers threads,
             const Progress &progress = Progress());

/* What one count pass over a block can give: the matrix of each of several
 * betas (values[k] for betas[k], each laid out as block.out with
 * block.stride; block.out itself is not used) and the counts themselves,
 * count_classes(kernel) uint32 per pair (d, or s1, m, s2), pair (i, j) at
 * counts + (i - row_begin) * counts_stride + (j - col_begin) * classes.
 * Each value is bit for bit that of a single-beta compute. */
struct Targets {
    const double *betas = nullptr;
    double *const *values = nullptr;
    int nbetas = 0;
    uint32_t *counts = nullptr;
    int64_t counts_stride = 0;
    /* When set: called each time the block's first `rows` rows are final
     * (every value and count in them), in order and one call at a time,
     * from the worker that finished them, while the others go on counting.
     * A symmetric block is counted a column of blocks at a time, so that
     * its rows are finished from the top down. */
    void (*rows_ready)(void *context, int64_t rows) = nullptr;
    void *ready_context = nullptr;
};
int count_classes(int kernel);
void compute(const Genotypes &g, int kernel, const Block &block, const Targets &targets, Workers threads,
             const Progress &progress = Progress());

/* The values of one beta from counts laid out as above (pairs of them, one
 * after the other), for counts added up over parts of the loci. */
void values_from_counts(int kernel, double beta, const uint32_t *counts, int64_t pairs, double *out);

} // namespace tesqa_matrix

#endif
