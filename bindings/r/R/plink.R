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

.tesqa_missing <- function(missing) {
  if (!is.numeric(missing) || length(missing) != 1L || is.na(missing) ||
      missing != round(missing) || abs(missing) > .Machine$integer.max)
    stop("missing must be a single whole number (the code of a missing genotype)", call. = FALSE)
  as.integer(missing)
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

.tesqa_keep <- function(keep, iids, fam) {
  N <- length(iids)
  if (is.null(keep)) return(NULL)
  if (is.character(keep)) {
    at <- match(keep, iids)
    if (anyNA(at))
      stop(sprintf("keep: IID \"%s\" is not in %s", keep[is.na(at)][1L], fam), call. = FALSE)
    twice <- keep[keep %in% iids[duplicated(iids)]]
    if (length(twice))
      stop(sprintf("keep: IID \"%s\" appears more than once in %s; choose by index", twice[1L], fam),
           call. = FALSE)
    return(at - 1)
  }
  if (is.logical(keep)) {
    if (length(keep) != N || anyNA(keep))
      stop(sprintf("keep: a logical keep needs one TRUE or FALSE per individual (%d), without NA", N),
           call. = FALSE)
    return(which(keep) - 1)
  }
  if (is.numeric(keep) && !is.object(keep)) {
    if (anyNA(keep) || any(keep != round(keep)) || any(keep < 1) || any(keep > N))
      stop(sprintf("keep: indices must be whole numbers from 1 to %d", N), call. = FALSE)
    return(as.double(keep) - 1)
  }
  stop("keep must be NULL, IIDs (character), a logical vector or indices", call. = FALSE)
}

tesqa_read_plink <- function(prefix, missing = -9L) {
  missing <- .tesqa_missing(missing)
  f <- .tesqa_fileset(prefix)
  .Call(tesqa_r_read_bed, f$bed, as.double(f$N), as.double(f$n), missing, list(f$iids, f$snps))
}

tesqa_kernel_matrix_bed <- function(prefix, beta, kernel = c("grid", "hypercube", "hamming"),
                                    keep = NULL, missing = -9L, threads = NULL) {
  beta <- .tesqa_beta(beta)
  kernel <- .tesqa_kernel_number(kernel)
  missing <- .tesqa_missing(missing)
  threads <- .tesqa_threads(threads)
  f <- .tesqa_fileset(prefix)
  keep <- .tesqa_keep(keep, f$iids, sub("\\.bed$", ".fam", f$path))
  labels <- if (is.null(keep)) f$iids else f$iids[keep + 1]
  .Call(tesqa_r_kernel_matrix_bed, f$bed, as.double(f$N), as.double(f$n), missing, keep, labels,
        beta, kernel, threads)
}
