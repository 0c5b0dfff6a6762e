/* tesqa_run: the request checked, then the runs on genotypes in memory
 * here and those that read files in the file layer.  No exception leaves
 * this file's C functions. */
#include "request.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "bed.h"
#include "buffers.h"
#include "engine.h"
#include "genotypes.h"
#include "rules.h"

namespace tesqa_matrix {

// The line is escaped before the callback sees it, so control bytes in a file name or an
// identifier reach the caller as printable text. Without a callback the line is dropped. The
// string handed over is a temporary that ends when the callback returns, so a callback that keeps
// it must copy it.
void Feedback::note(const std::string &line) const
{
    if (message)
        message(context, TESQA_NOTE, tesqa_rules::escape(line).c_str());
}

// Works as note does, under the warning tag. A warning leaves the run's status as it is; what must
// stop a run is thrown as a Failure instead.
void Feedback::warn(const std::string &line) const
{
    if (message)
        message(context, TESQA_WARNING, tesqa_rules::escape(line).c_str());
}

// The flag is read through a volatile pointer, so each call looks at memory again and sees a
// change made while the run was going on. A null pointer means that the run cannot be canceled.
void Feedback::check_cancel() const
{
    if (cancel && *cancel)
        throw Failure("canceled", TESQA_ECANCELED);
}

namespace {

// Writes both outcomes, since succeeded passes an empty message through here too. A null error is
// allowed and the text is then lost, but failed still returns the status.
void fill(tesqa_error *error, int status, int sys_errno, const std::string &message)
{
    if (!error)
        return;
    error->status = status;
    error->sys_errno = sys_errno;
    const std::string text = tesqa_rules::escape(message);
    /* Cut on a UTF-8 boundary, so that a long line stays valid text. */
    size_t n = std::min(text.size(), sizeof error->message - 1);
    // When the text fits, n equals its size and nothing is dropped. Otherwise the byte at n is the
    // first one left out, and if it continues a character the cut moves back to that character's
    // start: for the bytes 61 62 c3 a9 cut at n = 3, a9 is a continuation byte, so n becomes 2.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    memcpy(error->message, text.data(), n);
    error->message[n] = 0;
}

} // namespace

// Rethrows the stored exception to sort it by type, and returns the status that it wrote. The
// clauses must run from special to general: Failure, bad_alloc, length_error and system_error all
// derive from std::exception, so that clause placed earlier would take them and turn their
// statuses into TESQA_EINVAL.
int failed(tesqa_error *error, std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const Failure &f) {
        fill(error, f.status, f.sys_errno, f.what());
        return f.status;
    } catch (const std::bad_alloc &) {
        fill(error, TESQA_ENOMEM, 0, "out of memory");
        return TESQA_ENOMEM;
    } catch (const std::length_error &) {
        /* A size past what a vector can hold: memory that cannot be had. */
        fill(error, TESQA_ENOMEM, 0, "out of memory (a size beyond what can be allocated)");
        return TESQA_ENOMEM;
    } catch (const std::system_error &s) {
        // A thread or lock that cannot be had counts as a lack of resources, hence the
        // out-of-memory status; the system's own code is kept in sys_errno.
        fill(error, TESQA_ENOMEM, s.code().value(), std::string("no thread or lock to spare: ") + s.what());
        return TESQA_ENOMEM;
    } catch (const std::exception &x) {
        fill(error, TESQA_EINVAL, 0, x.what());
        return TESQA_EINVAL;
    } catch (...) {
        fill(error, TESQA_EINVAL, 0, "unknown failure");
        return TESQA_EINVAL;
    }
}

// Also clears whatever message an earlier failed call left in the caller's struct.
void succeeded(tesqa_error *error) { fill(error, TESQA_OK, 0, std::string()); }

