/* The rules every front end shares: see rules.h.  No exception leaves the
 * C functions at the end of this file. */
#include "rules.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <system_error>
#include <vector>

#include "engine.h"
#include "kernel_value.h"
#include "tesqa_files.h"

namespace tesqa_rules {

namespace {

// Ignores case in a only, so b must be given in lower case. The length is compared first because a
// need not end in a null byte: "NaN" matches "nan", while "nano" does not.
bool same_word(std::string_view a, const char *b)
{
    const size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (tolower(static_cast<unsigned char>(a[k])) != b[k])
            return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Returns the length of the valid sequence at p, or 0 if there is none that may be shown. The
// first byte is read before available is looked at, so the caller must have at least one byte
// left.
size_t utf8_sequence(const unsigned char *p, size_t available)
{
    const unsigned c = p[0];
    if (c < 0x80)
        return 1;
    size_t length;
    unsigned code;
    // The lead bytes c0 and c1 could only begin overlong forms, and those above f4 only code
    // points past U+10FFFF, so these ranges leave them out, together with stray continuation
    // bytes.
    if (c >= 0xc2 && c <= 0xdf)
        length = 2, code = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef)
        length = 3, code = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4)
        length = 4, code = c & 0x07;
    else
        return 0;
    if (available < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xc0) != 0x80)
            return 0;
        // Each further byte adds six bits: c3 a9 starts as 3 and becomes 3 * 64 + 0x29 = 0xe9, the
        // letter é.
        code = code << 6 | (p[k] & 0x3fu);
    }
    /* Overlong forms, surrogates, past U+10FFFF, and the C1 controls, which
     * some terminals obey as escapes. */
    const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes e0 82 a9 decode to 0xa9, which is below the 0x800 that three bytes must reach, so
    // they are refused as overlong. c2 9b is well formed but decodes to the control 0x9b and is
    // refused too.
    if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff ||
        (code >= 0x80 && code <= 0x9f))
        return 0;
    return length;
}

// Keeps valid text and writes every other byte as a backslash, x and two hex digits; a tab becomes
// \x09. Backslashes in the input stay as they are, so escaping a line twice changes nothing more,
// but the original bytes cannot always be told from the result.
std::string escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t k = 0; k < text.size();) {
        const unsigned char c = p[k];
        const size_t length = c < 0x20 || c == 0x7f ? 0 : utf8_sequence(p + k, text.size() - k);
        if (length == 0) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            // Moves on by a single byte, so a broken lead byte does not swallow the good text
            // behind it.
            ++k;
        } else {
            out.append(text, k, length);
            k += length;
        }
    }
    return out;
}

// Applies the same test as escape, except that a tab is allowed, and describes the first bad byte
// instead of replacing it. An empty string means that the text is accepted; positions count from
// 1.
std::string check_id_text(const std::string &id)
{
    const auto *p = reinterpret_cast<const unsigned char *>(id.data());
    for (size_t k = 0; k < id.size();) {
        const unsigned char c = p[k];
        const size_t length = (c < 0x20 && c != '\t') || c == 0x7f ? 0 : utf8_sequence(p + k, id.size() - k);
        if (length == 0) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            return "byte " + std::to_string(k + 1) + " (" + hex + ") is a control byte or not UTF-8";
        }
        k += length;
    }
    return std::string();
}

// Takes short names as well as full ones, in any case. A miss gives -1, for which kernel_name
// returns null.
int kernel_number(std::string_view name)
{
    if (same_word(name, "hypercube"))
        return TESQA_MATRIX_HYPERCUBE;
    if (same_word(name, "snpgrid") || same_word(name, "grid"))
        return TESQA_MATRIX_SNPGRID;
    if (same_word(name, "snphamming") || same_word(name, "hamming"))
        return TESQA_MATRIX_SNPHAMMING;
    return -1;
}

// Gives the one full name of each kernel, so the short name "grid" comes back as "snpgrid". The
// null for other numbers is also how kernels are checked for validity elsewhere.
const char *kernel_name(int kernel)
{
    switch (kernel) {
    case TESQA_MATRIX_HYPERCUBE: return "hypercube";
    case TESQA_MATRIX_SNPGRID: return "snpgrid";
    case TESQA_MATRIX_SNPHAMMING: return "snphamming";
    default: return nullptr;
    }
}

