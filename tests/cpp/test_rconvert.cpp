/*
 * Tests the converters that turn an R object into symmetric matrix storage, and the helpers that
 * classify an object before conversion. tri2sparse reads a lower-triangle triplet table into Ssym,
 * a compressed lower triangle, or Scsr, compressed full rows. tri2dense inverts a table into a
 * packed Dsym, while dense2dense and vec2dense store a square matrix or a packed vector and invert
 * it when asked. Expected values come from R through r_eval, and the full_of overloads expand each
 * storage back into a full grid for comparison. The fixtures define global R objects that later
 * expressions read, so each test evaluates its fixture before using them.
 */
#include "embedded_r.h"
#include "rconvert.h"
#include "zkerror.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <lapacke.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;

// An R real matrix as rows, read column-major.
Grid grid_of(SEXP m) {
  // Element (i, j) is read from position i + j * nr; in a 2 x 2 matrix, (0, 1) is at index 2.
  const int nr = Rf_nrows(m), nc = Rf_ncols(m);
  Grid g(nr, std::vector<double>(nc));
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) g[i][j] = REAL(m)[i + static_cast<size_t>(j) * nr];
  return g;
}

// The symmetric matrix a packed lower triangle stands for.
Grid full_of(const Dsym<double>& D) {
  // The triangle is stored by rows, with row i starting at i(i+1)/2; for order 3, element (2, 1)
  // is at 3 + 1 = 4. Each value is written to both (i, j) and (j, i).
  const int n = D.nrow;
  Grid g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) g[i][j] = g[j][i] = D.packed[static_cast<size_t>(i) * (i + 1) / 2 + j];
  return g;
}

// The symmetric matrix a stored lower triangle stands for.
Grid full_of(const Ssym<double>& S) {
  // Row i's stored columns lie between rowptr[i] and rowptr[i + 1] and are mirrored into the upper
  // triangle. The grid starts at zero for entries the table leaves out.
  const int n = S.nrow;
  Grid g(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; i++)
    for (int k = S.rowptr[i]; k < S.rowptr[i + 1]; k++) g[i][S.colind[k]] = g[S.colind[k]][i] = S.vals[k];
  return g;
}

// Scsr already holds both triangles, so its entries go in unmirrored. They are added rather than
// written, so a repeated column would sum.
Grid full_of(const Scsr<double>& R) {
  Grid g(R.nrow, std::vector<double>(R.ncol, 0.0));
  for (int i = 0; i < R.nrow; i++)
    for (int k = R.rowptr[i]; k < R.rowptr[i + 1]; k++) g[i][R.colind[k]] += R.vals[k];
  return g;
}

// Checks each row's length as well, so non-square grids compare too. A tolerance of 0.0 demands
// exact equality.
void expect_near(const Grid& got, const Grid& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size()) << what;
    for (size_t j = 0; j < want[i].size(); j++)
      EXPECT_NEAR(got[i][j], want[i][j], tol) << what << " at (" << i << ", " << j << ")";
  }
}

// Column -> row for every stored entry, rows in ascending order.
template <typename M>
std::multimap<int, int> naive_colmap(const M& A) {
  // Rows are visited in ascending order, and a multimap keeps equal keys in insertion order, so
  // each column lists its rows ascending. The converters' colmap must match this exactly.
  std::multimap<int, int> m;
  for (int i = 0; i < A.nrow; i++)
    for (int k = A.rowptr[i]; k < A.rowptr[i + 1]; k++) m.insert({A.colind[k], i});
  return m;
}

// A random sparse symmetric positive definite matrix A in R, with `tri` its
// lower-triangle triplets: sorted by row, each row's entries shuffled.
const char* kSparseFixture = R"(
  set.seed(11); n <- 7
  A <- matrix(0, n, n)
  low <- lower.tri(A)
  A[low] <- ifelse(runif(sum(low)) < 0.4, round(rnorm(sum(low)), 2), 0)
  A <- A + t(A); diag(A) <- n + 1:n
  idx <- which(lower.tri(A, diag = TRUE) & A != 0, arr.ind = TRUE)
  idx <- idx[order(idx[, 1], runif(nrow(idx))), ]
  tri <- cbind(idx[, 1], idx[, 2], A[idx])
)";

