#include "test_support.h"
#include "model.h"

#include "console.h"
#include "cooll.h"
#include "dense.h"
#include "embedded_r.h"
#include "members.h"
#include "model_fixture.h"
#include "registrar.h"
#include "residual.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Time stamps (ctime text) replaced by "@", so labels can be compared exactly.
std::string untimed(const std::string& s) {
  static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
  return std::regex_replace(s, stamp, "@");
}

Dense<double> dense(const std::string& code) { return dense_of(r_eval(code)); }

// A sparse design from the dense R matrix named, through a triplet list.
Scsc<double> design(const std::string& name) {
  const Dense<double> w = dense(name);
  Cooll<double> list;
  list.nrow = w.nrow;
  list.ncol = w.ncol;
  for (int i = 0; i < w.nrow; i++)
    for (int j = 0; j < w.ncol; j++) {
      const double v = w.data[i + static_cast<size_t>(j) * w.nrow];
      if (v != 0.0) list.entries.push_back({i, j, v});
    }
  Scsc<double> W;
  W.list2scsc(list);
  return W;
}

STR_INFO str(const std::string& model, int size, std::vector<double> param, std::vector<std::string> types) {
  STR_INFO s;
  s.model = model;
  s.size = size;
  s.param = std::move(param);
  s.param_type = std::move(types);
  return s;
}

Struc_grp* group(const std::string& name, int levels, STR_INFO comp, STR_INFO outer) {
  FAC_INFO i;
  i.name = i.vars_name = i.base_name = name;
  i.constructor = i.model = "id";
  i.levels_in_factor = i.levels_in_data = levels;
  auto t = std::make_unique<Term>();
  t->add_term({(new Factor)->fresh(i)}, name, 0);
  auto g = std::make_unique<Struc_grp>();
  known_struct<double> known;
  std::vector<STR_INFO> comps = {comp};
  g->fresh({t.release()}, comps, known, outer);
  return g.release();
}

// Mixed formula: Blk (idv 0.5, a random term of the analysis model), Other
// (named by neither map) and, when `random_trt`, Trt searched as a random
// term (ar1v 0.3, variance 2, scaled by an outer idv of 1.5).
std::unique_ptr<Formula> mixed_formula(bool random_trt, int trt_levels = 4) {
  auto f = std::make_unique<Formula>();
  const STR_INFO none = str("", 0, {}, {});
  f->struc_grps.push_back(group("Blk", 2, str("idv", 2, {0.5}, {"V"}), none));
  if (random_trt)
    f->struc_grps.push_back(group("Trt", trt_levels, str("ar1v", trt_levels, {0.3, 2.0}, {"R", "V"}),
                                  str("idv", 1, {1.5}, {"V"})));
  f->struc_grps.push_back(group("Other", 3, str("idv", 3, {9.0}, {"V"}), none));
  return f;
}

// One residual section of 8 units: 1.5 times an ar1(0.4) correlation.
std::unique_ptr<Residual> residual() {
  FAC_INFO info;
  info.name = info.base_name = "unit";
  info.constructor = "ar1";
  info.levels_in_data = info.levels_in_factor = 8;
  auto dim = std::make_unique<Dimension>();
  STR_INFO d = str("ar1", 8, {0.4}, {"R"});
  dim->fresh(info, d);
  STR_INFO s = str("id", 8, {}, {});
  s.scale = 1.5;
  auto sec = std::make_unique<Section>();
  sec->fresh(s, {dim.release()}, "S0");
  auto r = std::make_unique<Residual>();
  r->sections.push_back(sec.release());
  return r;
}

OPTIONS options(const std::string& method, double tol = -1.0, int verbose = 0, int debug = 0) {
  OPTIONS o;
  o.MPmethod = method;
  o.tol = tol;
  o.verbose = verbose;
  o.debug = debug;
  return o;
}

