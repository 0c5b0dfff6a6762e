set.seed(20261222)
G <- random_codes(31, 211, missing = 0.2)
G[, 5] <- NA                     # no call at all: counts for nothing
G[, 6] <- rep_len(c(0L, 2L, NA), nrow(G))  # a tie between 0 and 2 goes to 0
rownames(G) <- sprintf("s%02d", seq_len(nrow(G)))
coded <- G
coded[is.na(coded)] <- -9L

test_that("missing calls are imputed by their locus's most frequent call, however they are marked", {
  full <- impute(G)
  mixed <- G
  mixed[1:10, ][is.na(mixed[1:10, ])] <- -9L
  double <- G + 0
  double[is.na(double)] <- NaN
  for (kernel in kernels) {
    expected <- pairs(full, full, 0.8, kernel)
    dimnames(expected) <- list(rownames(G), rownames(G))
    for (x in list(G, coded, mixed, double))
      expect_bits(tesqa_kernel_matrix(x, 0.8, kernel), expected)
    # With another set the modes are those of both; chosen rows are
    # imputed with the modes of all.
    test <- G[1:6, ]
    test[, 1:50] <- NA
    test[, 51:60] <- 2L
    both <- rbind(G, test)
    expected <- pairs(impute(G, both), impute(test, both), 0.8, kernel)
    expect_bits(unname(tesqa_kernel_matrix(G, 0.8, kernel, other = test)), expected)
    odd <- replace(test, 1, 7L)          # no two-bit form: the integer path
    expect_bits(unname(tesqa_kernel_matrix(G, 0.8, kernel, other = odd))[, -1],
                pairs(impute(G, rbind(G, odd)), impute(odd, rbind(G, odd)), 0.8, kernel)[, -1])
    expect_bits(unname(tesqa_kernel_matrix(G, 0.8, kernel, rows = 3:1, cols = c(9, 9))),
                pairs(full[3:1, ], full[c(9, 9), ], 0.8, kernel))
  }
})

test_that("missing = \"code\" passes the code to the routines; the grid warns once with the share", {
  for (kernel in kernels) {
    expected <- pairs(coded, coded, 0.8, kernel)
    dimnames(expected) <- list(rownames(G), rownames(G))
    run <- function(x, code = -9L) tesqa_kernel_matrix(x, c(0.8, 0.8), kernel, missing = "code",
                                                       missing_code = code)
    share <- sprintf("%.3g%% of the calls are missing", 100 * mean(is.na(G)))
    if (kernel == "grid") {
      expect_warning(K <- run(G), share, fixed = TRUE)
      expect_warning(run(coded), "need not be positive semidefinite")
      expect_no_warning(run(impute(G)))
    } else {
      expect_no_warning(K <- run(G))
    }
    expect_bits(K[[1]], expected)
    expect_bits(K[[2]], expected)
    recoded <- coded
    recoded[recoded == -9L] <- 5L
    expect_bits(suppressWarnings(run(G, 5L))[[1]], pairs(recoded, recoded, 0.8, kernel))
  }
})

test_that("a fileset's missing calls are imputed among the kept individuals", {
  prefix <- sample_prefix()
  B <- tesqa_read_plink(prefix)
  expect_true(anyNA(B))
  keep <- c(2, 9, 11:30)
  for (kernel in kernels) {
    full <- impute(B[keep, ])
    expect_bits(unname(tesqa_kernel_matrix_bed(prefix, 1.1, kernel, keep = keep)),
                pairs(full, full, 1.1, kernel))
    expect_bits(unname(tesqa_kernel_matrix_bed(prefix, 1.1, kernel, keep = keep, rows = 40, cols = 2:3)),
                pairs(impute(B[40, , drop = FALSE], B[keep, ]), impute(B[2:3, ], B[keep, ]), 1.1, kernel))
    expect_bits(tesqa_kernel_matrix_bed(prefix, 1.1, kernel), tesqa_kernel_matrix(B, 1.1, kernel))
  }
})

test_that("imputed kernels of a real panel with missing calls are positive semidefinite", {
  skip_on_cran()
  skip_if_not_installed("snpStats")
  P <- for_exercise()
  expect_gt(mean(is.na(P)), 0)
  for (kernel in kernels) {
    K <- tesqa_kernel_matrix(P, log(ncol(P)), kernel)
    e <- eigen(K, symmetric = TRUE, only.values = TRUE)$values
    expect_gte(min(e), -1e-12 * max(e))
  }
})

test_that("tesqa-matrix imputes a fileset as the package does, among the kept individuals", {
  program <- Sys.getenv("TESQA_MATRIX_PROGRAM")
  skip_if(!nzchar(program), "TESQA_MATRIX_PROGRAM names no tesqa-matrix")
  help <- paste(suppressWarnings(system2(program, "--help", stdout = TRUE, stderr = TRUE)), collapse = "\n")
  skip_if(!grepl("--missing impute", help, fixed = TRUE), "tesqa-matrix does not impute")
  dir <- tempfile("impute")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  prefix <- sample_prefix()
  fam <- read.table(paste0(prefix, ".fam"), colClasses = "character")
  keep <- c(2, 9, 11:30)
  writeLines(paste(fam$V1[keep], fam$V2[keep]), file.path(dir, "keep.txt"))
  for (kernel in c("snpgrid", "hypercube")) {
    out <- file.path(dir, paste0(kernel, ".bin"))
    expect_identical(system2(program, c("--bfile", prefix, "--kernel", kernel, "--beta", "1.1", "--keep",
                                        file.path(dir, "keep.txt"), "--out", out, "--quiet"),
                             stdout = FALSE, stderr = FALSE), 0L)
    theirs <- matrix(readBin(out, "double", length(keep)^2, endian = "little"), length(keep), byrow = TRUE)
    expect_bits(theirs, unname(tesqa_kernel_matrix_bed(prefix, 1.1, sub("snp", "", kernel), keep = keep)))
  }
})