// Tells text that is no number (TESQA_EINVAL) from a number that a double cannot hold
// (TESQA_EINPUT). "1e" and "." give the first, "1e400" and "1e-400" the second. value is written
// only on success.
int number_status(std::string_view text, double &value)
{
    /* The grammar is checked here and the digits converted by from_chars,
     * which rounds correctly whatever the locale: strtod would also take
     * hexadecimal, blanks before the number, and a locale's own point. */
    const char *p = text.data(), *end = p + text.size();
    const bool negative = p < end && *p == '-';
    // One sign is taken off here and applied at the end, because from_chars does not accept a
    // plus. A second sign, as in "+-5", is then no digit, and the text is refused.
    const char *body = p + (p < end && (*p == '-' || *p == '+'));
    const std::string_view word(body, static_cast<size_t>(end - body));
    if (same_word(word, "nan")) {
        value = negative ? -NAN : NAN;
        return TESQA_OK;
    }
    if (same_word(word, "inf") || same_word(word, "infinity")) {
        value = negative ? -INFINITY : INFINITY;
        return TESQA_OK;
    }
    const char *q = body;
    bool digits = false, nonzero = false;
    // Two facts are gathered from the digits before the exponent: that there is at least one, so
    // ".5" and "5." pass but "." does not, and whether one of them is not 0, which tells a true
    // zero from an underflow.
    for (; q < end && is_digit(*q); ++q)
        digits = true, nonzero |= *q != '0';
    if (q < end && *q == '.')
        for (++q; q < end && is_digit(*q); ++q)
            digits = true, nonzero |= *q != '0';
    if (!digits)
        return TESQA_EINVAL;
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-'))
            ++q;
        // An exponent mark must be followed by a digit. Exponent digits do not touch nonzero, so
        // "0e5" remains a plain zero.
        if (q == end || !is_digit(*q))
            return TESQA_EINVAL;
        while (q < end && is_digit(*q))
            ++q;
    }
    if (q != end)
        return TESQA_EINVAL;
    double v = 0;
    const std::from_chars_result r = std::from_chars(body, end, v);
    /* Out of range: beyond a double, or nonzero digits that round to 0. */
    if (r.ptr != end && r.ec == std::errc())
        return TESQA_EINVAL;
    if (r.ec != std::errc() || isinf(v) || (v == 0 && nonzero))
        return TESQA_EINPUT;
    // Negating the result instead of parsing the sign also keeps the sign of zero: "-0" gives
    // -0.0.
    value = negative ? -v : v;
    return TESQA_OK;
}

// Accepts one optional sign and then digits only, with the value within lo and hi, both included.
// A number too large for 64 bits fails like any other bad text, and value is left alone on
// failure.
bool parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t &value)
{
    const char *p = text.data(), *end = p + text.size();
    const char *digits = p + (p < end && (*p == '-' || *p == '+'));
    // Catches empty text and a sign on its own; it must come before *p is read below.
    if (digits == end)
        return false;
    for (const char *q = digits; q < end; ++q)
        if (!is_digit(*q))
            return false;
    int64_t v = 0;
    // from_chars reads a minus itself but not a plus, so only a plus is skipped.
    const std::from_chars_result r = std::from_chars(p + (*p == '+'), end, v);
    if (r.ec != std::errc() || r.ptr != end || v < lo || v > hi)
        return false;
    value = v;
    return true;
}

