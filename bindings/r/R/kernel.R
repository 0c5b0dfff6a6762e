# Kernel values and kernel matrices.  The checks that need no pass over the
# genotypes are made here; the conversion of the genotypes (and its checks,
# which name the first bad entry) is in C, so that the only copy of a
# matrix that is not integer already is that conversion.

.tesqa_kernels <- c(hypercube = 0L, grid = 1L, snpgrid = 1L, hamming = 2L, snphamming = 2L)
.tesqa_kernel_choices <- c("grid", "hypercube", "hamming")

.tesqa_kernel_number <- function(kernel) {
  if (identical(kernel, .tesqa_kernel_choices)) kernel <- "grid"
  if (!is.character(kernel) || length(kernel) != 1L || is.na(kernel) ||
      !(tolower(kernel) %in% names(.tesqa_kernels)))
    stop(sprintf("unknown kernel %s; use one of %s",
                 paste(deparse(kernel), collapse = " "),
                 paste0('"', names(.tesqa_kernels), '"', collapse = ", ")),
         call. = FALSE)
  .tesqa_kernels[[tolower(kernel)]]
}

.tesqa_beta <- function(beta) {
  if (!is.numeric(beta) || length(beta) != 1L || is.object(beta))
    stop("beta must be a single number", call. = FALSE)
  as.double(beta)
}

.tesqa_threads <- function(threads) {
  if (is.null(threads)) return(0L)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1 || threads > .Machine$integer.max)
    stop("threads must be NULL (all cores) or a single positive whole number", call. = FALSE)
  as.integer(threads)
}

.tesqa_genotypes <- function(x, name) {
  if (is.data.frame(x))
    stop(sprintf("%s must be a matrix (individuals in rows, loci in columns); use as.matrix(%s)",
                 name, name), call. = FALSE)
  if (!is.matrix(x))
    stop(sprintf("%s must be a matrix (individuals in rows, loci in columns)", name), call. = FALSE)
  if (is.object(x) && !inherits(x, "SnpMatrix"))
    stop(sprintf("%s must be a plain matrix or a snpStats SnpMatrix, not a %s",
                 name, class(x)[1L]), call. = FALSE)
  x
}

tesqa_kernel_matrix <- function(G, beta, kernel = c("grid", "hypercube", "hamming"),
                                other = NULL, threads = NULL) {
  G <- .tesqa_genotypes(G, "G")
  if (!is.null(other)) {
    other <- .tesqa_genotypes(other, "other")
    if (ncol(other) != ncol(G))
      stop(sprintf("other must have the loci of G as its columns: G has %d, other %d",
                   ncol(G), ncol(other)), call. = FALSE)
  }
  .Call(tesqa_r_kernel_matrix, G, other, .tesqa_beta(beta), .tesqa_kernel_number(kernel),
        .tesqa_threads(threads))
}

tesqa_kernel <- function(x, y, beta, kernel = c("grid", "hypercube", "hamming")) {
  if (!is.null(dim(x)) && length(dim(x)) != 1L) stop("x must be a vector", call. = FALSE)
  if (!is.null(dim(y)) && length(dim(y)) != 1L) stop("y must be a vector", call. = FALSE)
  if (length(x) != length(y))
    stop(sprintf("x and y must have the same length, not %.0f and %.0f", length(x), length(y)),
         call. = FALSE)
  .Call(tesqa_r_kernel, as.vector(x), as.vector(y), .tesqa_beta(beta), .tesqa_kernel_number(kernel))
}
