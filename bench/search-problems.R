# The three fixed design problems of bench/search-quality.R, built as the R
# front end hands them to the engine: the five arguments of zk_data
# (data frame with its "model.terms", known structures, residual, initial
# values of the variance parameters, options). The start allocation is the
# data order; it is drawn once here with a fixed seed, so every run starts
# from the same design.

tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)

q_vars <- function(obj, lvls, fun = "id")
  list(Fun = fun, Obj = obj, FacNam = obj, Call = obj, Lvls = lvls, Argv = character(0))

# A random formula carries "str.group" (here "" for every term: no groups).
q_formula <- function(vars, labels, intercept = 0L, random = FALSE) {
  terms <- structure(1, term.labels = labels, intercept = intercept)
  if (random) attr(terms, "str.group") <- rep("", length(labels))
  list(Vars = vars, Terms.obj = terms)
}

# Factor terms with an id model, one per name; levels 1 .. max of the column.
q_factors <- function(d, names, intercept = 0L, random = FALSE)
  q_formula(setNames(lapply(names, function(n) q_vars(n, seq_len(max(d[[n]])))), names), names, intercept,
            random)

q_frame <- function(d, terms) {
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- terms
  d
}

q_dim <- function(facnam, model, n, initial)
  list(facnam = facnam, model = model, uniq = seq_len(n), levels = as.character(seq_len(n)), initial = initial)

q_residual_iid <- function(n)
  structure(list(Field = list(list(size = n, initial = tg(1, "V"), model = "idv"),
                              q_dim("Plot", "idv", n, tg(1, "V")))),
            conditioning.factor = "")

q_residual_ar1 <- function(n, rows, cols, rho_row, rho_col)
  structure(list(Field = list(list(size = n, initial = tg(1, "V"), model = "idv"),
                              q_dim("Row", "ar1v", rows, tg(c(rho_row, 1), c("R", "V"))),
                              q_dim("Col", "ar1v", cols, tg(c(rho_col, 1), c("R", "V"))))),
            conditioning.factor = "")

# Codes 1, 2, ... of the distinct pairs (a, b), in order of appearance.
q_codes <- function(a, b) match(paste(a, b), unique(paste(a, b)))

# Treatments of `reps` complete replicates, each in its own random order.
q_shuffled_reps <- function(t, reps) as.vector(replicate(reps, sample.int(t)))

# 1. A 9 x 11 field (columns fastest), 25 treatments: 24 with 4 plots and one
#    with 3; rows and columns fixed; iid residual.
problem_field_iid <- function() {
  set.seed(20261213)
  rows <- 9L; cols <- 11L; n <- rows * cols
  d <- data.frame(..resolve = rep(1L, n), Trt = sample(c(rep(1:24, each = 4), rep(25L, 3))),
                  Row = rep(seq_len(rows), each = cols), Col = rep(seq_len(cols), rows), Plot = seq_len(n),
                  check.names = FALSE)
  terms <- list(fixed = q_factors(d, c("Row", "Col"), intercept = 1L), permuteL = q_factors(d, "Trt"))
  list(name = "9 x 11 field, 25 treatments (24 x 4 + 1 x 3), rows and columns fixed, iid residual",
       data = q_frame(d, terms), residual = q_residual_iid(n), initial = list(), reps = NA)
}

# 2. 48 treatments in 3 resolvable replicates, blocks of 4 within replicates
#    (replicates and blocks fixed); interchanges within replicates only.
problem_resolvable <- function() {
  set.seed(20261214)
  t <- 48L; reps <- 3L; k <- 4L; n <- t * reps
  d <- data.frame(..resolve = rep(1L, n), Trt = q_shuffled_reps(t, reps), Rep = rep(seq_len(reps), each = t),
                  Block = rep(seq_len(n / k), each = k), Plot = seq_len(n), check.names = FALSE)
  terms <- list(fixed = q_factors(d, c("Rep", "Block"), intercept = 1L), permuteL = q_factors(d, "Trt"),
                swap = q_factors(d, "Rep"))
  list(name = "48 treatments, 3 resolvable replicates, blocks of 4 (fixed), interchanges within replicates",
       data = q_frame(d, terms), residual = q_residual_iid(n), initial = list(), reps = reps)
}

# 3. A 20 x 30 field in four 10 x 15 replicates, 150 treatments once in each;
#    replicates fixed, rows and columns within replicates random (variance
#    0.1 each), AR1 x AR1 residual (rows 0.5, columns 0.3); interchanges
#    within replicates, so that every replicate stays complete.
problem_field_ar1 <- function() {
  set.seed(20261215)
  rows <- 20L; cols <- 30L; n <- rows * cols; t <- 150L
  Row <- rep(seq_len(rows), each = cols)
  Col <- rep(seq_len(cols), rows)
  Rep <- 2L * ((Row - 1L) %/% 10L) + (Col - 1L) %/% 15L + 1L
  Trt <- integer(n)
  for (r in 1:4) Trt[Rep == r] <- sample.int(t)
  d <- data.frame(..resolve = rep(1L, n), Trt = Trt, Rep = Rep, Row = Row, Col = Col,
                  RepRow = q_codes(Rep, Row), RepCol = q_codes(Rep, Col),
                  Plot = seq_len(n), check.names = FALSE)
  terms <- list(fixed = q_factors(d, "Rep", intercept = 1L), mixed = q_factors(d, c("RepRow", "RepCol"), random = TRUE),
                permuteL = q_factors(d, "Trt"), swap = q_factors(d, "Rep"))
  random <- function(name)
    setNames(list(list(model = "idv", size = 1L, initial = tg(0.1, "V")),
                  list(initial = tg(numeric(0), character(0)))), c("variance", name))
  initial <- list(RepRow = random("RepRow"), RepCol = random("RepCol"))
  list(name = "20 x 30 field, 150 treatments x 4 replicates, rows and columns random within replicates, AR1 x AR1",
       data = q_frame(d, terms), residual = q_residual_ar1(n, rows, cols, 0.5, 0.3), initial = initial,
       reps = NA)
}

search_problems <- function() list(problem_field_iid(), problem_resolvable(), problem_field_ar1())

q_options <- function(...) {
  o <- list(maxit = 0L, random.start = 0L, time = 0L, criterion = "avalue", search = "random", trace = 0L,
            verbose = 0L, debug = 0L, P = 0.05, tabuIntensity = 1, tabuStop = 10L, tabuTime = 10L, tol = -1,
            MPmethod = "evd", BATCH = 1L, search.threads = 1L, update4 = 0L, design = 0L, localSearch = 100L)
  utils::modifyList(o, list(...))
}

# One call of the engine; its console output is captured and returned beside
# the result.
run_problem <- function(p, options) {
  out <- NULL
  console <- utils::capture.output(
    out <- .Call("zk_data", p$data, list(), p$residual, p$initial, options, PACKAGE = "zelk"))
  out$console <- console
  out
}