namespace {

constexpr int64_t kMaxLoci = 2147483647; /* the routines' locus count is int32 */

[[noreturn]] void invalid(const std::string &what) { throw Failure(what, TESQA_EINVAL); }

bool valid_kernel(int kernel) { return tesqa_rules::kernel_name(kernel) != nullptr; }

// The table may be null only when there are no loci. The message counts loci from 1, so a bad
// value at index 0 is reported at locus 1.
void check_modes(const uint8_t *modes, int64_t loci)
{
    if (!modes && loci > 0)
        invalid("modes: null");
    for (int64_t s = 0; s < loci; ++s)
        if (modes[s] > 2)
            invalid("modes: " + std::to_string(modes[s]) + " at locus " + std::to_string(s + 1) +
                    " is not a code 0, 1 or 2");
}

/* Whether a request imputes, its modes checked when it gives them. */
bool imputes(const tesqa_request &r, int64_t loci)
{
    if (r.missing != TESQA_MISSING_IMPUTE && r.missing != TESQA_MISSING_CODE)
        invalid("missing: not a missing policy");
    // Checked under either policy, so a table with a bad code is refused even when the run passes
    // missing calls through and does not use it.
    if (r.modes)
        check_modes(r.modes, loci);
    return r.missing == TESQA_MISSING_IMPUTE;
}

/* The outputs of a request in memory, checked against a width of cols. */
void check_outputs(const tesqa_request &r, int64_t cols)
{
    // Both callers reach these checks only after returning early for an empty matrix, so cols is
    // at least 1 here, and a request with no rows or no columns succeeds even if its outputs are
    // not set.
    if (!valid_kernel(r.kernel) || r.nbetas < 0 || (r.nbetas > 0 && !r.betas))
        invalid("kernel or betas out of their domain");
    if (r.nbetas > 0 && !r.values && !r.sink)
        invalid("betas, but neither value arrays nor a sink");
    for (int k = 0; r.values && k < r.nbetas; ++k)
        if (!r.values[k])
            invalid("a null value array");
    if (r.values && r.nbetas > 0 && r.values_stride < cols)
        invalid("a value stride narrower than the matrix");
    // The count stride is measured in counts, not in entries, so it is divided by the counts per
    // entry. With 3 classes and 10 columns, a stride of 30 gives 10 and passes, while 29 gives 9
    // and is refused. Dividing the stride also avoids a product that could overflow.
    if (r.counts && r.counts_stride / count_classes(r.kernel) < cols)
        invalid("a count stride narrower than the matrix");
    // Asking for the modes alone is a valid request: the callers copy them out before the matrix
    // run, which then has no values or counts to compute.
    if (r.nbetas == 0 && !r.counts && !r.modes_out && !(r.sink && r.sink_counts))
        invalid("nothing to compute: no betas, counts or modes asked for");
}

/* Whether individuals (rows of codes) share a missing code outside 0..2,
 * which makes a grid kernel's matrix indefinite, and how many of their
 * calls are missing. */
struct MissingShare {
    uint64_t missing = 0, calls = 0;
};

/* A matrix in memory, from packed genotypes: the whole of it into the
 * caller's arrays at once, or a block of rows at a time to a sink. */
struct MemoryRun {
    // The request, feedback and genotypes are held by reference, so a MemoryRun must not outlive
    // the function that built it.
    const tesqa_request &r;
    const Feedback &f;
    const Genotypes &g;
    Block square; /* the matrix's rows and columns in g */
    int workers;

    int64_t rows() const { return square.row_end - square.row_begin; }
    int64_t cols() const { return square.col_end - square.col_begin; }
    // Compares positions in g, not genotypes. Callers pack one shared set of individuals once and
    // give the same range for rows and columns; two sets are packed one after the other, so their
    // ranges differ and no diagonal is assumed.
    bool symmetric() const { return square.row_begin == square.col_begin && square.row_end == square.col_end; }

    Progress progress() const
    {
        Progress p;
        if (f.progress) {
            p.report = f.progress;
            p.context = f.progress_context;
        }
        p.cancel = f.cancel;
        return p;
    }

    void arrays() const
    {
        Targets t;
        t.betas = r.betas;
        t.values = r.values;
        // Betas may be meant for the sink alone. Without value arrays the count is set to 0, so
        // that compute is not asked to write through a null list.
        t.nbetas = r.values ? r.nbetas : 0;
        t.counts = r.counts;
        t.counts_stride = r.counts_stride;
        Block b = square;
        b.stride = r.values_stride;
        if (t.nbetas || t.counts)
            compute(g, r.kernel, b, t, workers, progress());
        // A flag set during the computation ends the run here, before report reads the arrays, so
        // a canceled run does not end as a success.
        f.check_cancel();
    }

