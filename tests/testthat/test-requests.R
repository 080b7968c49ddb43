# Malformed or unusual requests: each ends the call with the engine's own
# message (naming the term, structure or record), raises no R warning, and
# leaves R able to run the next request.

request <- function(data = trial_data(), known = list(), residual = trial_residual("ar1"), initial = list(),
                    options = trial_options(maxit = 0L)) {
  out <- NULL
  utils::capture.output(out <- .Call("zk_data", data, known, residual, initial, options, PACKAGE = "zelk"))
  out
}

# The trial with a random formula: one term `label` over the factors of
# `vars` (Row and Col are there already).
with_mixed <- function(label, vars = list(), groups = "", random = NULL) {
  d <- trial_data()
  base <- list(Row = trial_vars("id", "Row", 1:3), Col = trial_vars("id", "Col", 1:4))
  vars <- utils::modifyList(base, vars)
  mt <- attr(d, "model.terms")
  mt$mixed <- list(Vars = vars, Terms.obj = structure(1, term.labels = label, intercept = 0L, str.group = groups))
  if (!is.null(random)) attr(mt$mixed, "random") <- list(Vars = random)
  attr(d, "model.terms") <- mt
  d
}

# G parameters of a term: the outer model and each factor's initial values.
g_param <- function(model = "idv", initial = tg(0.5, "V"), ...)
  list(variance = list(model = model, size = 1L, initial = initial), ...)

with_residual <- function(section = list(), dim = list(), kind = "ar1") {
  res <- trial_residual(kind)
  res$Field[[1]] <- utils::modifyList(res$Field[[1]], section)
  res$Field[[2]] <- utils::modifyList(res$Field[[2]], dim)
  res
}

with_data <- function(f) {
  d <- trial_data()
  f(d)
}

# G of order 3 as a packed lower triangle (a 3 x 3 matrix would read as a
# triplet table).
packed3 <- function(d) c(d[1], 0, d[2], 0, 0, d[3])

known_g <- function(m = packed3(c(1, 1, 1)), tolvane = 1L, inverse = 0L, label = "Row")
  list(obj = list(G = m),
       info = stats::setNames(list(list(Source = "G", singG = "", inverse = inverse, tolvane = tolvane,
                                         logdet = 0, geneticGroups = c(0L, 0L))), label))

