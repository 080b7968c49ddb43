#include "console.h"
#include "dense.h"
#include "friends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {
// Reference matrices are row-major nested vectors, multiplied by plain loops,
// so that the column-major layout is checked rather than assumed.
using Rows = std::vector<std::vector<double>>;

Rows rand_rows(int r, int c, std::mt19937& g) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Rows m(r, std::vector<double>(c));
  for (auto& row : m)
    for (auto& v : row) v = u(g);
  return m;
}

std::vector<double> rand_vec(int n, std::mt19937& g) { return rand_rows(1, n, g)[0]; }

Dense<double> to_dense(const Rows& m) {
  const int r = static_cast<int>(m.size()), c = r ? static_cast<int>(m[0].size()) : 0;
  Dense<double> d(r, c);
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
  Rows t(a[0].size(), std::vector<double>(a.size()));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[0].size(); j++) t[j][i] = a[i][j];
  return t;
}

Rows matmul(const Rows& a, const Rows& b) {
  Rows q(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < b[0].size(); j++)
      for (size_t k = 0; k < b.size(); k++) q[i][j] += a[i][k] * b[k][j];
  return q;
}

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

Vsp<double> sparse(int len, std::vector<int> idx, std::vector<double> val) {
  Vsp<double> v(len);
  v.idx = idx;
  v.val = val;
  return v;
}

std::vector<double> expand(const Vsp<double>& v) {
  std::vector<double> d(v.len, 0.0);
  for (size_t k = 0; k < v.idx.size(); k++) d[v.idx[k]] += v.val[k];
  return d;
}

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
  EXPECT_EQ(std::vector<double>(d.data.begin(), d.data.end()), std::vector<double>(6, 0.0));
}

TEST(Dense, SizesBeyondIntRangeAreRejected) {
  // 65537^2 wraps to 131073 in 32-bit arithmetic: it must not become a small allocation.
  EXPECT_EQ(error_of([] { Dense<double> d(65537, 65537); }),
            "Dense matrix: size 4295098369 does not fit a 32-bit index\n");
  EXPECT_EQ(error_of([] { Dense<double> d(65536, 32768); }),
            "Dense matrix: size 2147483648 does not fit a 32-bit index\n");
  EXPECT_EQ(error_of([] { Dense<double> d(-2, -3); }),
            "Dense matrix rows: size -2 does not fit a 32-bit index\n");
  EXPECT_EQ(error_of([] { Dense<double> d(2, -3); }),
            "Dense matrix columns: size -3 does not fit a 32-bit index\n");
  EXPECT_EQ(error_of([] { Dense<double> d(0, 5); }), "");
}

TEST(Dense, SummaryCountsNearZerosPerColumn) {
  Dense<double> d(2, 2);
  d.data = {0.0, 1e-11, 1.0, 2.0};
  console_capture_begin();
  d.summary();
  EXPECT_EQ(console_capture_end(),
            "Dense 2 x 2 matrix with 4 elements\nNumber of zero elements in each column:\n 2 0\n");

  // Non-square, with the threshold and negative values: column j holds data[3j .. 3j+2].
  Dense<double> r(3, 2);
  r.data = {-5e-11, 1e-10, 0.0, 3.0, -1e-12, -1e-10};
  console_capture_begin();
  r.summary();
  EXPECT_EQ(console_capture_end(),
            "Dense 3 x 2 matrix with 6 elements\nNumber of zero elements in each column:\n 2 1\n");

  Dense<double> e(0, 0);
  console_capture_begin();
  e.summary();
  EXPECT_EQ(console_capture_end(),
            "Dense 0 x 0 matrix with 0 elements\nNumber of zero elements in each column:\n\n");
}

TEST(Dense, PrintRowByRow) {
  Dense<double> d = to_dense({{1, 2, 3}, {4, 5, 6}});
  console_capture_begin();
  d.print("%4.1f");
  EXPECT_EQ(console_capture_end(), "Dense 2x3 matrix\n 1.0 2.0 3.0\n 4.0 5.0 6.0\n");

  Dense<double> e(0, 3);
  console_capture_begin();
  e.print("%g");
  EXPECT_EQ(console_capture_end(), "Dense 0x3 matrix\n");
}

