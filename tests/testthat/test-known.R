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
  expect_identical(error_text(known_call(NULL, known = list())), "Source  not found in ainv_obj\n")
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
  expect_identical(error_text(known_call(NULL, known = marked(cbind(1:3, 1:3, 1)))),
                   "Known structure A: a triplet table must hold the inverse (\"inverse\" 1), not the matrix itself\n")
  expect_identical(error_text(known_call(NULL, known = marked(diag(2)))),
                   "Known structure A has order 2, the vm model has size 3\n")
  expect_identical(error_text(known_call(NULL, known = marked(-A))),
                   "Known structure A: dpptrf: matrix is not positive definite (1)\n")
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