// Returns the length without the closing null, or 0 when the buffer is too small. Fewer than 8
// bytes are refused at once, before the kind of value is looked at.
size_t format_number(double v, char *buf, size_t size)
{
    if (size < 8)
        return 0;
    /* R and NumPy names for the non-finite values. */
    if (isnan(v))
        return static_cast<size_t>(snprintf(buf, size, "NaN"));
    if (isinf(v))
        return static_cast<size_t>(snprintf(buf, size, v > 0 ? "Inf" : "-Inf"));
    /* printf's %.15g, %.16g, %.17g (to_chars gives the same characters,
     * without printf's parsing of a format, several times faster), the
     * first that reads back as v.  No decimal of fewer digits than v's
     * shortest round trip reads back as v, so the precisions below that are
     * not tried, and 17 digits always read back.  from_chars reads as
     * strtod does (correctly rounded) in a fraction of its time, which was
     * most of a text matrix's, and whatever the locale. */
    char shortest[32];
    const std::to_chars_result s =
        std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    if (s.ec != std::errc())
        return 0;
    int digits = 0;
    // Counts the digits of the shortest form and stops at the exponent, whose digits do not belong
    // to the precision.
    for (const char *p = shortest; p < s.ptr && *p != 'e'; ++p)
        digits += *p >= '0' && *p <= '9';
    size_t len = 0;
    // For 0.1 the shortest form has 1 digit, so 15 is tried first and gives "0.1". For 1.0/3 it
    // has 16 digits and the loop starts there. For 0.1 + 0.2 it has 17, and 0.30000000000000004 is
    // written in one step.
    for (int precision = std::max(15, digits); precision <= 17; ++precision) {
        const std::to_chars_result r = std::to_chars(buf, buf + size, v, std::chars_format::general, precision);
        len = static_cast<size_t>(r.ptr - buf);
        // to_chars writes no closing null, so a text that fills the whole buffer is refused as
        // well.
        if (r.ec != std::errc() || len >= size)
            return 0;
        buf[len] = 0;
        if (precision == 17)
            break;
        double back = 0;
        const std::from_chars_result b = std::from_chars(buf, buf + len, back);
        if (b.ec == std::errc() && b.ptr == buf + len && back == v)
            break;
    }
    return len;
}

namespace {

/* Every value of a pair is exp of its exponent (kernel_value.h), and exp
 * grows, so the median of the values is exp of the median exponent: the
 * exponents are ordered without an exp each. */
class Median {
public:
    // Keeps the caller's counts by pointer, so they must outlive this object. The vector is
    // allocated once and refilled by each call of at, since a search calls it many times. There
    // must be at least one pair, because at reads a middle element.
    Median(int kernel, const uint32_t *counts, int64_t pairs)
        : kernel_(kernel), counts_(counts), pairs_(pairs), t_(static_cast<size_t>(pairs))
    {
    }

