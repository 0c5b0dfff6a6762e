/* The installed select library from a C host found through pkg-config
 * alone (tesqa_select.pc, which brings tesqa_matrix.pc along): a small REML
 * fit, and the statuses a caller tests for, each with its sentence. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <tesqa_select.h>

#define N 12

int main(void)
{
    double K[N * N], y[N], flat[N];
    tesqa_select_fit_result fit;
    /* A kernel of two groups, and a trait that follows them with noise
     * of its own, which the fit must split between both variances. */
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j)
            K[i * N + j] = i == j ? 1.0 : (i < N / 2) == (j < N / 2) ? 0.5 : 0.1;
        y[i] = (i < N / 2 ? 1.0 : -1.0) + 0.3 * sin(1.7 * i + 0.4);
        flat[i] = 2.5;
    }
    int failures = 0;
    const int status = tesqa_select_fit(K, N, y, NULL, 0, &fit, NULL);
    printf("fit: %s: loglik %.6g, pve %.3g\n", tesqa_select_strerror(status), fit.loglik, fit.pve);
    if (status != TESQA_SELECT_OK || fit.individuals != N || fit.fixed != 1 || !(fit.pve >= 0 && fit.pve <= 1) ||
        !(fit.sigma_g2 >= 0) || !(fit.sigma_e2 >= 0) || !isfinite(fit.loglik))
        ++failures;
    const struct {
        const char *what;
        int status, expected;
    } refusals[] = {
        {"constant trait", tesqa_select_fit(K, N, flat, NULL, 0, &fit, NULL), TESQA_SELECT_ECONSTANT},
        {"no kernel", tesqa_select_fit(NULL, N, y, NULL, 0, &fit, NULL), TESQA_SELECT_EINVAL},
    };
    for (size_t k = 0; k < sizeof refusals / sizeof refusals[0]; ++k) {
        const char *sentence = tesqa_select_strerror(refusals[k].status);
        printf("%s: %s\n", refusals[k].what, sentence);
        if (refusals[k].status != refusals[k].expected || !sentence || !*sentence ||
            !strcmp(sentence, tesqa_select_strerror(TESQA_SELECT_OK)))
            ++failures;
    }
    return failures != 0;
}
