# Requests of a few kilobytes whose sizes would take gigabytes: each is
# refused from its sizes, quickly and before the memory is taken, and says
# what is wrong and where. Messages that named nothing now name the part of
# the request they are about.

# Runs `cases` (a list of name = quoted request) in a child R whose address
# space is limited to `limit_kb` (ulimit -v): the engine must refuse each
# request on what the process can get, not on what the machine has. Returns
# per case its message and seconds, the child's peak resident memory in
# bytes, and the criterion of a valid request made afterwards.
run_limited <- function(cases, limit_kb = 4e6) {
  dir <- normalizePath(test_path("."))
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  input <- tempfile(fileext = ".rds")
  saveRDS(cases, input)
  code <- c(
    "suppressMessages(library(zelk))",
    sprintf("source(%s); source(%s)", deparse(file.path(dir, "helper-trial.R")),
            deparse(file.path(dir, "helper-models.R"))),
    "options(warn = 2)",
    "call_quiet <- function(data = trial_data(), known = list(), residual = trial_residual('ar1'),",
    "                       initial = list(), options = trial_options(maxit = 0L)) {",
    "  res <- NULL",
    "  utils::capture.output(res <- .Call('zk_data', data, known, residual, initial, options, PACKAGE = 'zelk'))",
    "  res",
    "}",
    sprintf("cases <- readRDS(%s)", deparse(input)),
    "results <- lapply(cases, function(expr) {",
    "  t0 <- proc.time()[['elapsed']]",
    "  msg <- tryCatch({ eval(expr, globalenv()); '' }, error = function(e) conditionMessage(e))",
    "  list(msg = msg, seconds = proc.time()[['elapsed']] - t0)",
    "})",
    "status <- readLines('/proc/self/status')",
    "peak <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', status, value = TRUE))) * 1024",
    "valid <- call_quiet()$criterion",
    sprintf("saveRDS(list(results = results, peak = peak, valid = valid), %s)", deparse(out)))
  writeLines(code, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("ulimit -v %d && exec %s %s", as.integer(limit_kb), shQuote(rscript), shQuote(script))
  # One thread: the messages list no team's stacks, whatever the machine.
  env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)), "OMP_NUM_THREADS=1")
  log <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), env = env, stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) stop("the child R failed:\n", paste(log, collapse = "\n"))
  readRDS(out)
}

