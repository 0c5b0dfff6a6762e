# Each format written here byte by byte from its definition, read back by
# the package's readers.
dir <- tempfile("formats")
dir.create(dir)

N <- 5L
ids <- data.frame(fid = paste0("F", c(1, 1, 2, 3, 3)), iid = paste0("I", 1:N))
set.seed(7)
# Multiples of 2^-10: exact in float32, so both widths hold the same values.
K <- matrix(0, N, N)
K[lower.tri(K, diag = TRUE)] <- sample(0:2048, N * (N + 1) / 2) / 1024
K <- K + t(K) - diag(diag(K))
with_ids <- function(x) {
  dimnames(x) <- list(ids$iid, ids$iid)
  attr(x, "fid") <- ids$fid
  x
}
labelled <- with_ids(K)
# The lower triangle with the diagonal, row by row.
triangle <- unlist(lapply(seq_len(N), function(i) K[i, seq_len(i)]))

write_ids <- function(path, header = NULL) writeLines(c(header, paste(ids$fid, ids$iid, sep = "\t")), path)
write_floats <- function(values, path, size) {
  con <- file(path, "wb")
  writeBin(as.double(values), con, size = size, endian = "little")
  close(con)
}
prefix <- file.path(dir, "k")

test_that("a GCTA GRM reads back as the symmetric matrix with its IDs and counts", {
  write_ids(paste0(prefix, ".grm.id"))
  write_floats(triangle, paste0(prefix, ".grm.bin"), 4L)
  counts <- matrix(1000 - seq_len(N * N), N, N)
  counts <- counts + t(counts)
  write_floats(unlist(lapply(seq_len(N), function(i) counts[i, seq_len(i)])), paste0(prefix, ".grm.N.bin"), 4L)
  expect_identical(tesqa_read_grm(prefix), labelled)
  expect_identical(tesqa_read_grm(paste0(prefix, ".grm.bin")), labelled)
  expect_identical(attr(tesqa_read_grm(prefix, counts = TRUE), "N"), with_ids(counts))
})

test_that("PLINK 2 .rel.bin, .rel.bin4 and triangle text read back with their IDs", {
  rel <- file.path(dir, "r")
  write_ids(paste0(rel, ".rel.id"), "#FID\tIID")
  write_floats(t(K), paste0(rel, ".rel.bin"), 8L)
  expect_identical(tesqa_read_rel(paste0(rel, ".rel.bin")), labelled)
  write_floats(t(K), paste0(rel, ".rel.bin4"), 4L)
  expect_identical(tesqa_read_rel(paste0(rel, ".rel.bin4")), labelled)
  write_floats(triangle, paste0(rel, ".rel.bin"), 8L)
  expect_identical(tesqa_read_rel(paste0(rel, ".rel.bin")), labelled)
  writeLines(vapply(seq_len(N), function(i) paste(sprintf("%.17g", K[i, seq_len(i)]), collapse = "\t"), ""),
             paste0(rel, ".rel"))
  expect_identical(tesqa_read_rel(paste0(rel, ".rel")), labelled)
  writeLines(c("#IID", ids$iid), paste0(rel, ".rel.id"))
  only <- labelled
  attr(only, "fid") <- NULL
  expect_identical(tesqa_read_rel(paste0(rel, ".rel")), only)
})

test_that("a text matrix reads back as the same doubles, labelled by its .id file", {
  set.seed(8)
  values <- matrix(runif(N * N) * 10^sample(-300:300, N * N, replace = TRUE), N, N)
  values[2, 3] <- NaN
  values[4, 1] <- -Inf
  path <- file.path(dir, "m.txt")
  writeLines(apply(values, 1L, function(r) paste(sprintf("%.17g", r), collapse = " ")), path)
  expect_bits(tesqa_read_matrix_text(path), values)
  writeLines(paste(ids$fid, ids$iid, sep = "\t"), paste0(path, ".id"))
  read <- tesqa_read_matrix_text(path)
  expect_identical(dimnames(read), list(ids$iid, ids$iid))
  expect_identical(attr(read, "fid"), ids$fid)
})