// Eight units in two blocks of four under an ar1 residual; W2 = intercept
// and the random Blk. W1 = Trt (4 levels, or 5 with the last never
// allocated) and a covariate. zc_S is the Schur complement and zc_K the
// inverse variance of a random Trt, both computed densely.
const char* kSetup = R"(
  zc_ar1 <- function(n, phi) phi^abs(outer(1:n, 1:n, "-"))
  zc_dum <- function(f, k) outer(f, seq_len(k), "==") * 1
  zc_Rinv <- solve(1.5 * zc_ar1(8, 0.4))
  zc_W2 <- cbind(1, zc_dum(rep(1:2, each = 4), 2))
  zc_G <- matrix(0, 3, 3); zc_G[2:3, 2:3] <- solve(diag(0.5, 2))
  zc_S <- local({R <- zc_Rinv; W <- zc_W2
    R - R %*% W %*% MASS::ginv(t(W) %*% R %*% W + zc_G) %*% t(W) %*% R})
  zc_trt <- c(1, 2, 3, 4, 2, 1, 4, 3)
  zc_cov <- c(0.5, -1, 2, 0.3, 1.1, -0.7, 0.9, 1.6)
  zc_W1 <- cbind(zc_dum(zc_trt, 4), zc_cov)
  zc_W1e <- cbind(zc_dum(zc_trt, 5), zc_cov)
  zc_K <- matrix(0, 5, 5); zc_K[1:4, 1:4] <- solve(1.5 * 2 * zc_ar1(4, 0.3))
  zc_mp <- function(A, tol, svd) {
    if (svd) { s <- svd(A); k <- s$d > tol * max(s$d)
      return(s$v[, k, drop = FALSE] %*% diag(1 / s$d[k], sum(k)) %*% t(s$u[, k, drop = FALSE])) }
    e <- eigen(A, symmetric = TRUE); k <- abs(e$values) > tol * max(abs(e$values))
    e$vectors[, k, drop = FALSE] %*% diag(1 / abs(e$values[k]), sum(k)) %*% t(e$vectors[, k, drop = FALSE])
  }
  zc_rot <- local({a <- 0.6; Q <- matrix(c(cos(a), sin(a), -sin(a), cos(a)), 2); Q %*% diag(c(-2, 4)) %*% t(Q)})
)";

class ZkCTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { r_eval(kSetup); }
  void SetUp() override {
    saved = VREG.registry;
    VREG.init();
  }
  void TearDown() override {
    VREG.registry = saved;
    r_release_all();
  }

  // A model up to the mixed-model matrix: W1 from the R matrix named (A-
  // equations 4), W2, the maps, M from the residual.
  static void build(Model& m, const std::string& w1) {
    m.W1 = design(w1);
    m.W1.neqA = 4;
    m.W2 = design("zc_W2");
    m.Wmap = {{"Trt", 0}, {"Cov", m.W1.ncol - 1}};
    m.W2map = {{"(Intercept)", 0}, {"Blk", 1}};
    std::unique_ptr<Residual> r = residual();
    m.ssp(*r);
  }

private:
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

}  // namespace

