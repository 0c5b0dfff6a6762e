/* tesqa-matrix: kernel matrices of PLINK 1 filesets and text genotype
 * matrices.  The options go into one request of the library
 * (tesqa_files.h), which does the rest; see usage() for the interface. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "program.h"
#include "tesqa_files.h"

namespace {

// Turns a command line into one tesqa_request and hands it to tesqa_run, which does the computing
// and writing. The first argument picks the path: join and values go through run_files, anything
// else through Matrix, which parses, checks the options and then opens a fileset for the request.
// Both paths use Common for the shared options and to start the request. The request borrows
// pointers into the option objects, the message and progress objects and the path vectors, so
// these must stay alive and unchanged until run_request returns. The option text shown to users is
// kept here as one string and has to be changed together with the parsers.
const char kUsage[] =
    "usage: tesqa-matrix (--bfile PREFIX | --text FILE [--id-column])\n"
    "         --kernel hypercube|snpgrid|snphamming --beta BETA[,BETA...] --out OUT\n"
    "         (or --kernel grid, hamming: any case)\n"
    "         [--missing impute|code] [--missing-code CODE]\n"
    "         [--keep FILE] [--remove FILE] [--extract FILE] [--exclude FILE]\n"
    "         [--rows FILE --cols FILE] [--format F] [--precision double|single]\n"
    "         [--counts FILE] [--threads T] [--parallel K N] [--memory MIB]\n"
    "         [--normalize] [--quiet]\n"
    "       tesqa-matrix join --out OUT [--format F] [--precision P]\n"
    "         [--memory MIB] PIECE...\n"
    "       tesqa-matrix join --check PIECE...\n"
    "       tesqa-matrix values --counts FILE... --beta BETA[,BETA...]\n"
    "         [--kernel K] --out OUT [--format F] [--precision P] [--memory MIB]\n"
    "         [--threads T] [--normalize] [--quiet]\n"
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
    "  join --check     write nothing: one line for each piece that join would\n"
    "                   refuse (missing, damaged, another run's), and exit 1 if any\n"
    "  --memory MIB     stay within MIB: a matrix or genotypes that do not fit are\n"
    "                   done in row blocks and locus chunks, with the same bytes;\n"
    "                   a run refused up front only when one row cannot fit\n"
    "                   (default: the machine's memory or the cgroup's limit)\n"
    "  --normalize      every value times N / (sum of the diagonal of the kept\n"
    "                   individuals' square matrix): a mean diagonal of 1, GCTA's\n"
    "                   scale of a GRM and tesqa-select --normalize's; one factor\n"
    "                   per beta for every block and piece (not with --counts)\n"
    "  --quiet          no progress bar (there is none unless stderr is a terminal)\n"
    "                   and no summary line of each matrix's entries\n"
    "\n"
    "Outputs are replaced atomically, all of a run's files together, and never\n"
    "left half written; a device or FIFO is written directly (no OUT.id then).\n"
    "See docs/matrix-program.md and docs/files.md.\n";

/* The options every form of the program takes: what it writes and how. */
struct Common {
    // Empty means not given; request() then passes a null pointer instead of an empty path.
    std::string out;
    // The defaults hold the library's own constants, so request() can copy them over without
    // translation.
    int format = TESQA_FORMAT_BIN, precision = TESQA_DOUBLE;
    // The have_ flags record that the user named a format or precision. Without them an explicit
    // --format bin would look the same as the default, and the library is told the difference
    // through format_given and precision_given.
    bool have_format = false, have_precision = false, quiet = false, normalize = false;
    // Memory is kept in MiB as typed and becomes bytes only in request(). Zero stands for an
    // option that was not given; --memory itself accepts no value below 1, while --threads does
    // accept 0.
    int64_t memory = 0, threads = 0;
    std::vector<std::string> inputs; /* plain arguments: pieces, count files */

