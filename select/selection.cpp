/* tesqa_select_run: the whole selection of beta for a trait in one call,
 * through the public interfaces alone (tesqa_files.h for the files, the
 * counts and the shared rules, the fits of this library), so that
 * tesqa-select and the packages that call it give one answer.
 *
 * The order is tesqa_run's: the settings checked, the outputs created,
 * then the inputs read, so that a run that cannot write fails before it
 * reads.  The genotypes are counted as soon as the individuals are known,
 * which gives the fileset's warnings when it was opened deferred; every
 * large buffer is held to the memory budget before it is taken. */
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "guarded.h"
#include "lowrank.h"
#include "model.h"
#include "reml.h"
#include "tesqa_files.h"
#include "tesqa_matrix.h"
#include "tesqa_select.h"

/* OpenBLAS's own control of its threads, when the LAPACK linked in is
 * OpenBLAS; other LAPACKs take theirs from their environment. */
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));
extern "C" int openblas_get_num_threads(void) __attribute__((weak));

namespace {

using tesqa_select_guard::check;
using tesqa_select_guard::Fault;
using tesqa_select_guard::fault;
using tesqa_select_guard::format;

/* Refused before anything is read: every fit would fail alike. */
void lapack_integers()
{
    if (const int status = tesqa_reml::lapack_integers())
        fault(TESQA_ENOTSUP, tesqa_select_strerror(status));
}


/* Control bytes as \xNN, so that no path can drive a terminal. */
std::string escaped(const std::string &text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            out += format("\\x%02x", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

/* Text cut to size bytes (with its NUL) on a UTF-8 boundary. */
void copy_text(const std::string &text, char *to, size_t size)
{
    size_t n = std::min(text.size(), size - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    memcpy(to, text.data(), n);
    to[n] = 0;
}

std::string shortest(double v)
{
    char text[40];
    return std::string(text, tesqa_format_number(v, text, sizeof text));
}

/* Estimates to 10 digits, which is more than they are worth; exact: the
 * shortest form that reads back as the same double, for a beta that is
 * given again and for predictions that other tools read. */
std::string number(double v, bool exact = false)
{
    if (isnan(v))
        return "NA";
    char buffer[40];
    for (int digits = 10; digits <= 17; ++digits) {
        snprintf(buffer, sizeof buffer, "%.*g", digits, v);
        if (!exact || strtod(buffer, nullptr) == v)
            break;
    }
    return buffer;
}

/* Statuses of a fit that no other beta can change: the data are at fault. */
bool about_the_data(int status)
{
    return status == TESQA_SELECT_ECONSTANT || status == TESQA_SELECT_ETOOFEW || status == TESQA_SELECT_ESINGULAR ||
           status == TESQA_SELECT_ENONFINITE || status == TESQA_SELECT_ETOOLARGE || status == TESQA_SELECT_EINVAL;
}

/* A status of the fits as a refusal, naming what is at fault. */
[[noreturn]] void refuse(int status, const std::string &what)
{
    fault(status == TESQA_SELECT_ENOMEM ? TESQA_ENOMEM : TESQA_EINPUT, what + ": " + tesqa_select_strerror(status));
}

/* One beta's fit and cross-validation. */
struct Row {
    double beta = 0;
    tesqa_select_fit_result fit{};
    tesqa_select_cv_result cv{};
    int fit_status = TESQA_SELECT_OK, cv_status = TESQA_SELECT_OK;
    bool chosen = false, in_interval = false, added = false;
};

/* Why a number of the row is NaN or at a boundary; "ok" otherwise. */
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
    if (isnan(r.fit.pve_se))
        return "pve_se undefined: the expected information is singular";
    return "ok";
}

/* The settings of a request, checked before any file is touched. */
struct Settings {
    tesqa_select_request r;
    std::vector<double> betas; /* given, or the grid once it is chosen */
    bool grid = false;         /* betas from the default range */
    bool precomputed = false;  /* a kernel given, in place of the genotypes */
    bool lowrank = false;      /* a Nystrom fit (rank or landmarks) */
    int classes = 1;
    size_t row_size = 0;       /* of the caller's table rows */
    std::string table_path;

    explicit Settings(const tesqa_select_request *given);
    void sources() const;
    void numbers();
    bool predicting() const { return r.predictions || (r.predict && *r.predict); }
};

Settings::Settings(const tesqa_select_request *given)
{
    if (!given)
        fault(TESQA_EINVAL, "request: null");
    if (given->size < sizeof(size_t))
        fault(TESQA_EINVAL, "request: its size field is not set (tesqa_select_request_init sets it)");
    /* An older, shorter layout reads as zeros past its end. */
    memset(&r, 0, sizeof r);
    memcpy(&r, given, std::min(given->size, sizeof r));
    r.size = sizeof r;
    if (r.out && *r.out)
        table_path = std::string(r.out) + ".select.tsv";
    precomputed = r.kernel_values || (r.kernel_path && *r.kernel_path);
    lowrank = r.rank != 0 || (r.landmarks && *r.landmarks);
    /* The first layout's rows end at the note. */
    row_size = r.row_size ? r.row_size : offsetof(tesqa_select_row, in_interval);
    if (row_size < offsetof(tesqa_select_row, in_interval))
        fault(TESQA_EINVAL, "row_size: smaller than the first layout's rows");
    sources();
    numbers();
}

/* Where the genotypes, the trait and the covariates come from. */
void Settings::sources() const
{
    if (precomputed) {
        if (r.fileset || r.codes)
            fault(TESQA_EUSAGE, "give the genotypes or a precomputed kernel, not both");
        if (r.kernel_values && r.kernel_path && *r.kernel_path)
            fault(TESQA_EUSAGE, "give the kernel as values or as a file, not both");
        if (r.kernel_values && (r.individuals < 0 || r.kernel_stride < r.individuals))
            fault(TESQA_EINVAL, "kernel_values: a negative count, or a stride shorter than a row");
        if (r.kernel_values && ((r.pheno && *r.pheno) || (r.covar && *r.covar)))
            fault(TESQA_EUSAGE, "--pheno and --covar files name individuals by ID: they need a kernel file's IDs");
        if (r.kernel_values && !r.phenotype)
            fault(TESQA_EUSAGE, "phenotype: a kernel in memory has no .fam to take it from");
        if (r.betas)
            fault(TESQA_EUSAGE, "--beta: a precomputed kernel has no beta");
        if (r.save_model && *r.save_model)
            fault(TESQA_EUSAGE, "--save-model: a precomputed kernel holds no genotypes to predict new individuals "
                                "from; fit from the genotypes to keep a model");
        if (lowrank)
            fault(TESQA_EUSAGE, "--rank and --landmarks: a low-rank fit computes its kernel from the genotypes, "
                                "not from a precomputed kernel");
    } else if ((r.fileset != nullptr) == (r.codes != nullptr)) {
        fault(TESQA_EUSAGE, "give the genotypes as a fileset or as codes, one of them");
    }
    if (r.codes && (r.individuals < 0 || r.individual_stride < 0 || r.locus_stride < 0 || r.loci < 0))
        fault(TESQA_EINVAL, "codes: a negative count or stride");
    const bool pheno = r.pheno && *r.pheno, covar = r.covar && *r.covar;
    if (r.phenotype && pheno)
        fault(TESQA_EUSAGE, "give the phenotype as values or as a file (--pheno), not both");
    if (r.codes && (pheno || covar))
        fault(TESQA_EUSAGE, "--pheno and --covar files name individuals by FID and IID: they need a fileset");
    if (r.codes && !r.phenotype)
        fault(TESQA_EUSAGE, "phenotype: codes in memory have no .fam to take it from");
    if ((r.pheno_column > 1 || (r.pheno_name && *r.pheno_name)) && !pheno)
        fault(TESQA_EUSAGE, "--mpheno and --pheno-name choose a column of a --pheno file");
    if (r.pheno_column > 1 && r.pheno_name && *r.pheno_name)
        fault(TESQA_EUSAGE, "give --mpheno or --pheno-name, not both");
    if (r.pheno_column < 0)
        fault(TESQA_EUSAGE, "--mpheno: a column counts from 1");
    if (r.kernel_path && *r.kernel_path && !r.phenotype && !(r.pheno && *r.pheno))
        fault(TESQA_EUSAGE, "--pheno: a kernel file has no .fam to take the phenotype from");
    if (r.q < 0 || (r.q > 0 && !r.covariates))
        fault(TESQA_EINVAL, "covariates: null, or a negative count");
    if (r.q > 0 && covar)
        fault(TESQA_EUSAGE, "give the covariates as values or as a file (--covar), not both");
}

/* The kernel, the betas, the folds, the choice and the room given. */
void Settings::numbers()
{
    if (!tesqa_kernel_name(r.kernel))
        fault(TESQA_EINVAL, "kernel: " + std::to_string(r.kernel) + " is not a kernel number");
    classes = TESQA_MATRIX_CLASSES(r.kernel);
    if (r.betas && r.nbetas < 1)
        fault(TESQA_EINVAL, "betas: given, but fewer than one");
    grid = !r.betas && !precomputed;
    if (precomputed)
        betas.push_back(NAN);
    if (r.extend < 0)
        fault(TESQA_EUSAGE, "extend: negative");
    for (int k = 0; r.betas && k < r.nbetas; ++k) {
        const double b = r.betas[k];
        /* Every entry would be NaN (zero, below, NaN) or a limit (infinity). */
        if (!(b > 0) || isinf(b))
            fault(TESQA_EUSAGE, "--beta: '" + shortest(b) + "' is not a positive finite number");
        for (const double seen : betas)
            if (memcmp(&seen, &b, sizeof b) == 0)
                fault(TESQA_EUSAGE, "--beta: " + shortest(b) + " is given twice");
        betas.push_back(b);
    }
    if (grid && r.grid == 0)
        r.grid = 12;
    if (grid && r.grid < 1)
        fault(TESQA_EUSAGE, "--grid: " + std::to_string(r.grid) + " is not a count of betas");
    if (r.folds == 1)
        fault(TESQA_EUSAGE, "--folds: 1 fold leaves nothing to train on; give 0 (none) or at least 2");
    if (r.folds < 0)
        fault(TESQA_EUSAGE, "--folds: " + std::to_string(r.folds) + " is not 0 (none) or at least 2");
    if (r.choose != TESQA_SELECT_CHOOSE_REML && r.choose != TESQA_SELECT_CHOOSE_CV)
        fault(TESQA_EINVAL, "choose: " + std::to_string(r.choose) + " is not TESQA_SELECT_CHOOSE_REML or _CV");
    if (r.choose == TESQA_SELECT_CHOOSE_CV && r.folds == 0)
        fault(TESQA_EUSAGE, "--choose cv needs --folds of at least 2");
    const int rows = grid ? r.grid + r.extend : precomputed ? 1 : r.nbetas;
    if (r.table && r.table_rows < rows)
        fault(TESQA_EINVAL, "table: room for " + std::to_string(r.table_rows) + " rows, and the run has " +
                                std::to_string(rows));
    if (r.threads < 0)
        fault(TESQA_EINVAL, "threads: negative");
    if (r.rank < 0 || r.rank > TESQA_SELECT_MAX_INDIVIDUALS)
        fault(TESQA_EUSAGE, format("--rank: %lld is not a count of landmarks from 1 to %d", static_cast<long long>(r.rank),
                                   TESQA_SELECT_MAX_INDIVIDUALS));
    if (r.rank && r.landmarks && *r.landmarks)
        fault(TESQA_EUSAGE, "give --rank or --landmarks, not both (the landmarks' number is the rank)");
    if (lowrank && r.precision == TESQA_SELECT_SINGLE)
        fault(TESQA_EUSAGE, "--precision single is for the dense fit; a low-rank fit's matrices are m x m and "
                            "held in double");
    if (r.precision != TESQA_SELECT_DOUBLE && r.precision != TESQA_SELECT_SINGLE)
        fault(TESQA_EUSAGE, "--precision: " + std::to_string(r.precision) + " is not double (0) or single (1)");
    if (r.precision == TESQA_SELECT_SINGLE && !tesqa_reml::single_available())
        fault(TESQA_EUSAGE, "--precision single: the LAPACK of this build has no single-precision routines");
}

/* The N x N values of one beta from the counts, by `workers` threads a
 * share of the rows each. */
void values_of(int kernel, double beta, const std::vector<uint32_t> &counts, int64_t N, int classes, int workers,
               double *K)
{
    auto rows = [&](int64_t r0, int64_t r1) {
        for (int64_t i = r0; i < r1; ++i)
            tesqa_matrix_values(kernel, beta, counts.data() + static_cast<size_t>(i * N * classes), N, K + i * N);
    };
    const int64_t W = std::max<int64_t>(1, std::min<int64_t>(workers, N / 64));
    std::vector<std::thread> team;
    team.reserve(static_cast<size_t>(W));
    try {
        for (int64_t w = 1; w < W; ++w)
            team.emplace_back(rows, N * w / W, N * (w + 1) / W);
    } catch (const std::system_error &) {
        /* No thread to spare: this one does the rest. */
    }
    const int64_t started = static_cast<int64_t>(team.size()) + 1;
    rows(0, N / W);
    for (int64_t w = started; w < W; ++w)
        rows(N * w / W, N * (w + 1) / W);
    for (std::thread &t : team)
        t.join();
}

/* What the traits of one run of several share (tesqa_select_run_traits):
 * the count pass, and the fits at each beta, which the first trait to
 * need a beta does for every trait of the same fitted individuals and
 * covariates at once (one decomposition for all), the others taking
 * theirs from here. */
struct Bank {
    struct Member {
        const std::vector<int64_t> *train = nullptr;
        const std::vector<double> *cT = nullptr, *yT = nullptr;
        std::vector<Row> done; /* fits by beta, awaiting their trait */
        bool finished = false; /* past its fits: nothing more to do for it */
    };
    std::vector<Member> members;
    std::vector<uint32_t> counts; /* between the traits' turns */
    std::vector<uint8_t> modes;
    int64_t loci = 0;
    bool counted = false;
};

/* One run of tesqa_select_run, step by step. */
class Selection {
public:
    explicit Selection(const tesqa_select_request *request, Bank *bank = nullptr, int member = -1,
                       const std::string &prefix = "")
        : s_(request), r_(s_.r), bank_(bank), member_(member), prefix_(prefix)
    {
    }
    void run(tesqa_select_result *result);
    /* run() in two halves, for several traits: up to the fits, and the rest. */
    void prepare();
    void finish(tesqa_select_result *result);
    /* The count matrix to and from the bank, between the traits' turns. */
    void swap_counts() { counts_.swap(bank_->counts); }
    void share_modes(Bank &bank) const
    {
        bank.modes = modes_;
        bank.loci = loci_;
    }
    /* A finished trait's large buffers, before the next one's turn. */
    void release()
    {
        std::vector<double>().swap(K_);
        std::vector<double>().swap(KT_);
        std::vector<double>().swap(given_);
    }

private:
    Settings s_;
    const tesqa_select_request &r_;
    std::unique_ptr<tesqa_output, void (*)(tesqa_output *)> output_{nullptr, tesqa_output_close};
    std::string name_;            /* of the genotypes, in messages */
    std::vector<std::string> ids_; /* of the individuals, for the prediction file */
    bool id_pairs_ = false;
    int64_t N_ = 0, q_ = 0, T_ = 0, unmatched_ = 0;
    std::vector<double> y_, cov_;
    std::string trait_name_, covariates_name_;
    std::vector<uint8_t> complete_, fitted_;
    std::vector<int64_t> train_;
    std::vector<double> yT_, cT_;
    std::vector<uint32_t> counts_;
    std::vector<double> K_, KT_;
    /* K of the fitted individuals: KT_, or K_ itself when everyone is
     * fitted, so that a whole fit holds one N x N matrix, not two. */
    const double *kt_ = nullptr;
    std::vector<double> given_;     /* a precomputed kernel, N x N */
    std::vector<uint32_t> sample_;  /* the default range's pairs */
    int64_t pairs_ = 0;
    std::vector<uint8_t> modes_;    /* of the count pass's imputation, one per locus */
    int64_t loci_ = 0;
    double range_lo_ = NAN, range_hi_ = NAN;
    double scale_ = 1;              /* of the chosen beta's kernel: the normalization */
    std::vector<Row> rows_;
    int chosen_ = -1, at_edge_ = 0, added_ = 0;
    bool flat_ = false;             /* the extension stopped where the kernel goes flat */
    double top_ = -INFINITY, bottom_ = INFINITY;
    double interval_lo_ = NAN, interval_hi_ = NAN;
    std::vector<double> predictions_;
    std::string model_;             /* the model file's bytes */
    std::vector<int64_t> landmarks_; /* a low-rank fit's, by row */
    tesqa_lowrank::Counts lowrank_counts_; /* everyone against the landmarks */
    tesqa_lowrank::Factor factor_;  /* of the beta factor_beta_ */
    double factor_beta_ = NAN, factor_scale_ = 1;
    int factor_status_ = TESQA_SELECT_OK;
    int64_t done_ = 0;
    int blas_before_ = 0;
    Bank *bank_ = nullptr;          /* of a run of several traits, this one member_ */
    int member_ = -1;
    std::string prefix_;            /* of its messages: the trait's name */
    int64_t decompositions_ = 0;    /* of the fits over the betas */
    void fits(Row &r);

    void note(const std::string &line) const
    {
        if (r_.message)
            r_.message(r_.message_context, TESQA_NOTE, escaped(prefix_ + line).c_str());
    }
    /* One more of the betas and the prediction done. */
    void step()
    {
        const int64_t total = static_cast<int64_t>(s_.betas.size()) + added_ + (s_.predicting() ? 1 : 0);
        if (r_.progress)
            r_.progress(r_.progress_context, ++done_, total);
    }
    void check_cancel() const
    {
        if (r_.cancel && *r_.cancel)
            fault(TESQA_ECANCELED, "canceled");
    }
    int workers() const
    {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        return r_.threads > 0 ? r_.threads : std::max(1, cores);
    }
    /* A table of the kernel file's individuals (by their IDs). */
    int table_of_ids(const char *path, int64_t columns, double *values, int64_t *ncolumns, int64_t *unmatched,
                     tesqa_error *e) const
    {
        std::vector<const char *> ids;
        for (const std::string &id : ids_)
            ids.push_back(id.c_str());
        return tesqa_ids_table(ids.data(), N_, path, columns, values, ncolumns, unmatched, e);
    }
    void open_outputs();
    void individuals();
    void trait();
    void covariates();
    void who();
    void memory(bool fitted) const;
    void count();
    void default_grid();
    void read_kernel();
    double matrices(double beta);
    Row fit_one(double beta, const std::string &label);
    void fit(size_t k);
    void extend();
    void choose();
    void interval();
    void predict();
    void save_model();
    void write();
    void report(tesqa_select_result *result) const;
    void landmarks();
    long double lowrank_need(int64_t m) const;
    std::string rank_hint() const;
    void lowrank_count();
    tesqa_request genotype_request() const;
    int lowrank_matrices(double beta, double &scale);
    void lowrank_fits(Row &r); /* as fits(), the low-rank fit's */
    void blas_threads();

public:
    ~Selection()
    {
        if (blas_before_ > 0 && openblas_set_num_threads)
            openblas_set_num_threads(blas_before_);
    }
};

void Selection::run(tesqa_select_result *result)
{
    prepare();
    finish(result);
}

void Selection::prepare()
{
    open_outputs();
    individuals();
    /* A low-rank fit draws its landmarks from the fitted individuals:
     * the trait first, then the counts against them. */
    if (!s_.lowrank) {
        memory(false);
        if (s_.precomputed)
            read_kernel();
        else
            count();
    }
    trait();
    covariates();
    who();
    if (s_.lowrank)
        landmarks();
    memory(true);
    if (s_.lowrank)
        lowrank_count();
    if (s_.grid)
        default_grid();
    blas_threads();
    if (bank_) {
        Bank::Member &me = bank_->members[static_cast<size_t>(member_)];
        me.train = &train_;
        me.cT = &cT_;
        me.yT = &yT_;
    }
}

void Selection::finish(tesqa_select_result *result)
{
    for (size_t k = 0; k < s_.betas.size(); ++k)
        fit(k);
    choose();
    extend();
    if (bank_)
        bank_->members[static_cast<size_t>(member_)].finished = true;
    interval();
    if (s_.predicting())
        predict();
    if (r_.save_model && *r_.save_model)
        save_model();
    write();
    report(result);
}

/* LAPACK's threads with the engine's: the caller's count for both, or by
 * default as many as a decomposition of this size gains from (measured in
 * bench/select_threads.py: below about 2000 individuals one thread is the
 * fastest, and idle BLAS threads that spin beside the engine's slow both).
 * Put back as they were when the run ends, for the rest of the process. */
void Selection::blas_threads()
{
    if (!openblas_set_num_threads)
        return;
    if (openblas_get_num_threads)
        blas_before_ = openblas_get_num_threads();
    int want = r_.threads;
    if (want == 0) {
        const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        want = static_cast<int>(std::min<int64_t>(cores, std::max<int64_t>(1, T_ / 1000)));
    }
    openblas_set_num_threads(want);
    if (blas_before_ <= 0)
        blas_before_ = 0;
}

/* The files, created before any input is read, refused when one is an
 * input. */
void Selection::open_outputs()
{
    std::vector<const char *> paths, inputs{r_.pheno, r_.covar, r_.kernel_path};
    if (!s_.table_path.empty())
        paths.push_back(s_.table_path.c_str());
    if (r_.predict && *r_.predict)
        paths.push_back(r_.predict);
    if (r_.save_model && *r_.save_model)
        paths.push_back(r_.save_model);
    if (paths.empty())
        return;
    tesqa_error e;
    tesqa_output *o = nullptr;
    check(tesqa_output_open(&o, paths.data(), static_cast<int>(paths.size()), r_.fileset, inputs.data(),
                            static_cast<int>(inputs.size()), &e),
          e);
    output_.reset(o);
}

/* The individuals: a fileset's rows (read now, if it was opened deferred)
 * or the codes' rows. */
void Selection::individuals()
{
    if (s_.precomputed && r_.kernel_values) {
        N_ = r_.individuals;
        name_ = "the kernel";
        for (int64_t i = 0; i < N_; ++i)
            ids_.push_back(std::to_string(i + 1));
        return;
    }
    if (s_.precomputed) {
        /* The file's IDs are the individuals; its values are read once the
         * budget has seen them. */
        tesqa_error e;
        tesqa_reader *reader = nullptr;
        check(tesqa_reader_open(&reader, r_.kernel_path, r_.kernel_format, nullptr, &e), e);
        std::unique_ptr<tesqa_reader, void (*)(tesqa_reader *)> held(reader, tesqa_reader_close);
        int64_t rows = 0, cols = 0;
        int pairs = 0, pair_loci = 0, form = 0;
        check(tesqa_reader_shape(reader, &rows, &cols, &pairs, &pair_loci, &form), e);
        name_ = r_.kernel_path;
        if (rows != cols)
            fault(TESQA_EINPUT, name_ + format(": %lld rows and %lld columns; a kernel is square",
                                               static_cast<long long>(rows), static_cast<long long>(cols)));
        N_ = rows;
        std::vector<const char *> ids(static_cast<size_t>(N_), nullptr);
        check(tesqa_reader_ids(reader, TESQA_ROWS, ids.data(), &e), e);
        for (int64_t i = 0; i < N_; ++i)
            ids_.push_back(ids[static_cast<size_t>(i)] ? ids[static_cast<size_t>(i)] : std::to_string(i + 1));
        id_pairs_ = pairs != 0;
        if (N_ > 0 && ((r_.pheno && *r_.pheno) || (r_.covar && *r_.covar)) && !ids[0])
            fault(TESQA_EUSAGE, name_ + ": no IDs beside it, so --pheno and --covar cannot name its individuals");
        return;
    }
    if (!r_.fileset) {
        N_ = r_.individuals;
        name_ = "the genotype codes";
        for (int64_t i = 0; i < N_; ++i)
            ids_.push_back(std::to_string(i + 1));
        return;
    }
    tesqa_error e;
    N_ = tesqa_fileset_count(r_.fileset, TESQA_ROWS);
    if (N_ < 0) {
        /* It could not be read: every call that reports says why. */
        const char *none = nullptr;
        check(tesqa_fileset_ids(r_.fileset, TESQA_ROWS, &none, &e), e);
        fault(TESQA_EINVAL, "fileset: cannot be read");
    }
    name_ = tesqa_fileset_path(r_.fileset, TESQA_FILE_INDIVIDUALS);
    if (tesqa_fileset_count(r_.fileset, TESQA_SYMMETRIC) != 1)
        fault(TESQA_EUSAGE, "the fileset's rows and columns are lists of their own (--rows/--cols); choosing beta "
                            "takes one set of individuals");
    std::vector<const char *> ids(static_cast<size_t>(N_));
    check(tesqa_fileset_ids(r_.fileset, TESQA_ROWS, ids.data(), &e), e);
    ids_.assign(ids.begin(), ids.end());
    id_pairs_ = tesqa_fileset_count(r_.fileset, TESQA_ID_PAIRS) == 1;
}

/* The trait: the caller's values, a phenotype file or the .fam's sixth
 * column. */
void Selection::trait()
{
    y_.assign(static_cast<size_t>(N_), NAN);
    if (r_.phenotype) {
        trait_name_ = "phenotype";
        for (int64_t i = 0; i < N_; ++i) {
            if (isinf(r_.phenotype[i]))
                fault(TESQA_EINPUT, "phenotype: an infinity at individual " + std::to_string(i + 1) +
                                        "; mark missing values with NaN");
            y_[static_cast<size_t>(i)] = r_.phenotype[i];
        }
        return;
    }
    const bool file = r_.pheno && *r_.pheno;
    trait_name_ = file ? r_.pheno : name_;
    tesqa_error e;
    int64_t columns = 0, unmatched = 0;
    /* PLINK's choice of a column: by number, or by its header's name. */
    int64_t column = r_.pheno_column > 0 ? r_.pheno_column : 1;
    if (r_.pheno_name && *r_.pheno_name) {
        std::vector<char> names(1 << 16);
        int64_t count = 0;
        check(tesqa_table_names(r_.pheno, names.data(), names.size(), &count, &e), e);
        if (count == 0)
            fault(TESQA_EINPUT, std::string(r_.pheno) + ": no header line (FID IID NAME ...) to find --pheno-name " +
                                    r_.pheno_name + " in");
        column = 0;
        const std::string all(names.data());
        size_t at = 0;
        for (int64_t k = 1; k <= count; ++k) {
            const size_t end = std::min(all.find('\t', at), all.size());
            if (all.compare(at, end - at, r_.pheno_name) == 0 && end - at == strlen(r_.pheno_name)) {
                if (column)
                    fault(TESQA_EINPUT, std::string(r_.pheno) + ": --pheno-name " + r_.pheno_name +
                                            " names two columns of its header");
                column = k;
            }
            at = end + 1;
        }
        if (!column)
            fault(TESQA_EINPUT, std::string(r_.pheno) + ": no column named " + r_.pheno_name + " in its header");
        trait_name_ = std::string(r_.pheno) + " (" + r_.pheno_name + ")";
    }
    std::vector<double> values;
    double *into = y_.data();
    if (column > 1) {
        values.assign(static_cast<size_t>(N_ * column), NAN);
        into = values.data();
    }
    if (!r_.fileset)
        check(table_of_ids(r_.pheno, column, into, &columns, &unmatched, &e), e);
    else
        check(tesqa_fileset_table(r_.fileset, file ? r_.pheno : nullptr, column, into, &columns, &unmatched, &e), e);
    if (column > 1)
        for (int64_t i = 0; i < N_; ++i)
            y_[static_cast<size_t>(i)] = values[static_cast<size_t>(i * column + column - 1)];
    unmatched_ += unmatched;
    if (unmatched)
        note(format("%s: %lld lines name no individual of %s (ignored)", r_.pheno, static_cast<long long>(unmatched),
                    name_.c_str()));
}

/* The covariates: the caller's values or a covariate file. */
void Selection::covariates()
{
    if (r_.q > 0) {
        q_ = r_.q;
        covariates_name_ = "covariates";
        cov_.assign(r_.covariates, r_.covariates + N_ * q_);
        for (int64_t k = 0; k < N_ * q_; ++k)
            if (isinf(cov_[static_cast<size_t>(k)]))
                fault(TESQA_EINPUT, format("covariates: an infinity at individual %lld, covariate %lld; mark missing "
                                           "values with NaN",
                                           static_cast<long long>(k / q_ + 1), static_cast<long long>(k % q_ + 1)));
        return;
    }
    if (!r_.covar || !*r_.covar)
        return;
    covariates_name_ = r_.covar;
    tesqa_error e;
    int64_t unmatched = 0;
    /* Its width first: every line has the same number of covariates. */
    if (!r_.fileset) {
        check(table_of_ids(r_.covar, 0, nullptr, &q_, &unmatched, &e), e);
        cov_.assign(static_cast<size_t>(N_ * q_), NAN);
        check(table_of_ids(r_.covar, q_, cov_.data(), &q_, &unmatched, &e), e);
    } else {
        check(tesqa_fileset_table(r_.fileset, r_.covar, 0, nullptr, &q_, &unmatched, &e), e);
        cov_.assign(static_cast<size_t>(N_ * q_), NAN);
        check(tesqa_fileset_table(r_.fileset, r_.covar, q_, cov_.data(), &q_, &unmatched, &e), e);
    }
    unmatched_ += unmatched;
    if (unmatched)
        note(format("%s: %lld lines name no individual of %s (ignored)", r_.covar, static_cast<long long>(unmatched),
                    name_.c_str()));
}

/* Who is fitted (a phenotype and every covariate) and who can be
 * predicted (every covariate). */
void Selection::who()
{
    complete_.assign(static_cast<size_t>(N_), 1);
    fitted_.assign(static_cast<size_t>(N_), 0);
    for (int64_t i = 0; i < N_; ++i) {
        for (int64_t c = 0; c < q_; ++c)
            if (isnan(cov_[static_cast<size_t>(i * q_ + c)]))
                complete_[static_cast<size_t>(i)] = 0;
        if (complete_[static_cast<size_t>(i)] && !isnan(y_[static_cast<size_t>(i)])) {
            fitted_[static_cast<size_t>(i)] = 1;
            train_.push_back(i);
        }
    }
    T_ = static_cast<int64_t>(train_.size());
    const std::string &source = trait_name_;
    const long long T = T_, q = q_;
    if (T == 0)
        fault(TESQA_EINPUT, source + ": no individual has a phenotype" + (q ? " and every covariate" : "") +
                                " (all -9 or NA?)");
    if (T < q + 3)
        fault(TESQA_EINPUT, source + format(": %lld phenotyped individuals, fewer than the %lld that %lld covariates, "
                                            "the intercept and a variance need",
                                            T, q + 3, q));
    if (!s_.lowrank && T > tesqa_reml::max_individuals())
        fault(TESQA_EINPUT, source + format(": %lld phenotyped individuals, more than the %lld one decomposition can "
                                            "take",
                                            T, static_cast<long long>(tesqa_reml::max_individuals())) +
                                rank_hint());
    if (r_.folds > T)
        fault(TESQA_EINPUT, format("--folds %d is more than the %lld phenotyped individuals", r_.folds, T));
    yT_.resize(static_cast<size_t>(T_));
    cT_.resize(static_cast<size_t>(T_ * q_));
    for (int64_t t = 0; t < T_; ++t) {
        const int64_t i = train_[static_cast<size_t>(t)];
        yT_[static_cast<size_t>(t)] = y_[static_cast<size_t>(i)];
        for (int64_t c = 0; c < q_; ++c)
            cT_[static_cast<size_t>(t * q_ + c)] = cov_[static_cast<size_t>(i * q_ + c)];
    }
}

/* The counts of every pair, against the budget before they are taken;
 * once the individuals fitted are known, with one matrix of all
 * individuals, the fitted individuals' one and the fit's own workspace. */
void Selection::memory(bool fitted) const
{
    uint64_t budget = 0;
    const uint64_t workspace = tesqa_reml::workspace(T_, q_, r_.precision);
    const long double N = static_cast<long double>(N_), T = static_cast<long double>(T_);
    const long double need = s_.lowrank ? lowrank_need(static_cast<int64_t>(landmarks_.size()))
                                        : N * N * 4.0L * s_.classes +
                                              (fitted ? N * N * 8 + (T < N ? T * T * 8 : 0) + workspace : 0);
    char source[256] = "";
    if (!tesqa_select_guard::budget(r_.memory, r_.threads, budget, source, sizeof source))
        return;
    /* Room for the rest: the genotypes while they are counted, the threads,
     * the write buffers. */
    constexpr long double kBase = 64.0L * (1 << 20);
    if (need + kBase > static_cast<long double>(budget))
        fault(TESQA_EBUDGET, name_ + format(": %lld individuals", static_cast<long long>(N_)) +
                                 (fitted ? format(", %lld fitted", static_cast<long long>(T_)) : std::string()) +
                                 (s_.lowrank ? format(", %lld landmarks", static_cast<long long>(landmarks_.size()))
                                             : std::string()) +
                                 format(" need %.0f MiB, more than the memory budget of %llu MiB (%s); set --memory",
                                        static_cast<double>(ceill((need + kBase) / (1 << 20))),
                                        static_cast<unsigned long long>(budget >> 20), source) +
                                 rank_hint());
}

/* A run of the engine over the request's genotypes (the fileset, or the
 * codes as rows and columns both), with its kernel, budget, threads, flag
 * and messages. */
tesqa_request Selection::genotype_request() const
{
    tesqa_request q;
    tesqa_request_init(&q);
    if (r_.fileset) {
        q.source = TESQA_SOURCE_FILESET;
        q.fileset = r_.fileset;
    } else {
        q.source = TESQA_SOURCE_CODES;
        q.a = q.b = r_.codes;
        q.na = q.nb = N_;
        q.a_individual_stride = q.b_individual_stride = r_.individual_stride;
        q.a_locus_stride = q.b_locus_stride = r_.locus_stride;
        q.loci = r_.loci;
        q.missing_code = r_.missing_code;
    }
    q.kernel = r_.kernel;
    q.memory = r_.memory;
    q.threads = r_.threads;
    q.cancel = r_.cancel;
    q.message = r_.message;
    q.message_context = r_.message_context;
    return q;
}

/* One count pass over the genotypes, missing calls imputed: every beta's
 * matrix comes from it. */
void Selection::count()
{
    if (bank_ && bank_->counted) {
        /* Another trait's pass: the same genotypes and individuals. */
        swap_counts();
        modes_ = bank_->modes;
        loci_ = bank_->loci;
        return;
    }
    counts_.assign(static_cast<size_t>(N_ * N_ * s_.classes), 0);
    tesqa_request q = genotype_request();
    q.missing = TESQA_MISSING_IMPUTE;
    q.counts = counts_.data();
    loci_ = r_.fileset ? tesqa_fileset_count(r_.fileset, TESQA_LOCI) : r_.loci;
    if (loci_ < 0) {
        const char *none = nullptr;
        tesqa_error e;
        check(tesqa_fileset_ids(r_.fileset, TESQA_ROWS, &none, &e), e);
        fault(TESQA_EINVAL, "fileset: cannot be read");
    }
    modes_.assign(static_cast<size_t>(loci_), 0);
    q.modes_out = modes_.data();
    q.counts_stride = N_ * s_.classes;
    tesqa_error e;
    if (N_ > 0)
        check(tesqa_run(&q, nullptr, &e), e);
}

/* The grid over the range where the median off-diagonal value of the
 * fitted individuals runs from 0.01 to 0.99. */
void Selection::default_grid()
{
    std::vector<uint32_t> &sample = sample_;
    sample.resize(static_cast<size_t>(TESQA_SAMPLE_PAIRS) * s_.classes);
    int64_t &pairs = pairs_;
    if (s_.lowrank)
        tesqa_lowrank::sample_pairs(r_.kernel, lowrank_counts_, landmarks_, fitted_.data(), sample.data(), &pairs);
    else if (tesqa_sample_pairs(r_.kernel, counts_.data(), N_, train_.data(), T_, sample.data(), &pairs) != TESQA_OK)
        fault(TESQA_EINVAL, "the pairs of the default range: out of their domain");
    tesqa_error e;
    double lo = 0, hi = 0;
    if (tesqa_beta_range(r_.kernel, sample.data(), pairs, 0, 0, &lo, &hi, &e) != TESQA_OK)
        fault(e.status, name_ + ": the default range of beta (give --beta): " + e.message);
    s_.betas.resize(static_cast<size_t>(s_.r.grid));
    if (tesqa_beta_grid(lo, hi, s_.r.grid, s_.betas.data()) != TESQA_OK)
        fault(TESQA_EUSAGE, format("--grid %d: no grid from %g to %g", s_.r.grid, lo, hi));
    range_lo_ = lo;
    range_hi_ = hi;
    note(format("%d betas from %.6g to %.6g, where the median off-diagonal value runs from 0.01 to 0.99", s_.r.grid,
                lo, hi));
}

/* The values of a precomputed kernel, against the budget first. */
void Selection::read_kernel()
{
    given_.resize(static_cast<size_t>(N_ * N_));
    if (r_.kernel_values) {
        for (int64_t i = 0; i < N_; ++i)
            std::copy(r_.kernel_values + i * r_.kernel_stride, r_.kernel_values + i * r_.kernel_stride + N_,
                      given_.begin() + i * N_);
        return;
    }
    tesqa_error e;
    tesqa_reader *reader = nullptr;
    check(tesqa_reader_open(&reader, r_.kernel_path, r_.kernel_format, nullptr, &e), e);
    std::unique_ptr<tesqa_reader, void (*)(tesqa_reader *)> held(reader, tesqa_reader_close);
    check(tesqa_reader_read(reader, given_.data(), N_, nullptr, &e), e);
}

/* K of everyone at beta (or the precomputed kernel), scaled to a mean
 * diagonal of 1 when asked, and KT of the fitted individuals; the scale. */
double Selection::matrices(double beta)
{
    K_.resize(static_cast<size_t>(N_ * N_));
    if (s_.precomputed)
        std::copy(given_.begin(), given_.end(), K_.begin());
    else
        values_of(r_.kernel, beta, counts_, N_, s_.classes, workers(), K_.data());
    double scale = 1;
    if (r_.normalize && N_ > 0) {
        double trace = 0;
        for (int64_t i = 0; i < N_; ++i)
            trace += K_[static_cast<size_t>(i * N_ + i)];
        if (trace > 0 && isfinite(trace)) {
            scale = static_cast<double>(N_) / trace;
            for (double &v : K_)
                v *= scale;
        }
    }
    if (T_ == N_) {
        std::vector<double>().swap(KT_);
        kt_ = K_.data();
        return scale;
    }
    KT_.resize(static_cast<size_t>(T_ * T_));
    for (int64_t a = 0; a < T_; ++a) {
        const double *row = K_.data() + train_[static_cast<size_t>(a)] * N_;
        for (int64_t b = 0; b < T_; ++b)
            KT_[static_cast<size_t>(a * T_ + b)] = row[train_[static_cast<size_t>(b)]];
    }
    kt_ = KT_.data();
    return scale;
}

/* The fit and the cross-validation at one beta into r: this trait's
 * alone, or with every trait of the bank that has the same fitted
 * individuals and covariates and has not fitted this beta (which keep
 * theirs in the bank), or the bank's, done by another trait. */
void Selection::fits(Row &r)
{
    if (bank_) {
        std::vector<Row> &done = bank_->members[static_cast<size_t>(member_)].done;
        for (size_t k = 0; k < done.size(); ++k)
            if (memcmp(&done[k].beta, &r.beta, sizeof r.beta) == 0) {
                r = done[k];
                done.erase(done.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
    }
    matrices(r.beta);
    std::vector<int> group{member_};
    std::vector<const double *> y{yT_.data()};
    for (size_t m = 0; bank_ && m < bank_->members.size(); ++m) {
        const Bank::Member &other = bank_->members[m];
        if (static_cast<int>(m) != member_ && !other.finished && other.train && *other.train == train_ &&
            *other.cT == cT_) {
            group.push_back(static_cast<int>(m));
            y.push_back(other.yT->data());
        }
    }
    const int traits = static_cast<int>(group.size());
    const double *cT = q_ ? cT_.data() : nullptr;
    std::vector<Row> rows(static_cast<size_t>(traits), r);
    std::vector<tesqa_select_fit_result> fit(static_cast<size_t>(traits));
    std::vector<int> status(static_cast<size_t>(traits), TESQA_SELECT_OK);
    int call = tesqa_reml::fit(kt_, T_, y.data(), traits, cT, q_, r_.precision, fit.data(), nullptr,
                               status.data(), &decompositions_);
    std::vector<const double *> fitted;
    std::vector<int> which;
    for (int t = 0; t < traits; ++t) {
        Row &row = rows[static_cast<size_t>(t)];
        row.fit = fit[static_cast<size_t>(t)];
        row.fit_status = call != TESQA_SELECT_OK ? call : status[static_cast<size_t>(t)];
        if (row.fit_status == TESQA_SELECT_OK && r_.folds) {
            fitted.push_back(y[static_cast<size_t>(t)]);
            which.push_back(t);
        }
    }
    if (!fitted.empty()) {
        const int n = static_cast<int>(fitted.size());
        std::vector<tesqa_select_cv_result> cv(static_cast<size_t>(n));
        std::vector<int> cv_status(static_cast<size_t>(n), TESQA_SELECT_OK);
        call = tesqa_reml::cv(kt_, T_, fitted.data(), n, cT, q_, r_.folds, r_.seed, r_.precision, cv.data(),
                              nullptr, cv_status.data(), &decompositions_);
        for (int k = 0; k < n; ++k) {
            Row &row = rows[static_cast<size_t>(which[static_cast<size_t>(k)])];
            row.cv = cv[static_cast<size_t>(k)];
            row.cv_status = call != TESQA_SELECT_OK ? call : cv_status[static_cast<size_t>(k)];
        }
    }
    r = rows[0];
    for (int t = 1; t < traits; ++t)
        bank_->members[static_cast<size_t>(group[static_cast<size_t>(t)])].done.push_back(rows[static_cast<size_t>(t)]);
}

/* The fit and the cross-validation at one beta, and its line. */
Row Selection::fit_one(double beta, const std::string &label)
{
    check_cancel();
    Row r;
    r.beta = beta;
    if (s_.lowrank)
        lowrank_fits(r);
    else
        fits(r);
    /* The covariates' faults are named by their file. */
    if (about_the_data(r.fit_status) || r.fit_status == TESQA_SELECT_ENOMEM)
        refuse(r.fit_status, r.fit_status == TESQA_SELECT_ESINGULAR && q_ ? covariates_name_ : trait_name_);
    if (r.cv_status == TESQA_SELECT_ENOMEM)
        refuse(r.cv_status, "cross-validation");
    const bool ok = r.fit_status == TESQA_SELECT_OK;
    std::string line = label + format(": loglik %.6g, pve %.3g", ok ? r.fit.loglik : NAN, ok ? r.fit.pve : NAN);
    /* Without folds there is no correlation to speak of. */
    if (r_.folds)
        line += format(", cv correlation %.3g", !ok || r.cv_status ? NAN : r.cv.correlation);
    if (!ok)
        line += std::string(": ") + tesqa_select_strerror(r.fit_status);
    note(line);
    step();
    return r;
}

void Selection::fit(size_t k)
{
    const double beta = s_.betas[k];
    const std::string label = s_.precomputed ? "the kernel " + name_
                                             : format("beta %.6g (%llu of %llu)", beta,
                                                      static_cast<unsigned long long>(k + 1),
                                                      static_cast<unsigned long long>(s_.betas.size()));
    rows_.push_back(fit_one(beta, label));
}

/* The best row: the largest REML log-likelihood, or cross-validated
 * correlation; -1 when none fits. */
int best_of(const std::vector<Row> &rows, bool reml, double &top, double &bottom)
{
    auto score = [&](const Row &r) { return reml ? r.fit.loglik : r.cv_status ? NAN : r.cv.correlation; };
    int chosen = -1;
    top = -INFINITY;
    bottom = INFINITY;
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row &r = rows[k];
        if (r.fit_status)
            continue;
        top = std::max(top, r.fit.loglik);
        bottom = std::min(bottom, r.fit.loglik);
        if (!isnan(score(r)) && (chosen < 0 || score(r) > score(rows[static_cast<size_t>(chosen)])))
            chosen = static_cast<int>(k);
    }
    return chosen;
}

/* The largest REML log-likelihood, or cross-validated correlation. */
void Selection::choose()
{
    const bool reml = r_.choose == TESQA_SELECT_CHOOSE_REML;
    chosen_ = best_of(rows_, reml, top_, bottom_);
    if (chosen_ < 0)
        fault(TESQA_EINPUT, std::string(s_.precomputed ? "the kernel gives no fit" : "no beta of the grid gives a fit") +
                                (reml ? "" : " with a cross-validated correlation") +
                                (s_.precomputed ? "; see the message above"
                                                : "; see the messages above (the betas are outside the useful range "
                                                  "for these data?)"));
}

/* A default grid whose best beta is an end goes on past it, a grid step
 * at a time, until the best is inside, the kernel there cannot be fitted
 * (flat: every value 1, or the identity), or `extend` betas were added. */
void Selection::extend()
{
    const int last = static_cast<int>(rows_.size()) - 1;
    if (!s_.grid || r_.extend <= 0 || last < 1)
        return;
    const double step = rows_[1].beta / rows_[0].beta;
    const bool reml = r_.choose == TESQA_SELECT_CHOOSE_REML;
    while (added_ < r_.extend) {
        const int end = static_cast<int>(rows_.size()) - 1;
        if (chosen_ != 0 && chosen_ != end)
            return;
        const bool below = chosen_ == 0;
        const double beta = below ? rows_.front().beta / step : rows_.back().beta * step;
        /* Where the median off-diagonal value is within 0.001 of 0 or 1 the
         * kernel is all but the identity or all but constant. */
        std::vector<double> values(static_cast<size_t>(pairs_));
        if (pairs_ > 0 && tesqa_matrix_values(r_.kernel, beta, sample_.data(), pairs_, values.data()) == TESQA_OK) {
            std::nth_element(values.begin(), values.begin() + (pairs_ - 1) / 2, values.end());
            const double median = values[static_cast<size_t>((pairs_ - 1) / 2)];
            if (!(median > 0.001 && median < 0.999)) {
                flat_ = true;
                return;
            }
        }
        ++added_;
        Row r = fit_one(beta, format("beta %.6g (added %s the grid)", beta, below ? "below" : "above"));
        r.added = true;
        const bool flat = r.fit_status != TESQA_SELECT_OK;
        if (below)
            rows_.insert(rows_.begin(), r);
        else
            rows_.push_back(r);
        chosen_ = best_of(rows_, reml, top_, bottom_);
        if (flat) {
            flat_ = true;
            return;
        }
    }
}

/* The chosen row marked; the betas within 1.92 log-likelihood units of
 * the best (a likelihood-ratio test of one parameter at 5%), and what the
 * ends of the table say about them. */
void Selection::interval()
{
    Row &best = rows_[static_cast<size_t>(chosen_)];
    best.chosen = true;
    const bool reml = r_.choose == TESQA_SELECT_CHOOSE_REML;
    const int last = static_cast<int>(rows_.size()) - 1;
    int lo = -1, hi = -1, inside = 0, first_ok = -1, last_ok = -1;
    for (int k = 0; k <= last; ++k) {
        Row &r = rows_[static_cast<size_t>(k)];
        if (r.fit_status == TESQA_SELECT_OK) {
            first_ok = first_ok < 0 ? k : first_ok;
            last_ok = k;
        }
        r.in_interval = r.fit_status == TESQA_SELECT_OK && top_ - r.fit.loglik <= 1.92;
        if (r.in_interval) {
            lo = lo < 0 ? k : lo;
            hi = k;
            ++inside;
        }
    }
    interval_lo_ = rows_[static_cast<size_t>(lo)].beta;
    interval_hi_ = rows_[static_cast<size_t>(hi)].beta;
    if (s_.precomputed || last == 0)
        return;
    at_edge_ = chosen_ == first_ok ? -1 : chosen_ == last_ok ? 1 : 0;
    note(format("chosen beta %.6g (%s); the REML log-likelihood spans %.3g over the grid%s", best.beta,
                reml ? "largest REML log-likelihood" : "largest cross-validated correlation", top_ - bottom_,
                top_ - bottom_ < 2 ? ": less than 2, so these data hardly tell the betas apart" : ""));
    std::string line = format("betas within 1.92 of the best REML log-likelihood (an approximate 95%% interval): "
                              "%.6g to %.6g, %d of %d",
                              interval_lo_, interval_hi_, inside, last + 1);
    if (lo == first_ok && hi == last_ok)
        line += "; that is every beta fitted: these data do not bound beta";
    else if (lo == first_ok)
        line += "; it reaches the lowest beta: these data do not bound beta from below";
    else if (hi == last_ok)
        line += "; it reaches the highest beta: these data do not bound beta from above";
    note(line);
    if (at_edge_) {
        const int beyond = at_edge_ < 0 ? first_ok - 1 : last_ok + 1;
        const char *side = at_edge_ < 0 ? "lowest" : "highest";
        std::string why;
        if (!s_.grid)
            why = "of the betas given: a beta beyond it may fit better";
        else if ((beyond >= 0 && beyond <= last) || flat_)
            why = "before the kernel goes flat (a median off-diagonal value within 0.001 of 0 or 1), so a beta "
                  "beyond it says nothing more";
        else if (r_.extend > 0)
            why = format("of the grid, after %d betas were added past its end: a beta beyond it may fit better", added_);
        else
            why = "of the grid: a beta beyond it may fit better";
        note(format("the chosen beta is at the edge: the %s %s", side, why.c_str()));
    }
}

/* The BLUP of everyone at the chosen beta from the fitted individuals;
 * NaN for those without every covariate. */
void Selection::predict()
{
    check_cancel();
    const Row &best = rows_[static_cast<size_t>(chosen_)];
    if (s_.lowrank) {
        int status = lowrank_matrices(best.beta, scale_);
        if (status == TESQA_SELECT_OK)
            status = tesqa_lowrank::fit(factor_, train_, y_.data(), q_ ? cov_.data() : nullptr, q_, nullptr, nullptr,
                                        nullptr, &predictions_, complete_.data());
        if (status != TESQA_SELECT_OK)
            refuse(status, "prediction at beta " + number(best.beta));
        step();
        return;
    }
    scale_ = matrices(best.beta);
    KT_ = std::vector<double>();
    std::vector<double> covariates(static_cast<size_t>(N_ * q_), 0.0), y(y_);
    predictions_.assign(static_cast<size_t>(N_), NAN);
    for (int64_t i = 0; i < N_; ++i) {
        if (!fitted_[static_cast<size_t>(i)])
            y[static_cast<size_t>(i)] = 0;
        if (complete_[static_cast<size_t>(i)])
            for (int64_t c = 0; c < q_; ++c)
                covariates[static_cast<size_t>(i * q_ + c)] = cov_[static_cast<size_t>(i * q_ + c)];
    }
    std::vector<double> all(static_cast<size_t>(N_));
    const int status = tesqa_reml::predict(K_.data(), N_, y.data(), fitted_.data(), q_ ? covariates.data() : nullptr,
                                           q_, r_.precision, all.data(), nullptr, nullptr);
    if (status != TESQA_SELECT_OK)
        refuse(status, "prediction at beta " + number(best.beta));
    for (int64_t i = 0; i < N_; ++i)
        if (complete_[static_cast<size_t>(i)])
            predictions_[static_cast<size_t>(i)] = all[static_cast<size_t>(i)];
    step();
}

/* The model at the chosen beta: the fit of the fitted individuals, their
 * weights and imputed codes, the loci and the training modes. */
void Selection::save_model()
{
    check_cancel();
    unsigned char digest[32];
    if (tesqa_sha256("", 0, digest) != TESQA_OK)
        fault(TESQA_ENOTSUP, "--save-model: this build of the library has no file layer to checksum a model with");
    const Row &best = rows_[static_cast<size_t>(chosen_)];
    tesqa_model_file::Model m;
    if (s_.lowrank)
        factor_status_ = lowrank_matrices(best.beta, scale_);
    else
        scale_ = matrices(best.beta);
    m.kernel = r_.kernel;
    m.beta = best.beta;
    m.scale = scale_;
    m.id_pairs = id_pairs_;
    m.weights.resize(static_cast<size_t>(T_));
    m.coefficients.resize(static_cast<size_t>(1 + q_));
    tesqa_select_fit_result fit;
    /* A low-rank model keeps its landmarks, each with its weight. */
    const int status = s_.lowrank ? factor_status_ ? factor_status_
                                                   : tesqa_lowrank::fit(factor_, train_, y_.data(),
                                                                        q_ ? cov_.data() : nullptr, q_, &fit,
                                                                        &m.coefficients, &m.weights, nullptr, nullptr)
                                  : tesqa_reml::weights(kt_, T_, yT_.data(), q_ ? cT_.data() : nullptr, q_,
                                                        r_.precision, &fit, m.coefficients.data(), m.weights.data());
    if (status != TESQA_SELECT_OK)
        refuse(status, "the model at beta " + number(best.beta));
    m.loglik = fit.loglik;
    m.sigma_g2 = fit.sigma_g2;
    m.sigma_e2 = fit.sigma_e2;
    m.delta = fit.delta;
    m.pve = fit.pve;
    const int64_t n = loci_;
    tesqa_error e;
    if (r_.fileset) {
        std::vector<const char *> snps(static_cast<size_t>(n)), first(static_cast<size_t>(n)),
            second(static_cast<size_t>(n));
        check(tesqa_fileset_snps(r_.fileset, TESQA_LOCI, snps.data(), &e), e);
        check(tesqa_fileset_alleles(r_.fileset, TESQA_LOCI, first.data(), second.data(), &e), e);
        m.snps.assign(snps.begin(), snps.end());
        m.first.assign(first.begin(), first.end());
        m.second.assign(second.begin(), second.end());
    } else {
        /* Codes have no .bim: their loci by position, alleles 1 and 2. */
        for (int64_t s = 0; s < n; ++s) {
            m.snps.push_back(std::to_string(s + 1));
            m.first.push_back("1");
            m.second.push_back("2");
        }
    }
    std::vector<int32_t> all;
    const int32_t *codes = r_.codes;
    int64_t istride = r_.individual_stride, lstride = r_.locus_stride;
    const std::vector<int64_t> &kept = s_.lowrank ? landmarks_ : train_;
    bool by_position = false; /* codes of the kept alone, in their order */
    if (r_.fileset && s_.lowrank) {
        check(tesqa_lowrank::codes_of(r_.fileset, landmarks_, all, &e), e);
        by_position = true;
    } else if (r_.fileset) {
        all.resize(static_cast<size_t>(N_ * n));
        if (N_ > 0 && n > 0)
            check(tesqa_fileset_codes(r_.fileset, all.data(), n, 1, &e), e);
    }
    if (r_.fileset) {
        codes = all.data();
        istride = n;
        lstride = 1;
    }
    m.modes = modes_;
    const int64_t K = static_cast<int64_t>(kept.size());
    m.codes.resize(static_cast<size_t>(K * n));
    for (int64_t t = 0; t < K; ++t) {
        const int64_t i = kept[static_cast<size_t>(t)], row = by_position ? t : i;
        m.ids.push_back(ids_[static_cast<size_t>(i)]);
        for (int64_t s = 0; s < n; ++s) {
            const int32_t c = codes[row * istride + s * lstride];
            /* A missing call, as the count pass imputed it. */
            m.codes[static_cast<size_t>(t * n + s)] =
                c >= 0 && c <= 2 && !(r_.codes && c == r_.missing_code) ? static_cast<uint8_t>(c)
                                                                         : modes_[static_cast<size_t>(s)];
        }
    }
    m.fingerprint = tesqa_model_file::fingerprint(m, yT_);
    model_ = tesqa_model_file::text(m);
}

/* The table and the predictions to the caller's arrays and the files,
 * which are published together.  Without folds the table has no
 * cross-validation columns. */
void Selection::write()
{
    const bool folds = r_.folds != 0;
    std::string text = std::string("beta\tloglik\tloglik_drop\tsigma_g2\tsigma_e2\tdelta\tpve\tpve_se") +
                       (folds ? "\tcv_cor\tcv_mse" : "") + "\tchosen\tnote\tin_interval\n";
    const size_t columns = folds ? 9 : 7;
    for (size_t k = 0; k < rows_.size(); ++k) {
        const Row &r = rows_[k];
        const bool ok = r.fit_status == TESQA_SELECT_OK, cv_ok = ok && folds && r.cv_status == TESQA_SELECT_OK;
        const double v[] = {ok ? r.fit.loglik : NAN,   ok ? top_ - r.fit.loglik : NAN, ok ? r.fit.sigma_g2 : NAN,
                            ok ? r.fit.sigma_e2 : NAN, ok ? r.fit.delta : NAN,          ok ? r.fit.pve : NAN,
                            ok ? r.fit.pve_se : NAN,   cv_ok ? r.cv.correlation : NAN, cv_ok ? r.cv.mse : NAN};
        const std::string why = ::note(r, folds);
        text += number(r.beta, true);
        for (size_t c = 0; c < columns; ++c)
            text += "\t" + number(v[c]);
        text += std::string("\t") + (r.chosen ? "1" : "0") + "\t" + why + "\t" + (r.in_interval ? "1" : "0") + "\n";
        if (r_.table) {
            tesqa_select_row t;
            memset(&t, 0, sizeof t);
            t.beta = r.beta;
            double *fields[] = {&t.loglik, &t.loglik_drop, &t.sigma_g2, &t.sigma_e2, &t.delta,
                                &t.pve,    &t.pve_se,      &t.cv_cor,   &t.cv_mse};
            for (size_t f = 0; f < 9; ++f)
                *fields[f] = v[f];
            t.boundary = ok ? r.fit.boundary : 0;
            t.chosen = r.chosen;
            t.fit_status = r.fit_status;
            t.cv_status = r.cv_status;
            copy_text(why, t.note, sizeof t.note);
            t.in_interval = r.in_interval;
            t.added = r.added;
            /* Rows of the caller's layout, as long as it made them. */
            memcpy(reinterpret_cast<char *>(r_.table) + k * s_.row_size, &t, std::min(s_.row_size, sizeof t));
        }
    }
    if (r_.predictions)
        std::copy(predictions_.begin(), predictions_.end(), r_.predictions);
    if (!output_)
        return;
    tesqa_error e;
    int file = 0;
    if (!s_.table_path.empty())
        check(tesqa_output_write(output_.get(), file++, text.data(), text.size(), &e), e);
    if (r_.predict && *r_.predict) {
        std::string lines = id_pairs_ ? "FID\tIID\tprediction\n" : "ID\tprediction\n";
        for (int64_t i = 0; i < N_; ++i)
            lines += ids_[static_cast<size_t>(i)] + "\t" + number(predictions_[static_cast<size_t>(i)], true) + "\n";
        check(tesqa_output_write(output_.get(), file++, lines.data(), lines.size(), &e), e);
    }
    if (r_.save_model && *r_.save_model)
        check(tesqa_output_write(output_.get(), file, model_.data(), model_.size(), &e), e);
    check(tesqa_output_finish(output_.get(), &e), e);
    check(tesqa_output_publish(output_.get(), &e), e);
}

void Selection::report(tesqa_select_result *result) const
{
    if (!result)
        return;
    const size_t size = result->size >= sizeof(size_t) ? std::min(result->size, sizeof *result) : sizeof *result;
    tesqa_select_result out;
    memset(&out, 0, sizeof out);
    out.size = size;
    out.nbetas = static_cast<int>(rows_.size());
    out.chosen = chosen_;
    out.beta = rows_[static_cast<size_t>(chosen_)].beta;
    out.range_lo = range_lo_;
    out.range_hi = range_hi_;
    out.loglik_span = top_ - bottom_;
    out.individuals = N_;
    out.fitted = T_;
    out.covariates = q_;
    out.unmatched = unmatched_;
    out.interval_lo = interval_lo_;
    out.interval_hi = interval_hi_;
    out.at_edge = at_edge_;
    out.added = added_;
    out.scale = scale_;
    out.rank = static_cast<int64_t>(landmarks_.size());
    out.decompositions = decompositions_;
    memcpy(result, &out, size);
}

/* ---- the low-rank fit: lowrank.cpp does the algebra ---- */

/* The landmarks: a file's, or --rank of the fitted individuals by the
 * seed (tesqa_lowrank::choose). */
void Selection::landmarks()
{
    if (r_.landmarks && *r_.landmarks) {
        std::string why;
        const int status = tesqa_lowrank::read_landmarks(r_.landmarks, ids_, id_pairs_, landmarks_, why);
        if (status != TESQA_OK)
            fault(status, why);
    } else {
        if (r_.rank > T_)
            fault(TESQA_EUSAGE, format("--rank %lld is more than the %lld fitted individuals the landmarks are drawn "
                                       "from",
                                       static_cast<long long>(r_.rank), static_cast<long long>(T_)));
        for (const int64_t t : tesqa_lowrank::choose(T_, r_.rank, r_.seed))
            landmarks_.push_back(train_[static_cast<size_t>(t)]);
    }
    if (static_cast<int64_t>(landmarks_.size()) > TESQA_SELECT_MAX_INDIVIDUALS)
        fault(TESQA_EUSAGE, format("%s: %lld landmarks, more than the %d of a low-rank fit", r_.landmarks,
                                   static_cast<long long>(landmarks_.size()), TESQA_SELECT_MAX_INDIVIDUALS));
    note(format("a low-rank fit of %lld individuals on %lld landmarks", static_cast<long long>(T_),
                static_cast<long long>(landmarks_.size())));
}

/* Bytes of a low-rank run with m landmarks: the counts and C (N x m),
 * the fit's workspace, the landmarks' codes (given as codes, and for a
 * model). */
long double Selection::lowrank_need(int64_t m) const
{
    const long double N = static_cast<long double>(N_), M = static_cast<long double>(m);
    const long double loci = static_cast<long double>(r_.fileset ? tesqa_fileset_count(r_.fileset, TESQA_LOCI) : r_.loci);
    const bool model = r_.save_model && *r_.save_model;
    return N * M * (static_cast<long double>(tesqa_lowrank::Counts::width(static_cast<int64_t>(loci))) * s_.classes + 8) +
           tesqa_lowrank::workspace(T_ ? T_ : N_, m, q_) +
           (r_.codes ? M * loci * 4 : 0) + (model ? M * loci * 5 : 0) + (s_.predicting() ? N * 8 : 0);
}

/* What a refusal of the budget, or of a size, can say: the largest rank
 * (up to 8000, and the individuals) whose low-rank fit fits it. */
std::string Selection::rank_hint() const
{
    if (s_.precomputed)
        return "";
    uint64_t budget = 0;
    if (!tesqa_select_guard::budget(r_.memory, r_.threads, budget))
        return "";
    constexpr long double kBase = 64.0L * (1 << 20);
    auto fits = [&](int64_t m) { return lowrank_need(m) + kBase <= static_cast<long double>(budget); };
    int64_t lo = 0, hi = std::min<int64_t>(8000, T_ ? T_ : N_);
    if (hi < 1 || !fits(1))
        return "";
    lo = 1;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return format("; --rank %lld would fit (a low-rank fit, docs/select.md)", static_cast<long long>(lo));
}

/* The counts of everyone against the landmarks, with the modes of
 * everyone, as the dense count imputes. */
void Selection::lowrank_count()
{
    const tesqa_request q = genotype_request();
    loci_ = r_.fileset ? tesqa_fileset_count(r_.fileset, TESQA_LOCI) : r_.loci;
    tesqa_error e;
    check(tesqa_lowrank::count(q, r_.fileset, landmarks_, lowrank_counts_, modes_, &e), e);
    /* The fitted individuals' diagonal, in the room C will take. */
    check(tesqa_lowrank::self_counts(q, r_.fileset, train_, modes_,
                                     8.0L * static_cast<long double>(N_) * static_cast<long double>(landmarks_.size()),
                                     factor_.self, &e),
          e);
}

/* C of one beta (scaled to the landmarks' mean diagonal of 1 when asked)
 * and its factor, kept for the next call at the same beta. */
int Selection::lowrank_matrices(double beta, double &scale)
{
    if (memcmp(&beta, &factor_beta_, sizeof beta) == 0) {
        scale = factor_scale_;
        return factor_status_;
    }
    check_cancel();
    const int64_t m = static_cast<int64_t>(landmarks_.size());
    const int classes = s_.classes;
    factor_.N = N_;
    factor_.C.resize(static_cast<size_t>(N_ * m));
    auto rows = [&](int64_t r0, int64_t r1) {
        std::vector<uint32_t> scratch(static_cast<size_t>(m * classes));
        for (int64_t i = r0; i < r1; ++i)
            tesqa_matrix_values(r_.kernel, beta, lowrank_counts_.row(i, scratch.data()), m, factor_.C.data() + i * m);
    };
    const int64_t W = std::max<int64_t>(1, std::min<int64_t>(workers(), N_ / 64));
    std::vector<std::thread> team;
    try {
        for (int64_t w = 1; w < W; ++w)
            team.emplace_back(rows, N_ * w / W, N_ * (w + 1) / W);
    } catch (const std::system_error &) {
        /* No thread to spare: this one does the rest. */
    }
    rows(0, N_ / W);
    for (int64_t w = static_cast<int64_t>(team.size()) + 1; w < W; ++w)
        rows(N_ * w / W, N_ * (w + 1) / W);
    for (std::thread &t : team)
        t.join();
    scale = 1;
    if (r_.normalize && m > 0) {
        /* Only the landmarks' diagonal is known: its mean stands for all. */
        double trace = 0;
        for (int64_t a = 0; a < m; ++a)
            trace += factor_.C[static_cast<size_t>(landmarks_[static_cast<size_t>(a)] * m + a)];
        if (trace > 0 && isfinite(trace)) {
            scale = static_cast<double>(m) / trace;
            for (double &v : factor_.C)
                v *= scale;
        }
    }
    factor_.diagonal(r_.kernel, beta, scale);
    factor_status_ = factor_.prepare(landmarks_, train_, workers());
    factor_beta_ = beta;
    factor_scale_ = scale;
    return factor_status_;
}

/* One beta's fit and cross-validation, as fits() does them densely. */
void Selection::lowrank_fits(Row &r)
{
    double scale = 1;
    const double *cov = q_ ? cov_.data() : nullptr;
    r.fit_status = lowrank_matrices(r.beta, scale);
    if (r.fit_status == TESQA_SELECT_OK)
        r.fit_status = tesqa_lowrank::fit(factor_, train_, y_.data(), cov, q_, &r.fit, nullptr, nullptr, nullptr,
                                          nullptr);
    if (r.fit_status == TESQA_SELECT_OK && r_.folds)
        r.cv_status = tesqa_lowrank::cv(factor_, train_, y_.data(), cov, q_, r_.folds, r_.seed, &r.cv);
}

void fill(tesqa_error *error, int status, const std::string &message, int sys_errno = 0)
{
    if (!error)
        return;
    error->status = status;
    error->sys_errno = sys_errno;
    copy_text(escaped(message), error->message, sizeof error->message);
}

} // namespace

extern "C" void tesqa_select_request_init(tesqa_select_request *request)
{
    if (!request)
        return;
    memset(request, 0, sizeof *request);
    request->size = sizeof *request;
    request->missing_code = -9;
    request->kernel = TESQA_MATRIX_SNPGRID;
    request->grid = 12;
    request->folds = 5;
    request->seed = 1;
    request->choose = TESQA_SELECT_CHOOSE_REML;
    request->row_size = sizeof(tesqa_select_row);
    request->extend = 12;
    request->kernel_format = -1;
}

namespace {

/* The settings that several traits of one run share: all but the trait
 * and where its outputs go. */
void same_settings(const tesqa_select_request *requests, int traits)
{
    const tesqa_select_request &a = requests[0];
    auto text = [](const char *p) { return std::string(p ? p : ""); };
    std::vector<std::string> outputs;
    for (int k = 0; k < traits; ++k) {
        const tesqa_select_request &b = requests[k];
        /* An array of this layout: a new call has no older callers. */
        if (b.size != sizeof(tesqa_select_request))
            fault(TESQA_EINVAL, "requests: each of this layout's size (tesqa_select_request_init sets it)");
        const bool same = b.fileset == a.fileset && b.codes == a.codes && b.individuals == a.individuals &&
                          b.individual_stride == a.individual_stride && b.locus_stride == a.locus_stride &&
                          b.loci == a.loci && b.missing_code == a.missing_code && b.covariates == a.covariates &&
                          b.q == a.q && text(b.covar) == text(a.covar) && b.kernel == a.kernel &&
                          b.nbetas == a.nbetas && (b.betas == nullptr) == (a.betas == nullptr) &&
                          (!a.betas || std::equal(a.betas, a.betas + a.nbetas, b.betas)) && b.grid == a.grid &&
                          b.folds == a.folds && b.seed == a.seed && b.choose == a.choose && b.extend == a.extend &&
                          b.normalize == a.normalize && b.memory == a.memory && b.threads == a.threads &&
                          b.precision == a.precision;
        if (!same)
            fault(TESQA_EUSAGE, "several traits in one run share the genotypes, covariates, betas, folds and every "
                                "other setting but the trait and its outputs");
        if (b.kernel_values || (b.kernel_path && *b.kernel_path))
            fault(TESQA_EUSAGE, "several traits in one run take the genotypes, not a precomputed kernel");
        if (b.rank || (b.landmarks && *b.landmarks))
            fault(TESQA_EUSAGE, "several traits in one run take the dense fit, not a low-rank one");
        for (const char *path : {b.out, b.predict, b.save_model})
            if (path && *path) {
                const std::string name = path == b.out ? std::string(path) + ".select.tsv" : std::string(path);
                if (std::find(outputs.begin(), outputs.end(), name) != outputs.end())
                    fault(TESQA_EUSAGE, "several traits: " + escaped(name) + " is the output of two of them");
                outputs.push_back(name);
            }
    }
}

} // namespace

extern "C" int tesqa_select_run_traits(const tesqa_select_request *requests, int traits,
                                       tesqa_select_result *results, tesqa_error *error)
{
    return tesqa_select_guard::filled(error, fill, [&] {
        lapack_integers();
        if (!requests || traits < 1)
            fault(TESQA_EINVAL, "requests: null, or fewer than one trait");
        same_settings(requests, traits);
        Bank bank;
        bank.members.resize(static_cast<size_t>(traits));
        std::vector<std::unique_ptr<Selection>> runs;
        /* Each trait in turn: its outputs, individuals, trait and grid (the
         * first counts the genotypes for all), then the fits, the first to
         * reach a beta fitting it for all. */
        for (int k = 0; k < traits; ++k) {
            const tesqa_select_request &r = requests[k];
            std::string name = r.pheno_name && *r.pheno_name ? r.pheno_name
                               : r.pheno_column > 0           ? "P" + std::to_string(r.pheno_column)
                                                              : "P" + std::to_string(k + 1);
            runs.emplace_back(new Selection(&requests[k], &bank, k, traits > 1 ? name + ": " : ""));
            runs.back()->prepare();
            if (!bank.counted) {
                bank.counted = true;
                runs.back()->swap_counts();
                runs.back()->share_modes(bank);
            } else {
                runs.back()->swap_counts();
            }
        }
        for (int k = 0; k < traits; ++k) {
            Selection &run = *runs[static_cast<size_t>(k)];
            run.swap_counts();
            run.finish(results ? results + k : nullptr);
            run.swap_counts();
            run.release();
        }
        /* The last first: each put OpenBLAS's threads back as the one before it found them. */
        while (!runs.empty())
            runs.pop_back();
    });
}

extern "C" int tesqa_select_run(const tesqa_select_request *request, tesqa_select_result *result,
                                tesqa_error *error)
{
    return tesqa_select_guard::filled(error, fill, [&] {
        lapack_integers();
        Selection(request).run(result);
    });
}
