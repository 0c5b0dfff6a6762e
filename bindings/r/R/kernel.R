# Kernel values and kernel matrices.  The checks that need no pass over the
# genotypes are made here; the conversion of the genotypes (and its checks,
# which name the first bad entry) is in C, so that the only copy of a
# matrix that is not integer already is that conversion.  Every rule (the
# kernel names, imputation, the warnings on a matrix) is the library's.

.tesqa_kernel_choices <- c("grid", "hypercube", "hamming")
# The library's kernel numbers, for the checks that depend on the kernel.
.tesqa_grid <- 1L

.tesqa_kernel_number <- function(kernel) {
  if (identical(kernel, .tesqa_kernel_choices)) kernel <- "grid"
  number <- if (is.character(kernel) && length(kernel) == 1L && !is.na(kernel))
              .Call(tesqa_r_kernel_number, kernel) else -1L
  if (number < 0L)
    stop(sprintf("unknown kernel %s; use one of %s",
                 paste(deparse(kernel), collapse = " "),
                 paste0('"', c("grid", "snpgrid", "hypercube", "hamming", "snphamming"), '"', collapse = ", ")),
         call. = FALSE)
  number
}

# What a native routine's outcome says: its warnings are given, then its
# error (the library's one-line message) stops the call, after the run's
# notes, which the message may point to.
.tesqa_outcome <- function(out) {
  for (w in out$warnings) warning(w, call. = FALSE)
  if (!is.null(out$error)) {
    for (n in out$notes) message(n)
    stop(out$error, call. = FALSE)
  }
  out$value
}

# A text progress bar for the library's progress, or NULL.  The caller
# closes it (bar$close()) when the call ends, however it ends.
.tesqa_bar <- function(progress) {
  if (!isTRUE(progress) && !isFALSE(progress))
    stop("progress must be TRUE or FALSE", call. = FALSE)
  if (!progress) return(NULL)
  bar <- utils::txtProgressBar(min = 0, max = 1, style = 3)
  list(update = function(fraction) utils::setTxtProgressBar(bar, fraction), close = function() close(bar))
}

.tesqa_beta <- function(beta) {
  if (!is.numeric(beta) || length(beta) != 1L || is.object(beta))
    stop("beta must be a single number", call. = FALSE)
  as.double(beta)
}

.tesqa_betas <- function(beta) {
  if (!is.numeric(beta) || length(beta) < 1L || is.object(beta) || !is.null(dim(beta)))
    stop("beta must be a number or a vector of numbers", call. = FALSE)
  if (length(beta) > .Machine$integer.max)
    stop("beta: too many values", call. = FALSE)
  as.double(beta)
}

# Beyond this many threads a run only slows down (each one is started and
# joined per matrix); the Python package takes the same bound.
.tesqa_max_threads <- 4096L

.tesqa_threads <- function(threads) {
  if (is.null(threads)) return(0L)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1 || threads > .tesqa_max_threads)
    stop("threads must be NULL (all cores) or a whole number from 1 to ", .tesqa_max_threads, call. = FALSE)
  as.integer(threads)
}

.tesqa_missing_code <- function(code) {
  if (!is.numeric(code) || length(code) != 1L || is.na(code) || code != round(code) ||
      abs(code) > .Machine$integer.max)
    stop("missing_code must be a single whole number (the code of a missing genotype)", call. = FALSE)
  as.integer(code)
}

