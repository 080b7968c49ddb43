# Known structures reach the engine anew with every call: what a call sends
# is what it uses, whatever earlier calls sent.

# Treatments not balanced over the rows, so that the rows' structure matters.
known_data <- function() {
  d <- scale_data()
  d$Trt <- c(1L, 2L, 1L, 2L, 3L, 4L, 3L, 4L, 1L, 3L, 2L, 4L)
  d
}

known_call <- function(A, known = list(obj = list(A = A), info = list(Row = info_for("A"))), s = 1, v = 1) {
  d <- known_data()
  attr(d, "model.terms")$mixed <- random_formula(list(Row = trial_vars("vm", "Row", 1:3)))
  out <- NULL
  utils::capture.output(
    out <- .Call("zk_data", d, known, idv_residual(s), list(Row = g_param(v)), trial_options(maxit = 0L),
                 PACKAGE = "zelk"))
  out$criterion
}

# A-value of the identity allocation with V = s I + v Z A Z' and a fixed mean.
known_dense <- function(A, s = 1, v = 1) {
  d <- known_data()
  Z <- outer(d$Row, 1:3, "==") * 1
  X <- outer(d$Trt, 1:4, "==") * 1
  Vi <- solve(s * diag(12) + v * Z %*% A %*% t(Z))
  one <- matrix(1, 12, 1)
  S <- Vi - Vi %*% one %*% solve(t(one) %*% Vi %*% one) %*% t(one) %*% Vi
  Ci <- MASS::ginv(t(X) %*% S %*% X)
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

relationship <- function(r) matrix(c(1, r, r / 2, r, 1, r, r / 2, r, 1), 3)

test_that("a corrected matrix sent again under the same name is the one used", {
  for (r in c(0.25, 0.6, 0.25)) {
    expect_equal(known_call(relationship(r), s = 0.5, v = 2), known_dense(relationship(r), s = 0.5, v = 2),
                 tolerance = 1e-10, label = paste("relationship", r))
  }
  expect_false(isTRUE(all.equal(known_dense(relationship(0.25)), known_dense(relationship(0.6)))))
})

test_that("a structure or label an earlier call sent is not found later", {
  known_call(relationship(0.25))
  expect_identical(error_text(known_call(NULL, known = list())),
                   paste("Source  not found in ainv_obj: \"info\" has no element named Row, the factor whose known",
                         "structure is looked up; it has none\n"))
  expect_identical(error_text(known_call(NULL, known = list(obj = list(B = relationship(0.25)),
                                                          info = list(Row = info_for("A"), X = info_for("B"))))),
                   "Source A not found in ainv_obj\n")
})

test_that("info elements describe the structure their Source names, wherever they stand", {
  A <- relationship(0.4)
  known <- list(obj = list(Ainv = solve(A), Other = diag(2)),
                info = list(X = info_for("Other"), Row = info_for("Ainv", inverse = 1L)))
  expect_equal(known_call(A, known = known), known_dense(A), tolerance = 1e-10)
})

test_that("a call lets its known structures go when it ends, whether it succeeds or fails", {
  # An element that counts its collection: only the engine could still hold
  # a list once the call has returned and the test dropped it.
  collected <- new.env()
  collected$n <- 0
  marked <- function(A, inverse = 0L) {
    e <- new.env()
    reg.finalizer(e, function(e) collected$n <- collected$n + 1)
    list(obj = list(A = A), info = list(Row = info_for("A", inverse = inverse)), marker = e)
  }
  A <- relationship(0.25)
  expect_equal(known_call(A, known = marked(A)), known_dense(A), tolerance = 1e-10)
  # Refused when the list is read, when its order is compared, when it is converted.
  expect_identical(error_text(known_call(NULL, known = marked(cbind(1:4, 1:4, 1)))),
                   "Known structure A: a triplet table must hold the inverse (\"inverse\" 1), not the matrix itself\n")
  expect_identical(error_text(known_call(NULL, known = marked(diag(2)))),
                   "Known structure A has order 2, the vm model has size 3\n")
  expect_identical(error_text(known_call(NULL, known = marked(matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)))),
                   "Known structure A: dpptrf: matrix is not positive definite (2)\n")
  invisible(gc())
  expect_identical(collected$n, 4)
})

