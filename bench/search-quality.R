# Search quality, against the installed package, in two parts.
#
# 1. Targets (the default): on the two problems with published best values
#    (bench/search-problems.R: A-value 0.586597 for the 9 x 11 field,
#    A-efficiency 0.68804 for the 48 treatments in resolvable replicates),
#    the tabu forms that reach them (tabu+rw with localSearch 3000 and 10000,
#    tabu with tabuTime 1000), each run within a CPU budget on one core
#    (10 s and 1 s), from the same start: per method the share of runs that
#    reach the target and the median CPU time they took to reach it. Goal:
#    the 48-treatment target within 1 s in 8 of 10 runs, the 9 x 11 target
#    within 10 s in at least half the runs.
# 2. Budgets (--table): the best criterion each search method reaches within
#    CPU budgets of 0.1, 1 and 10 s on all three problems.
#
# Usage (choose the package with R_LIBS):
#   Rscript bench/search-quality.R [--reps N] [--scale F] [--table] [--quick]
#                                  [--problems 1,2,3] [--budgets 0.1,1,10]
#                                  [--tabu-time T] [--methods random,tabu,...]
#   --reps N     runs per method (default 10 for the targets, 3 for the table;
#                the searches draw from non-deterministic seeds)
#   --scale F    targets: multiply the CPU budgets by F (a short check of the
#                script: --scale 0.1 --reps 2)
#   --table      the budget table instead of the targets; with it:
#   --quick      budgets 0.1 and 1 s only (skips the 10 s budget)
#   --tabu-time  tabuTime of the tabu methods (default 10)
#   --methods    labels of the methods to run (default all; the multi-thread
#                forms are "random (mt)" and "tabu (mt)")
#
# The engine has no time limit, so the iteration or loop count of each run
# is chosen from a short calibration run: (search CPU time) / count, with the
# search CPU time taken as the call's CPU time less that of the set-up alone
# (a call with maxit 0). A tabu loop costs the same throughout a run, and
# prints the best criterion after it: the CPU time to reach a target is the
# run's search CPU time times the share of its loops run until the printed
# criterion first reached the target. The CPU time of a process counts all
# its threads, so the multi-thread forms get the same budget of CPU time as
# the single-thread ones; their wall time (also less the set-up's) is
# printed beside it. A tabu loop examines every legal pair, so a budget
# below the cost of one loop still runs one loop (marked *). Idle OpenMP
# threads that spin count as CPU time: on a busy machine run with
# OMP_WAIT_POLICY=passive, on an idle one as users run.

script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f) == 1) dirname(normalizePath(f)) else "bench"
})
source(file.path(script_dir, "search-problems.R"))
suppressPackageStartupMessages(library(zelk))

