/* tesqa-matrix: kernel matrices of PLINK 1 filesets and text genotype
 * matrices.  See usage() for the interface. */
#include <ctype.h>
#include <errno.h>
#include <malloc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "blocks.h"
#include "cli.h"
#include "tesqa_matrix.h"

namespace {

const char kUsage[] =
    "usage: tesqa-matrix (--bfile PREFIX | --text FILE [--id-column])\n"
    "         --kernel hypercube|snpgrid|snphamming --beta BETA[,BETA...] --out OUT\n"
    "         [--missing impute|code] [--missing-code CODE]\n"
    "         [--keep FILE] [--remove FILE] [--extract FILE] [--exclude FILE]\n"
    "         [--rows FILE --cols FILE] [--format F] [--precision double|single]\n"
    "         [--counts FILE] [--threads T] [--parallel K N] [--memory MIB]\n"
    "         [--quiet]\n"
    "       tesqa-matrix join --out OUT [--format F] [--precision P]\n"
    "         [--memory MIB] PIECE...\n"
    "       tesqa-matrix values --counts FILE... --beta BETA[,BETA...]\n"
    "         [--kernel K] --out OUT [--format F] [--precision P] [--memory MIB]\n"
    "         [--threads T] [--quiet]\n"
    "\n"
    "Writes the kernel matrix of the individuals, entry (i, j) the value of\n"
    "the routine hypercube_, snpgrid_ or snphamming_ for individuals i and j.\n"
    "\n"
    "  --bfile PREFIX   PREFIX.bed/.bim/.fam; code = count of the first allele\n"
    "  --text FILE      one row per individual, whitespace-separated 32-bit\n"
    "                   integer codes, NA for missing\n"
    "  --id-column      the first field of each text row is the individual's ID\n"
    "                   (otherwise IDs are the row numbers 1..N)\n"
    "  --missing impute each missing call (PLINK's missing call, NA or the missing\n"
    "                   code) becomes its locus's most frequent called genotype\n"
    "                   among the individuals kept, ties to the smaller code: the\n"
    "                   matrix is a valid (positive semidefinite) kernel (default)\n"
    "  --missing code   missing calls go to the routines as the missing code\n"
    "  --missing-code C the missing code (default -9); --missing C is --missing code\n"
    "                   --missing-code C\n"
    "  --keep FILE      only the individuals listed (FID IID per line; one ID per\n"
    "                   line for text input); --remove FILE: all but those\n"
    "  --extract FILE   only the SNPs listed (IDs of the .bim's second column,\n"
    "                   separated by any whitespace); --exclude FILE: all but those\n"
    "                   IDs not found are ignored with a warning, as PLINK does\n"
    "  --rows FILE --cols FILE\n"
    "                   the rectangular matrix between two lists of individuals\n"
    "                   (FID IID per line, in their order), e.g. training x test;\n"
    "                   IDs in OUT.row.id and OUT.col.id\n"
    "  --beta LIST      one beta, or several separated by commas: one count pass,\n"
    "                   one output per beta named OUT-b<BETA> (m.bin -> m-b0.5.bin)\n"
    "  --format F       bin: raw little-endian float64, row-major (default);\n"
    "                   npy: NumPy .npy; tsv: tab-separated text that reads back as\n"
    "                   the same doubles (NaN, Inf, -Inf); text: the same separated\n"
    "                   by spaces (GEMMA -k, EMMAX, read.table); each with OUT.id,\n"
    "                   one ID per line (FID<TAB>IID for filesets).\n"
    "                   With these, OUT is a PREFIX: grm: GCTA's PREFIX.grm.bin,\n"
    "                   .grm.N.bin and .grm.id; rel-bin: PLINK 2's PREFIX.rel.bin\n"
    "                   (.rel.bin4 single) and .rel.id; rel: PLINK 2's triangle\n"
    "                   text PREFIX.rel and .rel.id\n"
    "  --precision P    single: float32 values, each the float64 value rounded once\n"
    "                   (bin, npy, rel-bin; grm is always float32)\n"
    "  --counts FILE    also write each pair's counts (uint32), which count files\n"
    "                   over other loci of the same individuals can be added to;\n"
    "                   --beta may then be left out\n"
    "  values           the matrices of the added counts of count files, bit for\n"
    "                   bit those of one run over all their loci\n"
    "  --threads T      worker threads (default 0: all cores)\n"
    "  --parallel K N   compute only the K-th of N pieces (1 <= K <= N) of the\n"
    "                   lower triangle into the piece file OUT\n"
    "  join             assemble the N pieces of one run into the matrix, exactly\n"
    "                   as a single run writes it, in the pieces' --format\n"
    "  --memory MIB     stay within MIB: a matrix or genotypes that do not fit are\n"
    "                   done in row blocks and locus chunks, with the same bytes;\n"
    "                   a run refused up front only when one row cannot fit\n"
    "                   (default: the machine's memory or the cgroup's limit)\n"
    "  --quiet          no progress bar (there is none unless stderr is a terminal)\n"
    "                   and no summary line of each matrix's entries\n"
    "\n"
    "Outputs are replaced atomically, all of a run's files together, and never\n"
    "left half written; a device or FIFO is written directly (no OUT.id then).\n"
    "See docs/matrix-program.md and docs/files.md.\n";

[[noreturn]] void usage_error(const std::string &what) { cli::usage_error("tesqa-matrix", what); }

void note(const std::string &line) { fprintf(stderr, "tesqa-matrix: %s\n", cli::escape(line).c_str()); }

int64_t parse_int(const std::string &option, const char *text, int64_t lo, int64_t hi)
{
    return cli::parse_int("tesqa-matrix", option, text, lo, hi);
}

bool is_integer(const char *text)
{
    const char *p = text + (*text == '-' || *text == '+');
    if (!*p)
        return false;
    for (; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

double parse_beta(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const double beta = strtod(text.c_str(), &end);
    if (text.empty() || isspace(static_cast<unsigned char>(text[0])) || *end)
        usage_error("--beta: '" + text + "' is not a number");
    if (errno == ERANGE && (isinf(beta) || beta == 0.0))
        usage_error("--beta: '" + text + "' is out of the range of a double");
    /* Every entry would be NaN (zero, below, NaN) or a limit (infinity). */
    if (!(beta > 0) || isinf(beta))
        usage_error("--beta: '" + text + "' is not a positive finite number");
    return beta;
}

std::vector<double> parse_betas(const char *text)
{
    std::vector<double> betas;
    const std::string all = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const double b = parse_beta(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        for (const double seen : betas)
            if (memcmp(&seen, &b, sizeof b) == 0)
                usage_error("--beta: " + all.substr(start, comma - start) + " is given twice");
        betas.push_back(b);
        if (comma == std::string::npos)
            return betas;
        start = comma + 1;
    }
}

cli::Format parse_format(const char *text)
{
    cli::Format f;
    if (!cli::parse_format(text, f))
        usage_error(std::string("--format: '") + text + "' is not bin, npy, tsv, text, grm, rel-bin or rel");
    return f;
}

cli::Precision parse_precision(const char *text)
{
    const std::string p = text;
    if (p == "double")
        return cli::Precision::dbl;
    if (p == "single")
        return cli::Precision::single;
    usage_error("--precision: '" + p + "' is not double or single");
}

int parse_kernel(const std::string &name)
{
    if (name == "hypercube")
        return TESQA_MATRIX_HYPERCUBE;
    if (name == "snpgrid")
        return TESQA_MATRIX_SNPGRID;
    if (name == "snphamming")
        return TESQA_MATRIX_SNPHAMMING;
    usage_error(name.empty() ? "--kernel is required"
                             : "--kernel: '" + name + "' is not hypercube, snpgrid or snphamming");
}

void check_precision(cli::Format format, cli::Precision precision, bool explicit_precision)
{
    if (precision == cli::Precision::single && !cli::has_single(format))
        usage_error(std::string("--precision single: the ") + cli::format_name(format) +
                    " format has no float32 form (it prints the float64 values exactly)");
    if (format == cli::Format::grm && explicit_precision && precision == cli::Precision::dbl)
        usage_error("--precision double: GCTA's .grm.bin holds float32 values");
}

/* The options of the files written, which every form of the program takes. */
struct FileOptions {
    std::string out;
    cli::Format format = cli::Format::bin;
    cli::Precision precision = cli::Precision::dbl;
    bool have_format = false, have_precision = false, quiet = false;
    int64_t memory = 0, threads = 0;
    /* Takes arg, and its value from value(), when it is one of them. */
    template <class Value> bool take(const std::string &arg, Value value)
    {
        if (arg == "--out")
            out = value();
        else if (arg == "--memory")
            memory = parse_int(arg, value(), 1, int64_t(1) << 44);
        else if (arg == "--threads")
            threads = parse_int(arg, value(), 0, 4096);
        else if (arg == "--format")
            format = parse_format(value()), have_format = true;
        else if (arg == "--precision")
            precision = parse_precision(value()), have_precision = true;
        else if (arg == "--quiet")
            quiet = true;
        else
            return false;
        return true;
    }
};

/* Each argument from argv[first] on: the file options taken by o, the
 * rest given to handle(arg, value, more) (more(): whether a further plain
 * argument follows, next(): take it). */
template <class Handle> void parse(int argc, char **argv, int first, FileOptions &o, Handle handle)
{
    for (int a = first; a < argc; ++a) {
        const std::string arg = argv[a];
        auto value = [&]() -> const char * {
            if (a + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++a];
        };
        auto more = [&]() { return a + 1 < argc && argv[a + 1][0] != '-'; };
        if (!o.take(arg, value))
            handle(arg, value, more);
    }
}

/* A bar of 40 cells, redrawn at most ten times a second, over one or more
 * engine calls: `base` pairs done before the current call, `all` in all. */
struct Bar {
    double last = -1.0;
    int64_t base = 0, all = 0;
    static double now()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }
    static void report(void *context, int64_t pairs, int64_t)
    {
        Bar &bar = *static_cast<Bar *>(context);
        const int64_t done = bar.base + pairs, total = bar.all;
        const double t = now();
        if (done < total && t - bar.last < 0.1)
            return;
        bar.last = t;
        const int cells = static_cast<int>(40 * done / total);
        char line[64];
        memset(line, '#', static_cast<size_t>(cells));
        memset(line + cells, '.', static_cast<size_t>(40 - cells));
        line[40] = 0;
        fprintf(stderr, "\r[%s] %3d%%%s", line, static_cast<int>(100 * done / total), done == total ? "\n" : "");
        fflush(stderr);
    }
};

/* Counts of the first pairs (up to 256 x 256 of them) for the range of
 * useful betas; off-diagonal pairs only when the matrix is symmetric. */
struct Sample {
    std::vector<uint32_t> counts;
    int64_t pairs = 0;
    void take(const uint32_t *all, int64_t rows, int64_t cols, bool symmetric, int classes)
    {
        const int64_t r = std::min<int64_t>(rows, 256), c = std::min<int64_t>(cols, 256);
        counts.clear();
        for (int64_t i = 0; i < r; ++i)
            for (int64_t j = symmetric ? i + 1 : 0; j < c; ++j)
                counts.insert(counts.end(), all + (i * cols + j) * classes, all + (i * cols + j + 1) * classes);
        pairs = static_cast<int64_t>(counts.size()) / classes;
    }
};

/* The matrices of several betas (one array each, rows x cols) written in
 * one format, all files published together, then one line on each. */
struct Results {
    std::vector<std::unique_ptr<cli::MatrixFiles>> files;
    std::vector<std::string> names;
    std::unique_ptr<cli::Output> counts;

    void make(const std::string &out, const std::vector<double> &betas, cli::Format format, cli::Precision precision,
              bool rectangular, const std::string &counts_out)
    {
        for (const double beta : betas) {
            const std::string name = betas.size() > 1 ? cli::beta_out(out, format, beta) : out;
            files.emplace_back(new cli::MatrixFiles(name, format, precision, rectangular));
            names.push_back(files.back()->matrix->path());
        }
        if (!counts_out.empty())
            counts.reset(new cli::Output(counts_out));
    }
    std::vector<cli::Output *> all() const
    {
        std::vector<cli::Output *> v;
        for (const auto &f : files)
            for (cli::Output *one : f->all())
                v.push_back(one);
        if (counts)
            v.push_back(counts.get());
        return v;
    }
};

void print_reports(const Results &results, const std::vector<tesqa_matrix_summary> &summaries, bool symmetric,
                   int kernel, const std::vector<double> &betas, const Sample *sample, bool quiet)
{
    for (size_t k = 0; k < betas.size(); ++k) {
        const cli::Report r = cli::report(results.names[k], summaries[k], symmetric, kernel, betas[k],
                                          sample ? sample->counts.data() : nullptr, sample ? sample->pairs : 0);
        if (!quiet)
            note(r.line);
        if (!r.warning.empty())
            note(r.warning);
    }
}

/* The summary of a matrix from those of its parts. */
void merge(tesqa_matrix_summary &into, const tesqa_matrix_summary &part)
{
    into.entries += part.entries;
    into.zeros += part.zeros;
    into.subnormals += part.subnormals;
    into.ones += part.ones;
    into.nans += part.nans;
    if (!(part.min >= into.min))
        into.min = isnan(part.min) ? into.min : part.min;
    if (!(part.max <= into.max))
        into.max = isnan(part.max) ? into.max : part.max;
}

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
        merge(into, s);
}

/* How many of `rows` rows of per_row bytes each fit the budget beside
 * `fixed` bytes, all of them at most; refused (naming `what`) when not
 * even one does. */
int64_t rows_that_fit(const cli::Budget &budget, int64_t rows, uint64_t fixed, long double per_row,
                      const std::string &what)
{
    cli::check_memory(budget, static_cast<uint64_t>(fixed + per_row), what, "set --memory");
    const long double room = static_cast<long double>(cli::largest_fit(budget)) - static_cast<long double>(fixed);
    return std::max<int64_t>(1, std::min<int64_t>(rows, static_cast<int64_t>(room / per_row)));
}

/* The loci where individuals i and j of g both have a call. */
uint32_t both_called(const cli::Input &in, int64_t i, int64_t j)
{
    const uint64_t *a = in.called.data() + i * in.called_words, *b = in.called.data() + j * in.called_words;
    uint32_t both = 0;
    for (int64_t w = 0; w < in.called_words; ++w)
        both += static_cast<uint32_t>(__builtin_popcountll(a[w] & b[w]));
    return both;
}

/* GCTA's per-pair count of the loci both individuals have a call at, the
 * lower triangle of rows [rb, re) row by row. */
std::vector<float> pair_loci(const cli::Input &in, int64_t rb, int64_t re, tesqa_matrix::Workers threads)
{
    std::vector<float> out(static_cast<size_t>(re * (re + 1) / 2 - rb * (rb + 1) / 2));
    tesqa_matrix::parallel_for(re - rb, threads, [&](int64_t r, int) {
        const int64_t i = rb + r;
        float *row = out.data() + (i * (i + 1) / 2 - rb * (rb + 1) / 2);
        for (int64_t j = 0; j <= i; ++j)
            row[j] = static_cast<float>(both_called(in, i, j));
    });
    return out;
}

/* The header of a run's count file. */
cli::CountsHeader count_header(const cli::Input &in, const cli::ReadOptions &options, int kernel, bool pairs)
{
    cli::CountsHeader h;
    h.kernel = kernel;
    h.classes = tesqa_matrix::count_classes(kernel);
    h.missing = static_cast<int32_t>(options.missing);
    h.missing_code = options.missing_code;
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
void finish_count_file(cli::CountsWriter &file, const cli::Input &in, bool pairs, int64_t B,
                       tesqa_matrix::Workers threads)
{
    const int64_t R = in.rows, C = in.cols, c0 = in.col_begin;
    for (int64_t r0 = 0; pairs && r0 < R; r0 += B) {
        const int64_t r1 = std::min(R, r0 + B);
        std::vector<uint32_t> both(static_cast<size_t>((r1 - r0) * C));
        tesqa_matrix::parallel_for(r1 - r0, threads, [&](int64_t r, int) {
            for (int64_t j = 0; j < C; ++j)
                both[static_cast<size_t>(r * C + j)] = both_called(in, r0 + r, c0 + j);
        });
        file.pair_loci(both.data(), r0, r1);
    }
    file.finish();
}

/* A count file whose rows are counted here, B at a time, into buffer; or,
 * `counted`, one block of all the rows the buffer already holds. */
void write_count_file(cli::Output &out, const cli::Input &in, const cli::ReadOptions &options, int kernel, bool pairs,
                      uint32_t *buffer, int64_t B, bool counted, tesqa_matrix::Workers threads, const tesqa_matrix::Progress &progress,
                      Bar &bar)
{
    const int64_t R = in.rows, C = in.cols, c0 = in.col_begin;
    const cli::CountsHeader h = count_header(in, options, kernel, pairs);
    cli::CountsWriter file(out, h, in.row_ids, in.col_ids);
    const int64_t stride = C * h.classes;
    auto block = [&](int64_t r0) { return tesqa_matrix::Block{r0, std::min(R, r0 + B), c0, c0 + C, nullptr, C}; };
    for (int64_t r0 = 0; !counted && r0 < R; r0 += B)
        bar.all += cli::block_pairs(block(r0));
    for (int64_t r0 = 0; r0 < R; r0 += B) {
        const tesqa_matrix::Block b = block(r0);
        if (!counted) {
            tesqa_matrix::Targets t;
            t.counts = buffer;
            t.counts_stride = stride;
            cli::count_block(in, kernel, b, t, threads, progress);
            bar.base += cli::block_pairs(b);
        }
        file.counts(buffer, b.row_begin, b.row_end, stride);
    }
    finish_count_file(file, in, pairs, B, threads);
}

int run_join(int argc, char **argv)
{
    FileOptions o;
    std::vector<std::string> pieces;
    /* join shows no progress and takes --quiet and --threads all the same,
       so that scripts may pass one option set to every form. */
    parse(argc, argv, 2, o, [&](const std::string &arg, auto, auto) {
        if (arg.size() > 1 && arg[0] == '-')
            usage_error("join: unknown option " + arg);
        pieces.push_back(arg);
    });
    if (o.out.empty())
        usage_error("join: --out OUT is required");
    if (pieces.empty())
        usage_error("join: no piece files given");
    cli::Format &format = o.format;
    cli::Precision &precision = o.precision;
    const cli::Budget budget = cli::memory_budget(o.memory);
    cli::Sources sources;
    for (const std::string &p : pieces)
        sources.open(p);
    /* The pieces say what they are for, in the first one's header; the
     * options may only agree.  The outputs are named and checked against
     * the inputs before the pieces are read; check_pieces then holds every
     * piece to the first. */
    cli::PieceHeader h;
    cli::peek_piece(*sources.files()[0], h);
    if (h.format >= 0) {
        const cli::Format piece_format = static_cast<cli::Format>(h.format);
        const cli::Precision piece_precision = h.precision ? cli::Precision::single : cli::Precision::dbl;
        if ((o.have_format && format != piece_format) || (o.have_precision && precision != piece_precision))
            usage_error(std::string("join: the pieces were computed for --format ") + cli::format_name(piece_format) +
                        " --precision " + (h.precision ? "single" : "double"));
        format = piece_format;
        precision = piece_precision;
    } else {
        check_precision(format, precision, o.have_precision);
        if (format == cli::Format::grm && h.missing_policy == static_cast<int32_t>(cli::Missing::code))
            throw cli::Failure(pieces[0] + ": the pieces carry no per-pair locus counts for GCTA's .grm.N.bin; "
                                           "compute them with --format grm");
    }
    cli::MatrixFiles files(o.out, format, precision, false);
    cli::check_outputs(sources, files.all());
    for (cli::Output *f : files.all())
        f->create();
    std::vector<std::string> ids;
    int64_t N = 0;
    const std::vector<cli::CheckedPiece> checked = cli::check_pieces(sources, ids, N, h);
    /* The output a block of rows at a time, in order, read from the pieces
     * where they hold it: memory for the block, not the matrix.  Square
     * formats take whole rows, whose part right of the diagonal is the
     * column of the rows below. */
    const bool square = format != cli::Format::grm && format != cli::Format::rel;
    const int64_t B = rows_that_fit(budget, N, cli::id_bytes(ids), 8.0L * N + (h.pair_loci ? 4.0L * N : 0.0L),
                                    "join: the " + std::to_string(N) + " x " + std::to_string(N) + " matrix of " +
                                        sources.files()[0]->path + ", one row at a time,");
    const int workers = tesqa_matrix::resolve_threads(static_cast<int>(o.threads));
    tesqa_matrix::Pool pool(workers);
    const tesqa_matrix::Workers team(workers, &pool);
    cli::MatrixContents m;
    m.rows = m.cols = m.stride = N;
    m.row_ids = m.col_ids = &ids;
    m.id_pairs = !ids.empty() && ids[0].find('\t') != std::string::npos;
    m.loci_used = static_cast<double>(h.loci_used);
    tesqa_matrix_summary summary{0, 0, 0, 0, 0, NAN, NAN};
    {
        cli::MatrixWriter writer(files, m, team);
        tesqa_matrix::ZeroedArray<double> values(static_cast<size_t>(B * N));
        std::vector<float> loci;
        for (int64_t r0 = 0; r0 < N; r0 += B) {
            const int64_t r1 = std::min(N, r0 + B);
            if (h.pair_loci)
                loci.resize(static_cast<size_t>((r1 * (r1 + 1) - r0 * (r0 + 1)) / 2));
            cli::joined_rows(checked, N, r0, r1, square, values.data(), h.pair_loci ? loci.data() : nullptr);
            writer.rows(values.data(), r0, r1, N, h.pair_loci ? loci.data() : nullptr);
            summarize_rows(values.data(), r0, r1, N, N, true, team, summary);
        }
        writer.finish();
    }
    cli::publish(files.all());
    const cli::Report r = cli::report(files.matrix->path(), summary, true, h.kernel, h.beta, nullptr, 0);
    if (!o.quiet)
        note(r.line);
    if (!r.warning.empty())
        note(r.warning);
    return 0;
}

int run_values(int argc, char **argv)
{
    FileOptions o;
    std::string kernel_name;
    std::vector<std::string> count_files;
    std::vector<double> betas;
    parse(argc, argv, 2, o, [&](const std::string &arg, auto value, auto more) {
        if (arg == "--counts") {
            count_files.push_back(value());
            while (more())
                count_files.push_back(value());
        } else if (arg == "--beta") {
            betas = parse_betas(value());
        } else if (arg == "--kernel") {
            kernel_name = value();
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("values: unknown option " + arg);
        } else {
            count_files.push_back(arg);
        }
    });
    const std::string &out = o.out;
    const cli::Format format = o.format;
    if (count_files.empty())
        usage_error("values: --counts FILE... is required");
    if (betas.empty())
        usage_error("values: --beta is required");
    if (out.empty())
        usage_error("values: --out OUT is required");
    check_precision(format, o.precision, o.have_precision);
    const int workers = tesqa_matrix::resolve_threads(static_cast<int>(o.threads));
    const cli::Budget budget = cli::memory_budget(o.memory, workers);
    cli::Sources sources;
    for (const std::string &p : count_files)
        sources.open(p);
    cli::Counts sum;
    cli::check_counts(sources, sum);
    const cli::CountsHeader &h = sum.h;
    const int kernel = kernel_name.empty() ? h.kernel : parse_kernel(kernel_name);
    /* The mismatch kernels share their counts (d). */
    if (tesqa_matrix::count_classes(kernel) != h.classes)
        throw cli::Failure(count_files[0] + ": counts of the " + (h.classes == 3 ? "grid" : "mismatch") +
                           " kernels, not of " + kernel_name);
    if (h.rectangular && cli::square_only(format))
        usage_error(std::string("--format ") + cli::format_name(format) + " holds a symmetric matrix only");
    if (format == cli::Format::grm && h.missing == static_cast<int32_t>(cli::Missing::code) && !h.pair_loci)
        throw cli::Failure(count_files[0] + ": counted with --missing code, but without the per-pair locus counts "
                                            "of GCTA's .grm.N.bin");
    /* The counts added up and the matrices written a block of rows at a
     * time, as many rows as the budget has room for: per row its counts,
     * its locus counts for GCTA's .grm.N.bin (and their triangle) and the
     * values, of one beta after the other. */
    const bool with_loci = format == cli::Format::grm && h.pair_loci;
    const int64_t C = h.cols;
    const int64_t B = rows_that_fit(budget, h.rows, cli::id_bytes(sum.row_ids) + cli::id_bytes(sum.col_ids),
                                    static_cast<long double>(C) * (4.0L * h.classes + (with_loci ? 8.0L : 0.0L) + 8.0L),
                                    "values: the " + std::to_string(h.rows) + " x " + std::to_string(C) +
                                        " matrix of " + count_files[0] + ", one row at a time,");
    Results results;
    results.make(out, betas, format, o.precision, h.rectangular, "");
    cli::check_outputs(sources, results.all());
    for (cli::Output *f : results.all())
        f->create();
    tesqa_matrix::Pool pool(workers);
    const tesqa_matrix::Workers team(workers, &pool);
    const bool symmetric = h.symmetric != 0;
    std::vector<tesqa_matrix_summary> summaries(betas.size(), tesqa_matrix_summary{0, 0, 0, 0, 0, NAN, NAN});
    /* The sample's pairs: the first 256 rows and columns, read apart, as a
     * block may hold fewer rows. */
    Sample sample;
    {
        const int64_t r = std::min<int64_t>(h.rows, 256), c = std::min<int64_t>(C, 256);
        std::vector<uint32_t> corner(static_cast<size_t>(r * c * h.classes));
        sum.add_rows(0, r, c, corner.data(), nullptr);
        sample.take(corner.data(), r, c, symmetric, h.classes);
    }
    {
        std::vector<std::unique_ptr<cli::MatrixWriter>> writers;
        for (size_t k = 0; k < betas.size(); ++k) {
            cli::MatrixContents m;
            m.rows = h.rows;
            m.cols = m.stride = C;
            m.row_ids = &sum.row_ids;
            m.col_ids = &sum.col_ids;
            m.id_pairs = h.id_pairs != 0;
            m.loci_used = static_cast<double>(h.loci_called);
            writers.emplace_back(new cli::MatrixWriter(*results.files[k], m, team));
        }
        tesqa_matrix::ZeroedArray<uint32_t> counts(static_cast<size_t>(B * C * h.classes));
        tesqa_matrix::ZeroedArray<uint32_t> loci(with_loci ? static_cast<size_t>(B * C) : 0);
        tesqa_matrix::ZeroedArray<double> values(static_cast<size_t>(B * C));
        std::vector<float> triangle;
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
                tesqa_matrix::parallel_for(r1 - r0, team, [&](int64_t r, int) {
                    tesqa_matrix::values_from_counts(kernel, betas[k], counts.data() + r * C * h.classes, C,
                                                     values.data() + r * C);
                });
                summarize_rows(values.data(), r0, r1, C, C, symmetric, team, summaries[k]);
                writers[k]->rows(values.data(), r0, r1, C, with_loci ? triangle.data() : nullptr);
            }
        }
        for (auto &w : writers)
            w->finish();
    }
    cli::publish(results.all());
    print_reports(results, summaries, symmetric, kernel, betas, &sample, o.quiet);
    return 0;
}