// The Moore-Penrose inverse of symmetric matrices against an eigen- or
// singular value decomposition done in R with the same cutoff, tol times the
// largest magnitude: rank, return value, both triangles, and what is printed.
TEST_F(ZkCTest, DenseMoorePenroseInverses) {
  struct Case {
    const char* what;
    const char* A;
    double tol;
    int rank;
    int result;
    const char* evd_out;
    const char* svd_out;
    const char* svd_want;  // when the svd inverse differs from zc_mp(.., svd = TRUE)
  };
  const Case cases[] = {
      {"positive definite", "crossprod(matrix(c(2, 1, 0, 3, -1, 4, 1, 1, 2, 0, 5, 1, 3, 2, 1, 1), 4))", 1e-9, 4,
       -1, "", "", nullptr},
      {"one null direction passes silently", "local({X <- cbind(c(1, 2, 0, 1), c(0, 1, 3, 1), c(2, 0, 1, 1)); X %*% t(X)})",
       -1, 3, 0, "", "", nullptr},
      {"two null directions, in ascending eigenvalue order", "diag(c(5, 1e-12, 3, -3e-13))", 1e-9, 2, 1,
       "Design is disconnected of order 1 (eps = 1e-09)\n"
       "Leading elements of associate vector 1\n   0.00   0.00   0.00   1.00\n"
       "Leading elements of associate vector 2\n   0.00   1.00   0.00   0.00\n",
       "Design is disconnected of order 1 (eps = 1e-09)\n", nullptr},
      {"tol -1 is the square root of the machine precision", "diag(c(1e-9, 2e-9, 1))", -1, 1, 1,
       "Design is disconnected of order 1 (eps = 1.05367e-08)\n"
       "Leading elements of associate vector 1\n   1.00   0.00   0.00\n"
       "Leading elements of associate vector 2\n   0.00   1.00   0.00\n",
       "Design is disconnected of order 1 (eps = 1.05367e-08)\n", nullptr},
      {"tol -1 drops 1e-9", "diag(c(1, 1e-9))", -1, 1, 0, "", "", nullptr},
      {"an explicit tol keeps it", "diag(c(1, 1e-9))", 1e-10, 2, -1, "", "", nullptr},
      // 1e-7 of the largest eigenvalue 1e6 is 0.1: the eigenvalue 1e-3 is null.
      {"tol is relative to the largest eigenvalue", "diag(c(1e6, 1, 1e-3))", 1e-7, 2, 0, "", "", nullptr},
      {"so is the default: 1.05e-8 of 1e7 is 0.105", "diag(c(1e7, 1, 5, 0.1))", -1, 3, 0, "", "", nullptr},
      {"and scaling by 1e-12 keeps every rank", "1e-12 * diag(c(5, 1e-12, 3, -3e-13))", 1e-9, 2, 1,
       "Design is disconnected of order 1 (eps = 1e-09)\n"
       "Leading elements of associate vector 1\n   0.00   0.00   0.00   1.00\n"
       "Leading elements of associate vector 2\n   0.00   1.00   0.00   0.00\n",
       "Design is disconnected of order 1 (eps = 1e-09)\n", nullptr},
      {"by 1e12 too", "1e12 * diag(c(1e-9, 2e-9, 1))", -1, 1, 1,
       "Design is disconnected of order 1 (eps = 1.05367e-08)\n"
       "Leading elements of associate vector 1\n   1.00   0.00   0.00\n"
       "Leading elements of associate vector 2\n   0.00   1.00   0.00\n",
       "Design is disconnected of order 1 (eps = 1.05367e-08)\n", nullptr},
      {"another negative tol is used unchanged", "diag(c(1, 1e-9))", -1.5, 2, -1, "", "", nullptr},
      // evd inverts the absolute eigenvalues; svd gives the true inverse.
      {"indefinite", "zc_rot", 1e-9, 2, -1, "", "", "solve(zc_rot)"},
  };
  for (const Case& c : cases) {
    for (const bool svd : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (svd ? " (svd)" : " (evd)"));
      Dense<double> A = dense(c.A);
      A.neqA = 7;
      int k = 0;
      const std::string out = printed([&] { k = svd ? A.svd(c.tol) : A.evd(c.tol); });
      EXPECT_EQ(out, svd ? c.svd_out : c.evd_out);
      EXPECT_EQ(k, c.result);
      EXPECT_EQ(A.rank, c.rank);
      EXPECT_EQ(A.neqA, 7);
      const double tol = c.tol == -1 ? std::sqrt(std::ldexp(1.0, -53)) : c.tol;
      const std::string want = svd && c.svd_want ? std::string(c.svd_want)
                                                 : "zc_mp(" + std::string(c.A) + ", " + zk_format("%.17g", tol) +
                                                       (svd ? ", TRUE)" : ", FALSE)");
      const Dense<double> W = dense(want);
      const double scale = *std::max_element(W.data.begin(), W.data.end(), [](double a, double b) {
        return std::fabs(a) < std::fabs(b);
      });
      EXPECT_LT(max_diff(A, W), 1e-10 * (1.0 + std::fabs(scale)));
    }
  }
}

