call_zk <- function(data = trial_data(), known = list(), residual = trial_residual("ar1"), initial = list(),
                    options = trial_options()) {
  out <- NULL
  utils::capture.output(out <- .Call("zk_data", data, known, residual, initial, options, PACKAGE = "zelk"))
  out
}

test_that("wrong arguments end the call with their exact message, repeatedly, and leave R usable", {
  no_tol <- trial_options()
  no_tol$tol <- NULL
  short <- trial_residual("ar1")
  short$Field[[1]]$size <- 11L
  no_terms <- trial_data()
  attr(no_terms, "model.terms") <- NULL
  bad_terms <- trial_data()
  attr(bad_terms, "model.terms") <- "fixed"
  cases <- list(
    list(args = list(options = "maxit"), msg = "The options must be a list\n"),
    list(args = list(options = trial_options(maxit = "a")), msg = "Option \"maxit\" is not a number\n"),
    list(args = list(options = trial_options(maxit = list(1))), msg = "Option \"maxit\" must be numeric\n"),
    list(args = list(options = no_tol), msg = "Option \"tol\" is missing or empty\n"),
    list(args = list(options = trial_options(criterion = 1)),
         msg = "Option \"criterion\" must be a character string\n"),
    list(args = list(options = trial_options(search = NA_character_)), msg = "Option \"search\" is NA\n"),
    list(args = list(options = trial_options(maxit = 1e10)),
         msg = "Option \"maxit\" is out of the integer range\n"),
    list(args = list(known = 3), msg = "Known structures: not a list\n"),
    list(args = list(data = "plots"), msg = "The data must be a data frame\n"),
    list(args = list(data = no_terms), msg = "The permuteL formula has no terms\n"),
    list(args = list(data = bad_terms), msg = "The data's \"model.terms\" attribute is not a list\n"),
    list(args = list(residual = short),
         msg = "Rows in R do not match rows in data: the residual sections have 11 rows, the data 12\n"))
  for (round in 1:25) {
    for (cs in cases) {
      expect_identical(error_text(do.call(call_zk, cs$args)), cs$msg)
    }
  }
  gc()
  expect_identical(sum(as.numeric(1:100)), 5050)
  expect_identical(error_text(call_zk(options = trial_options(debug = "x"))), "Option \"debug\" is not a number\n")
})

test_that("the result list: names, types, a permutation of the units, and the design tables", {
  res <- call_zk(options = trial_options(design = 0L))
  expect_identical(names(res), c("permutation", "criterion"))
  expect_type(res$permutation, "integer")
  expect_length(res$permutation, 12L)
  expect_identical(sort(res$permutation), 1:12)
  expect_type(res$criterion, "double")
  expect_length(res$criterion, 1L)

  for (d in c(2L, -1L)) {
    expect_identical(names(call_zk(options = trial_options(design = d))), c("permutation", "criterion"))
  }

  res <- call_zk(options = trial_options(design = 1L))
  expect_identical(names(res), c("permutation", "criterion", "w1", "w2"))
  d <- trial_data()
  dense <- function(tab, nr, nc) {
    m <- matrix(0, nr, nc)
    m[tab[, 1:2, drop = FALSE]] <- tab[, 3]
    m
  }
  want <- list(w1 = outer(d$Trt, 1:4, "==") * 1, w2 = matrix(1, 12, 1))
  for (w in names(want)) {
    tab <- res[[w]]
    expect_true(is.matrix(tab) && is.double(tab), info = w)
    expect_identical(dim(tab), c(sum(want[[w]] != 0), 3L), info = w)
    expect_true(all(diff(tab[, 2]) >= 0), info = w)  # column by column
    expect_false(anyDuplicated(tab[, 1:2, drop = FALSE]) > 0, info = w)
    # The tables show the designs in data order, whatever the allocation.
    expect_identical(dense(tab, 12, ncol(want[[w]])), want[[w]], info = w)
  }
  expect_identical(sort(res$permutation), 1:12)
})

