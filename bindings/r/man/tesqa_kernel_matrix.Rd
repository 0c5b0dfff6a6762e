\name{tesqa_kernel_matrix}
\alias{tesqa_kernel_matrix}
\title{Kernel Matrices}
\description{
  The kernel between every two individuals of a genotype matrix, between
  chosen rows and columns of it, or between the individuals of two matrices
  over the same loci (train x test), for one beta or many from one count.
}
\usage{
tesqa_kernel_matrix(G, beta, kernel = c("grid", "hypercube", "hamming"),
                    other = NULL, rows = NULL, cols = NULL,
                    missing = c("impute", "code"), missing_code = -9L,
                    threads = NULL)
}
\arguments{
  \item{G}{genotypes, individuals in rows and loci in columns: an integer
    matrix (read in place), a double or logical matrix that converts to
    integer without loss, or a \pkg{snpStats} \code{SnpMatrix}.  See
    \code{\link{tesqa-package}} for what is refused.}
  \item{beta}{the diffusion parameter: a number, or a vector of them for one
    matrix each.}
  \item{kernel}{\code{"grid"} (or \code{"snpgrid"}), \code{"hypercube"} or
    \code{"hamming"} (or \code{"snphamming"}); case does not matter.}
  \item{other}{\code{NULL}, or a second genotype matrix (of any of the kinds
    \code{G} may be) with the same loci as its columns.}
  \item{rows, cols}{the individuals of the result's rows (of \code{G}) and
    columns (of \code{other}, or of \code{G} without it): \code{NULL} for
    all, row names, a logical vector or indices from 1 (repeats and any
    order allowed).}
  \item{missing}{\code{"impute"} (the default) replaces each missing call by
    its locus's most frequent call in \code{G}; \code{"code"} passes it to
    the routines as \code{missing_code}.}
  \item{missing_code}{the code that marks a missing call besides \code{NA}
    (and \code{NaN}), a whole number.}
  \item{threads}{\code{NULL} for every core, or the number of threads (1 to 4096).  The
    values do not depend on it.}
}
\details{
  Entry \code{[i, j]} is, bit for bit, \code{tesqa_kernel(A[i, ], B[j, ],
  beta, kernel)} for \code{A = G[rows, ]} and \code{B = other[cols, ]} (or
  \code{G[cols, ]}), after the missing calls are handled.

  \strong{Missing calls.}  A missing call against anything is no class of
  the grid kernel, so with \code{missing = "code"} its matrix need not be
  positive semidefinite (a warning with the share of missing calls says so).
  With \code{"impute"} every missing call is replaced by its locus's most
  frequent called genotype among the individuals of \code{G} and
  \code{other} together (ties to the smaller code; a locus without a call
  contributes nothing), every entry is then the routine's value for
  complete genotypes, and each kernel's matrix is a valid (positive
  semidefinite) kernel.  Chosen rows and columns are imputed with the modes
  of all the individuals, so that blocks of one data set fit together.  Codes other than 0, 1, 2 and missing reach the
  routines as they are.

  \strong{Many betas.}  Entries depend on beta only through each pair's
  counts (see \code{\link{tesqa_kernel_counts}}): the genotypes are counted
  once and each further beta costs only its values.

  \strong{Memory.}  An integer matrix is read in place (also with
  \code{NA}s, under \code{"impute"}); any other input, or one whose missing
  calls must be recoded, is copied once, as .bed bytes when every code is 0,
  1, 2 or missing (a sixteenth of integer codes) and as integers otherwise.
  A \code{SnpMatrix} becomes the count of its first allele (\code{allele.1},
  the .bim's first allele in \code{snpStats::read.plink}), so it gives the
  kernel of the codes \code{\link{tesqa_read_plink}} reads from the same
  fileset; uncertain genotypes (codes above 3) are refused.  Genotype sets of
  any length (long vectors) are accepted.  The result is allocated once; one
  that cannot fit in an R vector or in memory (the machine's, or the control
  group's limit) is refused before anything is allocated.

  After each matrix, a warning when 99\% or more of its entries are exactly
  0 or 1 (or subnormal), with the betas for which the off-diagonal median of
  these genotypes lies between 0.01 and 0.99 (from at most 100 x 100 pairs;
  see \code{\link{tesqa_beta_range}}).
}
\value{
  A \code{length(rows)} x \code{length(cols)} double matrix with the row
  names of \code{G} and of \code{other} as its dimnames; for several betas, a
  list of such matrices named by beta.
}
\seealso{\code{\link{tesqa_kernel_matrix_bed}} for PLINK filesets,
  \code{\link{tesqa_kernel_counts}}, \code{\link{tesqa_summarize}}.}
\examples{
set.seed(1)
G <- matrix(sample(0:2, 20 * 50, replace = TRUE), 20, 50,
            dimnames = list(paste0("id", 1:20), NULL))
G[3, 4] <- NA
K <- tesqa_kernel_matrix(G, beta = 2)
identical(K[5, 7], tesqa_kernel(G[5, ], G[7, ], 2))

# Kernel ridge regression: fit on 15 individuals, predict the other 5.
y <- G[, 1:10] \%*\% rnorm(10) + rnorm(20, sd = 0.5)
train <- 1:15
test <- 16:20
K_train <- tesqa_kernel_matrix(G, beta = 3, rows = train, cols = train)
alpha <- solve(K_train + 0.1 * diag(length(train)), y[train] - mean(y[train]))
K_test <- tesqa_kernel_matrix(G, beta = 3, rows = test, cols = train)
predicted <- mean(y[train]) + K_test \%*\% alpha
cbind(observed = y[test], predicted = drop(predicted))

# Several betas from one count.
str(tesqa_kernel_matrix(G, beta = c(1, 2, 4), rows = 1:3))

if (requireNamespace("snpStats", quietly = TRUE)) {
  sample <- file.path(system.file("extdata", package = "tesqa"), "sample")
  S <- snpStats::read.plink(sample)$genotypes
  identical(tesqa_kernel_matrix(S, 2), tesqa_kernel_matrix(tesqa_read_plink(sample), 2))
}
}
