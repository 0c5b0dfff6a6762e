/* tesqa-select: the REML fit and the cross-validated prediction of a trait
 * at each beta of a grid, from one count pass over a PLINK 1 fileset, and
 * the BLUP of every individual at the chosen beta.  A program of its own,
 * not a mode of tesqa-matrix, because it needs LAPACK and tesqa-matrix
 * runs without it.  The options go into one request of the select library
 * (tesqa_select_run), which does the rest. */
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program.h"
#include "tesqa_files.h"
#include "tesqa_select.h"

namespace {

// Turns a command line into one or several fit requests and hands them to the select library.
// Options::parse reads the arguments one by one, check then compares the options with each other,
// and run branches on where the kernel comes from. A precomputed kernel goes to the library as a
// path, without a fileset; genotypes are opened as a fileset first, and traits_of decides whether
// one request is enough or each trait needs its own. The requests borrow pointers from the Options
// and from locals of run, so these must stay in place until the library call returns.
const char kUsage[] =
    "usage: tesqa-select --bfile PREFIX --out PREFIX [--pheno FILE] [--covar FILE]\n"
    "                    [--mpheno N[,N...] | --pheno-name NAME[,NAME...] | --all-pheno]\n"
    "                    [--keep FILE] [--remove FILE] [--extract FILE] [--exclude FILE]\n"
    "                    [--kernel hypercube|snpgrid|snphamming] [--beta LIST | --grid COUNT]\n"
    "                    [--extend COUNT] [--folds K] [--seed S] [--choose reml|cv]\n"
    "                    [--predict FILE] [--save-model FILE] [--normalize]\n"
    "                    [--rank M | --landmarks FILE]\n"
    "                    [--precision double|single] [--threads T] [--memory MIB] [--quiet]\n"
    "       tesqa-select (--grm PREFIX | --rel-bin PREFIX | --kernel-file FILE) --pheno FILE\n"
    "                    --out PREFIX [--covar FILE] [--folds K] [--seed S] [--predict FILE]\n"
    "                    [--normalize] [--threads T] [--memory MIB] [--quiet]\n"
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
    "  --mpheno N       the trait is the N-th value of each --pheno line (PLINK's)\n"
    "  --mpheno N,M..., --pheno-name A,B..., --all-pheno  several traits in one\n"
    "                   run, each with its own PREFIX.TRAIT.select.tsv (TRAIT: the\n"
    "                   header's name, else P and the column; --predict FILE and\n"
    "                   --save-model FILE get .TRAIT before their extension)\n"
    "  --pheno-name NAME  the value named NAME in the --pheno header line\n"
    "                   (FID IID NAME1 NAME2 ...)\n"
    "  --covar FILE     FID IID c1 c2 ... (PLINK); -9 or NA: missing, which leaves\n"
    "                   the individual out of the fit and its prediction NA\n"
    "  --keep FILE      only the individuals listed (FID IID per line); --remove\n"
    "                   FILE: all but those.  --extract FILE: only the SNPs listed\n"
    "                   (the .bim's second column); --exclude FILE: all but those\n"
    "  --kernel K       default snpgrid (or grid, hamming)\n"
    "  --beta LIST      comma-separated betas; default: --grid COUNT (12) betas\n"
    "                   log-spaced where the off-diagonal median of the kernel runs\n"
    "                   from 0.01 to 0.99 for these genotypes\n"
    "  --folds K        cross-validation folds (default 5; 0: none)\n"
    "  --seed S         seed of the folds (default 1)\n"
    "  --choose C       reml: the largest REML log-likelihood (default);\n"
    "                   cv: the largest cross-validated correlation\n"
    "  --extend COUNT   betas the default grid may gain past the end where the best\n"
    "                   one lies (default 12; 0: none)\n"
    "  --predict FILE   FID IID prediction for every individual at the chosen beta\n"
    "  --save-model FILE  the fitted model at the chosen beta, for tesqa-predict\n"
    "  --rank M         a low-rank (Nystrom) fit on M landmarks drawn from the fitted\n"
    "                   individuals by --seed: O(N M^2) time, O(N M) memory, any N\n"
    "  --landmarks FILE the low-rank fit's landmarks: one ID a line, or FID IID\n"
    "  --normalize      scale each kernel to a mean diagonal of 1 (as GCTA's GRM), so\n"
    "                   that sigma_g2 reads on that scale\n"
    "  --grm PREFIX     a precomputed kernel in place of the genotypes: GCTA's\n"
    "                   PREFIX.grm.bin; --rel-bin PREFIX: PLINK 2's PREFIX.rel.bin;\n"
    "                   --kernel-file FILE: any matrix file tesqa-matrix writes (.npy,\n"
    "                   .tsv, text); its IDs are the individuals --pheno names\n"
    "  --precision P    double (default) or single: the decomposition in single\n"
    "                   precision, about half the memory, some digits fewer\n"
    "  --threads T      threads (default 0: all cores), for OpenBLAS's LAPACK too\n"
    "  --memory MIB     refuse up front a run that needs more\n"
    "  --quiet          no line per beta on stderr\n"
    "\n"
    "Outputs are replaced atomically and together (docs/files.md); see docs/select.md.\n";

struct Options {
    std::string bfile, out, pheno, covar, predict, kernel = "snpgrid", choose = "reml";
    std::string save_model, grm, rel_bin, kernel_file, pheno_name, precision = "double";
    // Columns count from 1, so 0 means that no column was chosen. With a list this holds its first
    // entry, which serves the run of a single trait; a run of several sets the column of each
    // request from its Trait.
    int64_t mpheno = 0;
    std::vector<int64_t> mphenos;  /* --mpheno's list */
    bool all_pheno = false;
    int64_t extend = 12;
    // have_kernel, like have_grid below, records that the option was typed. The value cannot tell:
    // kernel and grid start at usable defaults, and --grid 12 looks the same as no --grid.
    bool normalize = false, have_kernel = false;
    std::string keep, remove, extract, exclude, landmarks;
    int64_t rank = 0;
    std::vector<double> betas;
    int64_t grid = 12, folds = 5, threads = 0, memory = 0;
    uint64_t seed = 1;
    bool quiet = false, have_grid = false;

