/* tesqa-matrix: kernel matrices of PLINK 1 filesets and text genotype
 * matrices.  See usage() for the interface. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "tesqa_matrix.h"

namespace {

const char kUsage[] =
    "usage: tesqa-matrix (--bfile PREFIX | --text FILE [--id-column])\n"
    "                    --kernel hypercube|snpgrid|snphamming --beta BETA --out FILE\n"
    "                    [--format bin|npy|tsv] [--missing CODE] [--threads T]\n"
    "                    [--parallel K N] [--memory MIB] [--quiet]\n"
    "       tesqa-matrix join --out FILE [--format bin|npy|tsv] [--memory MIB] PIECE...\n"
    "\n"
    "Writes the N x N kernel matrix of N individuals, entry (i, j) the value of\n"
    "the routine hypercube_, snpgrid_ or snphamming_ for individuals i and j.\n"
    "\n"
    "  --bfile PREFIX   PREFIX.bed/.bim/.fam; code = count of the first allele\n"
    "  --text FILE      one row per individual, whitespace-separated 32-bit\n"
    "                   integer codes, NA for missing\n"
    "  --id-column      the first field of each text row is the individual's ID\n"
    "                   (otherwise IDs are the row numbers 1..N)\n"
    "  --missing CODE   code of a missing genotype (default -9)\n"
    "  --threads T      worker threads (default 0: all cores)\n"
    "  --format F       bin: raw little-endian float64, row-major (default);\n"
    "                   npy: NumPy .npy; tsv: tab-separated text that reads back\n"
    "                   as the same doubles (NaN, Inf, -Inf).  Always also FILE.id,\n"
    "                   one ID per line (FID<TAB>IID for filesets)\n"
    "  --parallel K N   compute only the K-th of N pieces (1 <= K <= N) of the\n"
    "                   lower triangle into the piece file FILE\n"
    "  join             assemble the N pieces of one run into the matrix, exactly\n"
    "                   as a single run writes it\n"
    "  --memory MIB     refuse up front a run that needs more (default: the\n"
    "                   machine's memory or the cgroup's limit, if lower)\n"
    "  --quiet          no progress bar (there is none unless stderr is a terminal)\n"
    "\n"
    "FILE is replaced atomically and never left half written; a device or FIFO\n"
    "is written directly (no FILE.id then).  See docs/files.md.\n";

[[noreturn]] void usage_error(const std::string &what)
{
    fprintf(stderr, "tesqa-matrix: %s (see tesqa-matrix --help)\n", cli::escape(what).c_str());
    exit(2);
}

int64_t parse_int(const std::string &option, const char *text, int64_t lo, int64_t hi)
{
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text, &end, 10);
    /* strtoll would skip leading blanks but not trailing ones: neither is taken. */
    if (!*text || isspace(static_cast<unsigned char>(*text)) || *end || errno == ERANGE || v < lo || v > hi)
        usage_error(option + ": '" + text + "' is not an integer in " + std::to_string(lo) + ".." +
                    std::to_string(hi));
    return v;
}

