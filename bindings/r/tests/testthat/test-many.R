set.seed(20261223)
G <- random_codes(19, 301)
rownames(G) <- sprintf("g%02d", seq_len(nrow(G)))
many <- c(0.5, 1, 2, 4, NaN)

# A list with NaN among its betas: the library's values (all NaN for it),
# and its one warning, as for every beta that is not positive finite.
with_nan <- function(expr) {
  expect_warning(value <- expr, "beta NaN is not a positive finite number", fixed = TRUE)
  value
}

test_that("many betas from one count: each matrix is that of its beta alone", {
  prefix <- sample_prefix()
  alone <- function(f, beta) if (is.nan(beta)) with_nan(f(beta)) else f(beta)
  for (kernel in kernels) {
    K <- with_nan(tesqa_kernel_matrix(G, many, kernel, rows = 2:9, cols = c(1, 5)))
    expect_identical(names(K), as.character(many))
    for (k in seq_along(many))
      expect_bits(K[[k]], alone(function(b) tesqa_kernel_matrix(G, b, kernel, rows = 2:9, cols = c(1, 5)),
                                many[k]))
    B <- with_nan(tesqa_kernel_matrix_bed(prefix, many, kernel, keep = 3:30))
    for (k in seq_along(many))
      expect_bits(B[[k]], alone(function(b) tesqa_kernel_matrix_bed(prefix, b, kernel, keep = 3:30), many[k]))
  }
})

test_that("counts are the pairs' classes, and their values are the kernel's, also summed", {
  full <- impute(G)
  for (kernel in kernels) {
    C <- tesqa_kernel_counts(G, kernel, rows = 1:7, cols = c(3, 12, 19))
    for (i in 1:7) for (j in 1:3) {
      x <- full[i, ]
      y <- full[c(3, 12, 19)[j], ]
      if (kernel == "grid")
        expect_identical(C[, i, j], c(s1 = sum(abs(x - y) == 1), m = sum(x * y == 1),
                                      s2 = sum(abs(x - y) == 2)))
      else
        expect_identical(C[i, j], sum(x != y))
    }
    expect_bits(tesqa_kernel_values(C, 1.5, kernel),
                tesqa_kernel_matrix(G, 1.5, kernel, rows = 1:7, cols = c(3, 12, 19)))
    # Counts of two halves of the loci, added, are the counts of all; the
    # halves are imputed with the whole set's modes, as they are here.
    halves <- list(1:150, 151:301)
    parts <- lapply(halves, function(s) tesqa_kernel_counts(full[, s], kernel))
    expect_identical(parts[[1]] + parts[[2]], tesqa_kernel_counts(G, kernel))
    values <- tesqa_kernel_values(parts[[1]] + parts[[2]], many, kernel)
    for (k in seq_along(many))
      expect_bits(values[[k]], suppressWarnings(tesqa_kernel_matrix(G, many[k], kernel)))
  }
})

test_that("a fileset's counts by chromosome add up to the counts of all its loci", {
  prefix <- sample_prefix()
  chromosome <- read.table(paste0(prefix, ".bim"), colClasses = "character")$V1
  for (kernel in kernels) {
    parts <- lapply(unique(chromosome), function(ch)
      tesqa_kernel_counts_bed(prefix, kernel, keep = 4:33, extract = chromosome == ch))
    expect_gt(length(parts), 1L)
    total <- Reduce(`+`, parts)
    expect_identical(total, tesqa_kernel_counts_bed(prefix, kernel, keep = 4:33))
    values <- tesqa_kernel_values(total, c(1, 3), kernel)
    matrices <- tesqa_kernel_matrix_bed(prefix, c(1, 3), kernel, keep = 4:33)
    expect_identical(names(values), names(matrices))
    for (k in 1:2) expect_bits(values[[k]], matrices[[k]])
  }
})

test_that("the summary counts what the matrix holds", {
  K <- matrix(c(1, 5e-324, NaN, 5e-324, 0.25, 0, NaN, 0, 1), 3, 3)
  expect_identical(tesqa_summarize(K),
                   c(entries = 3, min = 0, max = 5e-324, zeros = 1, subnormals = 1, ones = 0, nans = 1))
  expect_identical(tesqa_summarize(K[, 1:2]),
                   c(entries = 6, min = 0, max = 1, zeros = 1, subnormals = 2, ones = 1, nans = 1))
  expect_identical(tesqa_summarize(K, symmetric = FALSE)[["entries"]], 9)
  expect_identical(tesqa_summarize(matrix(0, 0, 0))[["entries"]], 0)
  expect_warning(tesqa_summarize(diag(3)),
                 "the matrix: 100.0% of the off-diagonal entries are 0 or 1; the matrix says little", fixed = TRUE)
  expect_warning(tesqa_summarize(diag(3)[, 1:2]), "100.0% of the entries are 0 or 1", fixed = TRUE)
  expect_no_warning(tesqa_summarize(diag(3), warn = FALSE))
})

test_that("a useless beta warns with the range where the off-diagonal median is 0.01 to 0.99", {
  for (kernel in kernels) {
    expect_warning(tesqa_kernel_matrix(G, 1e-4, kernel),
                   "the matrix of beta 0.0001: 100.0% of the off-diagonal entries are 0 or 1 (beta 0.0001 is too small",
                   fixed = TRUE)
    range <- tesqa_beta_range(tesqa_kernel_counts(G, kernel), kernel)
    expect_true(all(is.finite(range)) && range[1] < range[2])
    for (k in 1:2) {
      K <- tesqa_kernel_matrix(G, range[k], kernel)
      expect_equal(median(K[upper.tri(K)]), c(0.01, 0.99)[k], tolerance = 1e-6)
    }
    # The advice is from the counts of all 19 individuals here: the range
    # of tesqa_beta_range, in the library's three digits.
    expect_warning(tesqa_kernel_matrix(G, 1e-4, kernel),
                   sprintf("for beta from %.3g to %.3g", range[1], range[2]), fixed = TRUE)
    expect_warning(tesqa_kernel_matrix_bed(sample_prefix(), 1e3, kernel), "(beta 1e+03 is too large", fixed = TRUE)
  }
  same <- matrix(1L, 4, 10)
  expect_warning(tesqa_kernel_matrix(same, 1, "hamming"),
                 "no beta puts the off-diagonal median between 0.01 and 0.99 for this data", fixed = TRUE)
})