    /* Blocks of rows of about 64 MiB of values and counts, each counted as
     * whole rows (or up to the diagonal) and handed on. */
    void to_sink() const
    {
        const int classes = count_classes(r.kernel);
        const int64_t R = rows(), C = cols();
        // Bytes in one row: 8 for each beta's value and 4 for each count. It is computed in double
        // so that a wide matrix cannot overflow the product.
        const double per_row = static_cast<double>(C) * (8.0 * r.nbetas + (r.sink_counts ? 4.0 * classes : 0.0));
        // At least one row, however wide, and no more than the matrix has. With 10000 columns, one
        // beta and no counts a row takes 80000 bytes, and 67108864 / 80000 gives blocks of 838
        // rows. The inner max keeps the division away from 0 when a row holds neither values nor
        // counts.
        const int64_t B = std::max<int64_t>(1, std::min<int64_t>(R, static_cast<int64_t>((64 << 20) / std::max(1.0, per_row))));
        std::vector<ZeroedArray<double>> values;
        std::vector<double *> at;
        for (int k = 0; k < r.nbetas; ++k) {
            // One buffer per beta, reused by every block, so the pointers given to the sink are
            // good only until it returns. A sink that needs the numbers later has to copy them.
            values.emplace_back(static_cast<size_t>(B * C));
            at.push_back(values.back().data());
        }
        ZeroedArray<uint32_t> counts(r.sink_counts ? static_cast<size_t>(B * C * classes) : 0);
        const bool triangle = symmetric() && r.sink_lower_triangle;
        for (int64_t r0 = 0; r0 < R; r0 += B) {
            const int64_t r1 = std::min(R, r0 + B);
            Targets t;
            t.betas = r.betas;
            t.values = at.data();
            t.nbetas = r.nbetas;
            t.counts = counts.empty() ? nullptr : counts.data();
            t.counts_stride = C * classes;
            // For a lower triangle each block stops at the column of its own last row. With 250
            // rows in blocks of 100, the blocks cover columns 0 to 100, 0 to 200 and 0 to 250, end
            // excluded. The stride stays at the full width C, so the layout is the same in each
            // block.
            const int64_t c1 = triangle ? square.col_begin + r1 : square.col_end;
            compute(g, r.kernel, Block{square.row_begin + r0, square.row_begin + r1, square.col_begin, c1, nullptr, C},
                    t, workers, progress());
            f.check_cancel();
            std::vector<const double *> v(at.begin(), at.end());
            tesqa_block b{};
            // Row numbers given to the sink count from the matrix's first row, not from the
            // position in the packed genotypes.
            b.row_begin = r0;
            b.row_end = r1;
            b.cols = C;
            b.lower_triangle = triangle;
            b.values = v.data();
            b.nbetas = r.nbetas;
            b.stride = C;
            b.counts = t.counts;
            b.counts_stride = C * classes;
            const int status = r.sink(r.sink_context, &b);
            // A negative status from the sink becomes the status of the run; a positive one is
            // reported as canceled. Either way no further block is computed.
            if (status)
                throw Failure("the sink stopped the run", status < 0 ? status : TESQA_ECANCELED);
        }
    }

