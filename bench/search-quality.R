# Search quality: the best criterion each search method reaches within a CPU
# time budget, on three fixed design problems (bench/search-problems.R), all
# from the same start allocation.
#
# Usage (against the installed package; choose it with R_LIBS):
#   Rscript bench/search-quality.R [--quick] [--reps N] [--budgets 0.1,1,10]
#                                  [--problems 1,2,3] [--tabu-time T]
#                                  [--methods random,tabu,...]
#   --quick      budgets 0.1 and 1 s only (skips the 10 s budget)
#   --reps N     runs per method and budget (default 3; the searches draw
#                from non-deterministic seeds)
#   --tabu-time  tabuTime of the tabu methods (default 10)
#   --methods    labels of the methods to run (default all; the multi-thread
#                forms are "random (mt)" and "tabu (mt)")
#
# The engine has no time limit, so the iteration or loop count of each method
# is chosen from a short calibration run: (search CPU time) / count, with the
# search CPU time taken as the call's CPU time less that of the set-up alone
# (a call with maxit 0). The CPU time of a process counts all its threads, so
# the multi-thread forms get the same budget of CPU time as the single-thread
# ones; their wall time (also less the set-up's) is printed beside it. A tabu loop examines every legal
# pair, so a budget below the cost of one loop still runs one loop (marked *).
# Idle OpenMP threads that spin count as CPU time: on a busy machine run with
# OMP_WAIT_POLICY=passive, on an idle one as users run.

script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f) == 1) dirname(normalizePath(f)) else "bench"
})
source(file.path(script_dir, "search-problems.R"))
suppressPackageStartupMessages(library(zelk))

parse_args <- function(args) {
  o <- list(budgets = c(0.1, 1, 10), reps = 3L, problems = 1:3, tabu_time = 10L, methods = NULL)
  numbers <- function(x) as.numeric(strsplit(x, ",")[[1]])
  i <- 1
  while (i <= length(args)) {
    a <- args[i]
    value <- if (i < length(args)) args[i + 1] else NA
    switch(a,
           "--quick" = { o$budgets <- c(0.1, 1); i <- i - 1 },
           "--reps" = o$reps <- as.integer(value),
           "--budgets" = o$budgets <- numbers(value),
           "--problems" = o$problems <- as.integer(numbers(value)),
           "--tabu-time" = o$tabu_time <- as.integer(value),
           "--methods" = o$methods <- strsplit(value, ",")[[1]],
           stop("unknown argument ", a))
    i <- i + 2
  }
  o
}

# Search methods: option settings and the option that sets their length.
methods <- function(n, tabu_time) list(
  list(label = "random", threads = 1L, count = "maxit", start = 2000,
       opt = list(search = "random")),
  list(label = "randomwalk", threads = 1L, count = "maxit", start = 2000,
       opt = list(search = "randomwalk", P = 0.05)),
  list(label = "tabu", threads = 1L, count = "maxit", start = 1,
       opt = list(search = "tabu", random.start = 0L, tabuTime = tabu_time)),
  list(label = "tabu+rw", threads = 1L, count = "maxit", start = 5,
       opt = list(search = "tabu+rw", random.start = 0L, tabuTime = tabu_time, localSearch = as.integer(n),
                  P = 0.05)),
  list(label = "random (mt)", threads = 0L, count = "maxit", start = 4000,
       opt = list(search = "random")),
  list(label = "tabu (mt)", threads = 0L, count = "maxit", start = 1,
       opt = list(search = "tabu", tabuTime = tabu_time)))

timed <- function(p, options) {
  t0 <- proc.time()
  r <- run_problem(p, options)
  t <- proc.time() - t0
  list(crit = r$criterion, cpu = unname(t[["user.self"]] + t[["sys.self"]]), wall = unname(t[["elapsed"]]))
}

method_options <- function(m, count) {
  o <- c(m$opt, list(search.threads = m$threads))
  o[[m$count]] <- as.integer(count)
  do.call(q_options, o)
}

# CPU seconds per unit of count, from runs long enough to time.
calibrate <- function(p, m, setup) {
  count <- m$start
  repeat {
    r <- timed(p, method_options(m, count))
    search <- r$cpu - setup
    if (search >= 0.2 || count >= 1e8 || (m$start == 1 && search >= 0.02)) break
    count <- count * max(2, min(10, ceiling(0.3 / max(search, 0.01))))
  }
  max(search, 1e-4) / count
}

main <- function() {
  a <- parse_args(commandArgs(TRUE))
  cat("Search quality: best criterion within a CPU time budget\n")
  cat(sprintf("%s; %d cores; load average %s; OMP_WAIT_POLICY=%s\n", format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
              parallel::detectCores(), paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " "),
              Sys.getenv("OMP_WAIT_POLICY", "(unset)")))
  cat(sprintf("zelk from %s; %d runs per cell; budgets %s s\n", find.package("zelk"), a$reps,
              paste(a$budgets, collapse = ", ")))
  all <- search_problems()
  for (k in a$problems) {
    p <- all[[k]]
    n <- nrow(p$data)
    setups <- replicate(3, timed(p, q_options(maxit = 0L)), simplify = FALSE)
    setup <- median(vapply(setups, `[[`, 1, "cpu"))
    setup_wall <- median(vapply(setups, `[[`, 1, "wall"))
    start <- setups[[1]]$crit
    cat(sprintf("\nProblem %d: %s\n  %d units; start criterion %.6f%s; set-up %.2f s CPU\n", k, p$name, n, start,
                if (is.na(p$reps)) "" else sprintf(" (A-efficiency %.4f)", (2 / p$reps) / start), setup))
    cat(sprintf("  %-12s %7s %7s %9s %8s %8s %10s %10s%s\n", "method", "threads", "budget", "count", "CPU s",
                "wall s", "best", "median", if (is.na(p$reps)) "" else "  A-eff best/median"))
    for (m in methods(n, a$tabu_time)) {
      if (!is.null(a$methods) && !(m$label %in% a$methods)) next
      rate <- calibrate(p, m, setup)
      for (b in a$budgets) {
        count <- max(1, round(b / rate))
        runs <- replicate(a$reps, timed(p, method_options(m, count)), simplify = FALSE)
        crit <- vapply(runs, `[[`, 1, "crit")
        cpu <- median(vapply(runs, `[[`, 1, "cpu")) - setup
        wall <- median(vapply(runs, `[[`, 1, "wall")) - setup_wall
        over <- if (cpu > 2 * b) "*" else " "
        threads <- if (m$threads == 0L) "all" else as.character(m$threads)
        eff <- if (is.na(p$reps)) "" else sprintf("  %.4f/%.4f", (2 / p$reps) / min(crit), (2 / p$reps) / median(crit))
        cat(sprintf("  %-12s %7s %7g %9.0f %7.2f%s %8.2f %10.6f %10.6f%s\n", m$label, threads, b, count, cpu, over,
                    wall, min(crit), median(crit), eff))
      }
    }
  }
  cat(sprintf("\nload average at the end: %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                                      collapse = " ")))
}

main()
