/*
 * Exercises the packed symmetric matrix Dsym<T> against full dense reference matrices. Helpers
 * pack a full matrix into the lower triangle row by row and unpack it again, build random
 * symmetric or positive definite inputs from fixed seeds, and capture ZkError messages. Typed
 * tests run eperm, vperm, the in-place sparseRow and the empty-entry answers for both double and
 * int. The rest check the relative cut of by-value rows, aBei, the base Mtx fallbacks, invert
 * through dpptrf, print, 64-bit packed positions and the size errors. Each expected value is
 * computed independently from the full form.
 */
#include "dsym.h"

#include "console.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {
// Row-major nested vectors holding both triangles, used as the reference form that packed results
// are compared with.
template <typename T>
using Full = std::vector<std::vector<T>>;

// Packs a full symmetric matrix row by row, lower triangle.
template <typename T>
Dsym<T> pack(const Full<T>& a) {
  // Row i contributes i+1 entries, so order 3 yields a00, a10, a11, a20, a21, a22: six values,
  // which is the count the Dsym constructor demands.
  const int n = static_cast<int>(a.size());
  std::vector<T> v;
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) v.push_back(a[i][j]);
  return Dsym<T>(n, v);
}

// Expands the packed lower triangle into a full matrix by walking it in order.
template <typename T>
Full<T> unpack(const Dsym<T>& d) {
  const int n = d.nrow;
  Full<T> a(n, std::vector<T>(n));
  // k walks the packed array in the same order pack wrote it; the final check fails if packed
  // holds more than n(n+1)/2 values.
  size_t k = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) a[i][j] = a[j][i] = d.packed[k++];
  EXPECT_EQ(k, d.packed.size());
  return a;
}

// Entries are integers from -9 to 9; for floating types they are divided by 4, so every value is
// an exact quarter and tests can compare with EXPECT_EQ. For int the divisor is 1.
template <typename T>
Full<T> random_sym(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-9, 9);
  Full<T> a(n, std::vector<T>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) a[i][j] = a[j][i] = static_cast<T>(dist(gen)) / static_cast<T>(std::is_floating_point<T>::value ? 4 : 1);
  return a;
}

// Symmetric positive definite: M M' + n I.
Full<double> random_spd(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  // a[i][j] sums m[i][k]*m[j][k], which is M M' and has no negative eigenvalue; adding n on the
  // diagonal lifts the smallest eigenvalue to at least n, so Cholesky always succeeds.
  Full<double> m(n, std::vector<double>(n)), a(n, std::vector<double>(n, 0.0));
  for (auto& r : m)
    for (auto& x : r) x = dist(gen);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      for (int k = 0; k < n; k++) a[i][j] += m[i][k] * m[j][k];
      if (i == j) a[i][j] += n;
    }
  return a;
}

// Returns the what() text of a ZkError thrown by f, or an empty string if nothing is thrown, so
// comparing with an expected message fails visibly; other exception types propagate.
std::string error_of(void (*f)(void*), void* data) {
  try {
    f(data);
  } catch (const ZkError& e) {
    return e.what();
  }
  return "";
}

// Covers orders 0 and 1, reversals, the identity, one cycle in each direction, transposition pairs
// and fixed points mixed with swaps, plus shuffles of orders 8 and 11 from seed 7, which repeat on
// every run.
std::vector<std::vector<int>> permutation_table() {
  std::vector<std::vector<int>> t = {
      {},
      {0},
      {1, 0},
      {2, 1, 0},
      {0, 1, 2, 3},
      {1, 2, 3, 4, 0},
      {4, 0, 1, 2, 3},
      {1, 0, 3, 2, 5, 4},
      {0, 2, 1, 3, 5, 4, 6},
  };
  std::mt19937 gen(7);
  for (int n : {8, 11}) {
    std::vector<int> p(n);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), gen);
    t.push_back(p);
  }
  return t;
}
}  // namespace

// Each TYPED_TEST below runs once with double and once with int elements.
template <typename T>
class DsymTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, int>;
TYPED_TEST_SUITE(DsymTyped, ElementTypes);