int run(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "join")
        return run_join(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "values")
        return run_values(argc, argv);
    std::string bfile, text, kernel_name, counts_out;
    std::string keep, remove, extract, exclude, rows_file, cols_file;
    bool id_column = false;
    std::vector<double> betas;
    cli::ReadOptions options;
    options.missing = cli::Missing::impute;
    int64_t piece = 0, pieces = 0;
    FileOptions o;
    const std::pair<const char *, std::string *> names[] = {
        {"--bfile", &bfile},   {"--text", &text},       {"--kernel", &kernel_name}, {"--keep", &keep},
        {"--remove", &remove}, {"--extract", &extract}, {"--exclude", &exclude},    {"--rows", &rows_file},
        {"--cols", &cols_file}, {"--counts", &counts_out},
    };
    parse(argc, argv, 1, o, [&](const std::string &arg, auto value, auto) {
        for (const auto &name : names)
            if (arg == name.first) {
                *name.second = value();
                return;
            }
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (arg == "--id-column") {
            id_column = true;
        } else if (arg == "--beta") {
            betas = parse_betas(value());
        } else if (arg == "--missing") {
            const char *v = value();
            if (!strcmp(v, "impute") || !strcmp(v, "code")) {
                options.missing = *v == 'i' ? cli::Missing::impute : cli::Missing::code;
            } else if (is_integer(v)) {
                /* The older spelling: the missing code itself, passed on. */
                options.missing = cli::Missing::code;
                options.missing_code = static_cast<int32_t>(parse_int(arg, v, INT32_MIN, INT32_MAX));
            } else {
                usage_error(std::string("--missing: '") + v + "' is not impute, code or an integer code");
            }
        } else if (arg == "--missing-code") {
            options.missing_code = static_cast<int32_t>(parse_int(arg, value(), INT32_MIN, INT32_MAX));
        } else if (arg == "--parallel") {
            piece = parse_int(arg, value(), 1, INT32_MAX);
            pieces = parse_int(arg, value(), 1, INT32_MAX);
            if (piece > pieces)
                usage_error("--parallel K N needs 1 <= K <= N");
        } else {
            usage_error("unknown argument " + arg);
        }
    });
    if (bfile.empty() == text.empty())
        usage_error("give exactly one of --bfile PREFIX and --text FILE");
    const std::string &out = o.out;
    const cli::Format format = o.format;
    const cli::Precision precision = o.precision;
    const bool quiet = o.quiet, have_format = o.have_format;
    const int kernel = parse_kernel(kernel_name);
    if (betas.empty() && counts_out.empty())
        usage_error("--beta is required");
    if (out.empty() && !(betas.empty() && !counts_out.empty()))
        usage_error("--out OUT is required");
    if (rows_file.empty() != cols_file.empty())
        usage_error("--rows and --cols go together");
    if (!text.empty() && (!extract.empty() || !exclude.empty()))
        usage_error("--extract/--exclude need --bfile: a text matrix has no SNP IDs");
    const bool rectangular = !rows_file.empty();
    if (rectangular && cli::square_only(format))
        usage_error(std::string("--format ") + cli::format_name(format) +
                    " holds a symmetric matrix only; choose bin, npy, tsv or text for --rows/--cols");
    check_precision(format, precision, o.have_precision);
    struct stat out_st;
    if (betas.size() > 1 && !cli::prefix_format(format) && stat(out.c_str(), &out_st) == 0 &&
        !S_ISREG(out_st.st_mode) && !S_ISDIR(out_st.st_mode))
        usage_error(out + ": a device or FIFO takes one matrix, and a beta list writes one file per beta");
    if (pieces && (rectangular || betas.size() != 1 || !counts_out.empty()))
        usage_error("--parallel computes one beta's square matrix (no --rows/--cols, --counts or beta list)");

    const int workers = tesqa_matrix::resolve_threads(static_cast<int>(o.threads));
