/* The runs of tesqa_run that read files: a fileset's matrices (whole, in
 * row blocks, or one piece of a split run) into arrays, a sink and matrix
 * and count files; the matrices of added count files; and the pieces of a
 * split run joined.  Every output of one run is published together. */
#include "run.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bed.h"
#include "blocks.h"
#include "files.h"
#include "rules.h"

namespace tesqa_files {

namespace {

/* The engine's progress of one block, as the run's over all of them:
 * `base` pairs done before the current block, `all` in all. */
struct Overall {
    const Feedback *feedback;
    int64_t base = 0, all = 0;
    static void report(void *context, int64_t pairs, int64_t)
    {
        Overall &o = *static_cast<Overall *>(context);
        o.feedback->progress(o.feedback->progress_context, o.base + pairs, o.all);
    }
    tesqa_matrix::Progress engine()
    {
        tesqa_matrix::Progress p;
        if (feedback->progress) {
            p.report = report;
            p.context = this;
        }
        p.cancel = feedback->cancel;
        return p;
    }
};

/* Rows [r0, r1) of a matrix (row i at v + (i - r0) * stride, cols
 * columns) summarized by the workers into `into`, a row at a time: of a
 * symmetric matrix the entries left of the diagonal, which stand for its
 * off-diagonal ones (the same bits).  A summary is the same in any order
 * (counts, least, most), so blocks of rows add up to the whole. */
void summarize_rows(const double *v, int64_t r0, int64_t r1, int64_t stride, int64_t cols, bool symmetric,
                    tesqa_matrix::Workers threads, tesqa_matrix_summary &into)
{
    std::vector<tesqa_matrix_summary> rows(static_cast<size_t>(r1 - r0));
    tesqa_matrix::parallel_for(r1 - r0, threads, [&](int64_t r, int) {
        const int64_t i = r0 + r, n = symmetric ? i : cols;
        tesqa_matrix_summarize(v + r * stride, 1, n, n, 0, &rows[static_cast<size_t>(r)]);
    });
    for (const tesqa_matrix_summary &s : rows)
        tesqa_rules::merge(into, s);
}

/* How many of `rows` rows of per_row bytes each fit the budget beside
 * `fixed` bytes, all of them at most; refused (naming `what`) when not
 * even one does. */
int64_t rows_that_fit(const Budget &budget, int64_t rows, uint64_t fixed, long double per_row, const std::string &what)
{
    check_memory(budget, static_cast<uint64_t>(fixed + per_row), what, "set --memory");
    const long double room = static_cast<long double>(largest_fit(budget)) - static_cast<long double>(fixed);
    return std::max<int64_t>(1, std::min<int64_t>(rows, static_cast<int64_t>(room / per_row)));
}

/* The loci where individuals i and j of g both have a call. */
uint32_t both_called(const Input &in, int64_t i, int64_t j)
{
    const uint64_t *a = in.called.data() + i * in.called_words, *b = in.called.data() + j * in.called_words;
    uint32_t both = 0;
    for (int64_t w = 0; w < in.called_words; ++w)
        both += static_cast<uint32_t>(__builtin_popcountll(a[w] & b[w]));
    return both;
}

/* The same for whole rows [r0, r1) of the matrix's columns, uint32:
 * from the called bits, or from the fileset read again when the run goes
 * in locus chunks and holds none. */
void pair_loci_rows(const Input &in, int64_t r0, int64_t r1, uint32_t *out, tesqa_matrix::Workers threads)
{
    const int64_t C = in.cols, c0 = in.col_begin;
    if (in.called.empty() && in.stream) {
        streamed_pair_loci(*in.stream, tesqa_matrix::Block{r0, r1, c0, c0 + C, nullptr, C}, out, C, threads);
        return;
    }
    tesqa_matrix::parallel_for(r1 - r0, threads, [&](int64_t r, int) {
        for (int64_t j = 0; j < C; ++j)
            out[r * C + j] = both_called(in, r0 + r, c0 + j);
    });
}

/* GCTA's per-pair count of the loci both individuals have a call at, the
 * lower triangle of rows [rb, re) row by row. */
std::vector<float> pair_loci(const Input &in, int64_t rb, int64_t re, tesqa_matrix::Workers threads)
{
    std::vector<float> out(static_cast<size_t>(re * (re + 1) / 2 - rb * (rb + 1) / 2));
    if (in.called.empty() && in.stream) {
        std::vector<uint32_t> rect(static_cast<size_t>((re - rb) * re));
        streamed_pair_loci(*in.stream, tesqa_matrix::Block{rb, re, 0, re, nullptr, re}, rect.data(), re, threads);
        for (int64_t i = rb; i < re; ++i)
            for (int64_t j = 0; j <= i; ++j)
                out[static_cast<size_t>(i * (i + 1) / 2 - rb * (rb + 1) / 2 + j)] =
                    static_cast<float>(rect[static_cast<size_t>((i - rb) * re + j)]);
        return out;
    }
    tesqa_matrix::parallel_for(re - rb, threads, [&](int64_t r, int) {
        const int64_t i = rb + r;
        float *row = out.data() + (i * (i + 1) / 2 - rb * (rb + 1) / 2);
        for (int64_t j = 0; j <= i; ++j)
            row[j] = static_cast<float>(both_called(in, i, j));
    });
    return out;
}

/* The header of a run's count file. */
CountsHeader count_header(const Input &in, Missing missing, int32_t missing_code, int kernel, bool pairs)
{
    CountsHeader h;
    h.kernel = kernel;
    h.classes = tesqa_matrix::count_classes(kernel);
    h.missing = static_cast<int32_t>(missing);
    h.missing_code = missing_code;
    h.rows = in.rows;
    h.cols = in.cols;
    h.loci = in.loci;
    h.loci_called = in.loci_called;
    h.symmetric = in.col_begin == 0;
    h.id_pairs = in.id_pairs;
    h.rectangular = in.rectangular;
    h.pair_loci = pairs;
    return h;
}

/* After every row's counts: with `pairs`, the loci each pair has both
 * calls at, B rows at a time, then the checksum. */
void finish_count_file(CountsWriter &file, const Input &in, bool pairs, int64_t B, tesqa_matrix::Workers threads)
{
    const int64_t R = in.rows, C = in.cols;
    for (int64_t r0 = 0; pairs && r0 < R; r0 += B) {
        const int64_t r1 = std::min(R, r0 + B);
        std::vector<uint32_t> both(static_cast<size_t>((r1 - r0) * C));
        pair_loci_rows(in, r0, r1, both.data(), threads);
        file.pair_loci(both.data(), r0, r1);
    }
    file.finish();
}

/* What one run writes: per beta the files of a matrix, and a count file. */
struct Results {
    std::vector<std::unique_ptr<MatrixFiles>> files;
    std::vector<std::string> names;
    std::unique_ptr<Output> counts;

