# Covariates with offsets and extreme variance ratios, against C built
# exactly in R. A covariate's offset lies along the mean, which the fixed
# columns absorb, so the criterion must not depend on it. A variance ratio
# makes the Schur complement hold the information as a small difference of
# large terms: the criterion comes within 1e-6 of the exact one, or the
# call is refused naming the ratio.

cov_var <- function(name) list(Fun = "lin", Obj = name, FacNam = name, Call = sprintf("lin(%s)", name),
                               Lvls = 1L, Argv = name)

# The trial (fixed mean, idv or ar1 residual) with a fixed covariate z.
fixed_cov_trial <- function(z) {
  d <- trial_data()
  d$z <- z
  attr(d, "model.terms")$fixed <- trial_formula(list(z = cov_var("z")), "z", intercept = 1L)
  d
}

# A-value over the first a effects of C = X' S X with S = R^-1 less its
# projection on the fixed columns F (R^-1 weighted), C's null space spanned
# by `null`.
gls_avalue <- function(X, F, R, a = ncol(X), null = rep(1, ncol(X))) {
  Ri <- solve(R)
  S <- Ri - Ri %*% F %*% solve(t(F) %*% Ri %*% F, t(F) %*% Ri)
  exact_avalue(t(X) %*% S %*% X, a, null)
}

call_text <- function(data, residual, initial = list(), ...) {
  out <- NULL
  console <- utils::capture.output(msg <- error_text(
    out <- .Call("zk_data", data, list(), residual, initial, trial_options(maxit = 0L, ...), PACKAGE = "zelk")))
  list(criterion = if (is.null(out)) NA else out$criterion, error = msg, console = console, out = out)
}

test_that("a fixed covariate's offset does not change the criterion", {
  d <- trial_data()
  X <- outer(d$Trt, 1:4, "==") * 1
  u <- (d$Row * d$Col) %% 7
  for (kind in c("idv", "ar1")) {
    want <- gls_avalue(X, cbind(1, u), trial_R(kind))
    for (offset in c(0, 5e3, 1e6, 1e8))
      for (method in c("evd", "svd")) {
        label <- sprintf("%s residual, offset %g, %s", kind, offset, method)
        got <- call_text(fixed_cov_trial(offset + u), trial_residual(kind), MPmethod = method)
        expect_identical(got$error, "", label = label)
        expect_equal(got$criterion, want, tolerance = 1e-10, label = label)
      }
  }
})

test_that("a fixed covariate aliased with a treatment stays aliased at any offset, a nearly aliased one connected", {
  d <- trial_data()
  X <- outer(d$Trt, 1:4, "==") * 1
  u <- c(0.31, -1.2, 0.84, 0.05, -0.6, 1.7, -0.22, 0.9, -1.45, 0.4, 1.1, -0.75)
  for (offset in c(0, 1e6, 1e7))
    for (method in c("evd", "svd")) {
      label <- sprintf("offset %g, %s", offset, method)
      got <- call_text(fixed_cov_trial(offset + X[, 1]), trial_residual("idv"), MPmethod = method)
      expect_identical(got$error, "Disconnected design of order 1\n", label = label)
      # The reference takes the covariate as stored: past an offset of 1e6
      # its small part is held to fewer digits, and the offset comes off
      # exactly.
      z <- offset + X[, 1] + 0.01 * u
      want <- gls_avalue(X, cbind(1, z - offset), trial_R("idv"))
      got <- call_text(fixed_cov_trial(z), trial_residual("idv"), MPmethod = method)
      expect_identical(got$error, "", label = label)
      expect_equal(got$criterion, want, tolerance = 1e-8, label = label)
    }
})

test_that("a searched covariate's offset does not change the criterion, and design = 1 returns it as given", {
  u <- c(0.31, -1.2, 0.84, 0.05, -0.6, 1.7, -0.22, 0.9, -1.45, 0.4, 1.1, -0.75)
  trt <- rep(1:4, 3)
  block <- rep(1:3, each = 4)
  X <- cbind(outer(trt, 1:4, "==") * 1, u)
  want <- exact_avalue(exact_block_C(X, block, 1, 2), 4, c(rep(1, 4), 0))
  for (offset in c(0, 1e4, 1e6, 1e7, 1e8))
    for (method in c("evd", "svd")) {
      label <- sprintf("offset %g, %s", offset, method)
      m <- block_design(trt, block, 2, cov = offset + u)
      got <- call_text(m$data, m$residual, m$initial, MPmethod = method, design = 1L)
      expect_identical(got$error, "", label = label)
      expect_equal(got$criterion, want, tolerance = 1e-8, label = label)
      w1 <- got$out$w1
      expect_identical(w1[w1[, 2] == 5, 3], offset + u, label = label)
    }
  # A fixed covariate comes back as given too.
  d <- trial_data()
  z <- 1e8 + (d$Row * d$Col) %% 7
  got <- call_text(fixed_cov_trial(z), trial_residual("idv"), design = 1L)
  w2 <- got$out$w2
  expect_identical(w2[w2[, 2] == 2, 3], z)
  expect_identical(w2[w2[, 2] == 1, 3], rep(1, 12))
})

