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
  d <- trial_data()
  attr(d, "model.terms")$mixed <- random_formula(list(Trt = trial_vars("idh", "Trt", 1:4)))
  for (method in c("evd", "svd")) {
    for (v in list(c(1e-150, 1, 1, 1), c(1, 1, 1e-150, 1))) {
      initial <- list(Trt = g_param(1, Trt = list(initial = tg(v, rep("V", 4)))))
      msg <- error_text(utils::capture.output(
        .Call("zk_data", d, list(), trial_residual("idv"), initial, trial_options(maxit = 0L, MPmethod = method),
              PACKAGE = "zelk")))
      label <- sprintf("%s, %s", method, paste(v, collapse = " "))
      value <- if (method == "evd") "eigenvalue" else "singular value"
      expect_match(msg, paste0("^The information matrix C is numerically singular: its smallest ", value,
                               " is [0-9.e-]+ times its largest, at or below tol = 1.05367e-08, so 3 directions ",
                               "of information would be dropped; the design itself is connected\n$"), label = label)
      ratio <- as.numeric(sub(".* is ([0-9.e-]+) times.*", "\\1", msg))
      expect_true(ratio < 1e-140, label = label)
    }
    # An explicit tol that cuts an ordinary direction says the same.
    m <- block_design(rep(1:4, each = 3), rep(1:4, each = 3), 1)
    got <- setup_of(m, MPmethod = method, tol = 0.5)
    expect_identical(got$error, "", label = method)
    got <- setup_of(block_design(c(1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4), rep(1:4, each = 3), 1), MPmethod = method,
                    tol = 0.9)
    expect_match(got$error, "numerically singular.*tol = 0.9, so [0-9]+ direction", label = method)
  }
})
