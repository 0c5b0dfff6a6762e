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
  # IDs of a file of another name, in place of the one beside it.
  other <- file.path(dir, "other ids")
  writeLines(rev(ids$iid), other)
  read <- tesqa_read_matrix_text(path, ids = other)
  expect_identical(dimnames(read), list(rev(ids$iid), rev(ids$iid)))
  expect_null(attr(read, "fid"))
  expect_bits(unname(read), values)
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
  # The library's messages, as tesqa-matrix and the Python package give them.
  cases <- list(
    list(quote(tesqa_read_grm(prefix)), "k.grm.bin: 56 bytes, but 5 individuals ("),
    list(quote(tesqa_read_grm(prefix)), "k.grm.id) in float32 need 60"),
    list(quote(tesqa_read_grm(bad)), "bad.grm.id: line 1: 3 fields, expected 2 (FID IID)"),
    list(quote(tesqa_read_grm(file.path(dir, "none"))), "none.grm.id: cannot open (No such file or directory)"),
    list(quote(tesqa_read_matrix_text(paste0(bad, ".txt"))), "bad.txt: line 2, column 3: 'x4' is not a number"),
    list(quote(tesqa_read_matrix_text(paste0(bad, "2.txt"))), "bad2.txt: line 2: 1 value"),
    list(quote(tesqa_read_matrix_text(paste0(bad, "2.txt"))), ", but line 1 has 2"),
    list(quote(tesqa_read_rel(paste0(bad, ".rel.bin"))), "bad.rel.bin: 40 bytes, but 2 individuals ("),
    list(quote(tesqa_read_rel(paste0(bad, ".rel.bin"))), "bad.rel.id), square or lower triangle, need 32"),
    list(quote(tesqa_read_rel(paste0(bad, ".rel.bin4"))), "square or lower triangle, need 16"))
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

test_that("the writers' files are each format's bytes, and read back as the matrix", {
  out <- file.path(dir, "w")
  bytes <- function(path) readBin(path, "raw", file.size(path))
  floats <- function(values, size) writeBin(as.double(values), raw(), size = size, endian = "little")
  id_lines <- paste(ids$fid, ids$iid, sep = "\t")
  counts <- matrix(1000 - seq_len(N * N), N, N)
  counts <- counts + t(counts)
  tesqa_write_grm(out, labelled, counts = counts)
  expect_identical(bytes(paste0(out, ".grm.bin")), floats(triangle, 4L))
  expect_identical(bytes(paste0(out, ".grm.N.bin")),
                   floats(unlist(lapply(seq_len(N), function(i) counts[i, seq_len(i)])), 4L))
  expect_identical(readLines(paste0(out, ".grm.id")), id_lines)
  back <- tesqa_read_grm(out, counts = TRUE)
  expect_identical(attr(back, "N"), with_ids(counts))
  attr(back, "N") <- NULL
  expect_identical(back, labelled)
  # One number of loci for every pair, as tesqa-matrix writes it.
  tesqa_write_grm(out, labelled, counts = 41)
  expect_identical(bytes(paste0(out, ".grm.N.bin")), floats(rep(41, N * (N + 1) / 2), 4L))

  for (format in c("bin", "bin4", "text")) {
    tesqa_write_rel(out, labelled, format = format)
    file <- paste0(out, c(bin = ".rel.bin", bin4 = ".rel.bin4", text = ".rel")[[format]])
    expect_identical(readLines(paste0(out, ".rel.id")), c("#FID\tIID", id_lines))
    if (format != "text") expect_identical(bytes(file), floats(t(K), if (format == "bin") 8L else 4L))
    expect_identical(tesqa_read_rel(file), labelled)
  }
  expect_identical(readLines(paste0(out, ".rel")),
                   vapply(seq_len(N), function(i) paste(K[i, seq_len(i)], collapse = "\t"), ""))

  # Text: every double in its shortest form that reads back, NaN and the
  # infinities as R prints them; IDs beside it, or none.
  set.seed(11)
  values <- matrix(runif(N * N) * 10^sample(-300:300, N * N, replace = TRUE), N, N)
  values[2, 3] <- NaN
  values[4, 1] <- -Inf
  tesqa_write_matrix_text(file.path(dir, "v.txt"), values)
  expect_false(file.exists(file.path(dir, "v.txt.id")))
  expect_bits(tesqa_read_matrix_text(file.path(dir, "v.txt")), values)
  expect_identical(as.numeric(strsplit(readLines(file.path(dir, "v.txt"))[4], " ")[[1]]), values[4, ])
  tesqa_write_matrix_text(file.path(dir, "l.txt"), labelled)
  expect_identical(readLines(file.path(dir, "l.txt.id")), id_lines)
  expect_identical(tesqa_read_matrix_text(file.path(dir, "l.txt")), labelled)
  # A rectangular matrix: its rows' and columns' IDs apart.
  R <- matrix(seq_len(6) / 8, 2, 3, dimnames = list(c("r1", "r2"), c("c1", "c2", "c3")))
  tesqa_write_matrix_text(file.path(dir, "r.txt"), R)
  expect_identical(readLines(file.path(dir, "r.txt.col.id")), colnames(R))
  expect_identical(tesqa_read_matrix_text(file.path(dir, "r.txt")), R)
})

