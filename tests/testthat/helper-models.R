# Builders for calls beyond the basic trial: random formulas, G parameters,
# residuals whose scale is given, and known-structure descriptions.

scale_data <- function() {
  d <- trial_data()
  d$Block <- rep(1:6, each = 2)
  d
}

# A random formula of plain terms: vars named by label.
random_formula <- function(vars)
  list(Vars = vars, Terms.obj = structure(1, term.labels = names(vars), intercept = 0L,
                                          str.group = rep("", length(vars))))

# G parameters of a plain term: outer idv variance v, and per factor its own
# initial values (NULL: none).
g_param <- function(v, ...) c(list(variance = list(model = "idv", size = 1L, initial = tg(v, "V"))), list(...))

# Residual idv over the plots with section scale s.
idv_residual <- function(s)
  structure(list(Field = list(list(size = 12L, initial = tg(s, "V"), model = "idv"),
                              trial_dim("Plot", "idv", 12, tg(1, "V")))),
            conditioning.factor = "")

ar1_residual <- function(s)
  structure(list(Field = list(list(size = 12L, initial = tg(s, "V"), model = "idv"),
                              trial_dim("Row", "ar1v", 3, tg(c(0.6, 2), c("R", "V"))),
                              trial_dim("Col", "ar1v", 4, tg(c(0.4, 1.5), c("R", "V"))))),
            conditioning.factor = "")

info_for <- function(src, tolvane = 0L, inverse = 0L)
  list(Source = src, singG = "no", inverse = inverse, tolvane = tolvane, logdet = 0, geneticGroups = c(0L, 0L))

A3 <- matrix(c(1, 0.25, 0.1, 0.25, 1, 0.3, 0.1, 0.3, 1), 3)
G4 <- matrix(c(1, 0.5, 0.25, 0, 0.5, 1, 0.5, 0.25, 0.25, 0.5, 1, 0.5, 0, 0.25, 0.5, 1), 4)

# The information matrix of the searched effects computed exactly from
# counts, for units in random blocks of equal size (block: each unit's
# block) with an iid residual of variance se and block variance sb:
#   C = K + X'(I - P_B)X / se + X'(P_B - J/n)X / xi,  xi = se + k sb,
# and without a fixed mean X'P_B X / xi for the second term. X'P_B X comes
# from the block totals of X, X'JX from its column totals: no term carries
# the cancellation that the Schur complement has at extreme variance ratios.
exact_block_C <- function(X, block, se, sb, mean = TRUE, K = 0) {
  n <- nrow(X)
  k <- n / length(unique(block))
  xi <- se + k * sb
  XPX <- crossprod(rowsum(X, block)) / k
  XJX <- if (mean) tcrossprod(colSums(X)) / n else 0
  K + (crossprod(X) - XPX) / se + (XPX - XJX) / xi
}

# The A-value over the first a effects from the Moore-Penrose inverse of C
# whose null space is spanned by `null` (none when NULL): the inverse of C
# lifted in that direction (to C's own size) less the lift.
exact_avalue <- function(C, a = nrow(C), null = NULL) {
  Ci <- if (is.null(null)) {
    solve(C)
  } else {
    z <- null / sqrt(sum(null^2))
    s <- max(abs(C))
    solve(C + s * tcrossprod(z)) - tcrossprod(z) / s
  }
  Ci <- Ci[seq_len(a), seq_len(a), drop = FALSE]
  dd <- outer(diag(Ci), diag(Ci), "+") - 2 * Ci
  mean(dd[lower.tri(dd)])
}

# Units in blocks, an iid residual (variance 1) and random blocks (variance
# sb); the treatments in permuteL, a covariate in permuteR when given.
block_design <- function(trt, block, sb, mean = TRUE, cov = NULL) {
  n <- length(trt)
  d <- data.frame(..resolve = rep(1L, n), Trt = trt, Block = block, Plot = seq_len(n))
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  terms <- list(
    fixed = trial_formula(list(), character(0), intercept = if (mean) 1L else 0L),
    permuteL = trial_formula(list(Trt = trial_vars("id", "Trt", sort(unique(trt)))), "Trt"),
    mixed = random_formula(list(Block = trial_vars("id", "Block", sort(unique(block))))))
  if (!is.null(cov)) {
    d$x <- cov
    terms$permuteR <- trial_formula(list(x = list(Fun = "lin", Obj = "x", FacNam = "x", Call = "lin(x)",
                                                  Lvls = 1L, Argv = "x")), "x")
  }
  attr(d, "model.terms") <- terms
  residual <- structure(list(Field = list(list(size = n, initial = tg(1, "V"), model = "idv"),
                                          trial_dim("Plot", "idv", n, tg(1, "V")))),
                        conditioning.factor = "")
  list(data = d, residual = residual, initial = list(Block = g_param(sb)))
}
