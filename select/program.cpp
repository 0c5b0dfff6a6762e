/* tesqa-select: the REML fit and the cross-validated prediction of a trait
 * at each beta of a grid, from one count pass over a PLINK 1 fileset, and
 * the BLUP of every individual at the chosen beta.  A program of its own,
 * not a mode of tesqa-matrix, because it needs LAPACK and tesqa-matrix
 * runs without it. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "tesqa_matrix.h"
#include "tesqa_select.h"

/* OpenBLAS's own control of its threads, when the LAPACK linked in is
 * OpenBLAS; other LAPACKs take theirs from their environment. */
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));

namespace {

// Printed to stdout by --help. The defaults it names (snpgrid, 12 betas, 5 folds, seed 1, reml)
// are repeated from the initial values at the top of run, so a change to one needs the same change
// in the other.
const char kUsage[] =
    "usage: tesqa-select --bfile PREFIX --out PREFIX [--pheno FILE] [--covar FILE]\n"
    "                    [--keep FILE] [--remove FILE] [--extract FILE] [--exclude FILE]\n"
    "                    [--kernel hypercube|snpgrid|snphamming] [--beta LIST | --grid COUNT]\n"
    "                    [--folds K] [--seed S] [--choose reml|cv] [--predict FILE]\n"
    "                    [--threads T] [--memory MIB] [--quiet]\n"
    "\n"
    "Fits y = X b + g + e, g ~ N(0, sigma_g2 K_beta), e ~ N(0, sigma_e2 I), by REML at\n"
    "each beta, with K-fold cross-validated predictions, and writes one row per beta\n"
    "to PREFIX.select.tsv.  Missing genotypes are imputed by their locus's most\n"
    "frequent called genotype.\n"
    "\n"
    "  --bfile PREFIX   PREFIX.bed/.bim/.fam; the phenotype is the .fam's sixth\n"
    "                   column unless --pheno is given\n"
    "  --pheno FILE     FID IID value per line (the third field; a header line\n"
    "                   starting FID or #FID is skipped); -9 or NA: missing, left\n"
    "                   out of the fit and predicted\n"
    "  --covar FILE     FID IID c1 c2 ... (PLINK); -9 or NA: missing, which leaves\n"
    "                   the individual out of the fit and its prediction NA\n"
    "  --keep FILE      only the individuals listed (FID IID per line); --remove\n"
    "                   FILE: all but those.  --extract FILE: only the SNPs listed\n"
    "                   (the .bim's second column); --exclude FILE: all but those\n"
    "  --kernel K       default snpgrid\n"
    "  --beta LIST      comma-separated betas; default: --grid COUNT (12) betas\n"
    "                   log-spaced where the off-diagonal median of the kernel runs\n"
    "                   from 0.01 to 0.99 for these genotypes\n"
    "  --folds K        cross-validation folds (default 5; 0: none)\n"
    "  --seed S         seed of the folds (default 1)\n"
    "  --choose C       reml: the largest REML log-likelihood (default);\n"
    "                   cv: the largest cross-validated correlation\n"
    "  --predict FILE   FID IID prediction for every individual at the chosen beta\n"
    "  --threads T      threads (default 0: all cores), for OpenBLAS's LAPACK too\n"
    "  --memory MIB     refuse up front a run that needs more\n"
    "  --quiet          no line per beta on stderr\n"
    "\n"
    "Outputs are replaced atomically and together (docs/files.md); see docs/select.md.\n";

/* Pairs that choose the default grid: at most this many, evenly spread. */
constexpr int64_t kRangePairs = int64_t(1) << 18;

// Being noreturn matters to the callers: parse_betas uses v right after a failed check would have
// ended here, and run leaves kernel unset on the branch that calls it.
[[noreturn]] void usage_error(const std::string &what) { cli::usage_error("tesqa-select", what); }

int64_t parse_int(const std::string &option, const char *text, int64_t lo, int64_t hi)
{
    return cli::parse_int("tesqa-select", option, text, lo, hi);
}

/* A finite decimal number, the whole of text. */
bool parse_number(const std::string &text, double &v)
{
    /* Decimal only, as PLINK writes them: strtod would also take hexadecimal. */
    if (text.empty() || isspace(static_cast<unsigned char>(text[0])) || text.find_first_of("xX") != std::string::npos)
        return false;
    // strtod reports a range error only through errno and never clears it, so a value left by an
    // earlier call would be mistaken for one from this text.
    errno = 0;
    char *end = nullptr;
    v = strtod(text.c_str(), &end);
    // The whole text must be consumed, so "1.5abc" fails, and inf, nan and overflow fail isfinite.
    // A number too small for a double, such as 1e-999, comes back as 0 with ERANGE and is refused
    // because it has a nonzero digit. A subnormal result may set ERANGE too but is not 0, so it is
    // accepted.
    return *end == 0 && std::isfinite(v) && !(errno == ERANGE && v == 0 && text.find_first_of("123456789") != std::string::npos);
}

// Splits at commas and keeps the order given, which becomes the order of the rows in the table. An
// empty item, as in "1,,2" or after a trailing comma, is refused by parse_number.
std::vector<double> parse_betas(const char *text)
{
    std::vector<double> betas;
    std::string all = text, item;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double v;
        if (!parse_number(item, v) || !(v > 0))
            usage_error("--beta: '" + item + "' is not a positive number");
        // Duplicates are compared as doubles and not as text, so "0.1,0.10" is refused as well.
        if (std::find(betas.begin(), betas.end(), v) != betas.end())
            usage_error("--beta: " + item + " is given twice");
        betas.push_back(v);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return betas;
}

/* Estimates to 10 digits, which is more than they are worth; exact: the
 * shortest form that reads back as the same double, for a beta that is
 * given again with --beta and for predictions that other tools read. */
std::string number(double v, bool exact = false)
{
    // NaN is how the callers mark a value that does not exist; it becomes NA in both output files.
    if (std::isnan(v))
        return "NA";
    char buffer[40];
    // Without exact the loop ends at its first pass. With it, digits are added until the text
    // reads back as v: 0.1 stops at 10 digits and prints as 0.1, while 1/3 needs 16. Seventeen
    // significant digits always identify a double, so the loop cannot run out without a match for
    // a finite v.
    for (int digits = 10; digits <= 17; ++digits) {
        snprintf(buffer, sizeof buffer, "%.*g", digits, v);
        if (!exact || strtod(buffer, nullptr) == v)
            break;
    }
    return buffer;
}

/* A table file (phenotypes, covariates): its lines split into fields, each
 * field with its column, refusing what is not plain text. */
struct Field {
    std::string text;
    // Counted in bytes from 1 at the start of the line, for error messages.
    size_t column;
};
// As read_lines returns it, a line has at least one field, which is_header relies on when it looks
// at fields[0]. The number is that of the line in the file, blank lines included, so that messages
// point to the right place.
struct Line {
    int64_t number;
    std::vector<Field> fields;
};

// Reads the whole file into memory first and splits it afterwards, so it works on a pipe as well
// as on a file. Reading starts at the descriptor's current position: a caller that reads a file a
// second time must rewind it, as fam_phenotypes does.
std::vector<Line> read_lines(const cli::InputFile &file, const cli::Budget &budget)
{
    // Pipes and character devices pass, so process substitution and /dev/stdin can be given;
    // directories, sockets and block devices are refused.
    if (!S_ISREG(file.st.st_mode) && !S_ISFIFO(file.st.st_mode) && !S_ISCHR(file.st.st_mode))
        throw cli::Failure(file.path + ": not a regular file");
    std::string data;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(file.fd, chunk, sizeof chunk);
        // A signal that interrupts the read before any byte arrives is no error, and the read is
        // simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw cli::Failure(cli::system_error(file.path, "read error"));
        if (got == 0)
            break;
        data.append(chunk, static_cast<size_t>(got));
        // The text is charged at eight times its size, since the fields split from it take more
        // room than the bytes themselves. The check runs inside the loop, so an endless pipe is
        // noticed while it is read: with a budget of 800 bytes, from 101 bytes of text on.
        if (data.size() > budget.bytes / 8)
            cli::check_memory(budget, static_cast<uint64_t>(data.size()) * 8, file.path + ": its text");
    }
    const auto *b = reinterpret_cast<const unsigned char *>(data.data());
    // The little-endian UTF-32 mark begins with the same two bytes as the UTF-16 one, so this test
    // catches both. Big-endian UTF-32 begins with zero bytes and is refused further down as a NUL
    // byte.
    if (data.size() >= 2 && ((b[0] == 0xff && b[1] == 0xfe) || (b[0] == 0xfe && b[1] == 0xff)))
        throw cli::Failure(file.path + ": line 1, column 1: UTF-16 or UTF-32 byte-order mark; the file must be "
                                       "ASCII or UTF-8 text (convert it with iconv)");
    // A UTF-8 mark is skipped here; left in, it would stick to the first field, and neither a
    // header's FID nor the first individual's ID would be recognised.
    size_t pos = data.size() >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf ? 3 : 0;
    std::vector<Line> lines;
    int64_t number = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos)
            end = data.size();
        ++number;
        size_t stop = end;
        // The carriage return is dropped only in front of a newline. One at the very end of a file
        // without a final newline stays in the line and is refused below like any other control
        // byte.
        if (stop > pos && data[stop - 1] == '\r' && end < data.size())
            --stop;
        Line line{number, {}};
        size_t p = pos;
        while (p < stop) {
            const unsigned char c = static_cast<unsigned char>(data[p]);
            if (c == ' ' || c == '\t') {
                ++p;
                continue;
            }
            size_t e = p;
            while (e < stop && data[e] != ' ' && data[e] != '\t') {
                const unsigned char d = static_cast<unsigned char>(data[e]);
                // Bytes from 0x80 up pass, so UTF-8 names are kept as they are. Refusing NUL here
                // also means that no field is cut short when parse_number hands it to strtod as a
                // C string.
                if (d < 0x20 || d == 0x7f) {
                    char what[64];
                    snprintf(what, sizeof what, d == 0 ? "NUL byte" : d == '\r' ? "carriage return that does not end a line" : "control byte \\x%02x", d);
                    throw cli::Failure(file.path + ": line " + std::to_string(number) + ", column " +
                                       std::to_string(e - pos + 1) + ": " + what + " (not a text file?)");
                }
                ++e;
            }
            line.fields.push_back(Field{data.substr(p, e - p), p - pos + 1});
            p = e;
        }
        // Blank lines, and lines of only spaces and tabs, are dropped but have already been
        // counted in number.
        if (!line.fields.empty())
            lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