// Lifted values (the largest, standing for directions the caller lifted
// to a known size) are inverted like the others but never cut and take no
// part in the largest magnitude the cut is measured against; the spectrum
// reports that largest and the smallest magnitude. The directions cut come
// back as orthonormal null vectors of the matrix, and report false keeps
// the console quiet even when more than one is cut.
TEST_F(ZkCTest, LiftedValuesStayOutOfTheCut) {
  struct Case {
    const char* what;
    const char* A;
    double tol;
    int lifted, rank, result;
    double largest, smallest;
  };
  const Case cases[] = {
      {"nothing lifted", "diag(c(100, 1e-7, 5))", 1e-8, 0, 2, 0, 100, 1e-7},
      {"a lifted value does not raise the cut", "diag(c(100, 1e-7, 5))", 1e-8, 1, 3, -1, 5, 1e-7},
      {"nor is it ever cut", "diag(c(3, 2, 1, 1e-3))", 0.9, 1, 2, 1, 2, 1e-3},
      {"two lifted", "diag(c(7, 1e-9, 9, 2))", -1, 2, 3, 0, 2, 1e-9},
      {"all lifted", "diag(c(7, 9))", 0.5, 2, 2, -1, 0, 0},
  };
  for (const Case& c : cases)
    for (const bool svd : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (svd ? " (svd)" : " (evd)"));
      Dense<double> A = dense(c.A);
      const Dense<double> original = A;
      std::vector<double> null;
      Dense<double>::Spectrum spectrum;
      int k = 0;
      EXPECT_EQ(printed([&] {
                  k = svd ? A.svd(c.tol, c.lifted, &null, false, &spectrum)
                          : A.evd(c.tol, c.lifted, &null, false, &spectrum);
                }),
                "");
      EXPECT_EQ(A.rank, c.rank);
      EXPECT_EQ(k, c.result);
      EXPECT_DOUBLE_EQ(spectrum.largest, c.largest);
      EXPECT_DOUBLE_EQ(spectrum.smallest, c.smallest);
      // The inverse of the values kept, the matrix being diagonal.
      const int n = A.nrow, nulls = n - c.rank;
      for (int i = 0; i < n; i++) {
        const double a = original.data[i + i * n];
        if (std::fabs(A.data[i + i * n]) > 0) {
          EXPECT_NEAR(A.data[i + i * n], 1.0 / a, 1e-12 / a);
        }
      }
      ASSERT_EQ(null.size(), static_cast<size_t>(nulls) * n);
      for (int a = 0; a < nulls; a++)
        for (int b = 0; b < nulls; b++) {
          double dot = 0.0;
          for (int i = 0; i < n; i++) dot += null[a * n + i] * null[b * n + i];
          EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
        }
    }
}

// The null-vector print-out stops after 20 elements; an empty matrix has
// rank 0 and nothing to print; a NaN makes either decomposition fail.
TEST_F(ZkCTest, DensePrintCapEmptyAndFailures) {
  Dense<double> A = dense("diag(c(1e-14, 2e-14, 1:23))");
  const std::string out = printed([&] { EXPECT_EQ(A.evd(1e-9), 1); });
  std::string zeros;
  for (int i = 0; i < 19; i++) zeros += "   0.00";
  EXPECT_EQ(out, "Design is disconnected of order 1 (eps = 1e-09)\n"
                 "Leading elements of associate vector 1\n   1.00" + zeros + "\n"
                 "Leading elements of associate vector 2\n   0.00   1.00" + zeros.substr(7) + "\n");
  EXPECT_EQ(A.rank, 23);

  for (const bool svd : {false, true}) {
    Dense<double> E(0, 0);
    E.rank = 5;
    EXPECT_EQ(printed([&] { EXPECT_EQ(svd ? E.svd(-1) : E.evd(-1), -1); }), "");
    EXPECT_EQ(E.rank, 0);
  }

  Dense<double> N = dense("diag(2)");
  N.data[1] = N.data[2] = std::numeric_limits<double>::quiet_NaN();
  Dense<double> N2 = N;
  EXPECT_EQ(error_of([&] { N.evd(-1); }), "dsyevd: failed with return code -5\n");
  EXPECT_EQ(error_of([&] { N2.svd(-1); }), "dgesdd: failed with return code -5\n");
}

