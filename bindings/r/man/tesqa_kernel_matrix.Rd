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
                    threads = NULL, progress = interactive())
}
\arguments{
  \item{G}{genotypes, individuals in rows and loci in columns: an integer
    matrix (read in place), a double or logical matrix that converts to
    integer without loss, or a \pkg{snpStats} \code{SnpMatrix}.  See
    \code{\link{tesqa-package}} for what is refused.}
  \item{beta}{the diffusion parameter: a number, or a vector of them for one
    matrix each.}
  \item{kernel}{\code{"grid"} (or \code{"snpgrid"}), \code{"hypercube"} or
    \code{"hamming"} (or \code{"snphamming"}); case does not matter.  The
    names are the library's (\code{tesqa_kernel_number}), as every front end
    takes them.}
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
  \item{progress}{whether to show a text progress bar
    (\code{\link[utils]{txtProgressBar}}) driven by the library's progress;
    by default in an interactive session.}
}
\details{
  Entry \code{[i, j]} is, bit for bit, \code{tesqa_kernel(A[i, ], B[j, ],
  beta, kernel)} for \code{A = G[rows, ]} and \code{B = other[cols, ]} (or
  \code{G[cols, ]}), after the missing calls are handled.

  \strong{Missing calls.}  A missing call against anything is no class of
  the grid kernel, so with \code{missing = "code"} and a missing code
  outside 0 to 2 its matrix need not be positive semidefinite (the library's
  warning, with the share of missing calls among the result's individuals,
  says so).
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
  that cannot fit in an R vector or in the memory budget is refused before
  anything is allocated: the budget is the
  library's (\code{tesqa_memory_budget}: the least of the machine's memory,
  the memory limits of the session's control group and its ancestors,
  cgroup v1 or v2, and \code{ulimit -v} or \code{-d}), and the message says
  which limit it is.  A build without the library's file layer has no
  budget, and R's own allocation is the check.

  \strong{Warnings} are the library's, in its words, as
  \code{tesqa-matrix} gives them: when 99\% or more of a matrix's entries
  are exactly 0 or 1 (or subnormal), with the range of beta where the
  off-diagonal median lies between 0.01 and 0.99 (from the counts of the
  first up to 256 rows and columns; see \code{\link{tesqa_beta_range}});
  for a beta that is not a positive finite number (zero, negative,
  infinite, \code{NaN}: its values are still those the kernels define); and
  for missing calls passed to the grid kernel as a code.

  \strong{Interrupts.}  The run goes to a thread of its own while R's
  thread draws the progress bar; an interrupt (Ctrl-C) cancels it, and the
  call ends with the error \code{"interrupted"}.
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