parse_args <- function(args) {
  o <- list(budgets = c(0.1, 1, 10), reps = NA, problems = 1:3, tabu_time = 10L, methods = NULL, table = FALSE,
            scale = 1)
  numbers <- function(x) as.numeric(strsplit(x, ",")[[1]])
  i <- 1
  while (i <= length(args)) {
    a <- args[i]
    value <- if (i < length(args)) args[i + 1] else NA
    switch(a,
           "--quick" = { o$budgets <- c(0.1, 1); i <- i - 1 },
           "--table" = { o$table <- TRUE; i <- i - 1 },
           "--scale" = o$scale <- as.numeric(value),
           "--reps" = o$reps <- as.integer(value),
           "--budgets" = o$budgets <- numbers(value),
           "--problems" = o$problems <- as.integer(numbers(value)),
           "--tabu-time" = o$tabu_time <- as.integer(value),
           "--methods" = o$methods <- strsplit(value, ",")[[1]],
           stop("unknown argument ", a))
    i <- i + 2
  }
  if (is.na(o$reps)) o$reps <- if (o$table) 3L else 10L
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

# The tabu forms that reach the published values, and the targets.
target_methods <- list(
  list(label = "tabu+rw LS 3000", threads = 1L, count = "maxit", start = 5,
       opt = list(search = "tabu+rw", random.start = 0L, tabuTime = 10L, localSearch = 3000L, P = 0.05)),
  list(label = "tabu+rw LS 10000", threads = 1L, count = "maxit", start = 2,
       opt = list(search = "tabu+rw", random.start = 0L, tabuTime = 10L, localSearch = 10000L, P = 0.05)),
  list(label = "tabu tabuTime 1000", threads = 1L, count = "maxit", start = 2,
       opt = list(search = "tabu", random.start = 0L, tabuTime = 1000L)))

# Problem number, budget (CPU seconds), and whether a criterion reaches the
# published value as printed (A-values with six decimals, efficiencies with
# five).
targets <- list(
  list(problem = 1L, budget = 10, share = 0.5, label = "A-value 0.586597",
       reached = function(p, crit) crit <= 0.586597 + 5e-7),
  list(problem = 2L, budget = 1, share = 0.8, label = "A-efficiency 0.68804",
       reached = function(p, crit) (2 / p$reps) / crit >= 0.68804 - 5e-6))

# CPU seconds of the run until its printed loop criterion first reached the
# target; NA when it did not.
time_to_reach <- function(r, t, p, search_cpu) {
  lines <- grep("^Criterion after tabu loop [0-9]+ is ", r$console, value = TRUE)
  if (length(lines) == 0) return(NA_real_)
  crit <- as.numeric(sub(".* is ", "", lines))
  hit <- which(vapply(crit, function(x) t$reached(p, x), TRUE))
  if (length(hit) == 0) return(NA_real_)
  search_cpu * hit[1] / length(crit)
}

timed_run <- function(p, options) {
  t0 <- proc.time()
  r <- run_problem(p, options)
  t <- proc.time() - t0
  list(result = r, cpu = unname(t[["user.self"]] + t[["sys.self"]]))
}

run_targets <- function(a) {
  cat("Search quality: share of runs reaching the published values, median CPU time to reach them\n")
  cat(sprintf("%s; %d cores; load average %s; OMP_WAIT_POLICY=%s\n", format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
              parallel::detectCores(), paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " "),
              Sys.getenv("OMP_WAIT_POLICY", "(unset)")))
  cat(sprintf("zelk from %s; %d runs per method; budgets scaled by %g\n", find.package("zelk"), a$reps, a$scale))
  all <- search_problems()
  for (t in targets) {
    if (!(t$problem %in% a$problems)) next
    p <- all[[t$problem]]
    budget <- t$budget * a$scale
    setups <- replicate(3, timed(p, q_options(maxit = 0L)), simplify = FALSE)
    setup <- median(vapply(setups, `[[`, 1, "cpu"))
    cat(sprintf("\nProblem %d: %s\n  target %s; budget %g s CPU on one core; goal: %d of %d runs reach it\n",
                t$problem, p$name, t$label, budget, ceiling(t$share * a$reps), a$reps))
    cat(sprintf("  %-20s %8s %8s %8s %12s %12s %10s  %s\n", "method", "count", "CPU s", "reached", "median s",
                "slowest s", "best", "goal"))
    for (m in target_methods) {
      rate <- calibrate(p, m, setup)
      count <- max(1, round(budget / rate))
      runs <- replicate(a$reps, timed_run(p, method_options(m, count)), simplify = FALSE)
      cpu <- vapply(runs, function(r) max(r$cpu - setup, 0), 1)
      reach <- mapply(function(r, s) {
        if (!t$reached(p, r$result$criterion)) return(NA_real_)
        time_to_reach(r$result, t, p, s)
      }, runs, cpu)
      within <- sum(!is.na(reach) & reach <= budget)
      crit <- vapply(runs, function(r) r$result$criterion, 1)
      ok <- within >= ceiling(t$share * a$reps)
      cat(sprintf("  %-20s %8.0f %8.2f %5d/%-2d %12s %12s %10.6f  %s\n", m$label, count, median(cpu), within,
                  a$reps, if (any(!is.na(reach))) sprintf("%.3f", median(reach, na.rm = TRUE)) else "-",
                  if (any(!is.na(reach))) sprintf("%.3f", max(reach, na.rm = TRUE)) else "-", min(crit),
                  if (ok) "met" else "MISSED"))
    }
  }
  cat(sprintf("\nload average at the end: %s\n", paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                                      collapse = " ")))
}

main <- function() {
  a <- parse_args(commandArgs(TRUE))
  if (!a$table) return(invisible(run_targets(a)))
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