cli::Format parse_format(const char *text)
{
    const std::string f = text;
    if (f == "bin")
        return cli::Format::bin;
    if (f == "npy")
        return cli::Format::npy;
    if (f == "tsv")
        return cli::Format::tsv;
    usage_error(std::string("--format: '") + text + "' is not bin, npy or tsv");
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

int run_join(int argc, char **argv)
{
    std::string out;
    cli::Format format = cli::Format::bin;
    std::vector<std::string> pieces;
    int64_t memory = 0;
    for (int a = 2; a < argc; ++a) {
        const std::string arg = argv[a];
        auto value = [&]() -> const char * {
            if (a + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++a];
        };
        if (arg == "--out")
            out = value();
        else if (arg == "--memory")
            memory = parse_int(arg, value(), 1, int64_t(1) << 44);
        else if (arg == "--format")
            format = parse_format(value());
        else if (arg == "--quiet")
            ; /* join shows no progress; the option is taken so that scripts may pass
                 one option set to both forms */
        else if (arg.size() > 1 && arg[0] == '-')
            usage_error("join: unknown option " + arg);
        else
            pieces.push_back(arg);
    }
    if (out.empty())
        usage_error("join: --out FILE is required");
    if (pieces.empty())
        usage_error("join: no piece files given");
    const cli::Budget budget = cli::memory_budget(memory);
    cli::Sources sources;
    for (const std::string &p : pieces)
        sources.open(p);
    cli::MatrixOutput output(out);
    cli::check_outputs(sources, output.all());
    for (cli::Output *o : output.all())
        o->create();
    std::vector<std::string> ids;
    std::vector<double> matrix;
    int64_t N = 0;
    cli::join_pieces(sources, budget, ids, matrix, N);
    cli::write_matrix(output, format, ids, matrix.data(), N);
    return 0;
}

int run(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "join")
        return run_join(argc, argv);
    std::string bfile, text, out, kernel_name;
    bool id_column = false, quiet = false, have_beta = false, have_format = false;
    double beta = 0.0;
    int64_t missing = -9, threads = 0, piece = 0, pieces = 0, memory = 0;
    cli::Format format = cli::Format::bin;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        auto value = [&]() -> const char * {
            if (a + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++a];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--bfile") {
            bfile = value();
        } else if (arg == "--text") {
            text = value();
        } else if (arg == "--id-column") {
            id_column = true;
        } else if (arg == "--kernel") {
            kernel_name = value();
        } else if (arg == "--beta") {
            const char *v = value();
            char *end = nullptr;
            errno = 0;
            beta = strtod(v, &end);
            if (!*v || isspace(static_cast<unsigned char>(*v)) || *end)
                usage_error(std::string("--beta: '") + v + "' is not a number");
            if (errno == ERANGE && (isinf(beta) || beta == 0.0))
                usage_error(std::string("--beta: '") + v + "' is out of the range of a double");
            have_beta = true;
        } else if (arg == "--missing") {
            missing = parse_int(arg, value(), INT32_MIN, INT32_MAX);
        } else if (arg == "--threads") {
            threads = parse_int(arg, value(), 0, 4096);
        } else if (arg == "--out") {
            out = value();
        } else if (arg == "--format") {
            format = parse_format(value());
            have_format = true;
        } else if (arg == "--parallel") {
            piece = parse_int(arg, value(), 1, INT32_MAX);
            pieces = parse_int(arg, value(), 1, INT32_MAX);
            if (piece > pieces)
                usage_error("--parallel K N needs 1 <= K <= N");
        } else if (arg == "--memory") {
            memory = parse_int(arg, value(), 1, int64_t(1) << 44);
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            usage_error("unknown argument " + arg);
        }
    }
    if (bfile.empty() == text.empty())
        usage_error("give exactly one of --bfile PREFIX and --text FILE");
    int kernel;
    if (kernel_name == "hypercube")
        kernel = TESQA_MATRIX_HYPERCUBE;
    else if (kernel_name == "snpgrid")
        kernel = TESQA_MATRIX_SNPGRID;
    else if (kernel_name == "snphamming")
        kernel = TESQA_MATRIX_SNPHAMMING;
    else
        usage_error(kernel_name.empty() ? "--kernel is required"
                                        : "--kernel: '" + kernel_name + "' is not hypercube, snpgrid or snphamming");
    if (!have_beta)
        usage_error("--beta is required");
    if (out.empty())
        usage_error("--out FILE is required");
    if (pieces && have_format)
        usage_error("--format belongs to join: a --parallel run writes a piece file");

    const int workers = tesqa_matrix::resolve_threads(static_cast<int>(threads));
    const cli::Budget budget = cli::memory_budget(memory);
    const cli::Plan plan{piece, pieces};
    /* Inputs opened and outputs checked before a byte of either is read or
     * written. */
    cli::Sources sources;
    if (!bfile.empty())
        for (const char *ext : {".fam", ".bim", ".bed"})
            sources.open(bfile + ext);
    else
        sources.open(text);
    std::unique_ptr<cli::MatrixOutput> whole;
    std::unique_ptr<cli::Output> piece_file;
    std::vector<cli::Output *> outputs;
    if (pieces) {
        piece_file.reset(new cli::Output(out));
        outputs = {piece_file.get()};
    } else {
        whole.reset(new cli::MatrixOutput(out));
        outputs = whole->all();
    }
    cli::check_outputs(sources, outputs);
    for (cli::Output *o : outputs)
        o->create();

    cli::Input in;
    if (!bfile.empty())
        cli::read_bfile(sources, static_cast<int32_t>(missing), workers, budget, plan, in);
    else
        cli::read_text(*sources.files()[0], id_column, static_cast<int32_t>(missing), workers, budget, plan, in);
    const int64_t N = in.g.individuals;

    Bar bar;
    tesqa_matrix::Progress progress;
    if (!quiet && isatty(2)) {
        progress.report = Bar::report;
        progress.context = &bar;
    }
    if (pieces) {
        int64_t rb, re;
        cli::piece_rows(N, piece, pieces, rb, re);
        /* Rows rb..re-1 up to the diagonal: the rectangle left of the piece's
         * diagonal block, then that block. */
        std::vector<double> rows(static_cast<size_t>((re - rb) * re));
        bar.all = (re - rb) * rb + (re - rb) * (re - rb + 1) / 2;
        tesqa_matrix::compute(in.g, kernel, beta, {rb, re, 0, rb, rows.data(), re}, workers, progress);
        bar.base = (re - rb) * rb;
        tesqa_matrix::compute(in.g, kernel, beta, {rb, re, rb, re, rows.data() + rb, re}, workers, progress);
        cli::PieceHeader h{};
        h.individuals = N;
        h.piece = piece;
        h.pieces = pieces;
        h.row_begin = rb;
        h.row_end = re;
        h.kernel = kernel;
        h.missing_code = static_cast<int32_t>(missing);
        h.beta = beta;
        h.fingerprint = cli::run_fingerprint(in.contents, kernel, beta, static_cast<int32_t>(missing));
        cli::write_piece(*piece_file, h, in.ids, rows.data());
        return 0;
    }
    std::vector<double> matrix(static_cast<size_t>(N) * static_cast<size_t>(N));
    bar.all = N * (N + 1) / 2;
    tesqa_matrix::compute(in.g, kernel, beta, {0, N, 0, N, matrix.data(), N}, workers, progress);
    cli::write_matrix(*whole, format, in.ids, matrix.data(), N);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    cli::remove_temporaries_on_signals();
    try {
        return run(argc, argv);
    } catch (const cli::Failure &e) {
        fprintf(stderr, "tesqa-matrix: %s\n", cli::escape(e.what()).c_str());
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "tesqa-matrix: out of memory\n");
    }
    return 1;
}
