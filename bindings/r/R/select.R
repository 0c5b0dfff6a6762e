# Choosing beta for a trait: the REML fit and the cross-validated
# prediction of y = X b + g + e, g ~ N(0, sigma_g2 K_beta), at each beta of
# a grid, and the BLUP of every individual at one beta.  All of it is one
# call of the select library's tesqa_select_run, as the program
# tesqa-select makes it: the arguments are checked here, and the table
# comes back as a data frame.

.tesqa_select_columns <- c("beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve",
                           "pve_se", "cv_cor", "cv_mse", "boundary", "chosen", "note", "in_interval", "added")

# The genotypes of a fit or a prediction: a fileset's prefix, opened (the
# caller closes `file`), or a matrix of codes.
.tesqa_source <- function(genotypes, threads, what) {
  if (is.character(genotypes)) {
    .tesqa_need_files(what)
    f <- .tesqa_open(genotypes, -9L, threads)
    return(list(file = f, source = f$handle, ids = f$iids, N = f$N))
  }
  source <- .tesqa_genotypes(genotypes, "genotypes")
  list(file = NULL, source = source, ids = rownames(source), N = nrow(source))
}

.tesqa_select_run <- function(genotypes, phenotype, covariates, kernel, betas, grid, folds, seed, choose,
                              predict, threads, progress, save_model = NULL, normalize = FALSE, rank = NULL,
                              landmarks = NULL) {
  number <- .tesqa_kernel_number(kernel)
  threads <- .tesqa_threads(threads)
  if (!.Call(tesqa_r_select_available))
    stop("this installation of tesqa was built without the select library (its sources or LAPACK ",
         "were missing at install time)", call. = FALSE)
  g <- .tesqa_source(genotypes, threads, "tesqa_select_beta and tesqa_predict of a fileset")
  if (!is.null(g$file))
    on.exit(.tesqa_close(g$file))
  source <- g$source
  ids <- g$ids
  N <- g$N
  if (is.null(g$file) && is.null(phenotype))
    stop("phenotype is needed with a genotype matrix (only a fileset has a .fam)", call. = FALSE)
  if (!is.null(phenotype)) {
    if (!is.numeric(phenotype) || length(phenotype) != N || length(dim(phenotype)) > 1L)
      stop(sprintf("phenotype must be a vector of %d numbers (one per individual), NA missing", N),
           call. = FALSE)
    if (any(is.infinite(phenotype)))
      stop(sprintf("phenotype has an infinity at [%d]; mark missing values with NA",
                   which(is.infinite(phenotype))[1L]), call. = FALSE)
    phenotype <- as.double(phenotype)
  }
  X <- NULL
  if (!is.null(covariates)) {
    X <- if (is.null(dim(covariates))) matrix(as.double(covariates), ncol = 1L) else covariates
    if (!is.numeric(X) || !is.matrix(X) || nrow(X) != N)
      stop(sprintf("covariates must be a numeric N x q matrix with N = %d", N), call. = FALSE)
    if (any(is.infinite(X)))
      stop("covariates have an infinity; mark missing values with NA", call. = FALSE)
    storage.mode(X) <- "double"
    # q x N column-major is the library's N x q row-major.
    X <- t(X)
  }
  # The landmarks as the library takes them: a file's name, or IDs written
  # to a file of one a line for the call.
  if (!is.null(landmarks) && !(length(landmarks) == 1L && file.exists(landmarks))) {
    path <- tempfile(fileext = ".landmarks")
    on.exit(unlink(path), add = TRUE)
    writeLines(landmarks, path)
    landmarks <- path
  }
  settings <- list(as.integer(isTRUE(normalize)), if (is.null(rank)) 0 else as.double(rank), landmarks)
  bar <- .tesqa_bar(progress)
  if (!is.null(bar)) on.exit(bar$close(), add = TRUE)
  out <- .tesqa_outcome(.Call(tesqa_r_select_run, source, -9L, phenotype, X, number, betas, grid, folds,
                              as.double(seed), if (choose == "cv") 1L else 0L, predict, threads, bar$update,
                              save_model, settings))
  list(columns = out[[1L]], predictions = out[[2L]], beta = out[[3L]], ids = ids)
}

