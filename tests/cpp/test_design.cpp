/*
 * Tests of design-matrix assembly through Formula::dsgnMatrix, xpr and xpr_values, and of
 * Model::zkW, which builds W1, W2, their column maps and duplicate codes. Frame binds a DATA table
 * to an R frame and makes FAC_INFO records as the formula reader would; add_term and add_group put
 * them into Formulas, with a separate hidden Formula holding the terms that xpr() operands refer
 * to. Each expected design is computed in R from model.matrix, ind and rowkron, expanded to a
 * dense grid and compared cell by cell with the engine's sparse output through dense_of. Errors
 * are compared as exact text, and record numbers in messages count from 1.
 */
#include "test_support.h"
#include "console.h"
#include "cooll.h"
#include "data.h"
#include "dsgnMatrix.h"
#include "embedded_r.h"
#include "formula_builder.h"
#include "members.h"
#include "model.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;
// Missing-value marker written into each Frame's table after init.
const double MV = -1e-37;

// R helpers for the expected designs, written without the engine's layout
// rules: indicator columns of level codes, and the row-wise direct product
// (the right operand varying fastest).
const char* kHelpers = R"(
  ind <- function(code, L) outer(code, seq_len(L), "==") * 1
  rowkron <- function(X, Y) {
    X <- as.matrix(X); Y <- as.matrix(Y)
    t(sapply(seq_len(nrow(X)), function(i) kronecker(X[i, ], Y[i, ])))
  }
)";

// The data table bound to an R frame built by `code` (which makes `d`).
class Frame {
public:
  // local() keeps `d` out of the global environment and adds the keep and rkeep attributes that
  // init requires.
  explicit Frame(const std::string& code) {
    df = r_eval("local({" + code + "\nattr(d, 'keep') <- 1L; attr(d, 'rkeep') <- 1L; d})");
    data.init(df);
    *data.mv_ind() = MV;
  }
  // No copies: data holds the address of this object's df, so a copy's table would still point at
  // the original's member.
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  SEXP df;
  DATA data;

  // Factor records as the formula reader fills them from this frame.
  FAC_INFO base(const std::string& col, const std::string& ctor, int levels) const {
    // col_in_data comes from colIndex, so a column name missing from the frame ends the call;
    // levels_in_data is set equal to levels_in_factor.
    FAC_INFO f;
    f.name = col;
    f.base_name = col;
    f.constructor = ctor;
    f.model = "id";
    f.levels_in_factor = levels;
    f.levels_in_data = levels;
    f.col_in_data = data.colIndex(col);
    f.inAval = data.inAvalue(col);
    return f;
  }
  FAC_INFO factor(const std::string& col, int levels) const { return base(col, "id", levels); }
  // A covariate is an id factor with one level.
  FAC_INFO cov(const std::string& col) const { return base(col, "id", 1); }
  // The at() level goes into levels_in_factor; at(A, 2) contributes one column, 1 where A equals
  // 2.
  FAC_INFO at(const std::string& col, int level) const { return base(col, "at", level); }
  FAC_INFO grp(const std::vector<std::string>& cols) const {
    // Named after its first column, one level per listed column, with all column names in argv.
    FAC_INFO f = base(cols[0], "grp", static_cast<int>(cols.size()));
    f.argv = cols;
    return f;
  }
};

FAC_INFO intercept() {
  FAC_INFO f;
  f.name = f.base_name = f.constructor = "(Intercept)";
  f.model = "id";
  f.levels_in_factor = 1;
  // No data column backs the intercept.
  f.col_in_data = -1;
  return f;
}

FAC_INFO xprf(const std::string& expr, int levels) {
  FAC_INFO f;
  f.name = f.base_name = expr;
  f.constructor = "xpr";
  f.model = "id";
  // levels is the number of columns the expression yields: 1 for covariate operands, the level
  // count for factor operands.
  f.levels_in_factor = f.levels_in_data = levels;
  f.col_in_data = -1;
  return f;
}

// Dense expansion of an assembled design; every entry must lie inside it.
Grid dense_of(const Cooll<double>& X) {
  // Entries at the same cell are summed; an entry outside the shape is reported and dropped so the
  // comparison still runs.
  Grid d(static_cast<size_t>(X.nrow), std::vector<double>(static_cast<size_t>(X.ncol), 0.0));
  for (const TRIPLET& e : X.entries) {
    EXPECT_TRUE(e.row >= 0 && e.row < X.nrow && e.col >= 0 && e.col < X.ncol)
        << "entry (" << e.row << ", " << e.col << ") outside " << X.nrow << " x " << X.ncol;
    if (e.row >= 0 && e.row < X.nrow && e.col >= 0 && e.col < X.ncol) d[e.row][e.col] += e.val;
  }
  return d;
}

Grid dense_of(const Scsc<double>& S) {
  Grid d(static_cast<size_t>(S.nrow), std::vector<double>(static_cast<size_t>(S.ncol), 0.0));
  // Column j's entries lie at positions colptr[j] up to colptr[j + 1].
  for (int j = 0; j < S.ncol; j++)
    for (int k = S.colptr[j]; k < S.colptr[j + 1]; k++) d[S.rowind[k]][j] += S.vals[k];
  return d;
}