[[noreturn]] void bad_field(const cli::InputFile &file, const Line &line, const Field &f, const std::string &what)
{
    throw cli::Failure(file.path + ": line " + std::to_string(line.number) + ", column " + std::to_string(f.column) +
                       ": '" + f.text + "' " + what);
}

/* A value of a phenotype or covariate table: the number, or NaN for the
 * missing marks -9 and NA. */
double table_value(const cli::InputFile &file, const Line &line, const Field &f)
{
    // The missing mark is compared as a number, so -9.0 is missing too, whereas NA must be in
    // capitals: "na" and "nan" end in bad_field.
    double v;
    if (f.text == "NA")
        return std::numeric_limits<double>::quiet_NaN();
    if (!parse_number(f.text, v))
        bad_field(file, line, f, "is not a finite number, NA or -9");
    return v == -9 ? std::numeric_limits<double>::quiet_NaN() : v;
}

bool is_header(const Line &line)
{
    return line.fields[0].text == "FID" || line.fields[0].text == "#FID";
}

/* The values of a FID IID v1 v2 ... table for each individual of the
 * fileset: NaN where missing (-9, NA) or where the individual has no line.
 * columns: the number of values per line (0: every line's own, which must
 * be the same throughout). */
struct Table {
    std::vector<double> values; /* N x columns */
    // columns stays 0 until the first line with values, which read_table uses to tell that it has
    // not seen one. unmatched counts the lines whose FID and IID are not in the index.
    int64_t columns = 0, unmatched = 0;
};