    void make(const std::string &out, const std::vector<double> &betas, Format format, Precision precision,
              bool rectangular, const std::string &counts_out)
    {
        for (const double beta : betas) {
            const std::string name = betas.size() > 1 ? beta_out(out, format, beta) : out;
            files.emplace_back(new MatrixFiles(name, format, precision, rectangular));
            names.push_back(files.back()->matrix->path());
        }
        if (!counts_out.empty())
            counts.reset(new Output(counts_out));
    }
    std::vector<Output *> all() const
    {
        std::vector<Output *> v;
        for (const auto &f : files)
            for (Output *one : f->all())
                v.push_back(one);
        if (counts)
            v.push_back(counts.get());
        return v;
    }
};

/* Counts of the first pairs (up to 256 x 256 of them) for the range of
 * useful betas; off-diagonal pairs only when the matrix is symmetric. */
struct Sample {
    std::vector<uint32_t> counts;
    int64_t pairs = 0;
    void take(const uint32_t *all, int64_t rows, int64_t cols, int64_t stride, bool symmetric, int classes)
    {
        const int64_t r = std::min(rows, tesqa_rules::kSampleSide), c = std::min(cols, tesqa_rules::kSampleSide);
        counts.clear();
        for (int64_t i = 0; i < r; ++i)
            for (int64_t j = symmetric ? i + 1 : 0; j < c; ++j)
                counts.insert(counts.end(), all + i * stride + j * classes, all + i * stride + (j + 1) * classes);
        pairs = static_cast<int64_t>(counts.size()) / classes;
    }
};

void report_all(const Feedback &f, const std::vector<std::string> &names,
                const std::vector<tesqa_matrix_summary> &summaries, bool symmetric, int kernel,
                const std::vector<double> &betas, const Sample *sample, bool notes)
{
    for (size_t k = 0; k < betas.size(); ++k) {
        const tesqa_rules::Report r = tesqa_rules::report(names[k], summaries[k], symmetric, kernel, betas[k],
                                                          sample ? sample->counts.data() : nullptr,
                                                          sample ? sample->pairs : 0);
        if (notes)
            f.note(r.line);
        if (!r.warning.empty())
            f.warn(r.warning);
    }
}

bool is_file_format(int format) { return format >= TESQA_FORMAT_BIN && format <= TESQA_FORMAT_REL; }

/* The output settings every form of a run takes: the format and its
 * precision. */
void check_precision(Format format, Precision precision, bool explicit_precision)
{
    if (precision == Precision::single && !has_single(format))
        throw usage(std::string("--precision single: the ") + format_name(format) +
                    " format has no float32 form (it prints the float64 values exactly)");
    if (format == Format::grm && explicit_precision && precision == Precision::dbl)
        throw usage("--precision double: GCTA's .grm.bin holds float32 values");
}

std::vector<double> betas_of(const tesqa_request &r, bool files)
{
    if (r.nbetas < 0 || (r.nbetas > 0 && !r.betas))
        throw Failure("betas: null, or a negative count", TESQA_EINVAL);
    std::vector<double> betas(r.betas, r.betas + r.nbetas);
    for (size_t k = 0; files && k < betas.size(); ++k) {
        char text[40];
        const std::string shown(text, tesqa_rules::format_number(betas[k], text, sizeof text));
        /* Every entry would be NaN (zero, below, NaN) or a limit (infinity). */
        if (!(betas[k] > 0) || isinf(betas[k]))
            throw usage("--beta: '" + shown + "' is not a positive finite number");
        for (size_t j = 0; j < k; ++j)
            if (memcmp(&betas[j], &betas[k], sizeof(double)) == 0)
                throw usage("--beta: " + shown + " is given twice");
    }
    return betas;
}

/* The betas a kernel defines without telling anyone apart. */
void warn_betas(const Feedback &f, const std::vector<double> &betas)
{
    for (const double b : betas)
        if (!(b > 0) || isinf(b)) {
            char text[40];
            const std::string shown(text, tesqa_rules::format_number(b, text, sizeof text));
            f.warn("beta " + shown + " is not a positive finite number: the kernels define the values there "
                                     "(NaN, 0 or 1), but they tell the individuals apart not at all");
        }
}

const char *const kNormalizeCounts =
    "--normalize scales values, and counts are no values: write the counts (--counts) in a run without it";

/* The factor that gives each beta's matrix a mean diagonal of 1, from the
 * counts of the diagonal's pairs (count_classes(kernel) each, of the N
 * individuals kept, in their order): N / t, t the sum of the diagonal's
 * values added from the first individual to the last, starting from 0.
 * This is tesqa-select's --normalize to the bit, so that both programs
 * scale a kernel alike; every value is then multiplied by it.  Where t is
 * not a positive finite number (a diagonal that underflows to 0, or NaN)
 * the factor is 1, as there, and the caller is told. */
std::vector<double> normalization(int kernel, const std::vector<double> &betas, const std::vector<uint32_t> &diagonal,
                                  int64_t N, const Feedback &f)
{
    std::vector<double> factors, values(static_cast<size_t>(N));
    for (const double beta : betas) {
        tesqa_matrix::values_from_counts(kernel, beta, diagonal.data(), N, values.data());
        double t = 0;
        for (const double v : values)
            t += v;
        char b[40], sum[40], factor[40];
        const std::string shown(b, tesqa_rules::format_number(beta, b, sizeof b));
        const std::string total(sum, tesqa_rules::format_number(t, sum, sizeof sum));
        if (t > 0 && isfinite(t)) {
            factors.push_back(static_cast<double>(N) / t);
            f.note("beta " + shown + ": the diagonal sums to " + total + " over " + std::to_string(N) +
                   " individuals; every value is multiplied by " +
                   std::string(factor, tesqa_rules::format_number(factors.back(), factor, sizeof factor)));
        } else {
            factors.push_back(1);
            f.warn("--normalize: the diagonal of the matrix of beta " + shown + " sums to " + total +
                   ", not a positive finite number: its values are written unscaled");
        }
    }
    return factors;
}

/* Whether a code of the routines, with itself, is a locus of the grid's
 * class m (a product of 1, as the routine counts it modulo 2^32); every
 * other class needs codes that differ.  The mismatch kernels count nothing
 * on the diagonal. */
inline bool self_product_one(int32_t code)
{
    return static_cast<uint32_t>(code) * static_cast<uint32_t>(code) == 1u;
}

/* The counts of the diagonal's pairs of the individuals kept (all of
 * them, whatever rows and columns the run computes), as the engine counts
 * them: from a text matrix's codes, from the packed genotypes when they
 * are those individuals in order, or else from the .bed read once more
 * in slices of loci. */
std::vector<uint32_t> diagonal_counts(const Fileset &fs, const Input &in, int kernel, bool impute,
                                      tesqa_matrix::Workers threads)
{
    const std::vector<int64_t> &kept = fs.chosen.kept;
    const int64_t K = static_cast<int64_t>(kept.size());
    const int classes = tesqa_matrix::count_classes(kernel);
    std::vector<uint32_t> counts(static_cast<size_t>(K * classes), 0);
    if (kernel != TESQA_MATRIX_SNPGRID)
        return counts;
    std::vector<uint32_t> m(static_cast<size_t>(K), 0);
    const int32_t missing_code = fs.missing_code;
    const uint8_t *modes = impute ? in.modes.data() : nullptr;
    if (fs.text) {
        const int64_t n = fs.file_loci;
        tesqa_matrix::parallel_for(K, threads, [&](int64_t k, int) {
            const int32_t *codes = fs.codes.data() + kept[static_cast<size_t>(k)] * n;
            uint32_t c = 0;
            for (int64_t s = 0; s < n; ++s) {
                const int32_t v = modes && codes[s] == missing_code ? static_cast<int32_t>(modes[s]) : codes[s];
                c += self_product_one(v);
            }
            m[static_cast<size_t>(k)] = c;
        });
    } else if (!in.stream && !fs.rectangular && in.g.individuals == K && in.g.groups > 0) {
        /* Packed: (0, 1) is the code 1, (1, 1) the missing code kept as a
         * state of its own. */
        const tesqa_matrix::Genotypes &g = in.g;
        const bool fourth = g.has_fourth && self_product_one(g.fourth_code);
        tesqa_matrix::parallel_for(K, threads, [&](int64_t k, int) {
            const uint64_t *w = g.row(k);
            uint32_t c = 0;
            for (int64_t q = 0; q < g.groups; ++q, w += tesqa_matrix::kGroupWords)
                for (int64_t x = 0; x < tesqa_matrix::kPlaneWords; ++x) {
                    const uint64_t h = w[x], l = w[x + tesqa_matrix::kPlaneWords];
                    c += static_cast<uint32_t>(__builtin_popcountll(l & ~h));
                    if (fourth)
                        c += static_cast<uint32_t>(__builtin_popcountll(l & h));
                }
            m[static_cast<size_t>(k)] = c;
        });
    } else if (fs.bed) {
        BedStream s;
        s.bed = fs.bed;
        s.bed_individuals = static_cast<int64_t>(fs.file_ids.size());
        s.row = fs.bed_row;
        s.all_loci = fs.file_loci;
        if (!fs.all_loci)
            s.loci = fs.loci;
        /* Slices of about 1 MiB, or the run's own chunks. */
        const int64_t slice = in.stream ? in.stream->chunk_loci
                                        : std::max<int64_t>(64, (int64_t(1) << 20) / std::max<int64_t>(1, s.row) / 64 * 64);
        stream_bed(s, slice, nullptr, threads, [&](const uint8_t *rows, int64_t first, int64_t count) {
            tesqa_matrix::parallel_for(K, threads, [&](int64_t k, int) {
                const int64_t i = kept[static_cast<size_t>(k)];
                uint32_t c = 0;
                for (int64_t t = 0; t < count; ++t) {
                    const unsigned bits = tesqa_matrix::bed::genotype_bits(rows + t * s.row, i);
                    const int32_t v = modes && bits == tesqa_matrix::bed::kMissingBits
                                          ? static_cast<int32_t>(modes[first + t])
                                          : tesqa_matrix::bed::code(bits, missing_code);
                    c += self_product_one(v);
                }
                m[static_cast<size_t>(k)] += c;
            });
        });
    }
    /* s1, m, s2 */
    for (int64_t k = 0; k < K; ++k)
        counts[static_cast<size_t>(k * classes + 1)] = m[static_cast<size_t>(k)];
    return counts;
}

/* Row i of a block's values (i from r0), columns [0, width), times each
 * beta's factor. */
void scale_rows(const std::vector<double> &factors, double *const *values, int64_t r0, int64_t x, int64_t y,
                int64_t stride, int64_t width)
{
    for (size_t k = 0; k < factors.size(); ++k) {
        const double factor = factors[k];
        for (int64_t i = x; i < y; ++i) {
            double *row = values[k] + (i - r0) * stride;
            for (int64_t j = 0; j < width; ++j)
                row[j] *= factor;
        }
    }
}

/* What a fileset run asks for, checked before anything is opened. */
struct Asked {
    std::vector<double> betas;
    int kernel = 0, classes = 1;
    Missing missing = Missing::impute;
    bool files = false, arrays = false, pieces = false, counts_file = false, normalize = false;
    Format format = Format::bin;
    Precision precision = Precision::dbl;
};

/* The settings of a fileset run, checked before any file is opened:
 * rectangular says whether --rows/--cols choose its individuals. */
Asked check_settings(const tesqa_request &r, bool rectangular)
{
    Asked a;
    a.files = r.out && *r.out;
    a.counts_file = r.counts_out && *r.counts_out;
    a.arrays = r.values || r.counts || r.modes_out;
    a.pieces = r.pieces != 0;
    a.normalize = r.normalize != 0;
    if (!tesqa_rules::kernel_name(r.kernel))
        throw Failure("kernel: " + std::to_string(r.kernel) + " is not a kernel number", TESQA_EINVAL);
    a.kernel = r.kernel;
    a.classes = tesqa_matrix::count_classes(r.kernel);
    if (r.missing != TESQA_MISSING_IMPUTE && r.missing != TESQA_MISSING_CODE)
        throw Failure("missing: " + std::to_string(r.missing) + " is not a missing policy", TESQA_EINVAL);
    a.missing = static_cast<Missing>(r.missing);
    a.betas = betas_of(r, a.files);
    if (a.files || a.counts_file) {
        if (!is_file_format(r.format) || (r.precision != TESQA_DOUBLE && r.precision != TESQA_SINGLE))
            throw Failure("format or precision: not a format of tesqa_files.h", TESQA_EINVAL);
        a.format = static_cast<Format>(r.format);
        a.precision = r.precision == TESQA_SINGLE ? Precision::single : Precision::dbl;
    }
    if (a.betas.empty() && !a.counts_file && !r.counts && !r.modes_out && !(r.sink && r.sink_counts))
        throw usage("--beta is required");
    if (!a.betas.empty() && !a.files && !r.values && !r.sink)
        throw usage("--out OUT is required");
    for (int k = 0; r.values && k < r.nbetas; ++k)
        if (!r.values[k])
            throw Failure("arrays: a null matrix", TESQA_EINVAL);
    if (r.modes_out && a.missing != Missing::impute)
        throw usage("modes: only imputation has modes");
    if (r.modes && a.missing != Missing::impute)
        throw usage("modes are for imputation; with missing calls passed as their code nothing is imputed");
    if (a.files) {
        if (rectangular && square_only(a.format))
            throw usage(std::string("--format ") + format_name(a.format) +
                        " holds a symmetric matrix only; choose bin, npy, tsv or text for --rows/--cols");
        check_precision(a.format, a.precision, r.precision_given != 0);
        struct stat st;
        if (a.betas.size() > 1 && !prefix_format(a.format) && stat(r.out, &st) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISDIR(st.st_mode))
            throw usage(std::string(r.out) +
                        ": a device or FIFO takes one matrix, and a beta list writes one file per beta");
    }
    if (a.normalize && (a.counts_file || r.counts || (r.sink && r.sink_counts)))
        throw usage(kNormalizeCounts);
    if (a.pieces) {
        if (r.piece < 1 || r.pieces < 1 || r.piece > r.pieces || r.pieces > INT32_MAX)
            throw usage("--parallel K N needs 1 <= K <= N");
        if (!a.files || rectangular || a.betas.size() != 1 || a.counts_file || a.arrays || r.sink)
            throw usage("--parallel computes one beta's square matrix (no --rows/--cols, --counts or beta list)");
    }
    return a;
}

Asked check_fileset_request(const tesqa_request &r, const Fileset &fs)
{
    const Asked a = check_settings(r, fs.rectangular);
    if ((r.values && r.values_stride < fs.cols) || (r.counts && r.counts_stride < fs.cols * a.classes))
        throw Failure("arrays: a stride narrower than the matrix", TESQA_EINVAL);
    return a;
}

/* A run's work on a fileset once its genotypes are read. */
struct FilesetRun {
    const tesqa_request &r;
    const Feedback &f;
    const Asked &a;
    Input &in;
    tesqa_matrix::Workers team;
    Overall progress;
    size_t text_batch;
    std::vector<double> factors; /* of each beta, with --normalize; empty: none */

