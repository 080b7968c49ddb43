# A variety trial: 30 varieties in 3 replicates on a field of 10 rows x 9
# columns, each replicate a block of 10 rows x 3 columns. Replicates are
# fixed; rows and columns within replicates are random; the plot errors
# follow AR1 (rows) x AR1 (columns). The search moves varieties between
# plots of the same replicate to minimise the A-value (the average variance
# of all pairwise variety differences). Prints the A-value of the starting
# layout and of the layout found, and the field plan found.
library(zelk)

rows <- 10; cols <- 9; rep_cols <- 3; varieties <- 30

# Helpers for the engine's request format.
tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)  # values, "V" variance / "R" correlation
factor_var <- function(name, levels)                                # a factor used in formulas
  list(Fun = "id", Obj = name, FacNam = name, Call = name, Lvls = seq_len(levels), Argv = character(0))
formula_of <- function(vars, labels, random = FALSE) {              # terms by label, no intercept
  f <- list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = 0L))
  if (random) {  # random terms, each with its own variance structure
    attr(f$Terms.obj, "str.group") <- rep("", length(labels))
    attr(f, "random") <- list(Vars = lapply(vars, function(v) list()))
  }
  f
}

# One data row per plot, row by row (columns fastest: the residual's order).
# Start: varieties 1..30 row by row in every replicate.
plots <- expand.grid(Col = 1:cols, Row = 1:rows)
plots$Rep <- (plots$Col - 1) %/% rep_cols + 1          # replicate 1..3
plots$RCol <- (plots$Col - 1) %% rep_cols + 1          # column within its replicate
plots$Variety <- (plots$Row - 1) * rep_cols + plots$RCol
d <- data.frame(..resolve = 1L, lapply(plots[c("Row", "Col", "Rep", "RCol", "Variety")], as.integer))
attr(d, "keep") <- 1L
attr(d, "rkeep") <- 1L

v <- list(Rep = factor_var("Rep", 3), Row = factor_var("Row", rows), RCol = factor_var("RCol", rep_cols))
attr(d, "model.terms") <- list(
  fixed = formula_of(v["Rep"], "Rep"),                                  # replicates fixed
  mixed = formula_of(v, c("Rep:Row", "Rep:RCol"), random = TRUE),       # rows, columns within replicates
  permuteL = formula_of(list(Variety = factor_var("Variety", varieties)), "Variety"),  # what is allocated
  swap = formula_of(v["Rep"], "Rep"))                                   # moves stay within a replicate

# Variance of each random term: 0.5 x identity (the factors carry no parameters).
g <- list(variance = list(model = "idv", size = 1L, initial = tg(0.5, "V")),
          Rep = list(initial = NA_real_), Row = list(initial = NA_real_), RCol = list(initial = NA_real_))
initial <- list(`Rep:Row` = g, `Rep:RCol` = g)

# Residual: variance 1, correlation 0.6 between neighbouring rows, 0.4 between columns.
ar1 <- function(f, n, rho)
  list(facnam = f, model = "ar1v", uniq = 1:n, levels = as.character(1:n), initial = tg(c(rho, 1), c("R", "V")))
residual <- structure(list(Field = list(list(size = nrow(d), initial = tg(1, "V"), model = "idv"),
                                        ar1("Row", rows, 0.6), ar1("Col", cols, 0.4))),
                      conditioning.factor = "")

options <- list(maxit = 20000L, random.start = 0L, time = 0L, criterion = "avalue", search = "random",
                trace = 0L, verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L, tabuTime = 5L,
                tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = 1L, update4 = 0L, design = 0L,
                localSearch = 10L)

search <- function(maxit) {  # the engine's own console lines are not shown
  o <- options; o$maxit <- as.integer(maxit)
  res <- NULL
  invisible(capture.output(res <- .Call("zk_data", d, list(), residual, initial, o, PACKAGE = "zelk")))
  res
}
before <- search(0)$criterion  # maxit = 0: the starting layout, no search
found <- search(options$maxit)

cat(sprintf("A-value of the starting layout: %.4f\n", before))
cat(sprintf("A-value after %d interchanges tried: %.4f\n\n", options$maxit, found$criterion))

# Plot i receives the variety of data row permutation[i].
plan <- matrix(d$Variety[found$permutation], rows, cols, byrow = TRUE)
cat("Field plan found (variety numbers; replicates are columns 1-3, 4-6 and 7-9):\n\n")
cells <- formatC(plan, width = 3)
bar <- ifelse(seq_len(cols) %% rep_cols == 0 & seq_len(cols) < cols, " |", "")
cat("       ", paste0(formatC(seq_len(cols), width = 3), bar, collapse = ""), "  <- column\n", sep = "")
for (r in seq_len(rows))
  cat(sprintf("row %2d ", r), paste0(cells[r, ], bar, collapse = ""), "\n", sep = "")
