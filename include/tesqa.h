/*
 * Tesqa: diffusion (heat) kernels between two genotype vectors.
 *
 * Every routine takes the same argument record, five addresses owned by the
 * caller, and returns nothing:
 *
 *   n      in   int32_t    number of loci; zero or negative means no loci
 *   x      in   int32_t[n] genotype codes of the first individual
 *   y      in   int32_t[n] genotype codes of the second individual
 *   beta   in   double     diffusion parameter
 *   value  out  double     the kernel value, written once, after all inputs
 *                          have been read (so value may be the address of beta)
 *
 * x and y are not read at all when n <= 0, so null addresses are fine there.
 * Nothing is validated and nothing is reported: a beta that is zero, negative
 * or NaN yields NaN (or 0, see the README); a large beta yields exactly 1.
 * The routines are reentrant and keep no state between calls.
 *
 * The names are those a Fortran compiler gives `hypercube`, `snpgrid` and
 * `snphamming`, so Fortran and R's .Fortran reach them without glue.
 */
#ifndef TESQA_H
#define TESQA_H

#include <stdint.h>

#ifndef TESQA_API
#  if defined(_WIN32) && !defined(TESQA_STATIC)
#    define TESQA_API __declspec(dllimport)
#  else
#    define TESQA_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The shape shared by all three routines, for hosts that look them up. */
typedef void tesqa_kernel_fn(const int32_t *n, const int32_t *x,
                             const int32_t *y, const double *beta,
                             double *value);

/* Two states per locus: tanh(beta) to the power of the mismatch count. */
TESQA_API void hypercube_(const int32_t *n, const int32_t *x, const int32_t *y,
                          const double *beta, double *value);

/* Codes 0, 1, 2 on the path 0-1-2: one factor each for loci one step apart,
 * two steps apart and with product one (the heterozygote pair). */
TESQA_API void snpgrid_(const int32_t *n, const int32_t *x, const int32_t *y,
                        const double *beta, double *value);

/* Three mutually adjacent states per locus. */
TESQA_API void snphamming_(const int32_t *n, const int32_t *x, const int32_t *y,
                           const double *beta, double *value);

#ifdef __cplusplus
}
#endif

#endif /* TESQA_H */