    /* The piece of a split run: rows rb..re-1 up to the diagonal, B at a
     * time (all of them when they fit), each block written as it is
     * finished: from g, the rectangle left of the block's diagonal square,
     * then that square; from a fileset read again in chunks, both in one
     * pass over it. */
    void piece(Output &out, const std::string &settings)
    {
        const double beta = a.betas[0];
        const bool grm_pairs = a.format == Format::grm && a.missing == Missing::code;
        const int64_t R = in.rows;
        int64_t rb, re;
        piece_rows(R, r.piece, r.pieces, rb, re);
        PieceHeader h{};
        h.individuals = R;
        h.piece = r.piece;
        h.pieces = r.pieces;
        h.row_begin = rb;
        h.row_end = re;
        h.kernel = a.kernel;
        h.missing_code = r.fileset->missing_code;
        h.beta = beta;
        h.format = r.format_given ? static_cast<int32_t>(a.format) : -1;
        h.precision = a.precision == Precision::single;
        h.pair_loci = grm_pairs;
        h.missing_policy = static_cast<int32_t>(a.missing);
        h.loci_used = in.loci_called;
        h.fingerprint = run_fingerprint(in.contents, a.kernel, beta, r.fileset->missing_code, settings);
        PieceWriter writer(out, h, in.ids);
        const int64_t B = in.block_rows > 0 ? in.block_rows : re - rb;
        auto parts = [&](int64_t r0) {
            const int64_t r1 = std::min(re, r0 + B);
            if (in.stream)
                return std::vector<tesqa_matrix::Block>{{r0, r1, 0, r1, nullptr, re}};
            return std::vector<tesqa_matrix::Block>{{r0, r1, 0, r0, nullptr, re}, {r0, r1, r0, r1, nullptr, re}};
        };
        for (int64_t r0 = rb; r0 < re; r0 += B)
            for (const tesqa_matrix::Block &b : parts(r0))
                progress.all += block_pairs(b);
        tesqa_matrix::ZeroedArray<double> values(static_cast<size_t>(B * re));
        tesqa_matrix::ZeroedArray<uint32_t> counts(in.stream ? static_cast<size_t>(B * re * a.classes) : 0);
        for (int64_t r0 = rb; r0 < re; r0 += B) {
            for (const tesqa_matrix::Block &b : parts(r0)) {
                if (b.col_begin == b.col_end)
                    continue;
                double *v = values.data() + b.col_begin;
                tesqa_matrix::Targets t;
                t.betas = &beta;
                t.values = &v;
                t.nbetas = 1;
                t.counts = counts.empty() ? nullptr : counts.data();
                t.counts_stride = re * a.classes;
                count_block(in, a.kernel, b, t, team, progress.engine());
                f.check_cancel();
                progress.base += block_pairs(b);
            }
            /* Each row up to and with the diagonal, which is what a piece holds. */
            for (int64_t i = r0; !factors.empty() && i < std::min(re, r0 + B); ++i) {
                double *row = values.data() + (i - r0) * re;
                for (int64_t j = 0; j <= i; ++j)
                    row[j] *= factors[0];
            }
            writer.rows(values.data(), r0, std::min(re, r0 + B), re);
        }
        /* GCTA's locus counts follow every row, from the call masks, in the
         * room the values leave. */
        values.release();
        counts.release();
        for (int64_t r0 = rb; grm_pairs && r0 < re; r0 += B) {
            const int64_t r1 = std::min(re, r0 + B);
            const std::vector<float> loci = pair_loci(in, r0, r1, team);
            writer.pair_loci(loci.data(), r0, r1);
        }
        writer.finish();
    }

