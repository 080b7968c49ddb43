/*
 * Checks the structured matrix classes Toeplitz, Uniform, Identity and Diagonal by comparing their
 * sparse rows, and the closed-form inverse rows of Toeplitz and Uniform, with matrices and solve()
 * evaluated in embedded R. Helpers build an R matrix and its inverse in one evaluation, read both
 * column-major into row grids, and check that every sparse row is well formed before spreading it
 * to dense values for a near comparison. Further tests fix exact values for small orders, the
 * handling of zeros, NaN and short band lists, in-place inverse rows, printed text, base-class
 * fallbacks through Mtx pointers and the error text for out-of-range rows. R objects are released
 * with r_release_all after each batch.
 */
#include "test_support.h"
#include "structured.h"

#include "console.h"
#include "embedded_r.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;

// An n x n R matrix, read column-major.
Grid grid_of(SEXP m, int n) {
  // R stores matrices column-major, so element (i, j) sits at i + j * n; the length check catches
  // a matrix of the wrong order.
  EXPECT_EQ(Rf_length(m), n * n);
  Grid g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) g[i][j] = REAL(m)[i + j * n];
  return g;
}

// A dense matrix built by R code that defines m, and R's own inverse of it.
struct DenseCase {
  Grid mat, inv;
};

DenseCase dense_in_r(const std::string& build, int n) {
  // local keeps the build's variables out of R's global environment, and one evaluation returns
  // both m and R's solve(m).
  SEXP both = r_eval("local({" + build + "; list(m, solve(m))})");
  return {grid_of(VECTOR_ELT(both, 0), n), grid_of(VECTOR_ELT(both, 1), n)};
}

std::string num(double x) {
  char buf[64];
  // Seventeen significant digits let R parse back the same double, so both sides use the same rho.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The AR(1) correlation matrix rho^|i-j| and compound symmetry, both in R.
DenseCase ar1_in_r(int n, double rho) {
  // For n = 3 and rho = 0.5 the rows are 1 0.5 0.25 / 0.5 1 0.5 / 0.25 0.5 1.
  return dense_in_r("n <- " + std::to_string(n) + "; r <- " + num(rho) + "; m <- r^abs(outer(1:n, 1:n, '-'))", n);
}

DenseCase cs_in_r(int n, double rho) {
  // Every off-diagonal element is rho and the diagonal is 1.
  return dense_in_r("n <- " + std::to_string(n) + "; m <- matrix(" + num(rho) + ", n, n); diag(m) <- 1", n);
}

// Checks that v is a well-formed row of length n (indices ascending and in
// range, parallel values) and spreads it into n values.
std::vector<double> spread(const Vsp<double>& v, int n) {
  EXPECT_EQ(v.len, n);
  EXPECT_EQ(v.idx.size(), v.val.size());
  std::vector<double> d(n, 0.0);
  for (size_t k = 0; k < v.idx.size(); k++) {
    EXPECT_GE(v.idx[k], 0);
    EXPECT_LT(v.idx[k], n);
    if (k > 0) {
      EXPECT_LT(v.idx[k - 1], v.idx[k]) << "indices must ascend";
    }
    // The bounds guard keeps a bad index, already reported above, from writing outside d.
    if (v.idx[k] >= 0 && v.idx[k] < n) d[v.idx[k]] = v.val[k];
  }
  // Rows returned by these classes carry no position map.
  EXPECT_TRUE(v.pos.empty());
  return d;
}

void expect_row_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t j = 0; j < got.size(); j++)
    EXPECT_NEAR(got[j], want[j], 1e-12 * std::max(1.0, std::fabs(want[j]))) << what << " column " << j;
}

std::vector<int> indices(const Vsp<double>& v) { return v.idx; }

Toeplitz<double> ar1(int n, double phi) {
  Toeplitz<double> t;
  t.nrow = n;
  // bands[k] is the element k places off the diagonal; bands[0] is set to 1 directly and the later
  // bands are phi^k.
  for (int k = 0; k < n; k++) t.bands.push_back(k == 0 ? 1.0 : std::pow(phi, k));
  return t;
}