// The index must be keyed by FID, a tab and IID; fields never contain a tab, so two different
// pairs cannot give the same key. use_columns may be 0 or 1 only: the check on the number of
// fields guarantees a single value per line, and further fields are ignored when it is 1.
Table read_table(const cli::InputFile &file, const cli::Budget &budget,
                 const std::unordered_map<std::string, int64_t> &index, int64_t N, int64_t use_columns)
{
    const std::vector<Line> lines = read_lines(file, budget);
    Table t;
    std::vector<int64_t> seen(static_cast<size_t>(N), 0);
    int64_t first_line = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        const Line &line = lines[k];
        // Only the first line that is not blank can be a header; a later line starting with FID is
        // taken as an individual of that name.
        if (k == 0 && is_header(line))
            continue;
        if (line.fields.size() < 3)
            throw cli::Failure(file.path + ": line " + std::to_string(line.number) + ": " +
                               std::to_string(line.fields.size()) + " fields, expected FID, IID and " +
                               (use_columns ? "a value" : "at least one covariate"));
        const int64_t have = static_cast<int64_t>(line.fields.size()) - 2;
        // The first line with values fixes the number of columns and sizes the table, filled with
        // NaN, so individuals that no line names stay missing.
        if (t.columns == 0) {
            t.columns = use_columns ? use_columns : have;
            first_line = line.number;
            t.values.assign(static_cast<size_t>(N * t.columns), std::numeric_limits<double>::quiet_NaN());
        } else if (!use_columns && have != t.columns) {
            throw cli::Failure(file.path + ": line " + std::to_string(line.number) + ": " + std::to_string(have) +
                               " covariates, but line " + std::to_string(first_line) + " has " +
                               std::to_string(t.columns));
        }
        const auto it = index.find(line.fields[0].text + "\t" + line.fields[1].text);
        // Lines for individuals outside the index are counted and passed over before their values
        // are parsed, so neither a bad value nor a repeated ID in them stops the run. Their number
        // of columns has already been checked.
        if (it == index.end()) {
            ++t.unmatched;
            continue;
        }
        // Holds the number of the line that gave this individual's values. Lines count from 1, so
        // 0 means none yet.
        int64_t &where = seen[static_cast<size_t>(it->second)];
        if (where)
            throw cli::Failure(file.path + ": line " + std::to_string(line.number) + ": duplicate ID '" +
                               line.fields[0].text + " " + line.fields[1].text + "' (also line " +
                               std::to_string(where) + ")");
        where = line.number;
        for (int64_t c = 0; c < t.columns; ++c)
            t.values[static_cast<size_t>(it->second * t.columns + c)] =
                table_value(file, line, line.fields[static_cast<size_t>(2 + c)]);
    }
    // Reached with 0 columns by an empty file or one with a header alone. A table in which every
    // line is unmatched gets through, all NaN, and run then finds nobody to fit.
    if (t.columns == 0)
        throw cli::Failure(file.path + ": no lines with values");
    return t;
}

