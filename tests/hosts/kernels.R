# An R host: dyn.load, then .Fortran and .C on integer vectors.  Expected
# values are the kernels' closed forms, computed here in R.
args <- commandArgs(trailingOnly = TRUE)
dyn.load(if (length(args)) args[1] else Sys.getenv("TESQA_LIBRARY"))

# .Fortran adds the underscore to the name; .C takes the exported name as is.
hypercube <- function(x, y, beta)
  .Fortran("hypercube", n = length(x), x = as.integer(x), y = as.integer(y),
           beta = as.double(beta), value = double(1))$value
snphamming <- function(x, y, beta)
  .Fortran("snphamming", n = length(x), x = as.integer(x), y = as.integer(y),
           beta = as.double(beta), value = double(1))$value
snpgrid <- function(x, y, beta)
  .C("snpgrid_", n = length(x), x = as.integer(x), y = as.integer(y),
     beta = as.double(beta), value = double(1))$value

closed_form <- function(kernel, x, y, beta) {
  d <- sum(x != y); m <- sum(x * y == 1)
  s1 <- sum(abs(x - y) == 1); s2 <- sum(abs(x - y) == 2)
  e1 <- exp(-beta); e3 <- exp(-3 * beta); g <- 2 + 3 * e1 + e3
  switch(kernel,
         hypercube = tanh(beta)^d,
         snphamming = ((1 - e3) / (1 + 2 * e3))^d,
         snpgrid = ((2 - 2 * e3) / g)^s1 * ((2 + 4 * e3) / g)^m * ((2 - 3 * e1 + e3) / g)^s2)
}

failures <- character()
expect <- function(ok, kernel, what, got)
  if (!isTRUE(ok)) failures <<- c(failures, sprintf("%s: %s: got %.17g", kernel, what, got))

x <- c(0L, 1L, 2L, 1L, 0L, 2L, 1L, 1L)
y <- c(1L, 1L, 0L, 2L, 0L, 2L, 1L, 0L)
for (kernel in c("hypercube", "snphamming", "snpgrid")) {
  fn <- get(kernel)
  for (beta in c(0.1, 0.5, log(2), 1, 2)) {
    v <- fn(x, y, beta); want <- closed_form(kernel, x, y, beta)
    expect(abs(v - want) <= 1e-12 * want, kernel, paste("closed form at", beta), v)
  }
  # Outside the working range and on the plateau the values are exact.
  v <- fn(x, y, -0.5); expect(is.nan(v), kernel, "beta < 0 gives NaN", v)
  v <- fn(x, x, 0); expect(is.nan(v), kernel, "beta = 0, x = y gives NaN", v)
  v <- fn(x, y, 40); expect(v == 1, kernel, "beta = 40 gives exactly 1", v)
  v <- fn(integer(0), integer(0), 0.5); expect(v == 1, kernel, "n = 0 gives exactly 1", v)
}
v <- snpgrid(c(0L, 1L, 2L, 1L), c(1L, 1L, 0L, 2L), log(2))
want <- (14 / 29)^2 * (20 / 29) * (5 / 29)
expect(abs(v - want) <= 1e-12 * want, "snpgrid", "worked value at ln 2", v)

if (length(failures)) {
  writeLines(failures)
  quit(status = 1)
}
cat("R host: ok\n")