// Entry (i,j) of the result must be a[perm[i]][perm[j]]; for perm {1,0} the new (0,0) is the old
// (1,1). Unlike vperm, eperm must leave p as it was.
TYPED_TEST(DsymTyped, EpermIsPAPt) {
  for (const auto& perm : permutation_table()) {
    const int n = static_cast<int>(perm.size());
    // The seed depends on n, so each order gets a different matrix.
    Full<TypeParam> a = random_sym<TypeParam>(n, 100 + n);
    Dsym<TypeParam> d = pack(a);
    std::vector<int> p = perm;
    d.eperm(p);
    EXPECT_EQ(p, perm) << "eperm must not change p";
    Full<TypeParam> want(n, std::vector<TypeParam>(n));
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) want[i][j] = a[perm[i]][perm[j]];
    EXPECT_EQ(unpack(d), want) << "order " << n;
  }
}

TYPED_TEST(DsymTyped, VpermFollowsCyclesAndResetsP) {
  struct Case {
    std::vector<int> p;
    size_t extra;  // elements of v beyond p, which must stay put
  };
  // The extra count pads v past the end of p, checking that vperm touches only the first p.size()
  // entries.
  std::vector<Case> cases = {{{}, 2}, {{0, 1, 2}, 0}, {{2, 0, 1}, 0}, {{1, 0, 3, 2}, 1}, {{3, 2, 1, 0}, 2}};
  for (const auto& perm : permutation_table()) cases.push_back({perm, 0});
  for (const auto& c : cases) {
    std::vector<TypeParam> v(c.p.size() + c.extra);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<TypeParam>(10 * i + 1);
    std::vector<TypeParam> want = v;
    // want[i] = v[p[i]]: with p {2,0,1} and v {1,11,21}, want is {21,1,11}.
    for (size_t i = 0; i < c.p.size(); i++) want[i] = v[c.p[i]];
    std::vector<int> p = c.p;
    vperm(v, p);
    EXPECT_EQ(v, want);
    std::vector<int> id(c.p.size());
    std::iota(id.begin(), id.end(), 0);
    // vperm consumes its map by leaving p as the identity, which is why a copy of c.p is passed.
    EXPECT_EQ(p, id);
  }
  // The 64-bit map that large packed arrays use.
  std::vector<TypeParam> v = {1, 2, 3, 4, 5};
  // Trace: v[0] takes v[3] = 4, v[1] takes v[4] = 5, and so on, giving {4,5,1,2,3}.
  std::vector<int64_t> p = {3, 4, 0, 1, 2};
  vperm(v, p);
  EXPECT_EQ(v, (std::vector<TypeParam>{4, 5, 1, 2, 3}));
  EXPECT_EQ(p, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TYPED_TEST(DsymTyped, InPlaceRowHasEveryColumnAndKeepsLengthAndMap) {
  const int n = 6;
  Full<TypeParam> a = random_sym<TypeParam>(n, 3);
  // A zero entry is planted to show the in-place row still emits it.
  a[2][4] = a[4][2] = 0;
  Dsym<TypeParam> d = pack(a);
  Vsp<TypeParam> out(17);
  // Stale idx and val contents must be replaced, while len 17 and the single pos entry set below
  // must survive every call.
  out.idx = {9, 9};
  out.val = {7, 7};
  out.pos[5] = 1;
  for (int i = 0; i < n; i++) {
    d.sparseRow(i, out);
    std::vector<int> cols(n);
    std::iota(cols.begin(), cols.end(), 0);
    EXPECT_EQ(out.idx, cols);
    EXPECT_EQ(out.val, a[i]);
    EXPECT_EQ(out.len, 17);
    EXPECT_EQ(out.pos.size(), 1u);
  }
}

TYPED_TEST(DsymTyped, AnswersNoStoredEntries) {
  Dsym<TypeParam> d = pack(random_sym<TypeParam>(4, 1));
  // Called through the base reference, nnz reports 0 because dense storage counts no stored
  // entries; rank, neqA and ncol also stay 0 after construction.
  Mtx<TypeParam>& m = d;
  EXPECT_EQ(m.nnz(), 0);
  EXPECT_EQ(d.rank, 0);
  EXPECT_EQ(d.neqA, 0);
  EXPECT_EQ(d.ncol, 0);
}

// The cut is 1e-8 of the largest magnitude in the matrix.
TEST(Dsym, ByValueRowDropsBelow1e8OfTheLargest) {
  // rows (1), (1e-9, 2), (0, 5, 3)
  Dsym<double> d(3, {1, 1e-9, 2, 0, 5, 3});
  // Row 1 is a10 = 1e-9, a11 = 2 and a21 = 5. The largest magnitude is 5, so the cut is 5e-8 and
  // 1e-9 is dropped; len stays the order, 3.
  Vsp<double> r1 = d.sparseRow(1);
  EXPECT_EQ(r1.len, 3);
  EXPECT_EQ(r1.idx, (std::vector<int>{1, 2}));
  EXPECT_EQ(r1.val, (std::vector<double>{2.0, 5.0}));
  Vsp<double> r0 = d.sparseRow(0);
  EXPECT_EQ(r0.idx, (std::vector<int>{0}));
  EXPECT_EQ(r0.val, (std::vector<double>{1.0}));
  Vsp<double> out(3);
  d.sparseRow(1, out);
  // The in-place form keeps 1e-9, so only the by-value row applies the cut.
  EXPECT_EQ(out.idx, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(out.val, (std::vector<double>{1e-9, 2.0, 5.0}));

  // The threshold on magnitude, at and around 1e-8 of the largest (-1 or,
  // scaled, -c); a NaN is kept and passed over as the largest. The scales
  // are powers of two, so the products are exact.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For each scale the cut is c*1e-8. Columns 0 and 1 sit exactly on it and are kept, so the test
  // is at-or-above; 2 and 3 lie just below and are dropped, and the zero is dropped.
  for (double c : {1.0, 0x1p-40, 0x1p30}) {
    const std::vector<double> row = {1e-8, -1e-8, 9.99e-9, -9.99e-9, 0.0, nan, -1.0};
    const int n = static_cast<int>(row.size());
    Full<double> a(n, std::vector<double>(n, 0.0));
    for (int j = 0; j < n; j++) a[0][j] = a[j][0] = c * row[j];
    Vsp<double> r = pack(a).sparseRow(0);
    EXPECT_EQ(r.len, n);
    EXPECT_EQ(r.idx, (std::vector<int>{0, 1, 5, 6})) << c;
    ASSERT_EQ(r.val.size(), 4u);
    EXPECT_EQ(r.val[0], c * 1e-8);
    EXPECT_EQ(r.val[1], c * -1e-8);
    EXPECT_TRUE(std::isnan(r.val[2]));
    EXPECT_EQ(r.val[3], -c);
  }

  // A matrix of zeros gives empty rows; the largest is taken again after the
  // matrix inverts itself.
  Dsym<double> z(2, {0, 0, 0});
  EXPECT_TRUE(z.sparseRow(1).idx.empty());
  // The largest is 1e8, so the cut is 1 and a11 = 1e-8 is dropped. The inverse has diagonal 1e-8
  // and 1e8, so again only 1e8 survives the cut of 1.
  Dsym<double> s(2, {1e8, 0, 1e-8});
  EXPECT_EQ(s.sparseRow(1).idx, std::vector<int>{});
  s.invert();
  EXPECT_EQ(s.sparseRow(0).idx, std::vector<int>{});
  EXPECT_EQ(s.sparseRow(1).idx, std::vector<int>{1});
}

TEST(Dsym, ByValueRowsMatchDenseFilter) {
  const int n = 9;
  Full<double> a = random_sym<double>(n, 11);
  a[3][5] = a[5][3] = 5e-9;
  a[6][6] = -2e-9;
  Full<int> ai = random_sym<int>(n, 12);
  Dsym<double> d = pack(a);
  Dsym<int> di = pack(ai);
  double big = 0;
  for (const auto& r : a)
    for (double x : r) big = std::max(big, std::fabs(x));
  for (int i = 0; i < n; i++) {
    std::vector<int> idx, idx_i;
    std::vector<double> val;
    std::vector<int> val_i;
    for (int j = 0; j < n; j++) {
      // Reference filter: doubles keep nonzero values at or above 1e-8 of the largest; ints keep
      // every nonzero value.
      if (a[i][j] != 0 && std::fabs(a[i][j]) >= 1e-8 * big) idx.push_back(j), val.push_back(a[i][j]);
      if (ai[i][j] != 0) idx_i.push_back(j), val_i.push_back(ai[i][j]);
    }
    Vsp<double> r = d.sparseRow(i);
    EXPECT_EQ(r.idx, idx);
    EXPECT_EQ(r.val, val);
    Vsp<int> ri = di.sparseRow(i);
    EXPECT_EQ(ri.len, n);
    EXPECT_EQ(ri.idx, idx_i);
    EXPECT_EQ(ri.val, val_i);
  }
}

TEST(Dsym, ABeiIsScaledPlusShiftedIdentity) {
  const int n = 7;
  Full<double> b = random_sym<double>(n, 21);
  Dsym<double> d = pack(b);
  struct Case {
    double a, b;
  };
  for (Case c : std::vector<Case>{{1, 0}, {2, 1}, {-0.5, 3.25}, {0, 2}, {1e3, -1e-3}}) {
    Dsym<double> r = d.aBei(c.a, c.b);
    EXPECT_EQ(r.nrow, n);
    Full<double> got = unpack(r);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) EXPECT_DOUBLE_EQ(got[i][j], c.a * b[i][j] + (i == j ? c.b : 0.0));
  }
  EXPECT_EQ(unpack(d), b) << "aBei must leave its matrix alone";

  // Example: rows (1), (1e-9, 2), (0, 5, 3) with a = 2, b = 1.
  Dsym<double> e = Dsym<double>(3, {1, 1e-9, 2, 0, 5, 3}).aBei(2, 1);
  // Trace: diagonals become 1*2+1, 2*2+1 and 3*2+1 = 3, 5, 7, and off-diagonals double; 2e-9 is
  // kept, so aBei applies no cut.
  EXPECT_EQ(plain(e.packed), (std::vector<double>{3, 2e-9, 5, 0, 10, 7}));
}

TEST(Dsym, ABeiOfIntTruncatesEachStepTowardZero) {
  // rows (5), (3, -3), (-7, 1, 4)
  Full<int> b = {{5, 3, -7}, {3, -3, 1}, {-7, 1, 4}};
  struct Case {
    double a, b;
  };
  for (Case c : std::vector<Case>{{0.5, 0}, {0.5, 0.7}, {0.5, -2.5}, {1.5, 0.25}, {-0.5, 1.9}}) {
    Full<int> got = unpack(pack(b).aBei(c.a, c.b));
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        // For int the product is truncated toward zero first, then the shift is added on the
        // diagonal and truncated again; -7*0.5 = -3.5 becomes -3.
        double x = std::trunc(b[i][j] * c.a);
        if (i == j) x = std::trunc(x + c.b);
        EXPECT_EQ(got[i][j], static_cast<int>(x)) << "a=" << c.a << " b=" << c.b << " (" << i << "," << j << ")";
      }
  }
  // 3*0.5 = 1.5 truncates to 1.
  EXPECT_EQ(unpack(pack(b).aBei(0.5, 0))[1][0], 1);
}

// A Mtx subclass with no overrides: aBei returns an order-0 Dsym even though nrow is 4, and eperm
// throws a ZkError whose text ends in a newline.
TEST(Dsym, BaseABeiIsEmptyAndBaseEpermStops) {
  struct Bare : Mtx<double> {};
  Bare m;
  m.nrow = 4;
  Dsym<double> e = m.aBei(2.0, 1.0);
  EXPECT_EQ(e.nrow, 0);
  EXPECT_TRUE(e.packed.empty());
  std::vector<int> p = {1, 0, 3, 2};
  try {
    m.eperm(p);
    ADD_FAILURE() << "base eperm returned";
  } catch (const ZkError& err) {
    EXPECT_STREQ(err.what(), "Base matrix has no eperm\n");
  }
  struct BareInt : Mtx<int> {};
  BareInt mi;
  EXPECT_EQ(mi.aBei(1.0, 1.0).nrow, 0);
  EXPECT_THROW(mi.eperm(p), ZkError);
}

// A*inv must be within 1e-10 of the identity for orders up to 24; the identity must invert to
// itself exactly, and order 0 must invert without error.
TEST(Dsym, InvertRoundTrip) {
  for (int n : {1, 2, 3, 5, 10, 24}) {
    Full<double> a = random_spd(n, 40 + n);
    Dsym<double> d = pack(a);
    d.invert();
    Full<double> inv = unpack(d);
    double worst = 0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double s = 0;
        for (int k = 0; k < n; k++) s += a[i][k] * inv[k][j];
        worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
      }
    EXPECT_LT(worst, 1e-10) << "order " << n;
  }
  Full<double> eye(4, std::vector<double>(4, 0.0));
  for (int i = 0; i < 4; i++) eye[i][i] = 1.0;
  Dsym<double> id = pack(eye);
  std::vector<double> before = plain(id.packed);
  id.invert();
  EXPECT_EQ(plain(id.packed), before);
  Dsym<double> empty(0);
  empty.invert();
  EXPECT_TRUE(empty.packed.empty());
}