/* The .fam's sixth column of each individual kept, read again from the
 * file read_bfile opened. */
std::vector<double> fam_phenotypes(const cli::InputFile &fam, const cli::Budget &budget,
                                   const std::unordered_map<std::string, int64_t> &index, int64_t N)
{
    // The first reading left the descriptor at the end of the file, so it has to go back to the
    // start, which a pipe cannot do.
    if (lseek(fam.fd, 0, SEEK_SET) != 0)
        throw cli::Failure(cli::system_error(fam.path, "cannot read again (a pipe? give --pheno)"));
    std::vector<double> y(static_cast<size_t>(N), std::numeric_limits<double>::quiet_NaN());
    for (const Line &line : read_lines(fam, budget)) {
        if (line.fields.size() < 6)
            throw cli::Failure(fam.path + ": changed while it was read");
        const auto it = index.find(line.fields[0].text + "\t" + line.fields[1].text);
        // Individuals left out by the selection are not in the index, so their sixth column is not
        // even parsed.
        if (it != index.end())
            y[static_cast<size_t>(it->second)] = table_value(fam, line, line.fields[5]);
    }
    return y;
}

// what names the file or step at fault in the message. Lack of memory in the library is rethrown
// as bad_alloc, so that it travels the same way as a failed vector allocation in this program.
void check_status(int status, const std::string &what)
{
    if (status == TESQA_SELECT_ENOMEM)
        throw std::bad_alloc();
    if (status != TESQA_SELECT_OK)
        throw cli::Failure(what + ": " + tesqa_select_strerror(status));
}

/* Statuses that no other beta can change: the data are at fault. */
bool about_the_data(int status)
{
    return status == TESQA_SELECT_ECONSTANT || status == TESQA_SELECT_ETOOFEW || status == TESQA_SELECT_ESINGULAR ||
           status == TESQA_SELECT_ENONFINITE || status == TESQA_SELECT_ETOOLARGE || status == TESQA_SELECT_EINVAL;
}

// fit holds results only when fit_status is OK, and cv only when cross-validation ran as well.
// With --folds 0, or after a failed fit, cv_status stays OK although nothing ran, so readers of cv
// must test folds and fit_status too.
struct Row {
    double beta;
    tesqa_select_fit_result fit{};
    tesqa_select_cv_result cv{};
    int fit_status = TESQA_SELECT_OK, cv_status = TESQA_SELECT_OK;
    bool chosen = false;
};

// Gives one reason only, the gravest first: a failed fit, then a failed fold, then a delta at the
// edge of its search range, then constant predictions. A row with failed cross-validation
// therefore does not mention its boundary. Folds are numbered from 0 in the result and from 1 in
// the text.
std::string note(const Row &r, bool with_cv)
{
    if (r.fit_status != TESQA_SELECT_OK)
        return tesqa_select_strerror(r.fit_status);
    if (with_cv && r.cv_status != TESQA_SELECT_OK)
        return "cross-validation, fold " + std::to_string(r.cv.failed_fold + 1) + ": " +
               tesqa_select_strerror(r.cv_status);
    if (r.fit.boundary < 0)
        return "delta at its smallest: sigma_e2 near 0";
    if (r.fit.boundary > 0)
        return "delta at its largest: K explains nothing";
    if (with_cv && r.cv.constant_predictions)
        return "constant cross-validated predictions";
    return "ok";
}

