# What the searches may reach: designs recorded by the tabu search stay out
# of reach for their tenure, and units whose W1 rows differ only in the
# permuteR columns may be interchanged.

# A rows x cols field (columns fastest) with the treatments `trt` in data
# order (the start allocation), a fixed mean and an ar1 x ar1 residual.
field_trial <- function(rows, cols, trt, rho_row, rho_col) {
  n <- rows * cols
  d <- data.frame(..resolve = rep(1L, n), Trt = trt, Row = rep(seq_len(rows), each = cols),
                  Col = rep(seq_len(cols), rows))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- list(
    fixed = trial_formula(list(), character(0), intercept = 1L),
    permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", seq_len(max(trt)))), "Trt"))
  residual <- structure(list(Field = list(
    list(size = n, initial = tg(1, "V"), model = "idv"),
    trial_dim("Row", "ar1v", rows, tg(c(rho_row, 1), c("R", "V"))),
    trial_dim("Col", "ar1v", cols, tg(c(rho_col, 1), c("R", "V"))))), conditioning.factor = "")
  ar <- function(rho, k) rho^abs(outer(seq_len(k), seq_len(k), "-"))
  list(data = d, residual = residual, R = kronecker(ar(rho_row, rows), ar(rho_col, cols)))
}

# Residual inverse with the fixed mean absorbed.
absorb_mean <- function(R) {
  Ri <- solve(R)
  one <- matrix(1, nrow(Ri), 1)
  Ri - Ri %*% one %*% solve(t(one) %*% Ri %*% one) %*% t(one) %*% Ri
}

# Average variance of the pairwise differences among the first k effects.
avalue_of <- function(Ci, k) {
  pr <- which(upper.tri(Ci[seq_len(k), seq_len(k)]), arr.ind = TRUE)
  mean(Ci[cbind(pr[, 1], pr[, 1])] + Ci[cbind(pr[, 2], pr[, 2])] - 2 * Ci[pr])
}

field_avalue <- function(trt, S) {
  X <- outer(trt, seq_len(max(trt)), "==") * 1
  avalue_of(MASS::ginv(t(X) %*% S %*% X), ncol(X))
}

# Every distinct arrangement of a multiset.
arrangements <- function(v) {
  if (length(v) <= 1) return(list(v))
  out <- list()
  for (x in unique(v)) for (rest in arrangements(v[-match(x, v)])) out[[length(out) + 1]] <- c(x, rest)
  out
}

test_that("the tabu search does not return to designs within their tenure, and so reaches the optimum", {
  # Small fields whose tabu loops, without a memory, repeat one another and
  # stall above the best arrangement.
  cases <- list(
    list(rows = 3, cols = 3, trt = c(3, 1, 1, 1, 2, 3, 3, 2, 2), rho = c(0.14, 0.24)),
    list(rows = 2, cols = 4, trt = c(3, 1, 1, 2, 2, 4, 4, 3), rho = c(0.64, 0.75)),
    list(rows = 2, cols = 4, trt = c(3, 2, 4, 1, 1, 2, 4, 3), rho = c(0.35, 0.29)),
    list(rows = 2, cols = 4, trt = c(3, 4, 1, 4, 1, 2, 2, 3), rho = c(0.19, 0.12)))
  for (cs in cases) {
    info <- paste(cs$rows, "x", cs$cols, paste(cs$trt, collapse = ""))
    f <- field_trial(cs$rows, cs$cols, as.integer(cs$trt), cs$rho[1], cs$rho[2])
    S <- absorb_mean(f$R)
    best <- min(vapply(arrangements(sort(cs$trt)), field_avalue, 1, S = S))
    run <- function(tabu_time)
      run_trial(data = f$data, residual = f$residual,
                options = trial_options(search = "tabu", maxit = 15L, tabuTime = tabu_time))
    remembered <- run(100L)
    expect_equal(remembered$criterion, best, tolerance = 1e-9, info = info)
    expect_equal(remembered$criterion, field_avalue(cs$trt[remembered$permutation], S), tolerance = 1e-9,
                 info = info)
    # Without a memory across loops every loop repeats the one before.
    expect_gt(run(0L)$criterion, best + 1e-6)
  }
})

test_that("units whose W1 rows differ only in the permuteR columns are interchanged", {
  # permuteR: a random factor (variance 0.5) of three levels over pairs of
  # plots. Units 1 and 9 both hold treatment 1, in different levels of it,
  # and no other unit holds either row; the swap factor allows only their
  # interchange.
  d <- trial_data()
  d$B <- rep(c(1L, 1L, 2L, 2L, 3L, 3L), 2)
  d$S <- c(1L, 2:8, 1L, 10:12)
  terms <- attr(d, "model.terms")
  b <- list(B = trial_vars("id", "B", 1:3))
  terms$permuteR <- trial_formula(b, "B")
  terms$mixed <- trial_formula(b, "B")
  attr(terms$mixed$Terms.obj, "str.group") <- ""
  terms$swap <- trial_formula(list(S = trial_vars("id", "S", 1:12)), "S")
  attr(d, "model.terms") <- terms
  initial <- list(B = list(variance = list(model = "idv", size = 1L, initial = tg(0.5, "V")),
                           B = list(initial = tg(numeric(0), character(0)))))

  W <- cbind(outer(d$Trt, 1:4, "==") * 1, outer(d$B, 1:3, "==") * 1)
  S <- absorb_mean(trial_R("ar1"))
  K <- diag(c(0, 0, 0, 0, 2, 2, 2))
  dense <- function(perm) avalue_of(MASS::ginv(t(W[perm, ]) %*% S %*% W[perm, ] + K), 4)
  swapped <- c(9L, 2:8, 1L, 10:12)
  expect_lt(dense(swapped), dense(1:12) - 1e-5)  # the interchange improves the design

  searches <- list(list(search = "random"), list(search = "randomwalk", P = 0),
                   list(search = "tabu", maxit = 2L), list(search = "tabu", maxit = 2L, search.threads = 2L))
  for (s in searches) {
    info <- paste(names(s), unlist(s), collapse = " ")
    res <- NULL
    utils::capture.output(res <- .Call("zk_data", d, list(), trial_residual("ar1"), initial,
                                       do.call(trial_options, s), PACKAGE = "zelk"))
    expect_identical(res$permutation, swapped, info = info)
    expect_equal(res$criterion, dense(swapped), tolerance = 1e-9, info = info)
  }
})
