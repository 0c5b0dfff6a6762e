# Tests of R/tesqa.R against per-pair calls of libTesqa.
#
#   TESQA_LIBRARY=.../libTesqa.so TESQA_MATRIX_LIBRARY=.../libtesqa_matrix.so \
#     Rscript R/test_tesqa.R
#
# The PLINK test needs plink1.9 (TESQA_PLINK or on PATH) to make a fileset
# and decode it independently (--recode A); without it that test is skipped.

here <- dirname(normalizePath(sub("^--file=", "",
                                  grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(here, "..", "R", "tesqa.R"))

failures <- 0L
fail <- function(...) {
  failures <<- failures + 1L
  cat("FAIL:", sprintf(...), "\n")
}

bits <- function(v) writeBin(as.double(v), raw())

# Same dimensions and the same bit pattern in every entry (NaN payloads and
# the sign of zero included).
check_bits <- function(got, expected, what) {
  if (!identical(dim(got), dim(expected)) || !identical(bits(got), bits(expected)))
    fail("%s: entries differ from the per-pair routine", what)
}

check_error <- function(expr, pattern, what) {
  message <- tryCatch({ expr; NULL }, error = function(e) conditionMessage(e))
  if (is.null(message)) fail("%s: no error", what)
  else if (!grepl(pattern, message, fixed = TRUE))
    fail("%s: error \"%s\" does not mention \"%s\"", what, message, pattern)
}

pairs <- function(G, beta, kernel) {
  N <- nrow(G)
  K <- matrix(0, N, N)
  for (i in seq_len(N)) for (j in seq_len(N)) K[i, j] <- tesqa_kernel(G[i, ], G[j, ], beta, kernel)
  K
}

random_codes <- function(N, n) {
  G <- matrix(sample(0:2, N * n, replace = TRUE), N, n)
  G[runif(N * n) < 0.03] <- -9L
  G
}

kernels <- c("grid", "hypercube", "hamming")
# Ordinary values, then those the kernels define without being useful.
betas <- c(0.37, 1, 4.5, 0, -0.5, 1e-300, 40, Inf, -Inf, NaN, NA)

set.seed(20261221)
# n not a multiple of any word width; N = 1 and 2 as the small edges.
for (G in list(random_codes(23, 1003), random_codes(2, 77), random_codes(1, 5))) {
  for (kernel in kernels) for (beta in betas) {
    expected <- pairs(G, beta, kernel)
    for (threads in list(NULL, 1, 3L))
      check_bits(tesqa_kernel_matrix(G, beta, kernel, threads), expected,
                 sprintf("%s beta=%s N=%d threads=%s", kernel, beta, nrow(G), deparse(threads)))
  }
}

# Lossless conversions give the same bits; row names label the result.
G <- random_codes(9, 101)
expected <- tesqa_kernel_matrix(G, 1.3, "hamming")
check_bits(tesqa_kernel_matrix(G + 0, 1.3, "Hamming"), expected, "double matrix")
check_bits(tesqa_kernel_matrix(G > 0, 1.3, "hypercube"),
           tesqa_kernel_matrix((G > 0) + 0L, 1.3, "hypercube"), "logical matrix")
rownames(G) <- paste0("id", 1:9)
K <- tesqa_kernel_matrix(G, 1.3, "snphamming")
if (!identical(dimnames(K), list(rownames(G), rownames(G)))) fail("row names are not kept")
if (!identical(tesqa_kernel(G[1, ] + 0, as.numeric(G[2, ]), 2L, "SNPGRID"),
               tesqa_kernel(G[1, ], G[2, ], 2, "grid"))) fail("converted pair")
if (!identical(dim(tesqa_kernel_matrix(G[0, , drop = FALSE], 1)), c(0L, 0L)))
  fail("no individuals")

# Wrong inputs.
Gf <- G + 0; Gf[2, 5] <- 1.5
Gna <- G; Gna[3, 4] <- NA
Ginf <- G + 0; Ginf[1, 2] <- Inf
cases <- list(
  list(quote(tesqa_kernel_matrix(G[1, ], 1)), "G must be a matrix"),
  list(quote(tesqa_kernel_matrix(as.data.frame(G), 1)), "use as.matrix(G)"),
  list(quote(tesqa_kernel_matrix(Gf, 1)), "G is not a whole number at [2, 5]"),
  list(quote(tesqa_kernel_matrix(Gna, 1)), "G has NA at [3, 4]"),
  list(quote(tesqa_kernel_matrix(Ginf, 1)), "G is not finite at [1, 2]"),
  list(quote(tesqa_kernel_matrix(G * 1e10, 1)), "outside R's integer range"),
  list(quote(tesqa_kernel_matrix(G - 2^31, 1)), "outside R's integer range"),
  list(quote(tesqa_kernel_matrix(matrix("1", 2, 2), 1)), "integer genotype codes, not character"),
  list(quote(tesqa_kernel_matrix(G + 0i, 1)), "integer genotype codes, not complex"),
  list(quote(tesqa_kernel_matrix(G, "1")), "beta must be a single number"),
  list(quote(tesqa_kernel_matrix(G, c(1, 2))), "beta must be a single number"),
  list(quote(tesqa_kernel_matrix(G, TRUE)), "beta must be a single number"),
  list(quote(tesqa_kernel_matrix(G, NULL)), "beta must be a single number"),
  list(quote(tesqa_kernel_matrix(G, 1, "gaussian")), "unknown kernel \"gaussian\""),
  list(quote(tesqa_kernel_matrix(G, 1, c("grid", "hamming"))), "unknown kernel"),
  list(quote(tesqa_kernel_matrix(G, 1, NA_character_)), "unknown kernel"),
  list(quote(tesqa_kernel_matrix(G, 1, threads = 0)), "threads must be NULL"),
  list(quote(tesqa_kernel_matrix(G, 1, threads = 1.5)), "threads must be NULL"),
  list(quote(tesqa_kernel(G[1, ], G[2, 1:100], 1)), "same length, not 101 and 100"),
  list(quote(tesqa_kernel(G, G, 1)), "x must be a vector"),
  list(quote(tesqa_kernel(G[1, ], G[2, ], 1, "grids")), "unknown kernel"))
for (case in cases) check_error(eval(case[[1]]), case[[2]], deparse(case[[1]]))
call <- tryCatch(tesqa_kernel_matrix(Gf, 1), error = function(e) conditionCall(e))
if (!identical(call, quote(tesqa_kernel_matrix(Gf, 1)))) fail("error call is %s", deparse(call))

# A fileset made by plink1.9, decoded independently by plink1.9 itself.
plink <- Sys.getenv("TESQA_PLINK", Sys.which("plink1.9"))
if (nzchar(plink)) {
  prefix <- file.path(tempfile("plink"), "d")
  dir.create(dirname(prefix))
  run <- function(...) {
    status <- system2(plink, c("--silent", "--seed", "5", "--out", prefix, ...))
    if (status != 0) stop("plink1.9 failed")
  }
  run("--dummy", "37", "515", "0.04", "--make-bed")
  run("--bfile", prefix, "--recode", "A")
  raw <- read.table(paste0(prefix, ".raw"), header = TRUE)
  G <- as.matrix(raw[, -(1:6)])
  G[is.na(G)] <- -9L
  if (sum(G == -9L) == 0L) fail("the PLINK fileset has no missing genotype")
  for (kernel in kernels)
    check_bits(tesqa_kernel_matrix(G, 2.5, kernel), unname(pairs(G, 2.5, kernel)),
               paste("PLINK", kernel))
  unlink(dirname(prefix), recursive = TRUE)
} else cat("skipped: plink1.9 not found (set TESQA_PLINK)\n")

# Where the libraries are looked for: a fresh copy of the functions, which
# has loaded nothing yet, under changed environment variables.
with_variables <- function(variables, expr) {
  names <- c("TESQA_LIBRARY", "TESQA_MATRIX_LIBRARY", "TESQA_LIBRARY_DIR")
  saved <- Sys.getenv(names, unset = NA)
  on.exit(for (v in names) if (is.na(saved[[v]])) Sys.unsetenv(v)
          else do.call(Sys.setenv, as.list(saved[v])))
  Sys.unsetenv(names)
  do.call(Sys.setenv, as.list(variables))
  fresh <- new.env()
  sys.source(file.path(here, "tesqa.R"), envir = fresh)
  eval(substitute(expr), fresh)
}
folders <- dirname(Sys.getenv(c("TESQA_LIBRARY", "TESQA_MATRIX_LIBRARY")))
found <- with_variables(
  c(TESQA_LIBRARY_DIR = paste(c(tempdir(), folders), collapse = .Platform$path.sep)),
  c(tesqa_kernel_matrix(G, 1)[1, 2], tesqa_kernel(G[1, ], G[2, ], 1)))
if (!identical(found[1], found[2])) fail("libraries in TESQA_LIBRARY_DIR folders")
for (pattern in c("cannot find the tesqa_matrix library; set TESQA_MATRIX_LIBRARY",
                  "/nonexistent/libtesqa_matrix.so (TESQA_MATRIX_LIBRARY)"))
  check_error(with_variables(c(TESQA_MATRIX_LIBRARY = "/nonexistent/libtesqa_matrix.so",
                               TESQA_LIBRARY_DIR = tempdir()),
                             tesqa_kernel_matrix(G, 1)),
              pattern, "missing library")

if (failures > 0L) {
  cat(failures, "failure(s)\n")
  quit(status = 1)
}
cat("all R binding checks passed\n")