test_that("extreme variance ratios give the exact criterion or a refusal that names the ratio", {
  # Four treatments on whole blocks of three plots: exact A = 2 (se + 3 sb) / 3.
  trt <- rep(1:4, each = 3)
  cases <- list(
    list(se = 1, sb = 1e8), list(se = 1, sb = 1e-150), list(se = 1e8, sb = 1), list(se = 1e150, sb = 1),
    list(se = 1e-150, sb = 1e-150), list(se = 1e150, sb = 1e150),
    list(se = 1, sb = 1e10, ratio = 3e10), list(se = 1, sb = 1e14, ratio = 3e14),
    list(se = 1, sb = 1e150, ratio = 1e15), list(se = 1e-150, sb = 1, ratio = 1e15),
    list(se = 1e-12, sb = 1, ratio = 3e12))
  for (k in cases) {
    m <- block_design(trt, trt, k$sb)
    m$residual$Field[[1]]$initial <- tg(k$se, "V")
    want <- 2 * (k$se + 3 * k$sb) / 3
    for (method in c("evd", "svd")) {
      label <- sprintf("se %g, sb %g, %s", k$se, k$sb, method)
      got <- call_text(m$data, m$residual, m$initial, MPmethod = method)
      if (is.null(k$ratio)) {
        expect_identical(got$error, "", label = label)
        expect_equal(got$criterion, want, tolerance = 1e-6, label = label)
        next
      }
      expect_match(got$error, paste0("^The criterion cannot be computed to 1e-6: the information of the searched ",
                                     "effects is (at least )?[0-9.e+]+ times smaller than the terms the Schur ",
                                     "complement computes it from, so the criterion's expected relative error is ",
                                     "(at least )?[0-9.e+-]+\\. .*bring the variance parameters closer together"),
                   label = label)
      ratio <- as.numeric(sub(".* is (at least )?([0-9.e+]+) times smaller.*", "\\2", got$error))
      expect_true(ratio >= k$ratio / 10, label = label)
    }
  }
  # Below an expected error of 1e-8 nothing is said; up to 1e-6 the console
  # gives the expected error.
  m <- block_design(trt, trt, 1e4)
  expect_false(any(grepl("expected relative error", call_text(m$data, m$residual, m$initial)$console)))
  m <- block_design(trt, trt, 1e8)
  expect_true(any(grepl("^Note: the criterion's expected relative error is [0-9.e-]+ ",
                        call_text(m$data, m$residual, m$initial)$console)))
})

test_that("information from the searched terms' variance alone is not taken for cancellation", {
  # Random treatments of variance sg: C = I / sg + (I - J/4), exact. The
  # inverse holds about sg / 4 in every entry, which the A-value's
  # differences cancel: eps sg / 4 of absolute error, within 1e-8 at 1e8,
  # and at 1e15 a refusal that gives the ratio and the remedies.
  d <- trial_data()
  attr(d, "model.terms")$mixed <- random_formula(list(Trt = trial_vars("id", "Trt", 1:4)))
  for (sg in c(1e8, 1e15))
    for (method in c("evd", "svd")) {
      label <- sprintf("sg %g, %s", sg, method)
      got <- call_text(d, trial_residual("idv"), list(Trt = g_param(sg)), MPmethod = method, tol = 1e-14)
      if (sg > 1e12) {
        expect_match(got$error, paste("^The A-value cannot be computed to 1e-6: the inverse of C holds variances",
                                      "1.25e\\+14 times the A-value.*or use the criterion pev\n$"), label = label)
        next
      }
      expect_identical(got$error, "", label = label)
      expect_equal(got$criterion, 2 / (1 + 1 / sg), tolerance = 1e-8, label = label)
    }
  got <- call_text(d, trial_residual("idv"), list(Trt = g_param(1e8)), criterion = "pev", tol = 1e-14)
  expect_identical(got$error, "")
  # Within 1e-8 here: the direction 1 is held from K alone, up to the
  # rounding of X'SX in it.
  expect_equal(got$criterion, (3 / (1 + 1e-8) + 1e8) / 4, tolerance = 1e-8)
})
