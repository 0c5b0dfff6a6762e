/*
 * pairs: the three routines called as a host calls them, over a few pairs
 * of individuals, each value printed with all the digits that make it the
 * same double again.  Reading genotype files and writing matrices is
 * tesqa-matrix's work; this is the smallest host there is.
 *
 *   cc -Iinclude examples/pairs.c -Lbuild/release/lib -lTesqa -o pairs
 */
#include <stdint.h>
#include <stdio.h>

#include <tesqa.h>

int main(void)
{
    /* Four individuals over eight loci: codes 0, 1, 2 count one allele. */
    enum { INDIVIDUALS = 4, LOCI = 8 };
    static const int32_t genotypes[INDIVIDUALS][LOCI] = {
        {0, 1, 2, 1, 0, 2, 1, 1},
        {1, 1, 0, 2, 0, 2, 1, 0},
        {0, 1, 2, 1, 0, 2, 1, 2},
        {2, 2, 2, 0, 1, 0, 0, 1},
    };
    static const struct {
        const char *name;
        tesqa_kernel_fn *fn;
    } kernels[] = {{"hypercube_", hypercube_}, {"snphamming_", snphamming_}, {"snpgrid_", snpgrid_}};
    const int32_t n = LOCI;
    const double beta = 0.6931471805599453; /* ln 2 */

    printf("pair  %-20s %-20s %-20s\n", "hypercube_", "snphamming_", "snpgrid_");
    for (int i = 0; i < INDIVIDUALS; ++i)
        for (int j = i; j < INDIVIDUALS; ++j) {
            printf("%d %d ", i + 1, j + 1);
            for (size_t k = 0; k < sizeof kernels / sizeof kernels[0]; ++k) {
                double value;
                kernels[k].fn(&n, genotypes[i], genotypes[j], &beta, &value);
                printf(" %-20.17g", value);
            }
            printf("\n");
        }
    return 0;
}
