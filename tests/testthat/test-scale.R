# The same design problem in other units of measurement: every variance of
# the model times c. The criterion must scale by c and nothing else may
# change: the rank of C, which structures contribute.

# Each model at scale c: data, residual, initial values and known structures.
scale_models <- list(
  "random rows and columns" = function(c) {
    d <- scale_data()
    attr(d, "model.terms")$mixed <- random_formula(list(Row = trial_vars("id", "Row", 1:3),
                                                        Col = trial_vars("id", "Col", 1:4)))
    list(data = d, residual = idv_residual(2 * c), initial = list(Row = g_param(0.7 * c), Col = g_param(0.3 * c)),
         known = list())
  },
  "known structures (vm on rows, vrk on treatments)" = function(c) {
    d <- scale_data()
    # Trt is a random searched term: in permuteL and, with its structure,
    # in mixed under the same name.
    attr(d, "model.terms")$mixed <- random_formula(list(Row = trial_vars("vm", "Row", 1:3),
                                                        Trt = trial_vars("vrk", "Trt", 1:4)))
    attr(d, "model.terms")$permuteL <- random_formula(list(Trt = trial_vars("vrk", "Trt", 1:4)))
    list(data = d, residual = idv_residual(c),
         initial = list(Row = g_param(0.5 * c),
                        Trt = g_param(1, Trt = list(initial = tg(c(0.8, 0.2) * c, c("V", "V"))))),
         known = list(obj = list(A = A3, G = G4),
                      info = list(Row = info_for("A"), Trt = info_for("G", tolvane = 1L))))
  },
  "AR1 x AR1 residual" = function(c) {
    list(data = scale_data(), residual = ar1_residual(c), initial = list(), known = list())
  },
  "fixed rows aliased with the mean" = function(c) {
    d <- scale_data()
    attr(d, "model.terms")$fixed <- trial_formula(list(Row = trial_vars("id", "Row", 1:3)), "Row",
                                                  intercept = 1L)
    list(data = d, residual = ar1_residual(c), initial = list(), known = list())
  },
  "incomplete blocks" = function(c) {
    d <- scale_data()
    attr(d, "model.terms")$mixed <- random_formula(list(Block = trial_vars("id", "Block", 1:6)))
    list(data = d, residual = idv_residual(c), initial = list(Block = g_param(0.5 * c)), known = list())
  })

# The returned criterion and the console's initial line (rank included).
initial_of <- function(m, options = trial_options(maxit = 0L)) {
  out <- NULL
  console <- utils::capture.output(
    out <- .Call("zk_data", m$data, m$known, m$residual, m$initial, options, PACKAGE = "zelk"))
  list(criterion = out$criterion, rank = sub(".*rank C ([0-9]+)\\).*", "\\1", grep("^Initial criterion", console, value = TRUE)))
}

test_that("scaling every variance by c scales the criterion by c and keeps the rank", {
  for (name in names(scale_models)) for (method in c("evd", "svd")) {
    options <- trial_options(maxit = 0L, MPmethod = method)
    base <- initial_of(scale_models[[name]](1), options)
    expect_length(base$rank, 1)
    for (c in c(1e-6, 1e4, 1e9)) {
      got <- initial_of(scale_models[[name]](c), options)
      label <- sprintf("%s, %s, c = %g", name, method, c)
      expect_equal(got$criterion / (c * base$criterion), 1, tolerance = 1e-9, label = label)
      expect_identical(got$rank, base$rank, label = label)
    }
  }
})