    /* The warnings about what was computed, when anyone listens. */
    void report(const MissingShare &share) const
    {
        if (!f.message)
            return;
        // The cast to unsigned makes one test of two: a negative code such as -9 wraps to a huge
        // number, so only the codes 0, 1 and 2 fail it. With one of those, a missing call is
        // counted as that genotype and the warning does not apply.
        if (r.missing == TESQA_MISSING_CODE && r.kernel == TESQA_MATRIX_SNPGRID && share.missing &&
            static_cast<uint32_t>(r.missing_code) > 2u)
            f.warn(tesqa_rules::indefinite_warning(static_cast<double>(share.missing) /
                                                   static_cast<double>(share.calls)));
        // The summaries read the caller's arrays. Values that went only to the sink are no longer
        // at hand, so they get no report.
        if (!r.values || r.nbetas == 0)
            return;
        const bool sym = symmetric();
        std::vector<tesqa_matrix_summary> summaries(static_cast<size_t>(r.nbetas));
        bool any_flat = false;
        for (int k = 0; k < r.nbetas; ++k) {
            tesqa_matrix_summarize(r.values[k], rows(), cols(), r.values_stride, sym ? 1 : 0, &summaries[k]);
            any_flat |= tesqa_rules::flat(summaries[k]);
        }
        std::vector<uint32_t> sample;
        int64_t pairs = 0;
        // The counts are needed only to suggest a better range of beta, so this extra computation
        // is made once, and only if some matrix is nearly all 0 or 1.
        if (any_flat) {
            /* The counts of the first rows and columns (up to 256 each). */
            const int classes = count_classes(r.kernel);
            const int64_t rr = std::min(rows(), tesqa_rules::kSampleSide), cc = sym ? rr : std::min(cols(), tesqa_rules::kSampleSide);
            std::vector<uint32_t> some(static_cast<size_t>(rr * cc * classes));
            Targets t;
            t.counts = some.data();
            t.counts_stride = cc * classes;
            // Computed afresh from the packed genotypes, since the caller may not have asked for
            // counts. The caller's progress callback and cancel flag are not handed to this small
            // block.
            compute(g, r.kernel,
                    Block{square.row_begin, square.row_begin + rr, square.col_begin, square.col_begin + cc, nullptr, cc},
                    t, workers);
            // A symmetric matrix gives each pair once and leaves out the diagonal, where an
            // individual meets itself: 256 rows give 256 * 255 / 2 = 32640 pairs. A matrix between
            // two sets gives all rr * cc.
            for (int64_t i = 0; i < rr; ++i)
                for (int64_t j = sym ? i + 1 : 0; j < cc; ++j)
                    sample.insert(sample.end(), some.begin() + (i * cc + j) * classes,
                                  some.begin() + (i * cc + j + 1) * classes);
            pairs = static_cast<int64_t>(sample.size()) / classes;
        }
        for (int k = 0; k < r.nbetas; ++k) {
            const double beta = r.betas[k];
            // Written as a negated comparison so that NaN is caught along with 0 and negative
            // numbers. Such a beta gets this warning in place of the usual report.
            if (!(beta > 0) || std::isinf(beta)) {
                char text[40];
                const std::string shown(text, tesqa_rules::format_number(beta, text, sizeof text));
                f.warn("beta " + shown + " is not a positive finite number: the kernels define the values there "
                                         "(NaN, 0 or 1), but they tell the individuals apart not at all");
                continue;
            }
            char text[40];
            const std::string name =
                "the matrix of beta " + std::string(text, tesqa_rules::format_number(beta, text, sizeof text));
            const tesqa_rules::Report rep = tesqa_rules::report(name, summaries[static_cast<size_t>(k)], sym, r.kernel,
                                                                beta, any_flat ? sample.data() : nullptr, pairs);
            if (!rep.warning.empty())
                f.warn(rep.warning);
        }
    }