Grid dense_of(const Scsr<double>& S) {
  Grid d(static_cast<size_t>(S.nrow), std::vector<double>(static_cast<size_t>(S.ncol), 0.0));
  // Row i's entries lie at positions rowptr[i] up to rowptr[i + 1].
  for (int i = 0; i < S.nrow; i++)
    for (int k = S.rowptr[i]; k < S.rowptr[i + 1]; k++) d[i][S.colind[k]] += S.vals[k];
  return d;
}

Grid grid_of(SEXP m) {
  const int nr = Rf_nrows(m), nc = Rf_ncols(m);
  Grid g(static_cast<size_t>(nr), std::vector<double>(static_cast<size_t>(nc)));
  // R matrices are column-major and must be double for REAL; cbind with logical columns such as A
  // == 2 yields double.
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) g[i][j] = REAL(m)[i + static_cast<size_t>(j) * nr];
  return g;
}

void expect_grid(const Grid& got, const Grid& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size()) << what << " row " << i;
    for (size_t j = 0; j < want[i].size(); j++)
      EXPECT_NEAR(got[i][j], want[i][j], 1e-12) << what << " (" << i << ", " << j << ")";
  }
}

// Entries come record by record, as the side-by-side merge expects.
void expect_row_order(const Cooll<double>& X) {
  // Rows must not decrease; entries within one record may come in any column order.
  int last = -1;
  for (const TRIPLET& e : X.entries) {
    EXPECT_GE(e.row, last);
    last = e.row;
  }
}

class DesignTest : public ::testing::Test {
protected:
  // The helpers are defined once in R for the whole suite.
  static void SetUpTestSuite() { r_eval(kHelpers); }
  void TearDown() override { r_release_all(); }
};

// Eight records: factors A (3 levels), B (2), C (3); covariate x with zeros;
// grp columns x1, x2 and y1 .. y3; covariates a, b for xpr().
const char* kData = R"(
  d <- data.frame(A = c(1L, 2L, 3L, 1L, 2L, 3L, 2L, 1L), B = c(1L, 1L, 2L, 2L, 1L, 2L, 1L, 2L),
                  C = c(3L, 1L, 3L, 2L, 2L, 1L, 3L, 1L),
                  x = c(0.5, 0, -1.5, 2, 3.25, 0, 1, -2),
                  x1 = c(0, 1, 2, 0, 1.5, -1, 0, 0.5), x2 = c(5, 0, 1, 2, 0, 3, 5, 1),
                  y1 = c(1, 2, 0, 1, 1, 0, 2, 3), y2 = c(0, 1, 1, 2, 0, 4, 1, 1), y3 = c(2, 2, 0, 0, 1, 1, 3, 0),
                  a = c(1, -2, 0, 3, 2.5, 1, -1, 0), b = c(2, 2, 0, -3, 1, 0.5, 4, 1),
                  ..resolve = 1:8)
)";
}  // namespace

TEST_F(DesignTest, FactorsCovariatesInteractionsAndInterceptMatchDenseDesigns) {
  Frame fr(kData);
  Formula F, hidden;
  add_term(F, "(Intercept)", {intercept()});
  add_term(F, "A", {fr.factor("A", 3)});
  add_group(F, {{"x", {fr.cov("x")}}, {"A:B", {fr.factor("A", 3), fr.factor("B", 2)}}});
  add_term(F, "at(A, 2)", {fr.at("A", 2)});
  add_term(F, "at(A, 2):B", {fr.at("A", 2), fr.factor("B", 2)});
  add_term(F, "grp(g)", {fr.grp({"x1", "x2"})});
  add_term(F, "grp(g):A", {fr.grp({"x1", "x2"}), fr.factor("A", 3)});
  add_term(F, "grp(g):B:grp(h)", {fr.grp({"x1", "x2"}), fr.factor("B", 2), fr.grp({"y1", "y2", "y3"})});
  add_term(F, "x:A", {fr.cov("x"), fr.factor("A", 3)});
  add_term(F, "B:at(A, 2):x", {fr.factor("B", 2), fr.at("A", 2), fr.cov("x")});

  std::vector<std::string> excl;
  // No group excluded.
  Cooll<double> X = F.dsgnMatrix(hidden, fr.data, excl);
  SEXP want = r_eval(std::string(kData) + R"(
    with(d, { g <- cbind(x1, x2)
      cbind(model.matrix(~ 1, d), model.matrix(~ factor(A) - 1), x, rowkron(ind(A, 3), ind(B, 2)),
            A == 2, (A == 2) * ind(B, 2), g, rowkron(g, ind(A, 3)),
            rowkron(rowkron(g, ind(B, 2)), cbind(y1, y2, y3)), x * ind(A, 3), ind(B, 2) * (A == 2) * x) }))");
  expect_grid(dense_of(X), grid_of(want), "design");
  EXPECT_EQ(X.nrow, 8);
  // 39 columns: 1 intercept, 3 for A, 1 for x, 6 for A:B, 1 for at, 2 for at:B, 2 for grp, 6 for
  // grp:A, 12 (2 * 2 * 3) for grp:B:grp, 3 for x:A and 2 for B:at:x.
  EXPECT_EQ(X.ncol, 1 + 3 + 1 + 6 + 1 + 2 + 2 + 6 + 12 + 3 + 2);
  expect_row_order(X);

  // The single covariate and the single grp() store their zeros; nothing
  // else does.
  SEXP stored = r_eval(std::string(kData) + "\nwith(d, as.numeric(sum(x == 0) + sum(cbind(x1, x2) == 0)))");
  int nz = 0;
  for (const auto& row : grid_of(want))
    for (double v : row) nz += v != 0.0;
  EXPECT_EQ(static_cast<int>(X.entries.size()), nz + static_cast<int>(REAL(stored)[0]));
  for (const TRIPLET& e : X.entries)
    if (e.val == 0.0) {
      // Column 4 is x; columns 14 and 15 are x1 and x2 of grp(g).
      EXPECT_TRUE(e.col == 4 || e.col == 14 || e.col == 15) << "zero at column " << e.col;
    }

  // First column of every group; the two-term group starts at its first term.
  const std::vector<int> firsts = {0, 1, 4, 11, 12, 14, 16, 22, 34, 37};
  // Running sums of the widths: x and A:B share a group, so after A (columns 1 to 3) that group
  // starts at 4 and at() at 11.
  for (size_t g = 0; g < firsts.size(); g++) EXPECT_EQ(F.colWs(static_cast<int>(g)), firsts[g]) << g;

  // The grp():A record with A = 2, x1 = 0, x2 = 5 has one entry, (r, c0 + 4, 5).
  int n7 = 0;
  // grp(g):A varies A fastest: x1 takes columns 16 to 18 and x2 19 to 21, so A = 2 with x2 lands
  // in 20; the x1 = 0 product stores nothing.
  for (const TRIPLET& e : X.entries)
    if (e.row == 6 && e.col >= 16 && e.col < 22) {
      n7++;
      EXPECT_EQ(e.col, 16 + 4);
      EXPECT_EQ(e.val, 5.0);
    }
  EXPECT_EQ(n7, 1);
}

