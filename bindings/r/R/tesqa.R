# Tesqa kernels from R: whole kernel matrices in one call.
#
#   source("R/tesqa.R")
#   K <- tesqa_kernel_matrix(G, beta = 2, kernel = "grid")
#
# G is an N x n matrix, one row per individual and one column per locus, of
# integer genotype codes (PLINK data: the count of the first allele, 0, 1 or
# 2, and -9 for a missing genotype).  Only base R is needed: the two shared
# libraries are loaded with dyn.load and called through .C.
#
# - libTesqa.so (Tesqa.dll): the three per-pair routines, for tesqa_kernel.
# - libtesqa_matrix.so (tesqa_matrix.dll): the matrix engine, for
#   tesqa_kernel_matrix.  Each entry it writes is the bit pattern that the
#   per-pair routine gives for the same two individuals.
#
# Where the libraries are found, first match wins: the environment variables
# TESQA_LIBRARY and TESQA_MATRIX_LIBRARY (the full path of each file), then
# TESQA_LIBRARY_DIR (a folder, or several separated by .Platform$path.sep,
# ":" on Linux, searched in order), then the folder of this file
# when it was read with source().  Nothing is loaded before the first call.
#
# Kernel names (case does not matter): "grid" or "snpgrid" (snpgrid_: codes
# 0, 1, 2 on the path 0-1-2), "hypercube" (hypercube_: two states per locus),
# "hamming" or "snphamming" (snphamming_: three mutually adjacent states).
#
# Arguments are checked and refused with an error, never reinterpreted:
# G must be a matrix of integers, or of doubles or logicals that convert to
# integers without loss (no fractions, NA, NaN or infinities, nothing outside
# R's integer range); replace missing genotypes first, for example
# G[is.na(G)] <- -9L.  beta must be a single number; zero, negative, infinite
# and NaN values go to the library unchanged, which defines the kernel there.

tesqa_kernels <- c(hypercube = 0L, grid = 1L, snpgrid = 1L, hamming = 2L, snphamming = 2L)

.tesqa <- new.env(parent = emptyenv())
# source() keeps the file name in its frame as `ofile`; other ways of reading
# this file leave the folder unknown, and the environment variables decide.
.tesqa$dir <- local({
  ofile <- tryCatch(get("ofile", envir = sys.frame(1), inherits = FALSE),
                    error = function(e) NULL)
  if (is.character(ofile) && length(ofile) == 1L) dirname(normalizePath(ofile)) else NULL
})

.tesqa_file_name <- function(stem) {
  if (.Platform$OS.type == "windows") paste0(stem, ".dll")
  else paste0("lib", stem, .Platform$dynlib.ext)
}

.tesqa_library <- function(stem, variable) {
  dll <- .tesqa[[stem]]
  if (!is.null(dll)) return(dll)
  path <- Sys.getenv(variable)
  candidates <- c(
    if (nzchar(path)) setNames(path, variable),
    local({
      folders <- strsplit(Sys.getenv("TESQA_LIBRARY_DIR"), .Platform$path.sep, fixed = TRUE)[[1]]
      folders <- folders[nzchar(folders)]
      setNames(file.path(folders, rep(.tesqa_file_name(stem), length(folders))),
               rep("TESQA_LIBRARY_DIR", length(folders)))
    }),
    if (!is.null(.tesqa$dir))
      setNames(file.path(.tesqa$dir, .tesqa_file_name(stem)), "next to tesqa.R"))
  found <- file.exists(candidates) & !dir.exists(candidates)
  if (!any(found))
    stop(sprintf(paste("cannot find the %s library; set %s to its path or",
                       "TESQA_LIBRARY_DIR to its folder. Tried: %s"),
                 stem, variable,
                 if (length(candidates)) paste0(candidates, " (", names(candidates), ")",
                                                collapse = "; ")
                 else "nothing (no variable set)"),
         call. = FALSE)
  dll <- dyn.load(candidates[[which(found)[1]]], local = TRUE, now = TRUE)
  .tesqa[[stem]] <- dll
  dll
}

.tesqa_symbol <- function(stem, variable, name) {
  getNativeSymbolInfo(name, PACKAGE = .tesqa_library(stem, variable))
}

# The argument checks stop with the call of the user-facing function, as if
# it had called stop() itself.
.tesqa_stop <- function(...) {
  user <- Filter(function(cl) is.name(cl[[1L]]) && startsWith(as.character(cl[[1L]]), "tesqa_"),
                 sys.calls())
  stop(simpleError(sprintf(...), if (length(user)) user[[length(user)]]))
}

.tesqa_where <- function(bad) {
  if (is.matrix(bad)) {
    at <- which(bad, arr.ind = TRUE)[1, ]
    sprintf("[%d, %d]", at[1], at[2])
  } else sprintf("[%d]", which(bad)[1])
}

