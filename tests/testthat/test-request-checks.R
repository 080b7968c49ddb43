# Requests that used to be answered for another model than the one written,
# or refused without saying what and where: each now ends with a message
# naming the term, option, structure, factor or attribute, or is answered
# with an R warning that names it and says what to do. Under
# options(warn = 2) the warning is the call's error, and R goes on.

ask <- function(data = trial_data(), known = list(), residual = trial_residual("ar1"), initial = list(),
                options = trial_options(maxit = 0L)) {
  out <- NULL
  utils::capture.output(out <- .Call("zk_data", data, known, residual, initial, options, PACKAGE = "zelk"))
  out
}

# The call's error ("" when it returns) and the R warnings it raised.
heard <- function(expr) {
  warnings <- character(0)
  error <- withCallingHandlers(
    tryCatch({ force(expr); "" }, error = function(e) conditionMessage(e)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(error = error, warnings = warnings)
}

with_terms <- function(...) {
  d <- trial_data()
  attr(d, "model.terms") <- utils::modifyList(attr(d, "model.terms"), list(...))
  d
}

# A random term's G parameters: outer idv of variance v, and each factor's
# own element (NA: no parameters).
g_of <- function(v = 0.5, ...) c(list(variance = list(model = "idv", size = 1L, initial = tg(v, "V"))), list(...))

# Known G4 for the treatments.
known_trt <- list(obj = list(A = G4), info = list(Trt = info_for("A")))

# A str() group over the columns with the one component own(fname).
own_data <- function(fname) {
  d <- trial_data()
  colv <- trial_vars("id", "Col", 1:4)
  colv$FacNam <- "G1"
  mixed <- list(Vars = list(G1 = colv), Terms.obj = structure(1, term.labels = "G1", intercept = 0L, str.group = "G1"))
  attr(mixed, "random") <- list(Vars = list(list(Call = list(list(FacNam = "G1", Fun = "own", Lvls = 1:4,
                                                                   Argv = fname)))))
  attr(d, "model.terms")$mixed <- mixed
  d
}

# Row:Trt, random, beside the searched Trt.
row_trt <- list(Row = trial_vars("id", "Row", 1:3), Trt = trial_vars("id", "Trt", 1:4))
row_trt_mixed <- function() {
  f <- random_formula(row_trt)
  attr(f$Terms.obj, "term.labels") <- "Row:Trt"
  attr(f$Terms.obj, "str.group") <- ""
  f
}

# A permuteL term at() a level of Row.
at_rows <- function(facnam, lvls)
  with_terms(permuteL = trial_formula(list(
    Site = list(Fun = "at", Obj = "Row", FacNam = facnam, Call = "at(Row)", Lvls = lvls, Argv = "Row"),
    Trt = trial_vars("id", "Trt", 1:4)), "Site:Trt"))

random_term <- paste("but the mixed formula has no random structure Trt: it would be searched as a fixed term and",
                     "its variance structure left unused. Give Trt in mixed as well, with its variance structure, to",
                     "search it as a random term, or give it in permuteL as a plain factor to search it as fixed\n")

test_that("refusals and warnings name what they are about, with and without options(warn = 2)", {
  zk_own_inverse2 <<- function(order) structure(diag(order), INVERSE = c(1L, 1L))
  zk_own_frame <<- function(order) as.data.frame(diag(order))
  on.exit(rm("zk_own_inverse2", "zk_own_frame", envir = globalenv()))
  cases <- list(
    # A searched term with a variance structure but no random structure of
    # its name in mixed.
    list(args = list(data = with_terms(permuteL = trial_formula(list(Trt = trial_vars("vm", "Trt", 1:4)), "Trt")),
                     known = known_trt),
         error = paste("Term Trt of permuteL carries the variance model vm,", random_term)),
    list(args = list(data = with_terms(permuteL = random_formula(list(Trt = trial_vars("id", "Trt", 1:4)))),
                     initial = list(Trt = g_of(1))),
         error = paste("Term Trt of permuteL is marked random,", random_term)),
    # A random term that involves the searched factor but does not move.
    list(args = list(data = with_terms(mixed = row_trt_mixed()),
                     initial = list(`Row:Trt` = g_of(0.5, Row = list(initial = NA_real_),
                                                     Trt = list(initial = NA_real_)))),
         warning = paste("Term Row:Trt of the mixed formula involves Trt, which the search moves, but is not",
                         "searched itself: its effects stay on the plots while Trt moves, so the criterion is not",
                         "that of the model written. Give Row:Trt in permuteR as well, under the same name, so that",
                         "it moves with the allocation")),
    # Fixed, it takes the treatments' information: the warning comes before
    # the error it explains.
    list(args = list(data = with_terms(fixed = trial_formula(row_trt, "Row:Trt", intercept = 1L))),
         error = "Disconnected design of order 3\n",
         warning = paste("Term Row:Trt of the fixed formula involves Trt, which the search moves, but is not",
                         "searched itself: its effects stay on the plots while Trt moves, so the criterion is not",
                         "that of the model written. Give Row:Trt in permuteR as well, under the same name, so that",
                         "it moves with the allocation")),
    # A known structure read for the other model: vm takes G^-1, vrk G.
    list(args = list(data = with_terms(permuteL = trial_formula(list(Trt = trial_vars("vm", "Trt", 1:4)), "Trt"),
                                       mixed = random_formula(list(Trt = trial_vars("vm", "Trt", 1:4)))),
                     known = list(obj = list(A = G4), info = list(Trt = info_for("A", tolvane = 1L))),
                     initial = list(Trt = g_of(0.5))),
         error = paste("Known structure A is read with \"tolvane\" 1, which keeps G: a vm model takes G^-1",
                       "(\"tolvane\" 0); give \"tolvane\" 0, or use vrk\n")),
    list(args = list(data = with_terms(permuteL = trial_formula(list(Trt = trial_vars("vrk", "Trt", 1:4)), "Trt"),
                                       mixed = random_formula(list(Trt = trial_vars("vrk", "Trt", 1:4)))),
                     known = known_trt,
                     initial = list(Trt = g_of(0.5, Trt = list(initial = tg(c(1, 0.5), c("V", "V")))))),
         error = paste("Known structure A is read with \"tolvane\" 0, which keeps G^-1: a vrk model takes G",
                       "(\"tolvane\" 1); give \"tolvane\" 1, or use vm\n")),
    # Options.
    list(args = list(options = trial_options(maxit = 0L, P = 1.5)),
         error = paste("Option \"P\" is 1.5; it must lie between 0 and 1 (the probability of accepting a worse",
                       "interchange)\n")),
    list(args = list(options = trial_options(maxit = 0L, tabuTime = -3L)),
         error = "Option \"tabuTime\" is -3; it must be 0 or more (the tabu tenure, in loops)\n"),
    list(args = list(options = c(trial_options(maxit = 0L), seed = 42L)),
         warning = "Option \"seed\" is not an option of the engine and is ignored"),
    list(args = list(options = c(trial_options(maxit = 0L), P = 0.9)),
         error = "Option \"P\" is given twice; give it once\n"),
    list(args = list(options = unname(trial_options(maxit = 0L))),
         error = "The options list has no names; every option is given by name, as in list(maxit = 1000L, ...)\n"),
    list(args = list(data = with_terms(mixed = random_formula(list(Row = trial_vars("id", "Row", 1:3)))),
                     initial = list(g_of(0.5))),
         error = paste("The initial values of the variance parameters are a list without names; each element is",
                       "named by its structure's term label\n")),
    # A factor's model is its function in the formula.
    list(args = list(data = with_terms(mixed = random_formula(list(Row = trial_vars("id", "Row", 1:3)))),
                     initial = list(Row = g_of(0.5, Row = list(initial = tg(c(1, 2, 3), rep("V", 3)),
                                                               model = "idh")))),
         error = paste("Structure Row, factor Row: its initial values give the variance model idh, but the formula",
                       "gives it id; a factor's model is set by its function in the formula (its \"Fun\"), and only",
                       "the outer model by the initial values' \"variance\" list\n")),
    # Known structures and own() results.
    list(args = list(data = with_terms(mixed = random_formula(list(Row = trial_vars("vm", "Row", 1:3)))),
                     known = list(obj = list(A = as.data.frame(A3)), info = list(Row = info_for("A"))),
                     initial = list(Row = g_of(0.5))),
         error = paste("Known structure A is a data frame; give it as a numeric matrix (as.matrix() of the frame), a",
                       "triplet table (a numeric matrix of 3 columns) or a packed lower triangle (a numeric vector)\n")),
    list(args = list(data = own_data("zk_own_frame"), residual = idv_residual(1), initial = list(G1 = g_of(1))),
         error = paste("Structure G1: own(zk_own_frame): its result is a data frame; return a numeric matrix",
                       "(as.matrix() of the frame), a triplet table (a numeric matrix of 3 columns) or a packed",
                       "lower triangle (a numeric vector)\n")),
    list(args = list(data = own_data("zk_own_inverse2"), residual = idv_residual(1), initial = list(G1 = g_of(1))),
         error = paste("Structure G1: own(zk_own_inverse2): Attribute INVERSE of the result of function",
                       "zk_own_inverse2 has 2 values; it takes one (1: the result is V, another number: it is",
                       "V^-1)\n")),
    # Initial values and residual sizes.
    list(args = list(data = with_terms(mixed = random_formula(list(Row = trial_vars("id", "Row", 1:3)))),
                     initial = list(Row = g_of(0.5, Row = list(initial = tg(1, as.character(seq_len(2^31))))))),
         error = "Structure Row, factor Row: The Tgamma attribute has 2147483648 codes for 1 initial values\n"),
    list(args = list(data = with_terms(mixed = random_formula(list(Row = trial_vars("id", "Row", 1:3)))),
                     initial = list(Row = g_of(0.5, Row = list(initial = tg(2, "v"))))),
         error = paste("Structure Row, factor Row: Initial value 1 has the Tgamma code \"v\"; the codes are R (a",
                       "correlation) and V (a variance)\n")),
    list(args = list(residual = within(trial_residual("ar1"), Field[[1]]$size <- c(12L, 12L))),
         error = "Residual section Field header: component \"size\" has 2 values; it takes one\n"),
    list(args = list(residual = within(trial_residual("ar1"), Field[[2]]$model <- c("ar1v", "idv"))),
         error = "Residual section Field, element 2: component \"model\" has 2 values; it takes one\n"),
    # at() levels.
    list(args = list(data = at_rows(character(0), integer(0))),
         error = "at() factor Site has no levels: its \"FacNam\" is empty; give one name per level selected\n"),
    list(args = list(data = at_rows("Site", 0L)),
         error = "at() factor Site selects level 0; its levels are numbered from 1\n"),
    list(args = list(data = at_rows(c("r1", "r0"), c(1L, 0L))),
         error = "at() factor Site selects level 0; its levels are numbered from 1\n"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    label <- paste("case", k)
    want <- list(error = if (is.null(cs$error)) "" else cs$error,
                 warnings = if (is.null(cs$warning)) character(0) else cs$warning)
    expect_identical(heard(do.call(ask, cs$args)), want, label = label)
    # Under warn = 2 a warning ends the call as its error, raised once the
    # call's objects are gone; the session goes on.
    old <- options(warn = 2)
    strict <- error_text(do.call(ask, cs$args))
    options(old)
    if (!is.null(cs$warning)) want$error <- paste0("(converted from warning) ", cs$warning)
    expect_identical(strict, want$error, label = paste(label, "under warn = 2"))
  }
  expect_equal(ask()$criterion, dense_criterion(1:12, "ar1"), tolerance = 1e-10)
})

test_that("the remedies the messages name are taken without a word", {
  # Trt random with the relationship G4: in permuteL and in mixed under one
  # name. Its inverse adds to C: the A-value is that of C = X'SX + G4^-1/s.
  d <- with_terms(permuteL = trial_formula(list(Trt = trial_vars("vm", "Trt", 1:4)), "Trt"),
                  mixed = random_formula(list(Trt = trial_vars("vm", "Trt", 1:4))))
  got <- heard(res <- ask(data = d, known = known_trt, initial = list(Trt = g_of(0.5))))
  expect_identical(got, list(error = "", warnings = character(0)))
  X <- outer(trial_data()$Trt, 1:4, "==") * 1
  Ri <- solve(trial_R("ar1"))
  one <- matrix(1, 12, 1)
  S <- Ri - Ri %*% one %*% solve(t(one) %*% Ri %*% one) %*% t(one) %*% Ri
  Ci <- solve(t(X) %*% S %*% X + solve(0.5 * G4))
  dd <- outer(diag(Ci), diag(Ci), "+") - 2 * Ci
  expect_equal(res$criterion, mean(dd[lower.tri(dd)]), tolerance = 1e-9)

  # Row:Trt moving with the allocation: given in permuteR too. A model
  # given in the initial values that agrees with the formula is taken.
  d <- with_terms(mixed = row_trt_mixed(), permuteR = trial_formula(row_trt, "Row:Trt"))
  got <- heard(ask(data = d, initial = list(`Row:Trt` = g_of(0.5, Row = list(initial = NA_real_, model = "id"),
                                                            Trt = list(initial = NA_real_)))))
  expect_identical(got, list(error = "", warnings = character(0)))

  # A fixed Row term beside Row:Trt moving with the allocation: Row itself
  # moves, unless the swap formula keeps every interchange within a row.
  row_fixed <- trial_formula(list(Row = trial_vars("id", "Row", 1:3)), "Row", intercept = 1L)
  d <- with_terms(fixed = row_fixed, mixed = row_trt_mixed(), permuteR = trial_formula(row_trt, "Row:Trt"))
  initial <- list(`Row:Trt` = g_of(0.5, Row = list(initial = NA_real_), Trt = list(initial = NA_real_)))
  got <- heard(ask(data = d, initial = initial))
  expect_length(got$warnings, 1)
  expect_match(got$warnings, "^Term Row of the fixed formula involves Row, which the search moves")
  attr(d, "model.terms")$swap <- trial_formula(list(Row = trial_vars("id", "Row", 1:3)), "Row")
  got <- heard(ask(data = d, initial = initial))
  expect_identical(got, list(error = "", warnings = character(0)))

  # Known options, maxit below 0 and any search text run as before.
  got <- heard(ask(options = trial_options(maxit = -4L, search = "no such search", P = 0, tabuTime = 0L)))
  expect_identical(got, list(error = "", warnings = character(0)))
})
