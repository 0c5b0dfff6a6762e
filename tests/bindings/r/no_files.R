# The package built without the library's file layer (matrix/no_files.cpp
# in its place, as on Windows): kernels of genotypes in memory and the
# selection of beta work as ever, and every function that reads or writes
# a file says that it is not available.  Rscript no_files.R DATA/sample
library(tesqa)
sample <- commandArgs(trailingOnly = TRUE)[1]
fail <- function(...) {
  cat(sprintf(...), "\n", sep = "")
  quit(status = 1)
}

bits <- function(x) writeBin(as.double(x), raw())
set.seed(5)
G <- matrix(sample(0:2, 12 * 97, replace = TRUE), 12, 97)
G[sample(length(G), 20)] <- NA
for (kernel in c("grid", "hypercube", "hamming")) {
  K <- tesqa_kernel_matrix(G, 1.3, kernel, missing = "code")
  coded <- replace(G, is.na(G), -9L)
  for (i in seq_len(nrow(G))) for (j in seq_len(nrow(G)))
    if (!identical(bits(K[i, j]), bits(tesqa_kernel(coded[i, ], coded[j, ], 1.3, kernel))))
      fail("%s: entry [%d, %d] is not the routine's value", kernel, i, j)
}
y <- drop(replace(G, is.na(G), 1L) %*% rnorm(ncol(G))) + rnorm(nrow(G))
table <- tesqa_select_beta(G, y, betas = c(0.5, 2), folds = 0)
if (!identical(nrow(table), 2L) || sum(table$chosen) != 1L) fail("tesqa_select_beta of codes: no table")

dir <- tempfile()
dir.create(dir)
K <- diag(3)
dimnames(K) <- list(c("a", "b", "c"), c("a", "b", "c"))
calls <- list(
  tesqa_read_plink = quote(tesqa_read_plink(sample)),
  tesqa_kernel_matrix_bed = quote(tesqa_kernel_matrix_bed(sample, 1)),
  tesqa_kernel_counts_bed = quote(tesqa_kernel_counts_bed(sample)),
  tesqa_read_grm = quote(tesqa_read_grm(file.path(dir, "k"))),
  tesqa_read_rel = quote(tesqa_read_rel(file.path(dir, "k.rel"))),
  tesqa_read_matrix_text = quote(tesqa_read_matrix_text(file.path(dir, "k.txt"))),
  tesqa_write_grm = quote(tesqa_write_grm(file.path(dir, "k"), K)),
  tesqa_write_rel = quote(tesqa_write_rel(file.path(dir, "k"), K)),
  tesqa_write_matrix_text = quote(tesqa_write_matrix_text(file.path(dir, "k.txt"), K)),
  tesqa_select_beta = quote(tesqa_select_beta(sample, betas = 1)))
for (name in names(calls)) {
  message <- tryCatch({
    eval(calls[[name]])
    ""
  }, error = conditionMessage)
  if (!grepl("is not available: this installation of tesqa was built without the library's file layer", message,
             fixed = TRUE) || !startsWith(message, name))
    fail("%s: %s", name, if (nzchar(message)) message else "no error")
}
if (length(list.files(dir, all.files = TRUE, no.. = TRUE))) fail("a file was written")
cat("without the file layer: kernels and selection of codes, and", length(calls), "refusals\n")
