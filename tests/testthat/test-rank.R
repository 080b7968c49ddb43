# The rank of C: structural null directions are decided from the design
# alone, every other direction is information, cut only by the user's tol
# relative to C's largest eigenvalue. Checked against C built exactly from
# counts (exact_block_C), at variance ratios where the Schur complement
# cancels most of what it holds: it computes the between-block information
# 1 / (1 + 3 ratio) as a difference of terms of size 1, so the criterion is
# accurate to about 1e-16 times the ratio (1e-8 at 1e8; larger ratios are
# refused, test-accuracy.R). A covariate's offset is absorbed by the mean.

# The set-up's criterion and printed rank, or the error message.
setup_of <- function(m, ...) {
  out <- NULL
  msg <- ""
  console <- utils::capture.output(msg <- error_text(
    out <- .Call("zk_data", m$data, list(), m$residual, m$initial, trial_options(maxit = 0L, ...), PACKAGE = "zelk")))
  rank <- sub(".*rank C ([0-9]+)\\).*", "\\1", grep("^Initial criterion", console, value = TRUE))
  list(criterion = if (is.null(out)) NA else out$criterion, rank = as.integer(rank), error = msg)
}

test_that("connected designs read as connected at extreme ratios, with the exact criterion", {
  ind <- function(f) outer(f, sort(unique(f)), "==") * 1
  u <- c(0.31, -1.2, 0.84, 0.05, -0.6, 1.7, -0.22, 0.9, -1.45, 0.4, 1.1, -0.75)
  cases <- list()
  # Four treatments on whole blocks of three plots: all information lies
  # between blocks, which the block variance dwarfs.
  for (r in c(1, 1e4, 1e8))
    cases[[sprintf("whole blocks, ratio %g", r)]] <- list(
      trt = rep(1:4, each = 3), block = rep(1:4, each = 3), sb = r, rank = 3L, tol = 1e-10 + 1e-15 * r)
  # No mean; replications 1, 10 and 10 on whole blocks of two plots: C is
  # regular and the exact A-value is 0.4 (1 + 2 sb).
  cases[["no mean, 1/10/10, ratio 5e6"]] <- list(
    trt = rep(c(1, rep(2, 10), rep(3, 10)), each = 2), block = rep(1:21, each = 2), sb = 5e6, mean = FALSE,
    rank = 3L, tol = 1e-8, want = 4000000.4)
  # A complete block design with a searched covariate: a constant offset is
  # absorbed by the fixed mean, so C does not depend on it.
  for (offset in c(0, 1e4, 1e6))
    cases[[sprintf("covariate offset %g", offset)]] <- list(
      trt = rep(1:4, 3), block = rep(1:3, each = 4), sb = 2, cov = offset + u, u = u, rank = 4L,
      tol = 1e-10)
  for (name in names(cases)) {
    k <- cases[[name]]
    mean <- if (is.null(k$mean)) TRUE else k$mean
    X <- if (is.null(k$cov)) ind(k$trt) else cbind(ind(k$trt), k$u)
    C <- exact_block_C(X, k$block, 1, k$sb, mean = mean)
    null <- if (mean) c(rep(1, 4), rep(0, ncol(X) - 4))[seq_len(ncol(X))] else NULL
    if (mean && is.null(k$cov)) null <- rep(1, ncol(X))
    want <- exact_avalue(C, length(unique(k$trt)), null)
    if (!is.null(k$want)) expect_equal(want, k$want, tolerance = 1e-12, label = name)
    for (method in c("evd", "svd")) {
      label <- sprintf("%s, %s", name, method)
      got <- setup_of(block_design(k$trt, k$block, k$sb, mean, k$cov), MPmethod = method)
      expect_identical(got$error, "", label = label)
      expect_identical(got$rank, k$rank, label = label)
      expect_equal(got$criterion, want, tolerance = k$tol, label = label)
    }
  }
})

test_that("tol cutting a direction of information says C is numerically singular, not disconnected", {
  for (method in c("evd", "svd")) {
    # An explicit tol that cuts an ordinary direction.
    m <- block_design(rep(1:4, each = 3), rep(1:4, each = 3), 1)
    got <- setup_of(m, MPmethod = method, tol = 0.5)
    expect_identical(got$error, "", label = method)
    got <- setup_of(block_design(c(1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4), rep(1:4, each = 3), 1), MPmethod = method,
                    tol = 0.9)
    expect_match(got$error, paste0("^The information matrix C is numerically singular: its smallest ",
                                   if (method == "evd") "eigenvalue" else "singular value",
                                   " is [0-9.e-]+ times its largest, at or below tol = 0.9, so [0-9]+ direction"),
                 label = method)
  }
})