    /* Takes the argument (and its value) when it is one of them. */
    bool take(program::Arguments &a)
    {
        // Returning false means the argument belongs to the calling parser, which tries its own
        // options next. A value that is malformed ends in a usage error here and is not passed on
        // as unknown.
        const std::string &arg = a.arg();
        // The body is empty because text() has already stored the value in out when it matches;
        // the branch only leads to the return of true.
        if (a.text({{"--out", &out}})) {
        } else if (arg == "--memory") {
            memory = program::integer(arg, a.value(), 1, int64_t(1) << 44);
        } else if (arg == "--threads") {
            threads = program::integer(arg, a.value(), 0, 4096);
        } else if (arg == "--format") {
            const char *v = a.value();
            // A negative number is the library's answer for a name it does not know, so the test
            // has to come before format is used in a request.
            format = tesqa_format_number_of(v);
            if (format < 0)
                program::usage_error(std::string("--format: '") + v + "' is not bin, npy, tsv, text, grm, rel-bin or rel");
            have_format = true;
        } else if (arg == "--precision") {
            const std::string v = a.value();
            if (v != "double" && v != "single")
                program::usage_error("--precision: '" + v + "' is not double or single");
            precision = v == "single" ? TESQA_SINGLE : TESQA_DOUBLE;
            have_precision = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--normalize") {
            normalize = true;
        } else {
            return false;
        }
        return true;
    }

    /* The request with these settings, its messages and progress. */
    tesqa_request request(program::Messages &messages, program::Bar &bar) const
    {
        // tesqa_request_init comes first so that each field not set below, by run_files or by
        // Matrix::check keeps the library's default.
        tesqa_request r;
        tesqa_request_init(&r);
        // The pointer refers to this object's own string: the Common must outlive the request, and
        // out must not be changed after this call.
        r.out = out.empty() ? nullptr : out.c_str();
        r.format = format;
        r.precision = precision;
        r.format_given = have_format;
        r.precision_given = have_precision;
        // MiB to bytes: --memory 1024 becomes 1024 << 20 = 1073741824. The cast comes before the
        // shift so that it is done unsigned. Zero stays zero, the mark of no limit given.
        r.memory = static_cast<uint64_t>(memory) << 20;
        r.threads = static_cast<int>(threads);
        r.normalize = normalize;
        // Quiet is handed to the Messages object, which print receives back as its context. The
        // caller owns both messages and bar and must keep them until the run has ended.
        messages.quiet = quiet;
        r.message = program::Messages::print;
        r.message_context = &messages;
        // When no bar is wanted, the progress fields stay as tesqa_request_init left them.
        if (program::Bar::wanted(quiet)) {
            r.progress = program::Bar::report;
            r.progress_context = &bar;
        }
        return r;
    }
};

void run_request(const tesqa_request &r)
{
    // The error is filled by tesqa_run and read by program::check along with the status, so both
    // forms of the program report a failed run the same way.
    tesqa_error error;
    program::check(tesqa_run(&r, nullptr, &error), error);
}

/* join --check: every piece's line, not only the first. */
int check_pieces(const std::vector<std::string> &inputs, bool quiet)
{
    // The library takes a C array of paths. These pointers borrow from inputs, which is constant
    // here and outlives the call.
    std::vector<const char *> paths;
    for (const std::string &p : inputs)
        paths.push_back(p.c_str());
    if (paths.empty())
        program::usage_error("join --check: no pieces given");
    // The lambda captures nothing, so it converts to a plain function pointer. It prints each line
    // whatever quiet says: --quiet drops only the closing summary below.
    auto say = [](void *, int, const char *line) { program::say(line); };
    tesqa_error error;
    int64_t bad = 0;
    program::check(tesqa_pieces_check(paths.data(), static_cast<int>(paths.size()), say, nullptr, &bad, &error),
                   error);
    if (!quiet)
        program::say(std::to_string(paths.size()) + " pieces, the whole of one run: join can assemble them");
    return 0;
}

