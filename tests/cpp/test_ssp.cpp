#include "test_support.h"
#include "model.h"

#include "console.h"
#include "cooll.h"
#include "embedded_r.h"
#include "members.h"
#include "model_fixture.h"
#include "registrar.h"
#include "residual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;

// One residual dimension: keyword, order, parameters with their type codes,
// and R code for its variance matrix.
struct DimSpec {
  std::string kw;
  int order;
  std::vector<double> param;
  std::vector<std::string> types;
  std::string r_code;
};

struct SecSpec {
  std::string name;
  int size;
  double scale;
  std::vector<DimSpec> dims;
};

// A residual as the residual reader completes one.
std::unique_ptr<Residual> residual(const std::vector<SecSpec>& specs) {
  auto r = std::make_unique<Residual>();
  for (const SecSpec& s : specs) {
    std::vector<Dimension*> dims;
    for (size_t k = 0; k < s.dims.size(); k++) {
      const DimSpec& d = s.dims[k];
      FAC_INFO info;
      info.name = info.base_name = s.name + "_d" + std::to_string(k);
      info.constructor = d.kw;
      info.levels_in_data = info.levels_in_factor = d.order;
      STR_INFO str;
      str.model = d.kw;
      str.size = d.order;
      str.param = d.param;
      str.param_type = d.types;
      auto dim = std::make_unique<Dimension>();
      dim->fresh(info, str);
      dims.push_back(dim.release());
    }
    STR_INFO info;
    info.model = "id";
    info.size = s.size;
    info.scale = s.scale;
    auto sec = std::make_unique<Section>();
    sec->fresh(info, dims, s.name);
    r->sections.push_back(sec.release());
  }
  return r;
}

// R code for the dense inverse residual matrix: block diagonal over the
// sections, each block solve(scale * kronecker of its dimension matrices).
std::string r_inverse(const std::vector<SecSpec>& specs) {
  std::string code = "local({B <- list()";
  for (const SecSpec& s : specs) {
    std::string k = "matrix(1, 1, 1)";
    for (const DimSpec& d : s.dims) k = "kronecker(" + k + ", " + d.r_code + ")";
    code += "; B[[length(B) + 1]] <- solve(" + std::to_string(s.scale) + " * " + k + ")";
  }
  return code + "; n <- sum(sapply(B, nrow)); W <- matrix(0, n, n); off <- 0"
                "; for (b in B) { m <- nrow(b); W[off + seq_len(m), off + seq_len(m)] <- b; off <- off + m }"
                "; W})";
}

// W2 from the dense R matrix named by `name`, through a triplet list.
Scsc<double> design(const std::string& name) {
  SEXP w = r_eval(name);
  SEXP dim = Rf_getAttrib(w, R_DimSymbol);
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  Cooll<double> list;
  list.nrow = nr;
  list.ncol = nc;
  // Entries appended by rows, so that the assembly has to sort them.
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) {
      const double v = REAL(w)[i + static_cast<size_t>(j) * nr];
      if (v != 0.0) list.entries.push_back({i, j, v});
    }
  Scsc<double> W;
  W.list2scsc(list);
  return W;
}

Grid grid_of(SEXP m) {
  const int nr = Rf_nrows(m), nc = Rf_ncols(m);
  Grid g(nr, std::vector<double>(nc));
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) g[i][j] = REAL(m)[i + static_cast<size_t>(j) * nr];
  return g;
}