Uniform<double> cs(int n, double rho) {
  Uniform<double> u;
  u.nrow = n;
  u.rho = rho;
  return u;
}

std::string label(int n, double rho, int i) {
  return "order " + std::to_string(n) + " rho " + num(rho) + " row " + std::to_string(i);
}
}  // namespace

// AR(1): rows of the matrix and of its closed-form inverse against R's dense
// matrix and solve(); the inverse rows hold exactly the tridiagonal band.
TEST(Toeplitz, Ar1RowsMatchDenseMatrixAndInverse) {
  for (int n : {1, 2, 3, 5, 8}) {
    for (double rho : {0.0, 0.5, -0.9}) {
      DenseCase d = ar1_in_r(n, rho);
      Toeplitz<double> t = ar1(n, rho);
      for (int i = 0; i < n; i++) {
        const std::string what = label(n, rho, i);
        Vsp<double> row = t.sparseRow(i);
        expect_row_near(spread(row, n), d.mat[i], what);
        std::vector<int> nonzero;
        for (int j = 0; j < n; j++)
          if (d.mat[i][j] != 0) nonzero.push_back(j);
        // At rho = 0 only the diagonal is nonzero, so the row must hold the single index i.
        EXPECT_EQ(indices(row), nonzero) << what << ": exact zeros are left out";

        Vsp<double> inv = t.sparseInvRow(i);
        expect_row_near(spread(inv, n), d.inv[i], what);
        std::vector<int> band;
        // The expected inverse indices are i - 1 .. i + 1 clipped to the matrix whatever rho is,
        // so at rho = 0 the band entries are kept even as zeros.
        for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); j++) band.push_back(j);
        EXPECT_EQ(indices(inv), band) << what;
        expect_row_near(t.denseInvRow(i), d.inv[i], what);
      }
      // Releases the R objects kept for this order and rho before the next pair.
      r_release_all();
    }
  }
}

