/*
 * Tests of the column-major Dense<double> matrix (its size checks, zero fill, summary and print)
 * and of the reference kernels dotProdDD, opdgemm, mvprod and r1updt. Expected results come from
 * row-major nested vectors multiplied by plain loops, and to_dense and from_dense map element (i,
 * j) to data[i + j * nrow], so a layout or transposition slip in a kernel shows as a mismatch.
 * Random inputs come from seeded mt19937 generators and are compared within 1e-12; printed output
 * is captured from the console and compared as text.
 */
#include "console.h"
#include "dense.h"
#include "fourstep_updates.h"  // the benchmarks' reference kernels

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {
// Reference matrices are row-major nested vectors, multiplied by plain loops,
// so that the column-major layout is checked rather than assumed.
using Rows = std::vector<std::vector<double>>;

// Entries drawn uniformly from [-2, 2); the seeded generator makes each test's inputs the same on
// every run.
Rows rand_rows(int r, int c, std::mt19937& g) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Rows m(r, std::vector<double>(c));
  for (auto& row : m)
    for (auto& v : row) v = u(g);
  return m;
}

// A vector of n values: the single row of a 1 x n matrix.
std::vector<double> rand_vec(int n, std::mt19937& g) { return rand_rows(1, n, g)[0]; }

Dense<double> to_dense(const Rows& m) {
  // An empty matrix gives 0 x 0; the column count is the first row's length.
  const int r = static_cast<int>(m.size()), c = r ? static_cast<int>(m[0].size()) : 0;
  Dense<double> d(r, c);
  // Column-major: in a 2 x 3 matrix, element (1, 2) sits at 1 + 2 * 2 = 5.
  for (int i = 0; i < r; i++)
    for (int j = 0; j < c; j++) d.data[i + j * r] = m[i][j];
  return d;
}

Rows from_dense(const Dense<double>& d) {
  Rows m(d.nrow, std::vector<double>(d.ncol));
  for (int i = 0; i < d.nrow; i++)
    for (int j = 0; j < d.ncol; j++) m[i][j] = d.data[i + j * d.nrow];
  return m;
}

Rows transpose(const Rows& a) {
  // Reads a[0], so a must have at least one row.
  Rows t(a[0].size(), std::vector<double>(a.size()));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[0].size(); j++) t[j][i] = a[i][j];
  return t;
}

Rows matmul(const Rows& a, const Rows& b) {
  // b.size() is the inner dimension, which must equal the column count of a.
  Rows q(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < b[0].size(); j++)
      for (size_t k = 0; k < b.size(); k++) q[i][j] += a[i][k] * b[k][j];
  return q;
}

// An n x 1 column, so a vector can enter matmul.
Rows column(const std::vector<double>& x) {
  Rows m;
  for (double v : x) m.push_back({v});
  return m;
}

void expect_rows_near(const Rows& got, const Rows& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size());
    for (size_t j = 0; j < got[i].size(); j++)
      EXPECT_NEAR(got[i][j], want[i][j], 1e-12) << "at (" << i << ", " << j << ")";
  }
}