    double at(double beta)
    {
        if (kernel_ == TESQA_MATRIX_SNPGRID) {
            const tesqa::GridLogs logs = tesqa::grid_logs(beta);
            for (int64_t p = 0; p < pairs_; ++p) {
                // The grid kernel takes three counts for each pair, the other two a single
                // mismatch count, so the step through the array differs between the branches.
                const uint32_t *c = counts_ + 3 * p;
                t_[static_cast<size_t>(p)] = tesqa::grid_exponent(logs, static_cast<int32_t>(c[0]),
                                                                  static_cast<int32_t>(c[1]),
                                                                  static_cast<int32_t>(c[2]));
            }
        } else {
            const double log_r = tesqa::mismatch_log(kernel_ == TESQA_MATRIX_HYPERCUBE ? 2 : 3, beta);
            for (int64_t p = 0; p < pairs_; ++p)
                t_[static_cast<size_t>(p)] = tesqa::mismatch_exponent(log_r, static_cast<int32_t>(counts_[p]));
        }
        /* The lower middle value, NaN last. */
        const auto middle = t_.begin() + (pairs_ - 1) / 2;
        // With 4 pairs this picks index 1, the second smallest, and with 5 pairs index 2. Plain <
        // is no valid ordering once a NaN is present, which nth_element requires, so NaN is placed
        // after every number. The call reorders t_, which does no harm as it is refilled each
        // time.
        std::nth_element(t_.begin(), middle, t_.end(),
                         [](double a, double b) { return a < b || (isnan(b) && !isnan(a)); });
        return exp(*middle);
    }

private:
    int kernel_;
    const uint32_t *counts_;
    int64_t pairs_;
    std::vector<double> t_;
};

// The scan limits of beta. From 1e-6 to 64 is about 7.81 decades; at 20 steps a decade that rounds
// up to 157 steps, each raising beta by about 12 percent.
constexpr double kScanLo = 1e-6, kScanHi = 64.0;
constexpr int kStepsPerDecade = 20;

/* The smallest scanned beta whose median reaches target, refined by
 * bisection on log(beta) against the scan point before it; false when the
 * first scanned beta reaches it already (*at_start) or none does. */
bool first_reaching(Median &median, double target, double &beta, bool &at_start)
{
    const double lo = log(kScanLo), hi = log(kScanHi);
    const int steps = static_cast<int>(ceil((hi - lo) / log(10.0) * kStepsPerDecade));
    double previous = lo;
    at_start = false;
    for (int i = 0; i <= steps; ++i) {
        // The last point is set to hi itself, so that rounding cannot move the end of the scan.
        const double x = i == steps ? hi : lo + (hi - lo) * i / steps;
        if (median.at(exp(x)) >= target) {
            // There is no lower point to bisect from, so no beta is given, and the flag lets the
            // caller tell this case from a target that is not reached.
            if (i == 0) {
                at_start = true;
                return false;
            }
            double a = previous, b = x;
            // Throughout the loop the median at a is below the target and the median at b reaches
            // it. The width allowed grows with the size of b, so the loop does not ask for more
            // digits than a double has.
            while (b - a > 1e-12 * std::max(1.0, fabs(b))) {
                const double mid = 0.5 * (a + b);
                if (median.at(exp(mid)) >= target)
                    b = mid;
                else
                    a = mid;
            }
            // b is the end that reached the target in the test, so the beta returned lies on the
            // reaching side.
            beta = exp(b);
            return true;
        }
        previous = x;
    }
    return false;
}

/* Three digits, or as many as it takes not to show a value near 0 or 1 as
 * exactly that. */
std::string number(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.3g", v);
    // 0.9999 shortened to three digits reads "1", which would hide that the entry is not exactly
    // 1; it is written again with 17 digits.
    if ((strtod(buf, nullptr) == 1.0 && v != 1.0) || (strtod(buf, nullptr) == 0.0 && v != 0.0))
        snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string percent(int64_t part, int64_t whole)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

} // namespace

// lo and hi are the first betas at which the median reaches low and high. On failure why holds the
// reason, and lo may already be set when only the second search fails. Needs at least one pair and
// low < high.
int beta_range(int kernel, const uint32_t *counts, int64_t pairs, double low, double high, double &lo, double &hi,
               std::string &why)
{
    Median median(kernel, counts, pairs);
    bool at_start = false;
    char bound[64];
    if (!first_reaching(median, low, lo, at_start)) {
        snprintf(bound, sizeof bound, "%g", low);
        why = at_start ? std::string("the median is above ") + bound +
                             " at every beta (more than half the pairs are identical)"
                       : std::string("the median never reaches ") + bound;
        return TESQA_EINPUT;
    }
    // at_start needs no separate message here: a median that reached high at the first beta would
    // have reached the smaller low there too, and the call would have returned above.
    if (!first_reaching(median, high, hi, at_start)) {
        snprintf(bound, sizeof bound, "%g", high);
        why = std::string("the median never reaches ") + bound;
        return TESQA_EINPUT;
    }
    return TESQA_OK;
}

// True when at least 99 percent of the entries are 0, subnormal or 1: 990 of 1000 is enough, 989
// is not. With no entries it is false, so an empty matrix gets no warning.
bool flat(const tesqa_matrix_summary &s)
{
    return s.entries &&
           static_cast<double>(s.zeros + s.subnormals + s.ones) >= 0.99 * static_cast<double>(s.entries);
}

// The neutral start for merge: zero counts, and NaN bounds that give way to the first real ones.
tesqa_matrix_summary empty_summary() { return tesqa_matrix_summary{0, 0, 0, 0, 0, NAN, NAN}; }

void merge(tesqa_matrix_summary &into, const tesqa_matrix_summary &part)
{
    into.entries += part.entries;
    into.zeros += part.zeros;
    into.subnormals += part.subnormals;
    into.ones += part.ones;
    into.nans += part.nans;
    // The negated comparison is also true when either side is NaN. If into.min is still NaN it
    // takes part.min; if part.min is NaN the old value stays. The maximum below works the same
    // way, so an empty part changes neither bound.
    if (!(part.min >= into.min))
        into.min = isnan(part.min) ? into.min : part.min;
    if (!(part.max <= into.max))
        into.max = isnan(part.max) ? into.max : part.max;
}

// Builds the line for every matrix and adds a warning only for a flat one, so an empty warning
// means there is nothing to say. sample holds counts of pairs for the kernel given and may be
// null.
Report report(const std::string &name, const tesqa_matrix_summary &s, bool symmetric, int kernel, double beta,
              const uint32_t *sample, int64_t sample_pairs)
{
    const std::string what = symmetric ? "off-diagonal entries" : "entries";
    Report r;
    if (s.entries == 0) {
        r.line = name + ": no " + what;
        return r;
    }
    r.line = name + ": " + what + " from " + number(s.min) + " to " + number(s.max) + "; " +
             percent(s.zeros, s.entries) + " exactly 0, " + percent(s.subnormals, s.entries) + " subnormal, " +
             percent(s.ones, s.entries) + " exactly 1";
    if (s.nans)
        r.line += ", " + percent(s.nans, s.entries) + " NaN";
    if (!flat(s))
        return r;
    const int64_t flat_entries = s.zeros + s.subnormals + s.ones;
    r.warning = name + ": " + percent(flat_entries, s.entries) + " of the " + what + " are 0 or 1";
    /* A matrix of no known beta (a caller's own) has no clause on it. */
    const bool known = !isnan(beta);
    // Blames beta only when one side has more than half of the entries. Of 1000 entries, 700 ones
    // and 295 zeros give "too large", while 500 ones and 495 zeros give neither clause, since no
    // single direction would help.
    if (known && s.ones * 2 > s.entries)
        r.warning += " (beta " + number(beta) + " is too large for this data)";
    else if (known && (s.zeros + s.subnormals) * 2 > s.entries)
        r.warning += " (beta " + number(beta) + " is too small for this data)";
    double lo = 0, hi = 0;
    std::string why;
    if (!sample)
        r.warning += "; the matrix says little about the individuals";
    else if (sample_pairs > 0 && beta_range(kernel, sample, sample_pairs, 0.01, 0.99, lo, hi, why) == TESQA_OK)
        r.warning += "; the off-diagonal median lies between 0.01 and 0.99 for beta from " + number(lo) + " to " +
                     number(hi);
    else
        r.warning += "; no beta puts the off-diagonal median between 0.01 and 0.99 for this data";
    return r;
}

// share is a fraction of all calls, not a percentage: 0.0123 is shown as 1.23%.
std::string indefinite_warning(double share)
{
    char text[32];
    snprintf(text, sizeof text, "%.3g%%", 100.0 * share);
    return std::string("missing calls passed as the missing code: ") + text +
           " of the calls are missing, and a missing call counts as no grid class at all: the snpgrid matrix "
           "need not be positive semidefinite (imputing them, the default, gives a valid kernel)";
}

} // namespace tesqa_rules