    void parse(int argc, char **argv);
};

// Stores values and checks each numeric one against its own range; conflicts between options are
// left to check and traits_of, since they can be judged only when the whole line has been read.
void Options::parse(int argc, char **argv)
{
    for (program::Arguments a(argc, argv, 1); a.next();) {
        const std::string &arg = a.arg();
        a.help(kUsage);
        if (a.text({{"--bfile", &bfile}, {"--out", &out}, {"--pheno", &pheno}, {"--covar", &covar}, {"--keep", &keep},
                    {"--remove", &remove}, {"--extract", &extract}, {"--exclude", &exclude}, {"--kernel", &kernel},
                    {"--predict", &predict}, {"--choose", &choose}, {"--save-model", &save_model},
                    {"--grm", &grm}, {"--rel-bin", &rel_bin}, {"--kernel-file", &kernel_file},
                    {"--pheno-name", &pheno_name}, {"--precision", &precision}, {"--landmarks", &landmarks}})) {
            // The table handles many options in one branch, so the name is looked at again to
            // notice --kernel. The or keeps the flag set when other text options follow.
            have_kernel = have_kernel || arg == "--kernel";
        } else if (arg == "--mpheno") {
            const std::string list = a.value();
            // A repeated --mpheno replaces the earlier list instead of adding to it.
            mphenos.clear();
            // Splits at commas. For "3,5" the first pass takes 3 and moves to position 2, the
            // second finds no further comma, takes 5 up to the end and moves to 4, past the size
            // of 3. Because the test is <=, a trailing comma yields one more, empty, piece that
            // goes to the integer check instead of being dropped, and the list has at least one
            // entry afterwards.
            for (size_t at = 0; at <= list.size();) {
                const size_t end = std::min(list.find(',', at), list.size());
                mphenos.push_back(program::integer(arg, list.substr(at, end - at).c_str(), 1, 1 << 20));
                at = end + 1;
            }
            mpheno = mphenos[0];
        } else if (arg == "--all-pheno") {
            all_pheno = true;
        } else if (arg == "--rank") {
            rank = program::integer(arg, a.value(), 1, TESQA_SELECT_MAX_INDIVIDUALS);
        } else if (arg == "--extend") {
            extend = program::integer(arg, a.value(), 0, 1000);
        } else if (arg == "--normalize") {
            normalize = true;
        } else if (arg == "--beta") {
            betas = program::betas(arg, a.value());
        } else if (arg == "--grid") {
            grid = program::integer(arg, a.value(), 1, 1000);
            have_grid = true;
        } else if (arg == "--folds") {
            folds = program::integer(arg, a.value(), 0, 1000);
        } else if (arg == "--seed") {
            // The range stops at INT64_MAX and starts at 0, so the cast to unsigned keeps the
            // value.
            seed = static_cast<uint64_t>(program::integer(arg, a.value(), 0, INT64_MAX));
        } else if (arg == "--threads") {
            threads = program::integer(arg, a.value(), 0, 4096);
        } else if (arg == "--memory") {
            memory = program::integer(arg, a.value(), 1, int64_t(1) << 44);
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            program::usage_error("unknown argument " + arg);
        }
    }
}

/* What the options alone decide beyond the library's own checks, before
 * any file is opened. */
void check(const Options &o)
{
    // Adds up three booleans, so it is the number of precomputed kernel sources. Once more than
    // one has been refused, the tests below can read it as a plain yes or no.
    const int given = !o.grm.empty() + !o.rel_bin.empty() + !o.kernel_file.empty();
    if (given > 1)
        program::usage_error("give one of --grm, --rel-bin and --kernel-file");
    if (given && !o.bfile.empty())
        program::usage_error("give --bfile or a precomputed kernel (--grm, --rel-bin, --kernel-file), not both");
    // These four are handed over in the fileset options, and a run on a kernel file opens no
    // fileset, so they would have no effect there.
    if (given && (!o.keep.empty() || !o.remove.empty() || !o.extract.empty() || !o.exclude.empty()))
        program::usage_error("--keep, --remove, --extract and --exclude choose from a fileset, not from a kernel file");
    if (given && o.have_kernel)
        program::usage_error("--kernel: a precomputed kernel is what it is");
    if (!given && o.bfile.empty())
        program::usage_error("--bfile PREFIX is required");
    if (o.out.empty())
        program::usage_error("--out PREFIX is required");
    // The grid always has a count, 12 by default, so the conflict is judged by have_grid and not
    // by the count.
    if (!o.betas.empty() && o.have_grid)
        program::usage_error("give --beta LIST or --grid COUNT, not both");
    if (o.choose != "reml" && o.choose != "cv")
        program::usage_error("--choose: '" + o.choose + "' is not reml or cv");
    if (o.precision != "double" && o.precision != "single")
        program::usage_error("--precision: '" + o.precision + "' is not double or single");
    // Called for its check of the name alone, so that a bad one is reported before any file is
    // opened; request_of converts the name again for the value.
    program::kernel("--kernel", o.kernel);
}

/* The path of a precomputed kernel's file, and its format. */
std::pair<std::string, int> kernel_file(const Options &o)
{
    if (!o.grm.empty())
        return {o.grm + ".grm.bin", TESQA_FORMAT_GRM};
    if (!o.rel_bin.empty())
        return {o.rel_bin + ".rel.bin", TESQA_FORMAT_REL_BIN};
    return {o.kernel_file, -1};
}

/* The request of these options on an open fileset (or none, for a kernel file). */
tesqa_select_request request_of(const Options &o, tesqa_fileset *fs, program::Messages &messages)
{
    tesqa_select_request r;
    tesqa_select_request_init(&r);
    r.fileset = fs;
    // Maps an option that was not given, an empty string, to a null pointer. It takes a reference
    // so that the pointer refers to the member of o and stays good after the lambda returns.
    auto path = [](const std::string &p) { return p.empty() ? nullptr : p.c_str(); };
    r.pheno = path(o.pheno);
    r.covar = path(o.covar);
    r.kernel = program::kernel("--kernel", o.kernel);
    // Without --beta the pointer is null and the count 0, and the grid count set below is what
    // remains to describe the betas.
    r.betas = o.betas.empty() ? nullptr : o.betas.data();
    r.nbetas = static_cast<int>(o.betas.size());
    r.grid = static_cast<int>(o.grid);
    r.folds = static_cast<int>(o.folds);
    r.seed = o.seed;
    r.choose = o.choose == "cv" ? TESQA_SELECT_CHOOSE_CV : TESQA_SELECT_CHOOSE_REML;
    r.precision = o.precision == "single" ? TESQA_SELECT_SINGLE : TESQA_SELECT_DOUBLE;
    r.out = o.out.c_str();
    r.predict = path(o.predict);
    // Converts MiB to bytes, so 2048 becomes 2147483648; without --memory it stays 0.
    r.memory = static_cast<uint64_t>(o.memory) << 20;
    r.threads = static_cast<int>(o.threads);
    r.message = program::Messages::print;
    r.message_context = &messages;
    r.save_model = path(o.save_model);
    r.extend = static_cast<int>(o.extend);
    r.normalize = o.normalize;
    r.pheno_column = static_cast<int>(o.mpheno);
    r.pheno_name = path(o.pheno_name);
    r.rank = o.rank;
    r.landmarks = path(o.landmarks);
    return r;
}

/* One trait of a run of several: its column or name, and the name its
 * outputs take. */
struct Trait {
    // A trait is picked either by column or by name: the column is 0 when name is set, and name is
    // empty when the column is used. The label is filled in both cases, since the output paths are
    // built from it.
    int64_t column = 0;
    std::string name, label;
};

/* PATH with .TRAIT before its extension (after the last dot of its last
 * component), or at its end. */
std::string with_trait(const std::string &path, const std::string &trait)
{
    const size_t slash = path.find_last_of('/'), dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
        (slash != std::string::npos && dot == slash + 1))
        return path + "." + trait;
    return path.substr(0, dot) + "." + trait + path.substr(dot);
}