    void run(const MissingShare &share) const
    {
        // Arrays and a sink may both be given. The matrix is then computed once for each, because
        // the sink's blocks have their own buffers and layout.
        if (r.values || r.counts)
            arrays();
        if (r.sink)
            to_sink();
        report(share);
    }
};

void fill_result(tesqa_run_result *result, int64_t rows, int64_t cols, bool symmetric, int kernel, int64_t loci)
{
    if (!result)
        return;
    result->rows = rows;
    result->cols = cols;
    result->symmetric = symmetric;
    result->kernel = kernel;
    result->loci = loci;
}

void run_codes(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    const int64_t na = r.na, nb = r.nb, loci = r.loci;
    if (!valid_kernel(r.kernel) || na < 0 || nb < 0 || loci < 0 || loci > kMaxLoci)
        invalid("kernel, individuals or loci out of their domain");
    // Zero is allowed, while a negative stride has to be refused: the pointer arithmetic below
    // casts strides to size_t, where it would turn into a huge offset.
    if (r.a_individual_stride < 0 || r.a_locus_stride < 0 || r.b_individual_stride < 0 || r.b_locus_stride < 0)
        invalid("a negative stride");
    // The two sides are one set only when pointer, size and strides all agree. An equal copy at
    // another address counts as a second set, so its matrix is not treated as symmetric.
    const bool square = r.a == r.b && na == nb && r.a_individual_stride == r.b_individual_stride &&
                        r.a_locus_stride == r.b_locus_stride;
    // Filled before the early return, so that an empty run still tells its shape and kernel.
    fill_result(result, na, nb, square, r.kernel, loci);
    if (na == 0 || nb == 0)
        return;
    check_outputs(r, nb);
    if (loci > 0 && (!r.a || !r.b))
        invalid("codes: null");
    const bool impute = imputes(r, loci);
    const int workers = resolve_threads(r.threads);
    /* a's individuals first, then b's unless b is a, and the block
     * between them. */
    std::vector<CodeRow> rows;
    rows.reserve(static_cast<size_t>(na) + (square ? 0 : static_cast<size_t>(nb)));
    for (int64_t i = 0; i < na; ++i)
        rows.push_back({r.a + static_cast<size_t>(i) * static_cast<size_t>(r.a_individual_stride), r.a_locus_stride});
    if (!square)
        for (int64_t j = 0; j < nb; ++j)
            rows.push_back({r.b + static_cast<size_t>(j) * static_cast<size_t>(r.b_individual_stride), r.b_locus_stride});
    std::vector<uint8_t> modes;
    if (impute && !r.modes) {
        /* Over every individual of a and b together. */
        modes.assign(static_cast<size_t>(loci), 0);
        std::vector<int32_t> both;
        if (square) {
            locus_modes(r.a, na, r.a_individual_stride, r.a_locus_stride, loci, r.missing_code, modes.data(), workers);
        } else {
            // Two sets with their own strides are gathered into one dense table, one individual
            // after another, because locus_modes takes a single base and stride. With na = 2, nb =
            // 1 and 3 loci, b's only individual lands at indices 6 to 8.
            both.resize(static_cast<size_t>((na + nb) * loci));
            for (int64_t k = 0; k < na + nb; ++k)
                for (int64_t s = 0; s < loci; ++s)
                    both[static_cast<size_t>(k * loci + s)] = rows[static_cast<size_t>(k)].codes[s * rows[static_cast<size_t>(k)].locus_stride];
            locus_modes(both.data(), na + nb, loci, 1, loci, r.missing_code, modes.data(), workers);
        }
    }
    // Null stands for a run that does not impute. In that case modes_out is left untouched, even
    // when the request gives a table of modes.
    const uint8_t *use = impute ? (r.modes ? r.modes : modes.data()) : nullptr;
    if (r.modes_out && use)
        memcpy(r.modes_out, use, static_cast<size_t>(loci));
    MissingShare share;
    // This reads each code once more, so it is done only when the share can matter: missing calls
    // are passed through and someone listens for warnings.
    if (!impute && f.message)
        for (const CodeRow &row : rows)
            for (int64_t s = 0; s < loci; ++s) {
                share.missing += row.codes[s * row.locus_stride] == r.missing_code;
                ++share.calls;
            }
    Genotypes g;
    if (use)
        set_imputation(g, r.missing_code, loci ? use : reinterpret_cast<const uint8_t *>(""));
    pack_code_rows(g, rows, loci, workers, square ? Needed{0, na, 0, 0} : Needed{0, na, na, na + nb});
    // The ranges repeat those just packed. The null pointer and zero stride are placeholders:
    // arrays sets the stride from the request, and to_sink builds a block of its own each time.
    const MemoryRun run{r, f, g, square ? Block{0, na, 0, na, nullptr, 0} : Block{0, na, na, na + nb, nullptr, 0},
                        workers};
    run.run(share);
}

} // namespace

int check_bed_bytes(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci)
{
    if (!bed || individuals < 0 || loci < 0 || loci > kMaxLoci || bed_bytes < 0)
        return TESQA_EINVAL;
    if (bed_bytes < tesqa_matrix::bed::kHeaderBytes || !tesqa_matrix::bed::has_magic(bed))
        return TESQA_EBED;
    const int64_t row = tesqa_matrix::bed::row_bytes(individuals);
    // Dividing first keeps row * loci below from overflowing: the product is formed only once loci
    // is known to fit. At four genotypes a byte, 5 individuals take 2 bytes a locus, so 100 loci
    // need exactly 200 bytes after the header. With no individuals a row takes 0 bytes, and
    // nothing may follow the header.
    if (row > 0 && loci > (bed_bytes - tesqa_matrix::bed::kHeaderBytes) / row)
        return TESQA_EBED;
    if (bed_bytes - tesqa_matrix::bed::kHeaderBytes != row * loci)
        return TESQA_EBED;
    return TESQA_OK;
}