TEST(Dsym, InvertOfNonPositiveDefiniteStops) {
  struct Case {
    Full<double> a;
    const char* message;
  };
  // The number in each message is the 1-based order of the first leading minor that fails. Rows 1
  // and 2 are equal, so minor 2 is zero; -1 fails at 1; the -1 in the third diagonal fails at 3.
  std::vector<Case> cases = {
      {{{1, 1, 0}, {1, 1, 0}, {0, 0, 4}}, "dpptrf: matrix is not positive definite (2)\n"},
      {{{-1, 0}, {0, 2}}, "dpptrf: matrix is not positive definite (1)\n"},
      {{{2, 0, 0}, {0, 3, 0}, {0, 0, -1}}, "dpptrf: matrix is not positive definite (3)\n"},
  };
  for (auto& c : cases) {
    Dsym<double> d = pack(c.a);
    EXPECT_EQ(error_of([](void* p) { static_cast<Dsym<double>*>(p)->invert(); }, &d), c.message);
  }
}

// print writes a header, then row i's i+1 lower entries in the given format and a newline per row;
// order 0 prints only the header.
TEST(Dsym, PrintsLowerTriangleByRows) {
  Dsym<int> ones(2, {1, 1, 1});
  console_capture_begin();
  ones.print(" %d");
  EXPECT_EQ(console_capture_end(), "Dense symmetric class matrix\n 1\n 1 1\n");

  Dsym<double> d(3, {1, 1e-9, 2, 0, 5, -3.5});
  console_capture_begin();
  // 1e-9 prints as 0.00 through the format alone, because print applies no cut.
  d.print("%6.2f");
  EXPECT_EQ(console_capture_end(),
            "Dense symmetric class matrix\n"
            "  1.00\n"
            "  0.00  2.00\n"
            "  0.00  5.00 -3.50\n");

  Dsym<double> none(0);
  console_capture_begin();
  none.print("%f");
  EXPECT_EQ(console_capture_end(), "Dense symmetric class matrix\n");
}