#ifdef M_MMAP_THRESHOLD
    /* Buffers of blocks and chunks come and go: with a fixed threshold
     * (glibc would raise it to the largest one freed) every big one is
     * mapped on its own and given back when freed, so the peak is what the
     * run holds at once.  Medium ones too (a block's or slice's scratch,
     * a small block's counts): left to the heap, they kept up to a
     * megabyte of it resident, more or less with the order of the
     * threads' calls. */
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
#endif
    const cli::Budget budget = cli::memory_budget(o.memory, workers);
    const cli::Plan plan{piece, pieces};
    /* Inputs opened and outputs checked before a byte of either is read or
     * written. */
    cli::Sources sources;
    const cli::InputFile *fam = nullptr, *bim = nullptr, *bed = nullptr, *txt = nullptr;
    if (!bfile.empty()) {
        fam = &sources.open(bfile + ".fam");
        bim = &sources.open(bfile + ".bim");
        bed = &sources.open(bfile + ".bed");
    } else {
        txt = &sources.open(text);
    }
    cli::Selection &sel = options.select;
    for (auto f : {std::make_pair(&keep, &sel.keep), std::make_pair(&remove, &sel.remove),
                   std::make_pair(&extract, &sel.extract), std::make_pair(&exclude, &sel.exclude),
                   std::make_pair(&rows_file, &sel.rows), std::make_pair(&cols_file, &sel.cols)})
        if (!f.first->empty())
            *f.second = &sources.open(*f.first);

    const bool coded = options.missing == cli::Missing::code;
    const bool grm_pairs = format == cli::Format::grm && coded, counts_pairs = !counts_out.empty() && coded;
    options.call_masks = grm_pairs || counts_pairs;
    const int classes = tesqa_matrix::count_classes(kernel);
    options.entry_bytes = 8.0 * static_cast<double>(betas.size()) + (counts_out.empty() ? 0.0 : 4.0 * classes) +
                          (grm_pairs ? 2.0 : 0.0) + (counts_pairs ? 4.0 : 0.0);
    /* Every run may go in row blocks: a whole matrix, a piece's rows, the
     * rows of a --counts file. */
    options.blocks = true;
    options.classes = classes;
    options.nbetas = static_cast<int>(betas.size());

    std::unique_ptr<cli::Output> piece_file;
    Results results;
    std::vector<cli::Output *> outputs;
    if (pieces) {
        piece_file.reset(new cli::Output(out));
        outputs = {piece_file.get()};
    } else {
        results.make(out, betas, format, precision, rectangular, counts_out);
        outputs = results.all();
    }
    cli::check_outputs(sources, outputs);
    for (cli::Output *f : outputs)
        f->create();

    /* One set of threads for every parallel pass of the run. */
    tesqa_matrix::Pool pool(workers);
    const tesqa_matrix::Workers team(workers, &pool);
    cli::Input in;
    if (bed)
        cli::read_bfile(*fam, *bim, *bed, options, team, budget, plan, in);
    else
        cli::read_text(*txt, id_column, options, team, budget, plan, in);
    for (const std::string &w : in.warnings)
        note("warning: " + w);
    if (options.missing == cli::Missing::code && kernel == TESQA_MATRIX_SNPGRID && in.missing_calls &&
        static_cast<uint32_t>(options.missing_code) > 2u) {
        char share[32];
        snprintf(share, sizeof share, "%.3g%%", 100.0 * static_cast<double>(in.missing_calls) /
                                                    static_cast<double>(in.genotypes));
        note("warning: --missing code: " + std::string(share) +
             " of the calls are missing, and a missing call counts as no grid class at all: the snpgrid matrix "
             "need not be positive semidefinite (--missing impute gives a valid kernel)");
    }

    Bar bar;
    tesqa_matrix::Progress progress;
    if (!quiet && isatty(2)) {
        progress.report = Bar::report;
        progress.context = &bar;
    }
    char policy[64];
    snprintf(policy, sizeof policy, "missing=%d format=%d precision=%d ", static_cast<int>(options.missing),
             have_format ? static_cast<int>(format) : -1, static_cast<int>(precision));
    const std::string settings = std::string(policy) + std::string(in.selection.begin(), in.selection.end());
    const int64_t R = in.rows, C = in.cols;
    if (pieces) {
        const double beta = betas[0];
        int64_t rb, re;
        cli::piece_rows(R, piece, pieces, rb, re);
        cli::PieceHeader h{};
        h.individuals = R;
        h.piece = piece;
        h.pieces = pieces;
        h.row_begin = rb;
        h.row_end = re;
        h.kernel = kernel;
        h.missing_code = options.missing_code;
        h.beta = beta;
        h.format = have_format ? static_cast<int32_t>(format) : -1;
        h.precision = precision == cli::Precision::single;
        h.pair_loci = grm_pairs;
        h.missing_policy = static_cast<int32_t>(options.missing);
        h.loci_used = in.loci_called;
        h.fingerprint = cli::run_fingerprint(in.contents, kernel, beta, options.missing_code, settings);
        cli::PieceWriter writer(*piece_file, h, in.ids);
        /* Rows rb..re-1 up to the diagonal, B at a time (all of them when
         * they fit), each block written as it is finished: from g, the
         * rectangle left of the block's diagonal square, then that square;
         * from a fileset read again in chunks, both in one pass over it. */
        const int64_t B = in.block_rows > 0 ? in.block_rows : re - rb;
        auto parts = [&](int64_t r0) {
            const int64_t r1 = std::min(re, r0 + B);
            if (in.stream)
                return std::vector<tesqa_matrix::Block>{{r0, r1, 0, r1, nullptr, re}};
            return std::vector<tesqa_matrix::Block>{{r0, r1, 0, r0, nullptr, re}, {r0, r1, r0, r1, nullptr, re}};
        };
        for (int64_t r0 = rb; r0 < re; r0 += B)
            for (const tesqa_matrix::Block &b : parts(r0))
                bar.all += cli::block_pairs(b);
        tesqa_matrix::ZeroedArray<double> values(static_cast<size_t>(B * re));
        tesqa_matrix::ZeroedArray<uint32_t> counts(in.stream ? static_cast<size_t>(B * re * classes) : 0);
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
                t.counts_stride = re * classes;
                cli::count_block(in, kernel, b, t, team, progress);
                bar.base += cli::block_pairs(b);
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
        return 0;
    }
    if (betas.empty()) {
        /* Counts alone: the count file, counted a block of rows at a time. */
        const int64_t B = in.block_rows > 0 ? std::min(in.block_rows, R) : R;
        tesqa_matrix::ZeroedArray<uint32_t> counts(static_cast<size_t>(B * C * classes));
        write_count_file(*results.counts, in, options, kernel, counts_pairs, counts.data(), B, false, team, progress,
                         bar);
        cli::publish(outputs);
        return 0;
    }
    const bool symmetric = in.col_begin == 0;
    /* Row blocks when the matrix does not fit at once: triangle formats
     * take the block's rows up to the diagonal, square ones whole rows (the
     * part right of the diagonal counted again, which keeps every format a
     * sequential write: streams and text alike). */
    const bool triangle = symmetric && (format == cli::Format::grm || format == cli::Format::rel);
    const int64_t B = in.block_rows > 0 ? std::min(in.block_rows, R) : R;
    std::vector<tesqa_matrix::ZeroedArray<double>> values;
    std::vector<double *> targets_out;
    for (size_t k = 0; k < betas.size(); ++k) {
        values.emplace_back(static_cast<size_t>(B * C));
        targets_out.push_back(values.back().data());
    }
    const bool keep_counts = !counts_out.empty() || in.stream;
    tesqa_matrix::ZeroedArray<uint32_t> counts(keep_counts ? static_cast<size_t>(B * C * classes) : 0);
    tesqa_matrix::Targets targets;
    targets.betas = betas.data();
    targets.values = targets_out.data();
    targets.nbetas = static_cast<int>(betas.size());
    targets.counts = counts.empty() ? nullptr : counts.data();
    targets.counts_stride = C * classes;
    std::vector<std::unique_ptr<cli::MatrixWriter>> writers;
    for (size_t k = 0; k < betas.size(); ++k) {
        cli::MatrixContents m;
        m.rows = R;
        m.cols = m.stride = C;
        m.row_ids = &in.row_ids;
        m.col_ids = &in.col_ids;
        m.id_pairs = in.id_pairs;
        m.loci_used = static_cast<double>(in.loci_called);
        writers.emplace_back(new cli::MatrixWriter(*results.files[k], m, team));
    }
    std::vector<tesqa_matrix_summary> summaries(betas.size(), tesqa_matrix_summary{0, 0, 0, 0, 0, NAN, NAN});
    Sample sample;
    /* Block k: rows [k B, k B + B); on the diagonal ([0, R) both ways) when
     * it is the whole matrix, as an unbounded run counts it. */
    auto block_of = [&](int64_t r0) {
        const int64_t r1 = std::min(R, r0 + B);
        /* With a count file too, whole rows, which it needs: one pass
         * gives both. */
        const int64_t c0 = symmetric ? 0 : in.col_begin,
                      c1 = symmetric ? ((triangle && counts_out.empty()) || B == R ? r1 : R) : c0 + C;
        return tesqa_matrix::Block{r0, r1, c0, c1, nullptr, C};
    };
    for (int64_t r0 = 0; r0 < R; r0 += B)
        bar.all += cli::block_pairs(block_of(r0));
    /* The sample's pairs (the first 256 rows and columns) are in the first
     * block's counts when it holds them all. */
    const bool sample_in_first = B >= std::min<int64_t>(R, 256);
    /* Rows [a, b) of the block from r0 written: after a block, or by one
     * worker while the others count, as the engine finishes rows. */
    auto emit = [&](int64_t r0, int64_t a, int64_t b, const float *loci) {
        for (size_t k = 0; k < betas.size(); ++k)
            writers[k]->rows(values[k].data() + (a - r0) * C, a, b, C, loci);
    };
    /* The block's rows summarized by all the workers once it is counted:
     * left to the one writing rows, the summaries of the last rows, which
     * a symmetric block finishes all at the end, kept it busy after the
     * others. */
    auto summarize = [&](int64_t r0, int64_t r1) {
        for (size_t k = 0; k < betas.size(); ++k)
            summarize_rows(values[k].data(), r0, r1, C, C, symmetric, team, summaries[k]);
    };
    /* A block's rows go out as they are finished, so that writing (and the
     * disk) overlaps the counting; GCTA's pair counts come per block, and
     * streamed blocks finish all at once. */
    struct Ready {
        decltype(emit) *rows;
        int64_t r0, written;
        std::exception_ptr failed;
    } ready{&emit, 0, 0, nullptr};
    const bool as_finished = !in.stream && !grm_pairs;
    if (as_finished) {
        targets.rows_ready = [](void *context, int64_t rows) {
            Ready &r = *static_cast<Ready *>(context);
            if (r.failed)
                return;
            try {
                (*r.rows)(r.r0, r.r0 + r.written, r.r0 + rows, nullptr);
                r.written = rows;
            } catch (...) {
                r.failed = std::current_exception();
            }
        };
        targets.ready_context = &ready;
    }
    /* In row blocks, the count file takes each block's counts as they are
     * made; in one block, it takes them all after. */
    std::unique_ptr<cli::CountsWriter> count_rows;
    if (results.counts && B < R)
        count_rows.reset(new cli::CountsWriter(*results.counts, count_header(in, options, kernel, counts_pairs),
                                               in.row_ids, in.col_ids));
    for (int64_t r0 = 0; r0 < R; r0 += B) {
        const tesqa_matrix::Block block = block_of(r0);
        const int64_t r1 = block.row_end;
        ready.r0 = r0;
        ready.written = 0;
        cli::count_block(in, kernel, block, targets, team, progress);
        if (ready.failed)
            std::rethrow_exception(ready.failed);
        bar.base += cli::block_pairs(block);
        if (!as_finished) {
            const std::vector<float> loci = grm_pairs ? pair_loci(in, r0, r1, team) : std::vector<float>();
            emit(r0, r0, r1, grm_pairs ? loci.data() : nullptr);
        }
        summarize(r0, r1);
        if (count_rows)
            count_rows->counts(counts.data(), r0, r1, C * classes);
        if (r0 == 0 && keep_counts && sample_in_first)
            sample.take(counts.data(), B, C, symmetric, classes);
    }
    for (auto &w : writers)
        w->finish();
    if (count_rows)
        finish_count_file(*count_rows, in, counts_pairs, B, team);
    else if (results.counts)
        /* One block: the counts held are the matrix's. */
        write_count_file(*results.counts, in, options, kernel, counts_pairs, counts.data(), B, true, team,
                         tesqa_matrix::Progress(), bar);
    cli::publish(outputs);
    /* Counts of some pairs, for the range of useful betas when a matrix
     * turns out flat, in the room of the values. */
    values.clear();
    bool flat = false;
    for (const tesqa_matrix_summary &s : summaries)
        flat |= s.entries && static_cast<double>(s.zeros + s.subnormals + s.ones) >= 0.99 * s.entries;
    if (flat && !(keep_counts && sample_in_first)) {
        const int64_t r = std::min<int64_t>(R, 256), c = symmetric ? r : std::min<int64_t>(C, 256);
        std::vector<uint32_t> some(static_cast<size_t>(r * c * classes));
        tesqa_matrix::Targets t;
        t.counts = some.data();
        t.counts_stride = c * classes;
        const int64_t cb = symmetric ? 0 : in.col_begin;
        const tesqa_matrix::Block first{0, r, cb, cb + c, nullptr, c};
        cli::count_block(in, kernel, first, t, team);
        sample.take(some.data(), r, c, symmetric, classes);
    }
    print_reports(results, summaries, symmetric, kernel, betas, &sample, quiet);
    return 0;
}

} // namespace

int main(int argc, char **argv) { return cli::program_main("tesqa-matrix", run, argc, argv); }