TEST_F(DesignTest, ExcludedGroupsTakeNoColumnsAndEmptyDataGivesAnEmptyDesign) {
  Frame fr(kData);
  Formula F, hidden;
  add_term(F, "A", {fr.factor("A", 3)});
  add_term(F, "B", {fr.factor("B", 2)});
  add_term(F, "x", {fr.cov("x")});
  // An excluded group takes no columns, so x moves from 4 to 3; a name matching no group is
  // ignored.
  std::vector<std::string> excl = {"B", "not a group"};
  Cooll<double> X = F.dsgnMatrix(hidden, fr.data, excl);
  SEXP want = r_eval(std::string(kData) + "\nwith(d, cbind(ind(A, 3), x))");
  expect_grid(dense_of(X), grid_of(want), "without B");
  EXPECT_EQ(F.colWs(0), 0);
  EXPECT_EQ(F.colWs(2), 3);

  Frame empty("d <- data.frame(A = integer(0), x = numeric(0), ..resolve = integer(0))");
  Formula E;
  add_term(E, "A", {empty.factor("A", 3)});
  // A column start set beforehand, to show that an empty design leaves it as it was.
  E.set_colW(0, 77);
  std::vector<std::string> none;
  Cooll<double> Z = E.dsgnMatrix(hidden, empty.data, none);
  EXPECT_EQ(Z.nrow, 0);
  EXPECT_EQ(Z.ncol, 0);
  EXPECT_TRUE(Z.entries.empty());
  EXPECT_EQ(E.colWs(0), 77);
}

TEST_F(DesignTest, XprTermsMatchTheirArithmetic) {
  Frame fr(kData);
  Formula F, hidden;
  // The hidden formula holds the terms that xpr() operands are looked up in by name.
  add_term(hidden, "a", {fr.cov("a")});
  add_term(hidden, "b", {fr.cov("b")});
  add_term(hidden, "A", {fr.factor("A", 3)});
  add_term(hidden, "C", {fr.factor("C", 3)});
  add_term(F, "xpr(a+b)", {xprf("a+b", 1)});
  add_term(F, "xpr(2*a)", {xprf("2*a", 1)});
  add_term(F, "xpr(u)", {xprf("(a - b)*a + 1.5", 1)});
  // A factor operand stands for its indicator columns: A-C gives ind(A) - ind(C), three columns,
  // and a constant is added to every column.
  add_term(F, "xpr(A-C)", {xprf("A-C", 3)});
  add_term(F, "xpr(A+C+1)", {xprf("A+C+1", 3)});
  add_term(F, "xpr(a+b):B", {xprf("a+b", 1), fr.factor("B", 2)});
  add_term(F, "B:xpr(A-C)", {fr.factor("B", 2), xprf("A-C", 3)});
  add_term(F, "xpr(A-C):grp(x)", {xprf("A-C", 3), fr.grp({"x1", "x2"})});
  std::vector<std::string> excl;
  Cooll<double> X = F.dsgnMatrix(hidden, fr.data, excl);
  SEXP want = r_eval(std::string(kData) + R"(
    with(d, { D <- ind(A, 3) - ind(C, 3)
      cbind(a + b, 2 * a, (a - b) * a + 1.5, D, ind(A, 3) + ind(C, 3) + 1, (a + b) * ind(B, 2),
            rowkron(ind(B, 2), D), rowkron(D, cbind(x1, x2))) }))");
  const Grid w = grid_of(want);
  expect_grid(dense_of(X), w, "xpr design");
  expect_row_order(X);
  // Only non-zero values are stored.
  int nz = 0;
  for (const auto& row : w)
    for (double v : row) nz += v != 0.0;
  EXPECT_EQ(static_cast<int>(X.entries.size()), nz);
}

