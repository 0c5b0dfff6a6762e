/* The select library's C functions return a status and never let an
 * exception out: an allocation that fails (or a size past what can be
 * allocated) is TESQA_SELECT_ENOMEM to the caller, and a whole run's
 * refusal (a Fault) its status and one line in the caller's tesqa_error. */
#ifndef TESQA_SELECT_GUARDED_H
#define TESQA_SELECT_GUARDED_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <new>
#include <stdexcept>
#include <string>

#include "reml.h"
#include "tesqa_files.h"
#include "tesqa_select.h"

namespace tesqa_select_guard {

template <class Body>
int guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return TESQA_SELECT_ENOMEM;
    } catch (const std::length_error &) {
        return TESQA_SELECT_ENOMEM;
    }
}

/* As guarded(), for a body that calls LAPACK: refused first when the
 * LAPACK this process resolved takes other integers than it was built for. */
template <class Body>
int lapack_guarded(Body body)
{
    return guarded([&] {
        if (const int status = tesqa_reml::lapack_integers())
            return status;
        return body();
    });
}

/* A refusal of a whole run (tesqa_select_run, a prediction): a status of
 * tesqa_files.h and its one line. */
struct Fault {
    int status;
    std::string message;
    int sys_errno = 0;
};

[[noreturn]] inline void fault(int status, const std::string &message) { throw Fault{status, message}; }

/* A call of the file library that failed, as the refusal it makes. */
inline void check(int status, const tesqa_error &error)
{
    if (status != TESQA_OK)
        throw Fault{status, error.message[0] ? error.message : tesqa_strerror(status), error.sys_errno};
}

inline std::string format(const char *form, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *form, ...)
{
    char line[512];
    va_list args;
    va_start(args, form);
    vsnprintf(line, sizeof line, form, args);
    va_end(args);
    return line;
}

/* A whole run's refusal, or what it ran out of, as its status and, through
 * fill(error, status, message, sys_errno), its line. */
template <class Fill, class Body>
int filled(tesqa_error *error, Fill fill, Body body)
{
    try {
        body();
        fill(error, TESQA_OK, "", 0);
        return TESQA_OK;
    } catch (const Fault &f) {
        fill(error, f.status, f.message, f.sys_errno);
        return f.status;
    } catch (const std::bad_alloc &) {
        fill(error, TESQA_ENOMEM, "out of memory", 0);
    } catch (const std::length_error &) {
        fill(error, TESQA_ENOMEM, "out of memory (a size beyond what can be allocated)", 0);
    } catch (const std::exception &x) {
        fill(error, TESQA_ENOMEM, std::string("no thread or memory to spare: ") + x.what(), 0);
    } catch (...) {
        fill(error, TESQA_EINVAL, "unknown failure", 0);
        return TESQA_EINVAL;
    }
    return TESQA_ENOMEM;
}

/* The budget in bytes of a request's `memory` (bytes, rounded up to the
 * MiB the library's budget takes; 0: the machine's and the cgroup's), and
 * where it comes from into `source`; false where it cannot be known. */
inline bool budget(uint64_t memory, int threads, uint64_t &bytes, char *source = nullptr, size_t size = 0)
{
    const uint64_t mib = memory ? (memory + (1 << 20) - 1) >> 20 : 0;
    return tesqa_memory_budget(static_cast<int64_t>(mib), threads, &bytes, source, size) == TESQA_OK;
}

} // namespace tesqa_select_guard

#endif