tesqa_select_beta <- function(genotypes, phenotype = NULL, betas = NULL,
                              kernel = c("grid", "hypercube", "hamming"), folds = 5L, seed = 1,
                              covariates = NULL, choose = c("reml", "cv"), plot = NULL, grid = 12L,
                              threads = NULL, progress = interactive(), rank = NULL, landmarks = NULL) {
  choose <- match.arg(choose)
  .tesqa_select_table(genotypes, phenotype, betas, kernel, folds, seed, covariates, choose, plot, grid, threads,
                      progress, rank = rank, landmarks = landmarks)
}

# tesqa_select_beta's checks and run, and what tesqa_fit adds to it.
.tesqa_select_table <- function(genotypes, phenotype, betas, kernel, folds, seed, covariates, choose, plot, grid,
                                threads, progress, save_model = NULL, normalize = FALSE, rank = NULL,
                                landmarks = NULL) {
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
  grid <- whole(grid, "grid", 1L)
  if (!is.null(betas)) {
    if (!is.numeric(betas) || !length(betas) || !all(is.finite(betas) & betas > 0))
      stop("betas must be positive finite numbers", call. = FALSE)
    betas <- as.double(betas)
  }
  if (!is.null(plot) && (!is.character(plot) || length(plot) != 1L || is.na(plot)))
    stop("plot must be the name of a PNG file", call. = FALSE)
  if (!is.null(rank) && (!is.numeric(rank) || length(rank) != 1L || is.na(rank) || rank != round(rank) ||
                         rank < 1 || rank > 32000))
    stop("rank must be a number of landmarks from 1 to 32000", call. = FALSE)
  if (!is.null(landmarks) && (!is.character(landmarks) || !length(landmarks) || anyNA(landmarks)))
    stop("landmarks must be the name of a file of IDs, or the IDs themselves", call. = FALSE)
  run <- .tesqa_select_run(genotypes, phenotype, covariates, kernel, betas, grid, folds, seed, choose, FALSE,
                           threads, progress, save_model, normalize, rank, landmarks)
  table <- as.data.frame(stats::setNames(run$columns, .tesqa_select_columns), stringsAsFactors = FALSE)
  attr(table, "beta") <- run$beta
  if (!is.null(plot)) .tesqa_select_plot(table, plot, choose)
  table
}

tesqa_predict <- function(genotypes, beta, phenotype = NULL, kernel = c("grid", "hypercube", "hamming"),
                          covariates = NULL, threads = NULL, progress = interactive()) {
  beta <- .tesqa_beta(beta)
  run <- .tesqa_select_run(genotypes, phenotype, covariates, kernel, beta, 12L, 0L, 1, "reml", TRUE, threads,
                           progress)
  prediction <- run$predictions
  # Those without every covariate have no prediction.
  prediction[is.nan(prediction)] <- NA
  names(prediction) <- run$ids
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

# A model kept: tesqa_fit is tesqa_select_beta that also writes the model
# at the chosen beta (the library's file, checksummed and versioned), and
# tesqa_model reads one; predict() applies it to new genotypes through the
# library, as tesqa-predict does.
tesqa_fit <- function(genotypes, phenotype = NULL, betas = NULL, kernel = c("grid", "hypercube", "hamming"),
                      folds = 5L, seed = 1, covariates = NULL, choose = c("reml", "cv"), grid = 12L,
                      normalize = FALSE, file = NULL, threads = NULL, progress = interactive(), rank = NULL,
                      landmarks = NULL) {
  choose <- match.arg(choose)
  if (!is.logical(normalize) || length(normalize) != 1L || is.na(normalize))
    stop("normalize must be TRUE or FALSE", call. = FALSE)
  if (is.null(file)) file <- tempfile(fileext = ".model")
  if (!is.character(file) || length(file) != 1L || is.na(file))
    stop("file must be the name of the model file to write", call. = FALSE)
  table <- .tesqa_select_table(genotypes, phenotype, betas, kernel, folds, seed, covariates, choose, NULL, grid,
                               threads, progress, file, normalize, rank, landmarks)
  model <- tesqa_model(file)
  model$table <- table
  model
}

tesqa_model <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file))
    stop("file must be the name of a model file", call. = FALSE)
  out <- .tesqa_outcome(.Call(tesqa_r_model_open, file))
  numbers <- stats::setNames(out[[2L]], c("beta", "scale", "loglik", "sigma_g2", "sigma_e2", "delta", "pve"))
  structure(c(list(handle = out[[1L]], file = normalizePath(file)), as.list(numbers),
              list(kernel = c("hypercube", "snpgrid", "snphamming")[out[[10L]] + 1L],
                   ids = out[[3L]], weights = out[[4L]], coefficients = out[[5L]], snps = out[[6L]],
                   alleles = cbind(first = out[[7L]], second = out[[8L]]), modes = as.integer(out[[9L]]),
                   fingerprint = out[[11L]])),
            class = "tesqa_model")
}