# Random treatments (the searched terms' own variances, K = G^-1 diagonal)
# in the trial's 12 plots under an iid residual of variance 3 and a fixed
# mean: X'SX = I - J/4, so C = A - J/4 with A = K + I, and by
# Sherman-Morrison C^-1 = A^-1 + u u' / s with u = A^-1 1 and
# s = 4 - 1'u = sum(k / (1 + k)), a sum of positive terms: exact at every
# variance. The direction of all treatments together lies in the span of
# the mean, so its information is K's alone: it counts however small K is,
# and a variance at either edge of the range leaves the rest of C as it is.
test_that("variances at the edges of the range give the exact criterion of random treatments", {
  d <- trial_data()
  crit <- function(v, criterion) {
    k <- 1 / v
    u <- 1 / (1 + k)
    s <- sum(k / (1 + k))
    if (criterion == "pev") return(mean(u + u^2 / s))
    dd <- outer(u, u, "+") + outer(u, u, "-")^2 / s
    mean(dd[lower.tri(dd)])
  }
  # The inverse holds a common part of about v / 4 in every entry, which
  # the A-value's differences cancel: eps v / 4 of absolute error, refused
  # once it may pass 1e-6 of the A-value.
  cases <- list(
    list(v = rep(1e8, 4), criterion = "avalue", tol = 1e-8),
    list(v = rep(1e15, 4), criterion = "pev", want = 2.5e14),
    list(v = rep(1e12, 4), criterion = "avalue", refused = TRUE),
    list(v = rep(1e15, 4), criterion = "avalue", refused = TRUE),
    list(v = rep(1e150, 4), criterion = "pev"),
    list(v = c(1e-150, 1, 1, 1), criterion = "avalue"),
    list(v = c(1, 1, 1e-150, 1), criterion = "pev"),
    list(v = c(1, 1, 1e150, 1), criterion = "avalue"),
    list(v = c(2^31 - 1, 1, 1, 1), criterion = "avalue"))
  attr(d, "model.terms")$mixed <- random_formula(list(Trt = trial_vars("idh", "Trt", 1:4)))
  for (cs in cases) {
    want <- crit(cs$v, cs$criterion)
    if (!is.null(cs$want)) expect_equal(want, cs$want, tolerance = 1e-11)
    initial <- list(Trt = g_param(1, Trt = list(initial = tg(cs$v, rep("V", 4)))))
    for (method in c("evd", "svd")) {
      label <- sprintf("%s, %s, %s", paste(cs$v, collapse = " "), cs$criterion, method)
      out <- NULL
      msg <- error_text(utils::capture.output(out <- .Call(
        "zk_data", d, list(), trial_residual("idv"), initial,
        trial_options(maxit = 0L, MPmethod = method, criterion = cs$criterion), PACKAGE = "zelk")))
      if (isTRUE(cs$refused)) {
        expect_match(msg, "^The A-value cannot be computed to 1e-6: .*use the criterion pev\n$", label = label)
        next
      }
      expect_identical(msg, "", label = label)
      expect_equal(out$criterion, want, tolerance = if (is.null(cs$tol)) 1e-9 else cs$tol, label = label)
    }
  }
})

