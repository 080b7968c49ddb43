# A field trial large enough that S, the solver's workspace, the
# legal-interchange table and the search's Q are all large arrays (2 MB and
# more): 240 varieties in 5 replicates of 20 rows x 12 columns, replicates
# fixed, rows and columns within replicates random, AR1 x AR1 residual. The
# criterion the engine returns, before and after a search, is the dense
# A-value of the allocation it returns.

field_request <- function(rows = 20L, cols = 12L, reps = 5L) {
  v <- rows * cols
  d <- expand.grid(Col = seq_len(reps * cols), Row = seq_len(rows))[, c("Row", "Col")]
  d$Rep <- (d$Col - 1L) %/% cols + 1L
  d$RCol <- (d$Col - 1L) %% cols + 1L
  # Each replicate starts from its own scrambled order of the varieties.
  within <- (d$Row - 1L) * cols + d$RCol
  d$Variety <- unlist(lapply(seq_len(reps), function(k) order((seq_len(v) * k * 0.618034) %% 1)))[
    (d$Rep - 1L) * v + within]
  d <- data.frame(..resolve = 1L, lapply(d, as.integer))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  rep_vars <- list(Rep = trial_vars("id", "Rep", seq_len(reps)), Row = trial_vars("id", "Row", seq_len(rows)),
                   RCol = trial_vars("id", "RCol", seq_len(cols)))
  random <- trial_formula(rep_vars, c("Rep:Row", "Rep:RCol"))
  attr(random$Terms.obj, "str.group") <- c("", "")
  attr(random, "random") <- list(Vars = lapply(rep_vars, function(x) list()))
  attr(d, "model.terms") <- list(
    fixed = trial_formula(rep_vars, "Rep"), mixed = random,
    permuteL = trial_formula(list(Variety = trial_vars("id", "Variety", seq_len(v))), "Variety"),
    swap = trial_formula(list(Rep = trial_vars("id", "Rep", seq_len(reps))), "Rep"))
  g <- list(variance = list(model = "idv", size = 1L, initial = tg(0.5, "V")),
            Rep = list(initial = NA_real_), Row = list(initial = NA_real_), RCol = list(initial = NA_real_))
  ar1 <- function(f, n, rho) list(facnam = f, model = "ar1v", uniq = seq_len(n), levels = as.character(seq_len(n)),
                                  initial = tg(c(rho, 1), c("R", "V")))
  residual <- structure(list(Field = list(list(size = nrow(d), initial = tg(1, "V"), model = "idv"),
                                          ar1("Row", rows, 0.6), ar1("Col", reps * cols, 0.4))),
                        conditioning.factor = "")
  # The dense reference: S = V^-1 - V^-1 X (X'V^-1 X)^- X'V^-1 with
  # V = R + 0.5 Z Z' and X the replicate indicators.
  ar <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))
  Z <- cbind(outer(paste(d$Rep, d$Row), unique(paste(d$Rep, d$Row)), "=="),
             outer(paste(d$Rep, d$RCol), unique(paste(d$Rep, d$RCol)), "==")) * 1
  Vi <- solve(kronecker(ar(0.6, rows), ar(0.4, reps * cols)) + 0.5 * tcrossprod(Z))
  X <- outer(d$Rep, seq_len(reps), "==") * 1
  ViX <- Vi %*% X
  list(data = d, residual = residual, initial = list(`Rep:Row` = g, `Rep:RCol` = g),
       S = Vi - ViX %*% solve(crossprod(X, ViX), t(ViX)), W = outer(d$Variety, seq_len(v), "==") * 1)
}

field_check <- function(req, perm) {
  X <- req$W[perm, , drop = FALSE]
  C <- crossprod(X, req$S %*% X)
  Ci <- MASS::ginv(C)
  dd <- outer(diag(Ci), diag(Ci), "+") - 2 * Ci
  list(rank = qr(C, tol = 1e-9)$rank, avalue = mean(dd[lower.tri(dd)]))
}

test_that("a 1200-plot trial gives the dense A-value before and after a search", {
  req <- field_request()
  v <- ncol(req$W)
  run <- function(...) {
    out <- NULL
    utils::capture.output(
      out <- .Call("zk_data", req$data, list(), req$residual, req$initial, trial_options(...), PACKAGE = "zelk"))
    out
  }
  start <- field_check(req, seq_len(nrow(req$W)))
  expect_identical(start$rank, v - 1L)
  expect_equal(run(maxit = 0L)$criterion, start$avalue, tolerance = 1e-9)
  for (threads in c(1L, 2L)) {
    out <- run(maxit = 3000L, search.threads = threads)
    found <- field_check(req, out$permutation)
    expect_identical(found$rank, v - 1L)
    expect_equal(out$criterion, found$avalue, tolerance = 1e-9, label = paste(threads, "thread(s)"))
    expect_lt(out$criterion, start$avalue)
    # Interchanges stay within replicates.
    expect_identical(req$data$Rep[out$permutation], req$data$Rep)
  }
})
