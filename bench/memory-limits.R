# The least address-space room in which a search runs, against how far the
# search's memory actually rises. Each run is a child R that limits its own
# address space (prlimit --as) to its size just before the call plus `room`
# bytes, then makes one request: n units, t treatments in one replicate
# cycle, a fixed mean and an identity residual, a short random search
# (maxit 30) on OMP_NUM_THREADS threads. For each size the script measures
# the call without a limit (the rise of resident memory, VmHWM less VmRSS
# before the call, and of address space, VmPeak less VmSize), then halves
# its way to the least room in which the call returns, to 5 MB, and sweeps
# rooms below and around it: every call that does not return must end with
# the account's message naming its parts, never a bare "out of memory".
#
#   Rscript bench/memory-limits.R [--sizes 2000x400x1,4000x1600x4] [--maxit 30]
#
# Needs the package installed where R_LIBS points, and prlimit (util-linux).
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
sizes <- strsplit(strsplit(opt("--sizes", "2000x400x1,4000x1600x4"), ",")[[1]], "x")
maxit <- as.integer(opt("--maxit", "30"))
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
helper <- normalizePath(file.path(here, "..", "tests", "testthat", "helper-trial.R"))

# One call in a child R under VmSize + room (room NA: no limit).
run_child <- function(n, t, threads, room, verbose = 0L) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  code <- c(
    "suppressMessages(library(zelk))",
    sprintf("source(%s)", deparse(helper)),
    sprintf("n <- %d; t <- %d", n, t),
    "d <- data.frame(..resolve = rep(1L, n), Trt = rep_len(seq_len(t), n), Plot = seq_len(n))",
    "attributes(d)[c('keep', 'rkeep')] <- list(1L, 1L)",
    "attr(d, 'model.terms') <- list(fixed = trial_formula(list(), character(0), intercept = 1L),",
    "  permuteL = trial_formula(list(Trt = trial_vars('id', 'Trt', seq_len(t))), 'Trt'))",
    "res <- structure(list(Field = list(list(size = n, initial = tg(1, 'V'), model = 'idv'),",
    "  list(facnam = 'Plot', model = 'idv', uniq = seq_len(n), levels = seq_len(n), initial = tg(1, 'V')))),",
    "  conditioning.factor = '')",
    sprintf("opts <- trial_options(maxit = %dL, search.threads = %dL, verbose = %dL)", maxit, threads, verbose),
    "field <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
    "invisible(gc())",
    if (!is.na(room))
      sprintf("system(sprintf('prlimit --pid %%d --as=%%.0f', Sys.getpid(), field('^VmSize') + %.0f))", room),
    "rss <- field('^VmRSS'); vm <- field('^VmSize')",
    "console <- character(0)",
    "t0 <- proc.time()[['elapsed']]",
    "msg <- tryCatch({ console <- utils::capture.output(r <- .Call('zk_data', d, list(), res, list(), opts,",
    "  PACKAGE = 'zelk')); '' }, error = function(e) conditionMessage(e))",
    "secs <- proc.time()[['elapsed']] - t0",
    sprintf("saveRDS(list(msg = msg, rss = field('^VmHWM') - rss, vm = field('^VmPeak') - vm, secs = secs,
             console = console), %s)", deparse(out)))
  writeLines(code, script)
  env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
           sprintf("OMP_NUM_THREADS=%d", threads))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, env = env, stdout = TRUE,
                                  stderr = TRUE))
  if (!file.exists(out)) return(list(msg = paste("the child R failed:", paste(log, collapse = " | ")),
                                     rss = NA, vm = NA, secs = NA, console = character(0)))
  readRDS(out)
}

# A message is the account's when it names what needs the memory and its parts.
accounted <- function(msg) grepl("\\(.* GB.*\\) needs [0-9.]+ GB of memory; the process can get", msg)

mb <- function(x) sprintf("%.0f MB", x / 2^20)
rows <- list()
for (s in sizes) {
  n <- as.integer(s[1]); t <- as.integer(s[2]); threads <- as.integer(s[3])
  free <- run_child(n, t, threads, NA)
  if (nzchar(free$msg)) stop("the call fails without a limit: ", free$msg)
  lo <- 0; hi <- 4 * 2^30
  bare <- character(0)
  tried <- list()
  while (hi - lo > 5 * 2^20) {
    mid <- (lo + hi) / 2
    r <- run_child(n, t, threads, mid)
    tried[[length(tried) + 1]] <- list(room = mid, msg = r$msg)
    if (nzchar(r$msg)) lo <- mid else hi <- mid
  }
  # Around the least room and below it: each failure must be the account's.
  for (room in c(hi * c(0.3, 0.6, 0.9, 0.97), lo - 2^20 * c(0, 1, 3, 8, 15))) {
    r <- run_child(n, t, threads, room)
    tried[[length(tried) + 1]] <- list(room = room, msg = r$msg)
  }
  for (x in tried) if (nzchar(x$msg) && !accounted(x$msg)) bare <- c(bare, sprintf("%s: %s", mb(x$room), x$msg))
  least <- run_child(n, t, threads, hi, verbose = 1L)
  rows[[length(rows) + 1]] <- data.frame(
    size = sprintf("%d x %d, %d thr", n, t, threads), rss_rise = mb(free$rss), vm_rise = mb(free$vm),
    least_room = mb(hi), room_over_rss_rise = round(hi / free$rss, 2), room_over_vm_rise = round(hi / free$vm, 2),
    unaccounted = length(bare))
  cat(sprintf("%d x %d on %d threads: least room %s; without a limit the call rose %s resident, %s address space\n",
              n, t, threads, mb(hi), mb(free$rss), mb(free$vm)))
  cat("  the refusal just below it:", tried[[which.max(sapply(tried, function(x) if (nzchar(x$msg)) x$room else -1))]]$msg)
  team <- grep("team|thread", least$console, value = TRUE)
  if (length(team)) cat("  at the least room, verbose says:", team, sep = "\n    ")
  if (length(bare)) cat("  NOT the account's message:", bare, sep = "\n    ")
  cat("\n")
}
print(do.call(rbind, rows), row.names = FALSE)
