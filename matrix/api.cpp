/* The engine's entry points of tesqa_matrix.h: their argument checks, then
 * a request to tesqa_run (the matrices) or the engine itself (modes,
 * values, summaries, decoding).  No exception leaves this file. */
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "bed.h"
#include "cpu.h"
#include "engine.h"
#include "genotypes.h"
#include "request.h"
#include "tesqa_files.h"
#include "tesqa_matrix.h"

using namespace tesqa_matrix;

namespace {

// Held as int64_t so that a caller's 64-bit count is compared as it stands, before anything
// narrows it. 2147483647 loci pass and 2147483648 are refused.
constexpr int64_t kMaxLoci = 2147483647; /* the routines' locus count is int32 */

// The accepted kernels are a closed list: check_block and tesqa_matrix_values refuse a kernel that
// is not named here, so a new one has to be added to this test as well.
bool valid_kernel(int kernel)
{
    return kernel == TESQA_MATRIX_HYPERCUBE || kernel == TESQA_MATRIX_SNPGRID ||
           kernel == TESQA_MATRIX_SNPHAMMING;
}

// Checks the arguments of a block of the matrix given as half-open ranges of rows and columns. It
// reads nothing through out, and leaves the genotype pointer to its callers.
int check_block(int64_t individuals, int64_t loci, int kernel, int64_t row_begin, int64_t row_end,
                int64_t col_begin, int64_t col_end, const double *out, int64_t out_stride)
{
    if (!valid_kernel(kernel) || individuals < 0 || loci < 0 || loci > kMaxLoci)
        return TESQA_MATRIX_EINVAL;
    // With begin >= 0, begin <= end and end <= individuals, the later differences end - begin can
    // neither be negative nor overflow, which range() and the pointer offsets rely on. An empty
    // range such as 5 to 5 is valid.
    if (row_begin < 0 || row_begin > row_end || row_end > individuals || col_begin < 0 ||
        col_begin > col_end || col_end > individuals)
        return TESQA_MATRIX_EINVAL;
    // An empty block writes nothing, so a null out and whatever stride are accepted for it.
    // Otherwise the stride counts doubles from one row to the next and must cover the block's own
    // width, not the whole matrix: columns 10 to 14 need a stride of at least 4.
    if (row_end > row_begin && col_end > col_begin) {
        if (!out || out_stride < col_end - col_begin)
            return TESQA_MATRIX_EINVAL;
    }
    return TESQA_MATRIX_OK;
}

int check_bed(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci)
{
    return check_bed_bytes(bed, bed_bytes, individuals, loci);
}

// Indices must lie in 0 to individuals - 1; order and duplicates are not checked. A null list
// passes with count 0 alone.
bool valid_indices(const int64_t *list, int64_t count, int64_t individuals)
{
    if (count < 0 || (count > 0 && !list))
        return false;
    for (int64_t k = 0; k < count; ++k)
        if (list[k] < 0 || list[k] >= individuals)
            return false;
    return true;
}

// A mode must be one of the genotype codes 0, 1 or 2. Reads loci bytes, so the callers bound loci
// first. A null pointer passes for zero loci alone, where there is no mode to give.
bool valid_modes(const uint8_t *modes, int64_t loci)
{
    if (!modes)
        return loci == 0;
    for (int64_t s = 0; s < loci; ++s)
        if (modes[s] > 2)
            return false;
    return true;
}

/* One beta's matrix, or many and the counts, with or without modes. */
struct Outputs {
    int kernel;
    // Borrowed, like out and counts: the one-beta entry points let it point at their own beta
    // parameter, so an Outputs must not outlive the call that built it.
    const double *betas;
    int nbetas;
    // The matrices' pointers, one for a beta; the one-beta entry points pass a local array of
    // length one.
    double *const *out;
    int64_t out_stride;
    uint32_t *counts;
    int64_t counts_stride;
};

// Fills the part of a request that both genotype sources share. The caller then sets source and
// the fields belonging to it; whatever neither sets keeps the value from tesqa_request_init, which
// therefore has to run before the assignments.
tesqa_request request_of(const Outputs &o, const uint8_t *modes, int32_t missing_code, int threads)
{
    tesqa_request r;
    tesqa_request_init(&r);
    r.kernel = o.kernel;
    r.betas = o.betas;
    r.nbetas = o.nbetas;
    // Without betas there are no matrices to write, so out is dropped whatever the caller passed
    // and the request is for counts alone.
    r.values = o.nbetas > 0 ? o.out : nullptr;
    r.values_stride = o.out_stride;
    r.counts = o.counts;
    r.counts_stride = o.counts_stride;
    // The modes pointer itself selects how missing calls are treated: non-null means imputing,
    // null means going by missing_code. A caller that wants imputing must therefore never pass
    // null here, not even for zero loci.
    r.missing = modes ? TESQA_MISSING_IMPUTE : TESQA_MISSING_CODE;
    r.modes = modes;
    r.missing_code = missing_code;
    r.threads = threads;
    return r;
}

// Checks nothing itself: the arguments go into the request as given and the status of tesqa_run
// comes back unchanged. Callers that read through a pointer of their own, such as modes, check it
// beforehand.
int codes_cross(const int32_t *a, int64_t na, int64_t a_individual_stride, int64_t a_locus_stride,
                const int32_t *b, int64_t nb, int64_t b_individual_stride, int64_t b_locus_stride, int64_t loci,
                int32_t missing_code, const uint8_t *modes, const Outputs &o, int threads)
{
    tesqa_request r = request_of(o, modes, missing_code, threads);
    r.source = TESQA_SOURCE_CODES;
    r.a = a;
    r.na = na;
    r.a_individual_stride = a_individual_stride;
    r.a_locus_stride = a_locus_stride;
    r.b = b;
    r.nb = nb;
    r.b_individual_stride = b_individual_stride;
    r.b_locus_stride = b_locus_stride;
    r.loci = loci;
    return tesqa_run(&r, nullptr, nullptr);
}

// The .bed counterpart of codes_cross: one set of genotypes, with the two sides of the matrix
// picked by index lists instead of two arrays. The lists are passed on by pointer, so they must
// stay alive until tesqa_run returns.
int bed_select(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci, int32_t missing_code,
               const uint8_t *modes, const int64_t *rows, int64_t nrows, const int64_t *cols, int64_t ncols,
               const Outputs &o, int threads)
{
    tesqa_request r = request_of(o, modes, missing_code, threads);
    r.source = TESQA_SOURCE_BED;
    r.bed = bed;
    r.bed_bytes = bed_bytes;
    r.individuals = individuals;
    r.loci = loci;
    r.rows = rows;
    r.nrows = nrows;
    r.cols = cols;
    r.ncols = ncols;
    return tesqa_run(&r, nullptr, nullptr);
}

/* Contiguous index lists of a range. */
std::vector<int64_t> range(int64_t begin, int64_t end)
{
    std::vector<int64_t> v(static_cast<size_t>(end - begin));
    for (int64_t k = begin; k < end; ++k)
        v[static_cast<size_t>(k - begin)] = k;
    return v;
}

} // namespace