    /* Counts alone into the count file and the arrays, a block of rows at
     * a time. */
    void counts_only(Results &results, const std::vector<Output *> &outputs, bool counts_pairs)
    {
        const int64_t R = in.rows, C = in.cols, c0 = in.col_begin;
        const int classes = a.classes;
        const bool to_array = r.counts != nullptr;
        /* The caller's array takes the counts in place, but a run in locus
         * chunks sums each block's chunks in a buffer of the block's size:
         * the blocks its plan made room for. */
        const int64_t B = to_array && !in.stream ? R : in.block_rows > 0 ? std::min(in.block_rows, R) : R;
        tesqa_matrix::ZeroedArray<uint32_t> own(to_array ? 0 : static_cast<size_t>(B * C * classes));
        const int64_t stride = to_array ? r.counts_stride : C * classes;
        std::unique_ptr<CountsWriter> file;
        if (results.counts)
            file.reset(new CountsWriter(*results.counts, count_header(in, a.missing, r.fileset->missing_code,
                                                                      a.kernel, counts_pairs),
                                        in.row_ids, in.col_ids));
        auto block = [&](int64_t r0) {
            const int64_t r1 = std::min(R, r0 + B);
            return B == R && c0 == 0 ? tesqa_matrix::Block{0, R, 0, R, nullptr, C}
                                     : tesqa_matrix::Block{r0, r1, c0, c0 + C, nullptr, C};
        };
        for (int64_t r0 = 0; r0 < R; r0 += B)
            progress.all += block_pairs(block(r0));
        for (int64_t r0 = 0; r0 < R; r0 += B) {
            const tesqa_matrix::Block b = block(r0);
            uint32_t *buffer = to_array ? r.counts + r0 * stride : own.data();
            tesqa_matrix::Targets t;
            t.counts = buffer;
            t.counts_stride = stride;
            count_block(in, a.kernel, b, t, team, progress.engine());
            f.check_cancel();
            progress.base += block_pairs(b);
            if (file)
                file->counts(buffer, b.row_begin, b.row_end, stride);
            sink(b.row_begin, b.row_end, nullptr, 0, buffer, stride, false);
        }
        if (file)
            finish_count_file(*file, in, counts_pairs, B, team);
        modes();
        publish(outputs);
    }

    void modes() const
    {
        if (r.modes_out && !in.modes.empty())
            memcpy(r.modes_out, in.modes.data(), in.modes.size());
    }

    /* Rows [r0, r1) to the caller's sink. */
    void sink(int64_t r0, int64_t r1, double *const *values, int64_t stride, const uint32_t *counts,
              int64_t counts_stride, bool triangle) const
    {
        if (!r.sink)
            return;
        std::vector<uint32_t> loci;
        if (r.sink_pair_loci && !in.called.empty()) {
            loci.resize(static_cast<size_t>((r1 - r0) * in.cols));
            pair_loci_rows(in, r0, r1, loci.data(), team);
        }
        std::vector<const double *> v(values, values + (values ? a.betas.size() : 0));
        tesqa_block b{};
        b.row_begin = r0;
        b.row_end = r1;
        b.cols = in.cols;
        b.lower_triangle = triangle;
        b.values = v.data();
        b.nbetas = static_cast<int>(v.size());
        b.stride = stride;
        b.counts = r.sink_counts ? counts : nullptr;
        b.counts_stride = counts_stride;
        b.pair_loci = loci.empty() ? nullptr : loci.data();
        const int status = r.sink(r.sink_context, &b);
        if (status)
            throw Failure("the sink stopped the run", status < 0 ? status : TESQA_ECANCELED);
    }

