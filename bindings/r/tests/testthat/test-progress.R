# The progress bar is the library's progress, drawn by txtProgressBar when
# asked for (progress = TRUE; by default when interactive, never here).
shown <- function(expr) paste(capture.output(value <- expr), collapse = "\n")

test_that("a bar is drawn when asked for, up to 100%, and changes no value", {
  set.seed(3)
  G <- random_codes(300, 400)
  prefix <- sample_prefix()
  y <- rnorm(40)
  runs <- list(
    codes = function(progress) tesqa_kernel_matrix(G, c(0.5, 2), "grid", progress = progress),
    counts = function(progress) tesqa_kernel_counts(G, "hamming", rows = 1:50, progress = progress),
    fileset = function(progress) tesqa_kernel_matrix_bed(prefix, 3, keep = 2:30, progress = progress),
    select = function(progress) tesqa_select_beta(prefix, y, grid = 3, folds = 0, progress = progress))
  if (!.Call(tesqa:::tesqa_r_select_available)) runs$select <- NULL
  for (name in names(runs)) {
    quiet <- NULL
    expect_identical(shown(quiet <- runs[[name]](FALSE)), "", info = name)
    text <- shown(drawn <- runs[[name]](TRUE))
    expect_match(text, "|=+| 100%$", info = name)
    expect_identical(drawn, quiet, info = name)
  }
  # Not interactive here, so the default draws nothing.
  expect_identical(shown(tesqa_kernel_matrix(G, 1)), "")
  expect_error(tesqa_kernel_matrix(G, 1, progress = NA), "progress must be TRUE or FALSE")
})
