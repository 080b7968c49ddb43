# A small design search: 4 treatments on 12 plots (3 rows x 4 columns), a
# fixed mean and an AR1 x AR1 residual. Prints the best allocation, its
# A-value and the two design tables.
library(zelk)
v <- function(o, l) list(Fun = "id", Obj = o, FacNam = o, Call = o, Lvls = l, Argv = character(0))
fo <- function(vars, labels, int) list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = int))
tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
dim1 <- function(f, n, init) list(facnam = f, model = "ar1v", uniq = 1:n, levels = as.character(1:n), initial = init)
d <- data.frame(..resolve = rep(1L, 12), Trt = rep(1:4, 3), Row = rep(1:3, each = 4), Col = rep(1:4, 3))
attr(d, "keep") <- 1L; attr(d, "rkeep") <- 1L
attr(d, "model.terms") <- list(fixed = fo(list(), character(0), 1L), permuteL = fo(list(Trt = v("Trt", 1:4)), "Trt", 0L))
residual <- structure(list(Field = list(list(size = 12L, initial = tg(1, "V"), model = "idv"),
  dim1("Row", 3, tg(c(0.6, 1), c("R", "V"))), dim1("Col", 4, tg(c(0.4, 1), c("R", "V"))))), conditioning.factor = "")
options <- list(maxit = 200L, random.start = 0L, time = 0L, criterion = "avalue", search = "random", trace = 0L,
  verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L, tabuTime = 5L, tol = -1, MPmethod = "evd",
  BATCH = 1L, search.threads = 1L, update4 = 0L, design = 1L, localSearch = 10L)
res <- .Call("zk_data", d, list(), residual, list(), options, PACKAGE = "zelk")
print(res)