namespace {

void run_bed(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    const int64_t individuals = r.individuals, loci = r.loci;
    const int status = check_bed_bytes(r.bed, r.bed_bytes, individuals, loci);
    if (status == TESQA_EBED)
        throw Failure(".bed contents do not match: wrong magic bytes or size not matching the individual and locus "
                      "counts",
                      TESQA_EBED);
    if (status != TESQA_OK || !valid_kernel(r.kernel))
        invalid("bed, individuals, loci or kernel out of their domain");
    // A null list means every individual in the order of the .bed, and nrows or ncols is then
    // ignored.
    const int64_t nrows = r.rows ? r.nrows : individuals, ncols = r.cols ? r.ncols : individuals;
    auto valid_indices = [&](const int64_t *list, int64_t count) {
        if (count < 0 || (count > 0 && !list))
            return false;
        for (int64_t k = 0; k < count; ++k)
            if (list[k] < 0 || list[k] >= individuals)
                return false;
        return true;
    };
    if ((r.rows && !valid_indices(r.rows, nrows)) || (r.cols && !valid_indices(r.cols, ncols)))
        invalid("an individual index outside the .bed's");
    // Unlike the pointer test for codes in memory, two separate lists with equal contents in equal
    // order count as the same. A null list beside an explicit list of everyone does not.
    const bool same = nrows == ncols && (r.rows == r.cols || (r.rows && r.cols && std::equal(r.rows, r.rows + nrows, r.cols)));
    fill_result(result, nrows, ncols, same, r.kernel, loci);
    if (nrows == 0 || ncols == 0)
        return;
    check_outputs(r, ncols);
    const bool impute = imputes(r, loci);
    const int workers = resolve_threads(r.threads);
    const uint8_t *body = r.bed + tesqa_matrix::bed::kHeaderBytes;
    std::vector<uint8_t> modes;
    if (impute && !r.modes) {
        /* Among every individual of the .bed. */
        modes.assign(static_cast<size_t>(loci), 0);
        // Since the modes do not depend on the chosen rows and columns, a matrix of a few
        // individuals has the same entries as the matrix of all of them.
        locus_modes(body, individuals, loci, nullptr, 0, modes.data(), workers);
    }
    const uint8_t *use = impute ? (r.modes ? r.modes : modes.data()) : nullptr;
    if (r.modes_out && use)
        memcpy(r.modes_out, use, static_cast<size_t>(loci));
    /* The rows' individuals, then the columns' unless they are the same list. */
    std::vector<int64_t> source;
    const int64_t packed = same ? nrows : nrows + ncols;
    source.reserve(static_cast<size_t>(packed));
    for (int64_t k = 0; k < nrows; ++k)
        source.push_back(r.rows ? r.rows[k] : k);
    if (!same)
        for (int64_t k = 0; k < ncols; ++k)
            source.push_back(r.cols ? r.cols[k] : k);
    MissingShare share;
    if (!impute && f.message) {
        const int64_t row = tesqa_matrix::bed::row_bytes(individuals);
        // Loci form the outer loop because the .bed stores one locus after another. An individual
        // listed twice is counted twice, as it is in the matrix.
        for (int64_t s = 0; s < loci; ++s)
            for (const int64_t i : source) {
                share.missing += tesqa_matrix::bed::genotype_bits(body + s * row, i) == tesqa_matrix::bed::kMissingBits;
                ++share.calls;
            }
    }
    Genotypes g;
    if (use)
        set_imputation(g, r.missing_code, loci ? use : reinterpret_cast<const uint8_t *>(""));
    else
        set_missing(g, r.missing_code);
    allocate(g, packed, loci);
    pack_bed_selected(g, body, individuals, source.data(), 0, loci, workers);
    const MemoryRun run{r, f, g, same ? Block{0, nrows, 0, nrows, nullptr, 0} : Block{0, nrows, nrows, nrows + ncols, nullptr, 0},
                        workers};
    run.run(share);
}

} // namespace

