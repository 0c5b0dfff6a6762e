/* Row blocks and locus chunks: a run laid out to its memory budget. */
#include "blocks.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tesqa_files {
namespace {

void read_at(const BedStream &s, uint8_t *to, size_t bytes, int64_t offset, int64_t locus)
{
    if (s.bed->read_at(to, bytes, static_cast<uint64_t>(offset)) < bytes)
        throw Failure(s.bed->path + ": unexpected end of file at locus " + std::to_string(locus + 1));
}

/* Loci [first, first + count) of the file into `to`, in pieces of about
 * 1 MiB read side by side: one thread copies from the page cache at a few
 * GB/s, slower than the workers pack what it reads.  The first failing
 * piece's error is the one reported. */
void read_loci(const BedStream &s, uint8_t *to, int64_t first, int64_t count, tesqa_matrix::Workers readers)
{
    const int64_t per = std::max<int64_t>(1, (int64_t(1) << 20) / std::max<int64_t>(1, s.row));
    const int64_t pieces = (count + per - 1) / per;
    /* Nothing is allocated unless a read fails: a reader thread that
     * allocates gets an allocator arena of its own. */
    std::mutex lock;
    int64_t failed_piece = pieces;
    std::exception_ptr failure;
    tesqa_matrix::parallel_for(pieces, readers, [&](int64_t k, int) {
        const int64_t at = first + k * per, loci = std::min(per, first + count - at);
        try {
            read_at(s, to + (at - first) * s.row, static_cast<size_t>(loci * s.row),
                    tesqa_matrix::bed::kHeaderBytes + at * s.row, at);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (k < failed_piece) {
                failed_piece = k;
                failure = std::current_exception();
            }
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

void stream_bed(const BedStream &s, int64_t chunk, Hasher *hash, tesqa_matrix::Workers threads,
                const std::function<void(const uint8_t *rows, int64_t first, int64_t count)> &process)
{
    const int64_t row = s.row, n_all = s.all_loci;
    const bool all = s.loci.empty();
    const int64_t n = all ? n_all : static_cast<int64_t>(s.loci.size());
    if (hash) {
        uint8_t magic[tesqa_matrix::bed::kHeaderBytes];
        read_at(s, magic, sizeof magic, 0, 0);
        hash->update(magic, sizeof magic);
    }
    /* Two slices of the file: one is read by helper threads while the
     * other is gathered and packed, so that reading costs no time of its
     * own when the disk keeps up.  The first, with nothing to overlap, is
     * read by all the workers. */
    const int64_t slice = std::min(chunk, n_all);
    tesqa_matrix::ZeroedArray<uint8_t> buffers[2] = {tesqa_matrix::ZeroedArray<uint8_t>(static_cast<size_t>(slice * row)),
                                                     tesqa_matrix::ZeroedArray<uint8_t>(static_cast<size_t>(slice * row))};
    tesqa_matrix::ZeroedArray<uint8_t> gathered(all ? 0 : static_cast<size_t>(std::min(chunk, n) * row));
    const int readers = std::max(1, std::min(4, threads.threads / 4));
    /* Slices without a selected locus are skipped unless every byte is
     * hashed. */
    auto wanted = [&](int64_t first, int64_t next) {
        return hash || all || (next < n && s.loci[static_cast<size_t>(next)] < std::min(first + slice, n_all));
    };
    auto load = [&](int64_t first, uint8_t *to, tesqa_matrix::Workers by) {
        read_loci(s, to, first, std::min(slice, n_all - first), by);
    };
    int64_t next = 0, held = 0, packed = 0;
    /* The next slice to read after `first` that is wanted (n_all: none). */
    auto following = [&](int64_t first, int64_t next_selected) {
        for (first += slice; first < n_all && !wanted(first, next_selected); first += slice) {
        }
        return first;
    };
    int64_t first = wanted(0, 0) ? 0 : following(0, 0);
    int current = 0;
    if (first < n_all)
        load(first, buffers[current].get(), threads);
    while (first < n_all) {
        const int64_t count = std::min(slice, n_all - first);
        const uint8_t *buffer = buffers[current].get();
        if (hash)
            hash->update(buffer, static_cast<size_t>(count * row));
        /* The selected loci of this slice, to know which slice comes next. */
        int64_t after = next;
        if (!all)
            while (after < n && s.loci[static_cast<size_t>(after)] < first + count)
                ++after;
        const int64_t upcoming = following(first, after);
        std::thread reader;
        bool read_failed = false;
        std::string read_error;
        if (upcoming < n_all) {
            uint8_t *to = buffers[1 - current].get();
            try {
                reader = std::thread([&, to]() {
                    try {
                        load(upcoming, to, readers);
                    } catch (const Failure &e) {
                        read_failed = true;
                        read_error = e.what();
                    }
                });
            } catch (const std::system_error &) {
                load(upcoming, to, 1);
            }
        }
        try {
            if (all) {
                process(buffer, first, count);
            } else {
                for (; next < after; ++next) {
                    memcpy(gathered.get() + held * row,
                           buffer + (s.loci[static_cast<size_t>(next)] - first) * row, static_cast<size_t>(row));
                    if (++held == chunk) {
                        process(gathered.get(), packed, held);
                        packed += held;
                        held = 0;
                    }
                }
            }
        } catch (...) {
            if (reader.joinable())
                reader.join();
            throw;
        }
        if (reader.joinable())
            reader.join();
        if (read_failed)
            throw Failure(read_error);
        first = upcoming;
        current = 1 - current;
    }
    if (held)
        process(gathered.get(), packed, held);
    /* Row blocks read the file again: one changed in the meantime would
     * give rows of different genotypes. */
    s.bed->check_unchanged();
}

bool fits(const Budget &budget, uint64_t bytes)
{
    try {
        check_memory(budget, bytes, "");
        return true;
    } catch (const Failure &) {
        return false;
    }
}

int64_t largest_fit(const Budget &budget)
{
    /* Found by halving, as the budget's own reserve is the budget's to know. */
    uint64_t lo = 0, hi = std::min<uint64_t>(budget.bytes, INT64_MAX);
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(budget, mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return static_cast<int64_t>(lo);
}

uint64_t packed_bytes(int64_t G, int64_t n)
{
    const uint64_t groups = static_cast<uint64_t>((n + tesqa_matrix::kGroupLoci - 1) / tesqa_matrix::kGroupLoci);
    return static_cast<uint64_t>(G) * groups * tesqa_matrix::kGroupWords * 8;
}

Layout plan_layout(const Budget &budget, int64_t G, int64_t n, int64_t rows, int64_t cols, double entry_bytes,
                   int classes, int64_t bed_row, uint64_t fixed_chunked, uint64_t transient, bool blocks, bool chunks,
                   bool masks, const std::string &what)
{
    auto bytes = [](long double b) { return b > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(b); };
    /* Held whole but for a run in locus chunks, which holds a chunk's. */
    const long double mask_bytes = masks ? static_cast<long double>(G) * ((n + 63) / 64) * 8 : 0.0L;
    const long double fixed = fixed_chunked + mask_bytes;
    const long double planes = packed_bytes(G, n);
    const long double row_entries = static_cast<long double>(cols);
    const long double entries = row_entries * rows * entry_bytes;
    const uint64_t all = bytes(fixed + planes + std::max<long double>(transient, entries));
    if (fits(budget, all) || !blocks) {
        check_memory(budget, all, what);
        return {rows, 0, all};
    }
    const long double per_row = row_entries * entry_bytes;
    /* Locus chunks: per row the values and two sets of counts (the sum and
     * a chunk's); per locus its packed planes, a slice of the .bed read and
     * one read ahead, and the gathered selected rows. */
    const long double per_row_counted = row_entries * (entry_bytes + 8.0L * classes);
    const long double per_locus = G / 4.0L + 3.0L * bed_row + (masks ? G / 8.0L : 0.0L);
    const long double one_row = fixed + planes + std::max<long double>(transient, per_row);
    const long double smallest = chunks ? std::min(one_row, fixed_chunked + per_row_counted + 64 * per_locus) : one_row;
    /* Refused only when what the run can shrink to does not fit, naming that. */
    if (!fits(budget, bytes(smallest)))
        check_memory(budget, bytes(smallest),
                     what + (smallest < one_row ? ", one row of counts with 64 loci at a time," : ", one row at a time,"));
    const long double room = static_cast<long double>(largest_fit(budget));
    if (one_row <= room) {
        const int64_t b = std::min<int64_t>(rows, static_cast<int64_t>((room - fixed - planes) / per_row));
        return {b, 0, bytes(fixed + planes + std::max<long double>(transient, per_row * b))};
    }
    /* Half of what is left for rows (fewer passes over the .bed), half for
     * loci (fewer, larger slices). */
    const long double spare = room - fixed_chunked;
    int64_t b = std::max<int64_t>(1, std::min<int64_t>(rows, static_cast<int64_t>(spare / 2 / per_row_counted)));
    int64_t chunk = static_cast<int64_t>((spare - b * per_row_counted) / per_locus) / 64 * 64;
    chunk = std::max<int64_t>(64, std::min<int64_t>(chunk, (n + 63) / 64 * 64));
    return {b, chunk, bytes(fixed_chunked + per_row_counted * b + per_locus * chunk)};
}

void streamed_pair_loci(const BedStream &s, const tesqa_matrix::Block &block, uint32_t *out, int64_t stride,
                        tesqa_matrix::Workers threads)
{
    const int64_t rows = block.row_end - block.row_begin, cols = block.col_end - block.col_begin;
    for (int64_t r = 0; r < rows; ++r)
        memset(out + r * stride, 0, static_cast<size_t>(cols) * sizeof(uint32_t));
    /* The block's individuals: its rows, then its columns (g's indices). */
    std::vector<int64_t> who;
    for (int64_t i = block.row_begin; i < block.row_end; ++i)
        who.push_back(i);
    for (int64_t j = block.col_begin; j < block.col_end; ++j)
        who.push_back(j);
    const int64_t words = s.chunk_loci / 64;
    std::vector<uint64_t> bits(who.size() * static_cast<size_t>(words));
    stream_bed(s, s.chunk_loci, nullptr, threads, [&](const uint8_t *bed_rows, int64_t, int64_t count) {
        std::fill(bits.begin(), bits.end(), 0);
        tesqa_matrix::parallel_for(static_cast<int64_t>(who.size()), threads, [&](int64_t k, int) {
            const int64_t i = s.source[static_cast<size_t>(who[static_cast<size_t>(k)])];
            uint64_t *b = bits.data() + k * words;
            for (int64_t l = 0; l < count; ++l)
                if (tesqa_matrix::bed::genotype_bits(bed_rows + l * s.row, i) != tesqa_matrix::bed::kMissingBits)
                    b[l / 64] |= uint64_t(1) << (l % 64);
        });
        tesqa_matrix::parallel_for(rows, threads, [&](int64_t r, int) {
            const uint64_t *a = bits.data() + r * words;
            for (int64_t c = 0; c < cols; ++c) {
                const uint64_t *b = bits.data() + (rows + c) * words;
                uint32_t both = 0;
                for (int64_t w = 0; w < words; ++w)
                    both += static_cast<uint32_t>(__builtin_popcountll(a[w] & b[w]));
                out[r * stride + c] += both;
            }
        });
    });
}

void count_streamed(const BedStream &s, int kernel, const tesqa_matrix::Block &block,
                    const tesqa_matrix::Targets &targets, tesqa_matrix::Workers threads)
{
    const int classes = tesqa_matrix::count_classes(kernel);
    const int64_t rows = block.row_end - block.row_begin, cols = block.col_end - block.col_begin;
    const int64_t stride = targets.counts_stride;
    std::vector<uint32_t> part(static_cast<size_t>(rows * cols * classes));
    for (int64_t r = 0; r < rows; ++r)
        memset(targets.counts + r * stride, 0, static_cast<size_t>(cols * classes) * sizeof(uint32_t));
    const int64_t G = static_cast<int64_t>(s.source.size());
    /* Under a tight budget chunks are small: a thread for every few
     * million locus-pairs, so that starting threads does not outweigh the
     * work. */
    const long double work = static_cast<long double>(rows) * cols * s.chunk_loci;
    const tesqa_matrix::Workers busy(static_cast<int>(std::max<long double>(1, std::min<long double>(threads, work / (1 << 22)))),
                                     threads.pool);
    stream_bed(s, s.chunk_loci, nullptr, busy, [&](const uint8_t *bed_rows, int64_t first, int64_t count) {
        tesqa_matrix::Genotypes g;
        if (s.modes)
            tesqa_matrix::set_imputation(g, s.missing_code, s.modes + first);
        else
            tesqa_matrix::set_missing(g, s.missing_code);
        tesqa_matrix::allocate(g, G, count);
        if (s.identity && G == s.bed_individuals)
            tesqa_matrix::pack_bed_rows(g, bed_rows, 0, count, busy);
        else
            tesqa_matrix::pack_bed_selected(g, bed_rows, s.bed_individuals, s.source.data(), 0, count, busy);
        tesqa_matrix::Targets t;
        t.counts = part.data();
        t.counts_stride = cols * classes;
        tesqa_matrix::compute(g, kernel, block, t, busy);
        tesqa_matrix::parallel_for(rows, busy, [&](int64_t r, int) {
            uint32_t *sum = targets.counts + r * stride;
            const uint32_t *add = part.data() + r * cols * classes;
            for (int64_t k = 0; k < cols * classes; ++k)
                sum[k] += add[k];
        });
    });
    for (int k = 0; k < targets.nbetas; ++k)
        tesqa_matrix::parallel_for(rows, threads, [&](int64_t r, int) {
            tesqa_matrix::values_from_counts(kernel, targets.betas[k], targets.counts + r * stride, cols,
                                             targets.values[k] + r * block.stride);
        });
}

int64_t block_pairs(const tesqa_matrix::Block &b)
{
    const int64_t rows = b.row_end - b.row_begin;
    return b.row_begin == b.col_begin && b.row_end == b.col_end ? rows * (rows + 1) / 2
                                                                 : rows * (b.col_end - b.col_begin);
}

void count_block(const Input &in, int kernel, const tesqa_matrix::Block &block, const tesqa_matrix::Targets &targets,
                 tesqa_matrix::Workers threads, const tesqa_matrix::Progress &progress)
{
    if (!in.stream) {
        tesqa_matrix::compute(in.g, kernel, block, targets, threads, progress);
        return;
    }
    count_streamed(*in.stream, kernel, block, targets, threads);
    if (progress.report)
        progress.report(progress.context, block_pairs(block), block_pairs(block));
}

} // namespace tesqa_files