test_that("the criterion is the dense A-value (or PEV) of the returned allocation, for every search", {
  cases <- list(
    list(kind = "idv", opt = list(search = "random")),
    list(kind = "ar1", opt = list(search = "random")),
    list(kind = "ar1", opt = list(search = "random", search.threads = 2L)),
    list(kind = "ar1", opt = list(search = "randomwalk")),
    list(kind = "ar1", opt = list(search = "tabu", maxit = 5L)),
    list(kind = "ar1", opt = list(search = "tabu", maxit = 5L, search.threads = 2L)),
    list(kind = "ar1", opt = list(search = "tabu+rw", maxit = 5L)),
    list(kind = "ar1", opt = list(search = "random", criterion = "pev")),
    list(kind = "ar1", opt = list(search = "random", MPmethod = "svd")))
  for (cs in cases) {
    info <- paste(cs$kind, paste(names(cs$opt), unlist(cs$opt), collapse = " "))
    crit <- if (is.null(cs$opt$criterion)) "avalue" else cs$opt$criterion
    res <- call_zk(residual = trial_residual(cs$kind), options = do.call(trial_options, cs$opt))
    expect_identical(sort(res$permutation), 1:12, info = info)
    expect_equal(res$criterion, dense_criterion(res$permutation, cs$kind, crit), tolerance = 1e-8, info = info)
    # The best design found is never worse than the starting one.
    expect_lte(res$criterion, dense_criterion(1:12, cs$kind, crit) + 1e-10)
  }
})

test_that("maxit 0 returns the identity allocation with its criterion", {
  for (kind in c("idv", "ar1")) {
    res <- call_zk(residual = trial_residual(kind), options = trial_options(maxit = 0L, design = 1L))
    expect_identical(res$permutation, 1:12)
    expect_equal(res$criterion, dense_criterion(1:12, kind), tolerance = 1e-10)
  }
})

test_that("errors raised after the set-up reach R with their exact text", {
  long <- trial_residual("idv", size = 13L)
  expect_identical(error_text(call_zk(residual = long)),
                   "Rows in R do not match rows in data: the residual sections have at least 13 rows, the data 12\n")
  res <- call_zk(options = trial_options(maxit = 0L))
  expect_identical(res$permutation, 1:12)
})

test_that("progress labels follow verbose and debug, and every returning call says it cleans up", {
  stamp <- "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"
  console <- function(...) {
    utils::capture.output(res <- .Call("zk_data", trial_data(), list(), trial_residual("ar1"), list(),
                                       trial_options(maxit = 0L, ...), PACKAGE = "zelk"))
  }
  quiet <- console()
  expect_match(quiet[1], paste0("^", stamp, "$"))
  expect_match(quiet[length(quiet)], paste0("^Cleaning up: ", stamp, "$"))
  expect_false(any(grepl("Known structure|Fixed formula|Finished formula|Done swap|ZK Options", quiet)))

  loud <- console(verbose = 1L)
  labels <- c("Known structure\\(s\\) table: ", "Fixed formula: ", "Finished formula classes: ",
              "Done swap blocks: ", "Done design matrix \\(zkW\\): ", "Done SSP: ", "--> finished set-up: ")
  at <- vapply(labels, function(l) {
    i <- grep(paste0("^", l, stamp, "$"), loud)
    if (length(i) == 1) i else NA_integer_
  }, 1L)
  expect_false(anyNA(at))
  expect_false(is.unsorted(at))
  expect_true(any(grepl("^openMP active, [0-9]+ cores\\.$", loud)))
  expect_false(any(grepl("ZK Options|DONE FORMULAE", loud)))

  dbg1 <- console(debug = 1L)
  expect_true(all(c("ZK Options:", "DONE FORMULAE") %in% dbg1))
  expect_false(any(grepl("^Fixed formula: ", dbg1)))
  for (dbg in 2:3) {
    out <- console(debug = dbg)
    expect_false(any(c("ZK Options:", "DONE FORMULAE") %in% out), info = dbg)
    expect_identical("Legal swaps:" %in% out, dbg == 2L, info = dbg)
    expect_match(out[length(out)], paste0("^Cleaning up: ", stamp, "$"))
  }
})
