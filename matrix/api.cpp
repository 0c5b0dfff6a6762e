/* The C interface: argument checks, then packing and the engine.  No
 * exception leaves this file. */
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "bed.h"
#include "engine.h"
#include "genotypes.h"
#include "tesqa_matrix.h"

using namespace tesqa_matrix;

namespace {

// Loop counters and sizes here are int64_t, so a larger count would only go wrong further down;
// the checks compare against this limit before packing starts.
constexpr int64_t kMaxLoci = 2147483647; /* the routines' locus count is int32 */

// A kernel that is not listed here is turned away with TESQA_MATRIX_EINVAL, so a new one must be
// added to this test as well as to the engine.
bool valid_kernel(int kernel)
{
    return kernel == TESQA_MATRIX_HYPERCUBE || kernel == TESQA_MATRIX_SNPGRID ||
           kernel == TESQA_MATRIX_SNPHAMMING;
}

// Ranges are half-open: row_begin 2 and row_end 5 cover individuals 2, 3 and 4. Both ranges index
// the same set of individuals, so each is bounded by `individuals`.
int check_block(int64_t individuals, int64_t loci, int kernel, int64_t row_begin, int64_t row_end,
                int64_t col_begin, int64_t col_end, const double *out, int64_t out_stride)
{
    if (!valid_kernel(kernel) || individuals < 0 || loci < 0 || loci > kMaxLoci)
        return TESQA_MATRIX_EINVAL;
    if (row_begin < 0 || row_begin > row_end || row_end > individuals || col_begin < 0 ||
        col_begin > col_end || col_end > individuals)
        return TESQA_MATRIX_EINVAL;
    // An empty block writes nothing, so a null out and any stride pass for it. Otherwise the
    // stride, counted in doubles, must hold one row of the block, not a row of the whole matrix:
    // columns 10 to 14 need a stride of at least 4.
    if (row_end > row_begin && col_end > col_begin) {
        if (!out || out_stride < col_end - col_begin)
            return TESQA_MATRIX_EINVAL;
    }
    return TESQA_MATRIX_OK;
}

// Bad arguments give EINVAL, while contents that disagree with the stated counts give EBED. The
// size must match exactly: 5 individuals take 2 bytes per locus, so 3 loci need 3 + 2 * 3 = 9
// bytes, and 8 or 10 are both refused.
int check_bed(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci)
{
    if (!bed || individuals < 0 || loci < 0 || loci > kMaxLoci || bed_bytes < 0)
        return TESQA_MATRIX_EINVAL;
    // The length is tested first because has_magic reads three bytes.
    if (bed_bytes < bed::kHeaderBytes || !bed::has_magic(bed))
        return TESQA_MATRIX_EBED;
    const int64_t row = bed::row_bytes(individuals);
    // Dividing instead of multiplying keeps huge counts from overflowing; once this passes, row *
    // loci is at most bed_bytes and the product in the next test is exact. With no individuals row
    // is 0, the division is skipped, and the buffer must be the header alone.
    if (row > 0 && loci > (bed_bytes - bed::kHeaderBytes) / row)
        return TESQA_MATRIX_EBED;
    if (bed_bytes - bed::kHeaderBytes != row * loci)
        return TESQA_MATRIX_EBED;
    return TESQA_MATRIX_OK;
}

// Checks that indices lie in [0, individuals) and nothing more: order is free and duplicates are
// accepted. A null list passes only with a count of 0.
bool valid_indices(const int64_t *list, int64_t count, int64_t individuals)
{
    if (count < 0 || (count > 0 && !list))
        return false;
    for (int64_t k = 0; k < count; ++k)
        if (list[k] < 0 || list[k] >= individuals)
            return false;
    return true;
}

} // namespace

