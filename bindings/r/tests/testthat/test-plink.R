prefix <- sample_prefix()

test_that("tesqa_read_plink decodes the .bed as snpStats and plink1.9 do", {
  G <- tesqa_read_plink(prefix)
  fam <- read.table(paste0(prefix, ".fam"), colClasses = "character")
  bim <- read.table(paste0(prefix, ".bim"), colClasses = "character")
  expect_identical(dimnames(G), list(fam$V2, bim$V2))
  expect_true(is.integer(G) && anyNA(G))
  expect_identical(unname(tesqa_read_plink(prefix, missing_code = 7L) == 7L), unname(is.na(G)))
  if (requireNamespace("snpStats", quietly = TRUE)) {
    S <- snpStats::read.plink(prefix)$genotypes
    counts <- 2L - (methods::as(S, "numeric"))
    expect_identical(unname(G + 0), unname(counts))
  }
  plink <- Sys.getenv("TESQA_PLINK", Sys.which("plink1.9"))
  if (nzchar(plink)) {
    out <- file.path(tempfile("plink"), "d")
    dir.create(dirname(out))
    on.exit(unlink(dirname(out), recursive = TRUE))
    expect_identical(system2(plink, c("--silent", "--bfile", prefix, "--keep-allele-order", "--recode", "A",
                                      "--out", out)), 0L)
    raw <- read.table(paste0(out, ".raw"), header = TRUE)
    expect_identical(unname(G), unname(as.matrix(raw[, -(1:6)])))
  }
})

test_that("the kernel from the .bed is the kernel of its codes, for any choice of individuals", {
  G <- tesqa_read_plink(prefix)
  N <- nrow(G)
  iids <- rownames(G)
  choices <- list(NULL, c(5, 3, 3, 40), iids[c(40, 1, 7)], seq_len(N) %% 3 == 0, integer(0))
  for (kernel in kernels) for (keep in choices) {
    rows <- if (is.null(keep)) seq_len(N) else if (is.character(keep)) match(keep, iids)
            else if (is.logical(keep)) which(keep) else keep
    # keep is a set for the modes that impute (the library's rule); its
    # order and repeats are the rows and columns.
    kept <- sort(unique(rows))
    expect_bits(tesqa_kernel_matrix_bed(prefix, 2.5, kernel, keep = keep, threads = 2),
                tesqa_kernel_matrix(G[kept, , drop = FALSE], 2.5, kernel)[match(rows, kept), match(rows, kept),
                                                                             drop = FALSE])
    if (length(rows))
      expect_identical(dimnames(tesqa_kernel_matrix_bed(prefix, 2.5, kernel, keep = keep)),
                       list(iids[rows], iids[rows]))
  }
  # The missing code is a state of its own; another code is another kernel.
  M <- G
  M[is.na(M)] <- 1L
  expect_bits(tesqa_kernel_matrix_bed(prefix, 1, "hypercube", missing = "code", missing_code = 1L),
              tesqa_kernel_matrix(M, 1, "hypercube", missing = "code"))
})

test_that("loci chosen by extract are those of the fileset PLINK makes with --keep and --extract", {
  G <- tesqa_read_plink(prefix)
  snps <- colnames(G)[c(250, 3, 17:90)]
  in_order <- sort(match(snps, colnames(G)))
  for (kernel in kernels) {
    expected <- tesqa_kernel_matrix(G[, in_order], 1.4, kernel)
    expect_bits(tesqa_kernel_matrix_bed(prefix, 1.4, kernel, extract = snps), expected)
    expect_bits(tesqa_kernel_matrix_bed(prefix, 1.4, kernel, extract = seq_len(ncol(G)) %in% in_order), expected)
    expect_bits(tesqa_kernel_matrix_bed(prefix, 1.4, kernel, extract = in_order, keep = 5:12),
                tesqa_kernel_matrix(G[5:12, in_order], 1.4, kernel))
  }
  expect_warning(K <- tesqa_kernel_matrix_bed(prefix, 1.4, extract = c(snps, "nowhere")),
                 "1 of the IDs are not in .*sample.bim and are left out \\(first: \"nowhere\"\\)")
  expect_bits(K, tesqa_kernel_matrix(G[, in_order], 1.4))
  expect_error(tesqa_kernel_matrix_bed(prefix, 1, extract = 301), "extract: indices must be whole numbers from 1 to 300")
  plink <- Sys.getenv("TESQA_PLINK", Sys.which("plink1.9"))
  skip_if(!nzchar(plink), "no plink1.9")
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fam <- read.table(paste0(prefix, ".fam"), colClasses = "character")
  writeLines(paste(fam$V1[c(3, 8:30)], fam$V2[c(3, 8:30)]), file.path(dir, "keep.txt"))
  writeLines(snps, file.path(dir, "extract.txt"))
  out <- file.path(dir, "subset")
  expect_identical(system2(plink, c("--silent", "--bfile", prefix, "--keep-allele-order", "--keep",
                                    file.path(dir, "keep.txt"), "--extract", file.path(dir, "extract.txt"),
                                    "--make-bed", "--out", out), stdout = FALSE, stderr = FALSE), 0L)
  for (kernel in kernels)
    expect_bits(tesqa_kernel_matrix_bed(prefix, 1.4, kernel, keep = c(3, 8:30), extract = snps),
                tesqa_kernel_matrix_bed(out, 1.4, kernel))
})

