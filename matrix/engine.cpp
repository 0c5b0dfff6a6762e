#include "engine.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "count.h"
#include "count_tile.h"
#include "cpu.h"
#include "kernel_value.h"
#include "tesqa_matrix.h"

namespace tesqa_matrix {
namespace {

/* The grid class (0 = s1, 1 = m, 2 = s2, -1 = none) of two codes, asked of
 * the routines' own counting pass over a single locus, so that its 32-bit
 * rules (product 1, wrapped absolute difference 1 or 2) are not restated. */
int grid_class(int32_t a, int32_t b)
{
    uint32_t prod[1], adiff[1];
    const tesqa::GridCounts c = tesqa::count_grid(&a, &b, 1, prod, adiff);
    return c.s1 ? 0 : c.m ? 1 : c.s2 ? 2 : -1;
}

/* Largest n for a table of mismatch values (8 MiB). */
constexpr int64_t kMaxTable = int64_t(1) << 20;

struct Scratch {
    TileCounts counts;
    std::vector<uint32_t> prod, adiff; /* the exact path of general rows */
};

/* Everything about beta that every pair shares: the logarithms, and for
 * the mismatch kernels with many more pairs than values of d, a table of
 * the values by d (the same function, so the same bits, with the
 * transcendental calls paid once per d instead of once per pair). */
struct BetaValues {
    int k_states;
    bool grid;
    double log_r;
    tesqa::GridLogs grid_logs;
    std::vector<double> by_d;

    /* The table is filled by `fill` workers: an exp per entry, up to a
     * million of them, which one thread took milliseconds over while the
     * others waited. */
    BetaValues(int kernel, double beta, int64_t loci, bool table, Workers fill = 1)
        : k_states(kernel == TESQA_MATRIX_HYPERCUBE ? 2 : 3), grid(kernel == TESQA_MATRIX_SNPGRID),
          log_r(tesqa::mismatch_log(k_states, beta)), grid_logs(tesqa::grid_logs(beta))
    {
        if (!grid && table && loci < kMaxTable) {
            by_d.resize(static_cast<size_t>(loci) + 1);
            constexpr int64_t kSpan = 4096;
            const int64_t entries = loci + 1;
            parallel_for((entries + kSpan - 1) / kSpan, fill, [&](int64_t t, int) {
                for (int64_t d = t * kSpan; d < std::min(entries, (t + 1) * kSpan); ++d)
                    by_d[static_cast<size_t>(d)] = tesqa::mismatch_from_log(log_r, static_cast<int32_t>(d));
            });
        }
    }