# The message a request ends with, "" when it returns, and a note of any R
# warning (which must not escape the call).
outcome <- function(expr) {
  warned <- NULL
  msg <- withCallingHandlers(error_text(expr), warning = function(w) {
    warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!is.null(warned)) paste("warning:", warned) else msg
}

expect_healthy <- function() {
  res <- request(residual = trial_residual("ar1"), options = trial_options(maxit = 0L))
  expect_equal(res$criterion, dense_criterion(1:12, "ar1"), tolerance = 1e-10)
}

test_that("requests that crashed R or leaked R's errors and warnings end with the engine's message", {
  long <- trial_data()
  mt <- attr(long, "model.terms")
  mt$swap <- 1:2^31  # a compact sequence: a long vector that is never allocated
  attr(long, "model.terms") <- mt
  cases <- list(
    # Models whose matrix comes from a known structure or an R function.
    list(args = list(residual = with_residual(dim = list(model = "vm"))),
         msg = "Residual dimension Row: variance model vm needs a known structure or an R function, which a residual dimension cannot have\n"),
    list(args = list(residual = with_residual(dim = list(model = "tvrk"))),
         msg = "Residual dimension Row: variance model tvrk needs a known structure or an R function, which a residual dimension cannot have\n"),
    list(args = list(residual = with_residual(section = list(model = "vm")), options = trial_options(debug = 1L)),
         msg = "Residual section Field: variance model vm needs a known structure or an R function, which a residual section cannot have\n"),
    list(args = list(residual = with_residual(section = list(model = "own"))),
         msg = "Residual section Field: variance model own needs a known structure or an R function, which a residual section cannot have\n"),
    list(args = list(data = with_mixed("Row"), initial = list(Row = g_param("vm")), options = trial_options(debug = 1L)),
         msg = "Structure Row: variance model vm needs a known structure or an R function, which an outer model cannot have\n"),
    list(args = list(data = with_mixed("Row"), initial = list(Row = g_param("vrk"))),
         msg = "Structure Row: variance model vrk needs a known structure or an R function, which an outer model cannot have\n"),
    # A long vector where R's own length would refuse it.
    list(args = list(data = long), msg = "Component \"swap\" of the data's \"model.terms\" attribute is not a list\n"),
    # Components that R's coercion would turn into NA with a warning.
    list(args = list(residual = with_residual(section = list(size = "twelve"))),
         msg = "Residual section Field header: component \"size\" is not a number\n"),
    list(args = list(residual = with_residual(section = list(size = 1e10))),
         msg = "Residual section Field header: component \"size\" is out of the integer range\n"),
    list(args = list(data = with_data(function(d) { attr(d, "mvUnits") <- c("1", "b"); d })),
         msg = "The data frame's attribute \"mvUnits\" is not a number\n"),
    list(args = list(data = with_data(function(d) { attr(d, "mvUnits") <- 2^40; d })),
         msg = "The data frame's attribute \"mvUnits\" is out of the integer range\n"),
    list(args = list(data = with_data(function(d) {
      attr(attr(d, "model.terms")$fixed$Terms.obj, "intercept") <- "yes"
      d
    })), msg = "The \"intercept\" attribute of Terms.obj is not a number\n"),
    list(args = list(data = with_mixed("Site:Col", list(Site = list(
      Fun = "at", Obj = "Row", FacNam = c("s1", "s2"), Call = "at(Row)", Lvls = c("1", "two"), Argv = "Row")))),
      msg = "Component \"Lvls\" of Vars$Site is not a number\n"),
    list(args = list(known = known_g(inverse = "no")), msg = "Known structure Row: \"inverse\" is not a number\n"),
    list(args = list(known = known_g(tolvane = 3e9)),
         msg = "Known structure Row: \"tolvane\" is out of the integer range\n"),
    list(args = list(known = within(known_g(), info$Row$logdet <- "small")),
         msg = "Known structure Row: \"logdet\" is not a number\n"))
  old <- options(warn = 2)
  on.exit(options(old))
  for (round in 1:3) {
    for (cs in cases) expect_identical(outcome(do.call(request, cs$args)), cs$msg)
  }
  expect_healthy()
  # Text that holds a number is read as R would read it.
  expect_identical(outcome(request(residual = with_residual(section = list(size = "12")))), "")
})

test_that("grp() arguments name the columns read; a user's mistake is not an internal error", {
  d <- trial_data()
  d$x1 <- c(1, 2, 0, 1, 3, 1, 2, 0, 1, 1, 2, 3)
  d$x2 <- c(0, 1, 1, 2, 0, 1, 3, 1, 0, 2, 1, 1)
  d$x3 <- seq(0.5, 6, by = 0.5)
  with_fixed <- function(fixed, hidden = NULL) {
    g <- d
    attributes(g)[c("keep", "rkeep")] <- list(1L, 1L)
    mt <- attr(trial_data(), "model.terms")
    mt$fixed <- fixed
    mt$hidden <- hidden
    attr(g, "model.terms") <- mt
    g
  }
  xpr_vars <- function(label, expr)
    stats::setNames(list(list(Fun = "xpr", Obj = expr, FacNam = label, Call = label, Lvls = 1L, Argv = expr)), label)
  grp_data <- function(args)
    with_fixed(trial_formula(list(g = list(Fun = "grp", Obj = "g", FacNam = "g", Call = "grp(g)",
                                           Lvls = seq_along(args), Argv = args)), "g", intercept = 1L))
  # The operand z is itself an xpr() term of the hidden formula.
  hidden_xpr <- function()
    with_fixed(trial_formula(xpr_vars("e", "2*z"), "e", intercept = 1L),
               trial_formula(c(list(x1 = trial_vars("id", "x1", 1L)), xpr_vars("z", "x1+1")), c("x1", "z")))
  cases <- list(
    list(data = grp_data(c("x1", "x3")),
         msg = "grp() factor g: its arguments must name consecutive data columns; x3 does not follow x1\n"),
    list(data = grp_data(c("x3", "x4")), msg = "grp() factor g: argument x4 is not a data column\n"),
    list(data = grp_data(c("x2", "x1")),
         msg = "grp() factor g: its arguments must name consecutive data columns; x1 does not follow x2\n"),
    list(data = hidden_xpr(), msg = "xpr(2*z): operand z is a term that reads no data column\n"))
  for (cs in cases) expect_identical(outcome(request(data = cs$data)), cs$msg)

  # Arguments that do name consecutive columns read those columns.
  res <- request(data = grp_data(c("x2", "x3")), options = trial_options(maxit = 0L, design = 1L))
  w2 <- matrix(0, 12, 3)
  w2[res$w2[, 1:2]] <- res$w2[, 3]
  expect_identical(w2, cbind(1, d$x2, d$x3))
  expect_healthy()
})

test_that("missing values that would enter the design, and non-finite entries, stop naming term and record", {
  mixed_lin <- function(x) {
    d <- trial_data()
    d$x <- x
    mt <- attr(d, "model.terms")
    mt$fixed <- trial_formula(list(`lin(x)` = list(Fun = "lin", Obj = "x", FacNam = "lin(x)", Call = "lin(x)",
                                                   Lvls = 1L, Argv = "x")), "lin(x)", intercept = 1L)
    attr(d, "model.terms") <- mt
    d
  }
  covariate <- function(x, xpr = NULL) {
    d <- trial_data()
    d$x <- x
    mt <- attr(d, "model.terms")
    if (is.null(xpr)) {
      mt$fixed <- trial_formula(list(x = trial_vars("id", "x", 1L)), "x", intercept = 1L)
    } else {
      label <- paste0("xpr(", xpr, ")")
      mt$hidden <- trial_formula(list(x = trial_vars("id", "x", 1L)), "x")
      mt$fixed <- trial_formula(stats::setNames(list(list(Fun = "xpr", Obj = xpr, FacNam = label, Call = label,
                                                          Lvls = 1L, Argv = xpr)), label), label, intercept = 1L)
    }
    attr(d, "model.terms") <- mt
    d
  }
  x <- c(1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3)
  with_na <- replace(x, 5, NA)
  cases <- list(
    list(data = covariate(with_na), msg = "Factor x: missing value in record 5\n"),
    list(data = mixed_lin(with_na), msg = "Factor x: missing value in record 5\n"),
    list(data = covariate(with_na, "x*2"), msg = "Factor x in xpr(x*2): missing value in record 5\n"),
    list(data = covariate(replace(x, 7, Inf)), msg = "Term x: design entry inf in record 7 is not a finite number\n"),
    list(data = covariate(replace(x, 3, NaN)), msg = "Term x: design entry nan in record 3 is not a finite number\n"),
    list(data = covariate(replace(x, 2, 0), "1/x"),
         msg = "Term xpr(1/x): design entry inf in record 2 is not a finite number\n"),
    list(data = covariate(x, "x*inf"), msg = "Term xpr(x*inf): design entry inf in record 1 is not a finite number\n"))
  for (cs in cases) expect_identical(outcome(request(data = cs$data)), cs$msg)
  expect_healthy()
})

# The dense A-value of the trial with a random effect u ~ N(0, G) entering
# through Z: V = R + Z G Z', the fixed mean absorbed.
dense_mixed_criterion <- function(Z, G) {
  d <- trial_data()
  X <- outer(d$Trt, 1:4, "==") * 1
  Vi <- solve(trial_R("ar1") + Z %*% G %*% t(Z))
  one <- matrix(1, 12, 1)
  S <- Vi - Vi %*% one %*% solve(t(one) %*% Vi %*% one) %*% t(one) %*% Vi
  Ci <- MASS::ginv(t(X) %*% S %*% X)
  pairs <- which(upper.tri(Ci), arr.ind = TRUE)
  mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
}

test_that("an at() factor of a random term is an identity of order 1", {
  site <- list(`at(Row, 1)` = list(Fun = "at", Obj = "Row", FacNam = "at(Row, 1)", Call = "at(Row, 1)",
                                   Lvls = 1L, Argv = "Row"))
  data <- with_mixed("at(Row, 1):Col", site)
  initial <- list(`at(Row, 1):Col` = g_param(initial = tg(0.5, "V"), Col = list(initial = NA_real_)))
  res <- request(data = data, initial = initial)
  d <- trial_data()
  Z <- outer(d$Col, 1:4, "==") * (d$Row == 1)  # column effects in row 1 only
  expect_equal(res$criterion, dense_mixed_criterion(Z, diag(0.5, 4)), tolerance = 1e-8)
  expect_gt(abs(res$criterion - dense_criterion(1:12, "ar1")), 1e-3)  # the term does count
})

test_that("a str() group whose structure order differs from its design columns stops", {
  call <- list(list(FacNam = "Row", Fun = "id", Lvls = 1:3, Argv = character(0)),
               list(FacNam = "Col", Fun = "id", Lvls = 1:2, Argv = character(0)))
  vars <- list(S = list(Fun = "id", Obj = "Row", FacNam = "S", Call = "str", Lvls = 1L, Argv = character(0)))
  random <- list(list(), list(), list(Call = call))
  data <- with_mixed("Row:Col", vars, groups = "S", random = random)
  initial <- list(`Row:Col` = g_param())
  expect_identical(outcome(request(data = data, initial = initial)),
                   "str() group S: its variance structure has order 6, its terms have 12 design columns\n")
  call[[2]]$Lvls <- 1:4
  random <- list(list(), list(), list(Call = call))
  res <- request(data = with_mixed("Row:Col", vars, groups = "S", random = random), initial = initial)
  d <- trial_data()
  Z <- outer(d$Plot, 1:12, "==") * 1  # Row:Col is one effect per plot
  expect_equal(res$criterion, dense_mixed_criterion(Z, diag(0.5, 12)), tolerance = 1e-8)
})

test_that("negative variances and invalid correlations stop in every position", {
  ar1_row <- list(Row = trial_vars("ar1v", "Row", 1:3))
  g_case <- function(init, outer = tg(0.5, "V"))
    list(data = with_mixed("Row", ar1_row), initial = list(Row = g_param(initial = outer, Row = list(initial = init))))
  g_known <- function(ab, G = packed3(c(1, 1, 1)))
    list(data = with_mixed("Row", list(Row = trial_vars("vrk", "Row", 1:3))), known = known_g(G),
         initial = list(Row = g_param(Row = list(initial = tg(ab, c("V", "V"))))))
  cases <- list(
    # G: a random term's component model and its outer scale.
    list(args = g_case(tg(c(0.3, -2), c("R", "V"))), msg = "Structure Row: ar1v: variance parameter 1 is -2; variances must be positive\n"),
    list(args = g_case(tg(c(1.2, 2), c("R", "V"))), msg = "Structure Row: ar1v: correlation 1.2 lies outside (-1, 1) for size 3\n"),
    list(args = g_case(tg(c(0.3, 2), c("R", "V")), outer = tg(-0.5, "V")),
         msg = "Structure Row: outer scale -0.5 is negative; variances must be positive\n"),
    # K: a known structure and the parameters of the model built on it.
    list(args = g_known(c(-1, 1)), msg = "Structure Row: vrk: additive variance parameter is -1; variances must not be negative\n"),
    list(args = g_known(c(1, -0.5)), msg = "Structure Row: vrk: non-additive variance parameter is -0.5; variances must not be negative\n"),
    list(args = g_known(c(1, 1), G = packed3(c(1, -2, 1))),
         msg = "Known structure G: diagonal element 2 is -2; a variance matrix or its inverse has no negative diagonal\n"),
    # The residual section: its scale and its own model.
    list(args = list(residual = with_residual(section = list(initial = tg(-1, "V")))),
         msg = "Residual section Field: scale -1 is negative; variances must be positive\n"),
    list(args = list(residual = with_residual(section = list(model = "corv", initial = tg(c(1, -0.2), c("V", "R"))))),
         msg = "Residual section Field: corv: correlation -0.2 lies outside (-0.0909091, 1) for size 12\n"),
    # A residual dimension.
    list(args = list(residual = with_residual(dim = list(initial = tg(c(0.6, -2), c("R", "V"))))),
         msg = "Residual dimension Row: ar1v: variance parameter 1 is -2; variances must be positive\n"),
    list(args = list(residual = with_residual(dim = list(initial = tg(c(-1.5, 2), c("R", "V"))))),
         msg = "Residual dimension Row: ar1v: correlation -1.5 lies outside (-1, 1) for size 3\n"),
    list(args = list(residual = with_residual(dim = list(model = "us", initial = tg(c(1, 2, 1, 0, 0, 1), rep("V", 6))))),
         msg = "Residual dimension Row: us: the variance parameters do not form a positive definite matrix (leading minor 2)\n"),
    list(args = list(residual = with_residual(dim = list(model = "corgh", initial = tg(c(0.9, 0.9, -0.9, 1, 1, 1),
                                                                                        rep(c("R", "V"), each = 3))))),
         msg = "Residual dimension Row: corgh: the correlation parameters do not form a positive definite matrix (leading minor 3)\n"))
  for (cs in cases) expect_identical(outcome(do.call(request, cs$args)), cs$msg)

  # Valid values in the same positions give the dense criterion.
  ok <- g_case(tg(c(0.3, 2), c("R", "V")))
  res <- request(data = ok$data, initial = ok$initial)
  d <- trial_data()
  Z <- outer(d$Row, 1:3, "==") * 1
  expect_equal(res$criterion, dense_mixed_criterion(Z, 0.5 * 2 * 0.3^abs(outer(1:3, 1:3, "-"))), tolerance = 1e-8)
  expect_healthy()
})

test_that("refusals of the model's description say where, what was expected and what is known", {
  bound <- 1e-150 * (1 - 2^-52)
  known_rows <- function(info_names) {
    k <- known_g(packed3(c(1, 1, 1)), tolvane = 0L)
    names(k$info) <- info_names
    k
  }
  vm_rows <- with_mixed("Row", list(Row = trial_vars("vm", "Row", 1:3)))
  vm_models <- "id, idv, idh, ide, cor, corv, corh, corgh, ar1, ar1v, ar1h, us, vm, vrk, tvrk, own"
  functions <- paste("ar1, ar1h, ar1v, at, cor, corg, corgh, corgv, corh, corv, diag, grp, id, ide, idh, idv, lin,",
                     "tvrk, us, vm, vrk, xpr")
  cases <- list(
    # Initial values: the structure, factor, section or dimension they belong to.
    list(args = list(data = with_mixed("Row"), initial = list(Row = g_param(initial = structure(1L, Tgamma = "V")))),
         msg = "Structure Row, outer model: Initial values must be real numbers, not of type integer\n"),
    list(args = list(data = with_mixed("Row", list(Row = trial_vars("ar1v", "Row", 1:3))),
                     initial = list(Row = g_param(Row = list(initial = tg(c(0.3, 1, 2), c("R", "V")))))),
         msg = "Structure Row, factor Row: The Tgamma attribute has 2 codes for 3 initial values\n"),
    list(args = list(residual = with_residual(section = list(initial = structure(c(1, 2), Tgamma = "V")))),
         msg = "Residual section Field: The Tgamma attribute has 1 codes for 2 initial values\n"),
    list(args = list(residual = with_residual(dim = list(initial = structure(c(1L, 2L), Tgamma = c("R", "V"))))),
         msg = "Residual dimension Row: Initial values must be real numbers, not of type integer\n"),
    # A value just outside the range of variances reads as what it is.
    list(args = list(residual = with_residual(section = list(initial = tg(bound, "V")))),
         msg = paste("Residual section Field: idv: variance parameter 1 is 9.999999999999997e-151, outside the range",
                     "[1e-150, 1e150] of variances\n")),
    list(args = list(data = with_mixed("Row"), initial = list(Row = g_param(initial = tg(bound, "V")))),
         msg = paste("Structure Row: outer scale 9.999999999999997e-151 lies outside the range [1e-150, 1e150]",
                     "of variances\n")),
    list(args = list(residual = with_residual(dim = list(initial = tg(c(0.6, 1e150 * (1 + 2^-52)), c("R", "V"))))),
         msg = paste("Residual dimension Row: ar1v: variance parameter 1 is 1.0000000000000002e+150, outside the",
                     "range [1e-150, 1e150] of variances\n")),
    # A known structure looked up under a name "info" does not have.
    list(args = list(data = vm_rows, known = known_rows("1"), initial = list(Row = g_param())),
         msg = paste("Source  not found in ainv_obj: \"info\" has no element named Row, the factor whose known",
                     "structure is looked up; its names are 1\n")),
    list(args = list(data = vm_rows, known = list(), initial = list(Row = g_param())),
         msg = paste("Source  not found in ainv_obj: \"info\" has no element named Row, the factor whose known",
                     "structure is looked up; it has none\n")),
    # A factor the Vars list does not describe, or gives a function not known.
    list(args = list(data = with_mixed("Column")),
         msg = "Formula mixed, term Column: Neither Column nor  found in Vars list\n"),
    list(args = list(data = with_mixed("Row:Col", list(Col = trial_vars("ID", "Col", 1:4))),
                     initial = list(`Row:Col` = g_param())),
         msg = paste0("Formula mixed, term Row:Col: factor Col has function ID, which is not known; the functions of ",
                      "a factor are ", functions, "\n")),
    list(args = list(data = with_mixed("Row"), initial = list(Row = g_param("AR1v"))),
         msg = paste0("Structure Row: Variance model AR1v is not known; the known models are ", vm_models, "\n")),
    list(args = list(residual = with_residual(dim = list(model = "AR1v"))),
         msg = paste0("Residual dimension Row: Variance model AR1v is not known; the known models are ", vm_models,
                      "\n")),
    # Option values are refused when the options are read, before the data:
    # this data frame would be refused too.
    list(args = list(data = list(), options = trial_options(criterion = "best")),
         msg = "Criterion must be avalue or pev\n"),
    list(args = list(data = list(), options = trial_options(MPmethod = "qr")), msg = "Unrecognised MPmethod: qr\n"))
  for (cs in cases) expect_identical(outcome(do.call(request, cs$args)), cs$msg)
  # The printed value is the value refused.
  refused <- outcome(request(residual = with_residual(section = list(initial = tg(bound, "V")))))
  printed <- sub(".* is ([^,]*),.*", "\\1", refused)
  expect_identical(as.numeric(printed), bound)
  expect_false(identical(as.numeric(printed), 1e-150))
  expect_healthy()
})