/* join and values: a list of files of this program into matrices. */
int run_files(int argc, char **argv, bool join)
{
    const char *form = join ? "join" : "values";
    Common o;
    std::vector<double> betas;
    std::string kernel;
    bool check = false;
    // Parsing starts at index 2, past the program name and the word join or values.
    for (program::Arguments a(argc, argv, 2); a.next();) {
        const std::string &arg = a.arg();
        if (join && arg == "--check") {
            // Only noted here, since pieces and --quiet may still follow; the check runs after the
            // whole line has been read.
            check = true;
        } else if (o.take(a)) {
        } else if (!join && arg == "--counts") {
            // The first file is required through value(), then more() decides how many further
            // arguments belong to the same option. Repeated --counts options add to the list and
            // do not replace it.
            o.inputs.push_back(a.value());
            while (a.more())
                o.inputs.push_back(a.value());
        } else if (!join && arg == "--beta") {
            betas = program::betas(arg, a.value());
        } else if (!join && a.text({{"--kernel", &kernel}})) {
        } else if (arg.size() > 1 && arg[0] == '-') {
            program::usage_error(std::string(form) + ": unknown option " + arg);
        } else {
            o.inputs.push_back(arg);
        }
    }
    // Returns before a request is built, so with --check options such as --out or --format are
    // parsed but have no effect.
    if (check)
        return check_pieces(o.inputs, o.quiet);
    program::Messages messages;
    program::Bar bar;
    tesqa_request r = o.request(messages, bar);
    std::vector<const char *> paths;
    // Filled only once parsing is done: adding to o.inputs later could move its strings and leave
    // these pointers dangling.
    for (const std::string &p : o.inputs)
        paths.push_back(p.c_str());
    r.source = join ? TESQA_SOURCE_PIECES : TESQA_SOURCE_COUNTS;
    r.paths = paths.data();
    r.npaths = static_cast<int>(paths.size());
    // For join the list is always empty, because --beta is accepted only by values; the count of 0
    // then says that there is nothing to read.
    r.betas = betas.data();
    r.nbetas = static_cast<int>(betas.size());
    // -1 tells the library that no kernel was named. An empty name must not reach program::kernel,
    // which is there to translate a name the user gave.
    r.kernel = kernel.empty() ? -1 : program::kernel("--kernel", kernel);
    /* join shows no progress and takes --quiet and --threads all the same,
     * so that scripts may pass one option set to every form. */
    if (join)
        r.progress = nullptr;
    run_request(r);
    return 0;
}

/* The options of a matrix from a fileset or a text matrix. */
struct Matrix {
    Common o;
    std::string bfile, text, kernel;
    std::string keep, remove, extract, exclude, rows, cols, counts;
    bool id_column = false;
    std::vector<double> betas;
    int missing = TESQA_MISSING_IMPUTE;
    // Used for the fileset options whether calls are imputed or passed on, so it is kept apart
    // from the missing mode.
    int32_t missing_code = -9;
    // Both stay 0 unless --parallel is given, which accepts only values from 1 up; 0 therefore
    // marks a run that is not split.
    int64_t piece = 0, pieces = 0;

    void parse(int argc, char **argv);
    void check(tesqa_request &r) const;
};

void Matrix::parse(int argc, char **argv)
{
    // Starts at index 1, as this form has no leading word. Options are applied in order, so a
    // repeated one overrides the earlier value.
    for (program::Arguments a(argc, argv, 1); a.next();) {
        const std::string &arg = a.arg();
        a.help(kUsage);
        // The shared options are tried first, then those that merely store a string. The body is
        // empty because take() or text() has already done the work.
        if (o.take(a) || a.text({{"--bfile", &bfile}, {"--text", &text}, {"--kernel", &kernel}, {"--keep", &keep},
                                 {"--remove", &remove}, {"--extract", &extract}, {"--exclude", &exclude},
                                 {"--rows", &rows}, {"--cols", &cols}, {"--counts", &counts}})) {
        } else if (arg == "--id-column") {
            id_column = true;
        } else if (arg == "--beta") {
            betas = program::betas(arg, a.value());
        } else if (arg == "--missing") {
            const std::string v = a.value();
            if (v == "impute" || v == "code") {
                missing = v == "impute" ? TESQA_MISSING_IMPUTE : TESQA_MISSING_CODE;
            } else {
                /* The older spelling: the missing code itself, passed on. */
                int64_t code = 0;
                if (tesqa_parse_integer(v.data(), v.size(), INT32_MIN, INT32_MAX, &code) != TESQA_OK)
                    program::usage_error("--missing: '" + v + "' is not impute, code or an integer code");
                // A number sets both the mode and the code: --missing -1 equals --missing code
                // --missing-code -1. A later --missing impute changes the mode back but leaves the
                // code at -1.
                missing = TESQA_MISSING_CODE;
                missing_code = static_cast<int32_t>(code);
            }
        } else if (arg == "--missing-code") {
            missing_code = static_cast<int32_t>(program::integer(arg, a.value(), INT32_MIN, INT32_MAX));
        } else if (arg == "--parallel") {
            // Two separate statements fix the order in which the two values are consumed, K first
            // and then N. Inside one call's argument list the order would be unspecified.
            piece = program::integer(arg, a.value(), 1, INT32_MAX);
            pieces = program::integer(arg, a.value(), 1, INT32_MAX);
        } else {
            program::usage_error("unknown argument " + arg);
        }
    }
}