    /* Counts never exceed n < 2^31. */
    double operator()(uint32_t c0, uint32_t c1, uint32_t c2) const
    {
        if (grid)
            return tesqa::grid_from_logs(grid_logs, static_cast<int32_t>(c0), static_cast<int32_t>(c1),
                                         static_cast<int32_t>(c2));
        return !by_d.empty() ? by_d[c0] : tesqa::mismatch_from_log(log_r, static_cast<int32_t>(c0));
    }
};

} // namespace

int count_classes(int kernel) { return kernel == TESQA_MATRIX_SNPGRID ? 3 : 1; }

void values_from_counts(int kernel, double beta, const uint32_t *counts, int64_t pairs, double *out)
{
    const BetaValues value(kernel, beta, 0, false);
    const int classes = count_classes(kernel);
    for (int64_t p = 0; p < pairs; ++p) {
        const uint32_t *c = counts + p * classes;
        out[p] = classes == 3 ? value(c[0], c[1], c[2]) : value(c[0], 0, 0);
    }
}

void compute(const Genotypes &g, int kernel, double beta, const Block &block, Workers threads,
             const Progress &progress)
{
    double *const values[1] = {block.out};
    Targets targets;
    targets.betas = &beta;
    targets.values = values;
    targets.nbetas = 1;
    compute(g, kernel, block, targets, threads, progress);
}

void compute(const Genotypes &g, int kernel, const Block &block, const Targets &targets, Workers threads,
             const Progress &progress)
{
    const int64_t rows = block.row_end - block.row_begin;
    const int64_t cols = block.col_end - block.col_begin;
    if (rows <= 0 || cols <= 0)
        return;
    /* A block on the diagonal is symmetric: count each pair once. */
    const bool symmetric = block.row_begin == block.col_begin && block.row_end == block.col_end;
    const int64_t row_tiles = (rows + kTile - 1) / kTile;
    const int64_t col_tiles = (cols + kTile - 1) / kTile;
    const int64_t tasks = symmetric ? row_tiles * (row_tiles + 1) / 2 : row_tiles * col_tiles;

    TileJob base{};
    base.g = &g;
    base.what = kernel == TESQA_MATRIX_SNPGRID ? Count::grid : Count::mismatch;
    if (base.what == Count::grid && g.has_fourth) {
        const int32_t partner[4] = {0, 1, 2, g.fourth_code};
        for (unsigned s = 0; s < 4; ++s) {
            const int k = grid_class(g.fourth_code, partner[s]);
            if (k >= 0) {
                base.extra[k] |= 1u << s;
                base.any_extra = true;
            }
        }
    }
    const size_t n = static_cast<size_t>(g.loci);
    const int64_t total_pairs = symmetric ? rows * (rows + 1) / 2 : rows * cols;
    std::vector<BetaValues> by_beta;
    by_beta.reserve(static_cast<size_t>(targets.nbetas));
    const int workers = static_cast<int>(std::min<int64_t>(resolve_threads(threads), tasks));
    const Workers team(workers, threads.pool);
    for (int k = 0; k < targets.nbetas; ++k)
        by_beta.emplace_back(kernel, targets.betas[k], g.loci, total_pairs > 4 * (g.loci + 1), team);
    const int classes = count_classes(kernel);

    std::vector<Scratch> scratch(static_cast<size_t>(workers));
    /* count_grid only ever writes the first strip of its scratch. */
    if (g.any_general && base.what == Count::grid) {
        const size_t window = std::max<size_t>(1, std::min(n, tesqa::kGridStrip));
        for (auto &s : scratch) {
            s.prod.resize(window);
            s.adiff.resize(window);
        }
    }
    const CountFn count_tile = active_implementation().count;
    /* s1 from the individuals' counts of code 1 where the counter leaves it. */
    const bool derive_s1 = base.what == Count::grid && !g.has_fourth;
    const std::vector<uint32_t> het =
        derive_s1 ? het_counts(g, Needed{block.row_begin, block.row_end, block.col_begin, block.col_end}, team)
                  : std::vector<uint32_t>();

    std::mutex progress_lock;
    int64_t done = 0;
    /* Rows are final a strip of tiles at a time: in a general block when
     * the strip's row of tiles is counted, in a symmetric one when its
     * column of the lower triangle is (its entries right of the diagonal
     * are that column's, mirrored) and so is every column before it. */
    const bool ordered = targets.rows_ready != nullptr;
    std::vector<std::atomic<int64_t>> left(ordered ? static_cast<size_t>(row_tiles) : 0);
    for (int64_t t = 0; ordered && t < row_tiles; ++t)
        left[static_cast<size_t>(t)].store(symmetric ? row_tiles - t : col_tiles, std::memory_order_relaxed);
    std::mutex ready_lock;
    int64_t strips_done = 0, rows_given = 0;
    bool giving = false;
    auto strip_finished = [&] {
        std::unique_lock<std::mutex> lock(ready_lock);
        while (strips_done < row_tiles && left[static_cast<size_t>(strips_done)].load(std::memory_order_acquire) == 0)
            ++strips_done;
        /* One worker hands rows out at a time; whoever finishes a strip
         * meanwhile leaves it to that worker's next round. */
        if (giving)
            return;
        giving = true;
        for (int64_t r; (r = std::min(rows, strips_done * kTile)) > rows_given;) {
            lock.unlock();
            targets.rows_ready(targets.ready_context, r);
            lock.lock();
            rows_given = r;
            while (strips_done < row_tiles &&
                   left[static_cast<size_t>(strips_done)].load(std::memory_order_acquire) == 0)
                ++strips_done;
        }
        giving = false;
    };
    parallel_for(tasks, team, [&](int64_t task, int worker) {
        if (progress.cancelled())
            return;
        int64_t ti, tj;
        if (symmetric) {
            /* Counted from the last task back, the lower triangle's columns
             * (first to last, each from the diagonal down) are the rows of
             * a triangle: u = r (r + 1) / 2 + q with q <= r, column
             * tj = T - 1 - r, row ti = T - 1 - q.  The square root only
             * guesses r, the loops make it exact. */
            const int64_t u = tasks - 1 - task;
            int64_t r = static_cast<int64_t>((sqrt(8.0 * static_cast<double>(u) + 1.0) - 1.0) / 2.0);
            while (r > 0 && r * (r + 1) / 2 > u)
                --r;
            while ((r + 1) * (r + 2) / 2 <= u)
                ++r;
            tj = row_tiles - 1 - r;
            ti = row_tiles - 1 - (u - r * (r + 1) / 2);
        } else {
            ti = task / col_tiles;
            tj = task % col_tiles;
        }
        TileJob job = base;
        job.i0 = block.row_begin + ti * kTile;
        job.ni = std::min<int64_t>(kTile, block.row_end - job.i0);
        job.j0 = block.col_begin + tj * kTile;
        job.nj = std::min<int64_t>(kTile, block.col_end - job.j0);
        job.lower_only = symmetric && ti == tj;
        Scratch &s = scratch[static_cast<size_t>(worker)];
        count_tile(job, s.counts);

        for (int64_t ii = 0; ii < job.ni; ++ii) {
            const int64_t i = job.i0 + ii;
            const int64_t jcols = job.lower_only ? ii + 1 : job.nj;
            for (int64_t jj = 0; jj < jcols; ++jj) {
                const int64_t j = job.j0 + jj;
                const uint32_t *c = s.counts.c[ii][jj];
                uint32_t c0 = c[0], c1 = c[1], c2 = c[2];
                /* het_i + het_j <= 2 n < 2^32, and 2 m never exceeds it. */
                if (derive_s1)
                    c0 = het[static_cast<size_t>(i)] + het[static_cast<size_t>(j)] - 2 * c1;
                if (g.any_general && (g.general[static_cast<size_t>(i)] || g.general[static_cast<size_t>(j)]) && n > 0) {
                    const int32_t *x = g.code_rows[static_cast<size_t>(i)];
                    const int32_t *y = g.code_rows[static_cast<size_t>(j)];
                    if (base.what == Count::grid) {
                        const tesqa::GridCounts gc = tesqa::count_grid(x, y, n, s.prod.data(), s.adiff.data());
                        c0 = gc.s1;
                        c1 = gc.m;
                        c2 = gc.s2;
                    } else {
                        c0 = tesqa::count_mismatches(x, y, n);
                    }
                }
                const int64_t at = (i - block.row_begin) * block.stride + (j - block.col_begin);
                const int64_t mirror = (j - block.row_begin) * block.stride + (i - block.col_begin);
                for (size_t k = 0; k < by_beta.size(); ++k) {
                    const double v = by_beta[k](c0, c1, c2);
                    targets.values[k][at] = v;
                    if (symmetric)
                        targets.values[k][mirror] = v;
                }
                if (targets.counts) {
                    const uint32_t cs[3] = {c0, c1, c2};
                    uint32_t *to = targets.counts + (i - block.row_begin) * targets.counts_stride +
                                   (j - block.col_begin) * classes;
                    uint32_t *back = targets.counts + (j - block.row_begin) * targets.counts_stride +
                                     (i - block.col_begin) * classes;
                    for (int q = 0; q < classes; ++q) {
                        to[q] = cs[q];
                        if (symmetric)
                            back[q] = cs[q];
                    }
                }
            }
        }
        if (progress.report) {
            const int64_t pairs = job.lower_only ? job.ni * (job.ni + 1) / 2 : job.ni * job.nj;
            std::lock_guard<std::mutex> lock(progress_lock);
            done += pairs;
            progress.report(progress.context, done, total_pairs);
        }
        if (ordered && left[static_cast<size_t>(symmetric ? tj : ti)].fetch_sub(1, std::memory_order_acq_rel) == 1)
            strip_finished();
    });
}

} // namespace tesqa_matrix