TEST(Kernels, DotProdOfSparseVectors) {
  Vsp<double> x = sparse(5, {0, 3}, {1, 2});
  Vsp<double> y = sparse(5, {1, 3}, {5, 4});
  Vsp<double> none(5);
  EXPECT_EQ(dotProd(x, y), 8.0);
  EXPECT_EQ(dotProd(x, none), 0.0);
  EXPECT_EQ(dotProd(none, y), 0.0);

  struct Case {
    Vsp<double> a, b;
  };
  std::vector<Case> cases = {
      {sparse(8, {0, 2, 4, 7}, {1, -2, 3, 0.5}), sparse(8, {1, 2, 3, 7}, {4, 5, 6, 2})},
      {sparse(8, {5, 6, 7}, {1, 2, 3}), sparse(8, {0, 1, 2}, {1, 2, 3})},  // disjoint
      {sparse(8, {7}, {2}), sparse(8, {0, 3, 7}, {9, 9, 3})},  // match at the very end
      {sparse(8, {0, 1, 2, 3}, {1, 2, 3, 4}), sparse(8, {0, 1, 2, 3}, {4, 3, 2, 1})},
  };
  for (auto& c : cases) {
    std::vector<double> da = expand(c.a), db = expand(c.b);
    double want = 0.0;
    for (size_t i = 0; i < da.size(); i++) want += da[i] * db[i];
    EXPECT_DOUBLE_EQ(dotProd(c.a, c.b), want);
    EXPECT_DOUBLE_EQ(dotProd(c.b, c.a), want);
  }
}

TEST(Kernels, SparseDenseAndDenseDenseDotProducts) {
  std::vector<double> d = {1.5, -2.0, 3.0, 0.25, 4.0};
  // Storage order need not be ascending for dotProdSD.
  Vsp<double> x = sparse(5, {4, 1, 3}, {2.0, 3.0, -8.0});
  EXPECT_DOUBLE_EQ(dotProdSD(x, d), 4.0 * 2.0 + -2.0 * 3.0 + 0.25 * -8.0);
  Vsp<double> none(5);
  EXPECT_EQ(dotProdSD(none, d), 0.0);

  std::mt19937 g(7);
  std::vector<double> a = rand_vec(9, g), b = rand_vec(9, g);
  double want = 0.0;
  for (size_t i = 0; i < a.size(); i++) want += a[i] * b[i];
  EXPECT_NEAR(dotProdDD(a, b), want, 1e-12);
  EXPECT_NEAR(dotProdDD(4, a.data() + 2, b.data() + 5),
              a[2] * b[5] + a[3] * b[6] + a[4] * b[7] + a[5] * b[8], 1e-12);

  // The length is x's: a longer y contributes only its leading part.
  std::vector<double> shortx = {1.0, 2.0}, longy = {3.0, 4.0, 100.0};
  EXPECT_EQ(dotProdDD(shortx, longy), 11.0);
}

TEST(Kernels, VectorSums) {
  std::vector<double> d = {1, 1, 1, 1};
  Vsp<double> x = sparse(4, {3, 0}, {2.0, -1.0});
  vecSumSD(x, d);
  EXPECT_EQ(d, (std::vector<double>{0, 1, 1, 3}));

  std::vector<double> a = {1, 2}, y = {10, 20, 30};
  vecSum(a, y);
  EXPECT_EQ(y, (std::vector<double>{11, 22, 30}));
}

TEST(Kernels, MprodNonSquare) {
  std::mt19937 g(11);
  Rows a = rand_rows(3, 4, g), b = rand_rows(4, 2, g);
  Dense<double> A = to_dense(a), B = to_dense(b), Q = to_dense(rand_rows(3, 2, g));
  mprod(A, B, Q);  // Q's previous contents must not leak into the product
  expect_rows_near(from_dense(Q), matmul(a, b));
}

