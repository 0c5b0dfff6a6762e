/* The rules every front end shares, written once: kernel names, the
 * number syntax of options and files, the shortest round-trip text of a
 * value, the range of useful betas and the report on a finished matrix.
 * tesqa_files.h is their C face. */
#ifndef TESQA_MATRIX_RULES_H
#define TESQA_MATRIX_RULES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "tesqa_files.h"
#include "tesqa_matrix.h"

namespace tesqa_rules {

/* The length of the UTF-8 sequence at p (1 for ASCII), or 0 when it is not
 * one, or is a C1 control. */
size_t utf8_sequence(const unsigned char *p, size_t available);
/* Control bytes and what is not UTF-8 as \xNN, so that no input can drive
 * a terminal that shows a message. */
std::string escape(const std::string &text);
/* Empty when an ID is UTF-8 without control bytes (tabs allowed: FID\tIID);
 * otherwise what is wrong with it. */
std::string check_id_text(const std::string &id);

int kernel_number(std::string_view name);
const char *kernel_name(int kernel);

/* TESQA_OK, TESQA_EINVAL (not a number of the syntax) or TESQA_EINPUT
 * (beyond a double's range, or nonzero digits that round to 0). */
int number_status(std::string_view text, double &value);
inline bool parse_number(std::string_view text, double &value) { return number_status(text, value) == TESQA_OK; }
bool parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t &value);
/* The shortest text that reads back as v (NaN, Inf, -Inf); 0 when size is
 * too small. */
size_t format_number(double v, char *text, size_t size);

/* TESQA_OK, or TESQA_EINPUT when no beta reaches low or high (why says
 * which), TESQA_ENOMEM. */
int beta_range(int kernel, const uint32_t *counts, int64_t pairs, double low, double high, double &lo, double &hi,
               std::string &why);

/* Rows r0..r1 of the pairs (up to 256 x 256) that a flat matrix's advice
 * on beta is taken from: the first rows and columns, off-diagonal pairs
 * only when symmetric. */
constexpr int64_t kSampleSide = 256;

struct Report {
    std::string line, warning;
};
Report report(const std::string &name, const tesqa_matrix_summary &summary, bool symmetric, int kernel, double beta,
              const uint32_t *sample, int64_t sample_pairs);
/* Whether at least 99% of a matrix's entries are 0, subnormal or 1. */
bool flat(const tesqa_matrix_summary &summary);
/* The summary of a matrix from those of its parts; the empty one to start. */
tesqa_matrix_summary empty_summary();
void merge(tesqa_matrix_summary &into, const tesqa_matrix_summary &part);

/* The warning of a grid matrix whose missing calls are passed as the
 * missing code; share: of the calls, in [0, 1]. */
std::string indefinite_warning(double share);

} // namespace tesqa_rules

#endif
