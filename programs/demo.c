/* A small host: the three kernels between two example individuals. */
#include <stdio.h>

#include "tesqa.h"

int main(void)
{
    const int32_t x[] = {0, 1, 2, 1, 0, 2, 1, 1};
    const int32_t y[] = {1, 1, 0, 2, 0, 2, 1, 0};
    const int32_t n = sizeof x / sizeof x[0];
    const double betas[] = {0.1, 0.5, 1.0, 2.0};
    printf("x = 0 1 2 1 0 2 1 1\ny = 1 1 0 2 0 2 1 0\n\n");
    printf("%6s  %-23s %-23s %-23s\n", "beta", "hypercube_", "snphamming_", "snpgrid_");
    for (size_t i = 0; i < sizeof betas / sizeof betas[0]; ++i) {
        double h, s, g;
        hypercube_(&n, x, y, &betas[i], &h);
        snphamming_(&n, x, y, &betas[i], &s);
        snpgrid_(&n, x, y, &betas[i], &g);
        printf("%6.2f  %-23.17g %-23.17g %-23.17g\n", betas[i], h, s, g);
    }
    return 0;
}