test_that("broken filesets are refused with file, line and column", {
  dir <- tempfile("fileset")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- function(name = "f", fam = readLines(paste0(prefix, ".fam")), bim = readLines(paste0(prefix, ".bim")),
                    bed = readBin(paste0(prefix, ".bed"), "raw", 1e6)) {
    dir.create(file.path(dir, name))
    p <- file.path(dir, name, "f")
    writeLines(fam, paste0(p, ".fam"))
    writeLines(bim, paste0(p, ".bim"))
    writeBin(bed, paste0(p, ".bed"))
    p
  }
  fam <- readLines(paste0(prefix, ".fam"))
  bim <- readLines(paste0(prefix, ".bim"))
  bed <- readBin(paste0(prefix, ".bed"), "raw", 1e6)
  short_fam <- fam
  short_fam[3] <- "F3 A03 0 0 1"
  individual_major <- bed
  individual_major[3] <- as.raw(0)
  # The library's messages, as tesqa-matrix gives them.  (A .bim position
  # is not read, as PLINK reads it: see test-rules.R.)
  cases <- list(
    list(files("fam", fam = short_fam), "f.fam: line 3: 5 fields, expected at least 6"),
    list(files("count", bim = bim[-1]), "40 individuals \\(.*f.fam\\) and 299 loci \\(.*f.bim\\) need 2993"),
    list(files("size", bed = bed[-length(bed)]), "f.bed: 3002 bytes, but 40 individuals"),
    list(files("magic", bed = c(as.raw(1:3), bed[-(1:3)])),
         "f.bed: not a PLINK 1 SNP-major .bed file \\(starts with 01 02 03, expected 6c 1b 01\\)"),
    list(files("major", bed = individual_major), "starts with 6c 1b 00, expected 6c 1b 01"),
    list(file.path(dir, "nothing"), "nothing.fam: cannot open \\(No such file or directory\\)"))
  for (case in cases) {
    expect_error(tesqa_read_plink(case[[1]]), case[[2]])
    expect_error(tesqa_kernel_matrix_bed(case[[1]], 1), case[[2]])
  }
  p <- files("good")
  expect_error(tesqa_kernel_matrix_bed(p, 1, keep = "nobody"), "IID \"nobody\" is not in .*f.fam")
  expect_error(tesqa_kernel_matrix_bed(p, 1, keep = 41), "from 1 to 40")
  expect_error(tesqa_kernel_matrix_bed(p, 1, keep = c(TRUE, FALSE)), "one TRUE or FALSE per individual")
  expect_error(tesqa_kernel_matrix_bed(p, 1, missing_code = 0.5), "missing_code must be a single whole number")
  expect_error(tesqa_kernel_matrix_bed(p, 1, rows = "nobody"), "rows: IID \"nobody\" is not in .*f.fam")
  # An IID of two families is ambiguous as a name (the same FID and IID
  # twice is a .fam the library refuses: test-rules.R).
  twice <- fam
  twice[2] <- sub("^A A02", "Z A01", twice[2])
  p <- files("twice", fam = twice)
  expect_error(tesqa_kernel_matrix_bed(p, 1, keep = "A01"), "more than once")
  expect_identical(dimnames(tesqa_kernel_matrix_bed(p, 1, keep = 1:2)), list(c("A01", "A01"), c("A01", "A01")))
})
