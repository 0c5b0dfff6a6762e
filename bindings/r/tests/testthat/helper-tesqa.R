# The bit pattern of doubles: identical() says NaN and NA are equal and so
# are 0 and -0; these compare what was written.
bits <- function(x) writeBin(as.double(x), raw())

expect_bits <- function(object, expected) {
  expect_identical(dim(object), dim(expected))
  expect_identical(bits(object), bits(expected))
}

# The kernels written out in R, one rounding per operation in the order
# the library's definition gives them.  R's exp and log are the C
# library's, so finite values agree bit for bit; a NaN from log of a
# negative number may carry another sign, so NaN is compared as NaN.
reference <- function(x, y, beta, kernel) {
  mismatch <- function(k) {
    b <- exp(-(k * beta))
    exp(log((1 - b) / (1 + (k - 1) * b)) * sum(x != y))
  }
  # log of a negative number (beta < 0) is NaN, which R also warns about.
  suppressWarnings(switch(kernel,
    hypercube = mismatch(2),
    hamming = mismatch(3),
    grid = {
      e3 <- exp(-(beta * 3))
      e1 <- exp(-beta)
      three_e1 <- 3 * e1
      g <- (e3 + three_e1) + 2
      d <- abs(x - y)
      (function(s1, m, s2) exp((log((2 - (e3 + e3)) / g) * s1 + log((4 * e3 + 2) / g) * m) +
                               log(((e3 - three_e1) + 2) / g) * s2))(sum(d == 1), sum(x * y == 1), sum(d == 2))
    }))
}

expect_values <- function(object, expected) {
  expect_identical(dim(object), dim(expected))
  expect_identical(is.nan(object), is.nan(expected))
  expect_identical(bits(object[!is.nan(object)]), bits(expected[!is.nan(expected)]))
}

# The kernel matrix from one evaluation per entry.
pairs <- function(A, B, beta, kernel, value = reference) {
  K <- matrix(0, nrow(A), nrow(B))
  for (i in seq_len(nrow(A))) for (j in seq_len(nrow(B)))
    K[i, j] <- value(A[i, ], B[j, ], beta, kernel)
  K
}

# Each missing call (NA) replaced by its locus's most frequent call among
# the rows of `among`, ties to the smaller code, 0 where there is none.
impute <- function(G, among = G) {
  modes <- apply(among, 2L, function(column) {
    counts <- tabulate(match(column, 0:2), 3L)
    if (any(counts > 0)) which.max(counts) - 1L else 0L
  })
  at <- which(is.na(G), arr.ind = TRUE)
  G[at] <- modes[at[, 2L]]
  G
}

# PLINK-like codes with a few missing calls (NA).
random_codes <- function(N, n, missing = 0.03) {
  G <- matrix(sample(0:2, N * n, replace = TRUE), N, n)
  G[runif(N * n) < missing] <- NA
  G
}

sample_prefix <- function() file.path(system.file("extdata", package = "tesqa"), "sample")

# snpStats' real panel (1000 x 28501) as first-allele counts, NA missing.
for_exercise <- function() {
  e <- new.env()
  utils::data(for.exercise, package = "snpStats", envir = e)
  raw <- e$snps.10@.Data
  G <- 3L - as.integer(raw)
  G[G == 3L] <- NA
  dim(G) <- dim(raw)
  G
}

kernels <- c("grid", "hypercube", "hamming")
# Ordinary values, then those where the kernels are defined without being useful.
betas <- c(0.37, 4.5, 0, -0.5, 40, Inf, NaN)
