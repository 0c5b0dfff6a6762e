# Choosing beta for a trait: the REML fit and the cross-validated
# prediction of y = X b + g + e, g ~ N(0, sigma_g2 K_beta), at each beta of
# a grid, and the BLUP of every individual at one beta.  The genotypes are
# counted once (missing calls imputed) and each beta's matrix made from the
# counts; the fits are the select library's, as in the program tesqa-select.

.tesqa_select_columns <- c("beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve",
                           "pve_se", "cv_cor", "cv_mse", "boundary", "chosen", "note")

# Pairs that choose the default grid: at most this many, evenly spread, as
# tesqa-select takes them.
.tesqa_range_pairs <- 2^18

.tesqa_fam_phenotypes <- function(path) {
  lines <- readLines(path, warn = FALSE)
  number <- seq_along(lines)
  keep <- grepl("[^ \t\r]", lines)
  lines <- lines[keep]
  number <- number[keep]
  value <- vapply(strsplit(trimws(lines), "[ \t]+"), `[`, "", 6L)
  y <- suppressWarnings(as.numeric(value))
  y[value %in% c("NA", "-9")] <- NA
  bad <- which((is.na(y) & !(value %in% c("NA", "-9"))) | is.infinite(y))
  if (length(bad))
    stop(sprintf("%s:%d:%d: \"%s\" is not a phenotype (a number, NA or -9)", path, number[bad[1L]],
                 .tesqa_column(lines[bad[1L]], 6L), value[bad[1L]]), call. = FALSE)
  y
}

.tesqa_select_data <- function(genotypes, phenotype, covariates, kernel, threads) {
  number <- .tesqa_kernel_number(kernel)
  if (is.character(genotypes)) {
    f <- .tesqa_fileset(genotypes)
    counts <- .Call(tesqa_r_kernel_matrix_bed, f$bed, as.double(f$N), as.double(f$n), NULL, NULL, NULL,
                    f$iids, f$iids, double(0), number, TRUE, -9L, TRUE, .tesqa_threads(threads))[[2L]]
    ids <- f$iids
    if (is.null(phenotype)) phenotype <- .tesqa_fam_phenotypes(sub("\\.bed$", ".fam", f$path))
  } else {
    counts <- tesqa_kernel_counts(genotypes, names(.tesqa_kernels)[match(number, .tesqa_kernels)],
                                  threads = threads)
    ids <- rownames(genotypes)
    if (is.null(phenotype))
      stop("phenotype is needed with a genotype matrix (only a fileset has a .fam)", call. = FALSE)
  }
  N <- if (is.null(ids)) nrow(genotypes) else length(ids)
  if (!is.numeric(phenotype) || length(phenotype) != N || length(dim(phenotype)) > 1L)
    stop(sprintf("phenotype must be a vector of %d numbers (one per individual), NA missing", N),
         call. = FALSE)
  if (any(is.infinite(phenotype)))
    stop(sprintf("phenotype has an infinity at [%d]; mark missing values with NA",
                 which(is.infinite(phenotype))[1L]), call. = FALSE)
  X <- NULL
  complete <- rep(TRUE, N)
  if (!is.null(covariates)) {
    X <- if (is.null(dim(covariates))) matrix(as.double(covariates), ncol = 1L) else covariates
    if (!is.numeric(X) || !is.matrix(X) || nrow(X) != N)
      stop(sprintf("covariates must be a numeric N x q matrix with N = %d", N), call. = FALSE)
    if (any(is.infinite(X)))
      stop("covariates have an infinity; mark missing values with NA", call. = FALSE)
    storage.mode(X) <- "double"
    complete <- stats::complete.cases(X)
  }
  y <- as.double(phenotype)
  fitted <- complete & !is.na(y)
  q <- if (is.null(X)) 0L else ncol(X)
  if (sum(fitted) < q + 3)
    stop(sprintf("%d phenotyped individuals%s, fewer than the %d that %d covariates, the intercept and a variance need",
                 sum(fitted), if (q) " with every covariate" else "", q + 3, q), call. = FALSE)
  list(counts = counts, kernel = number, y = y, covariates = X, fitted = fitted, complete = complete,
       ids = ids, N = N)
}

