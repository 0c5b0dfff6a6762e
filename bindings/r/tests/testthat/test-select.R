skip_if_not(.Call(tesqa:::tesqa_r_select_available), "built without the select library")

# The REML log-likelihood written densely: the full determinants and an
# explicit inverse, at sigma_g2 and sigma_e2.
dense_loglik <- function(K, y, X, sigma_g2, sigma_e2) {
  N <- length(y)
  V <- sigma_g2 * K + sigma_e2 * diag(N)
  Vi <- solve(V)
  XVX <- t(X) %*% Vi %*% X
  P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
  logdet <- function(A) as.numeric(determinant(A, logarithm = TRUE)$modulus)
  -0.5 * ((N - ncol(X)) * log(2 * pi) + logdet(V) + logdet(XVX) - logdet(crossprod(X)) + drop(t(y) %*% P %*% y))
}

# Its optimum: sigma_g2 profiled out for each delta = sigma_e2 / sigma_g2.
dense_fit <- function(K, y, X) {
  m <- length(y) - ncol(X)
  profile <- function(log_delta) {
    W <- solve(K + exp(log_delta) * diag(length(y)))
    P <- W - W %*% X %*% solve(t(X) %*% W %*% X, t(X) %*% W)
    sigma_g2 <- drop(t(y) %*% P %*% y) / m
    c(sigma_g2 = sigma_g2, sigma_e2 = exp(log_delta) * sigma_g2)
  }
  best <- optimize(function(l) { s <- profile(l); dense_loglik(K, y, X, s[1], s[2]) },
                   log(c(1e-4, 1e4)), maximum = TRUE, tol = 1e-12)
  c(loglik = best$objective, profile(best$maximum))
}

prefix <- sample_prefix()
G <- tesqa_read_plink(prefix)
N <- nrow(G)
# A trait of additive effects of every locus plus a covariate and noise,
# three individuals without a phenotype: a seed whose REML optima lie
# inside the searched range of delta for both kernels.  (No eigen() here:
# its last bits may follow the BLAS's threads, which would move the data.)
set.seed(4)
full <- replace(G, is.na(G), 1L)
genetic <- drop(full %*% rnorm(ncol(G)))
covariate <- rnorm(N)
y <- (genetic - mean(genetic)) / sd(genetic) + 0.5 * covariate + rnorm(N)
y[c(6, 13, 31)] <- NA
phenotyped <- !is.na(y)

test_that("REML estimates and log-likelihood agree with a dense evaluation", {
  for (kernel in c("grid", "hamming")) {
    table <- tesqa_select_beta(prefix, y, kernel = kernel, covariates = covariate, grid = 6, folds = 0)
    betas <- table$beta
    expect_identical(names(table), tesqa:::.tesqa_select_columns)
    expect_identical(sum(table$chosen), 1L)
    expect_identical(attr(table, "beta"), table$beta[which.max(table$loglik)])
    for (k in seq_along(betas)) {
      row <- table[k, ]
      K <- unname(tesqa_kernel_matrix_bed(prefix, betas[k], kernel))[phenotyped, phenotyped]
      X <- cbind(1, covariate[phenotyped])
      if (row$boundary != 0) next
      expect_equal(dense_loglik(K, y[phenotyped], X, row$sigma_g2, row$sigma_e2), row$loglik, tolerance = 1e-8)
      dense <- dense_fit(K, y[phenotyped], X)
      expect_equal(row$loglik, dense[["loglik"]], tolerance = 1e-8)
      expect_gte(row$loglik, dense[["loglik"]] - 1e-9 * abs(row$loglik))
      expect_equal(c(row$sigma_g2, row$sigma_e2), unname(dense[c("sigma_g2", "sigma_e2")]), tolerance = 1e-5)
      expect_equal(row$delta, row$sigma_e2 / row$sigma_g2, tolerance = 1e-12)
    }
    expect_true(any(table$boundary == 0))
  }
})

test_that("the predictions are the BLUP plus the fixed part, for everyone", {
  table <- tesqa_select_beta(prefix, y, betas = 4, covariates = covariate, folds = 0)
  prediction <- tesqa_predict(prefix, 4, y, covariates = covariate)
  expect_identical(names(prediction), rownames(G))
  K <- unname(tesqa_kernel_matrix_bed(prefix, 4))
  X <- cbind(1, covariate)
  Tn <- phenotyped
  V <- table$sigma_g2 * K[Tn, Tn] + table$sigma_e2 * diag(sum(Tn))
  b <- solve(t(X[Tn, ]) %*% solve(V, X[Tn, ]), t(X[Tn, ]) %*% solve(V, y[Tn]))
  blup <- drop(X %*% b + table$sigma_g2 * K[, Tn] %*% solve(V, y[Tn] - X[Tn, ] %*% b))
  expect_equal(unname(prediction), blup, tolerance = 1e-8)
  missing_covariate <- replace(covariate, 2, NA)
  expect_true(is.na(tesqa_predict(prefix, 4, y, covariates = missing_covariate)[[2]]))
})

