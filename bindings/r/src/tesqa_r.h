/* What the package's native files share: a run's feedback (warnings,
 * progress, cancellation), the thread a run goes to while R's thread shows
 * its progress and watches for interrupts, the outcome list R takes apart,
 * the size check before any allocation and the conversion of genotypes. */
#ifndef TESQA_R_H
#define TESQA_R_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "tesqa_files.h"

namespace tesqa_r {

/* What a run tells its caller besides the result: its warnings and notes,
 * its progress, and the flag that cancels it. */
struct Feedback {
    std::mutex lock;
    std::vector<std::string> warnings, notes;
    std::atomic<int64_t> done{0}, total{0};
    volatile int cancel = 0;
    bool interrupted = false;

    static void message(void *context, int kind, const char *line)
    {
        if (!line)
            return;
        Feedback &f = *static_cast<Feedback *>(context);
        std::lock_guard<std::mutex> hold(f.lock);
        (kind == TESQA_WARNING ? f.warnings : f.notes).emplace_back(line);
    }
    static void progress(void *context, int64_t done, int64_t total)
    {
        Feedback &f = *static_cast<Feedback *>(context);
        f.total.store(total);
        f.done.store(done);
    }
};

/* A run's outcome for R: list(value, warnings, error, notes), error NULL
 * or the library's message; R gives the warnings, then stops on the error
 * after the notes that it may refer to. */
SEXP outcome(SEXP value, Feedback &f, int status, const tesqa_error &error);
/* Runs work() (a call of the library, no R in it) on a thread of its own
 * while this, R's, thread updates the progress bar (update: NULL or an R
 * function of the fraction done) and turns an interrupt into the run's
 * cancel flag.  Returns work()'s status. */
template <class Work> int watched(Feedback &f, SEXP update, Work work);
/* Refuses (Rf_error) a result the session cannot hold, before anything is
 * allocated: more entries than an R vector can have, or more bytes than
 * tesqa_memory_budget gives the process. */
void check_result_size(double rows, double cols, int matrices, double entry_bytes, double more_bytes, int threads);
int as_int(SEXP x, const char *name);
/* x (an integer, logical or double vector or matrix, or a SnpMatrix) as
 * int32 codes, every missing call (NA, NaN, missing_code, a SnpMatrix's 0)
 * coded `target`: x itself when it is integer and so coded, otherwise one
 * converted copy; a bad entry is refused with its place (rows: of a matrix,
 * matrix: whether to name [row, column]). */
SEXP as_codes(SEXP x, const char *name, R_xlen_t rows, bool matrix, int32_t missing_code, int32_t target);

inline void check_interrupt(void *) { R_CheckUserInterrupt(); }

/* The progress bar's fraction, at most every half percent, from R's thread
 * only.  An error in the bar turns it off, not the run. */
struct Bar {
    SEXP call = R_NilValue;
    double shown = -1;
    bool broken = false;
    void show(double fraction)
    {
        if (call == R_NilValue || broken || !(fraction > shown + 0.005 || (fraction >= 1 && shown < 1)))
            return;
        shown = fraction;
        REAL(CADR(call))[0] = fraction;
        int failed = 0;
        R_tryEvalSilent(call, R_GlobalEnv, &failed);
        broken = failed != 0;
    }
};

template <class Work> int watched(Feedback &f, SEXP update, Work work)
{
    Bar bar;
    if (!Rf_isNull(update)) {
        bar.call = PROTECT(Rf_lang2(update, Rf_ScalarReal(0)));
    } else {
        PROTECT(R_NilValue);
    }
    int status = TESQA_OK;
    bool finished = false;
    std::mutex lock;
    std::condition_variable done;
    {
        std::thread runner;
        try {
            runner = std::thread([&] {
                const int s = work();
                std::lock_guard<std::mutex> hold(lock);
                status = s;
                finished = true;
                done.notify_all();
            });
        } catch (const std::system_error &) {
            /* No thread to spare: the run goes here, without the bar or
             * interrupts. */
            status = work();
            finished = true;
        }
        while (runner.joinable()) {
            {
                std::unique_lock<std::mutex> hold(lock);
                if (done.wait_for(hold, std::chrono::milliseconds(100), [&] { return finished; })) {
                    hold.unlock();
                    runner.join();
                    break;
                }
            }
            if (!f.cancel && !R_ToplevelExec(check_interrupt, nullptr)) {
                f.interrupted = true;
                f.cancel = 1;
            }
            const int64_t total = f.total.load();
            if (total > 0)
                bar.show(static_cast<double>(f.done.load()) / static_cast<double>(total));
        }
    }
    if (status == TESQA_OK)
        bar.show(1.0);
    UNPROTECT(1);
    return status;
}

} // namespace tesqa_r

#endif