namespace {

// Writes nothing when there is no room even for the closing null; otherwise the result is always
// terminated.
void copy_text(const std::string &text, char *out, size_t size)
{
    if (!out || !size)
        return;
    /* Cut on a UTF-8 boundary, so that a long line stays valid text. */
    size_t n = std::min(text.size(), size - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    memcpy(out, text.data(), n);
    out[n] = 0;
}

bool valid_kernel(int kernel) { return tesqa_rules::kernel_name(kernel) != nullptr; }

} // namespace

extern "C" {

// A null name is treated like an unknown one.
TESQA_MATRIX_API int tesqa_kernel_number(const char *name)
{
    return name ? tesqa_rules::kernel_number(name) : -1;
}

TESQA_MATRIX_API const char *tesqa_kernel_name(int kernel) { return tesqa_rules::kernel_name(kernel); }

// The length is explicit, so the text may be a field inside a longer line and needs no closing
// null.
TESQA_MATRIX_API int tesqa_parse_number(const char *text, size_t length, double *value)
{
    if (!text || !value)
        return TESQA_EINVAL;
    return tesqa_rules::number_status(std::string_view(text, length), *value);
}

TESQA_MATRIX_API int tesqa_parse_integer(const char *text, size_t length, int64_t lo, int64_t hi, int64_t *value)
{
    if (!text || !value)
        return TESQA_EINVAL;
    return tesqa_rules::parse_integer(std::string_view(text, length), lo, hi, *value) ? TESQA_OK : TESQA_EINVAL;
}

TESQA_MATRIX_API size_t tesqa_format_number(double v, char *text, size_t size)
{
    return text ? tesqa_rules::format_number(v, text, size) : 0;
}

TESQA_MATRIX_API int tesqa_beta_range(int kernel, const uint32_t *counts, int64_t pairs, double low, double high,
                                      double *lo, double *hi, tesqa_error *error)
{
    // Both bounds at 0 ask for the defaults. One zero alone is not replaced and fails the check
    // below.
    if (low == 0 && high == 0) {
        low = 0.01;
        high = 0.99;
    }
    std::string why;
    int status = TESQA_OK;
    // The bounds are tested in negated form so that a NaN, for which every comparison is false, is
    // refused too.
    if (!valid_kernel(kernel) || !counts || pairs < 1 || !lo || !hi || !(low > 0) || !(low < high) || !(high < 1)) {
        status = TESQA_EINVAL;
        why = "beta range: kernel, counts, pairs or the bounds 0 < low < high < 1 out of their domain";
    } else {
        try {
            status = tesqa_rules::beta_range(kernel, counts, pairs, low, high, *lo, *hi, why);
        } catch (...) {
            // Caught here because an exception must not cross the C interface; the vector of
            // exponents, one for each pair, is the large allocation in this call.
            status = TESQA_ENOMEM;
            why = "out of memory";
        }
    }
    if (error) {
        error->status = status;
        error->sys_errno = 0;
        // On success the message is set to empty, which clears the text of an earlier call.
        copy_text(status ? why : std::string(), error->message, sizeof error->message);
    }
    return status;
}

TESQA_MATRIX_API int tesqa_beta_grid(double lo, double hi, int count, double *betas)
{
    // A single beta needs no range, so hi > lo is asked for only from two points up; hi must still
    // be finite.
    if (!betas || count < 1 || !(lo > 0) || !std::isfinite(lo) || !std::isfinite(hi) || (count > 1 && !(hi > lo)))
        return TESQA_EINVAL;
    if (count == 1) {
        betas[0] = lo;
        return TESQA_OK;
    }
    const double a = log(lo), b = log(hi);
    // Steps are even in log(beta): 0.01 to 1 in 3 points gives 0.01, 0.1 and 1. The two ends are
    // copied, not computed, because exp(log(x)) may differ from x in the last digit.
    for (int k = 0; k < count; ++k)
        betas[k] = k == 0 ? lo : k == count - 1 ? hi : exp(a + (b - a) * k / (count - 1));
    return TESQA_OK;
}

TESQA_MATRIX_API int tesqa_sample_pairs(int kernel, const uint32_t *counts, int64_t N, const int64_t *among,
                                        int64_t count, uint32_t *sample, int64_t *pairs)
{
    if (!valid_kernel(kernel) || !counts || N < 0 || !sample || !pairs || (among && (count < 0 || count > N)))
        return TESQA_EINVAL;
    const int64_t T = among ? count : N;
    // All indices are checked before the first copy, so a bad list leaves sample and pairs
    // untouched.
    for (int64_t k = 0; among && k < T; ++k)
        if (among[k] < 0 || among[k] >= N)
            return TESQA_EINVAL;
    const int classes = TESQA_MATRIX_CLASSES(kernel);
    // Rounding up keeps the sample within TESQA_SAMPLE_PAIRS pairs, for which the caller's buffer
    // must have room. If that limit were 100, 250 pairs would give a step of 3 and 84 pairs taken.
    // The max keeps the step at 1 when there are no pairs, so the modulo below has a valid
    // divisor.
    const int64_t all = T * (T - 1) / 2, every = std::max<int64_t>(1, (all + TESQA_SAMPLE_PAIRS - 1) / TESQA_SAMPLE_PAIRS);
    int64_t k = 0, taken = 0;
    // Walks the pairs below the diagonal in a fixed order, so the same input gives the same
    // sample.
    for (int64_t a = 1; a < T; ++a)
        for (int64_t b = 0; b < a; ++b, ++k)
            if (k % every == 0) {
                // Pairs are formed from positions in among. Unless that list ascends, i can be
                // smaller than j and the entry is read above the diagonal, so counts must then be
                // filled on both sides.
                const int64_t i = among ? among[a] : a, j = among ? among[b] : b;
                memcpy(sample + taken * classes, counts + (i * N + j) * classes, classes * sizeof(uint32_t));
                ++taken;
            }
    *pairs = taken;
    return TESQA_OK;
}

// Both buffers have the same size and are cut to it. warning comes back empty when the matrix is
// not flat, so the caller can test its first byte.
TESQA_MATRIX_API int tesqa_report(const char *name, const tesqa_matrix_summary *summary, int symmetric, int kernel,
                                  double beta, const uint32_t *sample, int64_t sample_pairs, char *line,
                                  char *warning, size_t size)
{
    if (!name || !summary || !line || !warning || size == 0 || !valid_kernel(kernel) || sample_pairs < 0)
        return TESQA_EINVAL;
    try {
        const tesqa_rules::Report r =
            tesqa_rules::report(name, *summary, symmetric != 0, kernel, beta, sample, sample_pairs);
        copy_text(r.line, line, size);
        copy_text(r.warning, warning, size);
    } catch (...) {
        return TESQA_ENOMEM;
    }
    return TESQA_OK;
}

TESQA_MATRIX_API int tesqa_genotypes_warning(const int32_t *codes, int64_t individuals, int64_t loci,
                                             int64_t individual_stride, int64_t locus_stride, int32_t missing_code,
                                             char *warning, size_t size)
{
    if (!warning || size == 0)
        return TESQA_EINVAL;
    // Emptied before the remaining checks, so the buffer holds valid text even when the arguments
    // are refused.
    warning[0] = 0;
    if (individuals < 0 || loci < 0 || (individuals > 0 && loci > 0 && !codes))
        return TESQA_EINVAL;
    std::string text;
    /* Loci x individuals: a few thousand "individuals" of a few loci each
     * is what t(G) of a panel looks like, and a kernel matrix that large. */
    if (individuals >= 2000 && loci > 0 && individuals > 10 * loci)
        text = "genotypes: " + std::to_string(individuals) + " rows and " + std::to_string(loci) +
               " columns: individuals go in rows and loci in columns, so this is a kernel matrix of " +
               std::to_string(individuals) + " individuals over " + std::to_string(loci) +
               " loci; is the matrix transposed?";
    bool minus = false, two = false;
    // Stops after the first individual by which both codes have been seen, since more rows could
    // not change the outcome.
    for (int64_t i = 0; i < individuals && !(minus && two); ++i)
        for (int64_t s = 0; s < loci; ++s) {
            const int32_t c = codes[i * individual_stride + s * locus_stride];
            // Missing calls are skipped first; otherwise a missing code of -1 would be taken for a
            // genotype coded -1.
            if (c == missing_code)
                continue;
            minus = minus || c == -1;
            two = two || c == 2;
        }
    // Only one warning is given, and a suspected transposition goes first. Advice to add 1 appears
    // only when no 2 was seen: -1 and 2 together do not fit a -1, 0, 1 coding, and adding 1 would
    // turn the 2 into 3.
    if (minus && text.empty())
        text = std::string("genotypes: codes of -1") + (two ? "" : ", 0 and 1 (a -1/0/1 coding, as rrBLUP's?)") +
               ": the kernels take the count of one allele, 0, 1 or 2" + (two ? "" : "; add 1 to every code");
    if (text.empty())
        return 0;
    // The text is built from ASCII characters only, so it can be cut at any byte without splitting
    // a character.
    const size_t n = std::min(text.size(), size - 1);
    memcpy(warning, text.data(), n);
    warning[n] = 0;
    // 1 says that a warning was written and 0 that there was none, so this result is not a plain
    // status.
    return 1;
}

// Returns string constants, which the caller must not free, and never null, even for an unknown
// status.
TESQA_MATRIX_API const char *tesqa_strerror(int status)
{
    switch (status) {
    case TESQA_OK: return "success";
    case TESQA_EINVAL: return "invalid argument";
    case TESQA_EBED: return ".bed contents do not match: wrong magic bytes or size not matching the individual and locus counts";
    case TESQA_ENOMEM: return "out of memory";
    case TESQA_EINPUT: return "an input file is refused";
    case TESQA_EIO: return "a file could not be opened, read or written";
    case TESQA_EBUDGET: return "the run does not fit its memory budget";
    case TESQA_ECANCELED: return "canceled";
    case TESQA_EUSAGE: return "settings that do not go together";
    case TESQA_ENOTSUP: return "not available in this build";
    default: return "unknown status";
    }
}

} // extern "C"