TEST(Dsym, PackedPositionsUse64BitArithmetic) {
  // Orders where i(i+1) overflows an int.
  struct Case {
    int i, j;
  };
  for (Case c : std::vector<Case>{{46340, 0}, {46341, 17}, {65535, 65535}, {65536, 3}, {INT_MAX, INT_MAX - 1}}) {
    const unsigned long long i = static_cast<unsigned long long>(c.i), j = static_cast<unsigned long long>(c.j);
    // index(i,j) is i(i+1)/2 + j and gives the same value with its arguments swapped; 46341*46342
    // already exceeds INT_MAX.
    const unsigned long long want = i * (i + 1) / 2 + j;
    EXPECT_EQ(Dsym<double>::index(c.i, c.j), want);
    EXPECT_EQ(Dsym<int>::index(c.j, c.i), want);
  }
  // 46341*46342/2 = 1073767311 and 65536*65537/2 = 2147516416, both past what int arithmetic could
  // give.
  EXPECT_EQ(Dsym<double>::packed_length(46341), 1073767311u);
  EXPECT_EQ(Dsym<int>::packed_length(65536), 2147516416u);
}

TEST(Dsym, UnstorableSizesStop) {
  EXPECT_EQ(error_of([](void*) { Dsym<double> d(INT_MAX); }, nullptr),
            "Dsym: order 2147483647 needs 2305843008139952128 packed elements, more than can be stored\n");
  // Construction rejects a negative order, and a value list whose count differs from n(n+1)/2,
  // naming the needed count.
  EXPECT_EQ(error_of([](void*) { Dsym<double> d(-1); }, nullptr), "Dsym: negative order -1\n");
  EXPECT_EQ(error_of([](void*) { Dsym<double> d(3, {1, 2, 3, 4}); }, nullptr),
            "Dsym: 4 packed values given for order 3, 6 needed\n");
}

TEST(Dsym, InvertRefusesOrdersBeyondLapackIndexRange) {
  // LAPACKE's row-major copy is sized n(n+1) in 32-bit arithmetic; the check
  // must come before any element is touched (this matrix holds none).
  if (sizeof(lapack_int) > 4) GTEST_SKIP() << "64-bit LAPACK integers";
  Dsym<double> d;
  d.nrow = 46341;
  EXPECT_EQ(error_of([](void* p) { static_cast<Dsym<double>*>(p)->invert(); }, &d),
            "dpptrf: order 46341 is too large for packed inversion\n");
}