/* The traits of --mpheno N,M..., --pheno-name A,B... and --all-pheno;
 * none for one trait, which keeps a one-trait run's names. */
std::vector<Trait> traits_of(const Options &o, tesqa_fileset *fs)
{
    std::vector<std::string> names;
    // The emptiness test keeps a missing --pheno-name from counting as one empty name. Within a
    // given list, "A,,B" does yield an empty middle piece, which is refused further down.
    for (size_t at = 0; !o.pheno_name.empty() && at <= o.pheno_name.size();) {
        const size_t end = std::min(o.pheno_name.find(',', at), o.pheno_name.size());
        names.push_back(o.pheno_name.substr(at, end - at));
        at = end + 1;
    }
    // One column or one name needs no list, because request_of has already put either into the
    // shared request.
    if (!o.all_pheno && o.mphenos.size() <= 1 && names.size() <= 1)
        return {};
    if (o.pheno.empty())
        program::usage_error("--mpheno, --pheno-name and --all-pheno choose columns of a --pheno file");
    // Each term is 0 or 1, whatever the length of the list, so the sum counts the options used and
    // not the traits.
    if (o.all_pheno + (o.mphenos.size() > 0) + (names.size() > 0) > 1)
        program::usage_error("give one of --mpheno, --pheno-name and --all-pheno");
    std::vector<Trait> traits;
    for (const std::string &name : names) {
        if (name.empty())
            program::usage_error("--pheno-name: an empty name in '" + o.pheno_name + "'");
        // Column 0 leaves the choice to the name, which also serves as the label.
        traits.push_back(Trait{0, name, name});
    }
    // Names need no look at the header here, so the table is not read for them.
    if (!names.empty())
        return traits;
    /* The header's names, when there is one, name the outputs. */
    tesqa_error error;
    // The vector starts zeroed, so the text read from it below is an empty string if nothing is
    // written into it.
    std::vector<char> text(1 << 16);
    int64_t count = 0;
    program::check(tesqa_table_names(o.pheno.c_str(), text.data(), text.size(), &count, &error), error);
    std::vector<std::string> header;
    const std::string all(text.data());
    // The names are separated by tabs. The test on count matters because splitting an empty text
    // would still give one empty name, and a file without a header must leave the list empty.
    for (size_t at = 0; count > 0 && at <= all.size();) {
        const size_t end = std::min(all.find('\t', at), all.size());
        header.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    // With --all-pheno this starts empty, as the two options together were refused above, so the
    // loop below adds each column once.
    std::vector<int64_t> columns = o.mphenos;
    if (o.all_pheno) {
        int64_t width = count, unmatched = 0;
        // The header gives the width when there is one. Without it the table itself is asked for
        // its width, with a null pointer where the values would go.
        if (count == 0)
            program::check(tesqa_fileset_table(fs, o.pheno.c_str(), 0, nullptr, &width, &unmatched, &error), error);
        for (int64_t c = 1; c <= width; ++c)
            columns.push_back(c);
    }
    for (const int64_t c : columns) {
        // The same column twice would give two traits the same label, and so the same output
        // paths. For --mpheno 2,3,2 the count for column 2 is 2 and the run is refused.
        if (std::count(columns.begin(), columns.end(), c) > 1)
            program::usage_error("--mpheno: column " + std::to_string(c) + " is given twice");
        // Columns count from 1 and the header vector from 0, hence the c - 1. The size is tested
        // first so that a column past the header is not looked up: with three names, column 5 is
        // unnamed and gets the label P5, as does any column whose header name is empty, under its
        // own number.
        const bool named = c <= static_cast<int64_t>(header.size()) && !header[static_cast<size_t>(c - 1)].empty();
        const std::string name = named ? header[static_cast<size_t>(c - 1)] : "P" + std::to_string(c);
        /* By its name where that is the header's alone, so that the run's
         * messages name it. */
        if (named && std::count(header.begin(), header.end(), name) == 1)
            traits.push_back(Trait{0, name, name});
        else
            traits.push_back(Trait{c, "", name});
    }
    return traits;
}

// The options are checked before anything is opened. A run on a kernel file finishes in its own
// branch; the rest opens the fileset, makes one library call for one or several traits, closes the
// fileset and only then reports the status.
int run(int argc, char **argv)
{
    Options o;
    o.parse(argc, argv);
    check(o);
    program::Messages messages;
    messages.quiet = o.quiet;
    tesqa_error error;
    if (o.bfile.empty()) {
        // Kept in a named local because the request points to its path, which has to last until
        // tesqa_select_run returns.
        const std::pair<std::string, int> file = kernel_file(o);
        tesqa_select_request r = request_of(o, nullptr, messages);
        r.kernel_path = file.first.c_str();
        r.kernel_format = file.second;
        program::check(tesqa_select_run(&r, nullptr, &error), error);
        return 0;
    }
    tesqa_fileset_options fo;
    tesqa_fileset_options_init(&fo);
    auto path = [](const std::string &p) { return p.empty() ? nullptr : p.c_str(); };
    fo.keep = path(o.keep);
    fo.remove = path(o.remove);
    fo.extract = path(o.extract);
    fo.exclude = path(o.exclude);
    fo.memory = static_cast<uint64_t>(o.memory) << 20;
    fo.threads = static_cast<int>(o.threads);
    fo.message = program::Messages::print;
    fo.message_context = &messages;
    /* Read by the run, once it has created its outputs. */
    fo.defer = 1;
    tesqa_fileset *fs = nullptr;
    program::check(tesqa_fileset_open(&fs, o.bfile.c_str(), nullptr, &fo, &error), error);
    // Asked only after the fileset is open, since counting the columns of a table without a header
    // goes through it.
    const std::vector<Trait> traits = o.bfile.empty() ? std::vector<Trait>() : traits_of(o, fs);
    const tesqa_select_request r = request_of(o, fs, messages);
    int status;
    if (traits.empty()) {
        status = tesqa_select_run(&r, nullptr, &error);
    } else {
        /* One request a trait, its outputs named after it. */
        std::vector<tesqa_select_request> requests(traits.size(), r);
        std::vector<std::string> paths;
        // The requests keep c_str() pointers into this vector, so it must not reallocate while it
        // fills: moving a short string can move its characters and leave earlier pointers
        // dangling. A trait adds at most three paths (out, predict, save_model), so 4 traits need
        // room for 12. Another path per trait would have to raise the factor.
        paths.reserve(3 * traits.size());
        for (size_t k = 0; k < traits.size(); ++k) {
            tesqa_select_request &t = requests[k];
            // Both fields are set for each trait, null name included, so that nothing of the
            // column or the name list in the shared request is carried over.
            t.pheno_column = static_cast<int>(traits[k].column);
            t.pheno_name = traits[k].name.empty() ? nullptr : traits[k].name.c_str();
            // The output is a prefix and not a file name, so the label is simply appended: "res"
            // with P3 gives "res.P3", even where the prefix has a dot in it.
            paths.push_back(o.out + "." + traits[k].label);
            t.out = paths.back().c_str();
            if (!o.predict.empty()) {
                paths.push_back(with_trait(o.predict, traits[k].label));
                t.predict = paths.back().c_str();
            }
            if (!o.save_model.empty()) {
                paths.push_back(with_trait(o.save_model, traits[k].label));
                t.save_model = paths.back().c_str();
            }
        }
        // All traits go in one call, and the paths, the traits and the requests are still in scope
        // while it runs.
        status = tesqa_select_run_traits(requests.data(), static_cast<int>(requests.size()), nullptr, &error);
    }
    /* Closed first: it may still be reading the .bim in a thread of its own. */
    tesqa_fileset_close(fs);
    program::check(status, error);
    return 0;
}

} // namespace

int main(int argc, char **argv) { return program::main("tesqa-select", run, argc, argv); }
