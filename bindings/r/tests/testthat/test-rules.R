# Edge inputs where the library's rule decides, as it does for tesqa-matrix
# and the Python package: each case a small fixture, the call a user makes,
# and what the library answers (an error naming the file, or what is read).
dir <- tempfile("rules")
dir.create(dir)
prefix <- sample_prefix()
fam <- readLines(paste0(prefix, ".fam"))
bim <- readLines(paste0(prefix, ".bim"))
bed <- readBin(paste0(prefix, ".bed"), "raw", 1e6)

# A copy of the sample with its .fam or .bim changed, in a folder of its own.
fileset <- function(name, fam_lines = fam, bim_lines = bim) {
  p <- file.path(dir, name)
  dir.create(p)
  p <- file.path(p, "f")
  writeLines(fam_lines, paste0(p, ".fam"))
  writeLines(bim_lines, paste0(p, ".bim"))
  writeBin(bed, paste0(p, ".bed"))
  p
}
text <- function(name, lines) {
  p <- file.path(dir, name)
  if (is.raw(lines)) writeBin(lines, p) else writeLines(lines, p)
  p
}
grm <- function(name, id_bytes) {
  p <- file.path(dir, name)
  writeBin(id_bytes, paste0(p, ".grm.id"))
  con <- file(paste0(p, ".grm.bin"), "wb")
  writeBin(c(1, 0.5, 1), con, size = 4, endian = "little")
  close(con)
  p
}
field <- function(lines, k, f, value) {
  parts <- strsplit(lines[k], "[ \t]+")[[1]]
  parts[f] <- value
  replace(lines, k, paste(parts, collapse = " "))
}

G <- tesqa_read_plink(prefix)
K <- tesqa_kernel_matrix_bed(prefix, 2)
cases <- list(
  # The same FID and IID twice: one individual or two cannot be told.
  list("a .fam with an individual twice", quote(tesqa_read_plink(fileset("twice", fam_lines = c(fam, fam[1])))),
       error = "f.fam: line 41: duplicate ID 'A A01' (also line 1)"),
  list("the same .fam for a kernel", quote(tesqa_kernel_matrix_bed(fileset("twice_k", fam_lines = c(fam[1], fam)), 1)),
       error = "f.fam: line 2: duplicate ID 'A A01' (also line 1)"),
  # Columns past the sixth are PLINK's and ignored; positions are not read.
  list("a .fam with a seventh column", quote(tesqa_read_plink(fileset("seventh", fam_lines = paste(fam, "x")))),
       value = G),
  list("a .bim position 1.5", quote(tesqa_kernel_matrix_bed(fileset("position", bim_lines = field(bim, 3, 4, "1.5")), 2)),
       value = K),
  list("a GRM's IDs twice", quote(tesqa_read_grm(grm("twice", charToRaw("F\tI0\nF\tI0\n")))),
       error = c("twice.grm.id: ID 2 'F", "I0' is given twice")),
  list("a NUL byte in a GRM's ID", quote(tesqa_read_grm(grm("nul", c(charToRaw("F\tI"), as.raw(0), charToRaw("0\nF\tI1\n"))))),
       error = "nul.grm.id: line 1, column 4: NUL byte"),
  # The one decimal syntax of every text format.
  list("hexadecimal in a text matrix", quote(tesqa_read_matrix_text(text("hex.txt", c("1 0x10", "0 1")))),
       error = "hex.txt: line 1, column 3: '0x10' is not a number"),
  list("a number beyond a double", quote(tesqa_read_matrix_text(text("big.txt", c("1 1e400", "0 1")))),
       error = "big.txt: line 1, column 3: '1e400' is not a number"),
  list("an empty text matrix", quote(tesqa_read_matrix_text(text("empty.txt", raw(0)))),
       error = "empty.txt: no rows (an empty matrix)"),
  list("NaN, Inf and a line end of CRLF", quote(tesqa_read_matrix_text(text("crlf.txt", charToRaw("1 NaN\r\n-Inf 2.5e-3\r\n")))),
       value = matrix(c(1, -Inf, NaN, 0.0025), 2, 2)))

test_that("edge inputs get the library's answer", {
  for (case in cases) {
    if (!is.null(case$error)) {
      # Every part of the library's message.
      message <- tryCatch({
        eval(case[[2]])
        "no error"
      }, error = conditionMessage)
      for (part in case$error) expect_true(grepl(part, message, fixed = TRUE), info = paste(case[[1]], ":", message))
    } else {
      value <- eval(case[[2]])
      expect_bits(value, case$value)
      expect_identical(dimnames(value), dimnames(case$value), info = case[[1]])
    }
  }
})

test_that("kernel names are the library's, in any case, with the package's default", {
  G <- matrix(c(0L, 1L, 2L, 1L, 2L, 0L), 2, 3)
  for (name in c("grid", "SNPGRID", "snpGrid"))
    expect_bits(tesqa_kernel_matrix(G, 1, name), tesqa_kernel_matrix(G, 1))
  for (name in c("Hamming", "snphamming"))
    expect_bits(tesqa_kernel_matrix(G, 1, name), tesqa_kernel_matrix(G, 1, "hamming"))
  expect_bits(tesqa_kernel_matrix(G, 1, "HYPERCUBE"), pairs(G, G, 1, "hypercube"))
  for (name in list("gaussian", "grid ", "", c("grid", "hamming"), 1L))
    expect_error(tesqa_kernel_matrix(G, 1, name), "unknown kernel")
})

unlink(dir, recursive = TRUE)
