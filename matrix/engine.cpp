#include "engine.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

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

namespace {

/* The tasks of a pass: blocks of side tiles x tiles individuals (a block of
 * rows against one of columns, or in a symmetric block only those on and
 * below the diagonal), handed out one at a time by parallel_for.  Each
 * worker counts its block a chunk of loci at a time, every tile of it, into
 * counts of its own: while the chunk of the block's individuals stays in
 * its L2, no worker waits for another, nor shares a line of anything it
 * writes but its block's values. */
struct Blocks {
    int64_t side = 0, rows = 0, cols = 0, tasks = 0;
    bool symmetric = false;

    Blocks(int64_t row_count, int64_t col_count, bool sym, int workers) : symmetric(sym)
    {
        /* The largest blocks (the fewest reads of each chunk) that still
         * give every worker a few tasks, so that the last ones even out. */
        for (int tiles = kBlockTiles; tiles >= 1; tiles /= 2) {
            side = int64_t(tiles) * kTile;
            rows = (row_count + side - 1) / side;
            cols = (col_count + side - 1) / side;
            tasks = symmetric ? rows * (rows + 1) / 2 : rows * cols;
            if (tasks >= 4 * int64_t(workers))
                break;
        }
    }

    /* Counted from the last task back, the lower triangle's columns (first
     * to last, each from the diagonal down) are the rows of a triangle:
     * u = r (r + 1) / 2 + q with q <= r, column T - 1 - r, row T - 1 - q.
     * So a symmetric block's rows are finished from the top down.  The
     * square root only guesses r, the loops make it exact. */
    void at(int64_t task, int64_t &bi, int64_t &bj) const
    {
        if (!symmetric) {
            bi = task / cols;
            bj = task % cols;
            return;
        }
        const int64_t u = tasks - 1 - task;
        int64_t r = static_cast<int64_t>((sqrt(8.0 * static_cast<double>(u) + 1.0) - 1.0) / 2.0);
        while (r > 0 && r * (r + 1) / 2 > u)
            --r;
        while ((r + 1) * (r + 2) / 2 <= u)
            ++r;
        bj = rows - 1 - r;
        bi = rows - 1 - (u - r * (r + 1) / 2);
    }
};

/* Rows handed to targets.rows_ready in order as their strips (a row of
 * blocks) are final: in a general block when the strip's tasks are done, in
 * a symmetric one when its column of the lower triangle is (its entries
 * right of the diagonal are that column's, mirrored) and so is every column
 * before it. */
class ReadyRows {
public:
    ReadyRows(const Targets &t, const Blocks &b, int64_t rows) : t_(t), side_(b.side), rows_(rows)
    {
        if (!t.rows_ready)
            return;
        left_ = std::vector<std::atomic<int64_t>>(static_cast<size_t>(b.rows));
        for (int64_t s = 0; s < b.rows; ++s)
            left_[static_cast<size_t>(s)].store(b.symmetric ? b.rows - s : b.cols, std::memory_order_relaxed);
    }

    void task_done(int64_t strip)
    {
        if (!left_.empty() && left_[static_cast<size_t>(strip)].fetch_sub(1, std::memory_order_acq_rel) == 1)
            strip_done();
    }

private:
    void advance()
    {
        while (strips_ < static_cast<int64_t>(left_.size()) &&
               left_[static_cast<size_t>(strips_)].load(std::memory_order_acquire) == 0)
            ++strips_;
    }
    void strip_done()
    {
        std::unique_lock<std::mutex> hold(lock_);
        advance();
        /* One worker hands rows out at a time; whoever finishes a strip
         * meanwhile leaves it to that worker's next round. */
        if (giving_)
            return;
        giving_ = true;
        for (int64_t r; (r = std::min(rows_, strips_ * side_)) > given_;) {
            hold.unlock();
            t_.rows_ready(t_.ready_context, r);
            hold.lock();
            given_ = r;
            advance();
        }
        giving_ = false;
    }

    const Targets &t_;
    const int64_t side_, rows_;
    std::vector<std::atomic<int64_t>> left_;
    std::mutex lock_;
    int64_t strips_ = 0, given_ = 0;
    bool giving_ = false;
};

/* Everything a pass shares: what to count, and how counts become the
 * targets' values and counts. */
struct Pass {
    const Genotypes &g;
    const Block &block;
    const Targets &targets;
    TileJob base{};
    bool symmetric, derive_s1;
    int classes;
    std::vector<BetaValues> by_beta;
    std::vector<uint32_t> het;
    CountFn count_tile = active_implementation().count;