TEST_F(DesignTest, XprDivisionConstantsAndTheScratchVector) {
  // b holds +0 and -0: a zero divisor of either sign counts as +0.
  Frame fr("d <- data.frame(a = c(2, -1, 0, 6), b = c(-0, 0, 0, 3), ..resolve = 1:4)");
  Formula F, hidden;
  add_term(hidden, "a", {fr.cov("a")});
  add_term(hidden, "b", {fr.cov("b")});
  const double inf = std::numeric_limits<double>::infinity();
  // Row by row: 2 / -0 gives inf and -1 / 0 gives -inf, so the zero's sign is ignored; 0 / 0 is
  // NaN and 6 / 3 is 2.
  const std::vector<double> quot = {inf, -inf, std::nan(""), 2.0};
  const FAC_INFO div = xprf("a/b", 1), constant = xprf("inf", 1);
  for (int r = 0; r < 4; r++) {
    const std::vector<double> rec = fr.data.record(r);
    // xpr_values returns the term's values for record r, one per column, without the finiteness
    // check of the design.
    const std::vector<double> q = xpr_values(hidden, div, rec, r);
    ASSERT_EQ(q.size(), 1u);
    if (std::isnan(quot[r]))
      EXPECT_TRUE(std::isnan(q[0]));
    else
      EXPECT_EQ(q[0], quot[r]) << r;
    EXPECT_EQ(xpr_values(hidden, constant, rec, r), std::vector<double>{inf});
  }
  // None of these is a design entry: the design stops at the first record
  // that would hold one, naming the term.
  add_term(F, "xpr(a/b)", {xprf("a/b", 1)});
  std::vector<std::string> excl;
  // The first record, 2 / -0 = inf, already stops the design.
  EXPECT_EQ(error_of([&] { F.dsgnMatrix(hidden, fr.data, excl); }),
            "Term xpr(a/b): design entry inf in record 1 is not a finite number\n");
  Frame last("d <- data.frame(a = c(2, 6, 1), b = c(1, 3, 0), ..resolve = 1:3)");
  // Here the first two records divide cleanly and record 3 divides by zero.
  EXPECT_EQ(error_of([&] { F.dsgnMatrix(hidden, last.data, excl); }),
            "Term xpr(a/b): design entry inf in record 3 is not a finite number\n");
  Formula C;
  add_term(C, "xpr(inf)", {xprf("inf", 1)});
  EXPECT_EQ(error_of([&] { C.dsgnMatrix(hidden, fr.data, excl); }),
            "Term xpr(inf): design entry inf in record 1 is not a finite number\n");

  // xpr() itself appends to the caller's vector, values past 100 included.
  Frame wide("d <- data.frame(A = c(120L, 3L), ..resolve = 1:2)");
  Formula H;
  // 150 levels, so codes past 100 are in range.
  add_term(H, "A", {wide.factor("A", 150)});
  FAC_INFO f = xprf("A+A", 150);
  std::vector<TRIPLET> out = {{9, 9, 9.0}};
  std::vector<double> rec = wide.data.record(0);
  // After the record come the record index 0 and the first column 10; the return is the count
  // appended, and the entry already in out stays first.
  EXPECT_EQ(xpr(H, f, rec, 0, 10, out), 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].row, 0);
  // A = 120 selects indicator column 119, and A+A puts 1 + 1 = 2 there.
  EXPECT_EQ(out[1].col, 10 + 119);
  EXPECT_EQ(out[1].val, 2.0);
}

// Missing codes in places where the layout defines what happens.
TEST_F(DesignTest, MissingValuesWhereTheLayoutSaysWhatTheyMean) {
  Frame fr(R"(d <- data.frame(A = c(2L, NA, 1L, 2L), B = c(2L, NA, NA, 1L), x = c(NA, 1, 0, 2),
                              x1 = c(1, 0, 0, 2), x2 = c(0, 0, 0, 1), a = c(1, NA, 2, 3), ..resolve = 1:4))");
  Formula F, hidden;
  add_term(hidden, "a", {fr.cov("a")});
  add_term(F, "at(A, 2)", {fr.at("A", 2)});
  add_term(F, "at(A, 2):B", {fr.at("A", 2), fr.factor("B", 2)});
  add_term(F, "grp(g):B", {fr.grp({"x1", "x2"}), fr.factor("B", 2)});
  std::vector<std::string> excl;
  Cooll<double> X = F.dsgnMatrix(hidden, fr.data, excl);
  // A missing at() code matches no level; a missing code that no entry uses
  // (its record outside the at() level, or every product zero) is not read.
  const Grid want = {{1, 0, 1, 0, 1, 0, 0},
                     {0, 0, 0, 0, 0, 0, 0},
                     {0, 0, 0, 0, 0, 0, 0},
                     {1, 1, 0, 2, 0, 1, 0}};
  // Record 1: A = 2 and B = 2 give at, at:B column 2 and x1 * B2 = 1 in column 4. Record 2: A
  // missing places nothing, and B missing is never read since x1 and x2 are 0. Record 3: A = 1
  // misses the level. Record 4: at, at:B column 1, x1 * B1 = 2 in column 3 and x2 * B1 = 1 in
  // column 5.
  const Grid got = dense_of(X);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size());
    for (size_t j = 0; j < want[i].size(); j++) EXPECT_EQ(got[i][j], want[i][j]) << i << ", " << j;
  }
}