// Computes one block of the matrix for a single array of codes, in three stages: check, pack,
// compute. Since row and column ranges refer to the same individuals, a caller can build a large
// matrix from several calls with different blocks.
extern "C" int tesqa_matrix_codes(const int32_t *codes, int64_t individuals, int64_t loci, int kernel,
                                  double beta, int64_t row_begin, int64_t row_end, int64_t col_begin,
                                  int64_t col_end, double *out, int64_t out_stride, int threads)
{
    int status = check_block(individuals, loci, kernel, row_begin, row_end, col_begin, col_end, out,
                             out_stride);
    if (status != TESQA_MATRIX_OK)
        return status;
    // Tested before codes, so an empty block succeeds even with a null codes pointer.
    if (row_end == row_begin || col_end == col_begin)
        return TESQA_MATRIX_OK;
    // With no loci there is nothing to read, so null codes are accepted then and the block is
    // still computed.
    if (!codes && loci > 0)
        return TESQA_MATRIX_EINVAL;
    try {
        const int workers = resolve_threads(threads);
        Genotypes g;
        // Needed names the two ranges of individuals that the block uses, the same bounds that
        // compute receives below.
        pack_codes(g, codes, individuals, loci, workers, Needed{row_begin, row_end, col_begin, col_end});
        compute(g, kernel, beta, Block{row_begin, row_end, col_begin, col_end, out, out_stride}, workers);
    } catch (const std::bad_alloc &) {
        return TESQA_MATRIX_ENOMEM;
    }
    return TESQA_MATRIX_OK;
}

// The same block computation from .bed bytes held in memory. The bytes are checked before the
// block, so a malformed buffer yields EBED even if the block is empty or its bounds are wrong as
// well.
extern "C" int tesqa_matrix_bed(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
                                int32_t missing_code, int kernel, double beta, int64_t row_begin,
                                int64_t row_end, int64_t col_begin, int64_t col_end, double *out,
                                int64_t out_stride, int threads)
{
    int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status == TESQA_MATRIX_OK)
        status = check_block(individuals, loci, kernel, row_begin, row_end, col_begin, col_end, out,
                             out_stride);
    if (status != TESQA_MATRIX_OK)
        return status;
    if (row_end == row_begin || col_end == col_begin)
        return TESQA_MATRIX_OK;
    try {
        const int workers = resolve_threads(threads);
        Genotypes g;
        // g is set up in order: how missing calls are coded, then room for the individuals and
        // loci, then the genotypes themselves.
        set_missing(g, missing_code);
        allocate(g, individuals, loci);
        // The packer gets the first locus row, past the magic bytes, and the full locus range from
        // 0 to loci.
        pack_bed_rows(g, bed + bed::kHeaderBytes, 0, loci, workers);
        compute(g, kernel, beta, Block{row_begin, row_end, col_begin, col_end, out, out_stride}, workers);
    } catch (const std::bad_alloc &) {
        return TESQA_MATRIX_ENOMEM;
    }
    return TESQA_MATRIX_OK;
}

