/* tesqa_run inside the library: the failure every layer throws, which
 * carries its status and one line to the C interface; what a run tells
 * its caller on the way; and the runs on genotypes in memory. */
#ifndef TESQA_MATRIX_REQUEST_H
#define TESQA_MATRIX_REQUEST_H

#include <stdexcept>
#include <string>

#include "tesqa_files.h"

namespace tesqa_matrix {

/* The message is the whole line: it names the file, and the line and
 * column, or the individual and locus, where that is known.  Control bytes
 * are escaped when it reaches the caller.  status is the TESQA_E* the C
 * interface returns for it. */
struct Failure : std::runtime_error {
    explicit Failure(const std::string &what, int status_ = TESQA_EINPUT, int sys_errno_ = 0)
        : std::runtime_error(what), status(status_), sys_errno(sys_errno_)
    {
    }
    int status, sys_errno;
};
/* Settings that do not go together: a program shows it as a usage error. */
inline Failure usage(const std::string &what) { return Failure(what, TESQA_EUSAGE); }

/* A run's messages, progress and cancellation, from its request. */
struct Feedback {
    tesqa_message_fn message = nullptr;
    void *context = nullptr;
    void (*progress)(void *context, int64_t done, int64_t total) = nullptr;
    void *progress_context = nullptr;
    const volatile int *cancel = nullptr;
    void note(const std::string &line) const;
    void warn(const std::string &line) const;
    /* Throws TESQA_ECANCELED once the flag is set. */
    void check_cancel() const;
};

/* Runs fn, turning whatever it throws into a status and a message in
 * error (when not null): every exported function ends in here, so that no
 * exception leaves the library. */
template <class Fn> int guarded(tesqa_error *error, Fn fn);
int failed(tesqa_error *error, std::exception_ptr e);
void succeeded(tesqa_error *error);

/* TESQA_OK when bytes in memory are a whole SNP-major .bed of individuals
 * x loci; TESQA_EINVAL for arguments out of their domain, TESQA_EBED for a
 * wrong magic or size. */
int check_bed_bytes(const uint8_t *bed, int64_t bed_bytes, int64_t individuals, int64_t loci);

/* tesqa_run of TESQA_SOURCE_CODES and TESQA_SOURCE_BED. */
void run_memory(const tesqa_request &request, const Feedback &feedback, tesqa_run_result *result);
/* tesqa_run of the sources that read files (the file layer's). */
void run_files(const tesqa_request &request, const Feedback &feedback, tesqa_run_result *result);

template <class Fn> int guarded(tesqa_error *error, Fn fn)
{
    try {
        fn();
    } catch (...) {
        return failed(error, std::current_exception());
    }
    succeeded(error);
    return TESQA_OK;
}

} // namespace tesqa_matrix

#endif