// A value that would enter the design as it stands cannot be missing: the
// marker would be read as a number (an xpr() operand would drop out).
TEST_F(DesignTest, MissingValuesThatWouldEnterTheDesignEndTheCall) {
  Frame fr(R"(d <- data.frame(B = c(1L, 2L, 1L), x = c(1, NA, 2), z = c(1, 1, NA), x1 = c(1, 2, 3),
                              x2 = c(4, NA, 6), a = c(1, 2, NA), ..resolve = 1:3))");
  Formula hidden;
  add_term(hidden, "a", {fr.cov("a")});
  struct Case {
    std::vector<FAC_INFO> factors;
    std::string msg;
  };
  // A covariate record relabelled with the lin constructor, to check that it too refuses a missing
  // value.
  FAC_INFO lin = fr.cov("z");
  lin.constructor = "lin";
  // The grp() message names the factor by its first column and the data column holding the gap; an
  // interaction reports the factor whose value is missing, here x beside B.
  const std::vector<Case> cases = {
      {{fr.cov("x")}, "Factor x: missing value in record 2\n"},
      {{lin}, "Factor z: missing value in record 3\n"},
      {{fr.grp({"x1", "x2"})}, "Factor x1: missing value in data column x2 in record 2\n"},
      {{xprf("a*2", 1)}, "Factor a in xpr(a*2): missing value in record 3\n"},
      {{fr.factor("B", 2), fr.cov("x")}, "Factor x: missing value in record 2\n"},
      {{fr.grp({"x1", "x2"}), fr.factor("B", 2)}, "Factor x1: missing value in data column x2 in record 2\n"},
  };
  for (const Case& c : cases) {
    Formula F;
    add_term(F, "t", c.factors);
    std::vector<std::string> excl;
    EXPECT_EQ(error_of([&] { F.dsgnMatrix(hidden, fr.data, excl); }), c.msg) << c.msg;
  }
}

TEST_F(DesignTest, LevelCodesThatNameNoColumnEndTheCall) {
  // One column per kind of bad code, each first bad in the record named.
  const char* data = R"(d <- data.frame(M = c(1L, 2L, NA, 1L), Z = c(1L, 0L, 1L, 1L), H = c(1L, 2L, 3L, 4L),
                                           R = c(1, 2, 2.5, 3), N = c(1, NaN, 1, 1), B = c(1L, 2L, 2L, 1L),
                                           x1 = c(1, 1, 1, 1), x2 = c(0, 0, 0, 0), ..resolve = 1:4))";
  Frame fr(data);
  struct Case {
    std::string what;
    std::vector<FAC_INFO> factors;
    std::string msg;
  };
  // N's NaN is printed as nan; a factor with 0 levels accepts no code, so its first record fails.
  const std::vector<Case> cases = {
      {"missing", {fr.factor("M", 3)}, "Factor M: missing level code in record 3\n"},
      {"zero", {fr.factor("Z", 3)}, "Factor Z: level code 0 in record 2 is not a whole number in 1..3\n"},
      {"too large", {fr.factor("H", 3)}, "Factor H: level code 4 in record 4 is not a whole number in 1..3\n"},
      {"fraction", {fr.factor("R", 3)}, "Factor R: level code 2.5 in record 3 is not a whole number in 1..3\n"},
      {"NaN", {fr.factor("N", 3)}, "Factor N: level code nan in record 2 is not a whole number in 1..3\n"},
      {"interaction", {fr.factor("B", 2), fr.factor("H", 3)},
       "Factor H: level code 4 in record 4 is not a whole number in 1..3\n"},
      {"grp interaction", {fr.grp({"x1", "x2"}), fr.factor("M", 3)}, "Factor M: missing level code in record 3\n"},
      {"at interaction", {fr.at("B", 2), fr.factor("Z", 3)},
       "Factor Z: level code 0 in record 2 is not a whole number in 1..3\n"},
      {"no levels", {fr.factor("B", 0)}, "Factor B: level code 1 in record 1 is not a whole number in 1..0\n"},
  };
  Formula hidden;
  for (const Case& c : cases) {
    Formula F;
    add_term(F, c.what, c.factors);
    std::vector<std::string> excl;
    EXPECT_EQ(error_of([&] { F.dsgnMatrix(hidden, fr.data, excl); }), c.msg) << c.what;
  }

  // Records where the bad code places nothing are not refused: an at() that
  // does not match, a zero product.
  Formula G;
  // at(B, 1) matches records 1 and 4, where M is 1, so M's missing code in record 3 is never read.
  add_term(G, "at:M", {fr.at("B", 1), fr.factor("M", 3)});
  // Z's 0 sits in record 2, whose B is 2, so it places nothing.
  add_term(G, "at:Z", {fr.factor("Z", 3), fr.at("B", 1)});
  // x2 is all 0, so H's 4 in record 4 is never used.
  add_term(G, "g:H", {fr.grp({"x2"}), fr.factor("H", 3)});
  std::vector<std::string> excl;
  Cooll<double> X;
  EXPECT_EQ(error_of([&] { X = G.dsgnMatrix(hidden, fr.data, excl); }), "");
  // at:M and at:Z take 3 columns each, both 1 in their first column for records 1 and 4; g:H takes
  // 3 columns that stay empty.
  const Grid want = {{1, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0},
                     {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0, 0, 0, 0}};
  expect_grid(dense_of(X), want, "codes that place nothing");
}