    Pass(const Genotypes &genotypes, int kernel, const Block &b, const Targets &t, Workers team)
        : g(genotypes), block(b), targets(t),
          symmetric(b.row_begin == b.col_begin && b.row_end == b.col_end), classes(count_classes(kernel))
    {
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
        const int64_t rows = b.row_end - b.row_begin;
        const int64_t pairs = symmetric ? rows * (rows + 1) / 2 : rows * (b.col_end - b.col_begin);
        by_beta.reserve(static_cast<size_t>(t.nbetas));
        for (int k = 0; k < t.nbetas; ++k)
            by_beta.emplace_back(kernel, t.betas[k], g.loci, pairs > 4 * (g.loci + 1), team);
        /* s1 from the individuals' counts of code 1 where the counter leaves it. */
        derive_s1 = base.what == Count::grid && !g.has_fourth;
        if (derive_s1)
            het = het_counts(g, Needed{b.row_begin, b.row_end, b.col_begin, b.col_end}, team);
    }

    /* The tiles of block (bi, bj), side individuals square, in the order
     * they are counted. */
    std::vector<TileJob> tiles(const Blocks &blocks, int64_t bi, int64_t bj) const
    {
        std::vector<TileJob> jobs;
        const int64_t i_end = std::min(block.row_end, block.row_begin + (bi + 1) * blocks.side);
        const int64_t j_end = std::min(block.col_end, block.col_begin + (bj + 1) * blocks.side);
        for (int64_t j0 = block.col_begin + bj * blocks.side; j0 < j_end; j0 += kTile)
            for (int64_t i0 = block.row_begin + bi * blocks.side; i0 < i_end; i0 += kTile) {
                if (symmetric && i0 - block.row_begin < j0 - block.col_begin)
                    continue;
                TileJob job = base;
                job.i0 = i0;
                job.ni = std::min<int64_t>(kTile, i_end - i0);
                job.j0 = j0;
                job.nj = std::min<int64_t>(kTile, j_end - j0);
                job.lower_only = symmetric && i0 - block.row_begin == j0 - block.col_begin;
                jobs.push_back(job);
            }
        return jobs;
    }

    /* The block's individuals, its rows then its columns (once where they
     * are the same). */
    std::vector<int64_t> individuals(const Blocks &blocks, int64_t bi, int64_t bj) const
    {
        std::vector<int64_t> who;
        for (int64_t i = block.row_begin + bi * blocks.side; i < std::min(block.row_end, block.row_begin + (bi + 1) * blocks.side); ++i)
            who.push_back(i);
        if (!(symmetric && bi == bj))
            for (int64_t j = block.col_begin + bj * blocks.side; j < std::min(block.col_end, block.col_begin + (bj + 1) * blocks.side); ++j)
                who.push_back(j);
        return who;
    }

    /* Share t of `shares` of the block's next chunk asked into L2 while
     * this one is counted: each individual's chunk is a short stream of its
     * own, which the hardware's prefetchers pick up late. */
    void prefetch(const std::vector<int64_t> &who, size_t t, size_t shares, int64_t g0) const
    {
        if (g0 >= g.groups)
            return;
        const size_t from = who.size() * t / shares, to = who.size() * (t + 1) / shares;
        const int64_t lines = (std::min(g.groups, g0 + kChunkGroups) - g0) * kGroupWords / 8;
        for (size_t k = from; k < to; ++k) {
            const uint64_t *p = g.row(who[k]) + g0 * kGroupWords;
            for (int64_t l = 0; l < lines; ++l)
                __builtin_prefetch(p + 8 * l, 0, 2);
        }
    }

    /* The finished counts of a tile into the targets; s and a are the
     * exact path's scratch for general rows.  Returns the pairs. */
    int64_t finish(const TileJob &job, const TileCounts &counts, std::vector<uint32_t> &prod,
                   std::vector<uint32_t> &adiff) const
    {
        const size_t n = static_cast<size_t>(g.loci);
        int64_t pairs = 0;
        for (int64_t ii = 0; ii < job.ni; ++ii) {
            const int64_t i = job.i0 + ii;
            const int64_t jcols = job.lower_only ? ii + 1 : job.nj;
            pairs += jcols;
            for (int64_t jj = 0; jj < jcols; ++jj) {
                const int64_t j = job.j0 + jj;
                const uint32_t *c = counts.c[ii][jj];
                uint32_t cs[3] = {c[0], c[1], c[2]};
                /* het_i + het_j <= 2 n < 2^32, and 2 m never exceeds it. */
                if (derive_s1)
                    cs[0] = het[static_cast<size_t>(i)] + het[static_cast<size_t>(j)] - 2 * cs[1];
                if (g.any_general && (g.general[static_cast<size_t>(i)] || g.general[static_cast<size_t>(j)]) && n > 0) {
                    const int32_t *x = g.code_rows[static_cast<size_t>(i)];
                    const int32_t *y = g.code_rows[static_cast<size_t>(j)];
                    if (base.what == Count::grid) {
                        const tesqa::GridCounts gc = tesqa::count_grid(x, y, n, prod.data(), adiff.data());
                        cs[0] = gc.s1;
                        cs[1] = gc.m;
                        cs[2] = gc.s2;
                    } else {
                        cs[0] = tesqa::count_mismatches(x, y, n);
                    }
                }
                put(i, j, cs);
            }
        }
        return pairs;
    }

