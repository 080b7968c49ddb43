# Single-thread searches on large fields, this engine against an earlier
# one, both loaded into one R process and called in turn (bench/reference.sh
# builds the earlier one). Trials from bench/field_trial.R: 10 replicates,
# 1000 or 1500 varieties (10000 or 15000 plots). For each engine:
# - random descent: the timing run (option time, 200000 proposals from the
#   trial's unsettled start), proposals per second as the engine reports
#   its seconds;
# - tabu+rw: 10 loops of 10000 proposals each, no random phase; seconds of
#   the whole call less the set-up's (the same request with maxit = 0,
#   median of the calls), proposals per second.
# Ratios new / old above 1 mean this engine is faster. Load = 1-minute
# load average at the start of each size.
#
#   Rscript bench/large-fields.R NEW.so OLD.so [--reps N] [--sizes 10000,15000] [--quick]
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
quick <- "--quick" %in% args
reps <- as.integer(opt("--reps", if (quick) "1" else "2"))
sizes <- as.integer(strsplit(opt("--sizes", if (quick) "2000,5000" else "10000,15000"), ",")[[1]])
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(here, "field_trial.R"))

# Each engine under a name of its own: both files are zelk.so.
load_engine <- function(path, name) {
  copy <- file.path(tempdir(), paste0(name, ".so"))
  file.copy(path, copy, overwrite = TRUE)
  dll <- dyn.load(copy, local = TRUE, now = TRUE)
  getNativeSymbolInfo("zk_data", dll)
}
engines <- list(new = load_engine(args[1], "zelk_new"), old = load_engine(args[2], "zelk_old"))

run <- function(engine, request, o) {
  t0 <- proc.time()[["elapsed"]]
  out <- capture.output(.Call(engine, request$data, request$known, request$residual, request$initial, o))
  list(seconds = proc.time()[["elapsed"]] - t0, out = out)
}
rd_rate <- function(engine, request, n) {
  o <- request$options
  o$maxit <- 1L
  o$time <- as.integer(n)
  r <- run(engine, request, o)
  line <- grep("^Criterion after [0-9]+ iterations: ", r$out, value = TRUE)
  n / as.numeric(sub(".*\\(([0-9.]+) seconds\\).*", "\\1", line))
}
call_seconds <- function(engine, request, search, maxit, local) {
  o <- request$options
  o$search <- search
  o$maxit <- as.integer(maxit)
  o$localSearch <- as.integer(local)
  run(engine, request, o)$seconds
}

proposals <- if (quick) 20000 else 200000
loops <- 10L
local <- if (quick) 2000L else 10000L
cat(sprintf("bench/large-fields.R: one thread, this engine (new) against %s (old), %d call(s) each, alternating\n",
            basename(dirname(dirname(dirname(args[2])))), reps))
cat(sprintf("%6s %5s | %-18s %-18s %6s | %-18s %-18s %6s | %6s %6s | %5s\n", "n", "t", "rd new /s", "rd old /s",
            "ratio", "tabu+rw new /s", "tabu+rw old /s", "ratio", "set-up", "old", "load"))
for (n in sizes) {
  shape <- switch(as.character(n), "2000" = c(20, 10), "5000" = c(25, 20), "10000" = c(25, 40), "15000" = c(30, 50),
                  stop("sizes: 2000, 5000, 10000 or 15000"))
  request <- field_trial(shape[1], shape[2], 10)
  request$options$random.start <- 0L
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  rd <- list(new = numeric(0), old = numeric(0))
  setup <- list(new = numeric(0), old = numeric(0))
  tabu <- list(new = numeric(0), old = numeric(0))
  for (r in seq_len(reps))
    for (e in names(engines)) {
      setup[[e]] <- c(setup[[e]], call_seconds(engines[[e]], request, "tabu+rw", 0L, local))
      rd[[e]] <- c(rd[[e]], rd_rate(engines[[e]], request, proposals))
      tabu[[e]] <- c(tabu[[e]], call_seconds(engines[[e]], request, "tabu+rw", loops, local))
    }
  tabu_rate <- function(e) loops * local / max(median(tabu[[e]]) - median(setup[[e]]), 1e-6)
  fmt <- function(x) paste(sprintf("%.0f", x), collapse = ",")
  cat(sprintf("%6d %5d | %-18s %-18s %6.2f | %-18s %-18s %6.2f | %6.1f %6.1f | %5.1f\n", n, shape[1] * shape[2],
              fmt(rd$new), fmt(rd$old), median(rd$new) / median(rd$old), sprintf("%.0f", tabu_rate("new")),
              sprintf("%.0f", tabu_rate("old")), tabu_rate("new") / tabu_rate("old"), median(setup$new),
              median(setup$old), load))
}