test_that("requests whose sizes would take gigabytes are refused quickly, before the memory is taken", {
  skip_on_os(c("windows", "mac", "solaris"))
  cases <- list(
    # A residual section or outer structure of order 2^31 - 1 (17 GB of bands).
    section = quote(call_quiet(residual = with_section(list(size = 2147483647L, initial = tg(c(1, 0.5), c("V", "R")),
                                                            model = "ar1")))),
    outer = quote(call_quiet(data = mixed_rows("id"), initial = list(Row = list(
      variance = list(model = "ar1", size = 2147483647L, initial = tg(c(1, 0.5), c("V", "R"))),
      Row = list(initial = tg(1, "V")))))),
    # A residual dimension of order 3e8 in a section of 12 rows.
    dimension = quote(call_quiet(residual = with_dimension(list(uniq = seq_len(3e8))))),
    # A vrk structure from one triplet: its order would be 46000 (8.5 GB) or 20000.
    triplet46000 = quote(call_quiet(data = mixed_rows("vrk"), known = one_triplet(46000), initial = vrk_initial())),
    triplet20000 = quote(call_quiet(data = mixed_rows("vrk"), known = one_triplet(20000), initial = vrk_initial())),
    # Valid structures for a factor of 3 levels, compared by their shape
    # before any is converted: a G^-1 of order 46,000 in triplets (8.5 GB
    # and minutes as the dense G), a table naming order 2^31 - 1, a sparse
    # one of order 5,000,000 (seconds and 300 MB to convert), and a square
    # matrix and a packed triangle of order 46,000 held as deferred vectors.
    known46000 = quote(call_quiet(data = mixed_rows("vrk"), initial = vrk_initial(),
                                  known = known_rows(cbind(1:46000, 1:46000, 1), tolvane = 1L, inverse = 1L))),
    sparse2147483647 = quote(call_quiet(data = mixed_rows("vm"), initial = list(Row = g_param(1)),
                                        known = known_rows(rbind(c(1, 1, 1), c(2147483647, 2147483647, 1)),
                                                           tolvane = 0L, inverse = 1L))),
    sparse5000000 = quote(call_quiet(data = mixed_rows("vm"), initial = list(Row = g_param(1)),
                                     known = known_rows(cbind(1:5e6, 1:5e6, 1), tolvane = 0L, inverse = 1L))),
    square46000 = quote(call_quiet(data = mixed_rows("vrk"), initial = vrk_initial(),
                                   known = known_rows(deferred_square(46000), tolvane = 1L, inverse = 0L))),
    packed46000 = quote(call_quiet(data = mixed_rows("vm"), initial = list(Row = g_param(1)),
                                   known = known_rows(as.numeric(seq_len(46000 * 46001 / 2)), tolvane = 0L,
                                                      inverse = 0L))),
    # A tvrk of order 50,000: its Schur complement alone is 20 GB.
    tvrk = quote(call_quiet(data = mixed_rows("tvrk", 50000), initial = vrk_initial(),
                            known = list(obj = list(G = cbind(1:50000, 1:50000, 1)),
                                         info = list(Row = info_for("G", tolvane = 0L, inverse = 1L))))),
    # 46,341 units: S cannot be indexed in 32 bits; 40,000: S and the table need 16 GB.
    units46341 = quote(call_quiet(data = units_data(46341), residual = units_residual(46341))),
    units40000 = quote(call_quiet(data = units_data(40000), residual = units_residual(40000))),
    # C of order 19,000 under svd; orders whose LAPACK workspace passes 32 bits.
    svd19000 = quote(call_quiet(data = effects_data(19000), options = trial_options(maxit = 0L, MPmethod = "svd"))),
    evd32767 = quote(call_quiet(data = effects_data(32767))),
    svd26754 = quote(call_quiet(data = effects_data(26754), options = trial_options(maxit = 0L, MPmethod = "svd"))),
    # An option given as a deferred vector of 2^31 texts.
    criterion = quote(call_quiet(options = trial_options(maxit = 0L, criterion = as.character(seq_len(2^31))))),
    # Texts given as deferred vectors of 2^31 texts, read without R making
    # the whole vector (16 GB): a one-value text is refused by its length, a
    # factor's FacNam (an at() factor's level names) has its first read.
    fun = quote(call_quiet(data = with_trt("Fun", as.character(seq_len(2^31))))),
    facnam = quote(call_quiet(data = with_trt("FacNam", as.character(seq_len(2^31))))),
    residual_model = quote(call_quiet(residual = with_section(list(size = 12L, initial = tg(1, "V"),
                                                                   model = as.character(seq_len(2^31)))))),
    # 6,500 identical at() levels; 20,000 distinct ones are read in linear
    # time; 20,000 names that all select level 1 of the data.
    at6500 = quote(call_quiet(data = at_data(rep("s1", 6500)))),
    at20000 = quote(call_quiet(data = at_data(paste0("s", 1:20000), seq_len(20000)))),
    at_one_level = quote(call_quiet(data = at_data(paste0("r", 1:20000)))),
    # Two levels whose "Lvls" is a deferred vector of 2^31 - 1 codes: one
    # code per level is read, and the request goes through.
    atcodes = quote(call_quiet(data = at_data(c("s1", "s2"), seq_len(2147483647L)))),
    # Compact vectors where the engine reads numbers or texts: each is
    # refused by its length, or read an element at a time.
    keep = quote(call_quiet(data = with_attr("keep", seq_len(1e9)))),
    rkeep = quote(call_quiet(data = with_attr("rkeep", seq_len(1e9)))),
    keep_double = quote(call_quiet(data = with_attr("keep", as.numeric(seq_len(1e9))))),
    mvunits = quote(call_quiet(data = with_attr("mvUnits", seq_len(1e9)))),
    mvunits_double = quote(call_quiet(data = with_attr("mvUnits", as.numeric(seq_len(1e9))))),
    intercept = quote(call_quiet(data = with_terms_attr("fixed", "intercept", seq_len(1e9)))),
    intercept_double = quote(call_quiet(data = with_terms_attr("fixed", "intercept", as.numeric(seq_len(1e9))))),
    term_labels = quote(call_quiet(data = with_terms_attr("permuteL", "term.labels", as.character(seq_len(2^31))))),
    argv = quote(call_quiet(data = with_trt("Argv", as.character(seq_len(2^31))))),
    str_group_long = quote(call_quiet(data = with_str_group(as.character(seq_len(2^31))),
                                      initial = list(Row = g_param(1)))),
    tgamma = quote(call_quiet(data = mixed_rows("id"),
                              initial = list(Row = list(variance = list(model = "idv", size = 1L,
                                initial = tg(1, as.character(seq_len(2^31)))))))),
    # A section size given as a compact vector of 2^31 values, and an own()
    # function returning a compact 46341 x 46341 matrix (17 GB made whole):
    # each refused by its length or dimensions.
    section_long = quote(call_quiet(residual = with_section(list(size = seq_len(2^31), initial = tg(1, "V"),
                                                                 model = "idv")))),
    own_compact = quote(call_quiet(data = own_data("zk_own_big"), residual = idv_residual(1),
                                   initial = list(G1 = g_param(1)))),
    # A formula component that is an environment is no empty formula.
    env_formula = quote(call_quiet(data = with_component("fixed", new.env()))))
  helpers <- quote({
    with_section <- function(head) { r <- trial_residual("ar1"); r$Field[[1]] <- head; r }
    with_dimension <- function(dim) { r <- trial_residual("ar1"); r$Field[[2]] <- utils::modifyList(r$Field[[2]], dim); r }
    mixed_rows <- function(fun, levels = 3) {
      d <- trial_data()
      attr(d, "model.terms")$mixed <- random_formula(list(Row = trial_vars(fun, "Row", seq_len(levels))))
      d
    }
    vrk_initial <- function()
      list(Row = list(variance = list(model = "idv", size = 1L, initial = tg(1, "V")),
                      Row = list(initial = tg(c(1, 0.5), c("V", "V")))))
    one_triplet <- function(n)
      list(obj = list(G = rbind(c(n, n, 1))), info = list(Row = info_for("G", tolvane = 1L, inverse = 1L)))
    known_rows <- function(G, tolvane, inverse)
      list(obj = list(G = G), info = list(Row = info_for("G", tolvane = tolvane, inverse = inverse)))
    deferred_square <- function(n) { x <- as.numeric(seq_len(n * n)); dim(x) <- c(n, n); x }
    # A str() group over the columns whose one component is own(fname).
    own_data <- function(fname) {
      d <- trial_data()
      colv <- trial_vars("id", "Col", 1:4)
      colv$FacNam <- "G1"
      mixed <- list(Vars = list(G1 = colv),
                    Terms.obj = structure(1, term.labels = "G1", intercept = 0L, str.group = "G1"))
      attr(mixed, "random") <- list(Vars = list(list(Call = list(
        list(FacNam = "G1", Fun = "own", Lvls = 1:4, Argv = fname)))))
      attr(d, "model.terms")$mixed <- mixed
      d
    }
    # A compact real vector needs more than 2^31 - 1 values; structure()
    # keeps it compact where a byte-compiled dim<- would make it whole.
    zk_own_big <- function(order) structure(seq_len(46341 * 46341), dim = c(46341L, 46341L))
    units_data <- function(n) {
      d <- data.frame(..resolve = rep(1L, n), Trt = rep_len(1:4, n), Plot = seq_len(n))
      attributes(d)[c("keep", "rkeep")] <- list(1L, 1L)
      attr(d, "model.terms") <- attr(trial_data(), "model.terms")
      d
    }
    units_residual <- function(n)
      structure(list(Field = list(list(size = n, initial = tg(1, "V"), model = "idv"),
                                  list(facnam = "Plot", model = "idv", uniq = seq_len(n), levels = seq_len(n),
                                       initial = tg(1, "V")))), conditioning.factor = "")
    effects_data <- function(p) {
      d <- trial_data()
      attr(d, "model.terms")$permuteL <- trial_formula(list(Trt = trial_vars("id", "Trt", seq_len(p))), "Trt")
      d
    }
    with_trt <- function(component, value) {
      d <- trial_data()
      mt <- attr(d, "model.terms")
      mt$permuteL$Vars$Trt[[component]] <- value
      attr(d, "model.terms") <- mt
      d
    }
    with_attr <- function(name, value) { d <- trial_data(); attr(d, name) <- value; d }
    with_component <- function(name, value) {
      d <- trial_data()
      mt <- attr(d, "model.terms")
      mt[[name]] <- value
      attr(d, "model.terms") <- mt
      d
    }
    with_terms_attr <- function(formula, name, value) {
      d <- trial_data()
      mt <- attr(d, "model.terms")
      attr(mt[[formula]]$Terms.obj, name) <- value
      attr(d, "model.terms") <- mt
      d
    }
    with_str_group <- function(value) {
      d <- mixed_rows("id")
      mt <- attr(d, "model.terms")
      attr(mt$mixed$Terms.obj, "str.group") <- value
      attr(d, "model.terms") <- mt
      d
    }
    at_data <- function(levels, codes = rep(1L, length(levels))) {
      d <- trial_data()
      site <- list(Site = list(Fun = "at", Obj = "Row", FacNam = levels, Call = "at(Row)",
                               Lvls = codes, Argv = "Row"))
      attr(d, "model.terms")$permuteL <- trial_formula(site, "Site")
      d
    }
  })
  got <- run_limited(c(list(helpers = helpers), cases))
  expect_identical(got$results$helpers$msg, "")
  available <- "[0-9.e+]+ GB\n$"
  want <- list(
    section = "^Rows in R do not match rows in data: the residual sections have at least 2147483647 rows, the data 12\n$",
    outer = "^Structure Row: outer variance model ar1 has order 2147483647, more than the structure's 3 design columns\n$",
    dimension = "^Residual section Field, element 2: the dimension's order 300000000 is more than the section's 12 rows\n$",
    triplet46000 = "^Known structure G has order 46000, the vrk model has size 3\n$",
    triplet20000 = "^Known structure G has order 20000, the vrk model has size 3\n$",
    known46000 = "^Known structure G has order 46000, the vrk model has size 3\n$",
    sparse2147483647 = "^Known structure G has order 2147483647, the vm model has size 3\n$",
    sparse5000000 = "^Known structure G has order 5000000, the vm model has size 3\n$",
    square46000 = "^Known structure G has order 46000, the vrk model has size 3\n$",
    packed46000 = "^Known structure G has order 46000, the vm model has size 3\n$",
    tvrk = paste0("^Structure Row: tvrk: a structure of order 50000 \\(its Schur complement and inverse\\) needs 30 GB ",
                  "of memory; the process can get ", available),
    units46341 = "^The Schur complement S of order 46341: size 2147488281 does not fit a 32-bit index\n$",
    units40000 = paste0("^The design search over 40000 units with 4 effects \\(S 12.8 GB, the legal-interchange table ",
                        "3.2 GB, the BLAS's buffers 0.134 GB\\) needs 16.1 GB of memory; the process can get ", available),
    svd19000 = paste0("^The design search over 12 units with 19000 effects \\(C and its inverse 5.78 GB, the ",
                      "decomposition 23.1 GB, the BLAS's buffers 0.134 GB\\) needs 29 GB of memory; the process can get ",
                      available),
    evd32767 = paste0("^The Moore-Penrose inverse \\(evd\\) of order 32767 needs a LAPACK workspace of 2147549181 ",
                      "elements; LAPACK's 32-bit sizes reach 2147483647 \\(order 32766 at most\\)\n$"),
    svd26754 = paste0("^The Moore-Penrose inverse \\(svd\\) of order 26754 needs a LAPACK workspace of 2863293342 ",
                      "elements; LAPACK's 32-bit sizes reach 2147483647 \\(order 23169 at most\\)\n$"),
    criterion = "^Option \"criterion\" has 2147483648 values; it takes one\n$",
    fun = "^Component \"Fun\" of Vars\\$Trt has 2147483648 values; it takes one\n$",
    facnam = "^$",
    residual_model = "^Residual section Field header: component \"model\" has 2147483648 values; it takes one\n$",
    at6500 = "^at\\(\\) factor Site names level s1 twice\n$",
    at20000 = paste0("^The design search over 12 units with 20000 effects \\(C and its inverse 6.4 GB, the ",
                     "decomposition 16 GB, the BLAS's buffers 0.134 GB\\) needs 22.5 GB of memory; the process can get ",
                     available),
    atcodes = "^$",
    at_one_level = "^at\\(\\) factor Site selects level 1 twice\n$",
    # "keep" and "rkeep" are held, not read, and integer vectors only.
    keep = "^$",
    rkeep = "^$",
    keep_double = "^The data frame's attribute \"keep\" must be an integer vector\n$",
    mvunits = "^The data frame's attribute \"mvUnits\" has 1000000000 entries for 12 rows\n$",
    mvunits_double = "^The data frame's attribute \"mvUnits\" has 1000000000 entries for 12 rows\n$",
    intercept = "^The \"intercept\" attribute of Terms.obj has 1000000000 values; it takes one\n$",
    intercept_double = "^The \"intercept\" attribute of Terms.obj has 1000000000 values; it takes one\n$",
    term_labels = "^The \"term.labels\" attribute of Terms.obj has 2147483648 elements, too many\n$",
    argv = "^Component \"Argv\" of Vars\\$Trt has 2147483648 elements, too many\n$",
    str_group_long = "^The \"str.group\" attribute of Terms.obj has 2147483648 elements for 1 term labels\n$",
    # One code per initial value: the codes' count is read, not the codes.
    tgamma = "^Structure Row, outer model: The Tgamma attribute has 2147483648 codes for 1 initial values\n$",
    section_long = "^Residual section Field header: component \"size\" has 2147483648 values; it takes one\n$",
    own_compact = paste0("^Structure G1: own\\(zk_own_big\\): Function zk_own_big returned a matrix of order 46341 ",
                         "for a structure of order 4\n$"),
    env_formula = "^Component \"fixed\" of the data's \"model.terms\" attribute is not a list\n$")
  for (name in names(want)) expect_match(got$results[[name]]$msg, want[[name]], label = name)
  # What a refusal must not do is take the memory it refuses: every one of
  # them together took less than the smallest of their sizes (1.3 GB, the
  # 6,500 at() levels; 4 GB, a compact vector of 1e9 entries made whole).
  expect_lt(got$peak, 0.5e9)
  # The process is still sound: a valid request gives the dense value.
  expect_equal(got$valid, dense_criterion(1:12, "ar1"), tolerance = 1e-10)
})