# The counts of the individuals `at` among themselves.
.tesqa_sub_counts <- function(d, at) {
  if (d$kernel == .tesqa_kernels[["grid"]]) d$counts[, at, at, drop = FALSE] else d$counts[at, at, drop = FALSE]
}

# As tesqa-select chooses them: the pairs of the fitted individuals (i > j,
# row by row, every k-th when there are more than 2^18), the betas where
# their median value first reaches 0.01 and 0.99, log-spaced.
.tesqa_default_betas <- function(d, grid) {
  train <- which(d$fitted)
  T <- length(train)
  # Row a (from the second) against columns b < a, 1-based here.
  a <- rep(seq_len(T - 1L) + 1L, seq_len(T - 1L))
  b <- sequence(seq_len(T - 1L))
  every <- max(1, ceiling(length(a) / .tesqa_range_pairs))
  take <- seq(1L, length(a), by = every)
  i <- train[a[take]]
  j <- train[b[take]]
  N <- d$N
  pairs <- if (d$kernel == .tesqa_kernels[["grid"]]) {
    base <- 3 * (i - 1) + 3 * N * (j - 1)
    d$counts[as.vector(rbind(base + 1, base + 2, base + 3))]
  } else d$counts[i + N * (j - 1)]
  .Call(tesqa_r_select_betas, as.integer(pairs), d$kernel, as.integer(grid))
}

.tesqa_note <- function(fit, folds) {
  if (fit[[1L]] != 0L) return(fit[[5L]])
  if (folds && fit[[3L]] != 0L) return(sprintf("cross-validation, fold %d: %s", fit[[4L]][3L] + 1, fit[[6L]]))
  boundary <- fit[[2L]][7L]
  if (boundary < 0) return("delta at its smallest: sigma_e2 near 0")
  if (boundary > 0) return("delta at its largest: K explains nothing")
  if (folds && fit[[4L]][4L] != 0) return("constant cross-validated predictions")
  "ok"
}

# Statuses that no other beta can change: the data are at fault.
.tesqa_data_faults <- c(-1L, -2L, -3L, -4L, -5L, -12L, -10L)