// Takes a plain function pointer, so only lambdas without captures fit; returns what() of a
// ZkError, the empty string when nothing is thrown, and lets other exceptions pass.
std::string error_of(void (*f)()) {
  try {
    f();
  } catch (const ZkError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(Dense, ShapeAndZeros) {
  Dense<double> d(3, 2);
  EXPECT_EQ(d.nrow, 3);
  EXPECT_EQ(d.ncol, 2);
  EXPECT_EQ(d.rank, 0);
  EXPECT_EQ(d.neqA, 0);
  // The constructor zero-fills all nrow * ncol = 6 elements.
  EXPECT_EQ(std::vector<double>(d.data.begin(), d.data.end()), std::vector<double>(6, 0.0));
}

TEST(Dense, SizesBeyondIntRangeAreRejected) {
  // 65537^2 wraps to 131073 in 32-bit arithmetic: it must not become a small allocation.
  EXPECT_EQ(error_of([] { Dense<double> d(65537, 65537); }),
            "Dense matrix: size 4295098369 does not fit a 32-bit index\n");
  // 65536 * 32768 is 2147483648, one more than INT_MAX, so the limit is the int range itself.
  EXPECT_EQ(error_of([] { Dense<double> d(65536, 32768); }),
            "Dense matrix: size 2147483648 does not fit a 32-bit index\n");
  // With both sizes negative the rows are reported, so rows are checked before columns.
  EXPECT_EQ(error_of([] { Dense<double> d(-2, -3); }),
            "Dense matrix rows: size -2 does not fit a 32-bit index\n");
  EXPECT_EQ(error_of([] { Dense<double> d(2, -3); }),
            "Dense matrix columns: size -3 does not fit a 32-bit index\n");
  // A zero dimension is allowed.
  EXPECT_EQ(error_of([] { Dense<double> d(0, 5); }), "");
}

TEST(Dense, SummaryCountsNearZerosPerColumn) {
  Dense<double> d(2, 2);
  // Column-major: column 0 holds 0 and 1e-11, both counted as zero; column 1 holds 1 and 2.
  d.data = {0.0, 1e-11, 1.0, 2.0};
  console_capture_begin();
  d.summary();
  EXPECT_EQ(console_capture_end(),
            "Dense 2 x 2 matrix with 4 elements\nNumber of zero elements in each column:\n 2 0\n");

  // Non-square, with the threshold and negative values: column j holds data[3j .. 3j+2].
  Dense<double> r(3, 2);
  // Column 0 is -5e-11, 1e-10, 0 and gives 2; column 1 is 3, -1e-12, -1e-10 and gives 1: values of
  // magnitude 1e-10 are not counted while smaller ones are, whatever their sign.
  r.data = {-5e-11, 1e-10, 0.0, 3.0, -1e-12, -1e-10};
  console_capture_begin();
  r.summary();
  EXPECT_EQ(console_capture_end(),
            "Dense 3 x 2 matrix with 6 elements\nNumber of zero elements in each column:\n 2 1\n");

  Dense<double> e(0, 0);
  console_capture_begin();
  e.summary();
  // No columns: the count line is empty.
  EXPECT_EQ(console_capture_end(),
            "Dense 0 x 0 matrix with 0 elements\nNumber of zero elements in each column:\n\n");
}

TEST(Dense, PrintRowByRow) {
  Dense<double> d = to_dense({{1, 2, 3}, {4, 5, 6}});
  console_capture_begin();
  // Each element is printed with the given format and no separator, so the %4.1f width supplies
  // the spacing.
  d.print("%4.1f");
  EXPECT_EQ(console_capture_end(), "Dense 2x3 matrix\n 1.0 2.0 3.0\n 4.0 5.0 6.0\n");

  Dense<double> e(0, 3);
  console_capture_begin();
  e.print("%g");
  // Zero rows: only the header.
  EXPECT_EQ(console_capture_end(), "Dense 0x3 matrix\n");
}

TEST(Kernels, DenseDotProduct) {
  std::mt19937 g(7);
  std::vector<double> a = rand_vec(9, g), b = rand_vec(9, g);
  double want = 0.0;
  for (size_t i = 0; i < a.size(); i++) want += a[i] * b[i];
  // Compared within a tolerance, since the kernel may sum in another order.
  EXPECT_NEAR(dotProdDD(a, b), want, 1e-12);

  // The length is x's: a longer y contributes only its leading part.
  std::vector<double> shortx = {1.0, 2.0}, longy = {3.0, 4.0, 100.0};
  // 1 * 3 + 2 * 4 = 11; the 100 beyond x's length is ignored.
  EXPECT_EQ(dotProdDD(shortx, longy), 11.0);
}

TEST(Kernels, OpdgemmOuterAndInnerProducts) {
  std::vector<double> x = {1, 2}, y = {3, 4, 5};
  Dense<double> Q = to_dense({{1, 1, 1}, {1, 1, 1}});
  // Q := 1 * x y' + 1 * Q, so row 1 is 2 * (3, 4, 5) + 1 = (7, 9, 11).
  opdgemm(x, y, Q, 1.0, 1.0, 0, 1);
  EXPECT_EQ(from_dense(Q), (Rows{{4, 5, 6}, {7, 9, 11}}));

  // The update's form: T := alpha h h' + T, with non-unit alpha, and beta other than 1.
  std::mt19937 g(5);
  struct Scale {
    double alpha, beta;
  };
  // Non-unit alpha, a zero beta and a negative beta, so each scale must apply to its own term.
  for (Scale s : {Scale{0.37, 1.0}, Scale{-1.25, 1.0}, Scale{2.0, 0.0}, Scale{1.0, -0.5}}) {
    std::vector<double> u = rand_vec(4, g), v = rand_vec(3, g);
    Rows q0 = rand_rows(4, 3, g);
    Dense<double> T = to_dense(q0);
    opdgemm(u, v, T, s.alpha, s.beta, 0, 1);
    Rows want = matmul(column(u), transpose(column(v)));
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 3; j++) want[i][j] = s.alpha * want[i][j] + s.beta * q0[i][j];
    expect_rows_near(from_dense(T), want);
  }

  std::vector<double> h = rand_vec(5, g);
  Rows t0 = rand_rows(5, 5, g);
  Dense<double> T = to_dense(t0);
  // The same vector on both sides, as in T := alpha h h' + T.
  opdgemm(h, h, T, -0.8, 1.0, 0, 1);
  Rows want = t0;
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) want[i][j] += -0.8 * h[i] * h[j];
  expect_rows_near(from_dense(T), want);

  // tx = 1, ty = 0: the 1 x 1 inner product.
  std::vector<double> a = {1, 2, 3}, b = {4, -5, 6};
  Dense<double> one = to_dense({{10}});
  opdgemm(a, b, one, 2.0, 1.0, 1, 0);
  // Inner product 4 - 10 + 18 = 12, so 10 + 2 * 12 = 34.
  EXPECT_DOUBLE_EQ(one.data[0], 10.0 + 2.0 * (4 - 10 + 18));
}

TEST(Kernels, MvprodNonSquare) {
  std::mt19937 g(13);
  Rows a = rand_rows(3, 5, g);
  Dense<double> A = to_dense(a);
  std::vector<double> x = rand_vec(5, g);
  std::vector<double> y(3, 99.0);  // overwritten, not accumulated
  // A is 3 x 5, so x has 5 entries and y gets 3.
  mvprod(A, x, y);
  Rows want = matmul(a, column(x));
  for (int i = 0; i < 3; i++) EXPECT_NEAR(y[i], want[i][0], 1e-12);
}

TEST(Kernels, R1updt) {
  std::vector<double> ones = {1, 1};
  Dense<double> A = to_dense({{5, 6}, {7, 8}});
  // A := A + alpha x x'; with x all ones and alpha -1, each entry drops by 1.
  r1updt(ones, A, -1.0);
  EXPECT_EQ(from_dense(A), (Rows{{4, 5}, {6, 7}}));

  std::mt19937 g(17);
  for (double alpha : {0.3, -2.5}) {
    std::vector<double> x = rand_vec(4, g);
    Rows a0 = rand_rows(4, 4, g);  // not symmetric, so a transposed update would show
    Dense<double> T = to_dense(a0);
    r1updt(x, T, alpha);
    Rows want = a0;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) want[i][j] += alpha * x[i] * x[j];
    expect_rows_near(from_dense(T), want);
  }
}

