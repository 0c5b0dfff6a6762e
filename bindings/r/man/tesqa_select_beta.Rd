\name{tesqa_select_beta}
\alias{tesqa_select_beta}
\alias{tesqa_predict}
\title{Choosing Beta for a Trait: REML and Cross-Validation}
\description{
  Fits \eqn{y = X b + g + e}, \eqn{g \sim N(0, \sigma_g^2 K_\beta)}{g ~
  N(0, sigma_g2 K_beta)}, \eqn{e \sim N(0, \sigma_e^2 I)}{e ~ N(0, sigma_e2
  I)}, by REML at each beta of a grid, cross-validates its predictions and
  marks the best beta; \code{tesqa_predict} gives the BLUP of every
  individual, phenotyped or not, at one beta.  The numbers are those of the
  program \code{tesqa-select} for the same data.
}
\usage{
tesqa_select_beta(genotypes, phenotype = NULL, betas = NULL,
                  kernel = c("grid", "hypercube", "hamming"), folds = 5L, seed = 1,
                  covariates = NULL, choose = c("reml", "cv"), plot = NULL,
                  grid = 12L, threads = NULL, progress = interactive(),
                  rank = NULL, landmarks = NULL)
tesqa_predict(genotypes, beta, phenotype = NULL,
              kernel = c("grid", "hypercube", "hamming"), covariates = NULL,
              threads = NULL, progress = interactive())
}
\arguments{
  \item{genotypes}{a PLINK 1 fileset prefix (the phenotype then defaults to
    the .fam's sixth column, -9 or \code{NA} missing) or a genotype matrix
    as \code{\link{tesqa_kernel_matrix}} takes it.  Missing calls are
    imputed.}
  \item{phenotype}{one number per individual, \code{NA} missing: those
    individuals are left out of the fit (and predicted).}
  \item{betas}{the grid; \code{NULL} for \code{grid} betas log-spaced where
    the median off-diagonal value of the phenotyped individuals runs from
    0.01 to 0.99.}
  \item{beta}{one beta.}
  \item{kernel}{the kernel, as for \code{\link{tesqa_kernel_matrix}}.}
  \item{folds}{the folds of cross-validation, 0 for none; fixed by
    \code{seed}, the same folds on every platform.}
  \item{seed}{a whole number.}
  \item{covariates}{\code{NULL} or an N x q numeric matrix (or a vector for
    q = 1), \code{NA} missing; an intercept is always included.}
  \item{choose}{\code{"reml"}: the largest REML log-likelihood;
    \code{"cv"}: the largest cross-validated correlation.}
  \item{plot}{\code{NULL} or the name of a PNG file for the log-likelihood
    and the cross-validated correlation against beta on a log axis.}
  \item{grid}{the number of betas of the default grid.}
  \item{threads}{\code{NULL} for every core, or the number of threads for
    the count and the fits.}
  \item{progress}{whether to show a text progress bar, a step per beta
    (and the prediction), as for \code{\link{tesqa_kernel_matrix}}.}
  \item{rank}{\code{NULL} for the dense fit, or a low-rank (Nystrom) fit
    on that many landmarks drawn from the phenotyped individuals by
    \code{seed}: the kernel taken as \eqn{C W^+ C' + d I}{C W^+ C' + d I}
    over the fitted individuals, with \eqn{C}{C} the kernel between
    everyone and the landmarks and \eqn{d}{d} the mean of the diagonal
    that \eqn{C W^+ C'}{C W^+ C'} misses, in time
    linear in the number of individuals, at any number of them.}
  \item{landmarks}{\code{NULL}, or the landmarks of a low-rank fit in
    place of \code{rank}: the name of a file of IDs (one a line, or FID
    IID), or the IDs themselves (an IID, or \code{"FID IID"}).}
}
\details{
  The whole selection is one call of the select library's
  \code{tesqa_select_run}, the program \code{tesqa-select}'s: the genotypes
  are counted once (missing calls imputed) and each beta's matrix is made
  from the counts; the default grid is the library's (its range over the
  pairs of the fitted individuals, see \code{\link{tesqa_beta_range}}), and
  so are the refusals and the notes of the table.  Betas given twice are
  refused.  The REML log-likelihood is \eqn{-\frac12[m \log 2\pi + \log|V| +
  \log|X'V^{-1}X| - \log|X'X| + y'Py]}{-1/2 [m log(2 pi) + log|V| +
  log|X'V^-1 X| - log|X'X| + y'P y]} at the estimates, with \eqn{m = N -
  p}; \code{pve} is \eqn{v / (v + \sigma_e^2)}{v / (v + sigma_e2)},
  \eqn{v = \sigma_g^2 \mathrm{tr}(HKH)/N}{v = sigma_g2 tr(HKH) / N}, with
  its delta-method standard error \code{pve_se}.  A row whose fit fails for
  that beta alone (a kernel that is constant or the identity) holds
  \code{NaN} and says why in \code{note}; \code{loglik_drop} shows how far
  each beta is below the best, so that a flat log-likelihood (drops below
  about 2) tells that the data hardly choose.  Data no beta can fit (a
  constant phenotype, dependent covariates, too few phenotyped individuals)
  are refused with the reason; when no beta gives a fit, the library's
  notes on each beta come first, as messages.
}
\value{
  \code{tesqa_select_beta}: a data frame, one row per beta, with columns
  \code{beta}, \code{loglik}, \code{loglik_drop}, \code{sigma_g2},
  \code{sigma_e2}, \code{delta}, \code{pve}, \code{pve_se}, \code{cv_cor},
  \code{cv_mse}, \code{boundary} (-1: the optimum is the smallest delta,
  1: the largest, 0: inside), \code{chosen} and \code{note}, and the chosen
  beta as attribute \code{"beta"}.  \code{tesqa_predict}: the prediction of
  every individual, named by IID (\code{NA} where a covariate is missing).
}
\examples{
sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
G <- tesqa_read_plink(sample)
# A trait drawn from the model at beta = 6, half of it genetic.
set.seed(2)
e <- eigen(tesqa_kernel_matrix(G, 6), symmetric = TRUE)
genetic <- drop(e$vectors \%*\% (sqrt(pmax(e$values, 0)) * rnorm(nrow(G))))
y <- genetic / sd(genetic) + rnorm(nrow(G))
y[c(6, 13, 31)] <- NA
table <- tesqa_select_beta(sample, y, grid = 6, folds = 3)
table[, c("beta", "loglik", "loglik_drop", "pve", "cv_cor", "chosen")]
head(tesqa_predict(sample, attr(table, "beta"), y))
}