// M expanded densely (lower triangle), after checking the layout every
// reader relies on: no column above the row and none listed twice;
// observation rows ascending; in an effect row every observation column
// before every effect column, and the effect columns ascending.
Grid expand(const Srvfl<double>& M, int n) {
  const int N = M.nrow;
  EXPECT_EQ(M.ncol, N);
  EXPECT_EQ(static_cast<int>(M.rows.size()), N);
  Grid g(N, std::vector<double>(N, 0.0));
  for (int r = 0; r < static_cast<int>(M.rows.size()); r++) {
    std::vector<bool> seen(N, false);
    int last = -1;
    bool effects = false;
    for (const col_val<double>& e : M.rows[r]) {
      EXPECT_TRUE(e.col >= 0 && e.col <= r) << "row " << r << " column " << e.col;
      if (e.col < 0 || e.col > r) continue;
      EXPECT_FALSE(seen[e.col]) << "row " << r << " lists column " << e.col << " twice";
      seen[e.col] = true;
      g[r][e.col] = e.val;
      if (r < n || e.col >= n) {
        EXPECT_GT(e.col, last) << "row " << r << ": columns not ascending";
        last = e.col;
      }
      if (r >= n) {
        if (e.col >= n) effects = true;
        EXPECT_FALSE(effects && e.col < n) << "row " << r << ": observation column after an effect column";
      }
    }
  }
  return g;
}

void expect_lower(const Grid& got, const Grid& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    for (size_t j = 0; j <= i; j++)
      EXPECT_NEAR(got[i][j], want[i][j], 1e-11 * (1.0 + std::fabs(want[i][j])))
          << what << " (" << i << ", " << j << ")";
}

std::vector<int> columns_of(const std::vector<col_val<double>>& row) {
  std::vector<int> c;
  for (const col_val<double>& e : row) c.push_back(e.col);
  return c;
}

// Two sections: a direct product ar1 (x) idv of order 6, scaled 2, and a
// corv block of order 4 scaled 0.5; so R^-1 is block diagonal with sparse
// and dense blocks and observation numbers run on into section 1.
const DimSpec kAr1{"ar1", 3, {0.5}, {"R"}, "0.5^abs(outer(1:3, 1:3, '-'))"};
const DimSpec kIdv{"idv", 2, {1.5}, {"V"}, "diag(1.5, 2)"};
const DimSpec kCorv{"corv", 4, {0.3, 2.0}, {"R", "V"}, "2 * (matrix(0.3, 4, 4) + diag(0.7, 4))"};
const std::vector<SecSpec> kTwo = {{"S0", 6, 2.0, {kAr1, kIdv}}, {"S1", 4, 0.5, {kCorv}}};

// Intercept, a two-level treatment, a covariate, then the random Blk (3
// levels) and Unit (4 levels, the last unobserved: an empty column).
const char* kDesign = R"(
  ssp_dum <- function(f, k) outer(f, seq_len(k), '==') * 1
  ssp_W2 <- local({
    trt <- c(1, 2, 1, 2, 1, 2, 1, 2, 1, 2); x <- c(0.5, -1, 2, 0.3, 1.1, -0.7, 0.9, 1.6, -2, 0.2)
    blk <- c(1, 1, 2, 2, 3, 3, 1, 2, 3, 1); unit <- c(1, 2, 3, 1, 2, 3, 1, 2, 3, 1)
    cbind(1, ssp_dum(trt, 2), x, ssp_dum(blk, 3), ssp_dum(unit, 4))
  })
  ssp_ar1 <- function(n, phi) phi^abs(outer(1:n, 1:n, "-"))
  ssp_Ginv <- matrix(0, 11, 11)
  ssp_Ginv[5:7, 5:7] <- solve(1.5 * 2 * ssp_ar1(3, 0.4))
  ssp_Ginv[8:11, 8:11] <- solve(diag(0.8, 4))
)";

class SspTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { r_eval(kDesign); }
  void SetUp() override {
    saved = VREG.registry;
    VREG.init();
  }
  void TearDown() override {
    VREG.registry = saved;
    r_release_all();
  }

  // R's K = [R^-1, R^-1 W2; W2' R^-1, W2' R^-1 W2 + Ginv] for the R
  // variables named.
  static Grid mixed_model_matrix(const std::string& rinv, const std::string& w2, const std::string& ginv) {
    r_eval("ssp_Rinv <- " + rinv);
    return grid_of(r_eval("local({R <- ssp_Rinv; W <- " + w2 + "; rbind(cbind(R, R %*% W),"
                          " cbind(t(W) %*% R, t(W) %*% R %*% W + " + ginv + "))})"));
  }

