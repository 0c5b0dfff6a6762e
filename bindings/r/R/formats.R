# The kernel matrix formats other tools read (GCTA's binary GRM, PLINK 2's
# .rel family, a plain text matrix), read and written by the library's
# readers and writers, the same code tesqa-matrix writes them with: sizes
# and shapes checked against the IDs before any value is read, numbers by
# the one decimal syntax, files published all together or not at all.

# The library's format numbers (tesqa_files.h) and precisions.
.tesqa_formats <- c(bin = 0L, npy = 1L, tsv = 2L, text = 3L, grm = 4L, rel_bin = 5L, rel = 6L)
.tesqa_double <- 0L
.tesqa_single <- 1L

.tesqa_file <- function(path, what = "the file name") {
  if (!is.character(path) || length(path) != 1L || is.na(path))
    stop(sprintf("%s must be a single string", what), call. = FALSE)
  path.expand(path)
}

.tesqa_read <- function(path, format, ids = NULL, counts = FALSE, what) {
  .tesqa_need_files(what)
  .tesqa_outcome(.Call(tesqa_r_read_matrix, path, format, ids, counts))
}

tesqa_read_grm <- function(prefix, counts = FALSE) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix))
    stop("prefix must be a single file name prefix (the path without .grm.bin)", call. = FALSE)
  if (!isTRUE(counts) && !isFALSE(counts)) stop("counts must be TRUE or FALSE", call. = FALSE)
  .tesqa_read(path.expand(prefix), .tesqa_formats[["grm"]], NULL, counts, "tesqa_read_grm")
}

tesqa_read_rel <- function(file) {
  path <- .tesqa_file(file)
  binary <- grepl("\\.rel\\.bin4?$", path)
  .tesqa_read(path, .tesqa_formats[[if (binary) "rel_bin" else "rel"]], NULL, FALSE, "tesqa_read_rel")
}

tesqa_read_matrix_text <- function(file, ids = NULL) {
  path <- .tesqa_file(file)
  if (!is.null(ids)) ids <- .tesqa_file(ids, "ids")
  .tesqa_read(path, .tesqa_formats[["text"]], ids, FALSE, "tesqa_read_matrix_text")
}

# The IDs of a matrix's rows for a writer: given (IIDs, or a two-column
# matrix or data frame of FIDs and IIDs), or K's row names with its "fid"
# attribute when it has one; as the library takes them, with whether they
# are FID<TAB>IID pairs.
.tesqa_write_ids <- function(ids, K, needed, what) {
  if (is.null(ids)) {
    if (is.null(rownames(K))) {
      if (needed) stop(sprintf("%s needs the individuals' IDs: give ids, or K with row names", what),
                       call. = FALSE)
      return(NULL)
    }
    fid <- attr(K, "fid")
    if (!is.null(fid)) ids <- cbind(fid, rownames(K)) else ids <- rownames(K)
  }
  if (is.data.frame(ids)) ids <- as.matrix(ids)
  if (is.matrix(ids)) {
    if (ncol(ids) != 2L || nrow(ids) != nrow(K) || !is.character(ids) || anyNA(ids))
      stop(sprintf("ids must have two columns (FID, IID) of text and a row for each of the %d rows of K",
                   nrow(K)), call. = FALSE)
    return(list(text = paste(ids[, 1L], ids[, 2L], sep = "\t"), pairs = TRUE))
  }
  if (!is.character(ids) || length(ids) != nrow(K) || anyNA(ids))
    stop(sprintf("ids must be %d IDs (one a row of K) or a two-column matrix of FIDs and IIDs", nrow(K)),
         call. = FALSE)
  list(text = as.vector(ids), pairs = FALSE)
}

.tesqa_write_matrix <- function(K, what, square) {
  if (!is.matrix(K) || !is.numeric(K)) stop("K must be a numeric matrix", call. = FALSE)
  if (square && nrow(K) != ncol(K))
    stop(sprintf("%s holds a symmetric matrix: K must be square, not %d x %d", what, nrow(K), ncol(K)),
         call. = FALSE)
  storage.mode(K) <- "double"
  K
}

