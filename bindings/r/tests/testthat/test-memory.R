# Peak memory of a call on a real genotype set: the kernel matrix is
# allocated once, integer genotypes are read where they lie and any other
# kind is copied once as .bed bytes (a sixteenth of int32 codes), so the
# call adds the result, the engine's packed genotypes and little else.  Each kind is measured in a fresh
# R process, so that no memory freed by an earlier call hides what this one
# takes; VmHWM is reset through clear_refs just before the call.
test_that("a call's peak memory is within 1.3 times result plus genotypes", {
  skip_on_cran()
  skip_if_not_installed("snpStats")
  skip_if(!file.exists("/proc/self/clear_refs"), "no /proc/self/clear_refs (Linux only)")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "kind <- commandArgs(trailingOnly = TRUE)[1]",
    "suppressMessages(library(tesqa))",
    "e <- new.env()",
    "suppressMessages(utils::data(for.exercise, package = 'snpStats', envir = e))",
    "S <- e$snps.10",
    "G <- 3L - as.integer(S@.Data)",
    "G[G == 3L] <- NA",
    "dim(G) <- dim(S)",
    "x <- switch(kind, integer = G, coded = replace(G, is.na(G), -9L), double = G + 0, SnpMatrix = S)",
    "if (kind != 'SnpMatrix') rm(S)",
    "if (kind != 'integer') rm(G)",
    "rm(e)",
    "missing <- if (kind == 'coded') 'code' else 'impute'",
    "status <- function() {",
    "  s <- readLines('/proc/self/status')",
    "  kb <- function(f) as.numeric(sub('\\\\D*(\\\\d+).*', '\\\\1', grep(paste0('^', f, ':'), s, value = TRUE)))",
    "  c(rss = kb('VmRSS'), hwm = kb('VmHWM')) * 1024",
    "}",
    "invisible(gc(full = TRUE))",
    "writeLines('5', '/proc/self/clear_refs')",
    "before <- status()",
    "K <- suppressWarnings(tesqa_kernel_matrix(x, 12, 'grid', missing = missing))",
    "after <- status()",
    "cat(as.numeric(object.size(x)), 8 * length(K), after[['hwm']] - before[['rss']], '\\n')"),
    script)
  rscript <- file.path(R.home("bin"), "Rscript")
  for (kind in c("integer", "coded", "double", "SnpMatrix")) {
    out <- system2(rscript, c("--vanilla", script, kind), stdout = TRUE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
    numbers <- as.numeric(strsplit(trimws(utils::tail(out, 1L)), " ")[[1L]])
    input <- numbers[1]
    result <- numbers[2]
    added <- numbers[3]
    message(sprintf("%s: result %.1f MB, genotypes %.1f MB, the call added %.1f MB at its peak",
                    kind, result / 1e6, input / 1e6, added / 1e6))
    expect_gte(added, result)
    # A SnpMatrix is a quarter of the integer codes' size: its one
    # conversion (to .bed bytes, a quarter of it again) is then too large a
    # share to hide within the 30%, so it is allowed for.
    conversion <- if (kind == "SnpMatrix") input / 4 else 0
    expect_lte(input + added, 1.3 * (result + input + conversion))
  }
})