namespace {

// One mode per locus, each a code 0, 1 or 2. Null stands for an empty array and so passes only
// with no loci. The loop trusts loci as the array's length, and a negative count would pass with a
// non-null pointer, so callers check the range of loci first.
bool valid_modes(const uint8_t *modes, int64_t loci)
{
    if (!modes)
        return loci == 0;
    for (int64_t s = 0; s < loci; ++s)
        if (modes[s] > 2)
            return false;
    return true;
}

/* What a call asks for: the matrices of some betas and perhaps the counts. */
struct Request {
    // The kernel also fixes how many counts each pair takes, through count_classes.
    int kernel;
    // Borrowed pointers: a Request owns nothing, so the arrays must outlive the call it is passed
    // to.
    const double *betas;
    int nbetas;
    // One matrix per beta, out[k] for betas[k], all sharing out_stride.
    double *const *out;
    int64_t out_stride;
    // Null when the caller wants no counts; allowed to be set together with betas.
    uint32_t *counts;
    // Measured in uint32_t elements, not in pairs.
    int64_t counts_stride;
};

/* Bounds already checked: nbetas matrices of width `width`, or none with
 * counts instead. */
bool valid_request(const Request &r, int64_t width)
{
    // The kernel is tested first because count_classes is asked about it further down.
    if (!valid_kernel(r.kernel) || r.nbetas < 0 || (r.nbetas > 0 && (!r.betas || !r.out)))
        return false;
    for (int k = 0; k < r.nbetas; ++k)
        if (!r.out[k])
            return false;
    // out_stride is ignored when only counts are wanted.
    if (r.nbetas > 0 && r.out_stride < width)
        return false;
    // Each pair takes count_classes entries, so a row needs width times that many. Division avoids
    // overflow in the product: with 2 classes and a width of 5, a stride of 9 gives 4 and fails,
    // while 10 gives 5 and passes.
    if (r.counts && r.counts_stride / count_classes(r.kernel) < width)
        return false;
    // A request for neither values nor counts is an error, not a call that does nothing.
    return r.nbetas > 0 || r.counts;
}

// Moves the request's outputs into Targets and keeps only the index ranges of `bounds`. That is
// why callers build their Block with a null out and stride 0: the matrices travel in t.values and
// the stride is filled in here.
void run(const Genotypes &g, const Request &r, const Block &bounds, int workers)
{
    Targets t;
    t.betas = r.betas;
    t.values = r.out;
    t.nbetas = r.nbetas;
    t.counts = r.counts;
    t.counts_stride = r.counts_stride;
    Block block = bounds;
    block.stride = r.out_stride;
    compute(g, r.kernel, block, t, workers);
}

/* modes null: missing calls keep their code. */
int codes_cross(const int32_t *a, int64_t na, int64_t a_individual_stride, int64_t a_locus_stride,
                const int32_t *b, int64_t nb, int64_t b_individual_stride, int64_t b_locus_stride,
                int64_t loci, int32_t missing_code, const uint8_t *modes, const Request &request,
                int threads)
{
    const int kernel = request.kernel;
    if (!valid_kernel(kernel) || na < 0 || nb < 0 || loci < 0 || loci > kMaxLoci)
        return TESQA_MATRIX_EINVAL;
    // Strides count int32 elements. Zero is allowed and makes successive individuals or loci read
    // the same element; negative strides are refused, which also keeps the size_t casts below
    // meaningful.
    if (a_individual_stride < 0 || a_locus_stride < 0 || b_individual_stride < 0 || b_locus_stride < 0)
        return TESQA_MATRIX_EINVAL;
    // Comes before valid_request, so an empty cross succeeds without output pointers, though the
    // kernel, sizes and strides must still be valid.
    if (na == 0 || nb == 0)
        return TESQA_MATRIX_OK;
    if (!valid_request(request, nb) || (loci > 0 && (!a || !b)))
        return TESQA_MATRIX_EINVAL;
    // Compares addresses and strides, not contents: equal data at two addresses is packed twice
    // and treated as two sets. When true, one packed copy serves as both rows and columns.
    const bool square = a == b && na == nb && a_individual_stride == b_individual_stride &&
                        a_locus_stride == b_locus_stride;
    try {
        const int workers = resolve_threads(threads);
        /* a's individuals first, then b's unless b is a, and the block
         * between them. */
        std::vector<CodeRow> rows;
        rows.reserve(static_cast<size_t>(na) + (square ? 0 : static_cast<size_t>(nb)));
        // The two strides let either array order in without a copy. For 100 loci, a row per
        // individual uses strides 100 and 1; a row per locus over n individuals uses 1 and n.
        for (int64_t i = 0; i < na; ++i)
            rows.push_back({a + static_cast<size_t>(i) * static_cast<size_t>(a_individual_stride), a_locus_stride});
        if (!square)
            for (int64_t j = 0; j < nb; ++j)
                rows.push_back({b + static_cast<size_t>(j) * static_cast<size_t>(b_individual_stride), b_locus_stride});
        Genotypes g;
        // Without modes, missing_code is not used at all on this path.
        if (modes)
            set_imputation(g, missing_code, modes);
        // Packed positions, not caller indices. With na = 3 and nb = 2, rows are 0 to 3 and
        // columns 3 to 5. In the square case the row range already covers the columns, so the
        // column range is left empty.
        pack_code_rows(g, rows, loci, workers,
                       square ? Needed{0, na, 0, 0} : Needed{0, na, na, na + nb});
        // Equal row and column ranges make the square case a block on the diagonal; otherwise b's
        // individuals start at na. These ranges must agree with the order in which `rows` was
        // filled.
        run(g, request, square ? Block{0, na, 0, na, nullptr, 0} : Block{0, na, na, na + nb, nullptr, 0},
            workers);
    } catch (const std::bad_alloc &) {
        return TESQA_MATRIX_ENOMEM;
    }
    return TESQA_MATRIX_OK;
}

// Matrix between two lists of individuals from a .bed. Only the listed individuals are packed, in
// list order, so row k of the output belongs to rows[k] and column k to cols[k].
int bed_select(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
               int32_t missing_code, const uint8_t *modes, const int64_t *rows, int64_t nrows,
               const int64_t *cols, int64_t ncols, const Request &request, int threads)
{
    const int kernel = request.kernel;
    int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status != TESQA_MATRIX_OK)
        return status;
    if (!valid_kernel(kernel))
        return TESQA_MATRIX_EINVAL;
    // A null list means everyone in file order, and the count passed with it is overwritten.
    if (!rows)
        nrows = individuals;
    if (!cols)
        ncols = individuals;
    if ((rows && !valid_indices(rows, nrows, individuals)) || (cols && !valid_indices(cols, ncols, individuals)))
        return TESQA_MATRIX_EINVAL;
    if (nrows == 0 || ncols == 0)
        return TESQA_MATRIX_OK;
    if (!valid_request(request, ncols))
        return TESQA_MATRIX_EINVAL;
    // Lists match if they are the same pointer, both null included, or hold equal indices in the
    // same order; the length test comes first so that std::equal stays within cols. A null list
    // against a written-out 0, 1, 2, ... is not recognised, which costs a second packing of those
    // individuals.
    const bool same = nrows == ncols && (rows == cols || (rows && cols && std::equal(rows, rows + nrows, cols)));
    try {
        const int workers = resolve_threads(threads);
        /* The rows' individuals, then the columns' unless they are the same list. */
        std::vector<int64_t> source;
        // For rows {4, 1} and cols {1, 7, 7}, packed is 5 and source becomes 4, 1, 1, 7, 7. The
        // block is then rows 0 to 2 against columns 2 to 5; individuals shared by the lists or
        // repeated within one are simply packed again.
        const int64_t packed = same ? nrows : nrows + ncols;
        source.reserve(static_cast<size_t>(packed));
        for (int64_t k = 0; k < nrows; ++k)
            source.push_back(rows ? rows[k] : k);
        if (!same)
            for (int64_t k = 0; k < ncols; ++k)
                source.push_back(cols ? cols[k] : k);
        Genotypes g;
        if (modes)
            set_imputation(g, missing_code, modes);
        else
            set_missing(g, missing_code);
        // Sized for the selected individuals, not for those in the file.
        allocate(g, packed, loci);
        // The file's own count of individuals is still passed, since it determines the length of a
        // locus row in the .bed; source maps each packed position to its individual there.
        pack_bed_selected(g, bed + bed::kHeaderBytes, individuals, source.data(), 0, loci, workers);
        run(g, request,
            same ? Block{0, nrows, 0, nrows, nullptr, 0} : Block{0, nrows, nrows, nrows + ncols, nullptr, 0},
            workers);
    } catch (const std::bad_alloc &) {
        return TESQA_MATRIX_ENOMEM;
    }
    return TESQA_MATRIX_OK;
}

} // namespace

