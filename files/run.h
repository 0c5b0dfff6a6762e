/* The runs of tesqa_run that read files. */
#ifndef TESQA_FILES_RUN_H
#define TESQA_FILES_RUN_H

#include "request.h"
#include "tesqa_files.h"

namespace tesqa_files {

using tesqa_matrix::Feedback;

/* The workers of a run of rows x cols (cols < 0: a symmetric matrix): at
 * most `threads` (0: every core), and no more than its tiles. */
int run_workers(int threads, int64_t rows, int64_t cols);
/* tesqa_request_check: a fileset run's settings. */
void check_request(const tesqa_request &request, bool rectangular);
/* TESQA_SOURCE_FILESET: a fileset's matrices into arrays, a sink and files. */
void run_fileset(const tesqa_request &request, const Feedback &feedback, tesqa_run_result *result);
/* TESQA_SOURCE_PIECES: join. */
void run_pieces(const tesqa_request &request, const Feedback &feedback, tesqa_run_result *result);
/* TESQA_SOURCE_COUNTS: the matrices of added count files. */
void run_counts(const tesqa_request &request, const Feedback &feedback, tesqa_run_result *result);

} // namespace tesqa_files

#endif
