set.seed(20261221)
# n not a multiple of any word width; one and two individuals as the edges.
sets <- list(random_codes(23, 1003), random_codes(2, 77), random_codes(1, 5))

test_that("every entry is the per-pair routine's value, whatever the thread count", {
  for (G in sets) for (kernel in kernels) for (beta in betas) {
    expected <- pairs(G, G, beta, kernel)
    for (threads in list(NULL, 1, 3L))
      expect_bits(tesqa_kernel_matrix(G, beta, kernel, threads = threads), expected)
  }
})

test_that("a second set gives the train x test kernel", {
  G <- sets[[1]]
  train <- G[1:17, ]
  test <- G[18:23, ]
  for (kernel in kernels)
    expect_bits(tesqa_kernel_matrix(train, 1.7, kernel, other = test),
                pairs(train, test, 1.7, kernel))
  expect_bits(tesqa_kernel_matrix(train, 1.7, other = train[0, , drop = FALSE]),
              matrix(0, 17, 0))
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

test_that("a SnpMatrix gives the kernel of the first-allele counts", {
  skip_if_not_installed("snpStats")
  S <- snpStats::read.plink(sample_prefix())$genotypes
  G <- tesqa_read_plink(sample_prefix())
  for (kernel in kernels)
    expect_bits(tesqa_kernel_matrix(S, 2.5, kernel, other = S[1:4, ]),
                tesqa_kernel_matrix(G, 2.5, kernel, other = G[1:4, ]))
  expect_identical(dimnames(tesqa_kernel_matrix(S, 1)), list(rownames(S), rownames(S)))
})

test_that("the package's values are those of the library built by CMake", {
  library <- Sys.getenv("TESQA_LIBRARY")
  skip_if(!nzchar(library), "TESQA_LIBRARY names no libTesqa")
  dll <- dyn.load(library, local = TRUE, now = TRUE)
  on.exit(dyn.unload(library))
  routine <- c(grid = "snpgrid_", hypercube = "hypercube_", hamming = "snphamming_")
  value <- function(x, y, beta, kernel)
    .C(getNativeSymbolInfo(routine[[kernel]], dll), n = length(x), x = as.integer(x),
       y = as.integer(y), beta = as.double(beta), value = double(1), NAOK = TRUE)$value
  G <- sets[[1]]
  for (kernel in kernels) for (beta in betas) {
    expect_bits(tesqa_kernel_matrix(G, beta, kernel), pairs(G, G, beta, kernel, value))
    expect_bits(tesqa_kernel(G[4, ], G[7, ], beta, kernel), value(G[4, ], G[7, ], beta, kernel))
  }
  B <- tesqa_read_plink(sample_prefix())
  expect_bits(tesqa_kernel_matrix_bed(sample_prefix(), 3, "hamming"), pairs(B, B, 3, "hamming", value))
})