test_that("broken files are refused with the file and, for text, line and column", {
  write_ids(paste0(prefix, ".grm.id"))
  bad <- file.path(dir, "bad")
  writeLines(c("1 2", "3 x4"), paste0(bad, ".txt"))
  writeLines(c("1 2", "3"), paste0(bad, "2.txt"))
  writeLines(c("F\tI1", "F\tI2"), paste0(bad, ".rel.id"))
  write_floats(1:5, paste0(bad, ".rel.bin"), 8L)
  write_floats(1:5, paste0(bad, ".rel.bin4"), 8L)
  writeLines(paste("A", "B", "C"), paste0(bad, ".grm.id"))
  write_floats(triangle[-1], paste0(prefix, ".grm.bin"), 4L)
  cases <- list(
    list(quote(tesqa_read_grm(prefix)), "k.grm.bin: 56 bytes, but the lower triangle of 5 individuals"),
    list(quote(tesqa_read_grm(bad)), "bad.grm.id:1: 3 fields, expected 2 (FID IID)"),
    list(quote(tesqa_read_grm(file.path(dir, "none"))), "none.grm.id: no such file"),
    list(quote(tesqa_read_matrix_text(paste0(bad, ".txt"))), "bad.txt:2:3: \"x4\" is not a number"),
    list(quote(tesqa_read_matrix_text(paste0(bad, "2.txt"))), "bad2.txt:2: 1 values, expected 2"),
    list(quote(tesqa_read_rel(paste0(bad, ".rel.bin"))), "2 individuals (.rel.id) need 32 (square) or 24"),
    list(quote(tesqa_read_rel(paste0(bad, ".rel.bin4"))), "need 16 (square) or 12"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("tesqa-matrix's text output reads back as the package's kernel matrix", {
  program <- Sys.getenv("TESQA_MATRIX_PROGRAM")
  skip_if(!nzchar(program), "TESQA_MATRIX_PROGRAM names no tesqa-matrix")
  set.seed(9)
  G <- random_codes(12, 57, missing = 0)
  genotypes <- file.path(dir, "g.txt")
  writeLines(apply(G, 1L, paste, collapse = " "), genotypes)
  out <- file.path(dir, "g.tsv")
  expect_identical(system2(program, c("--text", genotypes, "--kernel", "snpgrid", "--beta", "0.7",
                                      "--out", out, "--format", "tsv", "--quiet"), stdout = FALSE), 0L)
  K <- tesqa_read_matrix_text(out)
  expect_bits(unname(K), tesqa_kernel_matrix(G, 0.7, "grid"))
  expect_identical(rownames(K), as.character(1:12))
})

test_that("tesqa-matrix's GCTA, PLINK 2 and text outputs read back, for the formats it lists", {
  program <- Sys.getenv("TESQA_MATRIX_PROGRAM")
  skip_if(!nzchar(program), "TESQA_MATRIX_PROGRAM names no tesqa-matrix")
  help <- paste(suppressWarnings(system2(program, "--help", stdout = TRUE, stderr = TRUE)), collapse = "\n")
  # Each format, how to ask for it, the file it writes and how to read it.
  formats <- list(
    list(name = "grm", args = character(0), file = "k.grm.bin", single = TRUE,
         read = function(path) tesqa_read_grm(sub("\\.grm\\.bin$", "", path), counts = TRUE)),
    list(name = "rel-bin", args = character(0), file = "k.rel.bin", single = FALSE, read = tesqa_read_rel),
    list(name = "rel-bin", args = c("--precision", "single"), file = "k.rel.bin4", single = TRUE,
         read = tesqa_read_rel),
    list(name = "rel", args = character(0), file = "k.rel", single = FALSE, read = tesqa_read_rel),
    list(name = "text", args = character(0), file = "k", single = FALSE, read = tesqa_read_matrix_text))
  listed <- Filter(function(f) grepl(paste0("[ ,;]", f$name, ":"), help), formats)
  skip_if(!length(listed), "tesqa-matrix lists none of these formats")
  set.seed(10)
  G <- random_codes(9, 41, missing = 0)
  genotypes <- file.path(dir, "r.txt")
  writeLines(apply(G, 1L, paste, collapse = " "), genotypes)
  K <- tesqa_kernel_matrix(G, 0.9, "hamming")
  single <- function(x) { x[] <- readBin(writeBin(as.double(x), raw(), size = 4), "double", length(x), size = 4); x }
  for (f in listed) {
    out <- tempfile("out", tmpdir = dir)
    dir.create(out)
    expect_identical(system2(program, c("--text", genotypes, "--kernel", "snphamming", "--beta", "0.9",
                                        "--out", file.path(out, "k"), "--format", f$name, f$args, "--quiet"),
                             stdout = FALSE), 0L)
    read <- f$read(file.path(out, f$file))
    expect_bits(unname(unclass(read)[seq_len(9), ]), if (f$single) single(K) else K)
    expect_identical(rownames(read), as.character(1:9))
    if (f$name == "grm") expect_true(all(attr(read, "N") == ncol(G)))
  }
})

unlink(dir, recursive = TRUE)
