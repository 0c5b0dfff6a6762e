/* tesqa-predict: a model kept by tesqa-select --save-model, applied to
 * individuals genotyped later.  The loci are matched by SNP ID and
 * alleles, and the kernel of the new individuals with the training ones
 * is computed with the training imputation; the options go into one
 * request of the select library (tesqa_model_predict), which does the
 * rest. */
#include <stdio.h>

#include <memory>
#include <string>

#include "program.h"
#include "tesqa_files.h"
#include "tesqa_select.h"

namespace {

// Turns the command line into one prediction call on the library. The options are parsed in full
// before any file is opened, then the model is opened, then the fileset, and both go into a single
// request. The request and the fileset options hold plain pointers to the option strings and to
// the message sink, so those locals of run have to outlive the calls that use them. The counts the
// library returns feed the closing note.
const char kUsage[] =
    "usage: tesqa-predict --model FILE --bfile PREFIX --out FILE [--covar FILE]\n"
    "                     [--keep FILE] [--remove FILE] [--min-matched SHARE]\n"
    "                     [--threads T] [--memory MIB] [--quiet]\n"
    "\n"
    "Predicts every individual of PREFIX.bed/.bim/.fam from a model that\n"
    "tesqa-select --save-model wrote: x' b + K(new, train) w, the kernel at the\n"
    "model's beta with missing calls imputed by the training modes.  Writes FID IID\n"
    "prediction lines to FILE.\n"
    "\n"
    "  --model FILE        the model file (refused, in one line, when damaged or of\n"
    "                      another version)\n"
    "  --bfile PREFIX      the new individuals; loci are matched to the model's by\n"
    "                      SNP ID and alleles: swapped alleles are recoded, loci\n"
    "                      absent or with other alleles are imputed by the training\n"
    "                      modes, and reported\n"
    "  --covar FILE        FID IID c1 c2 ..., when the model has covariates\n"
    "  --keep FILE         only the individuals listed; --remove FILE: all but those\n"
    "  --min-matched SHARE the share of the model's loci that must match (default\n"
    "                      0.9)\n"
    "  --threads T         threads (default 0: all cores)\n"
    "  --memory MIB        the budget: new individuals are predicted as many at a\n"
    "                      time as it has room for\n"
    "  --quiet             no notes on stderr\n"
    "\n"
    "The output is replaced atomically (docs/files.md); see docs/select.md.\n";

struct Options {
    std::string model, bfile, out, covar, keep, remove;
    double min_matched = 0.9;
    int64_t threads = 0, memory = 0;
    bool quiet = false;
};

// Walks the arguments once and fills an Options whose defaults stand for whatever is not given.
// The required options are tested only after the loop, so --help or an unknown argument met on the
// way is dealt with first, and the order of options on the command line does not matter.
Options parse(int argc, char **argv)
{
    Options o;
    for (program::Arguments a(argc, argv, 1); a.next();) {
        const std::string &arg = a.arg();
        a.help(kUsage);
        // The file and prefix options are stored by the table itself, which is why this branch has
        // an empty body; the chain below is for options that need a number or are plain switches.
        if (a.text({{"--model", &o.model}, {"--bfile", &o.bfile}, {"--out", &o.out}, {"--covar", &o.covar},
                    {"--keep", &o.keep}, {"--remove", &o.remove}})) {
        } else if (arg == "--min-matched") {
            const char *text = a.value();
            double v = 0;
            // The range test is written as a negated conjunction so that a NaN, for which both
            // comparisons are false, is refused too. Both ends are accepted: 0 and 1 pass, 1.5
            // does not.
            if (tesqa_parse_number(text, std::string(text).size(), &v) != TESQA_OK || !(v >= 0 && v <= 1))
                program::usage_error("--min-matched: '" + std::string(text) + "' is not a share from 0 to 1");
            o.min_matched = v;
        } else if (arg == "--threads") {
            o.threads = program::integer(arg, a.value(), 0, 4096);
        } else if (arg == "--memory") {
            // The smallest accepted value is 1, so a memory of 0 in Options means that the option
            // was not given.
            o.memory = program::integer(arg, a.value(), 1, int64_t(1) << 44);
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else {
            program::usage_error("unknown argument " + arg);
        }
    }
    if (o.model.empty())
        program::usage_error("--model FILE is required");
    if (o.bfile.empty())
        program::usage_error("--bfile PREFIX is required");
    if (o.out.empty())
        program::usage_error("--out FILE is required");
    return o;
}

int run(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    program::Messages messages;
    messages.quiet = o.quiet;
    tesqa_error error;
    tesqa_model *model = nullptr;
    program::check(tesqa_model_open(&model, o.model.c_str(), &error), error);
    // Takes ownership only after the open has been checked, and closes the model when run returns,
    // which is after the prediction that uses it.
    std::unique_ptr<tesqa_model, void (*)(tesqa_model *)> held(model, tesqa_model_close);
    // An option left out is an empty string here and a null pointer in the library's structs. The
    // pointer is into the string passed in, so it must be a member of o and not a temporary.
    auto path = [](const std::string &p) { return p.empty() ? nullptr : p.c_str(); };
    tesqa_fileset_options fo;
    tesqa_fileset_options_init(&fo);
    fo.keep = path(o.keep);
    fo.remove = path(o.remove);
    // MiB to bytes: --memory 512 gives 512 * 1048576 = 536870912. The same figure goes into the
    // request below.
    fo.memory = static_cast<uint64_t>(o.memory) << 20;
    fo.threads = static_cast<int>(o.threads);
    fo.message = program::Messages::print;
    fo.message_context = &messages;
    tesqa_fileset *fs = nullptr;
    program::check(tesqa_fileset_open(&fs, o.bfile.c_str(), nullptr, &fo, &error), error);
    tesqa_predict_request r;
    tesqa_predict_request_init(&r);
    r.fileset = fs;
    r.covar = path(o.covar);
    r.min_matched = o.min_matched;
    r.out = o.out.c_str();
    r.memory = static_cast<uint64_t>(o.memory) << 20;
    r.threads = static_cast<int>(o.threads);
    r.message = program::Messages::print;
    r.message_context = &messages;
    tesqa_predict_result result;
    // Only the size is filled in before the call; the counts are read after the status has been
    // checked.
    result.size = sizeof result;
    // The status is kept rather than checked at once, so that the fileset is closed after a failed
    // prediction as well as after a good one.
    const int status = tesqa_model_predict(model, &r, &result, &error);
    tesqa_fileset_close(fs);
    program::check(status, error);
    if (!o.quiet)
        program::say(std::to_string(result.individuals) + " individuals predicted from " +
                     std::to_string(result.matched) + " matched loci (" + std::to_string(result.swapped) +
                     " with swapped alleles)");
    return 0;
}

} // namespace

int main(int argc, char **argv) { return program::main("tesqa-predict", run, argc, argv); }
