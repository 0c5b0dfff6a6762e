/* The low-rank (Nystrom) fit of tesqa_select_run: K of N individuals
 * taken as C W^+ C', C = K(all, landmarks) and W = K(landmarks,
 * landmarks), with d I added over the fitted individuals for the diagonal
 * C W^+ C' lacks, so that REML, cross-validation and the BLUP cost
 * O(N m^2) time and O(N m) memory for m landmarks and never form N x N.  The
 * likelihood, its delta search and every rule of the dense fit
 * (reml.cpp) are the same; docs/select.md has the algebra. */
#ifndef TESQA_SELECT_LOWRANK_H
#define TESQA_SELECT_LOWRANK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tesqa_select.h"

namespace tesqa_lowrank {

/* W's eigenvalues at or below this share of its largest are taken as 0
 * (W^+ is the pseudo-inverse of what is left), and so are those of the
 * projected kernel's. */
constexpr double kCutoff = 1e-10;

/* The landmarks by the default rule: the first m of the Fisher-Yates
 * shuffle that tesqa_select_folds makes of 0..T-1 with `seed`, in
 * ascending order (so that they are spread evenly over the folds). */
std::vector<int64_t> choose(int64_t T, int64_t m, uint64_t seed);

/* One beta's factor.  C: N x m row-major, the kernel between every
 * individual and each landmark, bit for bit the per-pair routine's (times
 * the normalization's scale); landmarks: the row of each landmark in C.
 * prepare() centres C's columns over the fitted rows (REML and the BLUP
 * do not change: the intercept takes it up, docs/select.md), keeps W's
 * factor T (m x r, W^+ = T T') and the Gram matrix C'C of the fitted
 * rows. */
struct Factor {
    int64_t N = 0, m = 0, r = 0;
    std::vector<double> C, centre, T, gram;
    double largest = 0; /* of C's entries before the centring */
    /* Each fitted individual's count with itself (self_counts(), by its
     * place in `train`) and, set before prepare() by diagonal(), its value
     * K_ii times the scale C has; empty: the approximation is C W^+ C'
     * alone.  prepare() turns them into `own`, K_ii - (C W^+ C')_ii, which
     * a fit to any of the fitted rows averages into the d of K ~ C W^+ C'
     * + d I (0 when every fitted individual is a landmark). */
    std::vector<uint32_t> self;
    std::vector<double> diag, own;
    void diagonal(int kernel, double beta, double scale);
    int prepare(const std::vector<int64_t> &landmarks, const std::vector<int64_t> &train, int threads);
};

/* The fit to the fitted rows `train` of a prepared factor: y and the
 * covariates (q per row) indexed by C's rows.  weights (m, or empty) and
 * coefficients (1 + q, or empty) as a model keeps them: the prediction of
 * individual i is x_i' b + sum_j C[i, j] weights[j] on the raw C, in that
 * order.  predictions: N, or empty; NaN where `complete` is 0. */
int fit(const Factor &f, const std::vector<int64_t> &train, const double *y, const double *covariates, int64_t q,
        tesqa_select_fit_result *out, std::vector<double> *coefficients, std::vector<double> *weights,
        std::vector<double> *predictions, const uint8_t *complete);

/* K-fold cross-validation of the fitted rows, folds as tesqa_select_folds
 * gives them for the rows in their order. */
int cv(const Factor &f, const std::vector<int64_t> &train, const double *y, const double *covariates, int64_t q,
       int folds, uint64_t seed, tesqa_select_cv_result *out);

/* Bytes a fit of T individuals and m landmarks holds beyond C and the
 * counts: W, its factor, the Gram matrices and the row blocks. */
long double workspace(int64_t T, int64_t m, int64_t q);

} // namespace tesqa_lowrank

#endif

#include "tesqa_files.h"

namespace tesqa_lowrank {

/* The counts of every individual against each landmark, N x m x
 * classes, each at most the number of loci: in 16 bits when that is below
 * 2^16 (50,000 loci, say), which halves what a fit of hundreds of
 * thousands of individuals holds beside C, else in 32. */
struct Counts {
    int64_t N = 0, m = 0;
    int classes = 1;
    std::vector<uint16_t> narrow;
    std::vector<uint32_t> wide;

    static bool narrow_for(int64_t loci) { return loci < 65536; }
    /* Bytes of one count with `loci` loci. */
    static int width(int64_t loci) { return narrow_for(loci) ? 2 : 4; }
    void assign(int64_t n, int64_t landmarks, int kernel_classes, int64_t loci);
    /* Row i's m x classes counts as the engine's arithmetic takes them:
     * `scratch` (room for m x classes) when they are held in 16 bits. */
    const uint32_t *row(int64_t i, uint32_t *scratch) const;
    /* Rows [r0, r0 + rows) from 32-bit counts, `stride` apart. */
    void put(int64_t r0, int64_t rows, const uint32_t *from, int64_t stride);
    void clear();
};

/* The counts of every individual against each landmark, missing calls
 * imputed with the modes of every individual, as the dense run imputes
 * them, so that every value is its matrix's entry bit for bit; the modes
 * to `modes`.  The run takes base.memory less what `counts` holds.  A
 * fileset's selection is set to these rows and columns for the run and
 * put back after it. */
int count(const tesqa_request &base, tesqa_fileset *fileset, const std::vector<int64_t> &landmarks, Counts &counts,
          std::vector<uint8_t> &modes, tesqa_error *error);

/* The counts of each of the rows `train` with itself, as the engine
 * counts a pair (classes of the kernel each; missing calls imputed with
 * `modes`): for the grid the loci it is heterozygous at, for the mismatch
 * kernels nothing.  A fileset's codes are read in blocks of rows that
 * take at most `room` bytes; its selection is put back after. */
int self_counts(const tesqa_request &base, tesqa_fileset *fileset, const std::vector<int64_t> &train,
                const std::vector<uint8_t> &modes, long double room, std::vector<uint32_t> &self, tesqa_error *error);

/* The codes of the landmarks (rows of the fileset) at its loci, m x
 * loci, as tesqa_fileset_codes gives them; the selection put back after. */
int codes_of(tesqa_fileset *fileset, const std::vector<int64_t> &landmarks, std::vector<int32_t> &codes,
             tesqa_error *error);

/* The landmarks of a file of IDs, one a line (or FID IID), among the
 * individuals `ids` (FID\tIID when id_pairs); TESQA_EINPUT and its line in
 * `why` for an ID not there, one twice, or no ID at all. */
int read_landmarks(const char *path, const std::vector<std::string> &ids, bool id_pairs,
                   std::vector<int64_t> &rows, std::string &why);

/* The counts of the pairs among the landmarks that are fitted (those of
 * `fitted`, by C's row), every k-th as tesqa_sample_pairs takes them from a
 * square array, into sample (room for TESQA_SAMPLE_PAIRS). */
void sample_pairs(int kernel, const Counts &counts, const std::vector<int64_t> &landmarks,
                  const uint8_t *fitted, uint32_t *sample, int64_t *pairs);

} // namespace tesqa_lowrank