// A dense symmetric positive definite matrix B of order 5 and its packed
// lower triangle P (B is symmetric, so its upper triangle by columns is its
// lower triangle by rows).
const char* kDenseFixture = R"(
  set.seed(5); X <- matrix(rnorm(40), 8); B <- crossprod(X) + diag(5)
  P <- B[upper.tri(B, diag = TRUE)]
)";

// Names the converter that error_of runs; Sparse and Csr are the two targets of tri2sparse.
enum class Conv { Sparse, Csr, TriDense, Dense, Vec };

// Runs one converter; returns the error text, "" on success.
std::string error_of(Conv c, SEXP x, int inv = 0) {
  // The result is owned by the unique_ptr and freed when it leaves scope. Only ZkError is caught,
  // so any other exception fails the test.
  try {
    std::unique_ptr<Mtx<double>> m;
    switch (c) {
      case Conv::Sparse: m.reset(tri2sparse<Ssym<double>>(x)); break;
      case Conv::Csr: m.reset(tri2sparse<Scsr<double>>(x)); break;
      case Conv::TriDense: m.reset(tri2dense(x)); break;
      // inv reaches only the dense converters; the table converters take none.
      case Conv::Dense: m.reset(dense2dense(x, inv)); break;
      case Conv::Vec: m.reset(vec2dense(x, inv)); break;
    }
  } catch (const ZkError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(RClass, ClassTexts) {
  struct Case {
    const char* code;
    std::vector<std::string> cls;
  };
  // The class attribute is returned when set, in its own order. Otherwise matrices, arrays, real
  // vectors, symbols, functions (builtins and specials included) and calls each get a fixed text.
  // The remaining objects here without a class attribute give "unknown".
  const Case cases[] = {
      {"matrix(1:4, 2)", {"matrix"}},
      {"matrix(0, 4, 3)", {"matrix"}},
      {"array(1, c(2, 2, 2))", {"array"}},
      {"array(1, 3)", {"array"}},
      {"1L", {"unknown"}},
      {"'a'", {"unknown"}},
      {"list(1)", {"unknown"}},
      {"NULL", {"unknown"}},
      {"c(1.5, 2)", {"numeric"}},
      {"quote(x)", {"name"}},
      {"function(x) x", {"function"}},
      {"sum", {"function"}},
      {"`if`", {"function"}},
      {"quote(f(x))", {"lang"}},
      {"data.frame(a = 1:2)", {"data.frame"}},
      {"structure(1, class = c('b', 'a'))", {"b", "a"}},
      {"structure(diag(2), class = 'ginv')", {"ginv"}},
      {"structure(1, class = as.character(1:2))", {"1", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(getRclass(r_eval(c.code)), c.cls) << c.code;
}

TEST(RClass, ShapeTests) {
  struct Case {
    const char* code;
    bool df, triplet, dense, vector, ginv;
  };
  // A 3 x 3 matrix counts both as a triplet table and as a square matrix. A matrix that is neither
  // 3 columns wide nor square counts as a vector. In these cases a class attribute without
  // "matrix" makes even diag(3) a vector, and one with "matrix" does not make a plain vector a
  // matrix.
  const Case cases[] = {
      {"matrix(0, 4, 3)", false, true, false, false, false},
      {"matrix(0, 3, 3)", false, true, true, false, false},
      {"diag(2)", false, false, true, false, false},
      {"matrix(0, 4, 5)", false, false, false, true, false},
      {"c(1, 2, 3)", false, false, false, true, false},
      {"1:3", false, false, false, true, false},
      {"data.frame(a = 1, b = 1, c = 1)", true, false, false, false, false},
      {"structure(c(1, 2, 3), class = 'ginv')", false, false, false, true, true},
      {"structure(diag(3), class = c('ginv', 'matrix'))", false, true, true, false, true},
      // class text without dimensions: nothing to read as a matrix
      {"structure(c(1, 2, 3), class = 'matrix')", false, false, false, true, false},
      {"structure(diag(3), class = 'foo')", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SEXP x = r_eval(c.code);
    EXPECT_EQ(is_df(x), c.df) << c.code;
    EXPECT_EQ(is_triplet(x), c.triplet) << c.code;
    EXPECT_EQ(is_dense(x), c.dense) << c.code;
    EXPECT_EQ(is_vector(x), c.vector) << c.code;
    EXPECT_EQ(is_ginv(x), c.ginv) << c.code;
  }
}

// Which reading an object gets. Only a 3 x 3 matrix is open: symmetric
// within 1e-8 it is a square matrix, a table of row and column numbers of a
// lower triangle it is a triplet table, anything else a square matrix that
// its converter refuses as not symmetric.
TEST(MatrixForm, ThreeByThreeIsReadAsWhatItIs) {
  struct Case {
    const char* code;
    RForm form;
    bool explained;  // a refusal would say why it was read so
  };
  // The first three cases change one upper entry to 1 + 1e-9 and 1 + 1e-7, below and above 1e-8
  // times the largest element 2. Only the one beyond the tolerance is explained, since its
  // converter would refuse it. A 3 x 3 object that is a valid table of lower-triangle positions
  // but not symmetric is read as triplets, even with integer columns.
  const Case cases[] = {
      {"matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3)", RForm::square, false},
      {"local({ m <- matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3); m[1, 2] <- 1 + 1e-9; m })", RForm::square, false},
      {"local({ m <- matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3); m[1, 2] <- 1 + 1e-7; m })", RForm::square, true},
      {"cbind(1:3, 1:3, c(2, 3, 4))", RForm::triplet, true},
      {"cbind(1:3, 1:3, 2:4)", RForm::triplet, true},
      {"rbind(c(1, 1, 4), c(2, 1, 1), c(2, 2, 5))", RForm::triplet, true},
      // a column number above its row, a row beyond the last one, a number
      // that is not whole: no table
      {"rbind(c(1, 2, 4), c(2, 1, 1), c(2, 2, 5))", RForm::square, true},
      {"rbind(c(1, 1, 4), c(3, 1, 1), c(2, 2, 5))", RForm::square, true},
      {"rbind(c(1, 1, 4), c(2, 1.5, 1), c(2, 2, 5))", RForm::square, true},
      {"matrix(c(1, NA, 0, 0, 1, 0, 0, 0, 1), 3)", RForm::square, true},
      // other sizes: the shape alone
      {"matrix(c(1, 1, 2, 2), 2)", RForm::square, false},
      {"matrix(0.5, 5, 3)", RForm::triplet, false},
      {"c(1, 2, 3)", RForm::packed, false},
      {"data.frame(a = 1, b = 1, c = 1)", RForm::none, false},
  };
  for (const auto& c : cases) {
    SEXP x = r_eval(c.code);
    EXPECT_EQ(matrix_form(x), c.form) << c.code;
    // reading_of gives an explanation only for the 3 x 3 objects that are not symmetric; every
    // other case gets "".
    EXPECT_EQ(!reading_of(x, c.form).empty(), c.explained) << c.code;
  }
}

TEST(Tri2Sparse, SymmetricFromSortedTable) {
  // The table (1,1,4), (2,1,1), (2,2,5) has one entry in row 1 and two in row 2, so rowptr is 0,
  // 1, 3 and the columns are numbered from 0.
  std::unique_ptr<Ssym<double>> S(tri2sparse<Ssym<double>>(r_eval("rbind(c(1, 1, 4), c(2, 1, 1), c(2, 2, 5))")));
  EXPECT_EQ(S->nrow, 2);
  EXPECT_EQ(S->rowptr, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(S->colind, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(S->vals, (std::vector<double>{4, 1, 5}));

  r_eval(kSparseFixture);
  S.reset(tri2sparse<Ssym<double>>(r_eval("tri")));
  const Grid A = grid_of(r_eval("A"));
  expect_near(full_of(*S), A, 0.0, "Ssym");
  EXPECT_EQ(S->colmap, naive_colmap(*S));
  // each row keeps the table's order of its entries
  const Grid tri = grid_of(r_eval("tri"));
  // tri is sorted by row, so the k-th stored entry must be the k-th triplet, with its column
  // number minus one, even though the entries within each row were shuffled.
  for (size_t k = 0; k < tri.size(); k++) {
    EXPECT_EQ(S->colind[k], static_cast<int>(tri[k][1]) - 1);
    EXPECT_EQ(S->vals[k], tri[k][2]);
  }
  // full rows through the column index
  for (int i = 0; i < S->nrow; i++) {
    // The sum into d checks each returned row against A exactly, including the entries above the
    // diagonal that are not stored in the lower triangle.
    const Vsp<double> row = S->sparseRow(i);
    std::vector<double> d(S->nrow, 0.0);
    for (size_t k = 0; k < row.idx.size(); k++) d[row.idx[k]] += row.val[k];
    for (int j = 0; j < S->nrow; j++) EXPECT_EQ(d[j], A[i][j]) << i << ", " << j;
  }
}

TEST(Tri2Sparse, FullCompressedRows) {
  // The full matrix is [[2, 3], [3, 4]], so each row holds two entries, the mirrored (1, 2) = 3
  // included. That makes rowptr 0, 2, 4 and the values 2, 3, 3, 4.
  std::unique_ptr<Scsr<double>> R(tri2sparse<Scsr<double>>(r_eval("rbind(c(1, 1, 2), c(2, 1, 3), c(2, 2, 4))")));
  EXPECT_EQ(R->nrow, 2);
  EXPECT_EQ(R->ncol, 2);
  EXPECT_EQ(R->rowptr, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(R->colind, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(R->vals, (std::vector<double>{2, 3, 3, 4}));

  // needs no row order
  r_eval(kSparseFixture);
  // sample() shuffles every triplet except the last, which stays in place.
  R.reset(tri2sparse<Scsr<double>>(r_eval("set.seed(2); tri[c(sample(nrow(tri) - 1), nrow(tri)), ]")));
  expect_near(full_of(*R), grid_of(r_eval("A")), 0.0, "Scsr");
  EXPECT_EQ(R->colmap, naive_colmap(*R));
}

TEST(Tri2Dense, InverseOfTheTable) {
  // A one-by-one table with value 4 inverts to 0.25.
  std::unique_ptr<Dsym<double>> D(tri2dense(r_eval("matrix(c(1, 1, 4), 1)")));
  ASSERT_EQ(D->nrow, 1);
  EXPECT_EQ(plain(D->packed), (std::vector<double>{0.25}));

  // any order of the triplets, as long as the last one is in the last row
  r_eval(kSparseFixture);
  // The shuffle keeps the triplet in the last row at the end. The result must match R's solve(A)
  // within 1e-12.
  D.reset(tri2dense(r_eval("set.seed(3); tri[c(sample(nrow(tri) - 1), nrow(tri)), ]")));
  expect_near(full_of(*D), grid_of(r_eval("solve(A)")), 1e-12, "tri2dense");
}

TEST(Dense2Dense, LowerTriangleAndInverse) {
  // A matrix symmetric within 1e-8 of its largest element is stored by its
  // lower triangle.
  std::unique_ptr<Dsym<double>> D(dense2dense(r_eval("rbind(c(1, 2 + 1e-8), c(2, 3))"), 0));
  EXPECT_EQ(plain(D->packed), (std::vector<double>{1, 2, 3}));

  r_eval(kDenseFixture);
  SEXP B = r_eval("B");
  const Grid b = grid_of(B), binv = grid_of(r_eval("solve(B)"));
  struct Case {
    int inv;
    const Grid* want;
  };
  // Only inv 1 inverts; 0, 2 and -1 keep B as given.
  const Case cases[] = {{0, &b}, {1, &binv}, {2, &b}, {-1, &b}};
  for (const auto& c : cases) {
    D.reset(dense2dense(B, c.inv));
    expect_near(full_of(*D), *c.want, 1e-12, "dense2dense inv " + std::to_string(c.inv));
  }
}

TEST(Vec2Dense, PackedTriangleAndInverse) {
  struct Shape {
    const char* code;
    int order;
    std::vector<double> packed;
  };
  // Three values make order 2 and six make order 3, since n(n+1)/2 is 3 and 6. A one-column or
  // one-row matrix is read as a vector, and a compact integer sequence made real is read like any
  // other.
  const Shape shapes[] = {
      {"c(1, 2, 3, 4, 5, 6)", 3, {1, 2, 3, 4, 5, 6}},
      {"7", 1, {7}},
      {"as.numeric(1:6)", 3, {1, 2, 3, 4, 5, 6}},  // a compact sequence
      {"matrix(c(1, 2, 3), ncol = 1)", 2, {1, 2, 3}},
      {"matrix(c(1, 2, 3, 4, 5, 6), nrow = 1)", 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& s : shapes) {
    std::unique_ptr<Dsym<double>> D(vec2dense(r_eval(s.code), 0));
    EXPECT_EQ(D->nrow, s.order) << s.code;
    EXPECT_EQ(plain(D->packed), s.packed) << s.code;
  }

  r_eval(kDenseFixture);
  SEXP P = r_eval("P");
  const Grid b = grid_of(r_eval("B")), binv = grid_of(r_eval("solve(B)"));
  std::unique_ptr<Dsym<double>> D(vec2dense(P, 0));
  // P holds B's lower triangle by rows, so storing it gives B exactly. inv 1 gives the inverse
  // within 1e-12, and inv 2 leaves B.
  expect_near(full_of(*D), b, 0.0, "vec2dense");
  D.reset(vec2dense(P, 1));
  expect_near(full_of(*D), binv, 1e-12, "vec2dense inverted");
  D.reset(vec2dense(P, 2));
  expect_near(full_of(*D), b, 0.0, "vec2dense inv 2");
}

TEST(RConvert, Errors) {
  struct Case {
    Conv conv;
    const char* code;
    int inv;
    const char* message;
  };
  // Grouped by the check that fails. A table's order is read from the row of its last triplet, so
  // in rbind(c(1, 1, 4), c(3, 1, 1), c(2, 2, 5)) the order is 2 and row 3 lies outside it, while a
  // last row of -1 or 3e9 is no order at all. For symmetry, rbind(c(1, 9), c(2, 3)) differs by 7,
  // beyond 1e-8 times 9. The order-12 case names (9, 4) because 0.001 exceeds the 2e-4 at (5, 2),
  // and 5e-8 fails against 4e-8 for a largest element of 4.
  const Case cases[] = {
      // triplet tables: shape and type
      {Conv::Sparse, "matrix(c(1, 2, 1, 1), ncol = 2)", 0, "tri2sparse: not a triplet table (a matrix of 3 columns)\n"},
      {Conv::Sparse, "data.frame(a = 1, b = 1, c = 1)", 0, "tri2sparse: not a triplet table (a matrix of 3 columns)\n"},
      {Conv::Sparse, "cbind(1:2, 1:2, 1:2)", 0, "tri2sparse: triplet table is of type integer, not real\n"},
      {Conv::Sparse, "matrix(numeric(0), 0, 3)", 0, "tri2sparse: triplet table has no rows\n"},
      // row and column numbers
      {Conv::Sparse, "rbind(c(1, 1, 4), c(NA, 1, 1), c(2, 2, 5))", 0, "tri2sparse: triplet 2 has a missing row number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(NA, 1, 1))", 0, "tri2sparse: triplet 2 has a missing row number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, NaN, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has a missing column number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, 1.5, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has column number 1.5, not a whole number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, 1, 1), c(2.5, 2, 5))", 0,
       "tri2sparse: triplet 3 has row number 2.5, not a whole number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, 0, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has column number 0 outside 1 .. 2\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(3, 1, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has row number 3 outside 1 .. 2\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, -Inf, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has column number -inf outside 1 .. 2\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(-1, 1, 1))", 0, "tri2sparse: triplet 2 has row number -1, not a valid order\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(3e9, 1, 1))", 0,
       "tri2sparse: triplet 2 has row number 3000000000, not a valid order\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(1, 2, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 at row 1 column 2 lies above the diagonal\n"},
      // values and repeats
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, 1, NA), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has a value that is not a finite number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, 1, Inf), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 has a value that is not a finite number\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(2, 1, 1), c(2, 2, 5), c(2, 1, 2))", 0,
       "tri2sparse: triplet 4 repeats row 2 column 1\n"},
      // compressed rows need the row order
      {Conv::Sparse, "rbind(c(2, 2, 5), c(1, 1, 4), c(2, 1, 1))", 0,
       "tri2sparse: triplet 2 is in row 1 after row 2: the table must be sorted by row\n"},
      {Conv::Sparse, "rbind(c(1, 1, 4), c(3, 3, 5))", 0, "tri2sparse: row 2 has no triplet\n"},
      {Conv::Sparse, "rbind(c(2, 2, 5))", 0, "tri2sparse: row 1 has no triplet\n"},
      // the full form reads the same tables
      {Conv::Csr, "rbind(c(1, 1, 4), c(1, 2, 1), c(2, 2, 5))", 0,
       "tri2sparse: triplet 2 at row 1 column 2 lies above the diagonal\n"},
      {Conv::Csr, "rbind(c(2, 2, 5), c(2, 2, 4))", 0, "tri2sparse: triplet 2 repeats row 2 column 2\n"},
      // the inverse of a table
      {Conv::TriDense, "cbind(1:2, 1:2, 1:2)", 0, "tri2dense: triplet table is of type integer, not real\n"},
      {Conv::TriDense, "rbind(c(3, 1, 4), c(2, 2, 5))", 0, "tri2dense: triplet 1 has row number 3 outside 1 .. 2\n"},
      {Conv::TriDense, "rbind(c(1, 1, 4), c(1, 1, 5))", 0, "tri2dense: triplet 2 repeats row 1 column 1\n"},
      {Conv::TriDense, "rbind(c(1, 1, 1), c(2, 1, 2), c(2, 2, 1))", 0, "dpptrf: matrix is not positive definite (2)\n"},
      {Conv::TriDense, "rbind(c(1, 1, 1), c(3, 3, 1))", 0, "dpptrf: matrix is not positive definite (2)\n"},
      // square matrices
      {Conv::Dense, "c(1, 2, 3, 4)", 0, "dense2dense: not a matrix\n"},
      {Conv::Dense, "matrix(1, 2, 3)", 0, "dense2dense: matrix is 2 x 3, not square\n"},
      {Conv::Dense, "matrix(1:4, 2)", 0, "dense2dense: matrix is of type integer, not real\n"},
      {Conv::Dense, "matrix(letters[1:4], 2)", 0, "dense2dense: matrix is of type character, not real\n"},
      {Conv::Dense, "matrix(numeric(0), 0, 0)", 0, "dense2dense: matrix is empty\n"},
      {Conv::Dense, "matrix(c(1, NA, 0, 1), 2)", 0, "dense2dense: element (2, 1) is not a finite number\n"},
      {Conv::Dense, "matrix(c(1, 0, 0, NaN), 2)", 1, "dense2dense: element (2, 2) is not a finite number\n"},
      // The upper triangle, which is not stored, must mirror the lower one:
      // at every order, named where it differs most.
      {Conv::Dense, "rbind(c(1, NA), c(2, 3))", 0, "dense2dense: element (1, 2) is not a finite number\n"},
      {Conv::Dense, "rbind(c(1, 9), c(2, 3))", 0,
       "dense2dense: matrix is not symmetric: element (2, 1) differs from element (1, 2) by 7, more than 1e-8 of its "
       "largest element 9\n"},
      {Conv::Dense, "local({ m <- diag(12); m[9, 4] <- 1e-3; m[5, 2] <- -2e-4; m })", 0,
       "dense2dense: matrix is not symmetric: element (9, 4) differs from element (4, 9) by 0.001, more than 1e-8 "
       "of its largest element 1\n"},
      {Conv::Dense, "rbind(c(4, 2 + 5e-8), c(2, 3))", 1,
       "dense2dense: matrix is not symmetric: element (2, 1) differs from element (1, 2) by 5e-08, more than 1e-8 "
       "of its largest element 4\n"},
      {Conv::Dense, "matrix(c(1, 2, 2, 1), 2)", 1, "dpptrf: matrix is not positive definite (2)\n"},
      // packed vectors
      {Conv::Vec, "1:6", 0, "vec2dense: packed vector is of type integer, not real\n"},
      {Conv::Vec, "list(1, 2, 3)", 0, "vec2dense: packed vector is of type list, not real\n"},
      {Conv::Vec, "numeric(0)", 0, "vec2dense: packed vector is empty\n"},
      {Conv::Vec, "c(1, 2, 3, 4, 5, 6, 7)", 0, "vec2dense: packed vector has 7 values, not n(n+1)/2 for any order n\n"},
      {Conv::Vec, "c(1, 2)", 0, "vec2dense: packed vector has 2 values, not n(n+1)/2 for any order n\n"},
      {Conv::Vec, "matrix(as.numeric(1:20), 4)", 0, "vec2dense: an object of dimensions 4 x 5 is not a packed vector\n"},
      {Conv::Vec, "structure(diag(3), class = 'foo')", 0,
       "vec2dense: an object of dimensions 3 x 3 is not a packed vector\n"},
      {Conv::Vec, "array(as.numeric(1:12), c(2, 3, 2))", 0,
       "vec2dense: an object of dimensions 2 x 3 x 2 is not a packed vector\n"},
      {Conv::Vec, "c(1, NA, 3)", 0, "vec2dense: value 2 is not a finite number\n"},
      {Conv::Vec, "c(1, 2, 1)", 1, "dpptrf: matrix is not positive definite (2)\n"},
  };
  // tri2dense does not require a triplet in every row. In rbind(c(1, 1, 1), c(3, 3, 1)) row 2
  // stays empty, and its zero diagonal stops the factorization at 2, where tri2sparse reports the
  // empty row instead.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.conv, r_eval(c.code), c.inv), c.message) << c.code;
}

// One large row number in a table must not make a triangle that the
// inversion would refuse anyway.
TEST(RConvert, OversizedTableOrder) {
  // With 4-byte indices, the last row, 50000, sets the order. The converter must refuse it with a
  // message instead of building a packed triangle of 50000 * 50001 / 2 = 1250025000 values.
  if (sizeof(lapack_int) != 4) GTEST_SKIP() << "64-bit LAPACK indices";
  EXPECT_EQ(error_of(Conv::TriDense, r_eval("rbind(c(1, 1, 4), c(50000, 1, 1))")),
            "dpptrf: order 50000 is too large for packed inversion\n");
}