# Random treatments under a known inverse K of their own (vm, "inverse" 1)
# in the trial's 12 plots with a fixed mean and an AR1 x AR1 residual:
# C = K + X'SX exactly from dense algebra. A zero row fixes a check inside
# the structure; a singular K (4I - J, null vector 1) leaves C singular in
# the direction of all treatments together, whose X v lies in the span of
# the mean: the Moore-Penrose inverse of C of rank 3.
test_that("known inverses with zero rows or a null space give the exact criterion", {
  d <- trial_data()
  attr(d, "model.terms")$mixed <- random_formula(list(Trt = trial_vars("vm", "Trt", 1:4)))
  X <- outer(d$Trt, 1:4, "==") * 1
  Ri <- solve(trial_R("ar1"))
  one <- matrix(1, 12, 1)
  S <- Ri - Ri %*% one %*% solve(t(one) %*% Ri %*% one) %*% t(one) %*% Ri
  J <- matrix(1, 4, 4)
  blocks <- function(a, B) rbind(cbind(diag(0, a), matrix(0, a, ncol(B))), cbind(matrix(0, nrow(B), a), B))
  cases <- list(
    list(what = "check 1 fixed", K = blocks(1, solve(A3)), rank = 4L),
    list(what = "checks 1 and 2 fixed", K = blocks(2, diag(c(2, 0.5))), rank = 4L),
    list(what = "checks 1 and 2 fixed, triplets", K = blocks(2, diag(c(2, 0.5))), triplet = TRUE, rank = 4L),
    list(what = "4I - J", K = 4 * diag(4) - J, rank = 3L, null = rep(1, 4)),
    list(what = "(4I - J) / 2", K = (4 * diag(4) - J) / 2, rank = 3L, null = rep(1, 4)))
  for (cs in cases) {
    C <- cs$K + t(X) %*% S %*% X
    want <- exact_avalue(C, 4, cs$null)
    obj <- if (isTRUE(cs$triplet)) {
      # A zero row is given by its zero diagonal triplet.
      ij <- which(lower.tri(cs$K, diag = TRUE) & (cs$K != 0 | diag(4) == 1), arr.ind = TRUE)
      ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
      cbind(ij, cs$K[ij])
    } else cs$K
    known <- list(obj = list(Kt = obj), info = list(Trt = info_for("Kt", inverse = 1L)))
    for (method in c("evd", "svd")) {
      label <- sprintf("%s, %s", cs$what, method)
      out <- NULL
      msg <- ""
      console <- utils::capture.output(msg <- error_text(out <- .Call(
        "zk_data", d, known, trial_residual("ar1"), list(Trt = g_param(1)),
        trial_options(maxit = 0L, MPmethod = method), PACKAGE = "zelk")))
      expect_identical(msg, "", label = label)
      expect_equal(out$criterion, want, tolerance = 1e-9, label = label)
      rank <- sub(".*rank C ([0-9]+)\\).*", "\\1", grep("^Initial criterion", console, value = TRUE))
      expect_identical(as.integer(rank), cs$rank, label = label)
    }
  }
  # A G read as such ("inverse" 0) must be inverted: a zero diagonal element
  # is refused, named.
  known <- list(obj = list(G = diag(c(1, 0, 1, 1))), info = list(Trt = info_for("G")))
  expect_identical(error_text(utils::capture.output(.Call(
    "zk_data", d, known, trial_residual("ar1"), list(Trt = g_param(1)), trial_options(maxit = 0L),
    PACKAGE = "zelk"))),
    paste("Known structure G: diagonal element 2 is 0; a variance matrix G (\"inverse\" 0) has a positive diagonal,",
          "or it cannot be inverted\n"))
})

# A searched covariate beside the treatments that the mean aliases, exactly
# or to within 1e-12 of its size, at offsets up to 1e8: a second structural
# null direction. A covariate 1e-4 away from it is connected.
test_that("a searched covariate aliased with a fixed column is a disconnected design", {
  u <- c(0.31, -1.2, 0.84, 0.05, -0.6, 1.7, -0.22, 0.9, -1.45, 0.4, 1.1, -0.75)
  trt <- rep(1:4, 3)
  block <- rep(1:3, each = 4)
  for (method in c("evd", "svd")) {
    for (offset in c(1, 1e4, 1e7, 1e8)) {
      for (cov in list(rep(offset, 12), offset * (1 + 1e-13 * u))) {
        got <- setup_of(block_design(trt, block, 2, cov = cov), MPmethod = method)
        expect_identical(got$error, "Disconnected design of order 1\n", label = sprintf("%g, %s", offset, method))
      }
    }
    got <- setup_of(block_design(trt, block, 2, cov = 5 + 1e-4 * u), MPmethod = method)
    expect_identical(got$error, "", label = method)
    expect_identical(got$rank, 4L, label = method)
  }
})

# Levels of the searched factor that no unit holds are structural null
# directions by themselves: 5000 levels, 6 of them in the field.
test_that("unused levels of a searched factor make a disconnected design of their count", {
  d <- trial_data()
  d$Trt <- rep(1:6, 2)
  attr(d, "model.terms")$permuteL <- trial_formula(list(Trt = trial_vars("id", "Trt", 1:5000)), "Trt")
  for (method in c("evd", "svd")) {
    msg <- error_text(utils::capture.output(.Call(
      "zk_data", d, list(), trial_residual("idv"), list(), trial_options(maxit = 0L, MPmethod = method),
      PACKAGE = "zelk")))
    expect_identical(msg, "Disconnected design of order 4994\n", label = method)
  }
})
