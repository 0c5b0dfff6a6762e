/* Kernel values of a block of the N x N matrix from packed genotypes. */
#ifndef TESQA_MATRIX_ENGINE_H
#define TESQA_MATRIX_ENGINE_H

#include <stdint.h>

#include "genotypes.h"

namespace tesqa_matrix {

struct Block {
    int64_t row_begin, row_end, col_begin, col_end;
    double *out;
    int64_t stride;
};

/* Called after each finished tile with the number of pairs counted so far
 * and in all (a symmetric block counts each pair once); from any worker
 * thread, one call at a time. */
struct Progress {
    void (*report)(void *context, int64_t done, int64_t total) = nullptr;
    void *context = nullptr;
};

/* kernel: TESQA_MATRIX_*; arguments already checked.  Throws std::bad_alloc. */
void compute(const Genotypes &g, int kernel, double beta, const Block &block, int threads,
             const Progress &progress = Progress());

} // namespace tesqa_matrix

#endif
