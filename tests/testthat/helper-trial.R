# A tiny field trial as the R front end hands it to the engine: 12 plots in
# 3 rows x 4 columns (columns fastest), 4 treatments to allocate, a fixed
# mean, and a residual that is either idv over plots or ar1v(rows) x
# ar1v(columns).

tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)

trial_vars <- function(fun, obj, lvls)
  list(Fun = fun, Obj = obj, FacNam = obj, Call = obj, Lvls = lvls, Argv = character(0))

trial_formula <- function(vars, labels, intercept = 0L)
  list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = intercept))

trial_data <- function() {
  d <- data.frame(..resolve = rep(1L, 12), Trt = rep(1:4, 3), Row = rep(1:3, each = 4),
                  Col = rep(1:4, 3), Plot = 1:12)
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- list(
    fixed = trial_formula(list(), character(0), intercept = 1L),
    permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", 1:4)), "Trt"))
  d
}

trial_dim <- function(facnam, model, n, initial)
  list(facnam = facnam, model = model, uniq = seq_len(n), levels = as.character(seq_len(n)),
       initial = initial)

# Residual descriptions, with the dense residual matrix they stand for.
trial_residual <- function(kind = c("idv", "ar1"), size = 12L) {
  kind <- match.arg(kind)
  if (kind == "idv") {
    sec <- list(list(size = size, initial = tg(2, "V"), model = "idv"),
                trial_dim("Plot", "idv", 12, tg(1.5, "V")))
  } else {
    sec <- list(list(size = size, initial = tg(1, "V"), model = "idv"),
                trial_dim("Row", "ar1v", 3, tg(c(0.6, 2), c("R", "V"))),
                trial_dim("Col", "ar1v", 4, tg(c(0.4, 1.5), c("R", "V"))))
  }
  structure(list(Field = sec), conditioning.factor = "")
}

trial_R <- function(kind) {
  ar <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))
  if (kind == "idv") 2 * diag(1.5, 12) else kronecker(2 * ar(0.6, 3), 1.5 * ar(0.4, 4))
}

trial_options <- function(...) {
  o <- list(maxit = 30L, random.start = 0L, time = 0L, criterion = "avalue", search = "random",
            trace = 0L, verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L,
            tabuTime = 5L, tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = 1L,
            update4 = 0L, design = 0L, localSearch = 10L)
  utils::modifyList(o, list(...))
}

run_trial <- function(kind = "ar1", options = trial_options(), residual = trial_residual(kind),
                      data = trial_data()) {
  out <- NULL
  utils::capture.output(
    out <- .Call("zk_data", data, list(), residual, list(), options, PACKAGE = "zelk"))
  out
}

# The A-value (or mean prediction error variance) of an allocation computed densely: unit i receives treatment
# row perm[i] of the indicator design; C = X'SX with S the residual inverse
# with the fixed mean absorbed; the average variance of all pairwise
# treatment differences from the Moore-Penrose inverse of C.
dense_criterion <- function(perm, kind, criterion = "avalue") {
  d <- trial_data()
  W <- outer(d$Trt, 1:4, "==") * 1
  X <- W[perm, , drop = FALSE]
  Ri <- solve(trial_R(kind))
  one <- matrix(1, nrow(Ri), 1)
  S <- Ri - Ri %*% one %*% solve(t(one) %*% Ri %*% one) %*% t(one) %*% Ri
  Ci <- MASS::ginv(t(X) %*% S %*% X)
  if (criterion == "pev") return(mean(diag(Ci)))
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

error_text <- function(expr) tryCatch({ expr; "" }, error = function(e) conditionMessage(e))
