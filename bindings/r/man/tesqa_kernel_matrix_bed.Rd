\name{tesqa_kernel_matrix_bed}
\alias{tesqa_kernel_matrix_bed}
\title{Kernel Matrices From a PLINK Fileset}
\description{
  The kernel between chosen individuals of a PLINK 1 binary fileset, computed
  by the library from the .bed's two-bit codes without decoding them into a
  genotype matrix.
}
\usage{
tesqa_kernel_matrix_bed(prefix, beta, kernel = c("grid", "hypercube", "hamming"),
                        keep = NULL, rows = NULL, cols = NULL, extract = NULL,
                        missing = c("impute", "code"), missing_code = -9L,
                        threads = NULL, progress = interactive())
}
\arguments{
  \item{prefix}{the fileset's path without the extension, such as
    \code{"data/sample"} for \file{data/sample.bed}, \file{.bim} and
    \file{.fam}.}
  \item{beta}{the diffusion parameter: a number, or a vector of them for one
    matrix each.}
  \item{kernel}{\code{"grid"} (or \code{"snpgrid"}), \code{"hypercube"} or
    \code{"hamming"} (or \code{"snphamming"}); case does not matter.}
  \item{keep}{the individuals that take part: their modes impute missing
    calls, and they are the rows and columns unless \code{rows} or
    \code{cols} say otherwise.  \code{NULL} for every individual in file
    order; IIDs (the .fam's second column); a logical vector with one value
    per individual; or indices from 1.  As rows and columns, indices may
    repeat and come in any order; for the modes, \code{keep} is the set of
    individuals it names, each once.}
  \item{rows, cols}{the individuals of the result's rows and columns, in the
    same forms, for a train x test kernel.}
  \item{extract}{the loci that take part: \code{NULL} for all; SNP IDs (the
    .bim's second column; IDs not in the .bim are left out with a warning,
    as PLINK does, and the loci keep their file order); a logical vector
    with one value per locus; or indices from 1.  Loci are chosen before
    imputation and counting.}
  \item{missing}{\code{"impute"} (the default) or \code{"code"}, as for
    \code{\link{tesqa_kernel_matrix}}.}
  \item{missing_code}{the code a missing call becomes under
    \code{missing = "code"}.}
  \item{threads}{\code{NULL} for every core, or the number of threads.}
  \item{progress}{whether to show a text progress bar, as for
    \code{\link{tesqa_kernel_matrix}}.}
}
\details{
  The genotype code is the count of the .bim's first allele, as in
  \code{\link{tesqa_read_plink}}, so the result is, bit for bit,
  \code{tesqa_kernel_matrix(tesqa_read_plink(prefix)[keep, extract], beta,
  kernel)} when \code{keep} names each individual once (with repeats, the
  modes are those of each kept individual once).

  With imputation the modes are those of the kept individuals, the library's
  rule for every front end; rows and columns beyond \code{keep} are imputed
  with them too.  The fileset is opened, read and checked by the library
  (\code{tesqa_files.h}), as \code{tesqa-matrix} reads it (see
  \code{\link{tesqa_read_plink}} for the rules); the .bed is read in slices
  and packed, never held whole.  Warnings are as for
  \code{\link{tesqa_kernel_matrix}}.
}
\value{
  A double matrix with the chosen individuals' IIDs as its dimnames; for
  several betas, a list of them named by beta.
}
\examples{
sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
K <- tesqa_kernel_matrix_bed(sample, beta = 3, kernel = "hamming",
                             keep = c("A01", "A02", "A05"))
K

# Kernel ridge regression on the bundled sample: fit on 30 individuals,
# predict the other 10 from a simulated phenotype.
G <- tesqa_read_plink(sample)
set.seed(2)
effects <- rnorm(ncol(G), sd = 0.2)
y <- drop(ifelse(is.na(G), 1, G) \%*\% effects) + rnorm(nrow(G), sd = 0.5)
train <- 1:30
test <- 31:40
K_train <- tesqa_kernel_matrix_bed(sample, beta = 2, keep = train)
alpha <- solve(K_train + 0.01 * diag(length(train)), y[train] - mean(y[train]))
K_test <- tesqa_kernel_matrix_bed(sample, beta = 2, keep = train, rows = test)
predicted <- mean(y[train]) + drop(K_test \%*\% alpha)
cor(predicted, y[test])
}
