# Designs whose C starts singular with a null direction that is not the mean:
# interchanges remove it or move it. Every search must steer by the true
# criterion of the design it holds, and return a design no worse than its
# start. Dense reference: C = K + X'SX, its Moore-Penrose inverse with null
# eigenvalues cut below 1e-8 of the largest.

null_ar <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))

# 4 x 4 field, AR1 x AR1 residual; two layouts:
# - "edge": no mean, a fixed edge covariate; treatments 1 to 3 fill the 12
#   edge plots, treatment 4 the inner 4, so (1, 1, 1, 0) is null;
# - "checks": fixed mean and rows, checks 1 and 2 fixed inside a known
#   inverse over the entries (zero rows; tests 3 to 10 random, variance
#   0.5); check 1 fills row 1, so the direction of check 1 is null.
null_fixture <- function(kind) {
  Row <- rep(1:4, each = 4)
  Col <- rep(1:4, 4)
  if (kind == "edge") {
    edge <- as.integer(Row %in% c(1, 4) | Col %in% c(1, 4))
    trt <- integer(16)
    trt[edge == 1] <- rep(1:3, 4)
    trt[edge == 0] <- 4L
    d <- data.frame(..resolve = rep(1L, 16), Trt = trt, Edge = edge, Row = Row, Col = Col, Plot = 1:16)
    terms <- list(fixed = trial_formula(list(Edge = trial_vars("id", "Edge", 1L)), "Edge", intercept = 0L),
                  permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", 1:4)), "Trt"))
    B <- cbind(edge)
    K <- matrix(0, 4, 4)
    initial <- list()
    known <- list()
    W <- outer(trt, 1:4, "==") * 1
  } else {
    entry <- c(1, 1, 1, 1, 2, 3, 4, 5, 2, 6, 7, 8, 2, 9, 10, 2)
    d <- data.frame(..resolve = rep(1L, 16), Entry = entry, Row = Row, Col = Col, Plot = 1:16)
    terms <- list(fixed = trial_formula(list(Row = trial_vars("id", "Row", 1:4)), "Row", intercept = 1L),
                  permuteL = trial_formula(list(Entry = trial_vars("id", "Entry", 1:10)), "Entry"),
                  mixed = random_formula(list(Entry = trial_vars("vm", "Entry", 1:10))))
    K <- diag(c(0, 0, rep(2, 8)))
    known <- list(obj = list(Kc = K), info = list(Entry = info_for("Kc", inverse = 1L)))
    initial <- list(Entry = g_param(1))
    B <- cbind(1, outer(Row, 1:4, "=="))
    W <- outer(entry, 1:10, "==") * 1
  }
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- terms
  residual <- structure(list(Field = list(list(size = 16L, initial = tg(1, "V"), model = "idv"),
                                          trial_dim("Row", "ar1v", 4, tg(c(0.5, 1), c("R", "V"))),
                                          trial_dim("Col", "ar1v", 4, tg(c(0.3, 1), c("R", "V"))))),
                        conditioning.factor = "")
  Ri <- solve(kronecker(null_ar(0.5, 4), null_ar(0.3, 4)))
  S <- Ri - Ri %*% B %*% MASS::ginv(t(B) %*% Ri %*% B) %*% t(B) %*% Ri
  list(data = d, residual = residual, initial = initial, known = known, S = S, K = K, W = W)
}

null_dense <- function(fx, perm) {
  X <- fx$W[perm, , drop = FALSE]
  e <- eigen(fx$K + t(X) %*% fx$S %*% X, symmetric = TRUE)
  keep <- abs(e$values) > 1e-8 * max(abs(e$values))
  V <- e$vectors[, keep, drop = FALSE]
  Ci <- V %*% diag(1 / e$values[keep], sum(keep)) %*% t(V)
  dd <- outer(diag(Ci), diag(Ci), "+") - 2 * Ci
  list(rank = sum(keep), avalue = mean(dd[lower.tri(dd)]))
}

printed_values <- function(console, pattern)
  as.numeric(sub(".*(is|iterations:) ([-0-9.e+]+).*$", "\\2", grep(pattern, console, value = TRUE)))

test_that("searches through designs whose null direction moves steer by the true criterion", {
  forms <- list(
    list(search = "random"), list(search = "random", search.threads = 3L),
    list(search = "randomwalk", P = 0.3),
    list(search = "tabu", maxit = 4L, random.start = 10L),
    list(search = "tabu+rw", maxit = 6L, random.start = 10L, localSearch = 20L),
    list(search = "tabu", maxit = 3L, search.threads = 3L),
    list(search = "tabu", time = 30L))
  for (kind in c("edge", "checks")) {
    fx <- null_fixture(kind)
    start <- null_dense(fx, seq_len(16))
    expect_identical(start$rank, ncol(fx$W) - 1L, label = kind)
    for (form in forms) for (run in 1:6) {
      opts <- do.call(trial_options, utils::modifyList(list(maxit = 60L, tabuTime = 3L,
                                                            MPmethod = c("evd", "svd")[run %% 2 + 1]), form))
      what <- paste(kind, paste(names(form), unlist(form), collapse = " "), opts$MPmethod)
      out <- NULL
      console <- utils::capture.output(
        out <- .Call("zk_data", fx$data, fx$known, fx$residual, fx$initial, opts, PACKAGE = "zelk"))
      dense <- null_dense(fx, out$permutation)
      expect_identical(sort(out$permutation), seq_len(16), label = what)
      expect_equal(out$criterion, dense$avalue, tolerance = 1e-9, label = what)
      expect_lte(out$criterion, start$avalue + 1e-12, label = what)
      # The single-thread tabu forms print the criterion of the design they
      # hold after every loop: never rising, and the last one that of the
      # design returned.
      loops <- printed_values(console, "^Criterion after tabu loop")
      if (length(loops)) {
        expect_true(all(diff(loops) <= 0), label = what)
        expect_lt(abs(loops[length(loops)] - out$criterion), 2e-6, label = what)
      }
      phase <- printed_values(console, "^Criterion after [0-9]+ initial random iterations")
      if (length(phase)) expect_true(phase <= start$avalue + 1e-6 && phase >= out$criterion - 2e-6, label = what)
    }
  }
})

# Every treatment fills a column of a field with fixed rows and columns: C is
# rounding noise, with no direction of its own at any variance scale.
test_that("a C that is zero up to rounding is disconnected at every variance scale", {
  d <- data.frame(..resolve = rep(1L, 16), Trt = rep(1:4, 4), Row = rep(1:4, each = 4), Col = rep(1:4, 4),
                  Plot = 1:16)
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- list(
    fixed = trial_formula(list(Row = trial_vars("id", "Row", 1:4), Col = trial_vars("id", "Col", 1:4)),
                          c("Row", "Col"), intercept = 1L),
    permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", 1:4)), "Trt"))
  for (method in c("evd", "svd")) for (c in c(1e-6, 1, 1e9)) {
    residual <- structure(list(Field = list(list(size = 16L, initial = tg(c, "V"), model = "idv"),
                                            trial_dim("Plot", "idv", 16, tg(1, "V")))),
                          conditioning.factor = "")
    msg <- ""
    console <- utils::capture.output(msg <- error_text(
      .Call("zk_data", d, list(), residual, list(), trial_options(maxit = 0L, MPmethod = method), PACKAGE = "zelk")))
    label <- sprintf("%s, c = %g", method, c)
    expect_identical(msg, "Disconnected design of order 3\n", label = label)
    expect_true(any(grepl("^Design is disconnected of order 3 \\(eps = ", console)), label = label)
  }
})

test_that("inputs that would give a criterion that is not a finite positive number are refused", {
  random_rows <- function(v, outer = 1) {
    d <- scale_data()
    attr(d, "model.terms")$mixed <- random_formula(list(Row = trial_vars("idv", "Row", 1:3)))
    list(data = d, initial = list(Row = g_param(outer, Row = list(initial = tg(v, "V")))))
  }
  call <- function(data = trial_data(), residual = trial_residual("idv"), initial = list(), ...)
    error_text(utils::capture.output(
      .Call("zk_data", data, list(), residual, initial, trial_options(...), PACKAGE = "zelk")))
  one_equation <- trial_data()
  attr(one_equation$Trt, "inAval") <- 1L
  range <- "outside the range [1e-150, 1e150] of variances\n"
  cases <- list(
    list(got = call(data = one_equation), want = "Criterion avalue needs at least 2 A-equations, 1 given\n"),
    list(got = call(data = random_rows(1e-310)$data, initial = random_rows(1e-310)$initial, maxit = 0L),
         want = paste("Structure Row: idv: variance parameter 1 is 1e-310,", range)),
    list(got = call(data = random_rows(1, 1e-320)$data, initial = random_rows(1, 1e-320)$initial, maxit = 0L),
         want = "Structure Row: outer scale 9.99989e-321 lies outside the range [1e-150, 1e150] of variances\n"),
    list(got = call(data = scale_data(), residual = idv_residual(1e308), maxit = 0L),
         want = paste("Residual section Field: idv: variance parameter 1 is 1e+308,", range)),
    list(got = call(data = scale_data(), residual = idv_residual(1e-308), maxit = 0L),
         want = paste("Residual section Field: idv: variance parameter 1 is 1e-308,", range)),
    list(got = call(tol = 1), want = "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"))
  for (cs in cases) expect_identical(cs$got, cs$want)
  # One A-equation is enough for the mean PEV, and variances at the edges of
  # the range give finite positive criteria.
  expect_identical(call(data = one_equation, criterion = "pev"), "")
  for (s in c(1e-150, 1e150)) {
    out <- NULL
    utils::capture.output(out <- .Call("zk_data", scale_data(), list(), idv_residual(s), list(),
                                       trial_options(maxit = 20L), PACKAGE = "zelk"))
    expect_true(is.finite(out$criterion) && out$criterion > 0, label = sprintf("scale %g", s))
  }
})