.tesqa_policy <- function(missing) {
  if (identical(missing, c("impute", "code"))) return(TRUE)
  if (!is.character(missing) || length(missing) != 1L || !(missing %in% c("impute", "code")))
    stop("missing must be \"impute\" (missing calls replaced by their locus's most frequent call) ",
         "or \"code\" (missing calls passed to the routines as missing_code)", call. = FALSE)
  missing == "impute"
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

# Individuals chosen from `count` of them: NULL (all), names, a logical
# vector or 1-based indices, as 0-based doubles for C.
.tesqa_index <- function(which, count, names, what, source) {
  if (is.null(which)) return(NULL)
  if (is.character(which)) {
    if (is.null(names))
      stop(sprintf("%s: names need labelled individuals; %s has none", what, source), call. = FALSE)
    at <- match(which, names)
    if (anyNA(at))
      stop(sprintf("%s: IID \"%s\" is not in %s", what, which[is.na(at)][1L], source), call. = FALSE)
    twice <- which[which %in% names[duplicated(names)]]
    if (length(twice))
      stop(sprintf("%s: IID \"%s\" appears more than once in %s; choose by index", what, twice[1L],
                   source), call. = FALSE)
    return(at - 1)
  }
  if (is.logical(which)) {
    if (length(which) != count || anyNA(which))
      stop(sprintf("%s: a logical %s needs one TRUE or FALSE per individual (%d), without NA",
                   what, what, count), call. = FALSE)
    return(which(which) - 1)
  }
  if (is.numeric(which) && !is.object(which)) {
    if (anyNA(which) || any(which != round(which)) || any(which < 1) || any(which > count))
      stop(sprintf("%s: indices must be whole numbers from 1 to %d", what, count), call. = FALSE)
    return(as.double(which) - 1)
  }
  stop(sprintf("%s must be NULL, IIDs (character), a logical vector or indices", what), call. = FALSE)
}

# One matrix a beta from a run: the matrix itself for one beta, a list
# named by beta for several.
.tesqa_matrices <- function(values, betas) {
  if (length(values) == 1L) return(values[[1L]])
  names(values) <- as.character(betas)
  values
}

.tesqa_matrix_call <- function(G, other, rows, cols, betas, kernel, missing, missing_code, counts,
                               threads, progress) {
  kernel <- .tesqa_kernel_number(kernel)
  impute <- .tesqa_policy(missing)
  code <- .tesqa_missing_code(missing_code)
  threads <- .tesqa_threads(threads)
  G <- .tesqa_genotypes(G, "G")
  said <- .Call(tesqa_r_genotypes_warning, G, code)
  if (!is.null(said)) warning(said, call. = FALSE)
  if (!is.null(other)) {
    other <- .tesqa_genotypes(other, "other")
    if (ncol(other) != ncol(G))
      stop(sprintf("other must have the loci of G as its columns: G has %d, other %d",
                   ncol(G), ncol(other)), call. = FALSE)
  }
  B <- if (is.null(other)) G else other
  r <- .tesqa_index(rows, nrow(G), rownames(G), "rows", "G")
  c <- .tesqa_index(cols, nrow(B), rownames(B), "cols", if (is.null(other)) "G" else "other")
  bar <- .tesqa_bar(progress)
  if (!is.null(bar)) on.exit(bar$close())
  out <- .tesqa_outcome(.Call(tesqa_r_kernel_matrix, G, other, r, c, betas, kernel, impute, code, counts,
                              threads, bar$update))
  if (counts) return(out[[2L]])
  .tesqa_matrices(out[[1L]], betas)
}

tesqa_kernel_matrix <- function(G, beta, kernel = c("grid", "hypercube", "hamming"),
                                other = NULL, rows = NULL, cols = NULL,
                                missing = c("impute", "code"), missing_code = -9L, threads = NULL,
                                progress = interactive()) {
  .tesqa_matrix_call(G, other, rows, cols, .tesqa_betas(beta), kernel, missing, missing_code, FALSE,
                     threads, progress)
}

tesqa_kernel_counts <- function(G, kernel = c("grid", "hypercube", "hamming"), other = NULL,
                                rows = NULL, cols = NULL, missing = c("impute", "code"),
                                missing_code = -9L, threads = NULL, progress = interactive()) {
  .tesqa_matrix_call(G, other, rows, cols, double(0), kernel, missing, missing_code, TRUE, threads,
                     progress)
}

tesqa_kernel_values <- function(counts, beta, kernel = c("grid", "hypercube", "hamming")) {
  betas <- .tesqa_betas(beta)
  kernel <- .tesqa_kernel_number(kernel)
  if (is.numeric(counts) && !is.integer(counts) && !is.object(counts)) {
    # Sums of counts made in double arithmetic are still whole numbers.
    if (anyNA(counts) || any(counts != round(counts)) || any(abs(counts) > .Machine$integer.max))
      stop("counts must be whole numbers >= 0 without NA", call. = FALSE)
    storage.mode(counts) <- "integer"
  }
  .tesqa_matrices(.Call(tesqa_r_values, counts, betas, kernel), betas)
}

tesqa_kernel <- function(x, y, beta, kernel = c("grid", "hypercube", "hamming")) {
  if (!is.null(dim(x)) && length(dim(x)) != 1L) stop("x must be a vector", call. = FALSE)
  if (!is.null(dim(y)) && length(dim(y)) != 1L) stop("y must be a vector", call. = FALSE)
  if (length(x) != length(y))
    stop(sprintf("x and y must have the same length, not %.0f and %.0f", length(x), length(y)),
         call. = FALSE)
  .Call(tesqa_r_kernel, as.vector(x), as.vector(y), .tesqa_beta(beta), .tesqa_kernel_number(kernel))
}
