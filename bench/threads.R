# Single- against multi-thread searches, called as a user calls them: the
# installed package, the runtime's default OpenMP settings (no OMP_*
# variable set, except OMP_NUM_THREADS = 4 for the 4-thread figures of the
# large trial), on a quiet machine and with 3 and 6 busy processes beside
# it, which this script starts and stops itself.
#
#   R_LIBS=build/rlib Rscript bench/threads.R [--reps N] [--quick]
#
# Two trials:
# - the README's demo (tools/demo-search.R: 90 plots, 30 varieties): tabu
#   with 2000 loops and random descent with 20000 proposals, search.threads
#   1 against 4 (a multi-thread search runs on the runtime's whole team);
# - 2000 plots (bench/field_trial.R: 10 replicates of 20 x 10 plots, 200
#   varieties; the multi-thread tabu numbers all 2 million pairs of units
#   every loop and judges the 199000 legal ones): tabu with 4 loops and
#   random descent with 400000 proposals, one thread against 4.
# Each figure is the median of N whole zk_data calls (default 3; a call
# under 0.3 s is the mean of as many as take 0.3 s together), single and
# multi-thread calls alternating one by one in one process, with the
# median of the same request's set-up alone (maxit = 0) beside; multi / single is the
# ratio of the calls, and single / multi of the searches (the calls less
# the set-up). --quick: the quiet machine only, one call each.
#
# Then the oversubscribed case: 12 busy processes (more than the cores of
# most machines) beside a partially replicated trial (bench/prep_trial.R:
# 140 plots, 120 entries with a known 120 x 120 relationship matrix that the
# engine inverts; tabu 10 loops, random descent 200000 proposals) and the
# demo. The same calls run with no OMP_* variable (a user's default) and
# with OMP_NUM_THREADS = 1, each in R processes of its own, one process of
# each in turn for N rounds; the figures are the medians. Wanted: default /
# one at most 1.5 for the set-up and every search, and multi
# (search.threads 0) / single at most 1.1. --oversubscribed: that case
# alone. Every busy process ends with this script, however it ends: each
# checks for it every few milliseconds.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
quick <- "--quick" %in% args
reps <- as.integer(opt("--reps", if (quick) "1" else "3"))
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
root <- dirname(here)

# --worker TRIAL REPS: one process, the trial's calls alternating; prints
# one line per search form: setup, single, multi (medians, seconds).
if ("--worker" %in% args) {
  library(zelk)
  trial <- opt("--worker", "demo")
  multi_threads <- as.integer(opt("--multi", "4"))
  if (trial == "prep") {
    source(file.path(root, "bench", "prep_trial.R"))
    request <- prep_trial()
    forms <- list(tabu = list(search = "tabu", maxit = 10L), random = list(search = "random", maxit = 200000L))
  } else if (trial == "demo") {
    # The demo's request, without its search and print-out.
    exprs <- parse(file.path(root, "tools", "demo-search.R"))
    stop_at <- which(vapply(exprs, function(e) grepl("^before <-", deparse(e)[1]), logical(1)))[1]
    env <- new.env()
    for (e in exprs[seq_len(stop_at - 1)]) eval(e, env)
    request <- list(data = env$d, known = list(), residual = env$residual, initial = env$initial,
                    options = env$options)
    forms <- list(tabu = list(search = "tabu", maxit = 2000L), random = list(search = "random", maxit = 20000L))
  } else {
    source(file.path(root, "bench", "field_trial.R"))
    request <- field_trial(20, 10, 10)
    forms <- list(tabu = list(search = "tabu", maxit = 4L), random = list(search = "random", maxit = 400000L))
  }
  # Seconds of one call of each thread count, the counts called in turn;
  # calls under 0.3 s are repeated, still in turn, until each count's
  # calls take that long together, and their means returned.
  call_times <- function(search, maxit, threads) {
    o <- request$options
    o$search <- search
    o$maxit <- as.integer(maxit)
    spent <- numeric(length(threads))
    calls <- 0
    repeat {
      for (i in seq_along(threads)) {
        o$search.threads <- as.integer(threads[i])
        t0 <- proc.time()[["elapsed"]]
        invisible(capture.output(.Call("zk_data", request$data, request$known, request$residual, request$initial,
                                       o, PACKAGE = "zelk")))
        spent[i] <- spent[i] + proc.time()[["elapsed"]] - t0
      }
      calls <- calls + 1
      if (min(spent) >= 0.3) break
    }
    spent / calls
  }
  call_times("random", 0L, 1L)  # the first call of a process meets fresh memory
  for (name in names(forms)) {
    f <- forms[[name]]
    setup <- single <- multi <- numeric(0)
    for (r in seq_len(reps)) {
      setup <- c(setup, call_times(f$search, 0L, 1L))
      both <- call_times(f$search, f$maxit, c(1L, multi_threads))
      single <- c(single, both[1])
      multi <- c(multi, both[2])
    }
    cat(sprintf("%s %.4f %.4f %.4f\n", name, median(setup), median(single), median(multi)))
  }
  quit(save = "no")
}