private:
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

// A mixed formula of three groups, each a single term: Blk (ar1v, scaled by
// its outer idv), Unit (idv), and Other, which W2map does not name.
std::unique_ptr<Formula> mixed_formula() {
  auto group = [](const std::string& name, int levels, std::vector<STR_INFO> comps, STR_INFO outer) {
    FAC_INFO i;
    i.name = i.vars_name = i.base_name = name;
    i.constructor = i.model = "id";
    i.levels_in_factor = i.levels_in_data = levels;
    auto t = std::make_unique<Term>();
    t->add_term({(new Factor)->fresh(i)}, name, 0);
    auto g = std::make_unique<Struc_grp>();
    known_struct<double> known;
    g->fresh({t.release()}, comps, known, outer);
    return g.release();
  };
  auto str = [](const std::string& model, int size, std::vector<double> param, std::vector<std::string> types) {
    STR_INFO s;
    s.model = model;
    s.size = size;
    s.param = std::move(param);
    s.param_type = std::move(types);
    return s;
  };
  auto f = std::make_unique<Formula>();
  f->struc_grps.push_back(
      group("Blk", 3, {str("ar1v", 3, {0.4, 2.0}, {"R", "V"})}, str("idv", 1, {1.5}, {"V"})));
  f->struc_grps.push_back(group("Unit", 4, {str("idv", 4, {0.8}, {"V"})}, str("", 0, {}, {})));
  f->struc_grps.push_back(group("Other", 2, {str("idv", 2, {9.0}, {"V"})}, str("", 0, {}, {})));
  return f;
}

void fill_maps(Model& m) {
  m.W2map = {{"(Intercept)", 0}, {"trt", 1}, {"x", 3}, {"Blk", 4}, {"Unit", 7}};
}
}  // namespace

