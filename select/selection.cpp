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

#include "tesqa_files.h"
#include "tesqa_matrix.h"
#include "tesqa_select.h"

/* OpenBLAS's own control of its threads, when the LAPACK linked in is
 * OpenBLAS; other LAPACKs take theirs from their environment. */
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));

namespace {

/* A refusal: a status of tesqa_files.h and its one line. */
struct Fault {
    int status;
    std::string message;
    int sys_errno = 0;
};

[[noreturn]] void fault(int status, const std::string &message) { throw Fault{status, message}; }

void check(int status, const tesqa_error &error)
{
    if (status != TESQA_OK)
        throw Fault{status, error.message[0] ? error.message : tesqa_strerror(status), error.sys_errno};
}

std::string format(const char *form, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *form, ...)
{
    char line[512];
    va_list args;
    va_start(args, form);
    vsnprintf(line, sizeof line, form, args);
    va_end(args);
    return line;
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
    bool chosen = false;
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
    int classes = 1;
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
    sources();
    numbers();
}

/* Where the genotypes, the trait and the covariates come from. */
void Settings::sources() const
{
    if ((r.fileset != nullptr) == (r.codes != nullptr))
        fault(TESQA_EUSAGE, "give the genotypes as a fileset or as codes, one of them");
    if (r.codes && (r.individuals < 0 || r.individual_stride < 0 || r.locus_stride < 0 || r.loci < 0))
        fault(TESQA_EINVAL, "codes: a negative count or stride");
    const bool pheno = r.pheno && *r.pheno, covar = r.covar && *r.covar;
    if (r.phenotype && pheno)
        fault(TESQA_EUSAGE, "give the phenotype as values or as a file (--pheno), not both");
    if (r.codes && (pheno || covar))
        fault(TESQA_EUSAGE, "--pheno and --covar files name individuals by FID and IID: they need a fileset");
    if (r.codes && !r.phenotype)
        fault(TESQA_EUSAGE, "phenotype: codes in memory have no .fam to take it from");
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
    grid = !r.betas;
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
    const int rows = grid ? r.grid : r.nbetas;
    if (r.table && r.table_rows < rows)
        fault(TESQA_EINVAL, "table: room for " + std::to_string(r.table_rows) + " rows, and the run has " +
                                std::to_string(rows));
    if (r.threads < 0)
        fault(TESQA_EINVAL, "threads: negative");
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

/* One run of tesqa_select_run, step by step. */
class Selection {
public:
    explicit Selection(const tesqa_select_request *request) : s_(request), r_(s_.r) {}
    void run(tesqa_select_result *result);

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
    double range_lo_ = NAN, range_hi_ = NAN;
    std::vector<Row> rows_;
    int chosen_ = -1;
    double top_ = -INFINITY, bottom_ = INFINITY;
    std::vector<double> predictions_;
    int64_t done_ = 0;

    void note(const std::string &line) const
    {
        if (r_.message)
            r_.message(r_.message_context, TESQA_NOTE, escaped(line).c_str());
    }
    /* One more of the betas and the prediction done. */
    void step()
    {
        const int64_t total = static_cast<int64_t>(s_.betas.size()) + (s_.predicting() ? 1 : 0);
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
    void open_outputs();
    void individuals();
    void trait();
    void covariates();
    void who();
    void memory(bool fitted) const;
    void count();
    void default_grid();
    void matrices(double beta);
    void fit(size_t k);
    void choose();
    void predict();
    void write();
    void report(tesqa_select_result *result) const;
};

void Selection::run(tesqa_select_result *result)
{
    open_outputs();
    individuals();
    memory(false);
    count();
    trait();
    covariates();
    who();
    memory(true);
    if (s_.grid)
        default_grid();
    if (r_.threads > 0 && openblas_set_num_threads)
        openblas_set_num_threads(r_.threads);
    for (size_t k = 0; k < s_.betas.size(); ++k)
        fit(k);
    choose();
    if (s_.predicting())
        predict();
    write();
    report(result);
}

/* The files, created before any input is read, refused when one is an
 * input. */
void Selection::open_outputs()
{
    std::vector<const char *> paths, inputs{r_.pheno, r_.covar};
    if (!s_.table_path.empty())
        paths.push_back(s_.table_path.c_str());
    if (r_.predict && *r_.predict)
        paths.push_back(r_.predict);
    if (paths.empty())
        return;
    tesqa_error e;
    tesqa_output *o = nullptr;
    check(tesqa_output_open(&o, paths.data(), static_cast<int>(paths.size()), r_.fileset, inputs.data(), 2, &e), e);
    output_.reset(o);
}

/* The individuals: a fileset's rows (read now, if it was opened deferred)
 * or the codes' rows. */
void Selection::individuals()
{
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
    check(tesqa_fileset_table(r_.fileset, file ? r_.pheno : nullptr, 1, y_.data(), &columns, &unmatched, &e), e);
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
    check(tesqa_fileset_table(r_.fileset, r_.covar, 0, nullptr, &q_, &unmatched, &e), e);
    cov_.assign(static_cast<size_t>(N_ * q_), NAN);
    check(tesqa_fileset_table(r_.fileset, r_.covar, q_, cov_.data(), &q_, &unmatched, &e), e);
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
    if (T > TESQA_SELECT_MAX_INDIVIDUALS)
        fault(TESQA_EINPUT, source + format(": %lld phenotyped individuals, more than the %d one decomposition can "
                                            "take",
                                            T, TESQA_SELECT_MAX_INDIVIDUALS));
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
    uint64_t workspace = 0, budget = 0;
    tesqa_select_workspace(T_, q_, &workspace);
    const long double N = static_cast<long double>(N_), T = static_cast<long double>(T_);
    const long double need = N * N * 4.0L * s_.classes + (fitted ? N * N * 8 + T * T * 8 + workspace : 0);
    const uint64_t mib = r_.memory ? (r_.memory + (1 << 20) - 1) >> 20 : 0;
    char source[256] = "";
    if (tesqa_memory_budget(static_cast<int64_t>(mib), r_.threads, &budget, source, sizeof source) != TESQA_OK)
        return;
    /* Room for the rest: the genotypes while they are counted, the threads,
     * the write buffers. */
    constexpr long double kBase = 64.0L * (1 << 20);
    if (need + kBase > static_cast<long double>(budget))
        fault(TESQA_EBUDGET, name_ + format(": %lld individuals", static_cast<long long>(N_)) +
                                 (fitted ? format(", %lld fitted", static_cast<long long>(T_)) : std::string()) +
                                 format(" need %.0Lf MiB, more than the memory budget of %llu MiB (%s); set --memory",
                                        ceill((need + kBase) / (1 << 20)),
                                        static_cast<unsigned long long>(budget >> 20), source));
}

/* One count pass over the genotypes, missing calls imputed: every beta's
 * matrix comes from it. */
void Selection::count()
{
    counts_.assign(static_cast<size_t>(N_ * N_ * s_.classes), 0);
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
    q.missing = TESQA_MISSING_IMPUTE;
    q.kernel = r_.kernel;
    q.counts = counts_.data();
    q.counts_stride = N_ * s_.classes;
    q.memory = r_.memory;
    q.threads = r_.threads;
    q.cancel = r_.cancel;
    q.message = r_.message;
    q.message_context = r_.message_context;
    tesqa_error e;
    if (N_ > 0)
        check(tesqa_run(&q, nullptr, &e), e);
}

/* The grid over the range where the median off-diagonal value of the
 * fitted individuals runs from 0.01 to 0.99. */
void Selection::default_grid()
{
    std::vector<uint32_t> sample(static_cast<size_t>(TESQA_SAMPLE_PAIRS) * s_.classes);
    int64_t pairs = 0;
    if (tesqa_sample_pairs(r_.kernel, counts_.data(), N_, train_.data(), T_, sample.data(), &pairs) != TESQA_OK)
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

/* K of everyone at beta, and KT of the fitted individuals. */
void Selection::matrices(double beta)
{
    K_.resize(static_cast<size_t>(N_ * N_));
    values_of(r_.kernel, beta, counts_, N_, s_.classes, workers(), K_.data());
    KT_.resize(static_cast<size_t>(T_ * T_));
    for (int64_t a = 0; a < T_; ++a) {
        const double *row = K_.data() + train_[static_cast<size_t>(a)] * N_;
        for (int64_t b = 0; b < T_; ++b)
            KT_[static_cast<size_t>(a * T_ + b)] = row[train_[static_cast<size_t>(b)]];
    }
}

/* The fit and the cross-validation at beta k. */
void Selection::fit(size_t k)
{
    check_cancel();
    Row r;
    r.beta = s_.betas[k];
    matrices(r.beta);
    const double *cT = q_ ? cT_.data() : nullptr;
    r.fit_status = tesqa_select_fit(KT_.data(), T_, yT_.data(), cT, q_, &r.fit, nullptr);
    /* The covariates' faults are named by their file. */
    if (about_the_data(r.fit_status) || r.fit_status == TESQA_SELECT_ENOMEM)
        refuse(r.fit_status, r.fit_status == TESQA_SELECT_ESINGULAR && q_ ? covariates_name_ : trait_name_);
    if (r.fit_status == TESQA_SELECT_OK && r_.folds) {
        r.cv_status = tesqa_select_cv(KT_.data(), T_, yT_.data(), cT, q_, r_.folds, r_.seed, &r.cv, nullptr);
        if (r.cv_status == TESQA_SELECT_ENOMEM)
            refuse(r.cv_status, "cross-validation");
    }
    const bool ok = r.fit_status == TESQA_SELECT_OK;
    note(format("beta %.6g (%zu of %zu): loglik %.6g, pve %.3g, cv correlation %.3g%s%s", r.beta, k + 1,
                s_.betas.size(), ok ? r.fit.loglik : NAN, ok ? r.fit.pve : NAN,
                !ok || r.cv_status || !r_.folds ? NAN : r.cv.correlation, ok ? "" : ": ",
                ok ? "" : tesqa_select_strerror(r.fit_status)));
    rows_.push_back(r);
    step();
}

/* The largest REML log-likelihood, or cross-validated correlation, and
 * how far the likelihood moves over the grid. */
void Selection::choose()
{
    const bool reml = r_.choose == TESQA_SELECT_CHOOSE_REML;
    auto score = [&](const Row &r) { return reml ? r.fit.loglik : r.cv_status ? NAN : r.cv.correlation; };
    for (size_t k = 0; k < rows_.size(); ++k) {
        const Row &r = rows_[k];
        if (r.fit_status)
            continue;
        top_ = std::max(top_, r.fit.loglik);
        bottom_ = std::min(bottom_, r.fit.loglik);
        if (!isnan(score(r)) && (chosen_ < 0 || score(r) > score(rows_[static_cast<size_t>(chosen_)])))
            chosen_ = static_cast<int>(k);
    }
    if (chosen_ < 0)
        fault(TESQA_EINPUT, std::string("no beta of the grid gives a fit") +
                                (reml ? "" : " with a cross-validated correlation") +
                                "; see the messages above (the betas are outside the useful range for these data?)");
    Row &best = rows_[static_cast<size_t>(chosen_)];
    best.chosen = true;
    note(format("chosen beta %.6g (%s); the REML log-likelihood spans %.3g over the grid%s", best.beta,
                reml ? "largest REML log-likelihood" : "largest cross-validated correlation", top_ - bottom_,
                top_ - bottom_ < 2 ? ": less than 2, so these data hardly tell the betas apart" : ""));
}

/* The BLUP of everyone at the chosen beta from the fitted individuals;
 * NaN for those without every covariate. */
void Selection::predict()
{
    check_cancel();
    const Row &best = rows_[static_cast<size_t>(chosen_)];
    matrices(best.beta);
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
    const int status = tesqa_select_predict(K_.data(), N_, y.data(), fitted_.data(), q_ ? covariates.data() : nullptr,
                                            q_, all.data(), nullptr, nullptr);
    if (status != TESQA_SELECT_OK)
        refuse(status, "prediction at beta " + number(best.beta));
    for (int64_t i = 0; i < N_; ++i)
        if (complete_[static_cast<size_t>(i)])
            predictions_[static_cast<size_t>(i)] = all[static_cast<size_t>(i)];
    step();
}

/* The table and the predictions to the caller's arrays and the files,
 * which are published together. */
void Selection::write()
{
    const bool folds = r_.folds != 0;
    std::string text = "beta\tloglik\tloglik_drop\tsigma_g2\tsigma_e2\tdelta\tpve\tpve_se\tcv_cor\tcv_mse\tchosen\tnote\n";
    for (size_t k = 0; k < rows_.size(); ++k) {
        const Row &r = rows_[k];
        const bool ok = r.fit_status == TESQA_SELECT_OK, cv_ok = ok && folds && r.cv_status == TESQA_SELECT_OK;
        const double v[] = {ok ? r.fit.loglik : NAN,   ok ? top_ - r.fit.loglik : NAN, ok ? r.fit.sigma_g2 : NAN,
                            ok ? r.fit.sigma_e2 : NAN, ok ? r.fit.delta : NAN,          ok ? r.fit.pve : NAN,
                            ok ? r.fit.pve_se : NAN,   cv_ok ? r.cv.correlation : NAN, cv_ok ? r.cv.mse : NAN};
        const std::string why = ::note(r, folds);
        text += number(r.beta, true);
        for (const double x : v)
            text += "\t" + number(x);
        text += std::string("\t") + (r.chosen ? "1" : "0") + "\t" + why + "\n";
        if (r_.table) {
            tesqa_select_row &t = r_.table[k];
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
        check(tesqa_output_write(output_.get(), file, lines.data(), lines.size(), &e), e);
    }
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
    memcpy(result, &out, size);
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
}

extern "C" int tesqa_select_run(const tesqa_select_request *request, tesqa_select_result *result,
                                tesqa_error *error)
{
    try {
        Selection(request).run(result);
        fill(error, TESQA_OK, "");
        return TESQA_OK;
    } catch (const Fault &f) {
        fill(error, f.status, f.message, f.sys_errno);
        return f.status;
    } catch (const std::bad_alloc &) {
        fill(error, TESQA_ENOMEM, "out of memory");
    } catch (const std::length_error &) {
        fill(error, TESQA_ENOMEM, "out of memory (a size beyond what can be allocated)");
    } catch (const std::exception &x) {
        fill(error, TESQA_ENOMEM, std::string("no thread or memory to spare: ") + x.what());
    } catch (...) {
        fill(error, TESQA_EINVAL, "unknown failure");
        return TESQA_EINVAL;
    }
    return TESQA_ENOMEM;
}
