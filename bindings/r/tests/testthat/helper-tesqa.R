# The bit pattern of doubles: identical() says NaN and NA are equal and so
# are 0 and -0; these compare what was written.
bits <- function(x) writeBin(as.double(x), raw())

expect_bits <- function(object, expected) {
  expect_identical(dim(object), dim(expected))
  expect_identical(bits(object), bits(expected))
}

# The kernel matrix from one per-pair call per entry.
pairs <- function(A, B, beta, kernel, value = tesqa_kernel) {
  K <- matrix(0, nrow(A), nrow(B))
  for (i in seq_len(nrow(A))) for (j in seq_len(nrow(B)))
    K[i, j] <- value(A[i, ], B[j, ], beta, kernel)
  K
}

# PLINK-like codes with a few missing calls.
random_codes <- function(N, n) {
  G <- matrix(sample(0:2, N * n, replace = TRUE), N, n)
  G[runif(N * n) < 0.03] <- -9L
  G
}

sample_prefix <- function() file.path(system.file("extdata", package = "tesqa"), "sample")

kernels <- c("grid", "hypercube", "hamming")
# Ordinary values, then those where the kernels are defined without being useful.
betas <- c(0.37, 4.5, 0, -0.5, 40, Inf, NaN)
