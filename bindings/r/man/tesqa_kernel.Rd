\name{tesqa_kernel}
\alias{tesqa_kernel}
\title{One Kernel Value}
\description{
  The kernel between two genotype vectors, from the library's per-pair
  routine.
}
\usage{
tesqa_kernel(x, y, beta, kernel = c("grid", "hypercube", "hamming"))
}
\arguments{
  \item{x, y}{genotype codes of two individuals over the same loci: integer
    vectors, or double or logical ones that convert to integer without loss
    (see \code{\link{tesqa-package}}).  The routine takes codes as they
    are, so \code{NA} is refused: pass the missing code itself.}
  \item{beta}{the diffusion parameter, a single number.  Zero, negative,
    infinite and NaN values are passed on unchanged: the kernels define
    their values there.}
  \item{kernel}{\code{"grid"} (or \code{"snpgrid"}), \code{"hypercube"} or
    \code{"hamming"} (or \code{"snphamming"}); case does not matter.}
}
\value{A single double.}
\seealso{\code{\link{tesqa_kernel_matrix}}, which gives the same values for
  all pairs at once.}
\examples{
x <- c(0L, 1L, 2L, 1L)
y <- c(1L, 1L, 0L, 2L)
tesqa_kernel(x, y, log(2))              # (14/29)^2 (20/29) (5/29)
tesqa_kernel(x, y, log(2), "hamming")
}