void run_memory(const tesqa_request &r, const Feedback &f, tesqa_run_result *result)
{
    if (r.out || r.counts_out || r.pieces)
        throw usage("genotypes in memory go to arrays or a sink; matrix files are written with tesqa_writer_open");
    /* Their rows and columns need not be one set of individuals with a
     * diagonal of its own. */
    if (r.normalize)
        throw usage("normalize: a run on a fileset or on count files; scale a matrix of genotypes in memory by "
                    "its own diagonal");
    if (r.source == TESQA_SOURCE_CODES)
        run_codes(r, f, result);
    else
        run_bed(r, f, result);
}

} // namespace tesqa_matrix

extern "C" {

TESQA_MATRIX_API void tesqa_request_init(tesqa_request *request)
{
    if (!request)
        return;
    /* A caller that mirrors an older header's layout (a binding through
     * its foreign-function interface) sets its own size first: the struct
     * it holds ends there, and the fields past it read as 0 in every call.
     * Any other size, set or not, is this header's. */
    const size_t before_normalize = offsetof(tesqa_request, normalize);
    const size_t size = request->size == before_normalize ? before_normalize : sizeof *request;
    // Clears only the bytes that the caller's struct has; using this header's full size would
    // write past the end of a shorter one.
    memset(request, 0, size);
    request->size = size;
    request->source = TESQA_SOURCE_FILESET;
    request->missing = TESQA_MISSING_IMPUTE;
    request->missing_code = -9;
    // Not a valid kernel, so a caller who forgets to choose one gets an error instead of a default
    // kernel.
    request->kernel = -1;
    request->format = TESQA_FORMAT_BIN;
    request->precision = TESQA_DOUBLE;
}

TESQA_MATRIX_API int tesqa_run(const tesqa_request *request, tesqa_run_result *result, tesqa_error *error)
{
    return tesqa_matrix::guarded(error, [&] {
        using tesqa_matrix::Failure;
        // The request must reach at least to the end of message_context. A struct that was zeroed
        // but not initialized has size 0 and is refused here.
        if (!request || request->size < offsetof(tesqa_request, message_context) + sizeof(void *))
            throw Failure("request: null, or its size field not set (tesqa_request_init)", TESQA_EINVAL);
        /* A request of an older, shorter layout reads as zeros past its end. */
        tesqa_request r;
        memset(&r, 0, sizeof r);
        // The smaller size wins in both directions: a shorter request leaves zeros in the later
        // fields, and of a longer one only the part known here is read.
        memcpy(&r, request, std::min(request->size, sizeof r));
        if (result) {
            const size_t size = result->size;
            if (size < sizeof(size_t))
                throw Failure("result: its size field not set", TESQA_EINVAL);
            tesqa_run_result zero;
            memset(&zero, 0, sizeof zero);
            zero.size = size;
            // The result is cleared before the run, so after a failure it holds zeros rather than
            // numbers of an earlier call. Its own size is read first and put back, since it limits
            // each write into the struct.
            memcpy(result, &zero, std::min(size, sizeof zero));
        }
        // The run fills this full-size copy, which reaches the caller only after success and cut
        // to the caller's size, so the layers below need not know how long the caller's struct is.
        tesqa_run_result full;
        memset(&full, 0, sizeof full);
        tesqa_matrix::Feedback f;
        f.message = r.message;
        f.context = r.message_context;
        f.progress = r.progress;
        f.progress_context = r.progress_context;
        f.cancel = r.cancel;
        switch (r.source) {
        case TESQA_SOURCE_CODES:
        case TESQA_SOURCE_BED:
            tesqa_matrix::run_memory(r, f, &full);
            break;
        case TESQA_SOURCE_FILESET:
        case TESQA_SOURCE_COUNTS:
        case TESQA_SOURCE_PIECES:
            tesqa_matrix::run_files(r, f, &full);
            break;
        default:
            throw Failure("source: " + std::to_string(r.source) + " is not a source", TESQA_EINVAL);
        }
        if (result) {
            const size_t size = result->size;
            full.size = size;
            memcpy(result, &full, std::min(size, sizeof full));
        }
    });
}

} // extern "C"
