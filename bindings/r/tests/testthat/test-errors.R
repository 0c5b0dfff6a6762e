test_that("wrong arguments are refused with a message that says what is wrong", {
  G <- matrix(c(0L, 1L, 2L, -9L), 3, 8)
  Gf <- G + 0
  Gf[2, 5] <- 1.5
  Gna <- G
  Gna[3, 4] <- NA
  Ginf <- G + 0
  Ginf[1, 2] <- Inf
  S <- structure(as.raw(G + 10), dim = dim(G), class = structure("SnpMatrix", package = "snpStats"))
  cases <- list(
    list(quote(tesqa_kernel_matrix(G[1, ], 1)), "G must be a matrix"),
    list(quote(tesqa_kernel_matrix(as.data.frame(G), 1)), "use as.matrix(G)"),
    list(quote(tesqa_kernel_matrix(Gf, 1)), "G is not a whole number at [2, 5]"),
    list(quote(tesqa_kernel_matrix(Gna, 1)), "G has NA at [3, 4]"),
    list(quote(tesqa_kernel_matrix(G, 1, other = Gna)), "other has NA at [3, 4]"),
    list(quote(tesqa_kernel_matrix(Ginf, 1)), "G is not finite at [1, 2]"),
    list(quote(tesqa_kernel_matrix(G * 1e10 + 1, 1)), "G is outside R's integer range at [2, 1]"),
    list(quote(tesqa_kernel_matrix(matrix("1", 2, 2), 1)), "integer genotype codes, not character"),
    list(quote(tesqa_kernel_matrix(G + 0i, 1)), "integer genotype codes, not complex"),
    list(quote(tesqa_kernel_matrix(matrix(as.raw(1), 2, 2), 1)), "snpStats SnpMatrix"),
    list(quote(tesqa_kernel_matrix(S, 1)), "uncertain genotype"),
    list(quote(tesqa_kernel_matrix(G, 1, other = G[, -1])), "G has 8, other 7"),
    list(quote(tesqa_kernel_matrix(G, "1")), "beta must be a single number"),
    list(quote(tesqa_kernel_matrix(G, c(1, 2))), "beta must be a single number"),
    list(quote(tesqa_kernel_matrix(G, NULL)), "beta must be a single number"),
    list(quote(tesqa_kernel_matrix(G, 1, "gaussian")), "unknown kernel \"gaussian\""),
    list(quote(tesqa_kernel_matrix(G, 1, NA_character_)), "unknown kernel"),
    list(quote(tesqa_kernel_matrix(G, 1, threads = 0)), "threads must be NULL"),
    list(quote(tesqa_kernel_matrix(G, 1, threads = 1.5)), "threads must be NULL"),
    list(quote(tesqa_kernel(G[1, ], G[2, 1:7], 1)), "same length, not 8 and 7"),
    list(quote(tesqa_kernel(G, G, 1)), "x must be a vector"),
    list(quote(tesqa_kernel(Gna[3, ], G[2, ], 1)), "x has NA at [4]"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a result that cannot fit is refused before anything is allocated", {
  # No loci, so the genotypes take no memory while the result would.
  huge <- matrix(integer(0), .Machine$integer.max, 0)
  expect_error(tesqa_kernel_matrix(huge, 1), "more than an R vector can hold")
  big <- matrix(integer(0), 3e7, 0)
  expect_error(tesqa_kernel_matrix(big, 1), "7200000.0 GB, more than this machine's")
  expect_error(tesqa_kernel_matrix(big, 1, other = big[1:2e5, , drop = FALSE]),
               "a 30000000 x 200000 kernel matrix needs")
})
