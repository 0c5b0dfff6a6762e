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

# What every kernel call returns from C: one matrix a beta, the counts when
# asked for, the share of missing calls; warnings are given here.
.tesqa_result <- function(out, betas, kernel, impute, code, symmetric, sample_counts) {
  if (!impute && kernel == .tesqa_kernels[["grid"]] && out[[3L]] > 0)
    warning(sprintf(paste("%.3g%% of the calls are missing and reach the grid kernel as the code %d:",
                          "the matrix need not be positive semidefinite;",
                          "missing = \"impute\" gives a valid kernel"),
                    100 * out[[3L]], code), call. = FALSE)
  values <- out[[1L]]
  for (k in seq_along(values)) .tesqa_check_useful(values[[k]], betas[k], kernel, symmetric, sample_counts)
  if (length(values) == 1L) return(values[[1L]])
  names(values) <- as.character(betas)
  values
}

# A warning when almost every entry is exactly 0 or 1, with the betas
# that would give this data a kernel that tells individuals apart.
.tesqa_check_useful <- function(K, beta, kernel, symmetric, sample_counts) {
  s <- tesqa_summarize(K, symmetric = symmetric, warn = FALSE)
  flat <- s[["zeros"]] + s[["subnormals"]] + s[["ones"]]
  if (s[["entries"]] < 2 || flat < 0.99 * s[["entries"]]) return(invisible())
  range <- tesqa_beta_range(sample_counts(), names(.tesqa_kernels)[match(kernel, .tesqa_kernels)],
                            symmetric = symmetric)
  where <- if (anyNA(range)) "no beta gives these genotypes an off-diagonal median between 0.01 and 0.99"
           else sprintf("the off-diagonal median lies between 0.01 and 0.99 for beta from %.4g to %.4g",
                        range[1L], range[2L])
  warning(sprintf("beta = %.4g: %.1f%% of the entries are exactly 0 or 1 (or subnormal); %s",
                  beta, 100 * flat / s[["entries"]], where), call. = FALSE)
}

.tesqa_matrix_call <- function(G, other, rows, cols, betas, kernel, missing, missing_code, counts,
                               threads) {
  kernel <- .tesqa_kernel_number(kernel)
  impute <- .tesqa_policy(missing)
  code <- .tesqa_missing_code(missing_code)
  threads <- .tesqa_threads(threads)
  G <- .tesqa_genotypes(G, "G")
  if (!is.null(other)) {
    other <- .tesqa_genotypes(other, "other")
    if (ncol(other) != ncol(G))
      stop(sprintf("other must have the loci of G as its columns: G has %d, other %d",
                   ncol(G), ncol(other)), call. = FALSE)
  }
  B <- if (is.null(other)) G else other
  r <- .tesqa_index(rows, nrow(G), rownames(G), "rows", "G")
  c <- .tesqa_index(cols, nrow(B), rownames(B), "cols", if (is.null(other)) "G" else "other")
  symmetric <- is.null(other) && identical(r, c)
  snp <- inherits(G, "SnpMatrix") && (is.null(other) || inherits(other, "SnpMatrix"))
  call <- function(G, other, r, c, betas, counts) {
    B <- if (is.null(other)) G else other
    if (!snp)
      return(.Call(tesqa_r_kernel_matrix, G, other, r, c, betas, kernel, impute, code, counts, threads))
    # SnpMatrix objects go to the engine as .bed bytes: no integer copy.
    N <- nrow(G)
    bytes <- .Call(tesqa_r_snp_bed, if (is.null(other)) list(G) else list(G, other))
    rows <- if (is.null(r)) seq_len(N) - 1 else r
    cols <- if (is.null(c)) seq_len(nrow(B)) - 1 else c
    if (!is.null(other)) cols <- cols + N
    labels <- function(x, at) if (is.null(rownames(x))) NULL else rownames(x)[at + 1]
    .Call(tesqa_r_kernel_matrix_bed, bytes, as.double(N + if (is.null(other)) 0 else nrow(other)),
          as.double(ncol(G)), NULL, rows, cols, labels(G, rows),
          labels(B, if (is.null(other)) cols else cols - N), betas, kernel, impute, code, counts, threads)
  }
  if (counts) return(call(G, other, r, c, double(0), TRUE)[[2L]])
  # The useful range of beta, for the warning about a useless one, from at
  # most 100 x 100 pairs, imputed among themselves: an estimate that needs
  # no second conversion of the whole set.
  sample_counts <- function() {
    first <- function(x, count) if (is.null(x)) seq_len(min(count, 100L)) else utils::head(x, 100L) + 1
    a <- G[first(r, nrow(G)), , drop = FALSE]
    if (symmetric) return(call(a, NULL, NULL, NULL, double(0), TRUE)[[2L]])
    call(a, B[first(c, nrow(B)), , drop = FALSE], NULL, NULL, double(0), TRUE)[[2L]]
  }
  .tesqa_result(call(G, other, r, c, betas, FALSE), betas, kernel, impute, code, symmetric, sample_counts)
}

tesqa_kernel_matrix <- function(G, beta, kernel = c("grid", "hypercube", "hamming"),
                                other = NULL, rows = NULL, cols = NULL,
                                missing = c("impute", "code"), missing_code = -9L, threads = NULL) {
  .tesqa_matrix_call(G, other, rows, cols, .tesqa_betas(beta), kernel, missing, missing_code, FALSE,
                     threads)
}

tesqa_kernel_counts <- function(G, kernel = c("grid", "hypercube", "hamming"), other = NULL,
                                rows = NULL, cols = NULL, missing = c("impute", "code"),
                                missing_code = -9L, threads = NULL) {
  .tesqa_matrix_call(G, other, rows, cols, double(0), kernel, missing, missing_code, TRUE, threads)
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
  values <- .Call(tesqa_r_values, counts, betas, kernel)
  if (length(values) == 1L) return(values[[1L]])
  names(values) <- as.character(betas)
  values
}

tesqa_kernel <- function(x, y, beta, kernel = c("grid", "hypercube", "hamming")) {
  if (!is.null(dim(x)) && length(dim(x)) != 1L) stop("x must be a vector", call. = FALSE)
  if (!is.null(dim(y)) && length(dim(y)) != 1L) stop("y must be a vector", call. = FALSE)
  if (length(x) != length(y))
    stop(sprintf("x and y must have the same length, not %.0f and %.0f", length(x), length(y)),
         call. = FALSE)
  .Call(tesqa_r_kernel, as.vector(x), as.vector(y), .tesqa_beta(beta), .tesqa_kernel_number(kernel))
}