TEST_F(DesignTest, Messages) {
  Frame fr(R"(d <- data.frame(A = c(1L, 3L), C = c(2L, NA), a = c(1, 2), ..resolve = 1:2))");
  Formula hidden;
  add_term(hidden, "a", {fr.cov("a")});
  add_term(hidden, "A", {fr.factor("A", 3)});
  add_term(hidden, "C", {fr.factor("C", 3)});
  add_term(hidden, "A:C", {fr.factor("A", 3), fr.factor("C", 3)});
  struct Case {
    std::string what;
    std::vector<FAC_INFO> factors;
    std::string msg;
  };
  // Two levels but one column in argv, so the counts disagree.
  FAC_INFO grp_short = fr.grp({"a"});
  grp_short.levels_in_factor = 2;
  // A:C is a hidden term of two factors, so it cannot be an operand; A-C with 2 levels fails on
  // record 2, where A is 3, before C's missing code in the same record is reached.
  const std::vector<Case> cases = {
      {"operand of two factors", {xprf("A:C+a", 1)}, "operands in xpr() must be simple terms\n"},
      {"operand no term", {xprf("a*z", 1)}, "z not found in terms.\n"},
      {"does not parse", {xprf("a+", 1)}, "xpr() expression 'a+' does not parse\n"},
      {"empty expression", {xprf("", 1)}, "xpr() expression '' does not parse\n"},
      {"indicator operand missing", {xprf("A-C", 3)}, "Factor C in xpr(A-C): missing level code in record 2\n"},
      {"indicator operand out of range", {xprf("A-C", 2)},
       "Factor A in xpr(A-C): level code 3 in record 2 is not a whole number in 1..2\n"},
      {"grp levels and arguments", {grp_short}, "grp() factor a has 2 levels but 1 arguments\n"},
      {"grp levels and arguments in an interaction", {grp_short, fr.factor("A", 3)},
       "grp() factor a has 2 levels but 1 arguments\n"},
      {"xpr in an interaction", {fr.factor("A", 3), xprf("a-", 1)}, "xpr() expression 'a-' does not parse\n"},
  };
  for (const Case& c : cases) {
    Formula F;
    add_term(F, c.what, c.factors);
    std::vector<std::string> excl;
    EXPECT_EQ(error_of([&] { F.dsgnMatrix(hidden, fr.data, excl); }), c.msg) << c.what;
  }

  // Every record is read whole, so a column of text fails whatever the terms.
  Frame text(R"(d <- data.frame(a = c(1, 2), s = c("u", "v"), ..resolve = 1:2))");
  Formula F;
  add_term(F, "a", {text.cov("a")});
  std::vector<std::string> excl;
  EXPECT_EQ(error_of([&] { F.dsgnMatrix(hidden, text.data, excl); }),
            "Data column 2 (s) is neither INT nor REAL; coerce to factor?\n");
}

// ---- W1 and W2 ----

namespace {
// Four units: W1 from A (3 levels) and B (2); W2 from the intercept, A (a
// permuted structure, left out), x, then B (left out) and C (2 levels).
const char* kModelData = R"(
  d <- data.frame(A = c(1L, 2L, 1L, 3L), B = c(2L, 1L, 1L, 2L), x = c(0.5, 1, 2, 3), C = c(1L, 1L, 2L, 2L),
                  ..resolve = 1:4)
)";

// The five formulas zkW takes, in the order the wrapper passes them.
struct Formulas {
  Formula fixed, mixed, permuteL, permuteR, hidden;
};

// permuteL gets A and permuteR B when with_R; fixed gets the intercept, A and x; mixed gets B and
// C when with_mixed.
void build(Frame& fr, Formulas& f, bool with_R, bool with_mixed) {
  add_term(f.permuteL, "A", {fr.factor("A", 3)});
  if (with_R) add_term(f.permuteR, "B", {fr.factor("B", 2)});
  add_term(f.fixed, "(Intercept)", {intercept()});
  add_term(f.fixed, "A", {fr.factor("A", 3)});
  add_term(f.fixed, "x", {fr.cov("x")});
  if (with_mixed) {
    add_term(f.mixed, "B", {fr.factor("B", 2)});
    add_term(f.mixed, "C", {fr.factor("C", 2)});
  }
}

