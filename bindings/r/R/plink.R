# PLINK 1 filesets, opened, read and checked by the library (tesqa_files.h):
# here the arguments are checked and R's selections (IIDs, logical
# vectors, indices) become the library's indices.

.tesqa_need_files <- function(what) {
  if (!.Call(tesqa_r_files_available))
    stop(sprintf(paste("%s is not available: this installation of tesqa was built without the library's",
                       "file layer (it needs libcrypto, Debian: libssl-dev, at install time, and a POSIX",
                       "system)"), what), call. = FALSE)
}

# The fileset's path without the extension; the name of one of its files
# is taken too.
.tesqa_prefix <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix))
    stop("prefix must be a single file name prefix (the path without .bed)", call. = FALSE)
  prefix <- path.expand(prefix)
  if (!file.exists(paste0(prefix, ".bed")) && grepl("\\.(bed|bim|fam)$", prefix))
    prefix <- sub("\\.(bed|bim|fam)$", "", prefix)
  prefix
}

# The fileset opened and its .fam and .bim read: the handle (closed by
# .tesqa_close, or when R collects it), the IIDs and FIDs of every
# individual and the number of loci.
.tesqa_open <- function(prefix, missing_code, threads) {
  prefix <- .tesqa_prefix(prefix)
  out <- .tesqa_outcome(.Call(tesqa_r_fileset_open, prefix, missing_code, threads))
  ids <- out[[2L]]
  list(handle = out[[1L]], prefix = prefix, iids = sub("^[^\t]*\t", "", ids), fids = sub("\t.*$", "", ids),
       N = length(ids), n = out[[3L]])
}

.tesqa_close <- function(f) invisible(.Call(tesqa_r_fileset_close, f$handle))

tesqa_read_plink <- function(prefix, missing_code = NA_integer_) {
  if (!(length(missing_code) == 1L && is.na(missing_code) && is.atomic(missing_code)))
    missing_code <- .tesqa_missing_code(missing_code)
  .tesqa_need_files("tesqa_read_plink")
  f <- .tesqa_open(prefix, as.integer(missing_code), 0L)
  on.exit(.tesqa_close(f))
  G <- .tesqa_outcome(.Call(tesqa_r_fileset_codes, f$handle))
  dimnames(G) <- list(f$iids, .Call(tesqa_r_fileset_snps, f$handle))
  G
}

# The loci chosen by extract, 0-based: SNP IDs (those not in the .bim are
# left out with a warning, as PLINK does), a logical vector or indices.
.tesqa_extract <- function(f, extract) {
  if (is.null(extract)) return(NULL)
  bim <- paste0(f$prefix, ".bim")
  if (is.character(extract)) {
    snps <- .Call(tesqa_r_fileset_snps, f$handle)
    absent <- setdiff(extract, snps)
    if (length(absent))
      warning(sprintf("extract: %d of the IDs are not in %s and are left out (first: \"%s\")",
                      length(absent), bim, absent[1L]), call. = FALSE)
    return(which(snps %in% extract) - 1)
  }
  .tesqa_index(extract, f$n, NULL, "extract", bim)
}

.tesqa_bed_call <- function(prefix, betas, kernel, keep, rows, cols, extract, missing, missing_code, threads,
                            counts, progress) {
  kernel <- .tesqa_kernel_number(kernel)
  impute <- .tesqa_policy(missing)
  code <- .tesqa_missing_code(missing_code)
  threads <- .tesqa_threads(threads)
  .tesqa_need_files(if (counts) "tesqa_kernel_counts_bed" else "tesqa_kernel_matrix_bed")
  f <- .tesqa_open(prefix, code, threads)
  on.exit(.tesqa_close(f))
  fam <- paste0(f$prefix, ".fam")
  loci <- .tesqa_extract(f, extract)
  among <- .tesqa_index(keep, f$N, f$iids, "keep", fam)
  r <- .tesqa_index(rows, f$N, f$iids, "rows", fam)
  c <- .tesqa_index(cols, f$N, f$iids, "cols", fam)
  # keep, in its order and with its repeats, is the rows and the columns
  # unless they are given; the library's keep is the set that imputes.
  if (is.null(r)) r <- among
  if (is.null(c)) c <- among
  if (!is.null(r) || !is.null(c)) {
    all <- seq_len(f$N) - 1
    if (is.null(r)) r <- all
    if (is.null(c)) c <- all
  }
  kept <- if (is.null(among)) NULL else sort(unique(among))
  modes <- NULL
  if (!is.null(kept) && !all(c(r, c) %in% kept)) {
    # Rows or columns beyond keep: the modes of the kept impute them all,
    # taken by a run of the kept alone, and every individual may take part.
    if (impute) {
      if (!length(kept))
        stop("keep: no individuals are kept, so none give the modes that impute rows and cols", call. = FALSE)
      .Call(tesqa_r_fileset_select, f$handle, kept, kept[1L], kept[1L], loci)
      modes <- .tesqa_outcome(.Call(tesqa_r_fileset_run, f$handle, double(0), kernel, TRUE, FALSE, NULL, TRUE,
                                    threads, NULL))[[3L]]
    }
    kept <- NULL
  }
  .Call(tesqa_r_fileset_select, f$handle, kept, r, c, loci)
  bar <- .tesqa_bar(progress)
  if (!is.null(bar)) on.exit(bar$close(), add = TRUE)
  out <- .tesqa_outcome(.Call(tesqa_r_fileset_run, f$handle, betas, kernel, impute, counts, modes, FALSE,
                              threads, bar$update))
  if (counts) return(out[[2L]])
  .tesqa_matrices(out[[1L]], betas)
}

tesqa_kernel_matrix_bed <- function(prefix, beta, kernel = c("grid", "hypercube", "hamming"),
                                    keep = NULL, rows = NULL, cols = NULL, extract = NULL,
                                    missing = c("impute", "code"), missing_code = -9L,
                                    threads = NULL, progress = interactive()) {
  .tesqa_bed_call(prefix, .tesqa_betas(beta), kernel, keep, rows, cols, extract, missing, missing_code,
                  threads, FALSE, progress)
}

tesqa_kernel_counts_bed <- function(prefix, kernel = c("grid", "hypercube", "hamming"), keep = NULL,
                                    rows = NULL, cols = NULL, extract = NULL,
                                    missing = c("impute", "code"), missing_code = -9L, threads = NULL,
                                    progress = interactive()) {
  .tesqa_bed_call(prefix, double(0), kernel, keep, rows, cols, extract, missing, missing_code, threads, TRUE,
                  progress)
}