/* Everything the options alone decide, before a file is opened. */
void Matrix::check(tesqa_request &r) const
{
    // The two are equal in both wrong cases: neither option given (true == true) and both given
    // (false == false).
    if (bfile.empty() == text.empty())
        program::usage_error("give exactly one of --bfile PREFIX and --text FILE");
    r.kernel = program::kernel("--kernel", kernel);
    // Borrowed from this Matrix, like counts_out below, so the object must outlive the request
    // filled here.
    r.betas = betas.data();
    r.nbetas = static_cast<int>(betas.size());
    r.missing = missing;
    r.counts_out = counts.empty() ? nullptr : counts.c_str();
    r.piece = piece;
    r.pieces = pieces;
    if (rows.empty() != cols.empty())
        program::usage_error("--rows and --cols go together");
    if (!text.empty() && (!extract.empty() || !exclude.empty()))
        program::usage_error("--extract/--exclude need --bfile: a text matrix has no SNP IDs");
    tesqa_error error;
    // Comes last because it judges the request as filled in above. Whether the matrix is
    // rectangular is passed separately, since the row and column lists go into the fileset options
    // and not into the request.
    program::check(tesqa_request_check(&r, !rows.empty(), &error), error);
}

int run(int argc, char **argv)
{
    // Only the first argument is compared, and exactly. In "tesqa-matrix --quiet join" the word
    // join is not a form but ends in the unknown argument error of Matrix::parse.
    if (argc >= 2 && (!strcmp(argv[1], "join") || !strcmp(argv[1], "values")))
        return run_files(argc, argv, !strcmp(argv[1], "join"));
    Matrix m;
    m.parse(argc, argv);
    program::Messages messages;
    program::Bar bar;
    tesqa_request r = m.o.request(messages, bar);
    // Run before tesqa_fileset_open, so a wrong combination of options is reported without
    // touching the input files.
    m.check(r);
    tesqa_fileset_options fo;
    tesqa_fileset_options_init(&fo);
    fo.id_column = m.id_column;
    fo.missing_code = m.missing_code;
    // Turns an option left out into a null pointer. The parameter must stay a reference: with a
    // copy, the returned pointer would refer to a string destroyed on return.
    auto path = [](const std::string &p) { return p.empty() ? nullptr : p.c_str(); };
    fo.keep = path(m.keep);
    fo.remove = path(m.remove);
    fo.extract = path(m.extract);
    fo.exclude = path(m.exclude);
    fo.rows = path(m.rows);
    fo.cols = path(m.cols);
    // Copied from the request, so the limit is already in bytes here, and the fileset and the run
    // work with the same limit, thread count and message handler.
    fo.memory = r.memory;
    fo.threads = r.threads;
    fo.message = r.message;
    fo.message_context = r.message_context;
    /* Read by the run, once it has created its outputs. */
    fo.defer = 1;
    tesqa_error error;
    tesqa_fileset *fs = nullptr;
    program::check(tesqa_fileset_open(&fs, path(m.bfile), path(m.text), &fo, &error), error);
    r.source = TESQA_SOURCE_FILESET;
    r.fileset = fs;
    run_request(r);
    // Only after the run, because the request holds fs and the deferred reading happens inside
    // tesqa_run.
    tesqa_fileset_close(fs);
    return 0;
}

} // namespace

// The only function outside the unnamed namespace. It gives program::main the name of the program
// and run as the function to call with the arguments.
int main(int argc, char **argv) { return program::main("tesqa-matrix", run, argc, argv); }
