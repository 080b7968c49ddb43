# A p-rep trial with a relationship matrix: 60 entries on a field of 8 rows
# x 10 columns, in 2 blocks of 8 rows x 5 columns. Entries 1-20 are
# replicated (one plot in each block); entries 21-60 have one plot each, 20
# in each block. Blocks are fixed. Entries are random, with variance
# 0.5 x A, where A is the entries' relationship matrix (12 families of 5
# full sibs). Plot errors follow AR1 (rows) x AR1 (columns). The search moves
# entries between plots of the same block to minimise the A-value of the
# entries (the average prediction error variance of all pairwise entry
# differences). Prints the A-value of the starting layout and of the layout
# found, and the field plan found. README.md, "Writing a request", explains
# every line.
library(zelk)

rows <- 8; cols <- 10; block_cols <- 5; entries <- 60; replicated <- 20
sigma_g <- 0.5                       # the entries' genetic variance
rho_row <- 0.6; rho_col <- 0.4       # the plot errors' correlations

# Helpers for the engine's request format.
tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)  # values, "V" variance / "R" correlation
factor_var <- function(name, levels, fun = "id")                    # a factor used in formulas
  list(Fun = fun, Obj = name, FacNam = name, Call = name, Lvls = seq_len(levels), Argv = character(0))
formula_of <- function(vars, labels, random = FALSE) {              # terms by label, no intercept
  f <- list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = 0L))
  if (random) attr(f$Terms.obj, "str.group") <- rep("", length(labels))  # each term its own structure
  f
}

# One data row per plot, row by row (columns fastest: the residual's order).
# Start: in each block, entries 1-20 then that block's 20 unreplicated
# entries, row by row within the block.
plots <- expand.grid(Col = 1:cols, Row = 1:rows)
plots$Block <- (plots$Col - 1) %/% block_cols + 1
in_block <- ave(seq_len(nrow(plots)), plots$Block, FUN = seq_along)  # 1..40 within each block
start <- list(c(1:20, 21:40), c(1:20, 41:60))
plots$Entry <- mapply(function(b, k) start[[b]][k], plots$Block, in_block)
d <- data.frame(..resolve = 1L, lapply(plots[c("Row", "Col", "Block", "Entry")], as.integer))
attr(d, "keep") <- 1L
attr(d, "rkeep") <- 1L

# The relationship matrix A: entries e and f are full sibs (0.5) when
# (e - 1) mod 12 = (f - 1) mod 12.
family <- (seq_len(entries) - 1) %% 12 + 1
A <- outer(family, family, function(a, b) ifelse(a == b, 0.5, 0))
diag(A) <- 1

# The searched term Entry is random: the same structure name "Entry" in
# permuteL (what is allocated) and in mixed (its variance). Its function is
# vm in both: in mixed it takes A from the known structures; in permuteL it
# lets two entries that each have one plot be exchanged.
entry <- list(Entry = factor_var("Entry", entries, fun = "vm"))
block <- list(Block = factor_var("Block", 2))
attr(d, "model.terms") <- list(
  fixed = formula_of(block, "Block"),                     # blocks fixed
  mixed = formula_of(entry, "Entry", random = TRUE),      # entries random: variance sigma_g x A
  permuteL = formula_of(entry, "Entry"),                  # what is allocated
  swap = formula_of(block, "Block"))                      # moves stay within a block

# The known structure A, given as the matrix itself (inverse 0): the engine
# inverts it, and the vm model uses A^-1.
known <- list(obj = list(A = A),
              info = list(Entry = list(Source = "A", singG = "", inverse = 0L, tolvane = 0L, logdet = 0,
                                       geneticGroups = c(0L, 0L))))

# Variance of the structure Entry: sigma_g (the outer scale) times A; the
# vm component has no parameters of its own.
initial <- list(Entry = list(variance = list(model = "idv", size = 1L, initial = tg(sigma_g, "V")),
                             Entry = list(initial = NA_real_)))

# Residual: variance 1, AR1 correlations between neighbouring rows and columns.
ar1 <- function(f, n, rho)
  list(facnam = f, model = "ar1", uniq = 1:n, levels = as.character(1:n), initial = tg(rho, "R"))
residual <- structure(list(Field = list(list(size = nrow(d), initial = tg(1, "V"), model = "idv"),
                                        ar1("Row", rows, rho_row), ar1("Col", cols, rho_col))),
                      conditioning.factor = "")

options <- list(maxit = 20000L, random.start = 0L, time = 0L, criterion = "avalue", search = "random",
                trace = 0L, verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L, tabuTime = 5L,
                tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = 1L, update4 = 0L, design = 0L,
                localSearch = 10L)

search <- function(maxit) {  # the engine's own console lines are not shown
  o <- options; o$maxit <- as.integer(maxit)
  res <- NULL
  invisible(capture.output(res <- .Call("zk_data", d, known, residual, initial, o, PACKAGE = "zelk")))
  res
}
before <- search(0)$criterion  # maxit = 0: the starting layout, no search
found <- search(options$maxit)

cat(sprintf("A-value of the starting layout: %.4f\n", before))
cat(sprintf("A-value after %d interchanges tried: %.4f\n\n", options$maxit, found$criterion))

# Plot i receives the entry of data row permutation[i].
plan <- matrix(d$Entry[found$permutation], rows, cols, byrow = TRUE)
cat("Field plan found (entry numbers, * replicated; blocks are columns 1-5 and 6-10):\n\n")
cells <- matrix(paste0(formatC(plan, width = 3), ifelse(plan <= replicated, "*", " ")), rows, cols)
bar <- ifelse(seq_len(cols) == block_cols, " |", "")
cat("       ", paste0(formatC(seq_len(cols), width = 3), " ", bar, collapse = ""), " <- column\n", sep = "")
for (r in seq_len(rows))
  cat(sprintf("row %2d ", r), paste0(cells[r, ], bar, collapse = ""), "\n", sep = "")