test_that("a user's function that calls the engine again is refused, and the outer call ends cleanly", {
  # The inner call would empty the known structures the outer call's models
  # still use; it took the R session down.
  d <- trial_data()
  colv <- trial_vars("id", "Col", 1:4)
  colv$FacNam <- "G1"
  mixed <- list(Vars = list(Row = trial_vars("vm", "Row", 1:3), G1 = colv),
                Terms.obj = structure(1, term.labels = c("Row", "G1"), intercept = 0L, str.group = c("", "G1")))
  attr(mixed, "random") <- list(Vars = list(NULL, list(Call = list(
    list(FacNam = "G1", Fun = "own", Lvls = 1:4, Argv = "zk_inner_call")))))
  attr(d, "model.terms")$mixed <- mixed
  inner <- NULL
  zk_inner_call <- function(order) {
    inner <<- error_text(.Call("zk_data", trial_data(), list(obj = list(B = diag(5)), info = list(X = info_for("B"))),
                               trial_residual("ar1"), list(), trial_options(maxit = 0L), PACKAGE = "zelk"))
    diag(order)
  }
  assign("zk_inner_call", zk_inner_call, envir = globalenv())
  on.exit(rm("zk_inner_call", envir = globalenv()))
  known <- list(obj = list(A = A3), info = list(Row = info_for("A")))
  outer_call <- function() {
    capture.output(out <- .Call("zk_data", d, known, idv_residual(1), list(Row = g_param(1), G1 = g_param(1)),
                                trial_options(maxit = 0L), PACKAGE = "zelk"))
    out$criterion
  }
  refused <- outer_call()
  expect_identical(inner, paste("zk_data was called by a user's function while a call of it was running; it runs",
                                "one call at a time\n"))
  # The outer call is the one it would be had the function not called at all.
  assign("zk_inner_call", function(order) diag(order), envir = globalenv())
  expect_equal(refused, outer_call())
  expect_equal(known_call(A3), known_dense(A3), tolerance = 1e-10)
})

# A structure on the rows (order 3) or on the plots (order 12), its A-value
# beside the dense one.
structure_call <- function(M, factor = "Row", inverse = 0L) {
  d <- known_data()
  n <- if (factor == "Row") 3L else 12L
  attr(d, "model.terms")$mixed <- random_formula(stats::setNames(list(trial_vars("vm", factor, seq_len(n))), factor))
  known <- list(obj = list(A = M), info = stats::setNames(list(info_for("A", inverse = inverse)), factor))
  out <- NULL
  utils::capture.output(
    out <- .Call("zk_data", d, known, idv_residual(1), stats::setNames(list(g_param(1)), factor),
                 trial_options(maxit = 0L), PACKAGE = "zelk"))
  out$criterion
}

