# Runs the testthat suite against the installed package and prints one
# summary line; exits non-zero on any failure or error.
library(testthat)
library(zelk)
res <- as.data.frame(test_dir("tests/testthat", reporter = "summary", stop_on_failure = FALSE))
bad <- sum(res$failed) + sum(res$error)
ok <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
cat(sprintf("R tests: %d passed, %d failed\n", ok, bad))
quit(status = if (bad > 0) 1 else 0)