    void matrices(Results &results, const std::vector<Output *> &outputs, bool grm_pairs, bool counts_pairs);
};

void FilesetRun::matrices(Results &results, const std::vector<Output *> &outputs, bool grm_pairs, bool counts_pairs)
{
    const std::vector<double> &betas = a.betas;
    const int classes = a.classes;
    const int64_t R = in.rows, C = in.cols;
    const bool symmetric = in.col_begin == 0;
    const bool to_arrays = r.values != nullptr;
    /* Row blocks when the matrix does not fit at once: triangle formats
     * take the block's rows up to the diagonal, square ones whole rows (the
     * part right of the diagonal counted again, which keeps every format a
     * sequential write: streams and text alike). */
    const bool triangle_files = a.files && symmetric && (a.format == Format::grm || a.format == Format::rel);
    const bool triangle = to_arrays ? false : a.files ? triangle_files : symmetric && r.sink_lower_triangle;
    /* Arrays the caller holds are written in place, whole but for a run in
     * locus chunks, whose counts of a block are summed in buffers of its
     * size. */
    const int64_t B = to_arrays && !in.stream ? R : in.block_rows > 0 ? std::min(in.block_rows, R) : R;
    const int64_t stride = to_arrays ? r.values_stride : C;
    std::vector<tesqa_matrix::ZeroedArray<double>> own;
    std::vector<double *> targets_out;
    for (size_t k = 0; k < betas.size(); ++k) {
        if (to_arrays) {
            targets_out.push_back(r.values[k]);
        } else {
            own.emplace_back(static_cast<size_t>(B * C));
            targets_out.push_back(own.back().data());
        }
    }
    const bool keep_counts = a.counts_file || in.stream || r.counts || r.sink_counts;
    const bool counts_in_array = r.counts != nullptr;
    const int64_t counts_stride = counts_in_array ? r.counts_stride : C * classes;
    tesqa_matrix::ZeroedArray<uint32_t> counts(keep_counts && !counts_in_array ? static_cast<size_t>(B * C * classes)
                                                                                : 0);
    uint32_t *const counts_at = counts_in_array ? r.counts : counts.data();
    std::vector<std::unique_ptr<MatrixWriter>> writers;
    for (size_t k = 0; a.files && k < betas.size(); ++k) {
        MatrixContents m;
        m.rows = R;
        m.cols = m.stride = C;
        m.row_ids = &in.row_ids;
        m.col_ids = &in.col_ids;
        m.id_pairs = in.id_pairs;
        m.loci_used = static_cast<double>(in.loci_called);
        writers.emplace_back(new MatrixWriter(*results.files[k], m, team, text_batch));
    }
    std::vector<tesqa_matrix_summary> summaries(betas.size(), tesqa_rules::empty_summary());
    Sample sample;
    /* Block k: rows [k B, k B + B); on the diagonal ([0, R) both ways) when
     * it is the whole matrix, as an unbounded run counts it. */
    auto block_of = [&](int64_t r0) {
        const int64_t r1 = std::min(R, r0 + B);
        /* With a count file too, whole rows, which it needs: one pass
         * gives both. */
        const int64_t c0 = symmetric ? 0 : in.col_begin,
                      c1 = symmetric ? ((triangle && !a.counts_file && !r.sink_counts) || B == R ? r1 : R) : c0 + C;
        return tesqa_matrix::Block{r0, r1, c0, c1, nullptr, stride};
    };
    for (int64_t r0 = 0; r0 < R; r0 += B)
        progress.all += block_pairs(block_of(r0));
    /* The sample's pairs (the first 256 rows and columns) are in the first
     * block's counts when it holds them all. */
    const bool sample_in_first = B >= std::min(R, tesqa_rules::kSampleSide);
    /* Rows [x, y) of the block from r0 written: after a block, or by one
     * worker while the others count, as the engine finishes rows. */
    auto emit = [&](int64_t r0, int64_t x, int64_t y, const float *loci) {
        const int64_t at = to_arrays ? x : x - r0;
        for (size_t k = 0; k < writers.size(); ++k)
            writers[k]->rows(targets_out[k] + at * stride, x, y, stride, loci);
    };
    /* Rows [x, y) of the block from r0, `width` columns wide, final: scaled
     * (with --normalize) before anyone sees them, then written. */
    auto finished = [&](int64_t r0, int64_t x, int64_t y, int64_t width, const float *loci, bool write) {
        if (!factors.empty()) {
            const int64_t at = to_arrays ? 0 : r0;
            scale_rows(factors, targets_out.data(), at, x, y, stride, width);
        }
        if (write)
            emit(r0, x, y, loci);
    };
    struct Ready {
        decltype(finished) *rows;
        int64_t r0, written, width;
        std::exception_ptr failed;
    } ready{&finished, 0, 0, 0, nullptr};
    /* A block's rows go out as they are finished, so that writing (and the
     * disk) overlaps the counting; GCTA's pair counts come per block, and
     * streamed blocks finish all at once. */
    const bool as_finished = !in.stream && !grm_pairs && !writers.empty();
    std::unique_ptr<CountsWriter> count_rows;
    if (results.counts && B < R)
        count_rows.reset(new CountsWriter(*results.counts, count_header(in, a.missing, r.fileset->missing_code,
                                                                        a.kernel, counts_pairs),
                                          in.row_ids, in.col_ids));
    for (int64_t r0 = 0; r0 < R; r0 += B) {
        const tesqa_matrix::Block block = block_of(r0);
        const int64_t r1 = block.row_end;
        const int64_t at = to_arrays ? r0 : 0;
        std::vector<double *> here;
        for (double *v : targets_out)
            here.push_back(v + at * stride);
        tesqa_matrix::Targets targets;
        targets.betas = betas.data();
        targets.values = here.data();
        targets.nbetas = static_cast<int>(betas.size());
        targets.counts = keep_counts ? counts_at + (counts_in_array ? r0 * counts_stride : 0) : nullptr;
        targets.counts_stride = counts_stride;
        ready.r0 = r0;
        ready.written = 0;
        ready.width = block.col_end - block.col_begin;
        if (as_finished) {
            targets.rows_ready = [](void *context, int64_t rows) {
                Ready &ra = *static_cast<Ready *>(context);
                if (ra.failed)
                    return;
                try {
                    (*ra.rows)(ra.r0, ra.r0 + ra.written, ra.r0 + rows, ra.width, nullptr, true);
                    ra.written = rows;
                } catch (...) {
                    ra.failed = std::current_exception();
                }
            };
            targets.ready_context = &ready;
        }
        count_block(in, a.kernel, block, targets, team, progress.engine());
        if (ready.failed)
            std::rethrow_exception(ready.failed);
        f.check_cancel();
        progress.base += block_pairs(block);
        if (!as_finished) {
            const std::vector<float> loci =
                grm_pairs && !writers.empty() ? pair_loci(in, r0, r1, team) : std::vector<float>();
            finished(r0, r0, r1, ready.width, grm_pairs ? loci.data() : nullptr, !writers.empty());
        }
        for (size_t k = 0; k < betas.size(); ++k)
            summarize_rows(here[k], r0, r1, stride, C, symmetric, team, summaries[k]);
        sink(r0, r1, here.data(), stride, targets.counts, counts_stride, triangle);
        if (count_rows)
            count_rows->counts(targets.counts, r0, r1, counts_stride);
        if (r0 == 0 && keep_counts && sample_in_first)
            sample.take(targets.counts, B, C, counts_stride, symmetric, classes);
    }
    for (auto &w : writers)
        w->finish();
    if (count_rows) {
        finish_count_file(*count_rows, in, counts_pairs, B, team);
    } else if (results.counts) {
        /* One block: the counts held are the matrix's. */
        CountsWriter file(*results.counts, count_header(in, a.missing, r.fileset->missing_code, a.kernel, counts_pairs),
                          in.row_ids, in.col_ids);
        file.counts(counts_at, 0, R, counts_stride);
        finish_count_file(file, in, counts_pairs, B, team);
    }
    modes();
    publish(outputs);
    /* Counts of some pairs, for the range of useful betas when a matrix
     * turns out flat, in the room of the values. */
    own.clear();
    bool any_flat = false;
    for (const tesqa_matrix_summary &s : summaries)
        any_flat |= tesqa_rules::flat(s);
    if (!f.message)
        return;
    if (any_flat && !(keep_counts && sample_in_first)) {
        const int64_t side = tesqa_rules::kSampleSide;
        const int64_t rr = std::min(R, side), cc = symmetric ? rr : std::min(C, side);
        std::vector<uint32_t> some(static_cast<size_t>(rr * cc * classes));
        tesqa_matrix::Targets t;
        t.counts = some.data();
        t.counts_stride = cc * classes;
        const int64_t cb = symmetric ? 0 : in.col_begin;
        const tesqa_matrix::Block first{0, rr, cb, cb + cc, nullptr, cc};
        count_block(in, a.kernel, first, t, team);
        sample.take(some.data(), rr, cc, cc * classes, symmetric, classes);
    }
    std::vector<std::string> names = results.names;
    for (size_t k = names.size(); k < betas.size(); ++k) {
        char text[40];
        names.push_back("the matrix of beta " + std::string(text, tesqa_rules::format_number(betas[k], text,
                                                                                             sizeof text)));
    }
    report_all(f, names, summaries, symmetric, a.kernel, betas, &sample, a.files);
}

} // namespace

int run_workers(int threads, int64_t rows, int64_t cols)
{
    const int64_t t = (rows + 31) / 32;
    const int64_t tiles = cols < 0 ? t * (t + 1) / 2 : t * ((cols + 31) / 32);
    const int64_t most = std::min<int64_t>(tesqa_matrix::resolve_threads(threads), thread_cap());
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(most, tiles)));
}