test_that("user errors say what is missing or wrong and where; text that is a number reads as R reads it", {
  call_quiet <- function(data = trial_data(), known = list(), residual = trial_residual("ar1"), initial = list(),
                         options = trial_options(maxit = 0L)) {
    res <- NULL
    utils::capture.output(res <- .Call("zk_data", data, known, residual, initial, options, PACKAGE = "zelk"))
    res
  }
  with_terms <- function(...) {
    d <- trial_data()
    mt <- attr(d, "model.terms")
    attr(d, "model.terms") <- utils::modifyList(mt, list(...))
    d
  }
  with_residual <- function(section = list(), dim = list()) {
    r <- trial_residual("ar1")
    r$Field[[1]] <- utils::modifyList(r$Field[[1]], section)
    r$Field[[2]] <- utils::modifyList(r$Field[[2]], dim)
    r
  }
  # Covariates x and z, and the consecutive columns x1, x2 of a grp(); in
  # record 5 the value beside the missing one is 0.
  covariates <- function(label, vars) {
    d <- with_terms(fixed = trial_formula(vars, label, intercept = 1L))
    d$x <- replace(c(1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3), 5, NA)
    d$z <- replace(rep(1, 12), 5, 0)
    d$x1 <- d$x
    d$x2 <- seq(0.5, 6, by = 0.5)
    d
  }
  grp_g <- list(Fun = "grp", Obj = "g", FacNam = "g", Call = "grp(g)", Lvls = 1:2, Argv = c("x1", "x2"))
  packed3 <- function(d) c(d[1], 0, d[2], 0, 0, d[3])  # a diagonal G of order 3, packed
  in_aval <- function(v) { d <- trial_data(); attr(d$Trt, "inAval") <- v; d }
  no_resolve <- trial_data()
  no_resolve$..resolve <- NULL
  vrk_rows <- function(G, label = "Row") {
    d <- trial_data()
    attr(d, "model.terms")$mixed <- random_formula(list(Row = trial_vars("vrk", "Row", 1:3)))
    list(data = d, known = list(obj = list(G = G), info = stats::setNames(list(info_for("G", 1L, 1L)), label)),
         initial = list(Row = list(variance = list(model = "idv", size = 1L, initial = tg(1, "V")),
                                   Row = list(initial = tg(c(1, 0.5), c("V", "V"))))))
  }
  asymmetric <- A3
  asymmetric[1, 3] <- asymmetric[1, 3] + 1e-7
  not_pd <- vrk_rows(c(1, 5, 1, 0, 0, 1))
  not_pd$known$info$Row$inverse <- 0L
  cases <- list(
    # Missing is missing whatever the product.
    list(args = list(data = covariates("x:z", list(x = trial_vars("id", "x", 1L), z = trial_vars("id", "z", 1L)))),
         msg = "Factor x: missing value in record 5\n"),
    list(args = list(data = covariates("g:z", list(g = grp_g, z = trial_vars("id", "z", 1L)))),
         msg = "Factor g: missing value in data column x1 in record 5\n"),
    # Names the user gave that the data lack.
    list(args = list(data = no_resolve),
         msg = "The data have no column \"..resolve\", which says which units may be interchanged\n"),
    list(args = list(data = with_terms(fixed = trial_formula(list(Blk = trial_vars("id", "Blk", 1:3)), "Blk", 1L))),
         msg = "Factor Blk reads data column Blk, which the data do not have\n"),
    list(args = list(data = with_terms(swap = trial_formula(list(Zone = list(
      Fun = "id", Obj = "Row", FacNam = "Zone", Call = "Zone", Lvls = 1:3, Argv = character(0))), "Zone"))),
      msg = "Factor Zone of the swap formula is not a data column\n"),
    list(args = list(residual = with_residual(dim = list(facnam = "Rowx"))),
         msg = "Residual section Field, element 2: factor Rowx is not a data column\n"),
    # Known structures: labels, the reading of a 3 x 3 matrix, and the
    # positive-definiteness check, each naming the structure.
    c(vrk_rows(packed3(c(1, 1, 1)), NA), msg = "Known structures: element 1 of \"info\" has no name\n"),
    c(vrk_rows(packed3(c(1, 1, 1)), ""), msg = "Known structures: element 1 of \"info\" has no name\n"),
    c(vrk_rows(asymmetric),
      msg = paste0("Known structure G: dense2dense: matrix is not symmetric: element (3, 1) differs from element ",
                   "(1, 3) by 1e-07, more than 1e-8 of its largest element 1; a 3 x 3 matrix whose first two columns ",
                   "do not hold the row and column numbers of a lower triangle is read as a square matrix, not as a ",
                   "triplet table\n")),
    c(not_pd, msg = "Structure Row: Known structure G: dpptrf: matrix is not positive definite (2)\n"),
    # A structure whose order is not the factor's levels, in each form.
    c(vrk_rows(c(1, 0, 1)), msg = "Known structure G has order 2, the vrk model has size 3\n"),
    c(vrk_rows(diag(4)), msg = "Known structure G has order 4, the vrk model has size 3\n"),
    c(vrk_rows(cbind(1:5, 1:5, 1)), msg = "Known structure G has order 5, the vrk model has size 3\n"),
    # Section sizes that are no count of rows, with the sizes they give.
    list(args = list(residual = with_residual(section = list(size = TRUE))),
         msg = "Residual section Field, element 2: the dimension's order 3 is more than the section's 1 rows\n"),
    list(args = list(residual = with_residual(section = list(size = factor("12")))),
         msg = "Residual section Field, element 2: the dimension's order 3 is more than the section's 1 rows\n"),
    list(args = list(residual = with_residual(section = list(size = 11L))),
         msg = "Rows in R do not match rows in data: the residual sections have 11 rows, the data 12\n"),
    # Sizes of a random term's outer structure.
    list(args = list(data = vrk_rows(packed3(c(1, 1, 1)))$data, known = vrk_rows(packed3(c(1, 1, 1)))$known,
                     initial = list(Row = list(variance = list(model = "idv", size = 4L, initial = tg(1, "V")),
                                               Row = list(initial = tg(c(1, 0.5), c("V", "V")))))),
         msg = "Structure Row: outer variance model idv has order 4, more than the structure's 3 design columns\n"),
    # Text that is no number, where one is read.
    list(args = list(data = in_aval("x")), msg = "The \"inAval\" attribute of data column Trt is not a number\n"),
    list(args = list(options = trial_options(maxit = "ten")), msg = "Option \"maxit\" is not a number\n"))
  old <- options(warn = 2)
  on.exit(options(old))
  for (cs in cases) {
    args <- if (!is.null(cs$args)) cs$args else cs[setdiff(names(cs), "msg")]
    expect_identical(error_text(do.call(call_quiet, args)), cs$msg)
    # Each refusal leaves the engine sound: a valid request gives the dense value.
    expect_equal(call_quiet()$criterion, dense_criterion(1:12, "ar1"), tolerance = 1e-10)
  }
  # Text holding a number: the options, "inAval" and the sizes read it as R does.
  dense <- dense_criterion(1:12, "ar1")
  expect_equal(call_quiet(options = trial_options(maxit = "0", tol = " -1 "))$criterion, dense, tolerance = 1e-10)
  expect_equal(call_quiet(data = in_aval("4"))$criterion, dense, tolerance = 1e-10)
  expect_equal(call_quiet(residual = with_residual(section = list(size = "12")))$criterion, dense, tolerance = 1e-10)
  # inAval 2 confines the criterion to the first two treatments.
  Ci2 <- call_quiet(data = in_aval("2"))$criterion
  expect_equal(Ci2, call_quiet(data = in_aval(2L))$criterion)
  expect_false(isTRUE(all.equal(Ci2, dense)))
  # The grp() and covariate products without a missing value still enter.
  complete <- covariates("x:z", list(x = trial_vars("id", "x", 1L), z = trial_vars("id", "z", 1L)))
  complete$x[5] <- 2
  res <- call_quiet(data = complete, options = trial_options(maxit = 0L, design = 1L))
  w2 <- matrix(0, 12, 2)
  w2[res$w2[, 1:2]] <- res$w2[, 3]
  expect_identical(w2, cbind(1, complete$x * complete$z))
})

