/* The select library's C functions return a status and never let an
 * exception out: an allocation that fails (or a size past what can be
 * allocated) is TESQA_SELECT_ENOMEM to the caller. */
#ifndef TESQA_SELECT_GUARDED_H
#define TESQA_SELECT_GUARDED_H

#include <new>
#include <stdexcept>

#include "reml.h"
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

} // namespace tesqa_select_guard

#endif