print.tesqa_model <- function(x, ...) {
  cat(sprintf("tesqa model: %s kernel at beta %.6g, sigma_g2 %.4g, sigma_e2 %.4g, pve %.3g\n", x$kernel, x$beta,
              x$sigma_g2, x$sigma_e2, x$pve))
  cat(sprintf("  %d training individuals, %d loci, %d covariates; fingerprint %s\n", length(x$ids),
              length(x$snps), length(x$coefficients) - 1L, substr(x$fingerprint, 1L, 16L)))
  invisible(x)
}

predict.tesqa_model <- function(object, genotypes, covariates = NULL, min_matched = 0.9, threads = NULL, ...) {
  threads <- .tesqa_threads(threads)
  if (!is.numeric(min_matched) || length(min_matched) != 1L || !(min_matched >= 0 && min_matched <= 1))
    stop("min_matched must be a share from 0 to 1", call. = FALSE)
  g <- .tesqa_source(genotypes, threads, "predict() of a fileset")
  if (!is.null(g$file))
    on.exit(.tesqa_close(g$file))
  source <- g$source
  ids <- g$ids
  N <- g$N
  X <- NULL
  if (!is.null(covariates)) {
    X <- if (is.null(dim(covariates))) matrix(as.double(covariates), ncol = 1L) else covariates
    if (!is.numeric(X) || !is.matrix(X) || nrow(X) != N)
      stop(sprintf("covariates must be a numeric N x q matrix with N = %d", N), call. = FALSE)
    storage.mode(X) <- "double"
    X <- t(X)
  }
  out <- .tesqa_outcome(.Call(tesqa_r_model_predict, object$handle, source, -9L, X, as.double(min_matched),
                              threads))
  out[is.nan(out)] <- NA
  names(out) <- ids
  out
}

tesqa_fit_kernels <- function(kernels, phenotype, covariates = NULL) {
  if (is.matrix(kernels)) kernels <- list(kernels)
  if (!is.list(kernels) || !length(kernels) || length(kernels) > 8L)
    stop("kernels must be a matrix or a list of 1 to 8 matrices", call. = FALSE)
  N <- length(phenotype)
  if (!is.numeric(phenotype)) stop("phenotype must be numbers, NA missing", call. = FALSE)
  fitted <- !is.na(phenotype)
  X <- NULL
  if (!is.null(covariates)) {
    X <- if (is.null(dim(covariates))) matrix(as.double(covariates), ncol = 1L) else covariates
    if (!is.numeric(X) || nrow(X) != N) stop(sprintf("covariates must be N x q with N = %d", N), call. = FALSE)
    fitted <- fitted & stats::complete.cases(X)
  }
  for (K in kernels)
    if (!is.numeric(K) || !is.matrix(K) || nrow(K) != N || ncol(K) != N)
      stop(sprintf("every kernel must be a numeric %d x %d matrix", N, N), call. = FALSE)
  T <- which(fitted)
  KT <- lapply(kernels, function(K) { K <- K[T, T, drop = FALSE]; storage.mode(K) <- "double"; unname(K) })
  XT <- if (is.null(X)) NULL else { x <- t(X[T, , drop = FALSE]); storage.mode(x) <- "double"; unname(x) }
  out <- .Call(tesqa_r_fit_kernels, KT, as.double(phenotype[T]), XT)
  if (is.character(out)) stop(out, call. = FALSE)
  b <- out[[5L]]
  fixed <- if (is.null(X)) rep(b[1L], N) else drop(b[1L] + as.matrix(X) %*% b[-1L])
  genetic <- Reduce(`+`, lapply(seq_along(kernels), function(k) drop(kernels[[k]][, T, drop = FALSE] %*%
                                                                       out[[6L]][, k])))
  list(loglik = out[[1L]][1L], sigma = out[[2L]], sigma_e2 = out[[1L]][2L], se = out[[3L]], pve = out[[4L]],
       coefficients = b, predictions = fixed + genetic, converged = out[[1L]][3L] == 1)
}
