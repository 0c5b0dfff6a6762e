\name{tesqa_fit}
\alias{tesqa_fit}
\alias{tesqa_model}
\alias{predict.tesqa_model}
\alias{print.tesqa_model}
\alias{tesqa_fit_kernels}
\title{Fitted Models Kept and Applied to New Individuals; Several Kernels}
\description{
  \code{tesqa_fit} is \code{\link{tesqa_select_beta}} that keeps the model
  at the chosen beta in a file (versioned and checksummed, written
  atomically); \code{tesqa_model} reads such a file (a damaged one, or one
  of another version, is refused in one line); \code{predict} applies it
  to new genotypes: their loci are matched to the model's by SNP ID and
  alleles (swapped alleles recoded, loci absent or with other alleles
  imputed by the training modes, with a warning), the kernel with the
  training individuals is computed with the training imputation, and the
  prediction is \eqn{x'b + K(new, train) w}, as the program
  \code{tesqa-predict} computes it.  \code{tesqa_fit_kernels} fits
  \eqn{y = X b + \sum_k g_k + e} with one or several kernel matrices by
  average-information REML.
}
\usage{
tesqa_fit(genotypes, phenotype = NULL, betas = NULL,
          kernel = c("grid", "hypercube", "hamming"), folds = 5L, seed = 1,
          covariates = NULL, choose = c("reml", "cv"), grid = 12L,
          normalize = FALSE, file = NULL, threads = NULL,
          progress = interactive(), rank = NULL, landmarks = NULL)
tesqa_model(file)
\method{predict}{tesqa_model}(object, genotypes, covariates = NULL,
        min_matched = 0.9, threads = NULL, ...)
\method{print}{tesqa_model}(x, ...)
tesqa_fit_kernels(kernels, phenotype, covariates = NULL)
}
\arguments{
  \item{genotypes}{a PLINK 1 fileset prefix or a genotype matrix (for
    \code{predict}, one in the model's locus order).}
  \item{phenotype, betas, kernel, folds, seed, covariates, choose, grid,
    threads, progress, rank, landmarks}{as for \code{\link{tesqa_select_beta}};
    a low-rank model keeps its landmarks (their IDs and genotypes) and a
    weight each, so that \code{predict} needs the kernel against them
    alone.}
  \item{normalize}{scale the kernel to a mean diagonal of 1, as GCTA scales
    a GRM, so that \code{sigma_g2} reads on that scale.}
  \item{file}{where to keep the model; \code{NULL}: a temporary file.}
  \item{object, x}{a model of \code{tesqa_model} or \code{tesqa_fit}.}
  \item{min_matched}{the share of the model's loci that must match.}
  \item{kernels}{an N x N matrix or a list of them (at most 8).}
  \item{...}{not used.}
}
\value{
  \code{tesqa_fit} and \code{tesqa_model}: a \code{tesqa_model} list with
  \code{beta}, \code{scale}, \code{loglik}, \code{sigma_g2},
  \code{sigma_e2}, \code{delta}, \code{pve}, \code{kernel}, \code{ids},
  \code{weights}, \code{coefficients}, \code{snps}, \code{alleles},
  \code{modes}, \code{fingerprint}, \code{file} (and \code{table} from
  \code{tesqa_fit}).  \code{predict}: one prediction per individual,
  \code{NA} without every covariate.  \code{tesqa_fit_kernels}: a list
  with \code{loglik}, \code{sigma} (one per kernel), \code{sigma_e2},
  \code{se}, \code{pve}, \code{coefficients}, \code{predictions} (every
  individual, phenotyped or not) and \code{converged}.
}
\seealso{\code{\link{tesqa_select_beta}}; docs/select.md in the sources.}
\examples{
prefix <- file.path(system.file(package = "tesqa"), "extdata", "sample")
if (file.exists(paste0(prefix, ".bed"))) {
  set.seed(1)
  y <- rnorm(40)
  model <- tesqa_fit(prefix, y, betas = 6, folds = 0)
  head(predict(model, prefix))
}
}