// debug is passed on; nonzero values print the diagnostics checked in ZkWDebugPrintOut.
void zkW(Model& m, Formulas& f, Frame& fr, int debug) {
  m.zkW(f.fixed, f.mixed, f.permuteL, f.permuteR, f.hidden, fr.data, debug);
}

// Duplicate codes by direct comparison of dense rows: the 1-based first row
// equal to row i, when some other row equals it.
std::vector<int> naive_dups(const Grid& rows) {
  std::vector<int> codes(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); i++) {
    int twins = 0, first = -1;
    for (size_t j = 0; j < rows.size(); j++)
      if (rows[j] == rows[i]) {
        twins++;
        if (first < 0) first = static_cast<int>(j);
      }
    if (twins > 1) codes[i] = first + 1;
  }
  return codes;
}
}  // namespace

// W1 is permuteL then permuteR; W2 takes the fixed and mixed terms not already in W1, so A leaves
// fixed, and B leaves mixed only when permuteR holds it.
TEST_F(DesignTest, ZkWColumnOrderMapsAndEquationCount) {
  struct Case {
    bool with_R, with_mixed;
    std::string w1, w2;
    std::map<std::string, int> wmap, w2map;
  };
  const std::vector<Case> cases = {
      {true, true, "cbind(ind(A, 3), ind(B, 2))", "cbind(1, x, ind(C, 2))", {{"A", 0}, {"B", 3}},
       {{"(Intercept)", 0}, {"x", 1}, {"C", 2}}},
      {false, true, "ind(A, 3)", "cbind(1, x, ind(B, 2), ind(C, 2))", {{"A", 0}},
       {{"(Intercept)", 0}, {"x", 1}, {"B", 2}, {"C", 4}}},
      {true, false, "cbind(ind(A, 3), ind(B, 2))", "cbind(1, x)", {{"A", 0}, {"B", 3}},
       {{"(Intercept)", 0}, {"x", 1}}},
  };
  for (const Case& c : cases) {
    Frame fr(kModelData);
    Formulas f;
    build(fr, f, c.with_R, c.with_mixed);
    Model m;
    zkW(m, f, fr, 0);
    const std::string what = c.w1 + " / " + c.w2;
    expect_grid(dense_of(m.W1), grid_of(r_eval(std::string(kModelData) + "\nwith(d, " + c.w1 + ")")), what);
    expect_grid(dense_of(m.W2), grid_of(r_eval(std::string(kModelData) + "\nwith(d, " + c.w2 + ")")), what);
    // The row-wise copy of W1 must describe the same matrix.
    expect_grid(dense_of(m.W1rows), dense_of(m.W1), what + " by rows");
    EXPECT_EQ(m.Wmap, c.wmap) << what;
    EXPECT_EQ(m.W2map, c.w2map) << what;
    // Without "inAval" the criterion covers the permuteL columns only.
    EXPECT_EQ(m.W1.neqA, 3) << what;
    EXPECT_EQ(m.W2.neqA, 0) << what;
    // The row index is rebuilt: every stored entry once.
    EXPECT_EQ(m.W1.rowmap.size(), m.W1.rowind.size());
    EXPECT_EQ(m.W2.rowmap.size(), m.W2.rowind.size());
  }
}

TEST_F(DesignTest, ZkWEquationCountFromInAval) {
  // Pairs of inAval and neqA: a positive value sets neqA, while 0 and -1 fall back to A's 3
  // permuteL columns.
  const std::vector<std::pair<int, int>> cases = {{0, 3}, {2, 2}, {5, 5}, {-1, 3}};
  for (const auto& c : cases) {
    Frame fr(std::string(kModelData) + "\nattr(d$A, 'inAval') <- " + std::to_string(c.first) + "L");
    Formulas f;
    build(fr, f, true, true);
    Model m;
    zkW(m, f, fr, 0);
    EXPECT_EQ(m.W1.neqA, c.second) << c.first;
  }
  Frame fr(std::string(kModelData) + "\nattr(d$A, 'inAval') <- 6L");
  Formulas f;
  build(fr, f, true, true);
  Model m;
  // W1 has 5 columns, 3 for A and 2 for B, so 6 is too many.
  EXPECT_EQ(error_of([&] { zkW(m, f, fr, 0); }), "inAval 6 of A exceeds the 5 columns of W1\n");
}

