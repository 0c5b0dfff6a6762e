/* Tesqa select: the variance components of a kernel matrix by REML, their
 * K-fold cross-validated predictions, the BLUP of every individual, and a
 * default range of betas from a count distribution.  The model and the exact
 * form of every number are in docs/select.md.
 *
 *   y = X b + g + e,   g ~ N(0, sigma_g2 K),   e ~ N(0, sigma_e2 I)
 *
 * X is an intercept followed by the caller's covariates: the library always
 * puts the intercept in, so `covariates` holds only the others (N x q,
 * row-major, q >= 0, NULL when q = 0).  A covariate that is itself constant
 * duplicates the intercept and is reported as singular.
 *
 * Matrices are row-major doubles; K must be symmetric (within 1e-12 of its
 * largest entry; only its lower triangle is used beyond that check) and
 * positive semidefinite up to rounding (eigenvalues down to -1e-9 times the
 * largest are taken as 0).  Every output is caller-allocated; nothing is
 * kept between calls, nothing is printed.  Calls may run in several threads
 * at once when the LAPACK linked in is thread-safe (OpenBLAS and the
 * reference LAPACK are).
 *
 * The units of y and of the covariates do not matter: inside, y is centred
 * and scaled and each covariate scaled (by powers of two, exactly but for
 * the centring), and every result is given back on the caller's scale, so
 * that y times c gives sigma_g2, sigma_e2 and the mean squared error times
 * c^2, the coefficients and predictions times c, the log-likelihood less
 * m log c (m = N - p; the density of the caller's y), and delta, pve,
 * pve_se and the correlation unchanged, at any c whose squares are doubles.
 *
 * Shared library libtesqa_select.so: LAPACK's dgeqrf, dormqr and dsyevd,
 * and libtesqa_matrix for tesqa_select_run. */
#ifndef TESQA_SELECT_H
#define TESQA_SELECT_H

#include <stddef.h>
#include <stdint.h>

#include "tesqa_files.h"

#if defined(__GNUC__) && !defined(_WIN32)
#  define TESQA_SELECT_API __attribute__((visibility("default")))
#else
#  define TESQA_SELECT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: every function returns one; tesqa_select_strerror gives a
   sentence for each.  On any status but OK the outputs are unspecified. */
#define TESQA_SELECT_OK           0
#define TESQA_SELECT_EINVAL      -1  /* null pointer, negative size, folds out of range */
#define TESQA_SELECT_ENONFINITE  -2  /* NaN or infinity in K, y or the covariates */
#define TESQA_SELECT_ECONSTANT   -3  /* y constant, or entirely explained by the covariates */
#define TESQA_SELECT_ETOOFEW     -4  /* fewer individuals than 1 + q + 2: the fixed effects and two variances */
#define TESQA_SELECT_ESINGULAR   -5  /* intercept and covariates linearly dependent */
#define TESQA_SELECT_EFLATK      -6  /* K has no positive eigenvalue beyond its first (K ~ constant) */
#define TESQA_SELECT_EINDEFINITE -7  /* K has a clearly negative eigenvalue */
#define TESQA_SELECT_EASYMMETRIC -8  /* K is not symmetric */
#define TESQA_SELECT_ELAPACK     -9  /* the eigendecomposition did not converge */
#define TESQA_SELECT_ENOMEM     -10
#define TESQA_SELECT_ERANGE     -11  /* beta range: no beta brings the median to the target */
#define TESQA_SELECT_ETOOLARGE  -12  /* more individuals than LAPACK's 32-bit workspace allows */
#define TESQA_SELECT_EIDENTITY  -13  /* K is a multiple of the identity beyond the covariates:
                                        sigma_g2 and sigma_e2 cannot be told apart */