// Options and output paths are settled first, then the fileset and tables are read and the
// individuals divided into those fitted and those only predicted. The genotypes are turned once
// into class counts for each pair, and each beta makes its kernel matrix from these counts for the
// fit and the cross-validation. The chosen row then drives the optional prediction. Output files
// are created early but published as the last step, so a failure in between does not publish a
// partial result.
int run(int argc, char **argv)
{
    std::string bfile, out, pheno, covar, predict, kernel_name = "snpgrid", choose = "reml";
    std::string keep, remove, extract, exclude;
    std::vector<double> betas;
    int64_t grid = 12, folds = 5, threads = 0, memory = 0;
    uint64_t seed = 1;
    bool quiet = false, have_grid = false;
    // Options that only store text share this table; if one is repeated, the last value wins.
    const std::unordered_map<std::string, std::string *> texts = {
        {"--bfile", &bfile},     {"--out", &out},           {"--pheno", &pheno},     {"--covar", &covar},
        {"--keep", &keep},       {"--remove", &remove},     {"--extract", &extract}, {"--exclude", &exclude},
        {"--kernel", &kernel_name}, {"--predict", &predict}};
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        // Moves a on to the option's value, so it must be called exactly once for each option that
        // takes one.
        auto value = [&]() -> const char * {
            if (a + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++a];
        };
        const auto text = texts.find(arg);
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (text != texts.end()) {
            *text->second = value();
        } else if (arg == "--beta") {
            betas = parse_betas(value());
        } else if (arg == "--grid") {
            grid = parse_int(arg, value(), 1, 1000);
            have_grid = true;
        } else if (arg == "--folds") {
            folds = parse_int(arg, value(), 0, 1000);
            if (folds == 1)
                usage_error("--folds: 1 fold leaves nothing to train on; give 0 (none) or at least 2");
        } else if (arg == "--seed") {
            seed = static_cast<uint64_t>(parse_int(arg, value(), 0, INT64_MAX));
        } else if (arg == "--choose") {
            choose = value();
            if (choose != "reml" && choose != "cv")
                usage_error("--choose: '" + choose + "' is not reml or cv");
        } else if (arg == "--threads") {
            threads = parse_int(arg, value(), 0, 4096);
        } else if (arg == "--memory") {
            memory = parse_int(arg, value(), 1, int64_t(1) << 44);
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            usage_error("unknown argument " + arg);
        }
    }
    if (bfile.empty())
        usage_error("--bfile PREFIX is required");
    if (out.empty())
        usage_error("--out PREFIX is required");
    if (!betas.empty() && have_grid)
        usage_error("give --beta LIST or --grid COUNT, not both");
    if (choose == "cv" && folds == 0)
        usage_error("--choose cv needs --folds of at least 2");
    int kernel;
    if (kernel_name == "hypercube")
        kernel = TESQA_MATRIX_HYPERCUBE;
    else if (kernel_name == "snpgrid" || kernel_name == "grid")
        kernel = TESQA_MATRIX_SNPGRID;
    else if (kernel_name == "snphamming" || kernel_name == "hamming")
        kernel = TESQA_MATRIX_SNPHAMMING;
    else
        usage_error("--kernel: '" + kernel_name + "' is not hypercube, snpgrid or snphamming");

    const cli::Budget budget = cli::memory_budget(memory);
    cli::Sources sources;
    // These three must be opened first and in this order: read_bfile and fam_phenotypes below find
    // them as files()[0], [1] and [2].
    for (const char *ext : {".fam", ".bim", ".bed"})
        sources.open(bfile + ext);
    cli::ReadOptions options;
    cli::Selection &sel = options.select;
    for (auto f : {std::make_pair(&keep, &sel.keep), std::make_pair(&remove, &sel.remove),
                   std::make_pair(&extract, &sel.extract), std::make_pair(&exclude, &sel.exclude)})
        if (!f.first->empty())
            *f.second = &sources.open(*f.first);
    const cli::InputFile *pheno_file = pheno.empty() ? nullptr : &sources.open(pheno);
    const cli::InputFile *covar_file = covar.empty() ? nullptr : &sources.open(covar);
    cli::Output table(out + ".select.tsv");
    std::unique_ptr<cli::Output> predictions;
    std::vector<cli::Output *> outputs{&table};
    if (!predict.empty()) {
        predictions.reset(new cli::Output(predict));
        outputs.push_back(predictions.get());
    }
    // The outputs are checked against every opened input before any is created, and all are
    // created before the long computation, so an unusable path is reported at the start and not
    // after hours of fitting.
    cli::check_outputs(sources, outputs);
    for (cli::Output *o : outputs)
        o->create();

    const int workers = tesqa_matrix::resolve_threads(static_cast<int>(threads));
    // The weak symbol is null when the LAPACK linked in does not define it, hence the test before
    // the call. With --threads 0 the library keeps its own setting.
    if (threads && openblas_set_num_threads)
        openblas_set_num_threads(workers);
    const int classes = TESQA_MATRIX_CLASSES(kernel);
    options.missing = cli::Missing::impute;
    // Bytes for each ordered pair of individuals: a 4-byte count per class and one 8-byte kernel
    // value. With 3 classes that is 20 bytes, or 2 GB for 10,000 individuals.
    options.entry_bytes = 4.0 * classes + 8; /* the counts and one matrix of everyone */
    cli::Input in;
    cli::read_bfile(*sources.files()[0], *sources.files()[1], *sources.files()[2], options, workers, budget,
                    cli::Plan{}, in);
    if (!quiet)
        for (const std::string &w : in.warnings)
            fprintf(stderr, "tesqa-select: warning: %s\n", cli::escape(w).c_str());
    const int64_t N = in.g.individuals;
    std::unordered_map<std::string, int64_t> index;
    for (int64_t i = 0; i < N; ++i)
        index.emplace(in.ids[static_cast<size_t>(i)], i);

    std::vector<double> y;
    if (pheno_file) {
        const Table t = read_table(*pheno_file, budget, index, N, 1);
        y = t.values;
        if (t.unmatched && !quiet)
            fprintf(stderr, "tesqa-select: %s: %lld lines name no individual of %s.fam (ignored)\n",
                    cli::escape(pheno).c_str(), static_cast<long long>(t.unmatched), cli::escape(bfile).c_str());
    } else {
        y = fam_phenotypes(*sources.files()[0], budget, index, N);
    }
    Table cov;
    if (covar_file)
        cov = read_table(*covar_file, budget, index, N, 0);
    // Without --covar the table is the default one and q is 0, which makes the loops over
    // covariates empty; the library calls then get a null pointer in place of the covariates.
    const int64_t q = cov.columns;
    /* Who is fitted (a phenotype and every covariate) and who can be
     * predicted (every covariate). */
    std::vector<uint8_t> complete(static_cast<size_t>(N), 1), fitted(static_cast<size_t>(N), 0);
    // The positions in the fileset of the fitted individuals, in ascending order. The matrices and
    // vectors of size T are indexed by place in this list, and those of size N by place in the
    // fileset.
    std::vector<int64_t> train;
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t c = 0; c < q; ++c)
            if (std::isnan(cov.values[static_cast<size_t>(i * q + c)]))
                complete[static_cast<size_t>(i)] = 0;
        if (complete[static_cast<size_t>(i)] && !std::isnan(y[static_cast<size_t>(i)])) {
            fitted[static_cast<size_t>(i)] = 1;
            train.push_back(i);
        }
    }
    const int64_t T = static_cast<int64_t>(train.size());
    const std::string source = pheno_file ? pheno : bfile + ".fam";
    if (T == 0)
        throw cli::Failure(source + ": no individual has a phenotype" +
                           (q ? std::string(" and every covariate") : std::string()) + " (all -9 or NA?)");
    // The q covariates and the intercept use up q + 1 degrees of freedom, and at least two must
    // remain. With 2 covariates, 5 individuals are the fewest accepted.
    if (T < q + 3)
        throw cli::Failure(source + ": " + std::to_string(T) + " phenotyped individuals, fewer than the " +
                           std::to_string(q + 3) + " that " + std::to_string(q) +
                           " covariates, the intercept and a variance need");
    if (T > TESQA_SELECT_MAX_INDIVIDUALS)
        throw cli::Failure(source + ": " + std::to_string(T) + " phenotyped individuals, more than the " +
                           std::to_string(TESQA_SELECT_MAX_INDIVIDUALS) + " one decomposition can take");
    if (folds > T)
        throw cli::Failure("--folds " + std::to_string(folds) + " is more than the " + std::to_string(T) +
                           " phenotyped individuals");
    std::vector<double> yT(static_cast<size_t>(T)), cT(static_cast<size_t>(T * q));
    for (int64_t t = 0; t < T; ++t) {
        yT[static_cast<size_t>(t)] = y[static_cast<size_t>(train[static_cast<size_t>(t)])];
        for (int64_t c = 0; c < q; ++c)
            cT[static_cast<size_t>(t * q + c)] = cov.values[static_cast<size_t>(train[static_cast<size_t>(t)] * q + c)];
    }

    /* Memory: the counts of every pair, one matrix of all individuals, the
     * fitted individuals' one and the fit's own workspace. */
    uint64_t workspace = 0;
    tesqa_select_workspace(T, q, &workspace);
    // Computed in long double because the products could overflow 64-bit integers for a large N.
    // With 1,000 individuals, 800 of them fitted, and 3 classes it is 20 MB plus 5.12 MB plus the
    // workspace.
    const long double need = static_cast<long double>(N) * N * (4.0L * classes + 8) +
                             static_cast<long double>(T) * T * 8 + workspace;
    // Converting a value beyond the range of uint64_t is undefined, so anything above 1.8e19, just
    // under 2^64, is replaced by the largest value.
    const uint64_t held = need > 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(need);
    cli::check_memory(budget, held, bfile + ": " + std::to_string(N) + " individuals, " + std::to_string(T) +
                                        " fitted");
    /* One count pass over the imputed genotypes gives every beta's matrix. */
    std::vector<uint32_t> counts(static_cast<size_t>(N * N * classes));
    tesqa_matrix::Targets targets;
    targets.counts = counts.data();
    targets.counts_stride = N * classes;
    tesqa_matrix::compute(in.g, kernel, tesqa_matrix::Block{0, N, 0, N, nullptr, N}, targets, workers);
    // Everything from here on works from the counts, so the genotypes are released before the
    // matrices are allocated.
    in.g = tesqa_matrix::Genotypes();

    if (betas.empty()) {
        // Takes every so-many-th pair of the fitted individuals, the step rounded up to stay
        // within the limit. For T = 1,000 there are 499,500 pairs, the step is 2, and 249,750
        // pairs are used.
        const int64_t pairs = T * (T - 1) / 2, every = std::max<int64_t>(1, (pairs + kRangePairs - 1) / kRangePairs);
        std::vector<uint32_t> some;
        int64_t k = 0;
        for (int64_t a = 1; a < T; ++a)
            for (int64_t b = 0; b < a; ++b, ++k)
                if (k % every == 0) {
                    const uint32_t *c = counts.data() + (train[static_cast<size_t>(a)] * N + train[static_cast<size_t>(b)]) * classes;
                    some.insert(some.end(), c, c + classes);
                }
        double lo = 0, hi = 0;
        const int status = tesqa_select_beta_range(kernel, some.data(), static_cast<int64_t>(some.size()) / classes,
                                                   0, 0, &lo, &hi);
        check_status(status, bfile + ": the default range of beta (give --beta)");
        // tesqa_select_beta_grid writes through the pointer, so the vector must have its full
        // length beforehand.
        betas.resize(static_cast<size_t>(grid));
        check_status(tesqa_select_beta_grid(lo, hi, static_cast<int>(grid), betas.data()), "--grid");
        if (!quiet)
            fprintf(stderr, "tesqa-select: %lld betas from %.6g to %.6g, where the median off-diagonal value runs "
                            "from 0.01 to 0.99\n",
                    static_cast<long long>(grid), lo, hi);
    }

    std::vector<double> K(static_cast<size_t>(N * N)), KT(static_cast<size_t>(T * T));
    // Overwrites K for everyone and KT for the fitted individuals, so both hold only the beta of
    // the latest call. Each parallel step writes its own row of K, and KT is gathered after all
    // rows are done. With train = {0, 2, 5}, row 1, column 2 of KT is row 2, column 5 of K.
    auto matrices = [&](double beta) {
        tesqa_matrix::parallel_for(N, workers, [&](int64_t i, int) {
            tesqa_matrix_values(kernel, beta, counts.data() + i * N * classes, N, K.data() + i * N);
        });
        for (int64_t a = 0; a < T; ++a)
            for (int64_t b = 0; b < T; ++b)
                KT[static_cast<size_t>(a * T + b)] = K[static_cast<size_t>(train[static_cast<size_t>(a)] * N + train[static_cast<size_t>(b)])];
    };
    std::vector<Row> rows;
    for (size_t k = 0; k < betas.size(); ++k) {
        Row r;
        r.beta = betas[k];
        matrices(r.beta);
        r.fit_status = tesqa_select_fit(KT.data(), T, yT.data(), q ? cT.data() : nullptr, q, &r.fit, nullptr);
        /* The covariates' faults are named by their file. */
        if (about_the_data(r.fit_status) || r.fit_status == TESQA_SELECT_ENOMEM)
            check_status(r.fit_status, r.fit_status == TESQA_SELECT_ESINGULAR && !covar.empty() ? covar : source);
        // A failed cross-validation, unless for lack of memory, is only recorded: the row keeps
        // its REML estimates and can still be chosen under --choose reml. Each beta gets the same
        // seed and number of folds, so their scores can be compared.
        if (r.fit_status == TESQA_SELECT_OK && folds) {
            r.cv_status = tesqa_select_cv(KT.data(), T, yT.data(), q ? cT.data() : nullptr, q,
                                          static_cast<int>(folds), seed, &r.cv, nullptr);
            if (r.cv_status == TESQA_SELECT_ENOMEM)
                throw std::bad_alloc();
        }
        if (!quiet)
            fprintf(stderr, "tesqa-select: beta %.6g (%zu of %zu): loglik %.6g, pve %.3g, cv correlation %.3g%s%s\n",
                    r.beta, k + 1, betas.size(), r.fit_status ? NAN : r.fit.loglik, r.fit_status ? NAN : r.fit.pve,
                    r.fit_status || r.cv_status || !folds ? NAN : r.cv.correlation, r.fit_status ? ": " : "",
                    r.fit_status ? tesqa_select_strerror(r.fit_status) : "");
        rows.push_back(r);
    }

    /* The choice, and how far the likelihood moves over the grid. */
    int chosen = -1;
    // The extremes cover every successful fit, also when the choice is by cross-validation.
    // Log-likelihoods of -100, -98.5 and -103 give drops of 1.5, 0 and 4.5 in the table and a span
    // of 4.5.
    double top = -INFINITY, bottom = INFINITY;
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row &r = rows[k];
        if (r.fit_status)
            continue;
        top = std::max(top, r.fit.loglik);
        bottom = std::min(bottom, r.fit.loglik);
        // NaN stands for a row that has no score and keeps it out of the choice. The comparison
        // below is strict, so of two equal scores the earlier beta wins.
        const double score = choose == "reml" ? r.fit.loglik : r.cv_status ? NAN : r.cv.correlation;
        if (!std::isnan(score) &&
            (chosen < 0 || score > (choose == "reml" ? rows[static_cast<size_t>(chosen)].fit.loglik
                                                     : rows[static_cast<size_t>(chosen)].cv.correlation)))
            chosen = static_cast<int>(k);
    }
    // Under --choose cv this also happens when fits succeeded but none of them has a usable
    // correlation.
    if (chosen < 0)
        throw cli::Failure("no beta of the grid gives a fit" + std::string(choose == "cv" ? " with a cross-validated correlation" : "") +
                           "; see the messages above (the betas are outside the useful range for these data?)");
    rows[static_cast<size_t>(chosen)].chosen = true;

    std::string text = "beta\tloglik\tloglik_drop\tsigma_g2\tsigma_e2\tdelta\tpve\tpve_se\tcv_cor\tcv_mse\tchosen\tnote\n";
    for (const Row &r : rows) {
        // The test on folds is needed because cv_status is OK when no cross-validation was asked
        // for; without it the zeros of an unused result would be printed as estimates.
        const bool ok = r.fit_status == TESQA_SELECT_OK, cv_ok = ok && folds && r.cv_status == TESQA_SELECT_OK;
        const double na = NAN;
        text += number(r.beta, true) + "\t" + number(ok ? r.fit.loglik : na) + "\t" + number(ok ? top - r.fit.loglik : na) +
                "\t" + number(ok ? r.fit.sigma_g2 : na) + "\t" + number(ok ? r.fit.sigma_e2 : na) + "\t" +
                number(ok ? r.fit.delta : na) + "\t" + number(ok ? r.fit.pve : na) + "\t" +
                number(ok ? r.fit.pve_se : na) + "\t" + number(cv_ok ? r.cv.correlation : na) + "\t" +
                number(cv_ok ? r.cv.mse : na) + "\t" + (r.chosen ? "1" : "0") + "\t" + note(r, folds != 0) + "\n";
    }
    table.write(text.data(), text.size());
    table.finish();

    const Row &best = rows[static_cast<size_t>(chosen)];
    if (!quiet)
        fprintf(stderr,
                "tesqa-select: chosen beta %.6g (%s); the REML log-likelihood spans %.3g over the grid%s\n",
                best.beta, choose == "reml" ? "largest REML log-likelihood" : "largest cross-validated correlation",
                top - bottom,
                top - bottom < 2 ? ": less than 2, so these data hardly tell the betas apart" : "");

    if (predictions) {
        // After the loop K belongs to the last beta of the list, so it is made again for the
        // chosen one.
        matrices(best.beta);
        // Covariates start at 0 and are copied only for individuals who have all of them, so no
        // NaN reaches the solver. The zeros are placeholders, and the predictions that rest on
        // them are printed as NA below.
        std::vector<double> covariates(static_cast<size_t>(N * q), 0.0), yy(y), pred(static_cast<size_t>(N));
        for (int64_t i = 0; i < N; ++i) {
            // Covers those without a phenotype and those with one but a missing covariate. The
            // fitted flags tell the solver who counts, and the 0 merely replaces a possible NaN.
            if (!fitted[static_cast<size_t>(i)])
                yy[static_cast<size_t>(i)] = 0;
            if (complete[static_cast<size_t>(i)])
                for (int64_t c = 0; c < q; ++c)
                    covariates[static_cast<size_t>(i * q + c)] = cov.values[static_cast<size_t>(i * q + c)];
        }
        check_status(tesqa_select_predict(K.data(), N, yy.data(), fitted.data(), q ? covariates.data() : nullptr, q,
                                          pred.data(), nullptr, nullptr),
                     "prediction at beta " + number(best.beta));
        std::string lines = "FID\tIID\tprediction\n";
        // One line for each individual in the fileset's order, the fitted ones included. The
        // stored ID already holds FID and IID with a tab between them, which fills the first two
        // columns.
        for (int64_t i = 0; i < N; ++i)
            lines += in.ids[static_cast<size_t>(i)] + "\t" +
                     number(complete[static_cast<size_t>(i)] ? pred[static_cast<size_t>(i)] : NAN, true) + "\n";
        predictions->write(lines.data(), lines.size());
        predictions->finish();
    }
    // The table has been complete since before the prediction, but it is published only here,
    // together with the predictions, so that the two files always come from the same run.
    cli::publish(outputs);
    return 0;
}

} // namespace

// run does not catch the cli::Failure and std::bad_alloc it can throw; they are left to
// program_main.
int main(int argc, char **argv) { return cli::program_main("tesqa-select", run, argc, argv); }