    /* Pair (i, j), and in a symmetric block (j, i) too: each value is
     * taken once for both (an exp per pair for the grid). */
    void put(int64_t i, int64_t j, const uint32_t *cs) const
    {
        const int64_t at = (i - block.row_begin) * block.stride + (j - block.col_begin);
        const int64_t mirror = (j - block.row_begin) * block.stride + (i - block.col_begin);
        for (size_t k = 0; k < by_beta.size(); ++k) {
            const double v = by_beta[k](cs[0], cs[1], cs[2]);
            targets.values[k][at] = v;
            if (symmetric)
                targets.values[k][mirror] = v;
        }
        if (targets.counts) {
            uint32_t *to = targets.counts + (i - block.row_begin) * targets.counts_stride + (j - block.col_begin) * classes;
            uint32_t *back = targets.counts + (j - block.row_begin) * targets.counts_stride + (i - block.col_begin) * classes;
            for (int q = 0; q < classes; ++q) {
                to[q] = cs[q];
                if (symmetric)
                    back[q] = cs[q];
            }
        }
    }
};

/* A worker's own: its block's tile counts and the exact path's scratch. */
struct Scratch {
    std::vector<TileCounts> counts;
    std::vector<uint32_t> prod, adiff;
};

} // namespace

size_t worker_scratch_bytes() { return sizeof(TileCounts) * kBlockTiles * kBlockTiles; }

void compute(const Genotypes &g, int kernel, const Block &block, const Targets &targets, Workers threads,
             const Progress &progress)
{
    const int64_t rows = block.row_end - block.row_begin, cols = block.col_end - block.col_begin;
    if (rows <= 0 || cols <= 0)
        return;
    const bool symmetric = block.row_begin == block.col_begin && block.row_end == block.col_end;
    const int wanted = resolve_threads(threads);
    const Blocks blocks(rows, cols, symmetric, wanted);
    const Workers team(static_cast<int>(std::min<int64_t>(wanted, blocks.tasks)), threads.pool);
    const Pass pass(g, kernel, block, targets, team);
    std::vector<Scratch> scratch(static_cast<size_t>(team.threads));
    /* count_grid only ever writes the first strip of its scratch. */
    const size_t window = g.any_general && pass.base.what == Count::grid
                              ? std::max<size_t>(1, std::min(static_cast<size_t>(g.loci), tesqa::kGridStrip)) : 0;
    ReadyRows ready(targets, blocks, rows);
    std::mutex progress_lock;
    int64_t done = 0;
    const int64_t total = symmetric ? rows * (rows + 1) / 2 : rows * cols;
    parallel_for(blocks.tasks, team, [&](int64_t task, int worker) {
        int64_t bi, bj;
        blocks.at(task, bi, bj);
        std::vector<TileJob> jobs = pass.tiles(blocks, bi, bj);
        Scratch &s = scratch[static_cast<size_t>(worker)];
        s.counts.resize(jobs.size());
        s.prod.resize(window);
        s.adiff.resize(window);
        memset(s.counts.data(), 0, jobs.size() * sizeof(TileCounts));
        const std::vector<int64_t> who = pass.individuals(blocks, bi, bj);
        for (int64_t g0 = 0; g0 < g.groups; g0 += kChunkGroups)
            for (size_t t = 0; t < jobs.size(); ++t) {
                if (progress.cancelled())
                    return;
                jobs[t].group_begin = g0;
                jobs[t].group_end = std::min(g.groups, g0 + kChunkGroups);
                pass.count_tile(jobs[t], s.counts[t]);
                pass.prefetch(who, t, jobs.size(), g0 + kChunkGroups);
            }
        int64_t pairs = 0;
        for (size_t t = 0; t < jobs.size(); ++t)
            pairs += pass.finish(jobs[t], s.counts[t], s.prod, s.adiff);
        if (progress.report) {
            std::lock_guard<std::mutex> hold(progress_lock);
            done += pairs;
            progress.report(progress.context, done, total);
        }
        ready.task_done(symmetric ? bj : bi);
    });
}

} // namespace tesqa_matrix
