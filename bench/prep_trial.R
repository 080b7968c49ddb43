# A partially replicated trial as the engine receives it: 140 plots in 14
# rows x 10 columns, two blocks of 7 rows; 120 entries, the first 20 on two
# plots (one in each block) and the other 100 on one. Entries are random with
# a known 120 x 120 relationship matrix G given as itself (not its inverse),
# so that the engine inverts it; blocks are fixed, rows and columns random,
# the residual AR1 x AR1. Entries move between any two plots.
# Returns the five arguments of zk_data as a list.
prep_trial <- function(maxit = 0L, search = "random", threads = 1L) {
  rows <- 14L; cols <- 10L; entries <- 120L; twice <- 20L
  tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
  v <- function(name, levels, fun = "id") list(Fun = fun, Obj = name, FacNam = name, Call = name,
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
  d <- expand.grid(Col = seq_len(cols), Row = seq_len(rows))[, c("Row", "Col")]
  d$Block <- (d$Row - 1L) %/% 7L + 1L
  # Each block holds every replicated entry once and half of the others,
  # in an order scrambled by the golden ratio.
  in_block <- function(b) c(seq_len(twice), twice + (b - 1L) * 50L + seq_len(50L))
  scramble <- function(x, k) x[order((seq_along(x) * k * 0.6180339887498949) %% 1)]
  d$Entry <- c(scramble(in_block(1L), 1), scramble(in_block(2L), 2))
  d <- data.frame(..resolve = 1L, lapply(d, as.integer))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  entry <- v("Entry", entries, "vm")
  attr(d, "model.terms") <- list(
    fixed = fo(list(Block = v("Block", 2L)), "Block"),
    mixed = fo(list(Entry = entry, Row = v("Row", rows), Col = v("Col", cols)), c("Entry", "Row", "Col"),
               random = TRUE),
    permuteL = fo(list(Entry = entry), "Entry"))
  # G: entries in 12 families of 10, 0.5 within a family, 0.125 between
  # neighbouring families.
  family <- (seq_len(entries) - 1L) %/% 10L
  gap <- abs(outer(family, family, "-"))
  G <- ifelse(gap == 0, 0.5, ifelse(gap == 1, 0.125, 0))
  diag(G) <- 1
  known <- list(obj = list(G = G),
                info = list(Entry = list(Source = "G", singG = "no", inverse = 0L, tolvane = 0L, logdet = 0,
                                         geneticGroups = c(0L, 0L))))
  g <- function(x) list(variance = list(model = "idv", size = 1L, initial = tg(x, "V")))
  initial <- list(Entry = g(1), Row = g(0.2), Col = g(0.2))
  ar1 <- function(f, n, rho) list(facnam = f, model = "ar1v", uniq = seq_len(n), levels = as.character(seq_len(n)),
                                  initial = tg(c(rho, 1), c("R", "V")))
  residual <- structure(list(Field = list(list(size = nrow(d), initial = tg(1, "V"), model = "idv"),
                                          ar1("Row", rows, 0.5), ar1("Col", cols, 0.3))),
                        conditioning.factor = "")
  options <- list(maxit = as.integer(maxit), random.start = 0L, time = 0L, criterion = "avalue", search = search,
                  trace = 0L, verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L,
                  tabuTime = 5L, tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = as.integer(threads),
                  update4 = 0L, design = 0L, localSearch = 10L)
  list(data = d, known = known, residual = residual, initial = initial, options = options)
}
