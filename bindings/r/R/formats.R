# Readers of the kernel matrix formats other tools read: GCTA's binary GRM,
# PLINK 2's .rel family and a plain text matrix.  Each checks the file's
# size or shape against its IDs before it reads the values, and names the
# file (and line and column for text) of what it refuses.

.tesqa_file <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path))
    stop("the file name must be a single string", call. = FALSE)
  path <- path.expand(path)
  if (!file.exists(path)) stop(sprintf("%s: no such file", path), call. = FALSE)
  path
}

# The ID file: FID and IID a line (optionally under a header starting
# with #, whose IID column is used).  Returns the IIDs and FIDs.
.tesqa_ids <- function(path, header_allowed) {
  path <- .tesqa_file(path)
  lines <- readLines(path, warn = FALSE)
  number <- seq_along(lines)
  columns <- c("FID", "IID")
  if (length(lines) && startsWith(lines[1L], "#")) {
    if (!header_allowed)
      stop(sprintf("%s:1: a header line, but this format has none", path), call. = FALSE)
    columns <- strsplit(sub("^#", "", lines[1L]), "[ \t]+")[[1L]]
    if (!("IID" %in% columns))
      stop(sprintf("%s:1: the header names no IID column", path), call. = FALSE)
    lines <- lines[-1L]
    number <- number[-1L]
  }
  fields <- strsplit(lines, "[ \t]+")
  bad <- which(lengths(fields) != length(columns))
  if (length(bad))
    stop(sprintf("%s:%d: %d fields, expected %d (%s)", path, number[bad[1L]], lengths(fields)[bad[1L]],
                 length(columns), paste(columns, collapse = " ")), call. = FALSE)
  column <- function(name) if (name %in% columns) vapply(fields, `[`, "", match(name, columns)) else NULL
  list(iid = column("IID"), fid = column("FID"))
}

.tesqa_size_check <- function(path, size, expected, what) {
  if (size != expected)
    stop(sprintf("%s: %.0f bytes, but %s needs %.0f", path, size, what, expected), call. = FALSE)
}

# x with IIDs as dimnames and the FIDs (when there are any) as an attribute.
.tesqa_labelled <- function(x, ids) {
  dimnames(x) <- list(ids$iid, ids$iid)
  if (!is.null(ids$fid)) attr(x, "fid") <- ids$fid
  x
}

# A symmetric N x N matrix from its lower triangle with the diagonal, row
# by row: that is the upper triangle column by column, R's own order.
.tesqa_from_triangle <- function(values, N) {
  K <- matrix(0, N, N)
  K[upper.tri(K, diag = TRUE)] <- values
  K[lower.tri(K)] <- t(K)[lower.tri(K)]
  K
}

.tesqa_read_floats <- function(path, count, size) {
  con <- file(path, "rb")
  on.exit(close(con))
  readBin(con, "double", n = count, size = size, endian = "little")
}

tesqa_read_grm <- function(prefix, counts = FALSE) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix))
    stop("prefix must be a single file name prefix (the path without .grm.bin)", call. = FALSE)
  prefix <- sub("\\.grm\\.(bin|id|N\\.bin)$", "", path.expand(prefix))
  ids <- .tesqa_ids(paste0(prefix, ".grm.id"), header_allowed = FALSE)
  N <- length(ids$iid)
  pairs <- N * (N + 1) / 2
  read <- function(path) {
    path <- .tesqa_file(path)
    .tesqa_size_check(path, file.size(path), 4 * pairs,
                      sprintf("the lower triangle of %d individuals (%s.grm.id) in float32", N, prefix))
    .tesqa_from_triangle(.tesqa_read_floats(path, pairs, 4L), N)
  }
  K <- .tesqa_labelled(read(paste0(prefix, ".grm.bin")), ids)
  if (counts) attr(K, "N") <- .tesqa_labelled(read(paste0(prefix, ".grm.N.bin")), ids)
  K
}

