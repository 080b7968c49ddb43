// Requests that crashed the engine, or let R's errors and warnings escape
// across its frames, called through the entry point as R calls it: each must
// end with the engine's own message and leave R able to run the next one.
// Run here as well as from R so that the sanitizer builds see them.
#include "console.h"
#include "embedded_r.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

extern "C" SEXP zk_data(SEXP r_data, SEXP known, SEXP r_residual, SEXP r_initial, SEXP r_options);

namespace {

// A 12-plot trial (3 rows x 4 columns, 4 treatments to allocate, a fixed
// mean, an ar1 x ar1 residual) and the requests built from it: each a list of
// the entry point's five arguments.
const char* kTrial = R"R(
  tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
  tv <- function(fun, obj, lvls) list(Fun = fun, Obj = obj, FacNam = obj, Call = obj, Lvls = lvls,
                                      Argv = character(0))
  tf <- function(vars, labels, intercept = 0L)
    list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = intercept))
  trial <- function() {
    d <- data.frame(..resolve = rep(1L, 12), Trt = rep(1:4, 3), Row = rep(1:3, each = 4), Col = rep(1:4, 3),
                    x = c(1, 2, 0, 1, 3, 1, 2, 0, 1, 1, 2, 3))
    attr(d, "keep") <- 1L
    attr(d, "rkeep") <- 1L
    attr(d, "model.terms") <- list(fixed = tf(list(), character(0), 1L), permuteL = tf(list(Trt = tv("id", "Trt", 1:4)), "Trt"))
    d
  }
  dim_of <- function(f, model, n, initial)
    list(facnam = f, model = model, uniq = seq_len(n), levels = as.character(seq_len(n)), initial = initial)
  residual <- function(section = list(), dim = list()) {
    s <- list(list(size = 12L, initial = tg(1, "V"), model = "idv"),
              dim_of("Row", "ar1v", 3, tg(c(0.6, 2), c("R", "V"))), dim_of("Col", "ar1v", 4, tg(c(0.4, 1.5), c("R", "V"))))
    s[[1]] <- modifyList(s[[1]], section)
    s[[2]] <- modifyList(s[[2]], dim)
    structure(list(Field = s), conditioning.factor = "")
  }
  options_of <- function(...) modifyList(list(maxit = 0L, random.start = 0L, time = 0L, criterion = "avalue",
    search = "random", trace = 0L, verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L,
    tabuTime = 5L, tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = 1L, update4 = 0L, design = 0L,
    localSearch = 10L), list(...))
  req <- function(data = trial(), known = list(), res = residual(), initial = list(), options = options_of())
    list(data, known, res, initial, options)
  mixed <- function(label, vars = list()) {
    d <- trial()
    mt <- attr(d, "model.terms")
    mt$mixed <- list(Vars = modifyList(list(Row = tv("id", "Row", 1:3), Col = tv("id", "Col", 1:4)), vars),
                     Terms.obj = structure(1, term.labels = label, intercept = 0L, str.group = ""))
    attr(d, "model.terms") <- mt
    d
  }
  g_param <- function(model = "idv", initial = tg(0.5, "V"), ...)
    list(variance = list(model = model, size = 1L, initial = initial), ...)
  with_terms <- function(...) {
    d <- trial()
    attr(d, "model.terms") <- modifyList(attr(d, "model.terms"), list(...))
    d
  }
  xv <- function(label, expr) setNames(list(list(Fun = "xpr", Obj = expr, FacNam = label, Call = label,
                                                 Lvls = 1L, Argv = expr)), label)
  # The dense A-value of the trial, the identity allocation, a random effect
  # through Z with variance G.
  dense_avalue <- function(Z = matrix(0, 12, 1), G = diag(1)) {
    d <- trial()
    ar <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))
    R <- kronecker(2 * ar(0.6, 3), 1.5 * ar(0.4, 4))
    X <- outer(d$Trt, 1:4, "==") * 1
    Vi <- solve(R + Z %*% G %*% t(Z))
    one <- matrix(1, 12, 1)
    S <- Vi - Vi %*% one %*% solve(t(one) %*% Vi %*% one) %*% t(one) %*% Vi
    C <- t(X) %*% S %*% X
    e <- eigen(C, symmetric = TRUE)
    keep <- e$values > 1e-8 * max(e$values)
    Ci <- e$vectors[, keep] %*% diag(1 / e$values[keep], sum(keep)) %*% t(e$vectors[, keep])
    pairs <- which(upper.tri(Ci), arr.ind = TRUE)
    mean(Ci[cbind(pairs[, 1], pairs[, 1])] + Ci[cbind(pairs[, 2], pairs[, 2])] - 2 * Ci[pairs])
  }
)R";

struct Call {
  SEXP args[5];
  double criterion = NAN;
};

SEXP call_entry(void* p) {
  auto* c = static_cast<Call*>(p);
  SEXP res = zk_data(c->args[0], c->args[1], c->args[2], c->args[3], c->args[4]);
  c->criterion = REAL(VECTOR_ELT(res, 1))[0];
  return R_NilValue;
}