# x as integer storage with the same dimensions, or an error naming where it
# cannot be converted without loss.
.tesqa_codes <- function(x, name) {
  if (is.logical(x) || is.integer(x) || is.double(x)) {
    if (anyNA(x))
      .tesqa_stop(paste("%s has NA at %s; code missing genotypes as an integer first,",
                        "for example %s[is.na(%s)] <- -9L"),
                  name, .tesqa_where(is.na(x)), name, name)
    if (is.double(x)) {
      bad <- is.infinite(x)
      if (any(bad)) .tesqa_stop("%s is not finite at %s", name, .tesqa_where(bad))
      bad <- x != round(x)
      if (any(bad)) .tesqa_stop("%s is not a whole number at %s", name, .tesqa_where(bad))
      bad <- abs(x) > .Machine$integer.max
      if (any(bad))
        .tesqa_stop("%s is outside R's integer range at %s", name, .tesqa_where(bad))
    }
    storage.mode(x) <- "integer"
    return(x)
  }
  .tesqa_stop("%s must hold integer genotype codes, not %s", name, typeof(x))
}

.tesqa_beta <- function(beta) {
  if (!is.numeric(beta) || length(beta) != 1L || is.object(beta))
    .tesqa_stop("beta must be a single number")
  as.double(beta)
}

.tesqa_kernel_number <- function(kernel) {
  if (!is.character(kernel) || length(kernel) != 1L || is.na(kernel) ||
      !(tolower(kernel) %in% names(tesqa_kernels)))
    .tesqa_stop("unknown kernel %s; use one of %s",
                paste(deparse(kernel), collapse = " "),
                paste0('"', names(tesqa_kernels), '"', collapse = ", "))
  tesqa_kernels[[tolower(kernel)]]
}

.tesqa_threads <- function(threads) {
  if (is.null(threads)) return(0L)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1 || threads > .Machine$integer.max)
    .tesqa_stop("threads must be NULL (all cores) or a single positive whole number")
  as.integer(threads)
}

.tesqa_status <- c("invalid argument", "not a valid PLINK .bed", "out of memory")

# Kernel matrix of the rows of G: an N x N double matrix whose entry [i, j]
# is, bit for bit, tesqa_kernel(G[i, ], G[j, ], beta, kernel).  threads NULL
# uses every core; the values do not depend on it.  Row names of G become
# the dimnames of the result.
tesqa_kernel_matrix <- function(G, beta, kernel = "grid", threads = NULL) {
  if (is.data.frame(G))
    .tesqa_stop("G must be a matrix (individuals in rows, loci in columns); use as.matrix(G)")
  if (!is.matrix(G))
    .tesqa_stop("G must be a matrix (individuals in rows, loci in columns)")
  G <- .tesqa_codes(G, "G")
  beta <- .tesqa_beta(beta)
  kernel <- .tesqa_kernel_number(kernel)
  threads <- .tesqa_threads(threads)
  N <- nrow(G)
  if (N == 0L) return(matrix(numeric(0), 0L, 0L))
  result <- .C(.tesqa_symbol("tesqa_matrix", "TESQA_MATRIX_LIBRARY", "tesqa_matrix_codes_r"),
               codes = G, individuals = N, loci = ncol(G), kernel = kernel, beta = beta,
               threads = threads, out = double(as.double(N) * N), status = 0L, NAOK = TRUE)
  if (result$status != 0L) {
    why <- if (result$status %in% -seq_along(.tesqa_status)) .tesqa_status[-result$status]
           else "unknown error"
    stop(sprintf("the matrix engine failed: %s (status %d)", why, result$status))
  }
  K <- matrix(result$out, N, N)
  if (!is.null(rownames(G))) dimnames(K) <- list(rownames(G), rownames(G))
  K
}

# One kernel value between two genotype vectors of the same length, from the
# per-pair routine of libTesqa (five addresses: n, x, y, beta, value).
tesqa_kernel <- function(x, y, beta, kernel = "grid") {
  if (!is.null(dim(x)) && length(dim(x)) != 1L) .tesqa_stop("x must be a vector")
  if (!is.null(dim(y)) && length(dim(y)) != 1L) .tesqa_stop("y must be a vector")
  x <- .tesqa_codes(as.vector(x), "x")
  y <- .tesqa_codes(as.vector(y), "y")
  if (length(x) != length(y))
    .tesqa_stop("x and y must have the same length, not %d and %d", length(x), length(y))
  beta <- .tesqa_beta(beta)
  routine <- c("hypercube_", "snpgrid_", "snphamming_")[.tesqa_kernel_number(kernel) + 1L]
  .C(.tesqa_symbol("Tesqa", "TESQA_LIBRARY", routine),
     n = length(x), x = x, y = y, beta = beta, value = double(1), NAOK = TRUE)$value
}
