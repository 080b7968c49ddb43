# The runnable examples in tools/ (the README explains them line by line):
# each runs once, prints its two criteria, raises no R warning, keeps its
# moves where its swap formula says, and returns the criterion that dense
# algebra gives for the layout it returns: C = K + X'SX with S the residual
# (and non-searched random terms) inverse with the fixed columns absorbed,
# the A-value from C's Moore-Penrose inverse.

examples_dir <- file.path("..", "..", "tools")

run_example <- function(file) {
  env <- new.env(parent = globalenv())
  warned <- character(0)
  printed <- utils::capture.output(withCallingHandlers(
    sys.source(file.path(examples_dir, file), envir = env),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  list(env = env, printed = printed, warned = warned)
}

ex_ar <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))

# The residual's inverse with the fixed columns F absorbed.
ex_absorb <- function(V, F) {
  Vi <- solve(V)
  Vi - Vi %*% F %*% solve(t(F) %*% Vi %*% F) %*% t(F) %*% Vi
}

# A-value over the first a effects from the Moore-Penrose inverse of C.
ex_avalue <- function(C, a) {
  e <- eigen(C, symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  Ci <- e$vectors[, keep, drop = FALSE] %*% diag(1 / e$values[keep], sum(keep)) %*% t(e$vectors[, keep, drop = FALSE])
  Ci <- Ci[seq_len(a), seq_len(a)]
  dd <- outer(diag(Ci), diag(Ci), "+") - 2 * Ci
  mean(dd[lower.tri(dd)])
}

indicator <- function(codes, n) outer(codes, seq_len(n), "==") * 1

# Per example: the dense criterion of a permutation (unit i receives the
# searched rows of data row perm[i]), and the columns a move must keep.
example_models <- list(
  "demo-search.R" = function(e) {
    d <- e$d
    Z <- cbind(indicator((d$Rep - 1) * 10 + d$Row, 30), indicator((d$Rep - 1) * 3 + d$RCol, 9))
    S <- ex_absorb(kronecker(ex_ar(0.6, 10), ex_ar(0.4, 9)) + 0.5 * Z %*% t(Z), indicator(d$Rep, 3))
    W <- indicator(d$Variety, 30)
    list(criterion = function(p) ex_avalue(t(W[p, ]) %*% S %*% W[p, ], 30), within = "Rep")
  },
  "demo-prep.R" = function(e) {
    d <- e$d
    S <- ex_absorb(kronecker(ex_ar(e$rho_row, 8), ex_ar(e$rho_col, 10)), indicator(d$Block, 2))
    W <- indicator(d$Entry, 60)
    K <- solve(e$A) / e$sigma_g
    list(criterion = function(p) ex_avalue(K + t(W[p, ]) %*% S %*% W[p, ], 60), within = "Block")
  },
  "demo-two-sites.R" = function(e) {
    d <- e$d
    field <- kronecker(ex_ar(e$rho_row, 4), ex_ar(e$rho_col, 10))
    R <- rbind(cbind(e$sigma_e[1] * field, 0 * field), cbind(0 * field, e$sigma_e[2] * field))
    Zb <- indicator((d$Site - 1) * 2 + d$Block, 4)
    S <- ex_absorb(R + e$sigma_b * Zb %*% t(Zb), indicator(d$Site, 2))
    W <- cbind(indicator(d$Entry, 20), indicator((d$Site - 1) * 20 + d$Entry, 40))
    K <- diag(c(rep(0, 20), rep(1 / e$sigma_ge, 40)))
    list(criterion = function(p) ex_avalue(K + t(W[p, ]) %*% S %*% W[p, ], 20), within = c("Site", "Block"))
  })

test_that("each example runs without a warning and returns the dense criterion of its layouts", {
  skip_if_not(dir.exists(examples_dir), "the examples are in the source tree only")
  for (file in names(example_models)) {
    run <- run_example(file)
    e <- run$env
    model <- example_models[[file]](e)
    n <- nrow(e$d)
    perm <- e$found$permutation
    expect_identical(run$warned, character(0), label = paste(file, "warnings"))
    expect_identical(sort(perm), seq_len(n), label = paste(file, "permutation"))
    for (col in model$within)
      expect_identical(e$d[[col]][perm], e$d[[col]], label = paste(file, "moves within", col))

    start <- model$criterion(seq_len(n))
    end <- model$criterion(perm)
    expect_equal(e$before, start, tolerance = 1e-9, label = paste(file, "starting criterion"))
    expect_equal(e$found$criterion, end, tolerance = 1e-9, label = paste(file, "criterion found"))
    expect_lte(end, start + 1e-12)
    # What it prints is what it returned.
    expect_true(any(grepl(sprintf("starting layout: %.4f$", start), run$printed)), label = paste(file, "printed start"))
    expect_true(any(grepl(sprintf("tried: %.4f$", end), run$printed)), label = paste(file, "printed end"))
  }
})
