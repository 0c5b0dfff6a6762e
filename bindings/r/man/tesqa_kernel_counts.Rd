\name{tesqa_kernel_counts}
\alias{tesqa_kernel_counts}
\alias{tesqa_kernel_counts_bed}
\alias{tesqa_kernel_values}
\title{Kernel Counts and the Values of Any Beta}
\description{
  A kernel entry depends on beta only through its pair's counts: the number
  of loci where the two differ (\code{"hypercube"}, \code{"hamming"}), or
  for \code{"grid"} the loci one step apart (\code{s1}), both heterozygous
  (\code{m}) and two steps apart (\code{s2}).  \code{tesqa_kernel_counts}
  returns them; \code{tesqa_kernel_values} turns counts, for example added
  up over chromosomes counted apart, into any beta's matrix.
}
\usage{
tesqa_kernel_counts(G, kernel = c("grid", "hypercube", "hamming"),
                    other = NULL, rows = NULL, cols = NULL,
                    missing = c("impute", "code"), missing_code = -9L,
                    threads = NULL, progress = interactive())
tesqa_kernel_counts_bed(prefix, kernel = c("grid", "hypercube", "hamming"),
                        keep = NULL, rows = NULL, cols = NULL, extract = NULL,
                        missing = c("impute", "code"), missing_code = -9L,
                        threads = NULL, progress = interactive())
tesqa_kernel_values(counts, beta, kernel = c("grid", "hypercube", "hamming"))
}
\arguments{
  \item{G, other, rows, cols, missing, missing_code, threads, progress}{as for
    \code{\link{tesqa_kernel_matrix}}.}
  \item{prefix, keep, extract}{as for \code{\link{tesqa_kernel_matrix_bed}}.}
  \item{kernel}{the kernel, as for \code{\link{tesqa_kernel_matrix}}.}
  \item{counts}{counts as \code{tesqa_kernel_counts} returns them (or their
    sums).}
  \item{beta}{a number or a vector of them.}
}
\details{
  \code{tesqa_kernel_values(tesqa_kernel_counts(G, kernel, ...), beta,
  kernel)} is, bit for bit, \code{tesqa_kernel_matrix(G, beta, kernel,
  ...)}; so is the value of the counts of two sets of loci added up, when
  both were imputed with the same modes.  Modes are per locus, so the
  counts of a fileset's chromosomes taken apart with \code{extract} (on
  different machines, say) add up to the counts of all its loci.  Adding integer arrays that
  overflow gives \code{NA}, which \code{tesqa_kernel_values} refuses.
}
\value{
  \code{tesqa_kernel_counts}: for the mismatch kernels an integer matrix of
  the result's shape, with its dimnames; for \code{"grid"} a 3 x rows x
  cols integer array, the first dimension named \code{s1}, \code{m},
  \code{s2}.  \code{tesqa_kernel_values}: a double matrix, or a list of them
  named by beta.
}
\examples{
set.seed(3)
G <- matrix(sample(0:2, 8 * 60, replace = TRUE), 8, 60)
first <- tesqa_kernel_counts(G[, 1:30], "grid")
second <- tesqa_kernel_counts(G[, 31:60], "grid")
K <- tesqa_kernel_values(first + second, 1.5, "grid")
identical(K, tesqa_kernel_matrix(G, 1.5, "grid"))
}
