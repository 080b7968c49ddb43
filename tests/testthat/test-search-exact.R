# Sparse designs, where many interchanges pass through or into designs with a
# further null direction of C: 12 genotypes x 2 replicates in fixed blocks of
# 2 and of 3, and 8 genotypes x 2 replicates on a 4 x 4 field with fixed rows
# and columns. Every search form, many runs: the returned design is connected
# and the returned criterion is its dense A-value.

exact_design <- function(kind) {
  if (kind == "field") {
    N <- 16L
    d <- data.frame(..resolve = rep(1L, N), Gen = c(1:8, 2:8, 1L), Row = rep(1:4, each = 4), Col = rep(1:4, 4),
                    Plot = 1:N)
    fixed <- trial_formula(list(Row = trial_vars("id", "Row", 1:4), Col = trial_vars("id", "Col", 1:4)),
                           c("Row", "Col"), intercept = 1L)
    B <- cbind(1, outer(d$Row, 1:4, "=="), outer(d$Col, 1:4, "=="))
    ng <- 8L
  } else {
    size <- as.integer(kind)
    N <- 24L
    d <- data.frame(..resolve = rep(1L, N), Gen = c(1:12, 2:12, 1L), Blk = rep(1:(N / size), each = size),
                    Plot = 1:N)
    fixed <- trial_formula(list(Blk = trial_vars("id", "Blk", 1:(N / size))), "Blk", intercept = 1L)
    B <- cbind(1, outer(d$Blk, 1:(N / size), "=="))
    ng <- 12L
  }
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- list(fixed = fixed,
                                 permuteL = trial_formula(list(Gen = trial_vars("id", "Gen", 1:ng)), "Gen"))
  residual <- structure(list(Field = list(list(size = N, initial = tg(1, "V"), model = "idv"),
                                          trial_dim("Plot", "idv", N, tg(1, "V")))),
                        conditioning.factor = "")
  S <- diag(N) - B %*% MASS::ginv(crossprod(B)) %*% t(B)
  list(data = d, residual = residual, S = S, W = outer(d$Gen, 1:ng, "==") * 1)
}

exact_check <- function(design, perm) {
  X <- design$W[perm, , drop = FALSE]
  C <- t(X) %*% design$S %*% X
  Ci <- MASS::ginv(C)
  dd <- outer(diag(Ci), diag(Ci), "+") - 2 * Ci
  list(rank = qr(C, tol = 1e-9)$rank, avalue = mean(dd[lower.tri(dd)]))
}

test_that("every search form returns a connected design and its dense A-value on sparse designs", {
  forms <- list(
    list(search = "random", update4 = 4L), list(search = "random", update4 = 40L),
    list(search = "random", update4 = 0L), list(search = "random", search.threads = 3L),
    list(search = "randomwalk", P = 0.3), list(search = "tabu", maxit = 2L, random.start = 20L),
    list(search = "tabu+rw", maxit = 3L, random.start = 20L, localSearch = 30L),
    list(search = "tabu", maxit = 2L, search.threads = 3L),
    list(search = "tabu", time = 40L, maxit = 5L))
  runs <- 100
  for (kind in c("2", "3", "field")) {
    design <- exact_design(kind)
    ng <- ncol(design$W)
    start <- exact_check(design, seq_len(nrow(design$W)))
    expect_identical(start$rank, ng - 1L)
    for (form in forms) {
      opts <- do.call(trial_options, utils::modifyList(list(maxit = 150L, tabuTime = 3L), form))
      wrong <- 0
      for (run in seq_len(runs)) {
        if (run %% 2 == 0) opts$MPmethod <- "svd" else opts$MPmethod <- "evd"
        out <- NULL
        console <- utils::capture.output(
          out <- .Call("zk_data", design$data, list(), design$residual, list(), opts, PACKAGE = "zelk"))
        dense <- exact_check(design, out$permutation)
        final <- grep("^(Final criterion after|Criterion after [0-9]+ iterations:)", console, value = TRUE)
        printed <- as.numeric(sub("^[^:]*: ([-0-9.e+]+).*$", "\\1", final[length(final)]))
        ok <- identical(sort(out$permutation), seq_len(nrow(design$W))) && dense$rank == ng - 1L &&
          abs(out$criterion - dense$avalue) <= 1e-9 * dense$avalue && abs(printed - out$criterion) < 1e-6 &&
          out$criterion <= start$avalue + 1e-12
        if (!ok) wrong <- wrong + 1
      }
      expect_identical(wrong, 0, info = paste(kind, paste(names(form), unlist(form), collapse = " ")))
    }
  }
})