test_that("the default grid spans the useful range, cross-validation is seeded, a PNG is drawn", {
  png <- tempfile(fileext = ".png")
  on.exit(unlink(png))
  table <- tesqa_select_beta(G, y, grid = 6, folds = 4, seed = 9, choose = "cv", plot = png)
  # The grid, and the betas added past the end where the best one lay.
  expect_identical(nrow(table) - sum(table$added), 6L)
  expect_true(all(diff(log(table$beta)) > 0))
  expect_identical(attr(table, "beta"), table$beta[which.max(table$cv_cor)])
  expect_identical(tesqa_select_beta(G, y, betas = table$beta, folds = 4, seed = 9)$cv_cor, table$cv_cor)
  expect_false(identical(tesqa_select_beta(G, y, betas = table$beta, folds = 4, seed = 10)$cv_cor,
                         table$cv_cor))
  if (capabilities("png"))
    expect_identical(readBin(png, "raw", 8L), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
})

test_that("data that no beta can fit are refused with a reason", {
  cases <- list(
    list(quote(tesqa_select_beta(G, rep(1, N), betas = 4)), "the phenotype is constant"),
    list(quote(tesqa_select_beta(G, replace(rep(NA_real_, N), 1:2, 1:2), betas = 4)),
         "2 phenotyped individuals, fewer than the 3"),
    list(quote(tesqa_select_beta(G, y, betas = 4, covariates = cbind(covariate, 2 * covariate))),
         "linearly dependent"),
    list(quote(tesqa_select_beta(G, y[-1], betas = 4)), "phenotype must be a vector of 40 numbers"),
    list(quote(tesqa_select_beta(G, replace(y, 1, Inf), betas = 4)), "phenotype has an infinity at [1]"),
    list(quote(tesqa_select_beta(G, betas = 4)), "phenotype is needed with a genotype matrix"),
    list(quote(tesqa_select_beta(G, y, betas = -1)), "betas must be positive finite numbers"),
    list(quote(tesqa_select_beta(G, y, betas = 4, folds = 1)), "folds must be 0 (none) or at least 2"),
    list(quote(tesqa_select_beta(G, y, betas = 4, folds = 0, choose = "cv")), "needs folds of at least 2"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # The library's refusal points to its notes on each beta, which come first.
  expect_message(expect_error(tesqa_select_beta(G, y, betas = 1e4), "no beta of the grid gives a fit", fixed = TRUE),
                 "beta 10000 (1 of 1): loglik nan", fixed = TRUE)
})

test_that("the table is tesqa-select's for the same fileset, phenotype and folds", {
  program <- Sys.getenv("TESQA_SELECT_PROGRAM")
  skip_if(!nzchar(program), "TESQA_SELECT_PROGRAM names no tesqa-select")
  dir <- tempfile("select")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fam <- read.table(paste0(prefix, ".fam"), colClasses = "character")
  pheno <- file.path(dir, "trait.txt")
  writeLines(c("FID IID trait", paste(fam$V1, fam$V2, ifelse(is.na(y), "NA", sprintf("%.17g", y)))), pheno)
  out <- file.path(dir, "s")
  expect_identical(system2(program, c("--bfile", prefix, "--pheno", pheno, "--folds", "3", "--seed", "5",
                                      "--out", out, "--quiet"), stdout = FALSE, stderr = FALSE), 0L)
  theirs <- read.table(paste0(out, ".select.tsv"), header = TRUE, sep = "\t", quote = "",
                       stringsAsFactors = FALSE)
  ours <- tesqa_select_beta(prefix, y, folds = 3, seed = 5)
  for (column in c("beta", "loglik", "sigma_g2", "sigma_e2", "pve", "cv_cor", "cv_mse"))
    expect_equal(ours[[column]], theirs[[column]], tolerance = 1e-8, info = column)
  expect_identical(ours$chosen, theirs$chosen == 1)
  expect_identical(ours$note, theirs$note)
})