TEST_F(DesignTest, ZkWDuplicateCodesCompareWholeW1Rows) {
  // Units 1, 3 and 6 agree in A and C (permuteL); 1 and 6 also in B
  // (permuteR), 3 not. 2 and 5 agree in all three; 4 has no twin at all.
  const char* code = R"(d <- data.frame(A = c(1L, 2L, 1L, 3L, 2L, 1L), C = c(2L, 1L, 2L, 2L, 1L, 2L),
                                           B = c(1L, 2L, 2L, 1L, 2L, 1L), x = 1:6 / 2, ..resolve = 1:6))";
  Frame fr(code);
  Formulas f;
  add_term(f.permuteL, "A", {fr.factor("A", 3)});
  add_term(f.permuteL, "C", {fr.factor("C", 2)});
  add_term(f.permuteR, "B", {fr.factor("B", 2)});
  add_term(f.fixed, "x", {fr.cov("x")});
  Model m;
  // Filled with other values first, so the test sees zkW replace the whole vector.
  m.dup_code = {7, 7};
  zkW(m, f, fr, 0);
  // Groups of identical whole rows; a row alone in its group keeps code 0
  // only when its permuteL part has no twin either.
  const Grid whole = grid_of(r_eval(std::string(code) + "\nwith(d, cbind(ind(A, 3), ind(C, 2), ind(B, 2)))"));
  const Grid left = grid_of(r_eval(std::string(code) + "\nwith(d, cbind(ind(A, 3), ind(C, 2)))"));
  // Whole rows (A, C, B): units 1 and 6 match, as do 2 and 5; unit 3 matches nobody whole but its
  // permuteL part matches unit 1, so it gets its own number 3; unit 4 stays 0.
  std::vector<int> want = naive_dups(whole);
  const std::vector<int> left_codes = naive_dups(left);
  for (size_t i = 0; i < want.size(); i++)
    if (want[i] == 0 && left_codes[i] != 0) want[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(m.dup_code, want);
  EXPECT_EQ(m.dup_code, (std::vector<int>{1, 2, 3, 0, 2, 1}));
  EXPECT_EQ(m.Wmap, (std::map<std::string, int>{{"A", 0}, {"C", 3}, {"B", 5}}));

  // Without permuteR the codes are those of the permuteL rows.
  Frame fr2(code);
  Formulas g;
  add_term(g.permuteL, "A", {fr2.factor("A", 3)});
  add_term(g.permuteL, "C", {fr2.factor("C", 2)});
  add_term(g.fixed, "x", {fr2.cov("x")});
  Model m2;
  zkW(m2, g, fr2, 0);
  // These are {1, 2, 1, 0, 2, 1}: units 1, 3 and 6 share A and C.
  EXPECT_EQ(m2.dup_code, left_codes);
}

TEST_F(DesignTest, ZkWDebugPrintOut) {
  Frame fr(kModelData);
  Formulas f;
  build(fr, f, true, true);
  Model m;
  // A is 1, 2, 1, 3 and B is 2, 1, 1, 2, so each W1 row has one A and one B column and a NOTE,
  // such as columns 0 and 4 for row 1. No whole rows match, but units 1 and 3 share A, so each is
  // coded with its own 1-based number; i is 0-based, and the W2 map is listed in name order.
  EXPECT_EQ(printed([&] { zkW(m, f, fr, 1); }),
            "W1 is 4 X 5; W2 is 4 X 4\n"
            "W map:\nA 0\nB 3\n"
            "W2 map:\n(Intercept) 0\nC 2\nx 1\n"
            "NOTE: More than one active column in W1 for row 1\n 0 4\n"
            "NOTE: More than one active column in W1 for row 2\n 1 3\n"
            "NOTE: More than one active column in W1 for row 3\n 0 3\n"
            "NOTE: More than one active column in W1 for row 4\n 2 4\n"
            "i 0 dup 1\ni 1 dup 0\ni 2 dup 3\ni 3 dup 0\n");

  // One entry per W1 row: no NOTE lines; debug 0: nothing at all.
  Frame fr2(kModelData);
  Formulas g;
  build(fr2, g, false, false);
  Model m2;
  // Without permuteR the codes are those of A alone: units 1 and 3 both get 1.
  EXPECT_EQ(printed([&] { zkW(m2, g, fr2, 3); }),
            "W1 is 4 X 3; W2 is 4 X 2\n"
            "W map:\nA 0\n"
            "W2 map:\n(Intercept) 0\nx 1\n"
            "i 0 dup 1\ni 1 dup 0\ni 2 dup 1\ni 3 dup 0\n");
  Frame fr3(kModelData);
  Formulas h;
  build(fr3, h, true, true);
  Model m3;
  EXPECT_EQ(printed([&] { zkW(m3, h, fr3, 0); }), "");
}

TEST_F(DesignTest, ZkWMapsKeepTheFirstOfTwoNames) {
  Frame fr(kModelData);
  Formulas f;
  add_term(f.permuteL, "A", {fr.factor("A", 3)});
  add_term(f.permuteR, "A", {fr.factor("A", 3)});
  add_term(f.fixed, "x", {fr.cov("x")});
  add_term(f.mixed, "C", {fr.factor("C", 2)});
  add_term(f.mixed, "C", {fr.factor("C", 2)});
  Model m;
  zkW(m, f, fr, 0);
  // A appears in permuteL and in permuteR; its map entry keeps the first start, 0, while both
  // copies still take columns, 3 + 3 = 6.
  EXPECT_EQ(m.Wmap, (std::map<std::string, int>{{"A", 0}}));
  // C twice in mixed: the map keeps column 1, and W2 holds x plus two copies of C, 1 + 2 + 2 = 5.
  EXPECT_EQ(m.W2map, (std::map<std::string, int>{{"x", 0}, {"C", 1}}));
  EXPECT_EQ(m.W1.ncol, 6);
  EXPECT_EQ(m.W2.ncol, 5);
}