tesqa_read_rel <- function(file) {
  path <- .tesqa_file(file)
  ids <- .tesqa_ids(paste0(sub("\\.rel(\\.bin4?)?$", "", path), ".rel.id"), header_allowed = TRUE)
  N <- length(ids$iid)
  binary <- regmatches(path, regexpr("\\.rel\\.bin4?$", path))
  if (length(binary)) {
    size <- if (binary == ".rel.bin4") 4L else 8L
    bytes <- file.size(path)
    square <- size * N * N
    triangle <- size * N * (N + 1) / 2
    if (bytes != square && bytes != triangle)
      stop(sprintf("%s: %.0f bytes, but %d individuals (.rel.id) need %.0f (square) or %.0f (triangle)",
                   path, bytes, N, square, triangle), call. = FALSE)
    values <- .tesqa_read_floats(path, bytes / size, size)
    K <- if (bytes == square) matrix(values, N, N, byrow = TRUE) else .tesqa_from_triangle(values, N)
    return(.tesqa_labelled(K, ids))
  }
  .tesqa_labelled(.tesqa_text_values(path, N, triangle_allowed = TRUE), ids)
}

tesqa_read_matrix_text <- function(file, ids = NULL) {
  path <- .tesqa_file(file)
  K <- .tesqa_text_values(path, NULL, triangle_allowed = FALSE)
  if (is.null(ids) && file.exists(paste0(path, ".id"))) ids <- paste0(path, ".id")
  if (!is.null(ids)) {
    lines <- readLines(.tesqa_file(ids), warn = FALSE)
    if (length(lines) != nrow(K))
      stop(sprintf("%s: %d IDs for a %d x %d matrix in %s", ids, length(lines), nrow(K), ncol(K), path),
           call. = FALSE)
    # FID<TAB>IID lines (filesets) label by IID, as the other readers do.
    iid <- sub("^[^\t]*\t", "", lines)
    dimnames(K) <- list(iid, iid)
    if (any(grepl("\t", lines))) attr(K, "fid") <- sub("\t.*$", "", lines)
  }
  K
}

# Whitespace-separated numbers a line: N lines of N (square), or with
# triangle_allowed, line i holding i (the lower triangle).  N NULL: as many
# lines as the first has fields.
.tesqa_text_values <- function(path, N, triangle_allowed) {
  lines <- readLines(path, warn = FALSE)
  number <- seq_along(lines)
  blank <- !grepl("[^ \t\r]", lines)
  lines <- sub("\r$", "", lines[!blank])
  number <- number[!blank]
  if (is.null(N)) N <- if (length(lines)) length(strsplit(trimws(lines[1L]), "[ \t]+")[[1L]]) else 0L
  if (length(lines) != N)
    stop(sprintf("%s: %d lines, but %d individuals need %d", path, length(lines), N, N), call. = FALSE)
  fields <- strsplit(trimws(lines), "[ \t]+")
  counts <- lengths(fields)
  triangle <- triangle_allowed && N > 1 && counts[1L] == 1L
  expected <- if (triangle) seq_len(N) else rep(N, N)
  bad <- which(counts != expected)
  if (length(bad))
    stop(sprintf("%s:%d: %d values, expected %d (%s)", path, number[bad[1L]], counts[bad[1L]],
                 expected[bad[1L]], if (triangle) "lower triangle" else "square matrix"), call. = FALSE)
  text <- unlist(fields, use.names = FALSE)
  values <- suppressWarnings(as.numeric(text))
  wrong <- which(is.na(values) & text != "NaN" & text != "nan")
  if (length(wrong)) {
    k <- wrong[1L]
    line <- findInterval(k - 1, cumsum(c(0, counts)))
    field <- k - c(0, cumsum(counts))[line]
    column <- gregexpr("[^ \t]+", lines[line])[[1L]][field]
    stop(sprintf("%s:%d:%d: \"%s\" is not a number", path, number[line], column, text[k]), call. = FALSE)
  }
  if (triangle) .tesqa_from_triangle(values, N) else matrix(values, N, N, byrow = TRUE)
}
