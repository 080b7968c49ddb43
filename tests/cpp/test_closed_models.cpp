/*
 * Checks the closed-form variance models against R. Each case builds a model through the registry,
 * calls store(), and reads its inverse rows. It compares them with R's solve() of the dense matrix
 * that R builds from the same values, split by their "R" and "V" codes. The helpers turn numbers
 * into R literals, run the R code and read column-major results into grids. The fixture refills
 * the registry before each test and puts the saved one back after it. The tests cover rows, stored
 * matrices, registry classes, row ranges, print-outs, direct products, and which parameters
 * store() rejects or accepts.
 */
#include "test_support.h"
#include "ar1_models.h"
#include "cor_models.h"
#include "dense_models.h"
#include "id_models.h"
#include "kronecker.h"
#include "registrar.h"

#include "console.h"
#include "embedded_r.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;
using Codes = std::vector<std::string>;
using Model = std::unique_ptr<VMtx<double>>;

// Not-finite values that the rejection cases pass to store(); none of them reach the R code.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// "%.17g" gives enough significant digits for a double to read back as the same value, so R sees
// exactly the numbers the model got.
std::string num(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// An empty vector becomes numeric(0), so length(s) is 0 in R and the id/ide build falls back to 1.
// For example {2.5, 1} becomes "c(2.5, 1)".
std::string r_vector(const std::vector<double>& v) {
  if (v.empty()) return "numeric(0)";
  std::string s = "c(";
  for (size_t k = 0; k < v.size(); k++) s += (k ? ", " : "") + num(v[k]);
  return s + ")";
}

// The values of param whose code is code, written out by hand here so the
// R side does not lean on the engine's selection.
std::vector<double> coded(const std::vector<double>& param, const Codes& types, const std::string& code) {
  // Keeps the order of param and stops at the shorter of the two vectors, so a value with no code
  // is never selected. For example {0.2, 9, 3} with codes {X, V, V} and code "V" gives {9, 3}.
  std::vector<double> out;
  for (size_t k = 0; k < param.size() && k < types.size(); k++)
    if (types[k] == code) out.push_back(param[k]);
  return out;
}

// R keeps a matrix by columns, so entry (i, j) sits at i + j * n. The length check records a
// failure when R returned a matrix of another size.
Grid grid_of(SEXP m, int n) {
  EXPECT_EQ(Rf_length(m), n * n);
  Grid g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) g[i][j] = REAL(m)[i + j * n];
  return g;
}

// R code that builds, from n, phi and s, the variance matrix V of the keyword
// and P, the 0/1 pattern of the entries a by-value row of V^-1 holds.
const std::map<std::string, std::string> R_BUILD = {
    {"id", "V <- diag(if (length(s)) s[1] else 1, n); P <- diag(n)"},
    {"ide", "V <- diag(if (length(s)) s[1] else 1, n); P <- diag(n)"},
    {"idv", "V <- diag(s[1], n); P <- diag(n)"},
    {"idh", "V <- diag(s[1:n], n); P <- diag(n)"},
    {"cor", "R <- matrix(phi[1], n, n); diag(R) <- 1; V <- R; P <- matrix(1, n, n)"},
    {"corv", "R <- matrix(phi[1], n, n); diag(R) <- 1; V <- s[1] * R; P <- matrix(1, n, n)"},
    {"corh",
     "R <- matrix(phi[1], n, n); diag(R) <- 1; D <- diag(sqrt(s[1:n]), n); V <- D %*% R %*% D;"
     "P <- matrix(1, n, n)"},
    {"ar1", "V <- phi[1]^abs(outer(1:n, 1:n, '-')); P <- 1 * (abs(outer(1:n, 1:n, '-')) <= 1)"},
    {"ar1v", "V <- s[1] * phi[1]^abs(outer(1:n, 1:n, '-')); P <- 1 * (abs(outer(1:n, 1:n, '-')) <= 1)"},
    {"ar1h",
     "D <- diag(sqrt(s[1:n]), n); V <- D %*% phi[1]^abs(outer(1:n, 1:n, '-')) %*% D;"
     "P <- 1 * (abs(outer(1:n, 1:n, '-')) <= 1)"},
    // phi lists the strict lower triangle by rows, which is the upper
    // triangle by columns.
    {"corgh",
     "R <- diag(n); R[upper.tri(R)] <- phi[seq_len(n * (n - 1) / 2)]; R[lower.tri(R)] <- t(R)[lower.tri(R)];"
     "D <- diag(sqrt(s[1:n]), n); V <- D %*% R %*% D; P <- 1 * (abs(solve(R)) >= 1e-8)"},
    {"us",
     "V <- matrix(0, n, n); V[upper.tri(V, diag = TRUE)] <- s; V[lower.tri(V)] <- t(V)[lower.tri(V)];"
     "P <- matrix(1, n, n)"},
};

// inv is R's V^-1. pattern is the 0/1 matrix P, whose nonzero entries in row i are the indices a
// by-value row i must hold.
struct Dense {
  Grid inv, pattern;
};

// The code runs inside local() so that n, phi and s do not stay behind in R. phi gets the
// "R"-coded values and s the "V"-coded ones, each in their order in param.
Dense dense_in_r(const std::string& kw, int n, const std::vector<double>& param, const Codes& types) {
  const std::string code = "local({n <- " + std::to_string(n) + "; phi <- " + r_vector(coded(param, types, "R")) +
                           "; s <- " + r_vector(coded(param, types, "V")) + "; " + R_BUILD.at(kw) +
                           "; list(solve(V), P)})";
  // The result is a two-element list: element 0 is solve(V), element 1 is P.
  SEXP both = r_eval(code);
  return {grid_of(VECTOR_ELT(both, 0), n), grid_of(VECTOR_ELT(both, 1), n)};
}

// Made through the registry and made ready, as the structure readers do it.
Model make(const std::string& kw, int n, const std::vector<double>& param, const Codes& types) {
  // create only fills the object from the keyword and values. store() is where the parameters are
  // checked, and the rejection test calls it on its own to catch its errors.
  Model m(VREG.create(kw, n, param, types));
  m->store();
  return m;
}

// Checks that v's entries are well formed (indices ascending, in range,
// values parallel) and spreads them into n values; idx_out gets the indices.
std::vector<double> spread(const Vsp<double>& v, int n, std::vector<int>* idx_out = nullptr) {
  // idx and val must be parallel; a mismatch is recorded and only the indices present are spread.
  EXPECT_EQ(v.idx.size(), v.val.size());
  // Zero-filled, so every index absent from the sparse row reads as 0 in the dense comparison.
  std::vector<double> d(n, 0.0);
  for (size_t k = 0; k < v.idx.size(); k++) {
    EXPECT_GE(v.idx[k], 0);
    EXPECT_LT(v.idx[k], n);
    if (k > 0) {
      // A strict ascent also rules out a repeated index.
      EXPECT_LT(v.idx[k - 1], v.idx[k]) << "indices must ascend";
    }
    // An out-of-range index has already failed above; this guard keeps it from writing outside d.
    if (v.idx[k] >= 0 && v.idx[k] < n) d[v.idx[k]] = v.val[k];
  }
  if (idx_out) *idx_out = v.idx;
  return d;
}

