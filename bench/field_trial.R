# A field trial as the engine receives it: `reps` replicates side by side,
# each a block of rep_rows x rep_cols plots holding every one of `varieties`
# varieties once (varieties = rep_rows * rep_cols), to start from in an
# order scrambled differently in every replicate (so that fixed rows and
# columns do not alias the varieties). Replicates are fixed; rows and columns
# within replicates are random (or fixed, with random = FALSE); the residual
# is AR1 (rows) x AR1 (columns) over the whole field. Interchanges stay
# within replicates.
# Returns the five arguments of zk_data as a list.
field_trial <- function(rep_rows, rep_cols, reps, random = TRUE, maxit = 0L, search = "random",
                        threads = 1L, verbose = 0L) {
  varieties <- rep_rows * rep_cols
  cols <- reps * rep_cols
  tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
  v <- function(name, levels) list(Fun = "id", Obj = name, FacNam = name, Call = name,
                                   Lvls = seq_len(levels), Argv = character(0))
  fo <- function(vars, labels, intercept = 0L, random = FALSE) {
    t <- structure(1, term.labels = labels, intercept = intercept)
    f <- list(Vars = vars, Terms.obj = t)
    if (random) {
      attr(f$Terms.obj, "str.group") <- rep("", length(labels))
      attr(f, "random") <- list(Vars = lapply(vars, function(x) list()))
    }
    f
  }
  # Plots in field order: row by row, columns fastest (the residual's order).
  d <- expand.grid(Col = seq_len(cols), Row = seq_len(rep_rows))[, c("Row", "Col")]
  d$Rep <- (d$Col - 1L) %/% rep_cols + 1L
  d$RCol <- (d$Col - 1L) %% rep_cols + 1L
  # Plot i of replicate k (by rows within the replicate) starts with the
  # variety at rank i of the fractional parts of i * k * golden ratio.
  plot_in_rep <- (d$Row - 1L) * rep_cols + d$RCol
  scramble <- function(k) order((seq_len(varieties) * k * 0.6180339887498949) %% 1)
  d$Variety <- unlist(lapply(seq_len(reps), function(k) scramble(k)))[(d$Rep - 1L) * varieties + plot_in_rep]
  d <- data.frame(..resolve = 1L, lapply(d, as.integer))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  rep_vars <- list(Rep = v("Rep", reps), Row = v("Row", rep_rows), RCol = v("RCol", rep_cols))
  within <- c("Rep:Row", "Rep:RCol")
  attr(d, "model.terms") <- list(
    fixed = fo(rep_vars, if (random) "Rep" else c("Rep", within)),
    mixed = if (random) fo(rep_vars, within, random = TRUE) else list(),
    permuteL = fo(list(Variety = v("Variety", varieties)), "Variety"),
    swap = fo(list(Rep = v("Rep", reps)), "Rep"))
  # Variance of a random term: 0.5 x identity; the factors have no parameters.
  g <- list(variance = list(model = "idv", size = 1L, initial = tg(0.5, "V")),
            Rep = list(initial = NA_real_), Row = list(initial = NA_real_), RCol = list(initial = NA_real_))
  initial <- if (random) list(`Rep:Row` = g, `Rep:RCol` = g) else list()
  ar1 <- function(f, n, rho) list(facnam = f, model = "ar1v", uniq = seq_len(n), levels = as.character(seq_len(n)),
                                  initial = tg(c(rho, 1), c("R", "V")))
  residual <- structure(list(Field = list(list(size = nrow(d), initial = tg(1, "V"), model = "idv"),
                                          ar1("Row", rep_rows, 0.6), ar1("Col", cols, 0.4))),
                        conditioning.factor = "")
  options <- list(maxit = as.integer(maxit), random.start = 0L, time = 0L, criterion = "avalue", search = search,
                  trace = 0L, verbose = as.integer(verbose), debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L,
                  tabuTime = 5L, tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = as.integer(threads),
                  update4 = 0L, design = 0L, localSearch = 10L)
  list(data = d, known = list(), residual = residual, initial = initial, options = options)
}
