/* The select library's beta range and grid: the rules every front end
 * shares (tesqa_files.h), under their older names. */
#include "tesqa_files.h"
#include "tesqa_select.h"

extern "C" int tesqa_select_beta_range(int kernel, const uint32_t *counts, int64_t pairs, double median_lo,
                                       double median_hi, double *beta_lo, double *beta_hi)
{
    const int status = tesqa_beta_range(kernel, counts, pairs, median_lo, median_hi, beta_lo, beta_hi, nullptr);
    switch (status) {
    case TESQA_OK: return TESQA_SELECT_OK;
    case TESQA_EINPUT: return TESQA_SELECT_ERANGE;
    case TESQA_ENOMEM: return TESQA_SELECT_ENOMEM;
    default: return TESQA_SELECT_EINVAL;
    }
}

extern "C" int tesqa_select_beta_grid(double lo, double hi, int count, double *betas)
{
    return tesqa_beta_grid(lo, hi, count, betas) == TESQA_OK ? TESQA_SELECT_OK : TESQA_SELECT_EINVAL;
}
