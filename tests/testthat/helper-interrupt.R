# A user's interrupt (SIGINT, as Ctrl-C sends it) delivered to a child R
# process while its call of zk_data runs a long search.

# A search that runs far longer than any test: by default 60 varieties in 4
# replicates on a field of 12 rows x 20 columns, AR1 x AR1 residual,
# iteration counts near 2^31.
long_request <- function(search, threads, rows = 12L, cols = 20L, v = 60L) {
  n <- rows * cols
  d <- data.frame(..resolve = rep(1L, n), Trt = rep(seq_len(v), length.out = n),
                  Row = rep(seq_len(rows), each = cols), Col = rep(seq_len(cols), rows))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  attr(d, "model.terms") <- list(
    fixed = trial_formula(list(), character(0), intercept = 1L),
    permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", seq_len(v))), "Trt"))
  residual <- structure(list(Field = list(
    list(size = n, initial = tg(1, "V"), model = "idv"),
    trial_dim("Row", "ar1v", rows, tg(c(0.6, 1), c("R", "V"))),
    trial_dim("Col", "ar1v", cols, tg(c(0.4, 1), c("R", "V"))))), conditioning.factor = "")
  huge <- .Machine$integer.max
  timing <- search == "timing"
  options <- trial_options(search = if (timing) "random" else search, search.threads = as.integer(threads),
                           maxit = huge, time = if (timing) huge else 0L, tabuStop = huge,
                           P = 0.2, localSearch = 50L)
  list(data = d, residual = residual, options = options)
}

# Runs, in a child R process, a long search of the given form, interrupts
# it after `after` seconds and lets the same process run the small trial
# request afterwards. `field` is rows, columns and varieties of the long
# request. Returns what the child saw: how the long call ended
# ("interrupt", "returned" or "error: ..."), the seconds from the signal to
# that end, and the result of the small request.
dq <- function(x) paste(deparse(x), collapse = "")

interrupted_child <- function(search, threads, capture = FALSE, after = 1, field = c(12L, 20L, 60L)) {
  dir <- tempfile("zelk-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ready <- file.path(dir, "ready")
  out <- file.path(dir, "out.rds")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", dq(.libPaths())),
    "library(zelk)",
    sprintf("sys.source(%s, envir = globalenv())", dq(normalizePath(test_path("helper-trial.R")))),
    sprintf("sys.source(%s, envir = globalenv())", dq(normalizePath(test_path("helper-interrupt.R")))),
    sprintf("req <- long_request(%s, %d, %d, %d, %d)", dq(search), as.integer(threads), field[1], field[2], field[3]),
    "call <- function() .Call('zk_data', req$data, list(), req$residual, list(), req$options, PACKAGE = 'zelk')",
    sprintf("writeLines('ready', %s)", dq(ready)),
    "how <- tryCatch({",
    if (capture) "  utils::capture.output(call())" else "  call()",
    "  'returned'",
    "}, interrupt = function(c) 'interrupt', error = function(e) paste('error:', conditionMessage(e)))",
    "ended <- Sys.time()",
    "small <- run_trial('ar1')",
    sprintf("saveRDS(list(how = how, ended = ended, small = small), %s)", dq(out))),
    script)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                             stdout = file.path(dir, "stdout"), stderr = file.path(dir, "stderr"))
  on.exit(p$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (!file.exists(ready) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.02)
  Sys.sleep(after)
  sent <- Sys.time()
  p$interrupt()
  p$wait(10000)
  if (!file.exists(out)) {
    return(list(how = paste("no result; child said:",
                            paste(readLines(file.path(dir, "stderr")), collapse = "\n")),
                seconds = Inf, small = NULL))
  }
  r <- readRDS(out)
  list(how = r$how, seconds = as.numeric(difftime(r$ended, sent, units = "secs")), small = r$small)
}