#define TESQA_SELECT_ELAPACKINT -14  /* the LAPACK this process resolved has other integers than the
                                        one this library was built for (32- and 64-bit builds of
                                        one LAPACK share their routines' names) */

/* The largest number of individuals in one decomposition on a LAPACK with
   32-bit integers; a build on a 64-bit-integer (ILP64) LAPACK takes more:
   tesqa_select_max_individuals says which this one is. */
#define TESQA_SELECT_MAX_INDIVIDUALS 32000

/* Storage of a decomposition (tesqa_select_request.precision). */
#define TESQA_SELECT_DOUBLE 0
#define TESQA_SELECT_SINGLE 1

/* The REML fit at one kernel matrix.  delta = sigma_e2 / sigma_g2 is
   searched over delta / scale in [1e-5, 1e5], scale the mean eigenvalue of
   K with the covariates projected out (tr(K)/N-like, but of the part of K
   that the fit sees).  boundary is -1 when the optimum is the smallest
   delta of that range (sigma_e2 going to 0), +1 when it is the largest
   (sigma_g2 going to 0: K explains nothing), 0 otherwise; estimates at a
   boundary are those of the boundary, not of a limit. */
typedef struct tesqa_select_fit_result {
    int64_t individuals;    /* N in the fit */
    int64_t fixed;          /* p = 1 + number of covariates */
    double loglik;          /* REML log-likelihood, docs/select.md for the form */
    double sigma_g2;
    double sigma_e2;
    double delta;           /* sigma_e2 / sigma_g2 */
    double pve;             /* v / (v + sigma_e2), v = sigma_g2 tr(HKH) / N, H = I - 11'/N */
    double pve_se;          /* its standard error from the expected information */
    double kernel_variance; /* tr(HKH) / N */
    int boundary;           /* -1, 0, +1 as above */
    int reserved;
} tesqa_select_fit_result;

/* Fits the model to N individuals.  coefficients: NULL, or 1 + q doubles
   receiving b (intercept first, then the covariates in order). */
TESQA_SELECT_API int tesqa_select_fit(const double *K, int64_t N, const double *y,
                                      const double *covariates, int64_t q,
                                      tesqa_select_fit_result *out, double *coefficients);

/* The REML log-likelihood at a given delta (> 0), sigma_g2 at its optimum
   for that delta: the profile over which tesqa_select_fit searches. */
TESQA_SELECT_API int tesqa_select_loglik(const double *K, int64_t N, const double *y,
                                         const double *covariates, int64_t q, double delta,
                                         double *loglik);

/* The BLUP of every one of M individuals, phenotyped or not, from the fit to
   the phenotyped ones: prediction[i] = x_i' b + sigma_g2 K[i, T] V^-1 (y_T - X_T b),
   T the phenotyped set, V = sigma_g2 K[T, T] + sigma_e2 I.  K is M x M over
   all individuals; phenotyped[i] nonzero marks those with a phenotype (y[i]
   of the others is never read, so it may be NaN); covariates are M x q and
   needed for everyone.  fit and coefficients: NULL, or as for
   tesqa_select_fit (of the phenotyped individuals). */
TESQA_SELECT_API int tesqa_select_predict(const double *K, int64_t M, const double *y,
                                          const uint8_t *phenotyped,
                                          const double *covariates, int64_t q,
                                          double *prediction,
                                          tesqa_select_fit_result *fit, double *coefficients);

/* K-fold cross-validation.  Folds come from tesqa_select_folds(N, folds,
   seed); for each fold the model is fitted by REML to the other folds (one
   eigendecomposition of their K) and the fold is predicted as by
   tesqa_select_predict.  Over all N held-out predictions: the Pearson
   correlation with y (NaN only when the predictions are all equal, which the
   field constant_predictions then says) and the mean squared error.
   predictions: NULL, or N doubles receiving each individual's held-out
   prediction.  A fold whose training set fails a check (say, y constant
   there) stops the whole call with that status; failed_fold tells which. */
typedef struct tesqa_select_cv_result {
    double correlation;
    double mse;
    int folds;
    int folds_at_boundary;   /* folds whose fit ended at a boundary of delta */
    int constant_predictions;
    int failed_fold;         /* -1, or the fold (0-based) whose fit failed */
} tesqa_select_cv_result;

TESQA_SELECT_API int tesqa_select_cv(const double *K, int64_t N, const double *y,
                                     const double *covariates, int64_t q,
                                     int folds, uint64_t seed,
                                     tesqa_select_cv_result *out, double *predictions);

/* The folds: fold[i] in [0, folds) for each of N individuals, 2 <= folds <= N,
   fold sizes differing by at most one.  splitmix64 from `seed` drives a
   Fisher-Yates shuffle of 0..N-1 (i from N-1 down to 1, j uniform in [0, i]
   by rejection of the lowest 2^64 mod (i+1) draws, then j = draw mod (i+1)),
   and the individual at shuffled position k goes to fold k mod folds: the
   same folds on every platform, documented in docs/select.md. */
TESQA_SELECT_API int tesqa_select_folds(int64_t N, int folds, uint64_t seed, int32_t *fold);

/* Bytes a fit, a prediction or a cross-validation of N individuals with q
   covariates takes at most beyond its inputs and outputs, so that a caller
   can check its memory first. */
TESQA_SELECT_API int tesqa_select_workspace(int64_t N, int64_t q, uint64_t *bytes);

/* The same at a precision (TESQA_SELECT_DOUBLE gives tesqa_select_workspace's
   bytes); EINVAL for a precision this build has not. */
TESQA_SELECT_API int tesqa_select_workspace_at(int64_t N, int64_t q, int precision, uint64_t *bytes);

/* The most individuals one decomposition takes in this build: 32000
   (TESQA_SELECT_MAX_INDIVIDUALS) on a LAPACK with 32-bit integers, INT32_MAX
   on an ILP64 one; more is TESQA_SELECT_ETOOLARGE. */
TESQA_SELECT_API int64_t tesqa_select_max_individuals(void);

/* Several traits over one kernel matrix, sharing every decomposition: the
   eigendecomposition of K with the covariates projected out does not
   depend on y, so `traits` traits of the same individuals and covariates
   cost one decomposition (and each fold of a cross-validation one).  Y is
   traits x N (row-major: trait t at Y + t N); out, status and cv get one
   entry a trait, coefficients (NULL, or traits x (1 + q)) and predictions
   (NULL, or traits x N) a row; each trait's numbers and status are bit for
   bit those of tesqa_select_fit, tesqa_select_cv with its own y.  The
   return is the call's own status (EINVAL, ENOMEM); decompositions: NULL,
   or the number of eigendecompositions done added to it. */
TESQA_SELECT_API int tesqa_select_fit_traits(const double *K, int64_t N, const double *Y, int traits,
                                             const double *covariates, int64_t q, int precision,
                                             tesqa_select_fit_result *out, double *coefficients, int *status,
                                             int64_t *decompositions);
TESQA_SELECT_API int tesqa_select_cv_traits(const double *K, int64_t N, const double *Y, int traits,
                                            const double *covariates, int64_t q, int folds, uint64_t seed,
                                            int precision, tesqa_select_cv_result *out, double *predictions,
                                            int *status, int64_t *decompositions);

/* The betas where the median of the kernel's off-diagonal values over the
   given pairs (their counts, TESQA_MATRIX_CLASSES(kernel) uint32 each, as
   written by tesqa_matrix_bed_many or tesqa_matrix_codes_many) first
   reaches median_lo and median_hi (0 < lo < hi < 1; 0.01 and 0.99 by
   default when both are 0), scanning beta upwards from 1e-6 to 64
   (log-spaced, 20 steps a decade), then bisecting log(beta) to a relative
   1e-12.  The median is the lower one, the value of rank (pairs - 1) / 2.
   ERANGE when the median is above lo already at the smallest beta (more
   than half the pairs identical) or never reaches hi. */
TESQA_SELECT_API int tesqa_select_beta_range(int kernel, const uint32_t *counts, int64_t pairs,
                                             double median_lo, double median_hi,
                                             double *beta_lo, double *beta_hi);

/* count betas log-spaced from lo to hi inclusive (count >= 2, 0 < lo < hi;
   count = 1 gives lo). */
TESQA_SELECT_API int tesqa_select_beta_grid(double lo, double hi, int count, double *betas);

/* A static English sentence for a status code. */
TESQA_SELECT_API const char *tesqa_select_strerror(int status);

/* ---- the whole selection, as tesqa-select and the packages run it ----
 *
 * One call: the genotypes counted once (missing calls imputed), the trait
 * and covariates matched to the individuals, the grid of betas (given, or
 * `grid` of them log-spaced over the default range of tesqa_beta_range
 * for the pairs of the fitted individuals, tesqa_sample_pairs), at each
 * beta the REML fit and the cross-validation, the choice, and the BLUP of
 * every individual at the chosen beta.  The trait is standardized inside
 * (and the covariates' columns scaled), and every number is reported on
 * the caller's scale, so that a trait times any factor gives the same
 * table but for the factor.  Every NaN in the table has its reason in
 * `note` (but cv_cor and cv_mse with folds 0, which has none).  Status and
 * message in `error`, as tesqa_files.h does it: TESQA_EUSAGE for settings
 * that do not go together, TESQA_EINPUT for data at fault (naming the
 * file, or `phenotype` and `covariates` for the caller's arrays),
 * TESQA_EBUDGET, TESQA_ENOMEM, TESQA_ECANCELED, and the statuses of the
 * file calls.  The order is tesqa_run's: settings, then the output files
 * created, then the inputs read (a fileset opened with `defer` is read
 * here).  Messages (kind TESQA_NOTE) are the lines tesqa-select prints:
 * the default grid, each beta, the choice, and the lines of a file that
 * name no one; warnings of the fileset come as TESQA_WARNING.  With
 * `threads` > 0, OpenBLAS's own thread count is set to it, for the whole
 * process (openblas_set_num_threads). */

#define TESQA_SELECT_CHOOSE_REML 0 /* the largest REML log-likelihood */
#define TESQA_SELECT_CHOOSE_CV   1 /* the largest cross-validated correlation */
#define TESQA_SELECT_NOTE        160

typedef struct tesqa_select_row {
    double beta, loglik, loglik_drop, sigma_g2, sigma_e2, delta, pve, pve_se, cv_cor, cv_mse;
    int boundary;    /* of the fit: -1, 0, +1 (tesqa_select_fit_result); 0 when it failed */
    int chosen;      /* 1 at the chosen beta */
    int fit_status;  /* TESQA_SELECT_* of the fit at this beta */
    int cv_status;   /* of its cross-validation (TESQA_SELECT_OK when none) */
    char note[TESQA_SELECT_NOTE]; /* "ok", or why a number is NaN or at a boundary */
    /* Added since (a table of the first layout has rows without them:
     * tesqa_select_request.row_size says which the caller made). */
    int in_interval; /* 1 within 1.92 REML log-likelihood units of the best: an approximate 95% interval */
    int added;       /* 1 for a beta the run added past an end of the default grid */
} tesqa_select_row;

typedef struct tesqa_select_request {
    size_t size;
    /* The genotypes: an open fileset (its rows, which must be symmetric),
     * or codes in memory, individual i at locus s at codes[i *
     * individual_stride + s * locus_stride], missing_code marking a
     * missing call. */
    tesqa_fileset *fileset;            /* rows and columns the same individuals */
    const int32_t *codes;
    int64_t individuals, individual_stride, locus_stride, loci;
    int32_t missing_code;
    /* The trait: `phenotype` (one value per individual, NaN missing), or
     * with a fileset a PLINK phenotype file `pheno` (FID IID value), or
     * neither: the .fam's sixth column.  -9 and NA are missing in files. */
    const double *phenotype;
    const char *pheno;
    /* Covariates: `covariates` (individuals x q, row-major, NaN missing),
     * or with a fileset a PLINK covariate file `covar`; an intercept is
     * always in the model.  An individual with a missing covariate is left
     * out of the fit, and its prediction is NaN. */
    const double *covariates;
    int64_t q;
    const char *covar;
    int kernel;                  /* TESQA_MATRIX_* (default snpgrid) */
    const double *betas;         /* positive finite, none twice; NULL: the grid */
    int nbetas;
    int grid;                    /* default 12 (and 0) */
    int folds;                   /* default 5; 0: no cross-validation; never 1 */
    uint64_t seed;               /* of the folds (default 1) */
    int choose;                  /* TESQA_SELECT_CHOOSE_* */
    /* Outputs, any of them: the table (room for nbetas, or grid, rows),
     * the predictions (one per individual, NaN for one without every
     * covariate), and files: OUT.select.tsv and a prediction file (FID IID
     * prediction; ID prediction for a text matrix, the row numbers for
     * codes), published together (docs/files.md), in the bytes tesqa-select
     * writes. */
    tesqa_select_row *table;
    int table_rows;
    double *predictions;
    const char *out;
    const char *predict;
    uint64_t memory;             /* bytes; 0: tesqa_memory_budget's */
    int threads;                 /* 0: every core, for OpenBLAS's threads too */
    void (*progress)(void *context, int64_t done, int64_t total);
    void *progress_context;
    const volatile int *cancel;
    tesqa_message_fn message;    /* notes: the grid, each beta, the choice */
    void *message_context;
    /* Added since; zero is the first layout's behaviour. */
    size_t row_size;             /* sizeof(tesqa_select_row) of the caller's table; 0: the first layout */
    int extend;                  /* betas a default grid may gain past the end where the best lies
                                    (init: 12), while the kernel is not flat there */
    int normalize;               /* every kernel scaled to a mean diagonal of 1 over the individuals,
                                    as GCTA scales a GRM, so that sigma_g2 reads on that scale */
    /* A precomputed kernel in place of the genotypes (one beta-less row):
     * kernel_values, individuals x individuals (row-major, kernel_stride
     * apart; `individuals` gives N), or a matrix file of any format that
     * tesqa_reader_open reads (kernel_format -1, init's: from the name),
     * whose IDs are the individuals that --pheno and --covar name. */
    const double *kernel_values;
    int64_t kernel_stride;
    const char *kernel_path;
    int kernel_format;
    /* The model at the chosen beta (tesqa_model_open reads it): a
     * versioned, checksummed file, written with the other outputs.  Needs
     * the genotypes (not a precomputed kernel). */
    const char *save_model;
    /* Which value of the phenotype file is the trait, by PLINK's
     * conventions: pheno_column (--mpheno, 1-based; 0, init's: the first),
     * or pheno_name (--pheno-name: a name of its header line). */
    int pheno_column;
    const char *pheno_name;
    /* A low-rank (Nystrom) fit in place of the dense one: K of everyone
     * taken as C W^+ C' with C = K(all, landmarks), W = K(landmarks,
     * landmarks), in O(N m^2) time and O(N m) memory for m landmarks, at
     * any number of individuals.  rank: m landmarks drawn from the fitted
     * individuals by the seed (docs/select.md has the rule); landmarks: a
     * file of their IDs (one a line, or FID IID), in place of rank.  0 and
     * NULL: the dense fit. */
    int64_t rank;
    const char *landmarks;
    /* The dense fits' storage: TESQA_SELECT_DOUBLE (0, init's) or
     * TESQA_SELECT_SINGLE, the projected kernel and its eigenvectors in
     * single precision (ssyevd), about half the memory of a fit, at the
     * cost of digits (docs/select.md says how many).  TESQA_EUSAGE where the
     * LAPACK linked in has no single precision (R's own). */
    int precision;
} tesqa_select_request;

TESQA_SELECT_API void tesqa_select_request_init(tesqa_select_request *request);

typedef struct tesqa_select_result {
    size_t size;
    int nbetas;                  /* rows of the table */
    int chosen;                  /* its row */
    double beta;                 /* the chosen beta */
    double range_lo, range_hi;   /* the default range, NaN when betas were given */
    double loglik_span;          /* largest less smallest REML log-likelihood over the grid */
    int64_t individuals, fitted, covariates;
    int64_t unmatched;           /* lines of the trait's and covariates' files naming no one here */
    /* Added since. */
    double interval_lo, interval_hi; /* the betas within 1.92 log-likelihood units of the best */
    int at_edge;                 /* -1, +1: the best beta is the lowest, highest of the table; 0 inside */
    int added;                   /* betas added past an end of the default grid */
    double scale;                /* the factor on the kernel's values (1, or the normalization's) */
    int64_t rank;                /* landmarks of a low-rank fit; 0 for the dense one */
    int64_t decompositions;      /* eigendecompositions of the dense fits over the betas (a fit and a
                                    fold each); with several traits, one shared by the traits is counted
                                    in the result of the trait that did it */
} tesqa_select_result;

/* result: NULL, or filled (with size set, an older and shorter layout gets
 * its own fields alone); error: NULL, or as in tesqa_files.h. */
TESQA_SELECT_API int tesqa_select_run(const tesqa_select_request *request, tesqa_select_result *result,
                                      tesqa_error *error);

/* Several traits of the same individuals in one run: one request a trait
 * (its phenotype, pheno_column or pheno_name, and its own outputs: out,
 * predict, save_model, table, predictions), every other setting the same
 * in all (EUSAGE otherwise, and for a precomputed kernel or a low-rank
 * fit).  The genotypes are counted once, and at each beta the traits with
 * the same fitted individuals (a phenotype and every covariate) share one
 * decomposition of the fit and one of each fold; each trait's table,
 * choice, interval, predictions and files are those tesqa_select_run gives
 * it alone, bit for bit.  Each request's messages come to its own
 * callback, each line after its trait's name (pheno_name, or P and its
 * column).
 * Each trait's files are published as its fits end, in order; a fault
 * stops the run there.  results: NULL, or one for each trait (sizes set). */
TESQA_SELECT_API int tesqa_select_run_traits(const tesqa_select_request *requests, int traits,
                                             tesqa_select_result *results, tesqa_error *error);

/* ---- prediction weights, and several kernels ---- */

/* The fit of tesqa_select_fit and what predicts from it: coefficients (1 +
 * q, as there) and weights (N: alpha = sigma_g2 V^-1 (y - X b) on the
 * caller's scale), so that the prediction of any individual i is
 * x_i' b + sum_t K[i, t] weights[t], summed in that order. */
TESQA_SELECT_API int tesqa_select_weights(const double *K, int64_t N, const double *y, const double *covariates,
                                          int64_t q, tesqa_select_fit_result *out, double *coefficients,
                                          double *weights);

/* REML with several kernels: y = X b + sum_k g_k + e, g_k ~ N(0, sigma_k K_k),
 * by average information with step-halving (EM steps where it fails), the
 * components kept >= 0.  loglik is the same form as tesqa_select_fit's. */
#define TESQA_SELECT_MAX_KERNELS 8
typedef struct tesqa_select_kernels_result {
    int64_t individuals, fixed;
    int kernels, iterations, converged, reserved;
    double loglik;
    double sigma[TESQA_SELECT_MAX_KERNELS]; /* sigma_k of each kernel */
    double sigma_e2;
    double se[TESQA_SELECT_MAX_KERNELS + 1]; /* standard errors of sigma_1..sigma_k, sigma_e2 (inverse AI) */
    double pve[TESQA_SELECT_MAX_KERNELS];   /* sigma_k tr(H K_k H)/N over the total, as tesqa_select_fit's pve */
} tesqa_select_kernels_result;

/* K: `kernels` matrices N x N (row-major, symmetric); weights: NULL, or
 * kernels x N (alpha_k, so that g_k = K_k alpha_k), coefficients NULL or
 * 1 + q. */
TESQA_SELECT_API int tesqa_select_fit_kernels(const double *const *K, int kernels, int64_t N, const double *y,
                                              const double *covariates, int64_t q,
                                              tesqa_select_kernels_result *out, double *coefficients,
                                              double *weights);

/* ---- a fitted model, kept and applied to new individuals ----
 *
 * tesqa_select_run with save_model writes one; tesqa_model_open reads it
 * back (refusing, in one line, a file of another version, one whose
 * checksum does not match and one that is not a model), and
 * tesqa_model_predict computes K(new, train) with the training individuals'
 * imputation modes and predicts.  Loci are matched by SNP ID and alleles:
 * a locus whose alleles are the model's swapped is recoded (2 - code),
 * loci absent from the new genotypes or with other alleles are missing
 * calls there (imputed by the training mode) and reported, and fewer
 * matched loci than min_matched of the model's is refused. */
typedef struct tesqa_model tesqa_model;

#define TESQA_MODEL_VERSION 1

typedef struct tesqa_model_info {
    size_t size;
    int version, kernel;
    double beta, scale;          /* the kernel's values times scale are the fit's K */
    double loglik, sigma_g2, sigma_e2, delta, pve;
    int64_t individuals, loci, covariates;
    int id_pairs, reserved;
    char fingerprint[65];        /* SHA-256 of the training data (IDs, loci, codes, trait) in hex */
} tesqa_model_info;

TESQA_SELECT_API int tesqa_model_open(tesqa_model **model, const char *path, tesqa_error *error);
TESQA_SELECT_API void tesqa_model_close(tesqa_model *model);
TESQA_SELECT_API int tesqa_model_info_get(const tesqa_model *model, tesqa_model_info *info);
/* The training individuals' IDs and weights, the coefficients (1 + q) and
 * the loci's SNP IDs, alleles and modes; any may be NULL.  Valid until
 * the model is closed. */
TESQA_SELECT_API int tesqa_model_arrays(const tesqa_model *model, const char **ids, double *weights,
                                        double *coefficients, const char **snps, const char **first,
                                        const char **second, uint8_t *modes);

typedef struct tesqa_predict_request {
    size_t size;
    /* The new individuals: an open fileset (its rows; loci matched by the
     * .bim's IDs and alleles), or codes as tesqa_select_request takes them,
     * with their loci's IDs and alleles in snps/first/second (NULL: the
     * model's loci, in its order). */
    tesqa_fileset *fileset;
    const int32_t *codes;
    int64_t individuals, individual_stride, locus_stride, loci;
    int32_t missing_code;
    const char *const *snps;
    const char *const *first;
    const char *const *second;
    /* Covariates when the model has them: values (individuals x q) or a
     * PLINK covariate file with a fileset. */
    const double *covariates;
    int64_t q;
    const char *covar;
    double min_matched;          /* share of the model's loci that must match (init: 0.9) */
    double *predictions;         /* one per individual; NaN without every covariate */
    const char *out;             /* FID IID prediction, as tesqa-select --predict writes */
    uint64_t memory;
    int threads;
    const volatile int *cancel;
    tesqa_message_fn message;    /* the loci swapped, absent, of other alleles */
    void *message_context;
} tesqa_predict_request;

TESQA_SELECT_API void tesqa_predict_request_init(tesqa_predict_request *request);

typedef struct tesqa_predict_result {
    size_t size;
    int64_t individuals, matched, swapped, absent, other_alleles;
} tesqa_predict_result;

TESQA_SELECT_API int tesqa_model_predict(const tesqa_model *model, const tesqa_predict_request *request,
                                         tesqa_predict_result *result, tesqa_error *error);

#ifdef __cplusplus
}
#endif

#endif
