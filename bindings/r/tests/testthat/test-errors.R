test_that("wrong arguments are refused with a message that says what is wrong", {
  G <- matrix(c(0L, 1L, 2L, -9L), 3, 8, dimnames = list(c("a", "b", "a"), NULL))
  Gf <- G + 0
  Gf[2, 5] <- 1.5
  Gna <- G
  Gna[3, 4] <- NA
  Ginf <- G + 0
  Ginf[1, 2] <- Inf
  S <- structure(as.raw(G + 10), dim = dim(G), class = structure("SnpMatrix", package = "snpStats"))
  counts <- tesqa_kernel_counts(G, "grid")
  cases <- list(
    list(quote(tesqa_kernel_matrix(G[1, ], 1)), "G must be a matrix"),
    list(quote(tesqa_kernel_matrix(as.data.frame(G), 1)), "use as.matrix(G)"),
    list(quote(tesqa_kernel_matrix(Gf, 1)), "G is not a whole number at [2, 5]"),
    list(quote(tesqa_kernel_matrix(Ginf, 1)), "G is not finite at [1, 2]"),
    list(quote(tesqa_kernel_matrix(G * 1e10 + 1, 1)), "G is outside R's integer range at [2, 1]"),
    list(quote(tesqa_kernel_matrix(matrix("1", 2, 2), 1)), "integer genotype codes, not character"),
    list(quote(tesqa_kernel_matrix(G + 0i, 1)), "integer genotype codes, not complex"),
    list(quote(tesqa_kernel_matrix(matrix(as.raw(1), 2, 2), 1)), "snpStats SnpMatrix"),
    list(quote(tesqa_kernel_matrix(S, 1)), "uncertain genotype"),
    list(quote(tesqa_kernel_matrix(S, 1, other = G)), "uncertain genotype"),
    list(quote(tesqa_kernel_matrix(G, 1, other = G[, -1])), "G has 8, other 7"),
    list(quote(tesqa_kernel_matrix(G, "1")), "beta must be a number or a vector of numbers"),
    list(quote(tesqa_kernel_matrix(G, numeric(0))), "beta must be a number or a vector of numbers"),
    list(quote(tesqa_kernel_matrix(G, NULL)), "beta must be a number or a vector of numbers"),
    list(quote(tesqa_kernel_matrix(G, 1, "gaussian")), "unknown kernel \"gaussian\""),
    list(quote(tesqa_kernel_matrix(G, 1, NA_character_)), "unknown kernel"),
    list(quote(tesqa_kernel_matrix(G, 1, threads = 0)), "threads must be NULL"),
    list(quote(tesqa_kernel_matrix(G, 1, threads = 1.5)), "threads must be NULL"),
    list(quote(tesqa_kernel_matrix(G, 1, threads = 2e9)), "whole number from 1 to 4096"),
    list(quote(tesqa_kernel_matrix(G, 1, missing = "drop")), "missing must be \"impute\""),
    list(quote(tesqa_kernel_matrix(G, 1, missing_code = NA)), "missing_code must be a single whole number"),
    list(quote(tesqa_kernel_matrix(G, 1, rows = 4)), "rows: indices must be whole numbers from 1 to 3"),
    list(quote(tesqa_kernel_matrix(G, 1, cols = c(TRUE, NA, TRUE))), "cols: a logical cols needs"),
    list(quote(tesqa_kernel_matrix(G, 1, rows = "a")), "IID \"a\" appears more than once in G"),
    list(quote(tesqa_kernel_matrix(G, 1, rows = "z")), "rows: IID \"z\" is not in G"),
    list(quote(tesqa_kernel_matrix(unname(G), 1, rows = "z")), "names need labelled individuals"),
    list(quote(tesqa_kernel_matrix(G, 1, rows = list(1))), "rows must be NULL, IIDs"),
    list(quote(tesqa_kernel_values(counts, 1, "hamming")), "integer matrix of mismatch counts"),
    list(quote(tesqa_kernel_values(counts[, , 1], 1, "grid")), "3 x rows x cols integer array"),
    list(quote(tesqa_kernel_values(-counts, 1, "grid")), "a negative count"),
    list(quote(tesqa_kernel_values(counts + 0.5, 1, "grid")), "counts must be whole numbers"),
    list(quote(tesqa_summarize(G > 0)), "K must be a numeric matrix"),
    list(quote(tesqa_summarize(matrix(0, 2, 3), symmetric = TRUE)), "must be square, not 2 x 3"),
    list(quote(tesqa_beta_range(counts, "hamming")), "what tesqa_kernel_counts() returns"),
    list(quote(tesqa_beta_range(counts, median = c(0.5, 0.2))), "0 < low < high < 1"),
    list(quote(tesqa_kernel(G[1, ], G[2, 1:7], 1)), "same length, not 8 and 7"),
    list(quote(tesqa_kernel(G, G, 1)), "x must be a vector"),
    list(quote(tesqa_kernel(G[1, ], G[2, ], 1:2)), "beta must be a single number"),
    list(quote(tesqa_kernel(Gna[3, ], G[2, ], 1)), "x has NA at [4]"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a result that cannot fit is refused before anything is allocated", {
  # No loci, so the genotypes take no memory while the result would: a
  # matrix of 46341 rows or more has 2^31 entries or more.
  huge <- matrix(integer(0), .Machine$integer.max, 0)
  expect_error(tesqa_kernel_matrix(huge, 1), "more than an R vector can hold")
  big <- matrix(integer(0), 3e7, 0)
  expect_error(tesqa_kernel_matrix(big, 1), "a 30000000 x 30000000 kernel matrix needs 7200000.0 GB")
  expect_error(tesqa_kernel_matrix(big, c(1, 2), rows = 1:1e6),
               "2 kernel matrices of 1000000 x 30000000 need 480000.0 GB")
  expect_error(tesqa_kernel_matrix(big, 1, other = big[1:2e5, , drop = FALSE]),
               "a 30000000 x 200000 kernel matrix needs")
  memory <- 1e12
  if (file.exists("/proc/meminfo"))
    memory <- as.numeric(sub("\\D*(\\d+).*", "\\1", readLines("/proc/meminfo")[1])) * 1024
  side <- ceiling(sqrt(memory / 8)) + 1
  expect_gte(side, 46341)
  expect_error(tesqa_kernel_matrix(matrix(integer(0), side, 0), 1), "more than the .* GB of memory here")
})

test_that("the memory budget is the library's: a limit of the process refuses a result beyond it", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("sh")), "no sh")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(tesqa))",
    "cat(tryCatch(tesqa_kernel_matrix(matrix(integer(0), 20000, 0), 1, threads = 1), error = conditionMessage), '\\n')",
    "cat(dim(tesqa_kernel_matrix(matrix(0:2, 300, 7), 1.5, threads = 1)), '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # 2 GB of address space: the matrix of 3.2 GB does not fit, a small one
  # does.  (OpenBLAS's own threads, started with R, cannot end under such a
  # limit: one is enough.)
  out <- system2("sh", c("-c", shQuote(sprintf("ulimit -v 2000000 && exec '%s' --vanilla '%s'", rscript, script))),
                 stdout = TRUE, stderr = TRUE,
                 env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                         "OPENBLAS_NUM_THREADS=1"))
  expect_match(out[1], "a 20000 x 20000 kernel matrix needs 3.2 GB, more than the 2.0 GB of memory here (ulimit -v",
               fixed = TRUE)
  expect_identical(trimws(out[2]), "300 300")
})