.tesqa_write <- function(path, format, precision, K, ids, col_ids, symmetric, loci, what) {
  .tesqa_need_files(what)
  .tesqa_outcome(.Call(tesqa_r_write_matrix, path, format, precision, K, ids$text, col_ids$text,
                       isTRUE(ids$pairs), symmetric, loci))
  invisible(path)
}

tesqa_write_grm <- function(prefix, K, ids = NULL, counts = attr(K, "N")) {
  prefix <- .tesqa_file(prefix, "prefix")
  K <- .tesqa_write_matrix(K, "GCTA's GRM", TRUE)
  ids <- .tesqa_write_ids(ids, K, TRUE, "GCTA's GRM")
  if (!is.null(counts)) {
    if (!is.numeric(counts) || !(length(counts) == 1L || identical(dim(counts), dim(K))) || anyNA(counts))
      stop("counts must be a number of loci for every pair, or a matrix of them the shape of K", call. = FALSE)
    counts <- if (length(counts) == 1L && is.null(dim(counts))) as.double(counts)
              else matrix(as.double(counts), nrow(K), ncol(K))
  }
  .tesqa_write(sub("\\.grm(\\.bin|\\.N\\.bin|\\.id)?$", "", prefix), .tesqa_formats[["grm"]], .tesqa_single, K,
               ids, NULL, TRUE, counts, "tesqa_write_grm")
}

tesqa_write_rel <- function(prefix, K, ids = NULL, format = c("bin", "bin4", "text")) {
  prefix <- .tesqa_file(prefix, "prefix")
  format <- match.arg(format)
  K <- .tesqa_write_matrix(K, "PLINK 2's relationship matrix", TRUE)
  ids <- .tesqa_write_ids(ids, K, TRUE, "PLINK 2's relationship matrix")
  .tesqa_write(sub("\\.rel(\\.bin4?|\\.id)?$", "", prefix),
               .tesqa_formats[[if (format == "text") "rel" else "rel_bin"]],
               if (format == "bin4") .tesqa_single else .tesqa_double, K, ids, NULL, TRUE, NULL,
               "tesqa_write_rel")
}

tesqa_write_matrix_text <- function(file, K, ids = NULL) {
  path <- .tesqa_file(file)
  K <- .tesqa_write_matrix(K, "a text matrix", FALSE)
  # One list of IDs for a square matrix of the same individuals both ways
  # (FILE.id), a list each for any other (FILE.row.id, FILE.col.id).
  symmetric <- nrow(K) == ncol(K) &&
    (!is.null(ids) || is.null(colnames(K)) || identical(colnames(K), rownames(K)))
  if (symmetric)
    return(.tesqa_write(path, .tesqa_formats[["text"]], .tesqa_double, K,
                        .tesqa_write_ids(ids, K, FALSE, "a text matrix"), NULL, TRUE, NULL,
                        "tesqa_write_matrix_text"))
  if (!is.null(ids))
    stop("ids are for a square K of the same individuals both ways; a rectangular K's are its dimnames",
         call. = FALSE)
  if (is.null(rownames(K)) != is.null(colnames(K)))
    stop("K needs both row and column names, or neither", call. = FALSE)
  label <- function(names, fid) {
    if (is.null(names)) NULL
    else if (is.null(fid)) list(text = names, pairs = FALSE)
    else list(text = paste(fid, names, sep = "\t"), pairs = TRUE)
  }
  rows <- label(rownames(K), attr(K, "fid"))
  cols <- label(colnames(K), attr(K, "col_fid"))
  if (!is.null(rows) && rows$pairs != cols$pairs)
    stop("K's rows and columns must both have FIDs (attributes \"fid\" and \"col_fid\") or neither",
         call. = FALSE)
  .tesqa_write(path, .tesqa_formats[["text"]], .tesqa_double, K, rows, cols, FALSE, NULL,
               "tesqa_write_matrix_text")
}