void check_request(const tesqa_request &r, bool rectangular)
{
    if (r.source == TESQA_SOURCE_FILESET)
        check_settings(r, rectangular);
}

namespace {

void fileset_run(const tesqa_request &r, const Feedback &f, tesqa_run_result *result);

} // namespace

void run_fileset(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    if (!r.fileset)
        throw Failure("fileset: null", TESQA_EINVAL);
    Fileset &fs = *r.fileset;
    /* Whatever ends the run, the .bim read alongside is done with before
     * it returns, and its faults come first. */
    try {
        fileset_run(r, f, result);
    } catch (...) {
        fs.settle();
        throw;
    }
    fs.settle();
}

namespace {

void fileset_run(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    Fileset &fs = *r.fileset;
    /* The settings, the outputs created, then the inputs read. */
    const bool rectangular = fs.loaded ? fs.rectangular : fs.files.rows != nullptr;
    const Asked a = check_settings(r, rectangular);
    const Plan plan{a.pieces ? r.piece : 0, a.pieces ? r.pieces : 0};
    const bool coded = a.missing == Missing::code;
    const bool grm_pairs = a.files && a.format == Format::grm && coded;
    const bool counts_pairs = a.counts_file && coded;
    ReadOptions options;
    options.missing = a.missing;
    options.call_masks = grm_pairs || counts_pairs || (r.sink && r.sink_pair_loci && coded);
    options.modes = r.modes;
    const int classes = a.classes;
    const bool own_values = !r.values && (a.files || r.sink);
    options.entry_bytes = (own_values ? 8.0 * static_cast<double>(a.betas.size()) : 0.0) +
                          (a.counts_file || r.sink_counts ? 4.0 * classes : 0.0) + (counts_pairs ? 4.0 : 0.0) +
                          /* GCTA's locus counts of a block: its rows' triangle in float32, and,
                           * counted from the fileset read again, their whole rows first. */
                          (grm_pairs ? 6.0 : 0.0);
    /* Every run may go in row blocks: a whole matrix, a piece's rows, the
     * rows of a --counts file. */
    options.blocks = true;
    options.classes = classes;
    options.nbetas = static_cast<int>(a.betas.size());

    std::unique_ptr<Output> piece_file;
    Results results;
    std::vector<Output *> outputs;
    if (a.pieces) {
        piece_file.reset(new Output(r.out));
        outputs = {piece_file.get()};
    } else {
        results.make(a.files ? r.out : "", a.files ? a.betas : std::vector<double>(), a.format, a.precision,
                     rectangular, a.counts_file ? r.counts_out : "");
        outputs = results.all();
    }
    check_outputs(fs.sources, outputs);
    for (Output *o : outputs)
        o->create();
    fs.within_run = true;
    load_fileset(fs);
    fs.within_run = false;
    for (const std::string &w : fs.warnings)
        f.warn(w);
    fs.warnings.clear();
    check_fileset_request(r, fs);

    /* No more workers than the matrix has tiles to count: a thread that
     * is started takes address space and memory whether it works or not. */
    const int workers = run_workers(r.threads, fs.rows, fs.col_begin == 0 ? -1 : fs.cols);
    /* Besides the workers: the .bed's reader and one to sync each output. */
    const int started = workers - 1 + 1 + static_cast<int>(outputs.size());
    const Budget budget = memory_budget(r.memory ? static_cast<int64_t>((r.memory + (1 << 20) - 1) >> 20) : 0,
                                        started);
    const bool text = a.files && (a.format == Format::tsv || a.format == Format::text || a.format == Format::rel);
    const int text_outputs = text ? static_cast<int>(a.betas.size()) : 0;
    options.overhead = output_overhead(static_cast<int>(outputs.size()), text_outputs, kTextBatchLeast) +
                       thread_overhead(started + 1);
    /* One set of threads for every parallel pass of the run. */
    tesqa_matrix::Pool pool(workers);
    const tesqa_matrix::Workers team(workers, &pool);
    Input in;
    read_genotypes(fs, options, team, budget, plan, in);
    /* Text batches as large as the plan leaves room for. */
    const uint64_t least_text = output_overhead(0, text_outputs, kTextBatchLeast);
    const size_t batch = text_batch_bytes(
        static_cast<uint64_t>(std::max<int64_t>(0, largest_fit(budget) - static_cast<int64_t>(in.planned - budget.in_use))) +
            least_text,
        text_outputs);
    in.planned += output_overhead(0, text_outputs, batch) - least_text;
    f.check_cancel();
    if (coded && a.kernel == TESQA_MATRIX_SNPGRID && in.missing_calls &&
        static_cast<uint32_t>(fs.missing_code) > 2u)
        f.warn(tesqa_rules::indefinite_warning(static_cast<double>(in.missing_calls) /
                                               static_cast<double>(in.genotypes)));
    if (!a.files)
        warn_betas(f, a.betas);
    if (result) {
        result->rows = in.rows;
        result->cols = in.cols;
        result->symmetric = in.col_begin == 0;
        result->kernel = a.kernel;
        result->loci = in.loci;
        result->loci_called = in.loci_called;
        result->missing_calls = in.missing_calls;
        result->genotypes = in.genotypes;
        result->planned_bytes = in.planned;
    }
    /* Known before the first row is written: every block and piece of the
     * run takes the same factor, that of all the individuals kept. */
    std::vector<double> factors;
    if (a.normalize)
        factors = normalization(a.kernel, a.betas, diagonal_counts(fs, in, a.kernel, !coded, team),
                                static_cast<int64_t>(fs.chosen.kept.size()), f);
    f.check_cancel();
    FilesetRun run{r, f, a, in, team, Overall{&f}, batch, factors};
    if (a.pieces) {
        char policy[80];
        /* A plain run's settings stay as they always were. */
        snprintf(policy, sizeof policy, "missing=%d format=%d precision=%d %s", static_cast<int>(a.missing),
                 r.format_given ? static_cast<int>(a.format) : -1, static_cast<int>(a.precision),
                 a.normalize ? "normalize=1 " : "");
        run.piece(*piece_file, std::string(policy) + std::string(in.selection.begin(), in.selection.end()));
        return;
    }
    if (a.betas.empty()) {
        run.counts_only(results, outputs, counts_pairs);
        return;
    }
    run.matrices(results, outputs, grm_pairs, counts_pairs);
}

} // namespace