tesqa_select_beta <- function(genotypes, phenotype = NULL, betas = NULL,
                              kernel = c("grid", "hypercube", "hamming"), folds = 5L, seed = 1,
                              covariates = NULL, choose = c("reml", "cv"), plot = NULL, grid = 12L,
                              threads = NULL) {
  choose <- match.arg(choose)
  whole <- function(x, name, low) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) || x < low || x > .Machine$integer.max)
      stop(sprintf("%s must be a whole number of at least %d", name, low), call. = FALSE)
    as.integer(x)
  }
  folds <- whole(folds, "folds", 0L)
  if (folds == 1L) stop("folds must be 0 (none) or at least 2", call. = FALSE)
  if (choose == "cv" && !folds) stop("choose = \"cv\" needs folds of at least 2", call. = FALSE)
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || seed != round(seed) || seed < 0 || seed >= 2^53)
    stop("seed must be a whole number from 0 to 2^53", call. = FALSE)
  d <- .tesqa_select_data(genotypes, phenotype, covariates, kernel, threads)
  train <- which(d$fitted)
  if (folds > length(train))
    stop(sprintf("folds = %d is more than the %d phenotyped individuals", folds, length(train)), call. = FALSE)
  if (is.null(betas)) {
    betas <- .tesqa_default_betas(d, whole(grid, "grid", 1L))
  } else if (!is.numeric(betas) || !length(betas) || !all(is.finite(betas) & betas > 0)) {
    stop("betas must be positive finite numbers", call. = FALSE)
  }
  betas <- as.double(betas)
  yT <- d$y[train]
  XT <- if (is.null(d$covariates)) NULL else t(d$covariates[train, , drop = FALSE])
  sub <- .tesqa_sub_counts(d, train)
  rows <- lapply(betas, function(beta) {
    K <- tesqa_kernel_values(sub, beta, names(.tesqa_kernels)[match(d$kernel, .tesqa_kernels)])
    fit <- .Call(tesqa_r_select_fit, K, yT, XT, folds, as.double(seed))
    if (fit[[1L]] %in% .tesqa_data_faults) stop(sprintf("the fit: %s", fit[[5L]]), call. = FALSE)
    ok <- fit[[1L]] == 0L
    cv_ok <- ok && folds && fit[[3L]] == 0L
    numbers <- if (ok) fit[[2L]] else rep(NaN, 7L)
    data.frame(beta = beta, loglik = numbers[1L], loglik_drop = NaN, sigma_g2 = numbers[2L],
               sigma_e2 = numbers[3L], delta = numbers[4L], pve = numbers[5L], pve_se = numbers[6L],
               cv_cor = if (cv_ok) fit[[4L]][1L] else NaN, cv_mse = if (cv_ok) fit[[4L]][2L] else NaN,
               boundary = if (ok) as.integer(numbers[7L]) else 0L, chosen = FALSE,
               note = .tesqa_note(fit, folds), stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, rows)
  fitted <- !is.nan(table$loglik)
  if (!any(fitted))
    stop(sprintf("no beta gives a fit: %s", paste(sort(unique(table$note)), collapse = "; ")), call. = FALSE)
  table$loglik_drop[fitted] <- max(table$loglik[fitted]) - table$loglik[fitted]
  score <- if (choose == "reml") table$loglik else table$cv_cor
  if (all(is.nan(score)))
    stop(sprintf("no beta has a cross-validated correlation: %s", paste(sort(unique(table$note)), collapse = "; ")),
         call. = FALSE)
  table$chosen[which.max(score)] <- TRUE
  attr(table, "beta") <- table$beta[table$chosen]
  if (!is.null(plot)) .tesqa_select_plot(table, plot, choose)
  table
}

tesqa_predict <- function(genotypes, beta, phenotype = NULL, kernel = c("grid", "hypercube", "hamming"),
                          covariates = NULL, threads = NULL) {
  beta <- .tesqa_beta(beta)
  d <- .tesqa_select_data(genotypes, phenotype, covariates, kernel, threads)
  K <- tesqa_kernel_values(d$counts, beta, names(.tesqa_kernels)[match(d$kernel, .tesqa_kernels)])
  y <- ifelse(d$fitted, d$y, 0)
  X <- d$covariates
  if (!is.null(X)) {
    # Rows without every covariate are predicted as NA; their zeros are never used.
    X[!d$complete, ] <- 0
    X <- t(X)
  }
  out <- .Call(tesqa_r_select_predict, unname(K), y, d$fitted, X)
  if (out[[1L]] != 0L) stop(sprintf("predict at beta %g: %s", beta, out[[3L]]), call. = FALSE)
  prediction <- out[[2L]]
  prediction[!d$complete] <- NA
  names(prediction) <- d$ids
  prediction
}

# The log-likelihood and the cross-validated correlation against beta on a
# log axis, into a PNG file.
.tesqa_select_plot <- function(table, path, choose) {
  if (!is.character(path) || length(path) != 1L || is.na(path))
    stop("plot must be the name of a PNG file", call. = FALSE)
  grDevices::png(path, width = 640, height = 400)
  on.exit(grDevices::dev.off())
  old <- graphics::par(mar = c(5, 4, 3, 5))
  on.exit(graphics::par(old), add = TRUE, after = FALSE)
  chosen <- table$beta[table$chosen]
  graphics::plot(table$beta, table$loglik, log = "x", type = "o", pch = 19, col = "steelblue",
                 xlab = "beta (log scale)", ylab = "REML log-likelihood",
                 main = sprintf("chosen beta %.4g (%s)", chosen, if (choose == "reml") "REML" else "cross-validation"))
  graphics::abline(v = chosen, col = "grey", lty = 3)
  if (any(is.finite(table$cv_cor))) {
    graphics::par(new = TRUE)
    graphics::plot(table$beta, table$cv_cor, log = "x", type = "o", pch = 15, lty = 2, col = "darkorange",
                   axes = FALSE, xlab = "", ylab = "")
    graphics::axis(4)
    graphics::mtext("cross-validated correlation", side = 4, line = 3)
    graphics::legend("bottomright", c("REML log-likelihood", "cross-validated correlation"),
                     col = c("steelblue", "darkorange"), lty = c(1, 2), pch = c(19, 15), bty = "n")
  }
  invisible(path)
}