TEST_F(ZkCTest, CholeskyInverse) {
  Dense<double> A = dense("crossprod(matrix(c(2, 1, 0, 3, -1, 4, 1, 1, 2), 3))");
  A.invert();
  EXPECT_LT(max_diff(A, dense("solve(crossprod(matrix(c(2, 1, 0, 3, -1, 4, 1, 1, 2), 3)))")), 1e-12);
  Dense<double> B = dense("diag(c(1, -1))");
  EXPECT_EQ(error_of([&] { B.invert(); }), "dpotrf: matrix is not positive definite\n");
}

// The whole step on a small model: S, C = W1' S W1 (+ the inverse variance
// of a searched random Trt at its W1 offset; Blk goes into M, Other
// nowhere), and Cinv against MASS::ginv, with rank and A-equations, for
// both methods. With Trt fixed, C has the one null direction of the
// absorbed intercept and passes silently.
TEST_F(ZkCTest, InformationMatrixAndInverseOfAModel) {
  struct Case {
    const char* what;
    bool random_trt;
    const char* C;
    int rank;
  };
  const Case cases[] = {
      {"random Trt: non-singular", true, "t(zc_W1) %*% zc_S %*% zc_W1 + zc_K", 5},
      {"fixed Trt: one null direction", false, "t(zc_W1) %*% zc_S %*% zc_W1", 4},
  };
  for (const Case& c : cases)
    for (const char* method : {"evd", "svd"}) {
      SCOPED_TRACE(std::string(c.what) + " " + method);
      Model m;
      build(m, "zc_W1");
      std::unique_ptr<Formula> mixed = mixed_formula(c.random_trt);
      OPTIONS o = options(method);
      EXPECT_EQ(printed([&] { m.zkC(*mixed, o); }), "");
      EXPECT_LT(max_diff(m.S, dense("zc_S")), 1e-10);
      const Dense<double> C = dense(c.C);
      EXPECT_LT(max_diff(m.C, C), 1e-10);
      EXPECT_LT(max_diff(m.Cinv, dense("MASS::ginv(" + std::string(c.C) + ")")), 1e-9);
      EXPECT_EQ(m.Cinv.rank, c.rank);
      EXPECT_EQ(m.Cinv.neqA, 4);
      EXPECT_EQ(m.Cinv.nrow, 5);
      EXPECT_EQ(m.Cinv.ncol, 5);
    }
}

// Progress labels with their time stamps under verbose or debug, none
// otherwise.
TEST_F(ZkCTest, ProgressLabels) {
  const std::string labels =
      "W1: 5 W2: 3, adding Ginv @Done adding Ginv @M is 11 x 11 sweeping to 8; @Done MUMPS; @"
      "Done adjusted C; @Done C-inverse; @";
  for (const auto& vd : std::vector<std::pair<int, int>>{{1, 0}, {0, 1}, {0, 2}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(vd.first) + " " + std::to_string(vd.second));
    Model m;
    build(m, "zc_W1");
    std::unique_ptr<Formula> mixed = mixed_formula(true);
    OPTIONS o = options("svd", -1, vd.first, vd.second);
    const std::string out = printed([&] { m.zkC(*mixed, o); });
    EXPECT_EQ(untimed(out), vd.first || vd.second ? labels : "");
  }
}