void run_pieces(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    if (r.normalize)
        throw usage("join: the pieces are normalized or not as their runs were (--normalize with --parallel)");
    if (!r.paths || r.npaths < 1)
        throw usage("join: no piece files given");
    if (!r.out || !*r.out)
        throw usage("join: --out OUT is required");
    if (!is_file_format(r.format) || (r.precision != TESQA_DOUBLE && r.precision != TESQA_SINGLE))
        throw Failure("format or precision: not a format of tesqa_files.h", TESQA_EINVAL);
    Format format = static_cast<Format>(r.format);
    Precision precision = r.precision == TESQA_SINGLE ? Precision::single : Precision::dbl;
    const Budget budget = memory_budget(r.memory ? static_cast<int64_t>((r.memory + (1 << 20) - 1) >> 20) : 0);
    Sources sources;
    for (int k = 0; k < r.npaths; ++k)
        sources.open(r.paths[k]);
    /* The pieces say what they are for, in the first one's header; the
     * options may only agree.  The outputs are named and checked against
     * the inputs before the pieces are read; check_pieces then holds every
     * piece to the first. */
    PieceHeader h;
    peek_piece(*sources.files()[0], h);
    if (h.format >= 0) {
        const Format piece_format = static_cast<Format>(h.format);
        const Precision piece_precision = h.precision ? Precision::single : Precision::dbl;
        if ((r.format_given && format != piece_format) || (r.precision_given && precision != piece_precision))
            throw usage(std::string("join: the pieces were computed for --format ") + format_name(piece_format) +
                        " --precision " + (h.precision ? "single" : "double"));
        format = piece_format;
        precision = piece_precision;
    } else {
        check_precision(format, precision, r.precision_given != 0);
        if (format == Format::grm && h.missing_policy == static_cast<int32_t>(Missing::code))
            throw Failure(std::string(r.paths[0]) + ": the pieces carry no per-pair locus counts for GCTA's "
                                                    ".grm.N.bin; compute them with --format grm");
    }
    MatrixFiles files(r.out, format, precision, false);
    check_outputs(sources, files.all());
    for (Output *o : files.all())
        o->create();
    std::vector<std::string> ids;
    int64_t N = 0;
    const std::vector<CheckedPiece> checked = check_pieces(sources, ids, N, h);
    /* The output a block of rows at a time, in order, read from the pieces
     * where they hold it: memory for the block, not the matrix.  Square
     * formats take whole rows, whose part right of the diagonal is the
     * column of the rows below. */
    const bool square = format != Format::grm && format != Format::rel;
    const int workers = run_workers(r.threads, N, -1);
    const bool text = format == Format::tsv || format == Format::text || format == Format::rel;
    const uint64_t overhead = output_overhead(static_cast<int>(files.all().size()), text ? 1 : 0, kTextBatchLeast) +
                              thread_overhead(workers + static_cast<int>(files.all().size()));
    const long double per_row = 8.0L * N + (h.pair_loci ? 4.0L * N : 0.0L);
    const int64_t B = rows_that_fit(budget, N, id_bytes(ids) + overhead, per_row,
                                    "join: the " + std::to_string(N) + " x " + std::to_string(N) + " matrix of " +
                                        sources.files()[0]->path + ", one row at a time,");
    const size_t batch = text_batch_bytes(
        static_cast<uint64_t>(std::max<long double>(0, largest_fit(budget) - id_bytes(ids) - overhead - per_row * B)),
        text ? 1 : 0);
    tesqa_matrix::Pool pool(workers);
    const tesqa_matrix::Workers team(workers, &pool);
    MatrixContents m;
    m.rows = m.cols = m.stride = N;
    m.row_ids = m.col_ids = &ids;
    m.id_pairs = !ids.empty() && ids[0].find('\t') != std::string::npos;
    m.loci_used = static_cast<double>(h.loci_used);
    tesqa_matrix_summary summary = tesqa_rules::empty_summary();
    {
        MatrixWriter writer(files, m, team, batch);
        tesqa_matrix::ZeroedArray<double> values(static_cast<size_t>(B * N));
        std::vector<float> loci;
        for (int64_t r0 = 0; r0 < N; r0 += B) {
            const int64_t r1 = std::min(N, r0 + B);
            if (h.pair_loci)
                loci.resize(static_cast<size_t>((r1 * (r1 + 1) - r0 * (r0 + 1)) / 2));
            joined_rows(checked, N, r0, r1, square, values.data(), h.pair_loci ? loci.data() : nullptr);
            writer.rows(values.data(), r0, r1, N, h.pair_loci ? loci.data() : nullptr);
            summarize_rows(values.data(), r0, r1, N, N, true, team, summary);
            f.check_cancel();
            if (f.progress)
                f.progress(f.progress_context, r1, N);
        }
        writer.finish();
    }
    publish(files.all());
    if (result) {
        result->rows = result->cols = N;
        result->symmetric = 1;
        result->kernel = h.kernel;
        result->loci_called = h.loci_used;
    }
    const tesqa_rules::Report rep = tesqa_rules::report(files.matrix->path(), summary, true, h.kernel, h.beta, nullptr, 0);
    f.note(rep.line);
    if (!rep.warning.empty())
        f.warn(rep.warning);
}

