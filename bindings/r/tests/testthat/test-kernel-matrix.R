set.seed(20261221)
# n not a multiple of any word width; one and two individuals as the edges;
# codes outside 0..2 reach the routines as they are.
odd <- matrix(sample(c(0:2, -1L, 3L, 7L), 9 * 40, replace = TRUE), 9, 40)
sets <- list(random_codes(23, 1003, 0), random_codes(2, 77, 0), random_codes(1, 5, 0), odd)

# Betas far outside the useful range warn; the values are what is tested here.
quietly <- function(...) suppressWarnings(tesqa_kernel_matrix(...))

test_that("every entry is the kernel's value for its pair, whatever the thread count", {
  for (G in sets) for (kernel in kernels) for (beta in betas) {
    expected <- pairs(G, G, beta, kernel)
    for (threads in list(NULL, 1, 3L))
      expect_values(quietly(G, beta, kernel, threads = threads), expected)
    expect_bits(quietly(G, beta, kernel), pairs(G, G, beta, kernel, tesqa_kernel))
  }
})

test_that("a second set, or chosen rows and columns, give the train x test kernel", {
  G <- sets[[1]]
  rownames(G) <- sprintf("id%02d", seq_len(nrow(G)))
  train <- G[1:17, ]
  test <- G[18:23, ]
  for (kernel in kernels) {
    expect_values(unname(tesqa_kernel_matrix(train, 1.7, kernel, other = test)), pairs(train, test, 1.7, kernel))
    K <- pairs(G, G, 1.7, kernel)
    dimnames(K) <- list(rownames(G), rownames(G))
    choices <- list(list(1:17, 18:23), list(c(5, 3, 3, 20), 2:4), list(rownames(G)[c(9, 1)], NULL),
                    list(NULL, seq_len(23) %% 4 == 0), list(integer(0), 1:3), list(c(4, 8), c(4, 8)))
    for (choice in choices) {
      at <- function(x) if (is.null(x)) seq_len(nrow(G)) else if (is.character(x)) match(x, rownames(G))
                        else if (is.logical(x)) which(x) else x
      expect_bits(tesqa_kernel_matrix(G, 1.7, kernel, rows = choice[[1]], cols = choice[[2]]),
                  K[at(choice[[1]]), at(choice[[2]]), drop = FALSE])
    }
    expect_bits(tesqa_kernel_matrix(train, 1.7, kernel, other = test, rows = 2:3, cols = c(6, 1)),
                K[2:3, 17 + c(6, 1)])
  }
  expect_bits(tesqa_kernel_matrix(train, 1.7, other = train[0, , drop = FALSE]), matrix(0, 17, 0))
})

test_that("conversions are lossless, labels follow the rows, names are aliases", {
  G <- sets[[1]][1:9, 1:101]
  expected <- tesqa_kernel_matrix(G, 1.3, "hamming")
  expect_bits(tesqa_kernel_matrix(G + 0, 1.3, "Hamming"), expected)
  expect_bits(tesqa_kernel_matrix(G, 1.3, "snphamming"), expected)
  expect_bits(tesqa_kernel_matrix(G, 1.3, "snpgrid"), tesqa_kernel_matrix(G, 1.3))
  expect_bits(tesqa_kernel_matrix(G > 0, 1.3, "hypercube"), pairs(G > 0, G > 0, 1.3, "hypercube"))
  rownames(G) <- paste0("id", 1:9)
  other <- G[3:5, ]
  rownames(other) <- paste0("new", 1:3)
  expect_identical(dimnames(tesqa_kernel_matrix(G, 1.3)), list(rownames(G), rownames(G)))
  expect_identical(dimnames(tesqa_kernel_matrix(G, 1.3, other = other)),
                   list(rownames(G), rownames(other)))
  expect_identical(tesqa_kernel(G[1, ] + 0, as.numeric(G[2, ]), 2L, "SNPGRID"),
                   tesqa_kernel(G[1, ], G[2, ], 2, "grid"))
})

test_that("a SnpMatrix gives the kernel of the first-allele counts, alone or with a matrix", {
  skip_if_not_installed("snpStats")
  S <- snpStats::read.plink(sample_prefix())$genotypes
  G <- tesqa_read_plink(sample_prefix())
  run <- function(...) suppressWarnings(tesqa_kernel_matrix(..., beta = 2.5))
  for (kernel in kernels) for (missing in c("impute", "code")) {
    expected <- run(G, kernel = kernel, other = G[1:4, ], missing = missing)
    expect_bits(run(S, kernel = kernel, other = S[1:4, ], missing = missing), expected)
    expect_bits(run(S, kernel = kernel, other = G[1:4, ], missing = missing), expected)
    expect_bits(run(S, kernel = kernel, cols = 1:4, missing = missing),
                run(G, kernel = kernel, cols = 1:4, missing = missing))
  }
  expect_identical(dimnames(tesqa_kernel_matrix(S, 1)), list(rownames(S), rownames(S)))
})

test_that("the package's values are those of the library built by CMake, called as a host does", {
  library <- Sys.getenv("TESQA_LIBRARY")
  skip_if(!nzchar(library), "TESQA_LIBRARY names no libTesqa")
  dll <- dyn.load(library, local = TRUE, now = TRUE)
  on.exit(dyn.unload(library))
  routine <- c(grid = "snpgrid_", hypercube = "hypercube_", hamming = "snphamming_")
  value <- function(x, y, beta, kernel)
    .C(getNativeSymbolInfo(routine[[kernel]], dll), n = length(x), x = as.integer(x),
       y = as.integer(y), beta = as.double(beta), value = double(1), NAOK = TRUE)$value
  for (G in sets[c(1, 4)]) for (kernel in kernels) for (beta in betas) {
    expect_bits(quietly(G, beta, kernel), pairs(G, G, beta, kernel, value))
    expect_bits(tesqa_kernel(G[4, ], G[7, ], beta, kernel), value(G[4, ], G[7, ], beta, kernel))
  }
  B <- tesqa_read_plink(sample_prefix(), missing_code = -9L)
  expect_bits(tesqa_kernel_matrix_bed(sample_prefix(), 3, "hamming", missing = "code"),
              pairs(B, B, 3, "hamming", value))
})

test_that("a long vector (N x n >= 2^31 genotypes) goes through", {
  skip_on_cran()
  skip_if_not_installed("snpStats")
  skip_if(!file.exists("/proc/meminfo"), "no /proc/meminfo")
  available <- as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^MemAvailable:", readLines("/proc/meminfo"),
                                                          value = TRUE))) * 1024
  skip_if(available < 8e9, "less than 8 GB of memory available")
  # A SnpMatrix reaches the engine as .bed bytes, a quarter of a byte a
  # genotype, so 2^31 of them take 2 GiB as raw and half a GiB packed.
  # Column-major: the first row is AA (2) throughout, the second BB (0)
  # and AB (1) in turn.
  n <- 2^30
  S <- rep_len(as.raw(c(1L, 3L, 1L, 2L)), 2 * n)
  dim(S) <- c(2L, n)
  class(S) <- structure("SnpMatrix", package = "snpStats")
  expect_true(length(S) >= 2^31)
  K <- tesqa_kernel_matrix(S, c(10, 12), "hypercube", missing = "code")
  rm(S)
  for (k in 1:2) {
    beta <- c(10, 12)[k]
    b <- exp(-(2 * beta))
    expect_bits(K[[k]], matrix(c(1, rep(exp(log((1 - b) / (1 + b)) * n), 2), 1), 2))
  }
})
