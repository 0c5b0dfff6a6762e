# Telling a useless kernel matrix: a beta far too small for the data gives
# off-diagonal entries of exactly 0, far too large gives exactly 1.

.tesqa_is_symmetric <- function(x, first = 1L, second = 2L) {
  d <- dim(x)
  names <- dimnames(x)
  d[first] == d[second] && identical(names[[first]], names[[second]])
}

tesqa_summarize <- function(K, symmetric = NULL, warn = TRUE) {
  if (!is.matrix(K) || !is.numeric(K))
    stop("K must be a numeric matrix", call. = FALSE)
  if (is.null(symmetric)) symmetric <- .tesqa_is_symmetric(K)
  if (!isTRUE(symmetric) && !isFALSE(symmetric))
    stop("symmetric must be NULL, TRUE or FALSE", call. = FALSE)
  storage.mode(K) <- "double"
  s <- .Call(tesqa_r_summarize, K, symmetric)
  names(s) <- c("entries", "min", "max", "zeros", "subnormals", "ones", "nans")
  flat <- s[["zeros"]] + s[["subnormals"]] + s[["ones"]]
  if (warn && s[["entries"]] >= 2 && flat >= 0.99 * s[["entries"]])
    warning(sprintf(paste("%.1f%% of the entries are exactly 0 or 1 (or subnormal): the matrix hardly",
                          "tells individuals apart; tesqa_beta_range() gives the betas that do"),
                    100 * flat / s[["entries"]]), call. = FALSE)
  s
}

# Entries rise with beta, from 0 towards exactly 1, for every pair that
# differs anywhere, so the median of the entries does too and each end of
# the range is one root in log beta.
tesqa_beta_range <- function(counts, kernel = c("grid", "hypercube", "hamming"), symmetric = NULL,
                             median = c(0.01, 0.99)) {
  kernel <- .tesqa_kernel_number(kernel)
  grid <- kernel == .tesqa_kernels[["grid"]]
  if (!is.numeric(median) || length(median) != 2L || anyNA(median) || median[1L] <= 0 ||
      median[2L] >= 1 || median[1L] >= median[2L])
    stop("median must be two numbers 0 < low < high < 1", call. = FALSE)
  if (!is.integer(counts) || length(dim(counts)) != if (grid) 3L else 2L)
    stop("counts must be what tesqa_kernel_counts() returns for this kernel", call. = FALSE)
  if (is.null(symmetric))
    symmetric <- if (grid) .tesqa_is_symmetric(counts, 2L, 3L) else .tesqa_is_symmetric(counts)
  d <- dim(counts)
  rows <- d[length(d) - 1L]
  pairs <- if (symmetric) which(upper.tri(matrix(TRUE, rows, d[length(d)]))) else seq_len(rows * d[length(d)])
  if (!length(pairs)) return(c(NA_real_, NA_real_))
  flat <- if (grid) array(counts, c(3L, 1L, length(counts) / 3L))[, , pairs, drop = FALSE]
          else matrix(counts, 1L)[, pairs, drop = FALSE]
  middle <- function(log_beta) stats::median(.Call(tesqa_r_values, flat, exp(log_beta), kernel)[[1L]])
  ends <- log(c(1e-8, 1e4))
  vapply(median, function(target) {
    if (!(middle(ends[1L]) < target && middle(ends[2L]) > target)) return(NA_real_)
    exp(stats::uniroot(function(b) middle(b) - target, ends, tol = 1e-10)$root)
  }, 0)
}