// M against the dense lower triangle of [R^-1, R^-1 W2; W2' R^-1, W2' R^-1 W2]
// from R, over several residuals and designs; the build prints nothing.
TEST_F(SspTest, MatrixIsTheLowerTriangleOfTheDenseMixedModelMatrix) {
  struct Case {
    const char* what;
    std::vector<SecSpec> res;
    const char* w2;  // R code, n x p
  };
  const Case cases[] = {
      {"two sections, fixed and random columns", kTwo, "ssp_W2"},
      {"one direct-product section, weighted entries", {{"S0", 6, 0.25, {kAr1, kIdv}}},
       "cbind(c(2, 0, -1, 0, 3, 0), c(0, 1, 1, 1, 0, 0.5), c(1, 1, 1, 1, 1, 1))"},
      {"single observation", {{"S0", 1, 3.0, {{"idv", 1, {2.0}, {"V"}, "matrix(2)"}}}}, "matrix(c(1, 4), 1)"},
      // Rows of 40 entries each: too dense to keep, so effect rows build
      // them again.
      {"dense residual rows",
       {{"S0", 40, 1.0, {{"corv", 40, {0.3, 2.0}, {"R", "V"}, "2 * (matrix(0.3, 40, 40) + diag(0.7, 40))"}}}},
       "cbind(1, outer(rep(1:4, 10), 1:4, '==') * 1, seq(-1, 1, length.out = 40))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Residual> r = residual(c.res);
    r_eval(std::string("ssp_W <- ") + c.w2);
    Model m;
    m.W2 = design("ssp_W");
    const Grid want = mixed_model_matrix(r_inverse(c.res), "ssp_W", "0");
    EXPECT_EQ(printed([&] { m.ssp(*r); }), "");
    EXPECT_EQ(m.M.nrow, static_cast<int>(want.size()));
    expect_lower(expand(m.M, m.W2.nrow), want, c.what);
  }
}

// The observation part of an effect row keeps the order in which the
// observations were first reached, and entries reached but summing to zero
// stay; an empty W2 column leaves its row empty.
TEST_F(SspTest, EffectRowsKeepFirstReachedOrderAndReachedEntries) {
  // R^-1 of ar1(3) (x) idv(2) is tridiagonal over the first factor: row 0
  // reaches 0 and 2, row 1 reaches 1 and 3.
  std::unique_ptr<Residual> r = residual({{"S0", 6, 1.0, {kAr1, kIdv}}});
  r_eval("ssp_W <- cbind(c(1, 1, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 0), c(0, 1, 0, 0, 0, 1))");
  Model m;
  m.W2 = design("ssp_W");
  m.ssp(*r);
  EXPECT_EQ(columns_of(m.M.rows[6]), (std::vector<int>{0, 2, 1, 3, 6}));
  EXPECT_TRUE(m.M.rows[7].empty());
  // Row 1 reaches 1 and 3, row 5 reaches 3 and 5; then effects 0 and 2.
  EXPECT_EQ(columns_of(m.M.rows[8]), (std::vector<int>{1, 3, 5, 6, 8}));

  // Compound symmetry: rows 0 and 1 reach column 2 with equal values, which
  // the weights 1 and -1 cancel.
  std::unique_ptr<Residual> cs = residual({{"S0", 3, 1.0, {{"corv", 3, {0.4, 1.0}, {"R", "V"}, ""}}}});
  r_eval("ssp_W <- cbind(c(1, -1, 0))");
  Model z;
  z.W2 = design("ssp_W");
  z.ssp(*cs);
  ASSERT_EQ(columns_of(z.M.rows[3]), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NEAR(std::next(z.M.rows[3].begin(), 2)->val, 0.0, 1e-12);
}

// Without effect columns M is the lower triangle of R^-1; without
// observations it is p empty rows.
TEST_F(SspTest, NoEffectsOrNoObservations) {
  std::unique_ptr<Residual> r = residual(kTwo);
  r_eval("ssp_W <- matrix(0, 10, 0)");
  Model m;
  m.W2 = design("ssp_W");
  m.ssp(*r);
  expect_lower(expand(m.M, 10), grid_of(r_eval(r_inverse(kTwo))), "p = 0");

  Residual none;
  r_eval("ssp_W <- matrix(0, 0, 3)");
  Model e;
  e.W2 = design("ssp_W");
  e.ssp(none);
  EXPECT_EQ(e.M.nrow, 3);
  EXPECT_EQ(e.M.ncol, 3);
  ASSERT_EQ(e.M.rows.size(), 3u);
  for (const auto& row : e.M.rows) EXPECT_TRUE(row.empty());
}

// The groups W2map names add the lower triangle of their inverse variance
// matrices into the effect block (also into the empty row of the unobserved
// Unit level); the group it does not name adds nothing. The Schur complement
// of the result onto the observations matches the dense formula.
TEST_F(SspTest, InverseStructuresAndSchurComplement) {
  std::unique_ptr<Residual> r = residual(kTwo);
  std::unique_ptr<Formula> mixed = mixed_formula();
  Model m;
  m.W2 = design("ssp_W2");
  fill_maps(m);
  m.ssp(*r);
  EXPECT_TRUE(m.M.rows[20].empty());
  EXPECT_EQ(printed([&] { m.mergeGinv(*mixed); }), "");
  EXPECT_EQ(columns_of(m.M.rows[20]), std::vector<int>{20});

  const Grid want = mixed_model_matrix(r_inverse(kTwo), "ssp_W2", "ssp_Ginv");
  expect_lower(expand(m.M, 10), want, "M + Ginv");

  m.S = Dense<double>(10, 10);
  m.zkMumps();
  const Dense<double> S = dense_of(r_eval(
      "local({R <- ssp_Rinv; W <- ssp_W2;"
      " R - R %*% W %*% MASS::ginv(t(W) %*% R %*% W + ssp_Ginv) %*% t(W) %*% R})"));
  EXPECT_LT(max_diff(m.S, S), 1e-10);
}
