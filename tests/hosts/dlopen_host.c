/* A C host that knows the library only by its path (TESQA_LIBRARY) and the
 * three names: dlopen, dlsym, five addresses.  Expected values are the
 * kernels' closed forms, evaluated here from the locus counts. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "tesqa.h"

/* Loads the shared library named by an environment variable, looks up each kernel routine by
   symbol name and checks its results against formulas computed here. Mismatches are printed and
   counted in a shared counter, so one run reports them all, while a failed load or lookup in the
   loop ends it at once. The exit status is 1 in either case. */
enum { HYPERCUBE, SNPHAMMING, SNPGRID };
/* Indexed by the enumerators above, so both lists must keep the same order; the strings are also
   the exact symbols passed to dlsym. */
static const char *const names[] = {"hypercube_", "snphamming_", "snpgrid_"};
static int failures;

static double closed_form(int kernel, int32_t n, const int32_t *x, const int32_t *y, double beta)
{
    /* For the vectors in main this gives d = 4, m = 2, s1 = 3 and s2 = 1. Loci where both codes
       are 0 or both are 2 enter no count and so contribute a factor of 1. */
    int d = 0, m = 0, s1 = 0, s2 = 0;
    for (int32_t i = 0; i < n; ++i) {
        d += x[i] != y[i];
        m += x[i] * y[i] == 1;
        s1 += abs(x[i] - y[i]) == 1;
        s2 += abs(x[i] - y[i]) == 2;
    }
    const double e1 = exp(-beta), e3 = exp(-3 * beta), g = 2 + 3 * e1 + e3;
    switch (kernel) {
    case HYPERCUBE: return pow(tanh(beta), d);
    case SNPHAMMING: return pow((1 - e3) / (1 + 2 * e3), d);
    default:
        return pow((2 - 2 * e3) / g, s1) * pow((2 + 4 * e3) / g, m) * pow((2 - 3 * e1 + e3) / g, s2);
    }
}

static void expect(int ok, int kernel, const char *what, double got)
{
    if (!ok) {
        ++failures;
        printf("%s: %s: got %.17g\n", names[kernel], what, got);
    }
}

int main(void)
{
    const char *path = getenv("TESQA_LIBRARY");
    /* A null path must not reach dlopen, which would return a handle to the main program instead
       of failing. */
    void *lib = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (!lib) {
        printf("cannot load the library: %s\n", path ? dlerror() : "TESQA_LIBRARY is not set");
        return 1;
    }
    const int32_t x[] = {0, 1, 2, 1, 0, 2, 1, 1};
    const int32_t y[] = {1, 1, 0, 2, 0, 2, 1, 0};
    const int32_t n = sizeof x / sizeof x[0], none = 0;
    const double betas[] = {0.1, 0.5, log(2.0), 1.0, 2.0};

    for (int k = HYPERCUBE; k <= SNPGRID; ++k) {
        tesqa_kernel_fn *fn = (tesqa_kernel_fn *)dlsym(lib, names[k]);
        if (!fn) {
            printf("%s not found\n", names[k]);
            return 1;
        }
        double v, want, beta;
        for (size_t i = 0; i < sizeof betas / sizeof betas[0]; ++i) {
            fn(&n, x, y, &betas[i], &v);
            want = closed_form(k, n, x, y, betas[i]);
            /* The tolerance is relative to the expected value, and a NaN result fails because its
               comparison is false. */
            expect(fabs(v - want) <= 1e-12 * want, k, "closed form", v);
        }
        /* Outside the working range and on the plateau the values are exact. */
        beta = -0.5;
        fn(&n, x, y, &beta, &v);
        expect(isnan(v), k, "beta < 0 gives NaN", v);
        beta = 0.0;
        fn(&n, x, x, &beta, &v);
        expect(isnan(v), k, "beta = 0, identical vectors give NaN", v);
        /* exp(-40) is about 4e-18, too small to move 1 or 2 in double precision, so each factor
           rounds to 1. */
        beta = 40.0;
        fn(&n, x, y, &beta, &v);
        expect(v == 1.0, k, "beta = 40 gives exactly 1", v);
        beta = 0.5;
        fn(&none, NULL, NULL, &beta, &v);
        expect(v == 1.0, k, "n = 0 (null vectors) gives exactly 1", v);
    }

    /* The grid kernel's worked value at beta = ln 2. */
    tesqa_kernel_fn *grid = (tesqa_kernel_fn *)dlsym(lib, "snpgrid_");
    const int32_t four = 4, gx[] = {0, 1, 2, 1}, gy[] = {1, 1, 0, 2};
    /* With exp(-beta) = 1/2 and exp(-3 beta) = 1/8, g is 29/8; the two one-step loci give 14/29
       each, the shared 1 gives 20/29 and the two-step locus 5/29. */
    const double ln2 = log(2.0), want = (14.0 / 29) * (14.0 / 29) * (20.0 / 29) * (5.0 / 29);
    double v;
    grid(&four, gx, gy, &ln2, &v);
    expect(fabs(v - want) <= 1e-12 * want, SNPGRID, "worked value at ln 2", v);

    dlclose(lib);
    if (failures)
        return 1;
    puts("c host: ok");
    return 0;
}