// The tolerance scales with the largest magnitude in want, with a floor of 1. A row whose largest
// entry is 40 is allowed 4e-9, one of entries below 1 is allowed 1e-10. On a size mismatch
// ASSERT_EQ returns from this helper only, and the test goes on.
void expect_row_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t j = 0; j < got.size(); j++) EXPECT_NEAR(got[j], want[j], 1e-10 * scale) << what << " column " << j;
}

// The registry refilled from the keyword table for each test, and given back
// as the test found it.
class ClosedModels : public ::testing::Test {
protected:
  // Copies the registry before init() so that TearDown can put the exact map back, even if a test
  // changes it.
  void SetUp() override {
    saved = VREG.registry;
    VREG.init();
  }
  // Restores the saved registry and then calls r_release_all after the test's R evaluations.
  void TearDown() override {
    VREG.registry = saved;
    r_release_all();
  }

private:
  // The registry as the test found it, keyed by keyword, holding the creator functions.
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

// One model's inputs: keyword, order n, the values, and their codes, which run parallel to the
// values where both exist.
struct Case {
  std::string kw;
  int n;
  std::vector<double> param;
  Codes types;
};

// Each value is followed by its code, or by "?" when types is shorter. For example {"corv", 3, {2,
// 0.4}, {"V", "R"}} gives "corv n=3 {2V, 0.4R}".
std::string label(const Case& c) {
  std::string s = c.kw + " n=" + std::to_string(c.n) + " {";
  for (size_t k = 0; k < c.param.size(); k++)
    s += (k ? ", " : "") + num(c.param[k]) + (k < c.types.size() ? c.types[k] : "?");
  return s + "}";
}

// One-value code lists for models that read a single variance or a single correlation.
const Codes V1 = {"V"}, R1 = {"R"};

// Orders from 1 up, correlations of both signs (and beyond the positive
// definite range where the inverse still exists), codes in any order, codes
// other than "R" and "V", and values beyond those a model reads.
const std::vector<Case> ROW_CASES = {
    {"id", 3, {}, {}},
    {"id", 4, {2.5}, V1},
    {"id", 1, {0.3, 7}, {"R", "V"}},
    {"ide", 2, {}, {}},
    {"ide", 3, {0.5, 8}, {"V", "V"}},
    {"idv", 1, {4}, V1},
    {"idv", 3, {4}, V1},
    {"idv", 5, {0.2, 9, 3}, {"X", "V", "V"}},
    {"idv", 2, {3}, V1},
    {"idh", 1, {2}, V1},
    {"idh", 3, {1, 4, 0.25}, {"V", "V", "V"}},
    {"idh", 3, {2, 3, 5, 8}, {"V", "V", "V", "V"}},
    {"cor", 1, {0.9}, R1},
    {"cor", 2, {0.5}, R1},
    {"cor", 4, {-0.2}, R1},
    {"cor", 5, {0}, R1},
    {"cor", 3, {0.3, 0.9}, {"R", "R"}},
    {"cor", 3, {-0.45}, R1},
    {"corv", 3, {2, 0.4}, {"V", "R"}},
    {"corv", 4, {0.4, 0.5}, {"R", "V"}},
    {"corv", 1, {0.1, 3}, {"R", "V"}},
    {"corh", 3, {0.3, 1, 4, 9}, {"R", "V", "V", "V"}},
    {"corh", 2, {2, -0.6, 5}, {"V", "R", "V"}},
    {"corh", 4, {1, 2, 0.25, 3, 0.5}, {"V", "V", "R", "V", "V"}},
    {"corh", 1, {0.5, 2}, {"R", "V"}},
    {"ar1", 1, {0.5}, R1},
    {"ar1", 2, {0.5}, R1},
    {"ar1", 4, {0.5}, R1},
    {"ar1", 5, {-0.9}, R1},
    {"ar1", 6, {0}, R1},
    {"ar1", 3, {0.95}, R1},
    {"ar1v", 2, {0.5, 2}, {"R", "V"}},
    {"ar1v", 5, {3, -0.4}, {"V", "R"}},
    {"ar1v", 1, {0.7, 2}, {"R", "V"}},
    {"ar1h", 2, {0.6, 1, 4}, {"R", "V", "V"}},
    {"ar1h", 4, {0.3, 1, 2, 3, 4}, {"R", "V", "V", "V", "V"}},
    {"ar1h", 3, {2, -0.5, 0.5, 1, 7}, {"V", "R", "V", "V", "V"}},
    {"corgh", 1, {3}, V1},
    {"corgh", 2, {1, 0.4, 4}, {"V", "R", "V"}},
    {"corgh", 3, {0.1, 0.2, 0.3, 1, 2, 3}, {"R", "R", "R", "V", "V", "V"}},
    {"corgh", 3, {0.5, 0.25, 0.5, 1, 1, 1}, {"R", "R", "R", "V", "V", "V"}},  // R^-1 (0, 2) vanishes
    {"corgh", 4, {0.3, -0.2, 0.1, 0.25, 0.05, -0.3, 0.9, 2, 0.5, 1, 3}, {"R", "R", "R", "R", "R", "R", "R", "V", "V", "V", "V"}},
    {"us", 1, {4}, V1},
    {"us", 2, {4, 1, 2}, {"V", "V", "V"}},
    {"us", 3, {4, 1, 3, 0.5, 0.2, 2}, {"V", "V", "V", "V", "V", "V"}},
    {"us", 3, {2, 0, 3, 0, 0, 4}, {"V", "V", "V", "V", "V", "V"}},  // zeros stay in the rows
};

// Every row, by value and in place, against R's solve() of the dense V.
// By-value rows hold exactly the entries of the pattern (corgh: those of R^-1
// of magnitude 1e-8 or more); in-place rows of corgh and us hold all n.
TEST_F(ClosedModels, InverseRowsMatchTheDenseInverse) {
  // For each case the dense inverse comes from R and the model from make(); then every row is
  // checked both ways.
  for (const Case& c : ROW_CASES) {
    const std::string what = label(c);
    Dense d = dense_in_r(c.kw, c.n, c.param, c.types);
    Model m = make(c.kw, c.n, c.param, c.types);
    Vsp<double> out(99);
    out.pos[3] = 1;
    for (int i = 0; i < c.n; i++) {
      const std::string row_what = what + " row " + std::to_string(i);
      Vsp<double> row = m->get_s_inv_row(i);
      // A by-value row carries the order as len and no pos entries.
      EXPECT_EQ(row.len, c.n) << row_what;
      EXPECT_TRUE(row.pos.empty()) << row_what;
      std::vector<int> idx, want_idx;
      expect_row_near(spread(row, c.n, &idx), d.inv[i], row_what);
      // The wanted indices are the nonzero columns of P in row i, in ascending order.
      for (int j = 0; j < c.n; j++)
        if (d.pattern[i][j] != 0) want_idx.push_back(j);
      EXPECT_EQ(idx, want_idx) << row_what;

      m->get_s_inv_row(i, out);
      EXPECT_EQ(out.len, 99) << row_what;
      EXPECT_EQ(out.pos.size(), 1u) << row_what;
      expect_row_near(spread(out, c.n, &idx), d.inv[i], row_what + " in place");
      // In-place rows of corgh and us list every column, zeros included. The other models keep the
      // same index pattern as their by-value rows.
      if (c.kw == "corgh" || c.kw == "us") EXPECT_EQ(idx.size(), static_cast<size_t>(c.n)) << row_what;
      else EXPECT_EQ(idx, want_idx) << row_what << " in place";
    }
  }
}

// A few rows by hand.
TEST_F(ClosedModels, RowsWorkedByHand) {
  // For ar1 with phi 0.5 the inverse is tridiagonal. The end diagonals are 1/(1 - phi^2) = 1/0.75,
  // and the neighbours are -phi/(1 - phi^2) = -0.5/0.75. So row 0 holds columns 0 and 1, and row 3
  // holds columns 2 and 3.
  Model a = make("ar1", 4, {0.5}, R1);
  Vsp<double> r0 = a->get_s_inv_row(0), r3 = a->get_s_inv_row(3);
  EXPECT_EQ(r0.idx, (std::vector<int>{0, 1}));
  EXPECT_DOUBLE_EQ(r0.val[0], 1 / 0.75);
  EXPECT_DOUBLE_EQ(r0.val[1], -0.5 / 0.75);
  EXPECT_EQ(r3.idx, (std::vector<int>{2, 3}));
  EXPECT_DOUBLE_EQ(r3.val[0], -0.5 / 0.75);
  EXPECT_DOUBLE_EQ(r3.val[1], 1 / 0.75);

  // The same correlation scaled by variance 2, so each entry of row 0 is divided by 2: 0.5/0.75
  // and -0.25/0.75.
  Model v = make("ar1v", 4, {0.5, 2}, {"R", "V"});
  Vsp<double> v0 = v->get_s_inv_row(0);
  EXPECT_DOUBLE_EQ(v0.val[0], 0.5 / 0.75);
  EXPECT_DOUBLE_EQ(v0.val[1], -0.25 / 0.75);

  // V = [[4, 1], [1, 2]] has determinant 7, so V^-1 = [[2, -1], [-1, 4]] / 7, and row 0 is 2/7 and
  // -1/7.
  Model u = make("us", 2, {4, 1, 2}, {"V", "V", "V"});
  Vsp<double> u0 = u->get_s_inv_row(0);
  EXPECT_EQ(u0.idx, (std::vector<int>{0, 1}));
  EXPECT_DOUBLE_EQ(u0.val[0], 2.0 / 7);
  EXPECT_DOUBLE_EQ(u0.val[1], -1.0 / 7);

  // With variances 1 and 4, D = diag(1, 2) and V^-1 = D^-1 R^-1 D^-1. Entry (0, 0) stays 1/e, and
  // entry (0, 1) is -phi/e divided by 1 * 2.
  const double phi = 0.3, e = 1 - phi * phi;
  Model h = make("ar1h", 2, {phi, 1, 4}, {"R", "V", "V"});
  Vsp<double> h0 = h->get_s_inv_row(0);
  EXPECT_DOUBLE_EQ(h0.val[0], 1 / e);
  EXPECT_DOUBLE_EQ(h0.val[1], -phi / (2 * e));

  // At order 1 corgh reads no correlation, and the inverse is 1 over the single variance 5, which
  // is 0.2.
  Model g = make("corgh", 1, {5}, V1);
  Vsp<double> g0 = g->get_s_inv_row(0);
  EXPECT_EQ(g0.idx, (std::vector<int>{0}));
  EXPECT_DOUBLE_EQ(g0.val[0], 0.2);

  // With no values at all, id and ide give unit diagonals, so row 2 holds column 2 alone with the
  // value 1.
  for (const char* kw : {"id", "ide"}) {
    Model i = make(kw, 3, {}, {});
    Vsp<double> i2 = i->get_s_inv_row(2);
    EXPECT_EQ(i2.idx, (std::vector<int>{2}));
    EXPECT_EQ(i2.val, (std::vector<double>{1.0}));
  }
  // idv with variance 4 has the diagonal inverse 1/4 in every row.
  Model iv = make("idv", 3, {4}, V1);
  EXPECT_EQ(iv->get_s_inv_row(2).val, (std::vector<double>{0.25}));
}

// What store() keeps: the structured matrix and its order; corgh and us also
// the packed inverse.
TEST_F(ClosedModels, StoreBuildsTheModelsMatrix) {
  // The ar1 Toeplitz bands are phi^k for k = 0 .. n-1: 1, 0.5, 0.25, 0.125.
  Model m = make("ar1", 4, {0.5}, R1);
  auto* a = dynamic_cast<ar1<double>*>(m.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->mat.nrow, 4);
  EXPECT_EQ(a->mat.bands, (std::vector<double>{1, 0.5, 0.25, 0.125}));

  // At order 1 there is a single band 1. The variance 3 does not enter the bands.
  Model mh = make("ar1h", 1, {0.5, 3}, {"R", "V"});
  EXPECT_EQ(dynamic_cast<ar1h<double>*>(mh.get())->mat.bands, (std::vector<double>{1}));

  // id with no values keeps 1 as its value and the order as nrow.
  Model mi = make("id", 5, {}, {});
  EXPECT_EQ(dynamic_cast<id<double>*>(mi.get())->mat.value, 1.0);
  EXPECT_EQ(dynamic_cast<id<double>*>(mi.get())->mat.nrow, 5);
  // ide takes its first variance as the value, here 3.
  Model me = make("ide", 2, {3}, V1);
  EXPECT_EQ(dynamic_cast<ide<double>*>(me.get())->mat.value, 3.0);

  // The diagonal keeps all three variances, though the order is 2 and R_BUILD reads only s[1:n].
  Model md = make("idh", 2, {1, 2, 3}, {"V", "V", "V"});
  EXPECT_EQ(dynamic_cast<idh<double>*>(md.get())->mat.diag, (std::vector<double>{1, 2, 3}));

  // rho is the "R"-coded value 0.25, even though it stands second in param.
  Model mc = make("corh", 2, {1, 0.25, 2}, {"V", "R", "V"});
  EXPECT_EQ(dynamic_cast<corh<double>*>(mc.get())->mat.rho, 0.25);
  EXPECT_EQ(dynamic_cast<corh<double>*>(mc.get())->mat.nrow, 2);

  // Four values are coded "R" at order 3; packed holds the first three, set into the lower
  // triangle by rows with a unit diagonal: 1; 0.1 1; 0.2 0.3 1. The fourth "R" value, 9, appears
  // nowhere in packed.
  Model mg = make("corgh", 3, {0.1, 0.2, 0.3, 9, 1, 2, 3}, {"R", "R", "R", "R", "V", "V", "V"});
  auto* g = dynamic_cast<corgh<double>*>(mg.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(plain(g->mat.packed), (std::vector<double>{1, 0.1, 1, 0.2, 0.3, 1}));
  EXPECT_EQ(g->mat_inv.nrow, 3);
  // The variances stay in param and are read at every row.
  EXPECT_EQ(g->param.size(), 7u);

  // packed is the lower triangle by rows: (0, 0) = 4, (1, 0) = 1, (1, 1) = 2. mat_inv uses the
  // same layout, so its three entries are [[2, -1], [-1, 4]] / 7 in that order.
  Model mu = make("us", 2, {4, 1, 2}, {"V", "V", "V"});
  auto* u = dynamic_cast<us<double>*>(mu.get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(plain(u->mat.packed), (std::vector<double>{4, 1, 2}));
  ASSERT_EQ(u->mat_inv.packed.size(), 3u);
  EXPECT_DOUBLE_EQ(u->mat_inv.packed[0], 2.0 / 7);
  EXPECT_DOUBLE_EQ(u->mat_inv.packed[1], -1.0 / 7);
  EXPECT_DOUBLE_EQ(u->mat_inv.packed[2], 4.0 / 7);
}

// Each keyword made through the registry is a fresh, empty object of its own
// class until its creator fills it.
TEST_F(ClosedModels, RegistryMakesEachKeywordsClass) {
  // Maps each keyword to a test of the dynamic type the registry should return for it.
  const std::map<std::string, std::function<bool(VMtx<double>*)>> is = {
      {"id", [](VMtx<double>* m) { return dynamic_cast<id<double>*>(m) != nullptr; }},
      {"idv", [](VMtx<double>* m) { return dynamic_cast<idv<double>*>(m) != nullptr; }},
      {"idh", [](VMtx<double>* m) { return dynamic_cast<idh<double>*>(m) != nullptr; }},
      {"ide", [](VMtx<double>* m) { return dynamic_cast<ide<double>*>(m) != nullptr; }},
      {"cor", [](VMtx<double>* m) { return dynamic_cast<cor<double>*>(m) != nullptr; }},
      {"corv", [](VMtx<double>* m) { return dynamic_cast<corv<double>*>(m) != nullptr; }},
      {"corh", [](VMtx<double>* m) { return dynamic_cast<corh<double>*>(m) != nullptr; }},
      {"corgh", [](VMtx<double>* m) { return dynamic_cast<corgh<double>*>(m) != nullptr; }},
      {"ar1", [](VMtx<double>* m) { return dynamic_cast<ar1<double>*>(m) != nullptr; }},
      {"ar1v", [](VMtx<double>* m) { return dynamic_cast<ar1v<double>*>(m) != nullptr; }},
      {"ar1h", [](VMtx<double>* m) { return dynamic_cast<ar1h<double>*>(m) != nullptr; }},
      {"us", [](VMtx<double>* m) { return dynamic_cast<us<double>*>(m) != nullptr; }},
  };
  // Two calls to reg() must give two distinct objects of the keyword's class. Both must be empty,
  // with no name, size 0 and no parameters, and row 0 must fail with order 0 since nothing is
  // stored.
  for (const auto& [kw, check] : is) {
    Model a(VREG.reg(kw)), b(VREG.reg(kw));
    ASSERT_NE(a, nullptr) << kw;
    EXPECT_NE(a.get(), b.get()) << kw;
    EXPECT_TRUE(check(a.get())) << kw;
    EXPECT_EQ(a->name, "") << kw;
    EXPECT_EQ(a->size, 0) << kw;
    EXPECT_TRUE(a->param.empty()) << kw;
    EXPECT_TRUE(a->param_type.empty()) << kw;
    // Not ready: it has no rows yet.
    EXPECT_EQ(error_of([&] { a->get_s_inv_row(0); }),
              "Internal error: " + kw + " row 0 out of range (order 0)\n");
  }
}

// Row indices outside 0 .. n-1 are refused before anything is read.
TEST_F(ClosedModels, RowsOutsideTheOrderEndTheCall) {
  // Every case has order 2, so rows -1 and 2 lie just outside 0 .. 1 on each side.
  const std::vector<Case> cases = {
      {"id", 2, {}, {}},           {"ide", 2, {}, {}},       {"idv", 2, {1}, V1},
      {"idh", 2, {1, 2, 3}, {"V", "V", "V"}},                 {"cor", 2, {0.1}, R1},
      {"corv", 2, {0.1, 2}, {"R", "V"}},                      {"corh", 2, {0.1, 1, 2}, {"R", "V", "V"}},
      {"ar1", 2, {0.1}, R1},       {"ar1v", 2, {0.1, 2}, {"R", "V"}},
      {"ar1h", 2, {0.1, 1, 2, 3}, {"R", "V", "V", "V"}},      {"corgh", 2, {0.1, 1, 2}, {"R", "V", "V"}},
      {"us", 2, {2, 1, 2}, {"V", "V", "V"}},
  };
  for (const Case& c : cases) {
    Model m = make(c.kw, c.n, c.param, c.types);
    Vsp<double> out(2);
    // Both forms of get_s_inv_row must give the same message; the in-place form is given an out of
    // length 2.
    for (int i : {-1, 2}) {
      const std::string want = "Internal error: " + c.kw + " row " + std::to_string(i) + " out of range (order 2)\n";
      EXPECT_EQ(error_of([&] { m->get_s_inv_row(i); }), want);
      EXPECT_EQ(error_of([&] { m->get_s_inv_row(i, out); }), want);
    }
  }
  // get_d_row, the dense variance row of ar1v, checks its row against the order with the same
  // message.
  Model v = make("ar1v", 2, {0.1, 2}, {"R", "V"});
  EXPECT_EQ(error_of([&] { dynamic_cast<ar1v<double>*>(v.get())->get_d_row(2); }),
            "Internal error: ar1v row 2 out of range (order 2)\n");
}

// The print-outs: the base lines, then the model's matrix in the caller's
// format.
TEST_F(ClosedModels, PrintOuts) {
  // Shared by cor, corv and corh at correlation 0.5. Their print-outs differ only in the parameter
  // lines, and the uniform matrix part leaves out the variances of corv (3) and corh (1 and 4).
  const std::string uniform_half =
      "Uniform class matrix with off-diagonal elements:0.5 \nDiagonal elements\n1 1 \n"
      "Dense matrix\n1 0.5 \n0.5 1 \nInverse matrix\n1.33333 -0.666667 \n-0.666667 1.33333 \n";
  // One model's inputs and the exact text its print() should produce.
  struct PrintCase {
    Case c;
    std::string text;
  };
  // Values are listed one per line under their kind, then the model's own matrix follows. ar1v and
  // ar1h also print the dense variance matrix and its inverse.
  const std::vector<PrintCase> cases = {
      {{"id", 2, {}, {}},
       "Variance matrix: id\nSize 2 with 0 parameters\nMatrix has 0 correlation parameters:\n"
       "Matrix has 0 variance parameters:\nIdentity class matrix\n1 \n"},
      {{"idv", 3, {4}, V1},
       "Variance matrix: idv\nSize 3 with 1 parameters\nMatrix has 0 correlation parameters:\n"
       "Matrix has 1 variance parameters:\n  4.0\nIdentity class matrix\n4 \n"},
      {{"ide", 2, {2.5}, V1},
       "Variance matrix: ide\nSize 2 with 1 parameters\nMatrix has 0 correlation parameters:\n"
       "Matrix has 1 variance parameters:\n  2.5\nIdentity class matrix\n2.5 \n"},
      {{"idh", 2, {1, 4, 0.5}, {"V", "V", "V"}},
       "Variance matrix: idh\nSize 2 with 3 parameters\nMatrix has 0 correlation parameters:\n"
       "Matrix has 3 variance parameters:\n  1.0\n  4.0\n  0.5\n"
       "Diagonal class matrix with 3 diagonal elements\n1 4 0.5 \n"},
      {{"cor", 2, {0.5}, R1},
       "Variance matrix: cor\nSize 2 with 1 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 0 variance parameters:\n" +
           uniform_half},
      {{"corv", 2, {3, 0.5}, {"V", "R"}},
       "Variance matrix: corv\nSize 2 with 2 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 1 variance parameters:\n  3.0\n" +
           uniform_half},
      {{"corh", 2, {0.5, 1, 4}, {"R", "V", "V"}},
       "Variance matrix: corh\nSize 2 with 3 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 2 variance parameters:\n  1.0\n  4.0\n" +
           uniform_half},
      {{"ar1", 3, {0.5}, R1},
       "Variance matrix: ar1\nSize 3 with 1 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 0 variance parameters:\n"
       "Toeplitz class matrix with 3 bands\n1 0.5 0.25 \n0.5 1 0.5 \n0.25 0.5 1 \n"},
      {{"ar1v", 2, {0.5, 2}, {"R", "V"}},
       "Variance matrix: ar1v\nSize 2 with 2 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 1 variance parameters:\n  2.0\n"
       "ar1v: Correlation matrix\nToeplitz class matrix with 2 bands\n1 0.5 \n0.5 1 \n"
       "ar1v: Variance matrix\n2 1 \n1 2 \n"
       "ar1v: Inverse variance matrix\n0.666667 -0.333333 \n-0.333333 0.666667 \n"},
      {{"ar1h", 2, {0.5, 1, 4}, {"R", "V", "V"}},
       "Variance matrix: ar1h\nSize 2 with 3 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 2 variance parameters:\n  1.0\n  4.0\n"
       "ar1h: Unscaled correlation matrix\nToeplitz class matrix with 2 bands\n1 0.5 \n0.5 1 \n"
       "ar1h: Variance matrix\n1 1 \n1 4 \n"
       "ar1h: Inverse variance matrix\n1.33333 -0.333333 \n-0.333333 0.333333 \n"},
      // A variance value beyond the order is listed but adds no row or column.
      {{"ar1h", 2, {0.5, 1, 4, 9}, {"R", "V", "V", "V"}},
       "Variance matrix: ar1h\nSize 2 with 4 parameters\nMatrix has 1 correlation parameters:\n  0.5\n"
       "Matrix has 3 variance parameters:\n  1.0\n  4.0\n  9.0\n"
       "ar1h: Unscaled correlation matrix\nToeplitz class matrix with 2 bands\n1 0.5 \n0.5 1 \n"
       "ar1h: Variance matrix\n1 1 \n1 4 \n"
       "ar1h: Inverse variance matrix\n1.33333 -0.333333 \n-0.333333 0.333333 \n"},
      {{"corgh", 3, {0.1, 0.2, 0.3, 1, 2, 3}, {"R", "R", "R", "V", "V", "V"}},
       "Variance matrix: corgh\nSize 3 with 6 parameters\nMatrix has 3 correlation parameters:\n"
       "  0.1\n  0.2\n  0.3\nMatrix has 3 variance parameters:\n  1.0\n  2.0\n  3.0\n"
       "Dense symmetric class matrix\n1 \n0.1 1 \n0.2 0.3 1 \n"},
      {{"us", 2, {4, 1, 2}, {"V", "V", "V"}},
       "Variance matrix: us\nSize 2 with 3 parameters\nMatrix has 0 correlation parameters:\n"
       "Matrix has 3 variance parameters:\n  4.0\n  1.0\n  2.0\n"
       "Dense symmetric class matrix\n4 \n1 2 \n"},
  };
  // printed() returns the captured output of the call; "%g " is the format each matrix entry is
  // printed with.
  for (const PrintCase& p : cases) {
    Model m = make(p.c.kw, p.c.n, p.c.param, p.c.types);
    EXPECT_EQ(printed([&] { m->print("%g "); }), p.text) << label(p.c);
  }
}

// The dense rows behind the ar1v and ar1h print-outs, against R.
TEST_F(ClosedModels, Ar1DenseRowsMatchR) {
  // The third case passes four variances at order 3, so the last one must be ignored in both the V
  // and the inverse rows.
  const std::vector<Case> cases = {
      {"ar1v", 4, {-0.6, 2.5}, {"R", "V"}},
      {"ar1h", 4, {0.4, 1, 2, 0.5, 3}, {"R", "V", "V", "V", "V"}},
      {"ar1h", 3, {0.4, 1, 2, 0.5, 3}, {"R", "V", "V", "V", "V"}},
  };
  for (const Case& c : cases) {
    Model m = make(c.kw, c.n, c.param, c.types);
    // The same R build as dense_in_r, but it returns V itself for checking the variance rows.
    SEXP v = r_eval("local({n <- " + std::to_string(c.n) + "; phi <- " + r_vector(coded(c.param, c.types, "R")) +
                    "; s <- " + r_vector(coded(c.param, c.types, "V")) + "; " + R_BUILD.at(c.kw) + "; V})");
    const Grid dense = grid_of(v, c.n);
    const Dense d = dense_in_r(c.kw, c.n, c.param, c.types);
    for (int i = 0; i < c.n; i++) {
      std::vector<double> row, inv;
      // Only ar1v and ar1h are in the cases, so anything that is not ar1v is taken as ar1h.
      if (auto* a = dynamic_cast<ar1v<double>*>(m.get())) {
        row = a->get_d_row(i);
        inv = a->get_d_inv_row(i);
      } else {
        auto* h = dynamic_cast<ar1h<double>*>(m.get());
        row = h->get_d_row(i);
        inv = h->get_d_inv_row(i);
      }
      expect_row_near(row, dense[i], label(c) + " V row " + std::to_string(i));
      expect_row_near(inv, d.inv[i], label(c) + " inverse row " + std::to_string(i));
    }
  }
}

// Direct products of closed-form models: rows against R's solve() of the
// dense Kronecker product.
TEST_F(ClosedModels, DirectProductRowsMatchTheDenseInverse) {
  // Each entry lists the factors of one direct product, in order; the orders multiply to 6, 12 and
  // 6.
  const std::vector<std::vector<Case>> products = {
      {{"ar1v", 3, {0.5, 2}, {"R", "V"}}, {"corh", 2, {0.3, 1, 4}, {"R", "V", "V"}}},
      {{"idh", 2, {2, 5}, {"V", "V"}}, {"us", 2, {4, 1, 2}, {"V", "V", "V"}}, {"ar1", 3, {-0.4}, R1}},
      {{"corgh", 3, {0.1, 0.2, 0.3, 1, 2, 3}, {"R", "R", "R", "V", "V", "V"}}, {"cor", 2, {0.6}, R1}},
  };
  for (const auto& product : products) {
    std::vector<Model> owned;
    std::vector<VMtx<double>*> vms;
    // K starts as the 1 x 1 matrix holding 1 and is multiplied on the right by each factor's V in
    // the listed order. Row i of solve(K) thus follows R's kronecker() ordering, which the product
    // rows must match.
    std::string code = "local({K <- matrix(1, 1, 1)";
    std::string what;
    for (const Case& c : product) {
      owned.push_back(make(c.kw, c.n, c.param, c.types));
      vms.push_back(owned.back().get());
      code += "; K <- kronecker(K, local({n <- " + std::to_string(c.n) + "; phi <- " +
              r_vector(coded(c.param, c.types, "R")) + "; s <- " + r_vector(coded(c.param, c.types, "V")) + "; " +
              R_BUILD.at(c.kw) + "; V}))";
      what += label(c) + " x ";
    }
    // The inverse of the whole product is taken in R, not built from the factors' inverses.
    SEXP inv = r_eval(code + "; solve(K)})");
    // N is the product of the factor orders, for example 2 * 2 * 3 = 12.
    const int N = Rf_nrows(inv);
    const Grid dense = grid_of(inv, N);
    Kronecker<double> k;
    for (int i = 0; i < N; i++) {
      // Only the values are compared here, through spread(); the index pattern of product rows is
      // not checked against any P.
      Vsp<double> row = k.k_sparse_inv_row(vms, i);
      EXPECT_EQ(row.len, N);
      expect_row_near(spread(row, N), dense[i], what + "row " + std::to_string(i));
    }
  }
}

// Parameters the models cannot work from end the call with a message naming
// the keyword; store() never reads past the values or divides by zero.
TEST_F(ClosedModels, ParametersThatLeaveNoInverseEndTheCall) {
  // One set of inputs and the exact message store() must end with.
  struct Bad {
    Case c;
    std::string text;
  };
  // Worked limits: the size checks come before the value checks. corv at order 3 and correlation
  // -0.5 has 1 + (n - 1) rho = 0, a singular matrix. The open lower bound -1/(n - 1) is -0.333333
  // at order 4 and -0.5 at order 3. 1e-320 is subnormal and prints as 9.99989e-321. A value with
  // no code or the wrong code counts as no parameter of that kind.
  const std::vector<Bad> cases = {
      // The order.
      {{"id", 0, {}, {}}, "id: structure size 0 is not positive\n"},
      {{"ide", -1, {}, {}}, "ide: structure size -1 is not positive\n"},
      {{"idv", 0, {1}, V1}, "idv: structure size 0 is not positive\n"},
      {{"idh", 0, {}, {}}, "idh: structure size 0 is not positive\n"},
      {{"cor", 0, {0.1}, R1}, "cor: structure size 0 is not positive\n"},
      {{"corv", 0, {0.1, 1}, {"R", "V"}}, "corv: structure size 0 is not positive\n"},
      {{"corh", 0, {0.1}, R1}, "corh: structure size 0 is not positive\n"},
      {{"ar1", 0, {0.1}, R1}, "ar1: structure size 0 is not positive\n"},
      {{"ar1v", -3, {0.1, 1}, {"R", "V"}}, "ar1v: structure size -3 is not positive\n"},
      {{"ar1h", 0, {0.1}, R1}, "ar1h: structure size 0 is not positive\n"},
      {{"corgh", 0, {}, {}}, "corgh: structure size 0 is not positive\n"},
      {{"us", 0, {}, {}}, "us: structure size 0 is not positive\n"},
      // Counts, with the message the design gives for corh.
      {{"corh", 3, {0.1, 1, 2}, {"R", "V", "V"}}, "corh: parameter vector length does not equal structure size\n"},
      {{"corh", 2, {0.1, 1, 2, 3}, {"R", "V", "V", "V"}},
       "corh: parameter vector length does not equal structure size\n"},
      {{"corh", 2, {1, 2}, {"V", "V"}}, "corh: size 2 needs at least 1 correlation parameters, 0 given\n"},
      {{"idv", 3, {}, {}}, "idv: size 3 needs at least 1 variance parameters, 0 given\n"},
      {{"idv", 3, {0.5}, R1}, "idv: size 3 needs at least 1 variance parameters, 0 given\n"},
      {{"idv", 2, {4}, {}}, "idv: size 2 needs at least 1 variance parameters, 0 given\n"},  // no code
      {{"idh", 3, {1, 2, 3}, {"V", "V"}}, "idh: size 3 needs at least 3 variance parameters, 2 given\n"},
      {{"cor", 2, {}, {}}, "cor: size 2 needs at least 1 correlation parameters, 0 given\n"},
      {{"cor", 2, {0.5}, {"V"}}, "cor: size 2 needs at least 1 correlation parameters, 0 given\n"},
      {{"corv", 2, {0.5}, R1}, "corv: size 2 needs at least 1 variance parameters, 0 given\n"},
      {{"corv", 2, {2}, V1}, "corv: size 2 needs at least 1 correlation parameters, 0 given\n"},
      {{"ar1", 1, {}, {}}, "ar1: size 1 needs at least 1 correlation parameters, 0 given\n"},
      {{"ar1v", 3, {0.5}, R1}, "ar1v: size 3 needs at least 1 variance parameters, 0 given\n"},
      {{"ar1v", 3, {2}, V1}, "ar1v: size 3 needs at least 1 correlation parameters, 0 given\n"},
      {{"ar1h", 3, {0.5, 1, 2}, {"R", "V", "V"}}, "ar1h: size 3 needs at least 3 variance parameters, 2 given\n"},
      {{"ar1h", 2, {1, 2}, {"V", "V"}}, "ar1h: size 2 needs at least 1 correlation parameters, 0 given\n"},
      {{"corgh", 3, {0.1, 0.2, 1, 2, 3}, {"R", "R", "V", "V", "V"}},
       "corgh: size 3 needs at least 3 correlation parameters, 2 given\n"},
      {{"corgh", 3, {0.1, 0.2, 0.3, 1, 2}, {"R", "R", "R", "V", "V"}},
       "corgh: size 3 needs at least 3 variance parameters, 2 given\n"},
      {{"us", 2, {4, 1}, {"V", "V"}}, "us: size 2 needs exactly 3 variance parameters, 2 given\n"},
      {{"us", 2, {4, 1, 2, 5}, {"V", "V", "V", "V"}}, "us: size 2 needs exactly 3 variance parameters, 4 given\n"},
      {{"us", 3, {}, {}}, "us: size 3 needs exactly 6 variance parameters, 0 given\n"},
      // Values that are not finite numbers.
      {{"id", 2, {NaN}, V1}, "id: variance parameter 1 is not a finite number\n"},
      {{"ide", 2, {Inf}, V1}, "ide: variance parameter 1 is not a finite number\n"},
      {{"idv", 2, {NaN}, V1}, "idv: variance parameter 1 is not a finite number\n"},
      {{"idh", 3, {1, 2, NaN}, {"V", "V", "V"}}, "idh: variance parameter 3 is not a finite number\n"},
      {{"cor", 2, {NaN}, R1}, "cor: correlation parameter 1 is not a finite number\n"},
      {{"corv", 2, {0.1, -Inf}, {"R", "V"}}, "corv: variance parameter 1 is not a finite number\n"},
      {{"corv", 2, {NaN, 1}, {"R", "V"}}, "corv: correlation parameter 1 is not a finite number\n"},
      {{"corh", 2, {0.1, 1, NaN}, {"R", "V", "V"}}, "corh: variance parameter 2 is not a finite number\n"},
      {{"corh", 2, {Inf, 1, 2}, {"R", "V", "V"}}, "corh: correlation parameter 1 is not a finite number\n"},
      {{"ar1", 3, {Inf}, R1}, "ar1: correlation parameter 1 is not a finite number\n"},
      {{"ar1", 1, {NaN}, R1}, "ar1: correlation parameter 1 is not a finite number\n"},
      {{"ar1v", 3, {0.5, NaN}, {"R", "V"}}, "ar1v: variance parameter 1 is not a finite number\n"},
      {{"ar1h", 2, {NaN, 1, 2}, {"R", "V", "V"}}, "ar1h: correlation parameter 1 is not a finite number\n"},
      {{"ar1h", 2, {0.5, 1, NaN}, {"R", "V", "V"}}, "ar1h: variance parameter 2 is not a finite number\n"},
      {{"corgh", 3, {0.1, NaN, 0.3, 1, 2, 3}, {"R", "R", "R", "V", "V", "V"}},
       "corgh: correlation parameter 2 is not a finite number\n"},
      {{"corgh", 2, {0.1, 1, Inf}, {"R", "V", "V"}}, "corgh: variance parameter 2 is not a finite number\n"},
      {{"us", 2, {4, NaN, 2}, {"V", "V", "V"}}, "us: variance parameter 2 is not a finite number\n"},
      // Zero variances.
      {{"id", 2, {0}, V1}, "id: variance parameter 1 is zero, so the variance matrix is singular\n"},
      {{"ide", 2, {0}, V1}, "ide: variance parameter 1 is zero, so the variance matrix is singular\n"},
      {{"idv", 2, {0}, V1}, "idv: variance parameter 1 is zero, so the variance matrix is singular\n"},
      {{"idh", 3, {1, 0, 2}, {"V", "V", "V"}}, "idh: variance parameter 2 is zero, so the variance matrix is singular\n"},
      {{"corv", 2, {0.1, 0}, {"R", "V"}}, "corv: variance parameter 1 is zero, so the variance matrix is singular\n"},
      {{"ar1v", 2, {0.1, 0}, {"R", "V"}}, "ar1v: variance parameter 1 is zero, so the variance matrix is singular\n"},
      // Variances under a square root.
      {{"corh", 2, {0.1, 1, -1}, {"R", "V", "V"}}, "corh: variance parameter 2 is -1; variances must be positive\n"},
      {{"corh", 2, {0.1, 0, 1}, {"R", "V", "V"}}, "corh: variance parameter 1 is 0; variances must be positive\n"},
      {{"ar1h", 2, {0.1, -2, -3}, {"R", "V", "V"}}, "ar1h: variance parameter 1 is -2; variances must be positive\n"},
      {{"corgh", 2, {0.1, 1, 0}, {"R", "V", "V"}}, "corgh: variance parameter 2 is 0; variances must be positive\n"},
      // Correlations at which the closed-form inverse divides by zero.
      {{"cor", 3, {1}, R1}, "cor: correlation 1 makes the matrix of size 3 singular\n"},
      {{"corv", 3, {-0.5, 2}, {"R", "V"}}, "corv: correlation -0.5 makes the matrix of size 3 singular\n"},
      {{"corh", 2, {-1, 1, 2}, {"R", "V", "V"}}, "corh: correlation -1 makes the matrix of size 2 singular\n"},
      {{"ar1", 2, {1}, R1}, "ar1: correlation 1 makes the matrix of size 2 singular\n"},
      {{"ar1v", 4, {-1, 3}, {"R", "V"}}, "ar1v: correlation -1 makes the matrix of size 4 singular\n"},
      {{"ar1h", 3, {1, 1, 2, 3}, {"R", "V", "V", "V"}}, "ar1h: correlation 1 makes the matrix of size 3 singular\n"},
      // Negative variances.
      {{"id", 2, {-2}, V1}, "id: variance parameter 1 is -2; variances must be positive\n"},
      {{"ide", 2, {-2}, V1}, "ide: variance parameter 1 is -2; variances must be positive\n"},
      {{"idv", 2, {-3}, V1}, "idv: variance parameter 1 is -3; variances must be positive\n"},
      {{"idh", 3, {1, 2, -0.5}, {"V", "V", "V"}}, "idh: variance parameter 3 is -0.5; variances must be positive\n"},
      {{"corv", 2, {0.1, -1}, {"R", "V"}}, "corv: variance parameter 1 is -1; variances must be positive\n"},
      {{"ar1v", 2, {0.1, -4}, {"R", "V"}}, "ar1v: variance parameter 1 is -4; variances must be positive\n"},
      // Variances whose inverse (subnormal ones) or product of two (one per
      // level) leaves the normal doubles: the range is named.
      {{"idv", 2, {1e-310}, V1}, "idv: variance parameter 1 is 1e-310, outside the range [1e-150, 1e150] of variances\n"},
      {{"id", 2, {1e-320}, V1}, "id: variance parameter 1 is 9.99989e-321, outside the range [1e-150, 1e150] of variances\n"},
      {{"idh", 3, {1, 1e151, 2}, {"V", "V", "V"}},
       "idh: variance parameter 2 is 1e+151, outside the range [1e-150, 1e150] of variances\n"},
      {{"corv", 2, {0.1, 1e308}, {"R", "V"}}, "corv: variance parameter 1 is 1e+308, outside the range [1e-150, 1e150] of variances\n"},
      {{"ar1h", 2, {0.1, 1, 1e-200}, {"R", "V", "V"}},
       "ar1h: variance parameter 2 is 1e-200, outside the range [1e-150, 1e150] of variances\n"},
      {{"corgh", 2, {0.1, 1e160, 1}, {"R", "V", "V"}},
       "corgh: variance parameter 1 is 1e+160, outside the range [1e-150, 1e150] of variances\n"},
      {{"us", 2, {1e-308, 0, 1}, {"V", "V", "V"}},
       "us: variance parameter 1 (diagonal element 1) is 1e-308, outside the range [1e-150, 1e150] of variances\n"},
      // Correlations outside the range of a positive definite matrix.
      {{"cor", 2, {1.5}, R1}, "cor: correlation 1.5 lies outside (-1, 1) for size 2\n"},
      {{"corv", 4, {-0.4, 2}, {"R", "V"}}, "corv: correlation -0.4 lies outside (-0.333333, 1) for size 4\n"},
      {{"corh", 3, {-0.6, 1, 2, 3}, {"R", "V", "V", "V"}}, "corh: correlation -0.6 lies outside (-0.5, 1) for size 3\n"},
      {{"ar1", 3, {1.2}, R1}, "ar1: correlation 1.2 lies outside (-1, 1) for size 3\n"},
      {{"ar1v", 2, {-1.5, 2}, {"R", "V"}}, "ar1v: correlation -1.5 lies outside (-1, 1) for size 2\n"},
      {{"ar1h", 2, {3, 1, 2}, {"R", "V", "V"}}, "ar1h: correlation 3 lies outside (-1, 1) for size 2\n"},
      {{"corgh", 2, {1.5, 1, 1}, {"R", "V", "V"}}, "corgh: correlation parameter 1 is 1.5, outside (-1, 1)\n"},
      {{"corgh", 3, {0.2, -1, 0.3, 1, 1, 1}, {"R", "R", "R", "V", "V", "V"}},
       "corgh: correlation parameter 2 is -1, outside (-1, 1)\n"},
      // Matrices that are not positive definite.
      {{"corgh", 3, {0.9, 0.9, -0.9, 1, 1, 1}, {"R", "R", "R", "V", "V", "V"}},
       "corgh: the correlation parameters do not form a positive definite matrix (leading minor 3)\n"},
      {{"us", 2, {1, 2, 1}, {"V", "V", "V"}},
       "us: the variance parameters do not form a positive definite matrix (leading minor 2)\n"},
      {{"us", 2, {-1, 0, 1}, {"V", "V", "V"}},
       "us: variance parameter 1 (diagonal element 1) is -1; variances must be positive\n"},
      {{"us", 2, {4, 1, 0}, {"V", "V", "V"}},
       "us: variance parameter 3 (diagonal element 2) is 0; variances must be positive\n"},
  };
  // Only store() runs inside error_of, so each case checks the rejection store() itself gives, not
  // one from create.
  for (const Bad& b : cases) {
    Model m(VREG.create(b.c.kw, b.c.n, b.c.param, b.c.types));
    EXPECT_EQ(error_of([&] { m->store(); }), b.text) << label(b.c);
  }
}

// Values the models do not read, and correlations whose matrix is singular
// only for larger orders, are accepted.
TEST_F(ClosedModels, ValuesTheModelDoesNotReadAreAccepted) {
  // Inputs that store() must accept, with row 0 of the resulting inverse.
  struct Fine {
    Case c;
    std::vector<double> row0;  // row 0 of V^-1, all n values
  };
  // At order 1, cor and ar1 read no correlation, so 1 and -1 are accepted. Values after those a
  // model reads, or coded other than "R" or "V", may be NaN. For example idv reads only its first
  // "V" value 4, giving 0.25 on the diagonal.
  const std::vector<Fine> cases = {
      {{"cor", 1, {1}, R1}, {1}},
      {{"corv", 1, {-1, 4}, {"R", "V"}}, {0.25}},
      {{"ar1", 1, {1}, R1}, {1}},
      {{"ar1v", 1, {-1, 2}, {"R", "V"}}, {0.5}},
      {{"idv", 2, {4, NaN}, {"V", "X"}}, {0.25, 0}},
      {{"idv", 2, {4, NaN}, {"V", "V"}}, {0.25, 0}},
      {{"ar1h", 1, {0.5, 4, NaN}, {"R", "V", "V"}}, {0.25}},
      {{"corgh", 2, {0, NaN, 1, 1}, {"R", "R", "V", "V"}}, {1, 0}},
      {{"id", 2, {NaN, 2}, {"R", "V"}}, {0.5, 0}},
  };
  for (const Fine& f : cases) {
    // m starts empty; make() fills it only when store() does not end the call.
    Model m;
    // An empty message from error_of means the call completed with no error.
    EXPECT_EQ(error_of([&] { m = make(f.c.kw, f.c.n, f.c.param, f.c.types); }), "") << label(f.c);
    // A failed make() leaves m empty; that failure is already recorded, so there is no row to
    // read.
    if (!m) continue;
    expect_row_near(spread(m->get_s_inv_row(0), f.c.n), f.row0, label(f.c));
  }
}
}  // namespace
