# Telling a useless kernel matrix: a beta far too small for the data gives
# off-diagonal entries of exactly 0, far too large gives exactly 1.  The
# summary, the report on a flat matrix and the range of useful betas are
# the library's (tesqa_files.h), as every front end gives them.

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
  out <- .Call(tesqa_r_summarize, K, symmetric)
  s <- out[[1L]]
  names(s) <- c("entries", "min", "max", "zeros", "subnormals", "ones", "nans")
  if (warn && nzchar(out[[2L]])) warning(out[[2L]], call. = FALSE)
  s
}

tesqa_beta_range <- function(counts, kernel = c("grid", "hypercube", "hamming"), symmetric = NULL,
                             median = c(0.01, 0.99)) {
  kernel <- .tesqa_kernel_number(kernel)
  grid <- kernel == .tesqa_grid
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
  if (anyNA(counts) || any(counts < 0L))
    stop("counts must be whole numbers >= 0 without NA", call. = FALSE)
  flat <- if (grid) array(counts, c(3L, length(counts) / 3L))[, pairs, drop = FALSE]
          else as.vector(counts)[pairs]
  .Call(tesqa_r_beta_range, flat, kernel, as.double(median))
}