// The message the request (R code giving the five arguments) ends with, ""
// when it returns; the criterion in `criterion`.
std::string run(const std::string& request, double* criterion = nullptr) {
  SEXP r = r_eval(request);
  Call c{};
  for (int i = 0; i < 5; i++) c.args[i] = VECTOR_ELT(r, i);
  console_capture_begin();
  const std::string err = r_error_of(call_entry, &c);
  console_capture_end();
  if (criterion) *criterion = c.criterion;
  return err;
}

class Requests : public ::testing::Test {
protected:
  static void SetUpTestSuite() { r_eval(kTrial); }
  static void TearDownTestSuite() { r_eval("options(warn = 0)"); }

  // A valid request after the failures gives the dense criterion.
  static void expect_healthy() {
    double crit = NAN;
    ASSERT_EQ(run("req()", &crit), "");
    EXPECT_NEAR(crit, REAL(r_eval("dense_avalue()"))[0], 1e-10);
  }
};

TEST_F(Requests, CrashesAndEscapesEndWithTheEnginesMessage) {
  const struct {
    const char* request;
    const char* message;
  } cases[] = {
      {"req(res = residual(dim = list(model = 'vm')), options = options_of(debug = 1L))",
       "Residual dimension Row: variance model vm needs a known structure or an R function, which a residual "
       "dimension cannot have\n"},
      {"req(res = residual(dim = list(model = 'own')))",
       "Residual dimension Row: variance model own needs a known structure or an R function, which a residual "
       "dimension cannot have\n"},
      {"req(res = residual(section = list(model = 'vm')), options = options_of(debug = 1L))",
       "Residual section Field: variance model vm needs a known structure or an R function, which a residual "
       "section cannot have\n"},
      {"req(res = residual(section = list(model = 'tvrk')))",
       "Residual section Field: variance model tvrk needs a known structure or an R function, which a residual "
       "section cannot have\n"},
      {"req(mixed('Row'), initial = list(Row = g_param('vm')), options = options_of(debug = 1L))",
       "Structure Row: variance model vm needs a known structure or an R function, which an outer model cannot "
       "have\n"},
      {"req(mixed('Row'), initial = list(Row = g_param('vrk')))",
       "Structure Row: variance model vrk needs a known structure or an R function, which an outer model cannot "
       "have\n"},
      // A long vector (a compact sequence, never allocated) where R's own
      // length function raises.
      {"req(with_terms(swap = 1:2^31))", "Component \"swap\" of the data's \"model.terms\" attribute is not a list\n"},
      // Components that R's coercion would warn about.
      {"req(res = residual(section = list(size = 'twelve')))",
       "Residual section Field header: component \"size\" is not a number\n"},
      {"req(res = residual(section = list(size = 1e10)))",
       "Residual section Field header: component \"size\" is out of the integer range\n"},
      {"req(local({ d <- trial(); attr(d, 'mvUnits') <- 'a'; d }))",
       "The data frame's attribute \"mvUnits\" is not a number\n"},
      {"req(with_terms(fixed = tf(list(), character(0), 'one')))",
       "The \"intercept\" attribute of Terms.obj is not a number\n"},
      // User mistakes once reported as internal errors.
      {"req(with_terms(fixed = tf(list(g = list(Fun = 'grp', Obj = 'g', FacNam = 'g', Call = 'g', Lvls = 1:2, "
       "Argv = c('x', 'y'))), 'g', 1L)))",
       "grp() factor g: argument y is not a data column\n"},
      {"req(with_terms(fixed = tf(xv('e', '2*z'), 'e', 1L), hidden = tf(c(list(x = tv('id', 'x', 1L)), "
       "xv('z', 'x+1')), c('x', 'z'))))",
       "xpr(2*z): operand z is a term that reads no data column\n"},
      // A non-finite design entry, long before any decomposition.
      {"req(with_terms(fixed = tf(xv('e', '1/x'), 'e', 1L), hidden = tf(list(x = tv('id', 'x', 1L)), 'x')))",
       "Term e: design entry inf in record 3 is not a finite number\n"},
  };
  r_eval("options(warn = 2)");
  for (int round = 0; round < 2; round++)
    for (const auto& c : cases) EXPECT_EQ(run(c.request), c.message) << c.request;
  expect_healthy();
}

// at(Row, 1):Col as a random term: column effects in the first row only.
TEST_F(Requests, AtFactorOfARandomTermIsAnIdentityOfOrderOne) {
  double crit = NAN;
  const char* request = R"R(req(
    mixed("at(Row, 1):Col", list(`at(Row, 1)` = list(Fun = "at", Obj = "Row", FacNam = "at(Row, 1)",
                                                      Call = "at(Row, 1)", Lvls = 1L, Argv = "Row"))),
    initial = list(`at(Row, 1):Col` = g_param(Col = list(initial = NA_real_)))))R";
  ASSERT_EQ(run(request, &crit), "");
  const double want = REAL(r_eval("local({ d <- trial(); dense_avalue(outer(d$Col, 1:4, '==') * (d$Row == 1), "
                                  "diag(0.5, 4)) })"))[0];
  EXPECT_NEAR(crit, want, 1e-8);
}

}  // namespace
