# tesqa_fit, tesqa_model, predict() and tesqa_fit_kernels on the bundled
# sample: a kept model predicts what a refit predicts, the same from the
# fileset and from its matrix, a damaged file is refused, and one kernel
# through tesqa_fit_kernels is tesqa_select_beta's fit.
skip_if_not(.Call(tesqa:::tesqa_r_select_available), "built without the select library")

prefix <- sample_prefix()
G <- tesqa_read_plink(prefix)
set.seed(11)
full <- replace(G, is.na(G), 1L)
genetic <- drop(full %*% rnorm(ncol(G)))
y <- 2 * (genetic - mean(genetic)) / sd(genetic) + rnorm(nrow(G))
y[c(3, 17)] <- NA

test_that("a kept model predicts what a refit predicts", {
  file <- tempfile(fileext = ".model")
  model <- tesqa_fit(prefix, y, betas = 6, folds = 0, file = file, progress = FALSE)
  expect_s3_class(model, "tesqa_model")
  expect_identical(model$beta, 6)
  expect_identical(length(model$ids), 38L)
  refit <- tesqa_predict(prefix, 6, y, progress = FALSE)
  ours <- predict(model, prefix)
  expect_equal(unname(ours), unname(refit), tolerance = 1e-10)
  expect_identical(unname(predict(model, G)), unname(ours))
  expect_identical(unname(predict(tesqa_model(file), prefix)), unname(ours))
  bytes <- readBin(file, "raw", file.size(file))
  at <- length(bytes) %/% 2
  bytes[at] <- as.raw(bitwXor(as.integer(bytes[at]), 1L))
  damaged <- tempfile(fileext = ".model")
  writeBin(bytes, damaged)
  expect_error(tesqa_model(damaged), "damaged")
})

test_that("one kernel through tesqa_fit_kernels is tesqa_select_beta's fit", {
  table <- tesqa_select_beta(prefix, y, betas = 6, folds = 0, progress = FALSE)
  expect_identical(table$boundary, 0L)  # an optimum inside, where both searches end alike
  K <- unname(tesqa_kernel_matrix_bed(prefix, 6, "grid"))
  one <- tesqa_fit_kernels(K, y)
  expect_equal(one$loglik, table$loglik, tolerance = 1e-9)
  expect_equal(c(one$sigma, one$sigma_e2), c(table$sigma_g2, table$sigma_e2), tolerance = 1e-5)
  two <- tesqa_fit_kernels(list(K, unname(tesqa_kernel_matrix_bed(prefix, 9, "grid"))), y)
  expect_true(two$converged)
  expect_gte(two$loglik, one$loglik - 1e-9)
})

test_that("a matrix that looks misused is warned of in the library's words", {
  set.seed(3)
  g <- matrix(sample(0:2, 60 * 40, replace = TRUE), 60)
  expect_warning(tesqa_kernel_matrix(g - 1L, 5, progress = FALSE), "codes of -1, 0 and 1 \\(a -1/0/1 coding")
  expect_warning(tesqa_kernel_counts(matrix(sample(0:2, 2400 * 20, replace = TRUE), 2400), progress = FALSE),
                 "2400 rows and 20 columns: individuals go in rows and loci in columns.*is the matrix transposed")
  expect_warning(tesqa_kernel_matrix(g, 5, progress = FALSE), NA)
})