// A Trt level that is never allocated adds a second null direction: both
// methods report the disconnection (evd with the null vectors) and end.
TEST_F(ZkCTest, DisconnectedDesignEndsTheCall) {
  const std::string line = "Design is disconnected of order 1 (eps = 1.05367e-08)\n";
  // The null space is spanned by the four allocated Trt levels together and
  // by the unallocated one; the covariate takes no part. Any basis of it may
  // be printed, so check the form and that each vector lies in it.
  const std::regex evd_rest("Leading elements of associate vector 1\n(( *-?[0-9]+\\.[0-9]{2}){6})\n"
                            "Leading elements of associate vector 2\n(( *-?[0-9]+\\.[0-9]{2}){6})\n"
                            "Done C-inverse; @");
  auto in_null_space = [](const std::string& text) {
    std::vector<double> v;
    for (size_t pos = 0; pos < text.size(); pos += 7) v.push_back(std::stod(text.substr(pos, 7)));
    return v.size() == 6 && v[0] == v[1] && v[1] == v[2] && v[2] == v[3] && std::fabs(v[5]) == 0.0 &&
           std::fabs(v[0]) + std::fabs(v[4]) > 0.4;
  };
  for (const char* method : {"evd", "svd"}) {
    SCOPED_TRACE(method);
    Model m;
    build(m, "zc_W1e");
    std::unique_ptr<Formula> mixed = mixed_formula(false);
    OPTIONS o = options(method, -1, 1);
    std::string err;
    const std::string out = untimed(printed([&] { err = error_of([&] { m.zkC(*mixed, o); }); }));
    EXPECT_EQ(err, "Disconnected design of order 1\n");
    const std::string head = "W1: 6 W2: 3, adding Ginv @Done adding Ginv @M is 11 x 11 sweeping to 8; @Done MUMPS; @"
                             "Done adjusted C; @";
    ASSERT_EQ(out.substr(0, head.size()), head);
    const std::string rest = out.substr(head.size());
    ASSERT_EQ(rest.substr(0, line.size()), line);
    if (std::string(method) == "evd") {
      std::smatch v;
      ASSERT_TRUE(std::regex_match(rest.begin() + line.size(), rest.end(), v, evd_rest)) << rest;
      EXPECT_TRUE(in_null_space(v[1].str())) << v[1].str();
      EXPECT_TRUE(in_null_space(v[3].str())) << v[3].str();
    }
    else
      EXPECT_EQ(rest, line + "Done C-inverse; @");
    EXPECT_EQ(m.Cinv.rank, 4);
  }
}

// Any method other than "evd" and "svd", also in other letter case, ends
// the call after the whole set-up; from order 2000 on the patience notice
// comes first, whatever verbose says.
TEST_F(ZkCTest, MethodMessagesAndPatienceNotice) {
  {
    Model m;
    build(m, "zc_W1");
    std::unique_ptr<Formula> mixed = mixed_formula(true);
    OPTIONS o = options("EVD");
    std::string err;
    EXPECT_EQ(printed([&] { err = error_of([&] { m.zkC(*mixed, o); }); }), "");
    EXPECT_EQ(err, "Unrecognised MPmethod: EVD\n");
    EXPECT_LT(max_diff(m.C, dense("t(zc_W1) %*% zc_S %*% zc_W1 + zc_K")), 1e-10);
  }
  // Wide W1s whose extra columns are empty, so no decomposition is needed.
  for (const int p : {1999, 2000}) {
    SCOPED_TRACE(p);
    r_eval("zc_Wide <- cbind(zc_W1, matrix(0, 8, " + std::to_string(p - 5) + "))");
    Model m;
    build(m, "zc_Wide");
    std::unique_ptr<Formula> mixed = mixed_formula(false);
    OPTIONS o = options("bogus");
    std::string err;
    const std::string out = printed([&] { err = error_of([&] { m.zkC(*mixed, o); }); });
    EXPECT_EQ(err, "Unrecognised MPmethod: bogus\n");
    EXPECT_EQ(out, p == 2000 ? "Moore-Penrose inverse (bogus) of a 2000 X 2000 matrix - patience!\n" : "");
  }
}

// An inverse variance structure larger than the columns it is placed at
// is refused instead of being written past the end of C or M.
TEST_F(ZkCTest, StructureThatDoesNotFitIsRefused) {
  {
    Model m;
    build(m, "zc_W1");
    m.Wmap["Trt"] = 2;  // four Trt columns from column 2 of five
    std::unique_ptr<Formula> mixed = mixed_formula(true);
    OPTIONS o = options("evd");
    EXPECT_EQ(error_of([&] { m.zkC(*mixed, o); }), "Variance structure Trt does not fit the 5 columns of W1\n");
  }
  {
    Model m;
    build(m, "zc_W1");
    m.W2map["Blk"] = 2;
    std::unique_ptr<Formula> mixed = mixed_formula(false);
    OPTIONS o = options("evd");
    EXPECT_EQ(error_of([&] { m.zkC(*mixed, o); }), "Variance structure Blk does not fit the 3 columns of W2\n");
  }
}