# Spin loops that stop by themselves once this R process has gone.
busy_start <- function(k) {
  loop <- sprintf("while kill -0 %d 2>/dev/null; do i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; done",
                  Sys.getpid())
  vapply(seq_len(k), function(i) system(sprintf("sh -c '%s' > /dev/null 2>&1 & echo $!", loop), intern = TRUE),
         character(1))
}
busy_stop <- function(pids) for (p in pids) tools::pskill(as.integer(p))

worker <- function(trial, threads_env, worker_reps = reps, multi = 4L) {
  script <- file.path(here, "threads.R")
  lines <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), "--worker", trial, "--reps", worker_reps, "--multi", multi),
                   stdout = TRUE, env = threads_env)
  rows <- do.call(rbind, strsplit(lines[grepl("^(tabu|random) ", lines)], " "))
  data.frame(form = rows[, 1], setup = as.numeric(rows[, 2]), single = as.numeric(rows[, 3]),
             multi = as.numeric(rows[, 4]))
}

# OMP_WAIT_POLICY and the like must not be set: the figures are a user's.
set_omp <- grep("^OMP_", names(Sys.getenv()), value = TRUE)
if (length(set_omp) > 0) Sys.unsetenv(set_omp)

if (!("--oversubscribed" %in% args)) {
cat(sprintf("bench/threads.R: single- against multi-thread searches, %d cores, median of %d calls\n",
            parallel::detectCores(), reps))
cat("seconds of whole calls; wanted: multi / single at most 1.1 everywhere, and at 2000 plots on a quiet\n")
cat("machine a search speed-up (single / multi, set-up left out) of at least 2.5 for tabu;\n")
cat("load = 1-minute load average at the start of the trial\n\n")
cat(sprintf("%-5s %-11s %-7s %6s | %8s %8s %7s | %8s | %5s\n", "busy", "trial", "search", "setup", "single", "multi",
            "m / s", "speed-up", "load"))
conditions <- if (quick) 0L else c(0L, 3L, 6L)
for (busy in conditions) {
  pids <- busy_start(busy)
  tryCatch({
    Sys.sleep(if (busy > 0) 1 else 0)
    for (trial in c("demo", "field2000")) {
      load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
      threads_env <- if (trial == "demo") character(0) else "OMP_NUM_THREADS=4"
      res <- worker(trial, threads_env)
      label <- if (trial == "demo") "demo 90" else "2000 x4thr"
      for (i in seq_len(nrow(res))) {
        speedup <- (res$single[i] - res$setup[i]) / max(res$multi[i] - res$setup[i], 1e-6)
        cat(sprintf("%-5d %-11s %-7s %6.3f | %8.3f %8.3f %7.2f | %8.2f | %5.1f\n", busy, label, res$form[i],
                    res$setup[i], res$single[i], res$multi[i], res$multi[i] / res$single[i], speedup, load))
      }
    }
  }, finally = busy_stop(pids))
}
}

# The oversubscribed case.
if (!quick) {
  busy <- 12L
  cat(sprintf("\nOversubscribed: %d busy processes on %d cores; no OMP_* variable (default) against OMP_NUM_THREADS=1\n",
              busy, parallel::detectCores()))
  cat(sprintf("(one), their processes in turn, median of %d rounds; seconds of whole calls; multi = search.threads 0;\n",
              reps))
  cat("wanted: default / one at most 1.5 everywhere, multi / single at most 1.1\n\n")
  configs <- list(default = character(0), one = "OMP_NUM_THREADS=1")
  pids <- busy_start(busy)
  tryCatch({
    Sys.sleep(1)
    cat(sprintf("%-9s %-6s %-7s %7s %7s %7s | %7s %7s %7s | %7s | %4s\n", "trial", "search", "config", "setup",
                "single", "multi", "set d/1", "sgl d/1", "mlt d/1", "mlt/sgl", "load"))
    for (trial in c("prep", "demo")) {
      load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
      runs <- list(default = list(), one = list())
      for (r in seq_len(reps))
        for (cfg in names(configs)) runs[[cfg]][[r]] <- worker(trial, configs[[cfg]], worker_reps = 1L, multi = 0L)
      med <- lapply(runs, function(rs) aggregate(cbind(setup, single, multi) ~ form, data = do.call(rbind, rs),
                                                 FUN = median))
      label <- if (trial == "prep") "p-rep 140" else "demo 90"
      for (form in c("tabu", "random")) {
        d <- med$default[med$default$form == form, ]
        o <- med$one[med$one$form == form, ]
        for (cfg in c("one", "default")) {
          x <- if (cfg == "one") o else d
          ratios <- if (cfg == "default")
            sprintf("%7.2f %7.2f %7.2f", d$setup / o$setup, d$single / o$single, d$multi / o$multi)
          else sprintf("%7s %7s %7s", "", "", "")
          cat(sprintf("%-9s %-6s %-7s %7.4f %7.4f %7.4f | %s | %7.2f | %4.1f\n", label, form, cfg, x$setup, x$single,
                      x$multi, ratios, x$multi / x$single, load))
        }
      }
    }
  }, finally = busy_stop(pids))
}