# The rows' structure given by its inverse Ai, which may have zero rows
# (effects without prior information, fixed): S absorbs the mean and the
# rows' effects through the mixed-model equations.
known_inverse_dense <- function(Ai) {
  d <- known_data()
  W <- cbind(1, outer(d$Row, 1:3, "==") * 1)
  X <- outer(d$Trt, 1:4, "==") * 1
  P <- rbind(0, cbind(0, Ai))
  S <- diag(12) - W %*% MASS::ginv(crossprod(W) + P) %*% t(W)
  Ci <- MASS::ginv(t(X) %*% S %*% X)
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

# The same with Z the plots' incidence: V = I + A on the plots.
plot_dense <- function(A) {
  d <- known_data()
  X <- outer(d$Trt, 1:4, "==") * 1
  Vi <- solve(diag(12) + A)
  one <- matrix(1, 12, 1)
  S <- Vi - Vi %*% one %*% solve(t(one) %*% Vi %*% one) %*% t(one) %*% Vi
  Ci <- MASS::ginv(t(X) %*% S %*% X)
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

test_that("known structures are read as what they are: one symmetry rule at every order, a positive diagonal", {
  A <- relationship(0.25)
  nudged <- function(M, i, j, by) { M[i, j] <- M[i, j] + by * max(abs(M)); M }
  P <- 0.3^abs(outer(1:12, 1:12, "-"))
  zero2 <- paste("Known structure A: diagonal element 2 is 0 and its row is not; a zero diagonal element of an",
                 "inverse needs a zero row")
  zeroG <- paste("Known structure A: diagonal element 2 is 0; a variance matrix G (\"inverse\" 0) has a positive",
                 "diagonal, or it cannot be inverted")
  # A zero row of an inverse: that row's effect is fixed.
  Az <- rbind(c(2, 0, 0.3), 0, c(0.3, 0, 1))
  as_square <- paste("a 3 x 3 matrix whose first two columns do not hold the row and column numbers of a lower",
                     "triangle is read as a square matrix, not as a triplet table")
  as_table <- paste("a 3 x 3 matrix that is not symmetric (within 1e-8 of its largest element) and whose first two",
                    "columns hold row and column numbers is read as a triplet table")
  cases <- list(
    # An inverse with a zero diagonal element, given or left out of its
    # row, whose row is not zero; a G with a zero diagonal element, which
    # cannot be inverted. An inverse with a zero row is read.
    list(M = Az, inverse = 1L, want = known_inverse_dense(Az)),
    list(M = cbind(c(1, 2, 3, 3), c(1, 2, 1, 3), c(2, 0, 0.3, 1)), inverse = 1L, want = known_inverse_dense(Az)),
    list(M = replace(A, c(2, 4, 5, 6, 8), 0), msg = paste0(zeroG, "\n")),
    list(M = cbind(c(1, 2, 2, 3), c(1, 1, 2, 3), c(2, 0.5, 0, 1)), inverse = 1L,
         msg = paste0(zero2, "\n")),
    list(M = cbind(c(1, 2, 3, 3), c(1, 1, 2, 3), c(2, 0.5, 0.2, 1)), inverse = 1L,
         msg = paste0(zero2, "\n")),
    list(M = cbind(c(1, 2, 2, 3), c(1, 1, 2, 3), c(2, 0.5, -1, 1)), inverse = 1L,
         msg = paste("Known structure A: diagonal element 2 is -1; a variance matrix or its inverse has no negative",
                     "diagonal\n")),
    list(M = replace(A, 5, 0), inverse = 1L,
         msg = paste0(zero2, "\n")),
    # Asymmetric square matrices of order 3 and 12 alike, named where they
    # differ most; a 3 x 3 one says why it was not read as triplets.
    list(M = nudged(A, 1, 2, 1e-7),
         msg = paste0("Known structure A: dense2dense: matrix is not symmetric: element (2, 1) differs from element ",
                      "(1, 2) by 1e-07, more than 1e-8 of its largest element 1; ", as_square, "\n")),
    list(M = nudged(nudged(P, 2, 7, 1e-3), 9, 3, -4e-4), factor = "Plot",
         msg = paste("Known structure A: dense2dense: matrix is not symmetric: element (7, 2) differs from element",
                     "(2, 7) by 0.001, more than 1e-8 of its largest element 1\n")),
    # A 3 x 3 table of triplets is read as one, and says so when refused.
    list(M = cbind(1:3, 1:3, c(2, 3, 4)),
         msg = paste0("Known structure A: a triplet table must hold the inverse (\"inverse\" 1), not the matrix ",
                      "itself; ", as_table, "\n")),
    list(M = cbind(c(1, 2, 3), c(1, 1, 3), c(2, 0.5, 4)), inverse = 1L,
         msg = paste0(zero2, "; ", as_table, "\n")),
    # Read: symmetric to rounding at both orders, and the 3 x 3 table.
    list(M = nudged(A, 3, 1, 1e-12), want = known_dense(A)),
    list(M = nudged(P, 12, 1, 1e-12), factor = "Plot", want = plot_dense(P)),
    list(M = cbind(1:3, 1:3, c(2, 3, 4)), inverse = 1L, want = known_dense(diag(1 / c(2, 3, 4)))))
  for (cs in cases) {
    call <- function() structure_call(cs$M, if (is.null(cs$factor)) "Row" else cs$factor,
                                      if (is.null(cs$inverse)) 0L else cs$inverse)
    label <- paste(deparse(cs$M[1:3, ], width.cutoff = 500L), collapse = "")
    if (is.null(cs$want)) {
      expect_identical(error_text(call()), cs$msg, label = label)
    } else {
      expect_equal(call(), cs$want, tolerance = 1e-9, label = label)
    }
  }
})

# A str() group over the columns whose one component is own(zk_own_fun).
own_call <- function(fun) {
  d <- trial_data()
  colv <- trial_vars("id", "Col", 1:4)
  colv$FacNam <- "G1"
  mixed <- list(Vars = list(G1 = colv), Terms.obj = structure(1, term.labels = "G1", intercept = 0L, str.group = "G1"))
  attr(mixed, "random") <- list(Vars = list(list(Call = list(
    list(FacNam = "G1", Fun = "own", Lvls = 1:4, Argv = "zk_own_fun")))))
  attr(d, "model.terms")$mixed <- mixed
  assign("zk_own_fun", fun, envir = globalenv())
  on.exit(rm("zk_own_fun", envir = globalenv()))
  out <- NULL
  utils::capture.output(
    out <- .Call("zk_data", d, list(), idv_residual(1), list(G1 = g_param(1)), trial_options(maxit = 0L),
                 PACKAGE = "zelk"))
  out$criterion
}

# V = I + Z G Z' with Z the columns' incidence.
col_dense <- function(G) {
  d <- trial_data()
  Z <- outer(d$Col, 1:4, "==") * 1
  X <- outer(d$Trt, 1:4, "==") * 1
  Vi <- solve(diag(12) + Z %*% G %*% t(Z))
  one <- matrix(1, 12, 1)
  S <- Vi - Vi %*% one %*% solve(t(one) %*% Vi %*% one) %*% t(one) %*% Vi
  Ci <- MASS::ginv(t(X) %*% S %*% X)
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

test_that("what an own() function returns is refused naming the function and the structure", {
  at <- "Structure G1: own(zk_own_fun): "
  range <- "outside the range [1e-150, 1e150] of variances\n"
  G <- 0.5 * G4
  cases <- list(
    list(f = function(order) c(NaN, 0, 1, 0, 0, 1, 0, 0, 0, 1), msg = "vec2dense: value 1 is not a finite number\n"),
    list(f = function(order) replace(diag(order), 1, Inf),
         msg = "dense2dense: element (1, 1) is not a finite number\n"),
    list(f = function(order) as.character(1:10), msg = "vec2dense: packed vector is of type character, not real\n"),
    list(f = function(order) diag(1L, order), msg = "dense2dense: matrix is of type integer, not real\n"),
    list(f = function(order) matrix(c(1, 2, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), order),
         msg = "dpptrf: matrix is not positive definite (2)\n"),
    # The variance range of every other variance parameter, on the diagonal
    # of V or of V^-1 as returned.
    list(f = function(order) 1e-200 * diag(order), msg = paste("diagonal element 1 of its result is 1e-200,", range)),
    list(f = function(order) structure(1e-200 * diag(order), INVERSE = 0L),
         msg = paste("diagonal element 1 of its result is 1e-200,", range)),
    list(f = function(order) replace(diag(order), 16, 2e150),
         msg = paste("diagonal element 4 of its result is 2e+150,", range)),
    list(f = function(order) replace(diag(order), 1, -1),
         msg = paste("diagonal element 1 of its result is -1,", range)),
    list(f = function(order) replace(G, 2, G[2] + 1e-4),
         msg = paste("dense2dense: matrix is not symmetric: element (2, 1) differs from element (1, 2) by 0.0001,",
                     "more than 1e-8 of its largest element 0.5\n")),
    # Within the range, V and V^-1 are read.
    list(f = function(order) G, want = col_dense(G)),
    list(f = function(order) structure(solve(G), INVERSE = 0L), want = col_dense(G)),
    list(f = function(order) 1e-140 * diag(order), want = col_dense(1e-140 * diag(4))))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    if (is.null(cs$want)) {
      expect_identical(error_text(own_call(cs$f)), paste0(at, cs$msg), label = paste("case", k))
    } else {
      expect_equal(own_call(cs$f), cs$want, tolerance = 1e-9, label = paste("case", k))
    }
  }
})
