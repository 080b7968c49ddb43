# Fixed effects that reach only a third of the units leave the solver with
# many units and no pivots among them; the factorisation then needs more
# workspace than its analysis foresaw and must be given it.

workspace_data <- function(fixed_vars, label) {
  n <- 90
  d <- data.frame(..resolve = rep(1L, n), Trt = rep(1:6, 15), A = rep(1:3, each = 30),
                  x = ifelse(seq_len(n) %% 3 == 0, (seq_len(n) %% 7) + 0.5, 0), Plot = seq_len(n))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- list(
    fixed = trial_formula(fixed_vars, label, intercept = 0L),
    permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", 1:6)), "Trt"))
  d
}

workspace_residual <- function()
  structure(list(Field = list(list(size = 90L, initial = tg(1, "V"), model = "idv"),
                              trial_dim("Plot", "idv", 90, tg(1.5, "V")))),
            conditioning.factor = "")

# A-value of the identity allocation with R = 1.5 I and fixed columns X.
workspace_dense <- function(d, X) {
  W <- outer(d$Trt, 1:6, "==") * 1
  Ri <- diag(1 / 1.5, 90)
  S <- Ri - Ri %*% X %*% MASS::ginv(t(X) %*% Ri %*% X) %*% t(X) %*% Ri
  Ci <- MASS::ginv(t(W) %*% S %*% W)
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

test_that("fixed effects that reach a third of the units give the dense criterion", {
  cases <- list(
    "at(A, 2) alone" = list(
      vars = list(`at(A, 2)` = list(Fun = "at", Obj = "A", FacNam = "at(A, 2)", Call = "at(A, 2)", Lvls = 2L,
                                    Argv = "A")),
      label = "at(A, 2)", X = function(d) matrix(d$A == 2) * 1),
    "covariate with many zeros, no intercept" = list(
      vars = list(x = list(Fun = "lin", Obj = "x", FacNam = "x", Call = "lin(x)", Lvls = 1L, Argv = "x")),
      label = "x", X = function(d) matrix(d$x)))
  for (name in names(cases)) {
    k <- cases[[name]]
    d <- workspace_data(k$vars, k$label)
    out <- NULL
    utils::capture.output(
      out <- .Call("zk_data", d, list(), workspace_residual(), list(), trial_options(maxit = 0L), PACKAGE = "zelk"))
    expect_equal(out$criterion, workspace_dense(d, k$X(d)), tolerance = 1e-9, label = name)
  }
})