# Runs a search (random, 30 proposals, unless given) over `n` units and `t`
# treatments in a child R whose address space is limited to its size before
# the call plus `extra` bytes, on `threads` OpenMP threads (NA: the
# runtime's default). Returns the
# call's message ("" when it returned), its permutation, criterion and
# console lines, and how far the resident memory rose above where it stood
# before the call.
run_capped <- function(extra, n, t, threads = NA, options = "") {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  code <- c(
    "suppressMessages(library(zelk))",
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-trial.R")))),
    sprintf("n <- %d; t <- %d", n, t),
    "d <- data.frame(..resolve = rep(1L, n), Trt = rep_len(seq_len(t), n), Plot = seq_len(n))",
    "attributes(d)[c('keep', 'rkeep')] <- list(1L, 1L)",
    "attr(d, 'model.terms') <- list(fixed = trial_formula(list(), character(0), intercept = 1L),",
    "  permuteL = trial_formula(list(Trt = trial_vars('id', 'Trt', seq_len(t))), 'Trt'))",
    "res <- structure(list(Field = list(list(size = n, initial = tg(1, 'V'), model = 'idv'),",
    "  list(facnam = 'Plot', model = 'idv', uniq = seq_len(n), levels = seq_len(n), initial = tg(1, 'V')))),",
    "  conditioning.factor = '')",
    sprintf("opts <- trial_options(maxit = 30L%s)", options),
    "field <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
    "invisible(gc())",
    sprintf("system(sprintf('prlimit --pid %%d --as=%%.0f', Sys.getpid(), field('^VmSize') + %.0f))", extra),
    "rss <- field('^VmRSS')",
    "r <- NULL",
    "console <- character(0)",
    "msg <- tryCatch({ console <- utils::capture.output(r <- .Call('zk_data', d, list(), res, list(), opts,",
    "  PACKAGE = 'zelk')); '' }, error = function(e) conditionMessage(e))",
    "rise <- field('^VmHWM') - rss",
    sprintf("saveRDS(list(msg = msg, perm = r$permutation, criterion = r$criterion, rise = rise, console = console), %s)",
            deparse(out)))
  writeLines(code, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
           if (!is.na(threads)) sprintf("OMP_NUM_THREADS=%d", threads))
  log <- suppressWarnings(system2(rscript, script, env = env, stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) stop("the child R failed:\n", paste(log, collapse = "\n"))
  readRDS(out)
}

test_that("under an address-space limit a search ends: refused before its arrays, or with the dense result", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("prlimit")))
  n <- 2000L
  t <- 500L
  # The A-value of an allocation, densely: C = X'SX with S the identity with
  # the mean absorbed.
  dense_avalue <- function(perm) {
    X <- outer(rep_len(seq_len(t), n), seq_len(t), "==")[perm, ] * 1
    C <- crossprod(X) - tcrossprod(colSums(X)) / n
    Ci <- MASS::ginv(C)
    d <- diag(Ci)
    (sum(outer(d, d, "+") - 2 * Ci) / 2) / (t * (t - 1) / 2)
  }
  # Refused up front: the message lists the parts, and the call took none of
  # its arrays (S alone is 32 MB).
  refused <- run_capped(60e6, n, t)
  expect_match(refused$msg, paste0("^The design search over 2000 units with 500 effects \\(S 0.0336 GB, .*Y and Q ",
                                   ".*the search's copies .*the null-move rebuilds .*the BLAS's buffers .*\\) needs ",
                                   "[0-9.]+ GB of memory; the process can get [0-9.]+ GB\n$"))
  expect_lt(refused$rise, 16e6)
  need <- as.numeric(sub(".* needs ([0-9.]+) GB .*", "\\1", refused$msg)) * 1e9
  # Just enough (the account and a tenth) and plenty: the search runs to its
  # end and returns the criterion of the allocation it returns.
  for (extra in c(1.1 * need, 1.5e9)) {
    got <- run_capped(extra, n, t)
    expect_identical(got$msg, "", label = format(extra))
    expect_equal(got$criterion, dense_avalue(got$perm), tolerance = 1e-8, label = format(extra))
  }
})

test_that("a multi-thread search whose team cannot get its memory runs on fewer threads, and says so", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("prlimit")))
  n <- 1000L
  t <- 200L
  # Three tabu loops over 499500 pairs each: work for a team of 4. Up front
  # the call asks for what one thread holds; a further thread needs a BLAS
  # buffer of 128 MB beside its copies, more than the 60 MB left over here.
  tabu <- ", search = 'tabu', search.threads = 4L, maxit = 3L, verbose = 1L"
  refused <- run_capped(20e6, n, t, threads = 4L, options = tabu)
  expect_match(refused$msg, "^The design search over 1000 units with 200 effects \\(.*\\) needs [0-9.]+ GB ")
  expect_no_match(refused$msg, "on [0-9]+ threads")
  need <- as.numeric(sub(".* needs ([0-9.]+) GB .*", "\\1", refused$msg)) * 1e9
  got <- run_capped(need + 60e6, n, t, threads = 4L, options = tabu)
  expect_identical(got$msg, "")
  expect_true(any(grepl("^Search team of [1-3] threads? rather than 4: a further thread needs [0-9.]+ GB of memory$",
                        got$console)), label = paste(got$console, collapse = "\n"))
  expect_length(got$perm, n)
})
