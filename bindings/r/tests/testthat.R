library(testthat)
library(tesqa)

test_check("tesqa")