TEST(Toeplitz, InverseRowsOfSmallOrdersHaveTheClosedFormValues) {
  // e = 1 - phi^2 = 0.75 is the common denominator of the AR(1) inverse: end rows have 1/e on the
  // diagonal, interior rows (1 + phi^2)/e, and neighbours -phi/e.
  const double phi = 0.5, e = 1 - phi * phi;
  Toeplitz<double> t2 = ar1(2, phi);
  Vsp<double> r0 = t2.sparseInvRow(0), r1 = t2.sparseInvRow(1);
  EXPECT_EQ(r0.idx, (std::vector<int>{0, 1}));
  EXPECT_EQ(r0.val, (std::vector<double>{1 / e, -phi / e}));
  EXPECT_EQ(r1.idx, (std::vector<int>{0, 1}));
  EXPECT_EQ(r1.val, (std::vector<double>{-phi / e, 1 / e}));

  Toeplitz<double> t5 = ar1(5, phi);
  Vsp<double> mid = t5.sparseInvRow(2);
  EXPECT_EQ(mid.idx, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(mid.val, (std::vector<double>{-phi / e, (1 + phi * phi) / e, -phi / e}));

  // Only bands[1] is read: the later bands need not be powers of it.
  Toeplitz<double> odd;
  odd.nrow = 4;
  odd.bands = {1.0, phi, 9.0, -9.0};
  // Row 3 is the end row of order 4, so only its left neighbour and its diagonal appear.
  EXPECT_EQ(odd.sparseInvRow(3).val, (std::vector<double>{-phi / e, 1 / e}));
  EXPECT_EQ(odd.denseInvRow(0), (std::vector<double>{1 / e, -phi / e, 0, 0}));

  // Order 1: the inverse of the single element.
  Toeplitz<double> one;
  one.nrow = 1;
  one.bands = {4.0};
  Vsp<double> only = one.sparseInvRow(0);
  EXPECT_EQ(only.idx, std::vector<int>{0});
  // 1/4 = 0.25, from bands[0], the only element.
  EXPECT_EQ(only.val, std::vector<double>{0.25});
  EXPECT_EQ(one.denseInvRow(0), std::vector<double>{0.25});
}

TEST(Toeplitz, OwnRowsDropExactZerosKeepNanAndPadMissingBands) {
  Toeplitz<double> t;
  t.nrow = 3;
  t.bands = {1.0, 0.0, 0.25};
  Vsp<double> r0 = t.sparseRow(0);
  // Column 1 is bands[1] = 0, an exact zero and left out, while the 0.25 at column 2 stays.
  EXPECT_EQ(r0.idx, (std::vector<int>{0, 2}));
  EXPECT_EQ(r0.val, (std::vector<double>{1.0, 0.25}));
  EXPECT_EQ(r0.len, 3);

  t.bands = {1.0, std::numeric_limits<double>::quiet_NaN(), -0.0};
  Vsp<double> r1 = t.sparseRow(1);
  // Row 1 reaches bands[1] on both sides; NaN is not an exact zero, so both copies stay.
  EXPECT_EQ(r1.idx, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(std::isnan(r1.val[0]) && std::isnan(r1.val[2]));
  EXPECT_EQ(t.sparseRow(0).idx, (std::vector<int>{0, 1})) << "-0 is an exact zero";

  // Fewer bands than the order: the missing far bands are zero.
  t.nrow = 4;
  t.bands = {2.0, 0.5};
  // Row 0 uses bands[0] and bands[1]; columns 2 and 3 would need bands 2 and 3, which are absent
  // and read as zero.
  EXPECT_EQ(spread(t.sparseRow(0), 4), (std::vector<double>{2.0, 0.5, 0, 0}));
  EXPECT_EQ(spread(t.sparseRow(2), 4), (std::vector<double>{0, 0.5, 2.0, 0.5}));
}

// Compound symmetry: own rows and closed-form inverse rows against R, every
// row holding all n entries.
TEST(Uniform, RowsMatchDenseMatrixAndInverse) {
  for (int n : {1, 2, 3, 6}) {
    for (double rho : {0.0, 0.5, -0.9, 0.95, -0.15}) {
      DenseCase d = cs_in_r(n, rho);
      Uniform<double> u = cs(n, rho);
      std::vector<int> all;
      for (int j = 0; j < n; j++) all.push_back(j);
      for (int i = 0; i < n; i++) {
        const std::string what = label(n, rho, i);
        Vsp<double> row = u.sparseRow(i);
        expect_row_near(spread(row, n), d.mat[i], what);
        // Every row holds all n indices even at rho = 0, where the off-diagonal zeros are stored.
        EXPECT_EQ(indices(row), all) << what;
        Vsp<double> inv = u.sparseInvRow(i);
        expect_row_near(spread(inv, n), d.inv[i], what);
        EXPECT_EQ(indices(inv), all) << what;
      }
      r_release_all();
    }
  }
}

TEST(Uniform, EdgeRows) {
  // rho = 0: zeros are stored; the inverse's off-diagonal zeros are -0.
  Uniform<double> u = cs(3, 0.0);
  Vsp<double> own = u.sparseRow(1);
  EXPECT_EQ(own.idx, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(own.val, (std::vector<double>{0, 1, 0}));
  Vsp<double> inv = u.sparseInvRow(1);
  EXPECT_EQ(inv.idx, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(inv.val, (std::vector<double>{0, 1, 0}));
  // The off-diagonal zeros of the inverse carry a negative sign, which == cannot see, so signbit
  // checks them.
  EXPECT_TRUE(std::signbit(inv.val[0]) && std::signbit(inv.val[2]));

  // Order 1: the matrix is [1] whatever rho is, so its inverse is [1], also at rho = 1.
  for (double rho : {0.0, 0.7, -3.0, 1.0}) {
    Uniform<double> one = cs(1, rho);
    Vsp<double> r = one.sparseInvRow(0);
    EXPECT_EQ(r.idx, std::vector<int>{0}) << rho;
    EXPECT_EQ(r.val, std::vector<double>{1.0}) << rho;
  }

  // The closed form, rho = 0.5, n = 4: d = 2.5 * 0.5.
  Uniform<double> u4 = cs(4, 0.5);
  const double d = 2.5 * 0.5;
  // Here 2.5 is 1 + (n - 1) rho and 0.5 is 1 - rho; the diagonal numerator 2.0 is 1 + (n - 2) rho
  // and each off-diagonal element is -rho / d.
  EXPECT_EQ(u4.sparseInvRow(2).val, (std::vector<double>{-0.5 / d, -0.5 / d, 2.0 / d, -0.5 / d}));
}

// The in-place inverse rows give the by-value entries, reuse the caller's
// vector and leave its length and position map alone.
TEST(StructuredRows, InPlaceInverseRowsReplaceOnlyTheEntries) {
  Uniform<double> u = cs(4, 0.3);
  Toeplitz<double> t = ar1(5, -0.9);
  struct Case {
    std::string what;
    int i;
    std::function<Vsp<double>(int)> by_value;
    std::function<void(int, Vsp<double>&)> in_place;
  };
  std::vector<Case> cases = {
      {"Uniform", 0, [&](int i) { return u.sparseInvRow(i); }, [&](int i, Vsp<double>& o) { u.sparseInvRow(i, o); }},
      {"Uniform", 3, [&](int i) { return u.sparseInvRow(i); }, [&](int i, Vsp<double>& o) { u.sparseInvRow(i, o); }},
      {"Toeplitz", 0, [&](int i) { return t.sparseInvRow(i); }, [&](int i, Vsp<double>& o) { t.sparseInvRow(i, o); }},
      {"Toeplitz", 2, [&](int i) { return t.sparseInvRow(i); }, [&](int i, Vsp<double>& o) { t.sparseInvRow(i, o); }},
      {"Toeplitz", 4, [&](int i) { return t.sparseInvRow(i); }, [&](int i, Vsp<double>& o) { t.sparseInvRow(i, o); }},
  };
  for (const Case& c : cases) {
    // out starts with len 99, six stale entries and a two-item position map; after the call only
    // idx and val may differ.
    Vsp<double> out(99);
    out.idx = {7, 8, 9, 10, 11, 12};
    out.val = {1, 2, 3, 4, 5, 6};
    out.pos = {{7, 0}, {8, 1}};
    c.in_place(c.i, out);
    Vsp<double> want = c.by_value(c.i);
    EXPECT_EQ(out.idx, want.idx) << c.what << " row " << c.i;
    EXPECT_EQ(out.val, want.val) << c.what << " row " << c.i;
    EXPECT_EQ(out.len, 99);
    EXPECT_EQ(out.pos.size(), 2u);
  }
}

TEST(StructuredRows, IdentityAndDiagonalRowsMatchDenseMatrix) {
  struct Case {
    std::string build;  // R code defining m
    std::function<std::unique_ptr<Mtx<double>>()> make;
  };
  std::vector<Case> cases = {
      {"m <- 2.5 * diag(3)",
       [] {
         auto m = std::make_unique<Identity<double>>();
         m->nrow = 3;
         m->value = 2.5;
         return std::unique_ptr<Mtx<double>>(std::move(m));
       }},
      {"m <- 0 * diag(2)",
       [] {
         // No value is set here, and the rows must match the zero matrix, so a fresh Identity's
         // value acts as 0.
         auto m = std::make_unique<Identity<double>>();
         m->nrow = 2;
         return std::unique_ptr<Mtx<double>>(std::move(m));
       }},
      {"m <- diag(c(2, 0.5, 3, 7))",
       [] {
         auto m = std::make_unique<Diagonal<double>>();
         m->nrow = 4;
         m->diag = {2, 0.5, 3, 7};
         return std::unique_ptr<Mtx<double>>(std::move(m));
       }},
      {"m <- diag(c(1, 0, 4))",
       [] {
         auto m = std::make_unique<Diagonal<double>>();
         m->nrow = 3;
         m->diag = {1, 0, 4};
         return std::unique_ptr<Mtx<double>>(std::move(m));
       }},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Mtx<double>> mtx = c.make();
    const int n = mtx->nrow;
    Grid want = grid_of(r_eval("local({" + c.build + "; m})"), n);
    for (int i = 0; i < n; i++) {
      Vsp<double> row = mtx->sparseRow(i);  // through the base interface
      expect_row_near(spread(row, n), want[i], c.build);
      // Each row holds exactly its diagonal index, even where that element is 0, unlike Toeplitz
      // rows, which drop exact zeros.
      EXPECT_EQ(row.idx, std::vector<int>{i}) << c.build << ": one entry, zero or not";
    }
  }
  // Releases the R matrices read for all four cases.
  r_release_all();
}

TEST(StructuredPrint, ExactTexts) {
  Identity<double> id;
  id.nrow = 3;
  id.value = 4;
  Diagonal<double> dg;
  dg.nrow = 3;
  dg.diag = {1, 0.5, 2};
  Toeplitz<double> tp = ar1(3, 0.5);
  Toeplitz<double> short_bands;
  short_bands.nrow = 3;
  // Two bands for order 3: the header counts the stored bands while the printed rows fill the
  // missing far band with 0.
  short_bands.bands = {2, 1};
  Uniform<double> un = cs(2, 0.5);
  Uniform<double> empty;
  struct Case {
    Mtx<double>* m;
    std::string fmt, text;
  };
  // Each element is printed with the given format and no added separator, so the field width alone
  // sets the spacing.
  std::vector<Case> cases = {
      {&id, "%5.1f", "Identity class matrix\n  4.0\n"},
      {&dg, "%6.2f", "Diagonal class matrix with 3 diagonal elements\n  1.00  0.50  2.00\n"},
      {&tp, "%6.3f",
       "Toeplitz class matrix with 3 bands\n"
       " 1.000 0.500 0.250\n"
       " 0.500 1.000 0.500\n"
       " 0.250 0.500 1.000\n"},
      {&short_bands, " %g",
       "Toeplitz class matrix with 2 bands\n"
       " 2 1 0\n"
       " 1 2 1\n"
       " 0 1 2\n"},
      // d = 1.5 * 0.5: inverse diagonal 1/0.75, off-diagonal -0.5/0.75.
      {&un, "%6.2f",
       "Uniform class matrix with off-diagonal elements:  0.50\n"
       "Diagonal elements\n"
       "  1.00  1.00\n"
       "Dense matrix\n"
       "  1.00  0.50\n"
       "  0.50  1.00\n"
       "Inverse matrix\n"
       "  1.33 -0.67\n"
       " -0.67  1.33\n"},
      {&empty, "%4.1f",
       "Uniform class matrix with off-diagonal elements: 0.0\n"
       "Diagonal elements\n"
       "\n"
       "Dense matrix\n"
       "Inverse matrix\n"},
  };
  for (const Case& c : cases) {
    console_capture_begin();
    c.m->print(c.fmt);
    c.m->summary();  // the base's: prints nothing
    EXPECT_EQ(console_capture_end(), c.text);
  }
}

// Through the base: the operations these classes do not override keep the
// base behaviour, and deleting through a base pointer releases the members.
TEST(StructuredBase, InheritedSlotsAndDestruction) {
  std::vector<std::unique_ptr<Mtx<double>>> all;
  all.emplace_back(new Identity<double>());
  all.emplace_back(new Diagonal<double>());
  all.emplace_back(new Uniform<double>());
  all.emplace_back(new Toeplitz<double>());
  // Fifty elements give diag and bands heap storage, so destroying them through Mtx pointers must
  // free it.
  static_cast<Diagonal<double>*>(all[1].get())->diag.assign(50, 1.0);
  static_cast<Toeplitz<double>*>(all[3].get())->bands.assign(50, 0.5);
  for (auto& m : all) {
    m->nrow = 2;
    // Through the base, nnz is 0, aBei returns an empty matrix, eperm stops with the base error,
    // and the in-place sparseRow clears idx and val while keeping len.
    EXPECT_EQ(m->nnz(), 0);
    EXPECT_EQ(m->aBei(2.0, 1.0).nrow, 0);
    std::vector<int> p = {1, 0};
    EXPECT_EQ(error_of([&] { m->eperm(p); }), "Base matrix has no eperm\n");
    Vsp<double> out(5);
    out.idx = {1};
    out.val = {1};
    m->sparseRow(0, out);
    EXPECT_TRUE(out.idx.empty() && out.val.empty());
    EXPECT_EQ(out.len, 5);
  }
  all.clear();  // the leak checker sees any vector not released
}

TEST(StructuredRows, RowsOutsideTheMatrixAndTooFewBandsStop) {
  Identity<double> id;
  id.nrow = 2;
  Diagonal<double> dg;
  dg.nrow = 3;
  // Order 3 but only two diagonal elements: row 2 is inside the order yet past the stored list,
  // which has its own message.
  dg.diag = {1, 2};
  Uniform<double> un = cs(3, 0.2);
  Uniform<double> un0;
  Toeplitz<double> tp = ar1(3, 0.2);
  Toeplitz<double> few;
  few.nrow = 3;
  // The AR(1) inverse needs bands[1], so order 3 with one band stops; the order 1 matrix below has
  // no bands[0] to invert and stops too.
  few.bands = {1.0};
  Toeplitz<double> none;
  none.nrow = 1;
  struct Case {
    std::function<void()> f;
    std::string message;
  };
  // One shared out serves the in-place calls; only the error text is checked.
  Vsp<double> out(3);
  std::vector<Case> cases = {
      {[&] { id.sparseRow(2); }, "Internal error: Identity row 2 out of range (order 2)\n"},
      {[&] { id.sparseRow(-1); }, "Internal error: Identity row -1 out of range (order 2)\n"},
      {[&] { dg.sparseRow(3); }, "Internal error: Diagonal row 3 out of range (order 3)\n"},
      {[&] { dg.sparseRow(2); }, "Internal error: Diagonal row 2 out of range (2 diagonal elements)\n"},
      {[&] { un.sparseRow(3); }, "Internal error: Uniform row 3 out of range (order 3)\n"},
      {[&] { un.sparseInvRow(-1); }, "Internal error: Uniform row -1 out of range (order 3)\n"},
      {[&] { un.sparseInvRow(5, out); }, "Internal error: Uniform row 5 out of range (order 3)\n"},
      {[&] { un0.sparseInvRow(0); }, "Internal error: Uniform row 0 out of range (order 0)\n"},
      {[&] { tp.sparseRow(3); }, "Internal error: Toeplitz row 3 out of range (order 3)\n"},
      {[&] { tp.sparseInvRow(3); }, "Internal error: Toeplitz row 3 out of range (order 3)\n"},
      {[&] { tp.denseInvRow(-1); }, "Internal error: Toeplitz row -1 out of range (order 3)\n"},
      {[&] { few.sparseInvRow(0); }, "Internal error: Toeplitz of order 3 has too few bands (1) for its inverse\n"},
      {[&] { none.sparseInvRow(0, out); }, "Internal error: Toeplitz of order 1 has too few bands (0) for its inverse\n"},
  };
  // error_of runs the call and returns the message of the error it raises, compared here with the
  // exact text.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.f), c.message);
}
