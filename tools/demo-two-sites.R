# A trial at two sites: 20 entries at each site, each site a field of 4 rows
# x 10 columns in 2 blocks of 2 rows, every block holding each entry once.
# Sites are fixed; blocks within sites are random; the entries' interaction
# with the sites (Site:Entry) is random and moves with the entries; each
# site has its own residual variance and AR1 (rows) x AR1 (columns) plot
# errors. The search moves entries between plots of the same block to
# minimise the A-value of the entries (the average variance of all pairwise
# entry differences). Prints the A-value of the starting layout and of the
# layout found, and the field plan found at each site. README.md, "Writing a
# request", explains every line.
library(zelk)

sites <- 2; rows <- 4; cols <- 10; block_rows <- 2; entries <- 20
sigma_b <- 0.3                    # variance of blocks within sites
sigma_ge <- 0.2                   # variance of the site x entry interaction
sigma_e <- c(1, 2)                # residual variance at each site
rho_row <- 0.5; rho_col <- 0.3    # the plot errors' correlations

# Helpers for the engine's request format.
tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)  # values, "V" variance / "R" correlation
factor_var <- function(name, levels, fun = "id")                    # a factor used in formulas
  list(Fun = fun, Obj = name, FacNam = name, Call = name, Lvls = seq_len(levels), Argv = character(0))
formula_of <- function(vars, labels, random = FALSE) {              # terms by label, no intercept
  f <- list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = 0L))
  if (random) attr(f$Terms.obj, "str.group") <- rep("", length(labels))  # each term its own structure
  f
}

# One data row per plot: site by site (the residual's sections), then row by
# row, columns fastest (the order of each section's dimensions). Start:
# entries 1..20 row by row in every block.
plots <- expand.grid(Col = 1:cols, Row = 1:rows, Site = 1:sites)
plots$Block <- (plots$Row - 1) %/% block_rows + 1                 # block within its site: 1, 2
plots$Entry <- ((plots$Row - 1) %% block_rows) * cols + plots$Col
d <- data.frame(..resolve = 1L, lapply(plots[c("Site", "Row", "Col", "Block", "Entry")], as.integer))
attr(d, "keep") <- 1L
attr(d, "rkeep") <- 1L

v <- list(Site = factor_var("Site", sites), Block = factor_var("Block", 2), Entry = factor_var("Entry", entries))
attr(d, "model.terms") <- list(
  fixed = formula_of(v["Site"], "Site"),                                      # site means
  mixed = formula_of(v, c("Site:Block", "Site:Entry"), random = TRUE),        # blocks, site x entry random
  permuteL = formula_of(v["Entry"], "Entry"),                                 # what is allocated
  permuteR = formula_of(v, "Site:Entry"),                                     # moves with the entries
  swap = formula_of(v, "Site:Block"))                                         # moves stay within a block

# Variance of each random term: a scale times identities (the factors carry
# no parameters). "Site:Entry" is also a searched structure (permuteR), so
# its inverse variance enters the information matrix of the entries.
g <- function(scale) list(variance = list(model = "idv", size = 1L, initial = tg(scale, "V")),
                          Site = list(initial = NA_real_), Block = list(initial = NA_real_),
                          Entry = list(initial = NA_real_))
initial <- list(`Site:Block` = g(sigma_b), `Site:Entry` = g(sigma_ge))

# Residual: one section per site (its rows are that site's 40 data rows),
# each with its own variance and AR1 correlations between neighbouring rows
# and columns.
ar1 <- function(f, n, rho)
  list(facnam = f, model = "ar1", uniq = 1:n, levels = as.character(1:n), initial = tg(rho, "R"))
section <- function(variance)
  list(list(size = rows * cols, initial = tg(variance, "V"), model = "idv"),
       ar1("Row", rows, rho_row), ar1("Col", cols, rho_col))
residual <- structure(list(Site1 = section(sigma_e[1]), Site2 = section(sigma_e[2])),
                      conditioning.factor = "Site")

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
cat(sprintf("A-value after %d interchanges tried: %.4f\n", options$maxit, found$criterion))

# Plot i receives the entry of data row permutation[i].
for (s in seq_len(sites)) {
  here <- d$Site == s
  plan <- matrix(d$Entry[found$permutation][here], rows, cols, byrow = TRUE)
  cat(sprintf("\nField plan found at site %d (entry numbers; blocks are rows 1-2 and 3-4):\n\n", s))
  cat("       ", formatC(seq_len(cols), width = 3), "  <- column\n", sep = "")
  for (r in seq_len(rows)) {
    cat(sprintf("row %2d ", r), formatC(plan[r, ], width = 3), "\n", sep = "")
    if (r %% block_rows == 0 && r < rows) cat("       ", strrep("-", 3 * cols), "\n", sep = "")
  }
}