TEST(Kernels, MpdgemmAllTransposesAndScalings) {
  std::mt19937 g(3);
  const int M = 3, N = 2, K = 4;
  struct Scale {
    double alpha, beta;
  };
  for (Scale s : {Scale{1.0, 0.0}, Scale{1.0, 1.0}, Scale{-0.5, 2.0}})
    for (int tA = 0; tA <= 1; tA++)
      for (int tB = 0; tB <= 1; tB++) {
        SCOPED_TRACE("tA=" + std::to_string(tA) + " tB=" + std::to_string(tB) +
                     " alpha=" + std::to_string(s.alpha) + " beta=" + std::to_string(s.beta));
        Rows opa = rand_rows(M, K, g), opb = rand_rows(K, N, g), q0 = rand_rows(M, N, g);
        Dense<double> A = to_dense(tA ? transpose(opa) : opa);
        Dense<double> B = to_dense(tB ? transpose(opb) : opb);
        Dense<double> Q = to_dense(q0);
        mpdgemm(A, B, Q, s.alpha, s.beta, tA, tB);
        Rows want = matmul(opa, opb);
        for (int i = 0; i < M; i++)
          for (int j = 0; j < N; j++) want[i][j] = s.alpha * want[i][j] + s.beta * q0[i][j];
        expect_rows_near(from_dense(Q), want);
      }
}

TEST(Kernels, OpdgemmOuterAndInnerProducts) {
  std::vector<double> x = {1, 2}, y = {3, 4, 5};
  Dense<double> Q = to_dense({{1, 1, 1}, {1, 1, 1}});
  opdgemm(x, y, Q, 1.0, 1.0, 0, 1);
  EXPECT_EQ(from_dense(Q), (Rows{{4, 5, 6}, {7, 9, 11}}));

  // The update's form: T := alpha h h' + T, with non-unit alpha, and beta other than 1.
  std::mt19937 g(5);
  struct Scale {
    double alpha, beta;
  };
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
  opdgemm(h, h, T, -0.8, 1.0, 0, 1);
  Rows want = t0;
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) want[i][j] += -0.8 * h[i] * h[j];
  expect_rows_near(from_dense(T), want);

  // tx = 1, ty = 0: the 1 x 1 inner product.
  std::vector<double> a = {1, 2, 3}, b = {4, -5, 6};
  Dense<double> one = to_dense({{10}});
  opdgemm(a, b, one, 2.0, 1.0, 1, 0);
  EXPECT_DOUBLE_EQ(one.data[0], 10.0 + 2.0 * (4 - 10 + 18));
}

TEST(Kernels, MvprodNonSquare) {
  std::mt19937 g(13);
  Rows a = rand_rows(3, 5, g);
  Dense<double> A = to_dense(a);
  std::vector<double> x = rand_vec(5, g);
  std::vector<double> y(3, 99.0);  // overwritten, not accumulated
  mvprod(A, x, y);
  Rows want = matmul(a, column(x));
  for (int i = 0; i < 3; i++) EXPECT_NEAR(y[i], want[i][0], 1e-12);
}

TEST(Kernels, R1updt) {
  std::vector<double> ones = {1, 1};
  Dense<double> A = to_dense({{5, 6}, {7, 8}});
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

TEST(Kernels, Invert2x2) {
  Dense<double> I = to_dense({{1, 0}, {0, 1}});
  invert2x2(I);
  EXPECT_EQ(from_dense(I), (Rows{{1, 0}, {0, 1}}));

  Rows a = {{2, 3}, {1, 4}};  // det 5, not symmetric
  Dense<double> A = to_dense(a);
  invert2x2(A);
  expect_rows_near(from_dense(A), {{0.8, -0.6}, {-0.2, 0.4}});
  expect_rows_near(matmul(a, from_dense(A)), {{1, 0}, {0, 1}});

  EXPECT_EQ(error_of([] {
              Dense<double> S = to_dense({{1e-13, 0}, {0, 1}});
              invert2x2(S);
            }),
            "Determinant effectively zero (<1e-12) in invert2x2\n");
}
