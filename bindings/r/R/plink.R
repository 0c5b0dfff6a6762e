# PLINK 1 filesets: the .fam and .bim are read and checked here, the .bed is
# read as bytes and handed to C, which decodes it or gives it to the engine.

.tesqa_fields <- function(path, expected, what) {
  if (!file.exists(path)) stop(sprintf("%s: no such file", path), call. = FALSE)
  lines <- readLines(path, warn = FALSE)
  number <- seq_along(lines)
  blank <- !grepl("[^ \t]", lines)
  lines <- lines[!blank]
  number <- number[!blank]
  fields <- strsplit(sub("^[ \t]+", "", lines), "[ \t]+")
  count <- lengths(fields)
  bad <- which(count != expected)
  if (length(bad)) {
    k <- bad[1L]
    stop(sprintf("%s:%d: %d fields, expected %d (%s)", path, number[k], count[k], expected, what),
         call. = FALSE)
  }
  list(fields = fields, number = number, lines = lines)
}

# Column (1-based character position) of field f of a line.
.tesqa_column <- function(line, f) {
  starts <- gregexpr("[^ \t]+", line)[[1L]]
  starts[f]
}

.tesqa_fam <- function(path) {
  t <- .tesqa_fields(path, 6L, "FID IID father mother sex phenotype")
  vapply(t$fields, `[`, "", 2L)
}

.tesqa_bim <- function(path) {
  t <- .tesqa_fields(path, 6L, "chromosome ID cM position allele1 allele2")
  position <- vapply(t$fields, `[`, "", 4L)
  bad <- which(!grepl("^-?[0-9]+$", position))
  if (length(bad)) {
    k <- bad[1L]
    stop(sprintf("%s:%d:%d: base-pair position \"%s\" is not a whole number", path, t$number[k],
                 .tesqa_column(t$lines[k], 4L), position[k]), call. = FALSE)
  }
  vapply(t$fields, `[`, "", 2L)
}

# The fileset's IDs and its .bed bytes, checked against each other.
.tesqa_fileset <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix))
    stop("prefix must be a single file name prefix (the path without .bed)", call. = FALSE)
  prefix <- path.expand(prefix)
  if (!file.exists(paste0(prefix, ".bed")) && grepl("\\.(bed|bim|fam)$", prefix))
    prefix <- sub("\\.(bed|bim|fam)$", "", prefix)
  iids <- .tesqa_fam(paste0(prefix, ".fam"))
  snps <- .tesqa_bim(paste0(prefix, ".bim"))
  path <- paste0(prefix, ".bed")
  if (!file.exists(path)) stop(sprintf("%s: no such file", path), call. = FALSE)
  size <- file.size(path)
  N <- length(iids)
  n <- length(snps)
  expected <- 3 + ceiling(N / 4) * n
  magic <- readBin(path, "raw", 3L)
  if (length(magic) < 3L || !identical(magic[1:2], as.raw(c(0x6c, 0x1b))))
    stop(sprintf("%s: not a PLINK 1 .bed (its first bytes are not 6c 1b)", path), call. = FALSE)
  if (magic[3L] != as.raw(1L))
    stop(sprintf("%s: an individual-major .bed, which is not read; remake it with plink --make-bed",
                 path), call. = FALSE)
  if (size != expected)
    stop(sprintf(paste("%s: %.0f bytes, but %d individuals (%s.fam) and %d loci (%s.bim)",
                       "need 3 + %.0f x %d = %.0f"),
                 path, size, N, prefix, n, prefix, ceiling(N / 4), n, expected), call. = FALSE)
  bed <- readBin(path, "raw", size)
  list(bed = bed, iids = iids, snps = snps, N = N, n = n, path = path)
}

tesqa_read_plink <- function(prefix, missing_code = NA_integer_) {
  if (!(length(missing_code) == 1L && is.na(missing_code) && is.atomic(missing_code)))
    missing_code <- .tesqa_missing_code(missing_code)
  f <- .tesqa_fileset(prefix)
  .Call(tesqa_r_read_bed, f$bed, as.double(f$N), as.double(f$n), as.integer(missing_code),
        list(f$iids, f$snps))
}

# The loci chosen by extract: SNP IDs (those not in the .bim are left out
# with a warning, as PLINK does), a logical vector or indices.
.tesqa_extract <- function(f, extract) {
  if (is.null(extract)) return(f)
  bim <- sub("\\.bed$", ".bim", f$path)
  if (is.character(extract)) {
    absent <- setdiff(extract, f$snps)
    if (length(absent))
      warning(sprintf("extract: %d of the IDs are not in %s and are left out (first: \"%s\")",
                      length(absent), bim, absent[1L]), call. = FALSE)
    extract <- which(f$snps %in% extract)
  } else {
    extract <- .tesqa_index(extract, f$n, NULL, "extract", bim) + 1
  }
  f$bed <- .Call(tesqa_r_bed_loci, f$bed, as.double(f$N), as.double(extract) - 1)
  f$snps <- f$snps[extract]
  f$n <- length(extract)
  f
}

.tesqa_bed_call <- function(prefix, betas, kernel, keep, rows, cols, extract, missing, missing_code, threads,
                            counts) {
  kernel <- .tesqa_kernel_number(kernel)
  impute <- .tesqa_policy(missing)
  code <- .tesqa_missing_code(missing_code)
  threads <- .tesqa_threads(threads)
  f <- .tesqa_extract(.tesqa_fileset(prefix), extract)
  fam <- sub("\\.bed$", ".fam", f$path)
  among <- .tesqa_index(keep, f$N, f$iids, "keep", fam)
  r <- .tesqa_index(rows, f$N, f$iids, "rows", fam)
  c <- .tesqa_index(cols, f$N, f$iids, "cols", fam)
  if (is.null(r)) r <- among
  if (is.null(c)) c <- among
  symmetric <- identical(r, c)
  labels <- function(at) if (is.null(at)) f$iids else f$iids[at + 1]
  call <- function(r, c, betas, counts)
    .Call(tesqa_r_kernel_matrix_bed, f$bed, as.double(f$N), as.double(f$n), among, r, c, labels(r),
          labels(c), betas, kernel, impute, code, counts, threads)
  if (counts) return(call(r, c, double(0), TRUE)[[2L]])
  sample_counts <- function() {
    first <- function(x) if (is.null(x)) seq_len(min(f$N, 100L)) - 1 else utils::head(x, 100L)
    call(first(r), if (symmetric) first(r) else first(c), double(0), TRUE)[[2L]]
  }
  .tesqa_result(call(r, c, betas, FALSE), betas, kernel, impute, code, symmetric, sample_counts)
}

tesqa_kernel_matrix_bed <- function(prefix, beta, kernel = c("grid", "hypercube", "hamming"),
                                    keep = NULL, rows = NULL, cols = NULL, extract = NULL,
                                    missing = c("impute", "code"), missing_code = -9L,
                                    threads = NULL) {
  .tesqa_bed_call(prefix, .tesqa_betas(beta), kernel, keep, rows, cols, extract, missing, missing_code,
                  threads, FALSE)
}

tesqa_kernel_counts_bed <- function(prefix, kernel = c("grid", "hypercube", "hamming"), keep = NULL,
                                    rows = NULL, cols = NULL, extract = NULL,
                                    missing = c("impute", "code"), missing_code = -9L, threads = NULL) {
  .tesqa_bed_call(prefix, double(0), kernel, keep, rows, cols, extract, missing, missing_code, threads, TRUE)
}
