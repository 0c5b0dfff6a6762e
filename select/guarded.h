/* The select library's C functions return a status and never let an
 * exception out: an allocation that fails (or a size past what can be
 * allocated) is TESQA_SELECT_ENOMEM to the caller. */
#ifndef TESQA_SELECT_GUARDED_H
#define TESQA_SELECT_GUARDED_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <stdexcept>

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