extern "C" int tesqa_matrix_codes(const int32_t *codes, int64_t individuals, int64_t loci, int kernel,
                                  double beta, int64_t row_begin, int64_t row_end, int64_t col_begin,
                                  int64_t col_end, double *out, int64_t out_stride, int threads)
{
    int status = check_block(individuals, loci, kernel, row_begin, row_end, col_begin, col_end, out,
                             out_stride);
    if (status != TESQA_MATRIX_OK)
        return status;
    // Placed after check_block, so a bad kernel or bound is reported even for an empty block, and
    // before the test of codes, so an empty block may come with null codes.
    if (row_end == row_begin || col_end == col_begin)
        return TESQA_MATRIX_OK;
    if (!codes && loci > 0)
        return TESQA_MATRIX_EINVAL;
    double *const outs[1] = {out};
    /* The same range both ways is the symmetric block, each pair counted once. */
    const bool same = row_begin == col_begin && row_end == col_end;
    // Codes lie individual by individual, loci values each, so a range starts at its first
    // individual times loci: row_begin 2 with 5 loci starts at codes + 10. For the symmetric block
    // b is the very pointer a.
    const int32_t *a = codes + (loci ? row_begin * loci : 0), *b = same ? a : codes + (loci ? col_begin * loci : 0);
    return codes_cross(a, row_end - row_begin, loci, 1, b, col_end - col_begin, loci, 1, loci, 0, nullptr,
                       Outputs{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

extern "C" int tesqa_matrix_bed(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
                                int32_t missing_code, int kernel, double beta, int64_t row_begin,
                                int64_t row_end, int64_t col_begin, int64_t col_end, double *out,
                                int64_t out_stride, int threads)
{
    // The .bed is checked before the block, so when both are wrong the status is the one for the
    // .bed.
    int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status == TESQA_MATRIX_OK)
        status = check_block(individuals, loci, kernel, row_begin, row_end, col_begin, col_end, out,
                             out_stride);
    if (status != TESQA_MATRIX_OK)
        return status;
    if (row_end == row_begin || col_end == col_begin)
        return TESQA_MATRIX_OK;
    // The two index vectors allocate, and an exception must not cross the extern "C" boundary.
    try {
        double *const outs[1] = {out};
        const std::vector<int64_t> rows = range(row_begin, row_end), cols = range(col_begin, col_end);
        // Both lists are contiguous and non-empty here, so they are equal exactly when the ranges
        // are. The rows' pointer then serves for the columns too, as a does for b in
        // tesqa_matrix_codes.
        const bool same = rows == cols;
        return bed_select(bed, bed_bytes, individuals, loci, missing_code, nullptr, rows.data(),
                          static_cast<int64_t>(rows.size()), same ? rows.data() : cols.data(),
                          static_cast<int64_t>(cols.size()), Outputs{kernel, &beta, 1, outs, out_stride, nullptr, 0},
                          threads);
    } catch (...) {
        return TESQA_MATRIX_ENOMEM;
    }
}

extern "C" int tesqa_matrix_codes_cross(const int32_t *a, int64_t na, int64_t a_individual_stride,
                                        int64_t a_locus_stride, const int32_t *b, int64_t nb,
                                        int64_t b_individual_stride, int64_t b_locus_stride, int64_t loci,
                                        int kernel, double beta, double *out, int64_t out_stride,
                                        int threads)
{
    double *const outs[1] = {out};
    return codes_cross(a, na, a_individual_stride, a_locus_stride, b, nb, b_individual_stride, b_locus_stride, loci,
                       0, nullptr, Outputs{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

extern "C" int tesqa_matrix_codes_cross_imputed(const int32_t *a, int64_t na, int64_t a_individual_stride,
                                                int64_t a_locus_stride, const int32_t *b, int64_t nb,
                                                int64_t b_individual_stride, int64_t b_locus_stride,
                                                int64_t loci, int32_t missing_code, const uint8_t *modes,
                                                int kernel, double beta, double *out, int64_t out_stride,
                                                int threads)
{
    // The bounds on loci come first because valid_modes scans that many bytes.
    if (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci))
        return TESQA_MATRIX_EINVAL;
    double *const outs[1] = {out};
    return codes_cross(a, na, a_individual_stride, a_locus_stride, b, nb, b_individual_stride, b_locus_stride, loci,
                       missing_code, modes ? modes : reinterpret_cast<const uint8_t *>(""),
                       Outputs{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

extern "C" int tesqa_matrix_bed_select(const uint8_t *bed, int64_t bed_bytes, int64_t individuals,
                                       int64_t loci, int32_t missing_code, int kernel, double beta,
                                       const int64_t *rows, int64_t nrows, const int64_t *cols,
                                       int64_t ncols, double *out, int64_t out_stride, int threads)
{
    double *const outs[1] = {out};
    return bed_select(bed, bed_bytes, individuals, loci, missing_code, nullptr, rows, nrows, cols, ncols,
                      Outputs{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

extern "C" int tesqa_matrix_bed_imputed(const uint8_t *bed, int64_t bed_bytes, int64_t individuals,
                                        int64_t loci, const uint8_t *modes, int kernel, double beta,
                                        const int64_t *rows, int64_t nrows, const int64_t *cols,
                                        int64_t ncols, double *out, int64_t out_stride, int threads)
{
    // Null modes are an error here as soon as there is a locus, since this entry point always
    // imputes; tesqa_matrix_bed_many takes null as a choice instead.
    if (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci))
        return TESQA_MATRIX_EINVAL;
    double *const outs[1] = {out};
    // The 0 fills the missing_code argument; the pointer that follows is never null, so request_of
    // asks for imputing.
    return bed_select(bed, bed_bytes, individuals, loci, 0, modes ? modes : reinterpret_cast<const uint8_t *>(""),
                      rows, nrows, cols, ncols, Outputs{kernel, &beta, 1, outs, out_stride, nullptr, 0}, threads);
}

extern "C" int tesqa_matrix_bed_many(const uint8_t *bed, int64_t bed_bytes, int64_t individuals,
                                     int64_t loci, int32_t missing_code, const uint8_t *modes, int kernel,
                                     const double *betas, int nbetas, const int64_t *rows, int64_t nrows,
                                     const int64_t *cols, int64_t ncols, double *const *out,
                                     int64_t out_stride, uint32_t *counts, int64_t counts_stride,
                                     int threads)
{
    // Modes are optional here: null skips the check and means missing calls go by missing_code,
    // with zero loci too. The other arguments are left to tesqa_run.
    if (modes && (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci)))
        return TESQA_MATRIX_EINVAL;
    return bed_select(bed, bed_bytes, individuals, loci, missing_code, modes, rows, nrows, cols, ncols,
                      Outputs{kernel, betas, nbetas, out, out_stride, counts, counts_stride}, threads);
}

extern "C" int tesqa_matrix_codes_many(const int32_t *a, int64_t na, int64_t a_individual_stride,
                                       int64_t a_locus_stride, const int32_t *b, int64_t nb,
                                       int64_t b_individual_stride, int64_t b_locus_stride, int64_t loci,
                                       int32_t missing_code, const uint8_t *modes, int kernel,
                                       const double *betas, int nbetas, double *const *out,
                                       int64_t out_stride, uint32_t *counts, int64_t counts_stride,
                                       int threads)
{
    // The same rule as in tesqa_matrix_bed_many: loci is bounded here just when modes are about to
    // be scanned.
    if (modes && (loci < 0 || loci > kMaxLoci || !valid_modes(modes, loci)))
        return TESQA_MATRIX_EINVAL;
    return codes_cross(a, na, a_individual_stride, a_locus_stride, b, nb, b_individual_stride, b_locus_stride, loci,
                       missing_code, modes, Outputs{kernel, betas, nbetas, out, out_stride, counts, counts_stride},
                       threads);
}

extern "C" int tesqa_matrix_values(int kernel, double beta, const uint32_t *counts, int64_t pairs,
                                   double *out)
{
    // Zero pairs is a valid request that may come with null counts and out.
    if (!valid_kernel(kernel) || pairs < 0 || (pairs > 0 && (!counts || !out)))
        return TESQA_MATRIX_EINVAL;
    return guarded(nullptr, [&] { values_from_counts(kernel, beta, counts, pairs, out); });
}

extern "C" int tesqa_bed_modes(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
                               const int64_t *among, int64_t count, uint8_t *modes, int threads)
{
    const int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status != TESQA_MATRIX_OK)
        return status;
    // The list is checked when there is one; with a null among, count is not looked at here and
    // goes on to locus_modes as it is.
    if ((among && !valid_indices(among, count, individuals)) || (!modes && loci > 0))
        return TESQA_MATRIX_EINVAL;
    return guarded(nullptr, [&] {
        // The genotype rows start after the magic bytes. The offset is sound because check_bed has
        // already accepted the buffer and its size.
        locus_modes(bed + bed::kHeaderBytes, individuals, loci, among, count, modes, resolve_threads(threads));
    });
}

extern "C" int tesqa_codes_modes(const int32_t *codes, int64_t individuals, int64_t individual_stride,
                                 int64_t locus_stride, int64_t loci, int32_t missing_code, uint8_t *modes,
                                 int threads)
{
    // Null codes are accepted when there are no individuals or no loci, while modes is needed as
    // soon as there is a locus, even with no individuals.
    if (individuals < 0 || loci < 0 || loci > kMaxLoci || individual_stride < 0 || locus_stride < 0 ||
        (loci > 0 && !modes) || (loci > 0 && individuals > 0 && !codes))
        return TESQA_MATRIX_EINVAL;
    return guarded(nullptr, [&] {
        locus_modes(codes, individuals, individual_stride, locus_stride, loci, missing_code, modes,
                    resolve_threads(threads));
    });
}

extern "C" int tesqa_matrix_summarize(const double *matrix, int64_t rows, int64_t cols, int64_t stride,
                                      int symmetric, tesqa_matrix_summary *summary)
{
    if (!summary || rows < 0 || cols < 0 || (symmetric && rows != cols) ||
        (rows > 0 && cols > 0 && (!matrix || stride < cols)))
        return TESQA_MATRIX_EINVAL;
    // Minimum and maximum start as NaN, meaning no value seen yet, and stay so when there are no
    // entries or all of them are NaN.
    tesqa_matrix_summary s{0, 0, 0, 0, 0, NAN, NAN};
    // The symmetric case visits the pairs above the diagonal, leaving out the diagonal itself: 4
    // individuals give 3 + 2 + 1 = 6 entries.
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = symmetric ? i + 1 : 0; j < cols; ++j) {
            const double v = matrix[i * stride + j];
            ++s.entries;
            // A NaN counts as an entry but must not reach the comparisons below, since the negated
            // tests would let it overwrite the minimum and maximum.
            if (std::isnan(v)) {
                ++s.nans;
                continue;
            }
            s.zeros += v == 0;
            s.ones += v == 1;
            s.subnormals += std::fpclassify(v) == FP_SUBNORMAL;
            // Negated on purpose: comparisons with NaN are false, so the first value replaces the
            // initial NaN in both. For 0.5 then 0.2 the minimum goes NaN, 0.5, 0.2 and the maximum
            // NaN, 0.5, 0.5. Written as v < s.min it would stay NaN for good.
            if (!(v >= s.min))
                s.min = v;
            if (!(v <= s.max))
                s.max = v;
        }
    *summary = s;
    return TESQA_MATRIX_OK;
}

// Decodes and transposes: the .bed holds a row per locus, codes_out a row per individual with loci
// values. missing_code is written as given, so a value of 0, 1 or 2 could not be told from a real
// genotype.
extern "C" int tesqa_bed_to_codes(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci,
                                  int32_t missing_code, int32_t *codes_out)
{
    const int status = check_bed(bed, bed_bytes, individuals, loci);
    if (status != TESQA_MATRIX_OK)
        return status;
    if (!codes_out && individuals > 0 && loci > 0)
        return TESQA_MATRIX_EINVAL;
    // Rows are padded to whole bytes: 5 individuals take 2 bytes, so locus 1 starts at byte 3 + 2
    // = 5 and individual 4 sits in the low two bits of byte 6.
    const int64_t row = bed::row_bytes(individuals);
    for (int64_t s = 0; s < loci; ++s) {
        const uint8_t *r = bed + bed::kHeaderBytes + s * row;
        // Four individuals come from a byte, low bits first: 0xe4 is 11 10 01 00 in binary, giving
        // individuals 0 to 3 the codes 2, missing_code, 1 and 0.
        for (int64_t i = 0; i < individuals; ++i)
            codes_out[i * loci + s] = bed::code(bed::genotype_bits(r, i), missing_code);
    }
    return TESQA_MATRIX_OK;
}

extern "C" const char *tesqa_matrix_implementation(void) { return active_implementation().name; }

extern "C" const char *tesqa_matrix_strerror(int status)
{
    // Statuses from tesqa_run are returned to callers unchanged, so one outside these four may
    // arrive here; tesqa_strerror words those.
    switch (status) {
    case TESQA_MATRIX_OK: return "success";
    case TESQA_MATRIX_EINVAL: return "invalid argument (kernel, sizes, block bounds, null pointer or stride)";
    case TESQA_MATRIX_EBED: return ".bed contents do not match: wrong magic bytes or size not matching the individual and locus counts";
    case TESQA_MATRIX_ENOMEM: return "out of memory";
    default: return tesqa_strerror(status);
    }
}