test_that("a writer refuses what its format's readers could not read, and publishes all files or none", {
  here <- file.path(dir, "refused")
  dir.create(here)
  out <- file.path(here, "bad")
  square <- diag(2)
  cases <- list(
    list(quote(tesqa_write_grm(out, square)), "GCTA's GRM needs the individuals' IDs"),
    list(quote(tesqa_write_grm(out, square, ids = c("a b", "c"))),
         "row ID 1 'a b' holds a space, which the formats' readers take for a separator"),
    list(quote(tesqa_write_rel(out, square, ids = c("a", "a"))), "row ID 2 'a' is given twice"),
    list(quote(tesqa_write_grm(out, matrix(0, 2, 3), ids = c("a", "b"))), "K must be square, not 2 x 3"),
    list(quote(tesqa_write_grm(out, square, ids = c("a", "b"), counts = 1:3)), "counts must be a number"),
    list(quote(tesqa_write_matrix_text(file.path(here, "t.txt"), matrix(0, 2, 3, dimnames = list(c("a", "b"), NULL)))),
         "both row and column names"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # The .grm.N.bin cannot be written: the .grm.bin that was there stays.
  writeLines("old", paste0(out, ".grm.bin"))
  dir.create(paste0(out, ".grm.N.bin"))
  expect_error(tesqa_write_grm(out, labelled), "bad.grm.N.bin: is a folder, not a file", fixed = TRUE)
  expect_identical(readLines(paste0(out, ".grm.bin")), "old")
  expect_false(file.exists(paste0(out, ".grm.id")))
  expect_setequal(list.files(here, all.files = TRUE, no.. = TRUE), c("bad.grm.bin", "bad.grm.N.bin"))
})

test_that("the writers' files are tesqa-matrix's, byte for byte, for the same kernel matrix", {
  program <- Sys.getenv("TESQA_MATRIX_PROGRAM")
  skip_if(!nzchar(program), "TESQA_MATRIX_PROGRAM names no tesqa-matrix")
  sample <- sample_prefix()
  K <- tesqa_kernel_matrix_bed(sample, 2.5, "hamming")
  attr(K, "fid") <- read.table(paste0(sample, ".fam"), colClasses = "character")$V1
  formats <- list(
    list(name = "grm", write = function(out) tesqa_write_grm(out, K, counts = 300),
         files = c(".grm.bin", ".grm.N.bin", ".grm.id")),
    list(name = "rel-bin", write = function(out) tesqa_write_rel(out, K), files = c(".rel.bin", ".rel.id")),
    list(name = "rel", write = function(out) tesqa_write_rel(out, K, format = "text"), files = c(".rel", ".rel.id")),
    list(name = "text", write = function(out) tesqa_write_matrix_text(out, K), files = c("", ".id")))
  for (f in formats) {
    theirs <- file.path(dir, paste0("program-", f$name))
    ours <- file.path(dir, paste0("package-", f$name))
    expect_identical(system2(program, c("--bfile", sample, "--kernel", "snphamming", "--beta", "2.5", "--out",
                                        theirs, "--format", f$name, "--quiet"), stdout = FALSE), 0L)
    f$write(ours)
    for (suffix in f$files)
      expect_identical(readBin(paste0(ours, suffix), "raw", 1e6), readBin(paste0(theirs, suffix), "raw", 1e6),
                       info = paste(f$name, suffix))
  }
})

unlink(dir, recursive = TRUE)