// Single-beta form of codes_cross. The null modes select the path that leaves missing calls alone,
// so the 0 given as missing code has no effect.
extern "C" int tesqa_matrix_codes_cross(const int32_t *a, int64_t na, int64_t a_individual_stride,
                                        int64_t a_locus_stride, const int32_t *b, int64_t nb,
                                        int64_t b_individual_stride, int64_t b_locus_stride, int64_t loci,
                                        int kernel, double beta, double *out, int64_t out_stride,
                                        int threads)
{
    // Wraps the one matrix as an array of one. A null out is caught later, by valid_request, and
    // only if neither side is empty.
    double *const outs[1] = {out};
    return codes_cross(a, na, a_individual_stride, a_locus_stride, b, nb, b_individual_stride,
                       b_locus_stride, loci, 0, nullptr,
                       Request{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

extern "C" int tesqa_matrix_codes_cross_imputed(const int32_t *a, int64_t na, int64_t a_individual_stride,
                                                int64_t a_locus_stride, const int32_t *b, int64_t nb,
                                                int64_t b_individual_stride, int64_t b_locus_stride,
                                                int64_t loci, int32_t missing_code, const uint8_t *modes,
                                                int kernel, double beta, double *out, int64_t out_stride,
                                                int threads)
{
    // The range of loci is checked here, ahead of codes_cross, because valid_modes reads that many
    // entries.
    if (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci))
        return TESQA_MATRIX_EINVAL;
    double *const outs[1] = {out};
    // modes can be null here only when loci is 0. Passing null on would mean "no imputation" to
    // codes_cross, so a non-null pointer stands in; no mode exists to be read through it.
    return codes_cross(a, na, a_individual_stride, a_locus_stride, b, nb, b_individual_stride,
                       b_locus_stride, loci, missing_code, modes ? modes : reinterpret_cast<const uint8_t *>(""),
                       Request{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

// Without modes, missing calls in the .bed take missing_code as their code.
extern "C" int tesqa_matrix_bed_select(const uint8_t *bed, int64_t bed_bytes, int64_t individuals,
                                       int64_t loci, int32_t missing_code, int kernel, double beta,
                                       const int64_t *rows, int64_t nrows, const int64_t *cols,
                                       int64_t ncols, double *out, int64_t out_stride, int threads)
{
    double *const outs[1] = {out};
    return bed_select(bed, bed_bytes, individuals, loci, missing_code, nullptr, rows, nrows, cols, ncols,
                      Request{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

// Takes no missing code from the caller. Modes are checked before the .bed, so when both are bad
// the result is EINVAL, not EBED.
extern "C" int tesqa_matrix_bed_imputed(const uint8_t *bed, int64_t bed_bytes, int64_t individuals,
                                        int64_t loci, const uint8_t *modes, int kernel, double beta,
                                        const int64_t *rows, int64_t nrows, const int64_t *cols,
                                        int64_t ncols, double *out, int64_t out_stride, int threads)
{
    if (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci))
        return TESQA_MATRIX_EINVAL;
    double *const outs[1] = {out};
    // As in the codes version, the non-null substitute keeps bed_select on its imputing branch
    // when there are no loci.
    return bed_select(bed, bed_bytes, individuals, loci, 0, modes ? modes : reinterpret_cast<const uint8_t *>(""),
                      rows, nrows, cols, ncols, Request{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

// General form: several betas, optional counts, or counts alone with nbetas 0. Genotypes are
// packed once and one compute call serves the whole request.
extern "C" int tesqa_matrix_bed_many(const uint8_t *bed, int64_t bed_bytes, int64_t individuals,
                                     int64_t loci, int32_t missing_code, const uint8_t *modes, int kernel,
                                     const double *betas, int nbetas, const int64_t *rows, int64_t nrows,
                                     const int64_t *cols, int64_t ncols, double *const *out,
                                     int64_t out_stride, uint32_t *counts, int64_t counts_stride,
                                     int threads)
{
    // Null modes are a valid choice here, meaning missing_code is used, so they are not passed to
    // valid_modes, which would refuse them for any positive number of loci.
    if (modes && (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci)))
        return TESQA_MATRIX_EINVAL;
    return bed_select(bed, bed_bytes, individuals, loci, missing_code, modes, rows, nrows, cols, ncols,
                      Request{kernel, betas, nbetas, out, out_stride, counts, counts_stride}, threads);
}

// The codes counterpart of the call above. Null modes mean that missing_code is ignored and each
// code is taken as it stands.
extern "C" int tesqa_matrix_codes_many(const int32_t *a, int64_t na, int64_t a_individual_stride,
                                       int64_t a_locus_stride, const int32_t *b, int64_t nb,
                                       int64_t b_individual_stride, int64_t b_locus_stride, int64_t loci,
                                       int32_t missing_code, const uint8_t *modes, int kernel,
                                       const double *betas, int nbetas, double *const *out,
                                       int64_t out_stride, uint32_t *counts, int64_t counts_stride,
                                       int threads)
{
    if (modes && (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci)))
        return TESQA_MATRIX_EINVAL;
    return codes_cross(a, na, a_individual_stride, a_locus_stride, b, nb, b_individual_stride,
                       b_locus_stride, loci, missing_code, modes,
                       Request{kernel, betas, nbetas, out, out_stride, counts, counts_stride}, threads);
}

// Turns pair counts into values for one beta without touching genotypes, so counts kept from an
// earlier call can be reused for further betas. The kernel must be the one the counts were made
// with; nothing here can detect a mismatch.
extern "C" int tesqa_matrix_values(int kernel, double beta, const uint32_t *counts, int64_t pairs,
                                   double *out)
{
    if (!valid_kernel(kernel) || pairs < 0 || (pairs > 0 && (!counts || !out)))
        return TESQA_MATRIX_EINVAL;
    values_from_counts(kernel, beta, counts, pairs, out);
    return TESQA_MATRIX_OK;
}

// Finds a mode for each locus, among the listed individuals or, with a null list, without such a
// restriction; count is validated only when a list is given. The result has the layout that the
// modes arguments above expect.
extern "C" int tesqa_bed_modes(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
                               const int64_t *among, int64_t count, uint8_t *modes, int threads)
{
    const int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status != TESQA_MATRIX_OK)
        return status;
    if ((among && !valid_indices(among, count, individuals)) || (!modes && loci > 0))
        return TESQA_MATRIX_EINVAL;
    locus_modes(bed + bed::kHeaderBytes, individuals, loci, among, count, modes, resolve_threads(threads));
    return TESQA_MATRIX_OK;
}

extern "C" int tesqa_codes_modes(const int32_t *codes, int64_t individuals, int64_t individual_stride,
                                 int64_t locus_stride, int64_t loci, int32_t missing_code, uint8_t *modes,
                                 int threads)
{
    // Null codes are accepted if there are no individuals or no loci, but modes must have room
    // whenever loci is positive, because each locus has an entry even when nobody is there to
    // count.
    if (individuals < 0 || loci < 0 || loci > kMaxLoci || individual_stride < 0 || locus_stride < 0 ||
        (loci > 0 && !modes) || (loci > 0 && individuals > 0 && !codes))
        return TESQA_MATRIX_EINVAL;
    locus_modes(codes, individuals, individual_stride, locus_stride, loci, missing_code, modes,
                resolve_threads(threads));
    return TESQA_MATRIX_OK;
}

// Tallies entries in one pass. With symmetric set, only the part strictly above the diagonal is
// read: a 4 x 4 matrix gives 6 entries. The lower triangle is never compared, so symmetry is taken
// on the caller's word.
extern "C" int tesqa_matrix_summarize(const double *matrix, int64_t rows, int64_t cols, int64_t stride,
                                      int symmetric, tesqa_matrix_summary *summary)
{
    if (!summary || rows < 0 || cols < 0 || (symmetric && rows != cols) ||
        (rows > 0 && cols > 0 && (!matrix || stride < cols)))
        return TESQA_MATRIX_EINVAL;
    // Minimum and maximum start as NaN and stay so if no number is found, which tells an empty or
    // all-NaN matrix apart from one whose extremes are real values.
    tesqa_matrix_summary s{0, 0, 0, 0, 0, NAN, NAN};
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = symmetric ? i + 1 : 0; j < cols; ++j) {
            const double v = matrix[i * stride + j];
            ++s.entries;
            // NaNs count as entries but are kept out of the tallies and extremes below.
            if (std::isnan(v)) {
                ++s.nans;
                continue;
            }
            // Negative zero compares equal to 0 and is counted too; subnormals are a separate
            // class and do not include zeros.
            s.zeros += v == 0;
            s.ones += v == 1;
            s.subnormals += std::fpclassify(v) == FP_SUBNORMAL;
            // Written as a negation on purpose: comparison with the initial NaN is false, so the
            // first number is always taken. A plain v < s.min would leave NaN in place for good.
            if (!(v >= s.min))
                s.min = v;
            if (!(v <= s.max))
                s.max = v;
        }
    *summary = s;
    return TESQA_MATRIX_OK;
}

// Unpacks a whole .bed and transposes it: the file holds a row per locus, while the output holds a
// row per individual with loci adjacent. codes_out needs room for individuals * loci values.
extern "C" int tesqa_bed_to_codes(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
                                  int32_t missing_code, int32_t *codes_out)
{
    const int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status != TESQA_MATRIX_OK)
        return status;
    if (!codes_out && individuals > 0 && loci > 0)
        return TESQA_MATRIX_EINVAL;
    const int64_t row = bed::row_bytes(individuals);
    for (int64_t s = 0; s < loci; ++s) {
        const uint8_t *r = bed + bed::kHeaderBytes + s * row;
        // A locus byte 0x78 reads from the low bits as 00, 10, 11, 01, giving codes 2, 1, 0 and
        // missing_code for individuals 0 to 3. With 2 loci, individual 1 at locus 0 lands at index
        // 1 * 2 + 0 = 2.
        for (int64_t i = 0; i < individuals; ++i)
            codes_out[i * loci + s] = bed::code(bed::genotype_bits(r, i), missing_code);
    }
    return TESQA_MATRIX_OK;
}

// Returns string literals, so the caller must not free or modify them; an unrecognised status
// still yields a message, not null.
extern "C" const char *tesqa_matrix_strerror(int status)
{
    switch (status) {
    case TESQA_MATRIX_OK: return "success";
    case TESQA_MATRIX_EINVAL: return "invalid argument (kernel, sizes, block bounds, null pointer or stride)";
    case TESQA_MATRIX_EBED: return ".bed contents do not match: wrong magic bytes or size not matching the individual and locus counts";
    case TESQA_MATRIX_ENOMEM: return "out of memory";
    default: break;
    }
    return "unknown status";
}
