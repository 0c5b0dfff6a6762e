# Peak memory of a call on a real genotype set: the kernel matrix is
# allocated once and integer genotypes are read where they lie, so the call
# adds the result and the engine's packed genotypes (a sixteenth of the
# int32 codes) and little else.  VmHWM is reset through clear_refs so that
# it measures this call alone.
test_that("a call's peak memory is within 1.3 times result plus genotypes", {
  skip_on_cran()
  skip_if_not_installed("snpStats")
  skip_if(!file.exists("/proc/self/clear_refs"), "no /proc/self/clear_refs (Linux only)")
  status <- function() {
    s <- readLines("/proc/self/status")
    kb <- function(f) as.numeric(sub("\\D*(\\d+).*", "\\1", grep(paste0("^", f, ":"), s, value = TRUE)))
    c(rss = kb("VmRSS"), hwm = kb("VmHWM")) * 1024
  }
  peak <- function(call) {
    gc(full = TRUE)
    writeLines("5", "/proc/self/clear_refs")
    before <- status()
    force(call)
    after <- status()
    after[["hwm"]] - before[["rss"]]
  }
  e <- new.env()
  utils::data(for.exercise, package = "snpStats", envir = e)
  raw <- e$snps.10@.Data
  G <- 3L - as.integer(raw)
  G[G == 3L] <- -9L
  dim(G) <- dim(raw)
  rm(raw, e)
  N <- nrow(G)
  result <- 8 * N * N
  input <- 4 * length(G)
  # The genotypes are already resident; the bound is on everything the call
  # holds at its peak: result + genotypes + what the call adds beyond them.
  added <- peak(K <- tesqa_kernel_matrix(G, 2, "grid"))
  message(sprintf("integer %d x %d: result %.1f MB, genotypes %.1f MB, call added %.1f MB at its peak",
                  N, ncol(G), result / 1e6, input / 1e6, added / 1e6))
  expect_lte(input + added, 1.3 * (result + input))
  expect_identical(dim(K), c(N, N))
  rm(K)
  # Doubles are converted once, to integer: the conversion is the one copy.
  D <- G + 0
  added <- peak(K <- tesqa_kernel_matrix(D, 2, "grid"))
  message(sprintf("double: genotypes %.1f MB, call added %.1f MB at its peak (conversion %.1f MB)",
                  2 * input / 1e6, added / 1e6, input / 1e6))
  expect_lte(added, 1.3 * (result + input))
})