void run_counts(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    if (!r.paths || r.npaths < 1)
        throw usage("values: --counts FILE... is required");
    const std::vector<double> betas = betas_of(r, true);
    if (betas.empty())
        throw usage("values: --beta is required");
    if (!r.out || !*r.out)
        throw usage("values: --out OUT is required");
    if (!is_file_format(r.format) || (r.precision != TESQA_DOUBLE && r.precision != TESQA_SINGLE))
        throw Failure("format or precision: not a format of tesqa_files.h", TESQA_EINVAL);
    const Format format = static_cast<Format>(r.format);
    const Precision precision = r.precision == TESQA_SINGLE ? Precision::single : Precision::dbl;
    check_precision(format, precision, r.precision_given != 0);
    if (r.kernel != -1 && !tesqa_rules::kernel_name(r.kernel))
        throw Failure("kernel: " + std::to_string(r.kernel) + " is not a kernel number", TESQA_EINVAL);
    Sources sources;
    for (int k = 0; k < r.npaths; ++k)
        sources.open(r.paths[k]);
    Counts sum;
    check_counts(sources, sum);
    const CountsHeader &h = sum.h;
    const int kernel = r.kernel == -1 ? h.kernel : r.kernel;
    /* The mismatch kernels share their counts (d). */
    if (tesqa_matrix::count_classes(kernel) != h.classes)
        throw Failure(std::string(r.paths[0]) + ": counts of the " + (h.classes == 3 ? "grid" : "mismatch") +
                      " kernels, not of " + tesqa_rules::kernel_name(kernel));
    if (h.rectangular && square_only(format))
        throw usage(std::string("--format ") + format_name(format) + " holds a symmetric matrix only");
    if (r.normalize && !h.symmetric)
        throw usage(std::string(r.paths[0]) +
                    ": counts of a rectangular matrix (--rows/--cols), without the diagonal --normalize scales by");
    if (format == Format::grm && h.missing == static_cast<int32_t>(Missing::code) && !h.pair_loci)
        throw Failure(std::string(r.paths[0]) + ": counted with --missing code, but without the per-pair locus "
                                                "counts of GCTA's .grm.N.bin");
    /* The counts added up and the matrices written a block of rows at a
     * time, as many rows as the budget has room for: per row its counts,
     * its locus counts for GCTA's .grm.N.bin (and their triangle) and the
     * values, of one beta after the other. */
    const bool with_loci = format == Format::grm && h.pair_loci;
    const int64_t C = h.cols;
    Results results;
    results.make(r.out, betas, format, precision, h.rectangular, "");
    const int outputs = static_cast<int>(results.all().size());
    const int workers = run_workers(r.threads, h.rows, h.symmetric ? -1 : C);
    const Budget budget = memory_budget(r.memory ? static_cast<int64_t>((r.memory + (1 << 20) - 1) >> 20) : 0,
                                        workers - 1 + outputs);
    const bool text = format == Format::tsv || format == Format::text || format == Format::rel;
    const int text_outputs = text ? static_cast<int>(betas.size()) : 0;
    const uint64_t overhead = output_overhead(outputs, text_outputs, kTextBatchLeast) + thread_overhead(workers + outputs);
    const uint64_t fixed = id_bytes(sum.row_ids) + id_bytes(sum.col_ids) + overhead;
    const long double per_row = static_cast<long double>(C) * (4.0L * h.classes + (with_loci ? 8.0L : 0.0L) + 8.0L);
    const int64_t B = rows_that_fit(budget, h.rows, fixed, per_row,
                                    "values: the " + std::to_string(h.rows) + " x " + std::to_string(C) +
                                        " matrix of " + r.paths[0] + ", one row at a time,");
    const size_t batch = text_batch_bytes(
        static_cast<uint64_t>(std::max<long double>(0, largest_fit(budget) - fixed - per_row * B)) +
            output_overhead(0, text_outputs, kTextBatchLeast),
        text_outputs);
    check_outputs(sources, results.all());
    for (Output *o : results.all())
        o->create();
    tesqa_matrix::Pool pool(workers);
    const tesqa_matrix::Workers team(workers, &pool);
    const bool symmetric = h.symmetric != 0;
    std::vector<tesqa_matrix_summary> summaries(betas.size(), tesqa_rules::empty_summary());
    /* The sample's pairs: the first 256 rows and columns, read apart, as a
     * block may hold fewer rows. */
    Sample sample;
    {
        const int64_t side = tesqa_rules::kSampleSide;
        const int64_t rr = std::min(h.rows, side), cc = std::min(C, side);
        std::vector<uint32_t> corner(static_cast<size_t>(rr * cc * h.classes));
        sum.add_rows(0, rr, cc, corner.data(), nullptr);
        sample.take(corner.data(), rr, cc, cc * h.classes, symmetric, h.classes);
    }
    {
        std::vector<std::unique_ptr<MatrixWriter>> writers;
        for (size_t k = 0; k < betas.size(); ++k) {
            MatrixContents m;
            m.rows = h.rows;
            m.cols = m.stride = C;
            m.row_ids = &sum.row_ids;
            m.col_ids = &sum.col_ids;
            m.id_pairs = h.id_pairs != 0;
            m.loci_used = static_cast<double>(h.loci_called);
            writers.emplace_back(new MatrixWriter(*results.files[k], m, team, batch));
        }
        tesqa_matrix::ZeroedArray<uint32_t> counts(static_cast<size_t>(B * C * h.classes));
        tesqa_matrix::ZeroedArray<uint32_t> loci(with_loci ? static_cast<size_t>(B * C) : 0);
        tesqa_matrix::ZeroedArray<double> values(static_cast<size_t>(B * C));
        std::vector<float> triangle;
        /* The diagonal's counts first, read through once more: the factor
         * is known before the first row is written. */
        std::vector<double> factors;
        if (r.normalize) {
            std::vector<uint32_t> diagonal(static_cast<size_t>(h.rows * h.classes));
            for (int64_t r0 = 0; r0 < h.rows; r0 += B) {
                const int64_t r1 = std::min(h.rows, r0 + B);
                sum.add_rows(r0, r1, C, counts.data(), nullptr);
                for (int64_t i = r0; i < r1; ++i)
                    std::copy(counts.data() + ((i - r0) * C + i) * h.classes,
                              counts.data() + ((i - r0) * C + i + 1) * h.classes,
                              diagonal.begin() + i * h.classes);
                f.check_cancel();
            }
            factors = normalization(kernel, betas, diagonal, h.rows, f);
        }
        for (int64_t r0 = 0; r0 < h.rows; r0 += B) {
            const int64_t r1 = std::min(h.rows, r0 + B);
            sum.add_rows(r0, r1, C, counts.data(), with_loci ? loci.data() : nullptr);
            if (with_loci) {
                /* GCTA's triangle of the block's rows, up to the diagonal. */
                triangle.clear();
                for (int64_t i = r0; i < r1; ++i)
                    for (int64_t j = 0; j <= i; ++j)
                        triangle.push_back(static_cast<float>(loci[static_cast<size_t>((i - r0) * C + j)]));
            }
            for (size_t k = 0; k < betas.size(); ++k) {
                tesqa_matrix::parallel_for(r1 - r0, team, [&](int64_t row, int) {
                    tesqa_matrix::values_from_counts(kernel, betas[k], counts.data() + row * C * h.classes, C,
                                                     values.data() + row * C);
                    for (int64_t j = 0; !factors.empty() && j < C; ++j)
                        values[static_cast<size_t>(row * C + j)] *= factors[k];
                });
                summarize_rows(values.data(), r0, r1, C, C, symmetric, team, summaries[k]);
                writers[k]->rows(values.data(), r0, r1, C, with_loci ? triangle.data() : nullptr);
            }
            f.check_cancel();
            if (f.progress)
                f.progress(f.progress_context, r1, h.rows);
        }
        for (auto &w : writers)
            w->finish();
    }
    publish(results.all());
    if (result) {
        result->rows = h.rows;
        result->cols = C;
        result->symmetric = symmetric;
        result->kernel = kernel;
        result->loci = h.loci;
        result->loci_called = h.loci_called;
    }
    report_all(f, results.names, summaries, symmetric, kernel, betas, &sample, true);
}

} // namespace tesqa_files
