\name{tesqa_kernel_matrix}
\alias{tesqa_kernel_matrix}
\title{Kernel Matrices}
\description{
  The kernel between every two individuals of a genotype matrix, or between
  the individuals of two matrices over the same loci (train x test).
}
\usage{
tesqa_kernel_matrix(G, beta, kernel = c("grid", "hypercube", "hamming"),
                    other = NULL, threads = NULL)
}
\arguments{
  \item{G}{genotypes, individuals in rows and loci in columns: an integer
    matrix (read in place), a double or logical matrix that converts to
    integer without loss, or a \pkg{snpStats} \code{SnpMatrix}.  See
    \code{\link{tesqa-package}} for what is refused.}
  \item{beta}{the diffusion parameter, a single number.}
  \item{kernel}{\code{"grid"} (or \code{"snpgrid"}), \code{"hypercube"} or
    \code{"hamming"} (or \code{"snphamming"}); case does not matter.}
  \item{other}{\code{NULL}, or a second genotype matrix (of any of the kinds
    \code{G} may be) with the same loci as its columns.}
  \item{threads}{\code{NULL} for every core, or the number of threads.  The
    values do not depend on it.}
}
\details{
  Entry \code{[i, j]} is, bit for bit, \code{tesqa_kernel(G[i, ],
  other[j, ], beta, kernel)}, with \code{other = G} when it is \code{NULL}.

  A \code{SnpMatrix} is converted with its raw codes: 1, 2 and 3 (AA, AB, BB
  for \code{allele.1} A and \code{allele.2} B) become 2, 1 and 0, the count
  of the first allele, which is the .bim's first allele when the matrix comes
  from \code{snpStats::read.plink}; 0 (no call) becomes -9.  So a
  \code{SnpMatrix} gives the kernel of the codes that
  \code{\link{tesqa_read_plink}} reads from the same fileset.  Uncertain
  genotypes (codes above 3) are refused.

  The result is allocated once.  A result with more entries than an R vector
  can hold, or with more bytes than the machine's memory, is refused before
  anything is allocated; compute such a matrix in blocks of rows with
  \code{other}.
}
\value{
  A \code{nrow(G)} x \code{nrow(other)} double matrix (\code{nrow(G)} x
  \code{nrow(G)} without \code{other}), with the row names of \code{G} and
  of \code{other} as its dimnames.
}
\seealso{\code{\link{tesqa_kernel_matrix_bed}} for PLINK filesets.}
\examples{
set.seed(1)
G <- matrix(sample(0:2, 20 * 50, replace = TRUE), 20, 50,
            dimnames = list(paste0("id", 1:20), NULL))
K <- tesqa_kernel_matrix(G, beta = 2)
identical(K[3, 7], tesqa_kernel(G[3, ], G[7, ], 2))

# Kernel ridge regression: fit on 15 individuals, predict the other 5.
y <- G[, 1:10] \%*\% rnorm(10) + rnorm(20, sd = 0.5)
train <- 1:15
test <- 16:20
K_train <- tesqa_kernel_matrix(G[train, ], beta = 0.5)
alpha <- solve(K_train + 0.1 * diag(length(train)), y[train] - mean(y[train]))
K_test <- tesqa_kernel_matrix(G[test, ], beta = 0.5, other = G[train, ])
predicted <- mean(y[train]) + K_test \%*\% alpha
cbind(observed = y[test], predicted = drop(predicted))

if (requireNamespace("snpStats", quietly = TRUE)) {
  sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
  S <- snpStats::read.plink(sample)$genotypes
  identical(tesqa_kernel_matrix(S, 2), tesqa_kernel_matrix(tesqa_read_plink(sample), 2))
}
}
