\name{tesqa_summarize}
\alias{tesqa_summarize}
\alias{tesqa_beta_range}
\title{Telling a Useless Kernel Matrix}
\description{
  A beta far too small for the data gives off-diagonal entries of exactly
  0; far too large, exactly 1.  \code{tesqa_summarize} counts what a matrix
  holds; \code{tesqa_beta_range} gives the betas for which the median of the
  entries of given counts lies in a range (by default 0.01 to 0.99).
}
\usage{
tesqa_summarize(K, symmetric = NULL, warn = TRUE)
tesqa_beta_range(counts, kernel = c("grid", "hypercube", "hamming"),
                 symmetric = NULL, median = c(0.01, 0.99))
}
\arguments{
  \item{K}{a numeric matrix.}
  \item{symmetric}{whether only the entries above the diagonal count:
    \code{NULL} for square with equal row and column names (or none).}
  \item{warn}{whether to warn when 99\% or more of the entries are exactly 0
    or 1 (or subnormal), with the library's report on such a matrix.}
  \item{counts}{counts from \code{\link{tesqa_kernel_counts}}.}
  \item{kernel}{the kernel the counts are for.}
  \item{median}{the range of the median, two numbers strictly between 0 and
    1.}
}
\details{
  Both are the library's (\code{tesqa_matrix_summarize},
  \code{tesqa_report}, \code{tesqa_beta_range}), as the kernel matrix
  functions, \code{tesqa-matrix} and the Python package use them.  Every
  entry of a pair that differs somewhere rises with beta from 0 to exactly
  1, so the median does too: beta is scanned from \eqn{10^{-6}}{1e-6} to 64
  (20 steps a decade; beyond 64 every value is exactly 1) and each crossing
  is bisected on log beta to a relative \eqn{10^{-12}}{1e-12}.  The median
  is the lower middle value of the pairs' (the upper triangle's when
  \code{symmetric}); the low end is the smallest beta at which it reaches
  \code{median[1]}, the high end the smallest at which it reaches
  \code{median[2]}.
}
\value{
  \code{tesqa_summarize}: a named numeric vector: \code{entries} (the number
  counted), \code{min}, \code{max} (\code{NaN} when there is none), and how
  many are exactly \code{zeros}, \code{subnormals}, exactly \code{ones} and
  \code{nans}.  \code{tesqa_beta_range}: the two betas, or \code{c(NA, NA)}
  when no beta brings the median to both ends (more than half the pairs
  identical, say).
}
\examples{
sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
G <- tesqa_read_plink(sample)
tesqa_summarize(suppressWarnings(tesqa_kernel_matrix(G, 20, "hamming")), warn = FALSE)
range <- tesqa_beta_range(tesqa_kernel_counts(G, "hamming"), "hamming")
range
tesqa_summarize(tesqa_kernel_matrix(G, mean(range), "hamming"))
}
