/*
 * Checks the symmetric sparse class Ssym, which stores only the lower triangle by rows, and the
 * compressed-row class Scsr against naive answers computed from the same input. Helpers build each
 * object directly from rows of (column, value) pairs and read results back as stored rows, full
 * dense grids and a column-to-rows multimap, so every test compares the class's arrays and row
 * extraction with a hand-made reference. Ssym tests cover sparse and dense rows, 1-based triplet
 * export, eperm as P A P', its size error, summary and print; Scsr tests cover conversion from
 * compressed columns, row_dups grouping and tri2scsr from 1-based triplets. Printed output is
 * captured between console_capture_begin and console_capture_end.
 */
#include "triplet_grid.h"
#include "console.h"
#include "cooll.h"
#include "scsc.h"
#include "scsr.h"
#include "ssym.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {
using Row = std::vector<std::pair<int, double>>;

// An Ssym from its stored rows, in the given entry order, with its index.
Ssym<double> ssym(const std::vector<Row>& rows) {
  Ssym<double> S;
  S.nrow = static_cast<int>(rows.size());
  // rowptr opens with 0 and each row appends the running entry count, so row i's entries sit at
  // rowptr[i] .. rowptr[i+1]-1; kSmall gives {0, 1, 3, 5}.
  S.rowptr.push_back(0);
  for (const Row& r : rows) {
    for (const auto& e : r) {
      S.colind.push_back(e.first);
      S.vals.push_back(e.second);
    }
    S.rowptr.push_back(static_cast<int>(S.colind.size()));
  }
  // The column index is built only after colind is complete, since tests compare S.colmap with
  // colmap_of of the same rows; columns and values are taken exactly as given, unsorted.
  S.sparsityMap();
  return S;
}

// The stored rows of an Ssym, read from its arrays.
std::vector<Row> rows_of(const Ssym<double>& S) {
  std::vector<Row> out(S.nrow);
  for (int i = 0; i < S.nrow; i++)
    for (int k = S.rowptr[i]; k < S.rowptr[i + 1]; k++) out[i].push_back({S.colind[k], S.vals[k]});
  return out;
}

// The full symmetric matrix the stored lower triangle stands for.
Grid full_of(const std::vector<Row>& rows) {
  const size_t n = rows.size();
  Grid d(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++)
    for (const auto& e : rows[i]) d[i][e.first] = d[e.first][i] = e.second;
  return d;
}

// Column -> rows, built by scanning all rows in order.
std::multimap<int, int> colmap_of(const std::vector<Row>& rows) {
  // Columns in the outer loop and rows in the inner one insert each column's rows in ascending
  // order, and a multimap keeps equal keys in insertion order, so comparing with it also checks
  // the row order inside each column.
  std::multimap<int, int> m;
  for (size_t c = 0; c < rows.size(); c++)
    for (size_t i = 0; i < rows.size(); i++)
      for (const auto& e : rows[i])
        if (e.first == static_cast<int>(c)) m.insert({e.first, static_cast<int>(i)});
  return m;
}

std::vector<double> expand(const Vsp<double>& v) {
  std::vector<double> d(v.len, 0.0);
  // Values are added at their index, so a row that named a column twice would show the sum; every
  // index must be below len.
  for (size_t k = 0; k < v.idx.size(); k++) d[v.idx[k]] += v.val[k];
  return d;
}

// A random symmetric lower triangle of order n, about a third of it filled,
// every diagonal element present; quarters keep sums exact.
std::vector<Row> random_rows(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<Row> rows(n);
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < i; j++)
      if (g() % 3 == 0) rows[i].push_back({j, static_cast<double>(static_cast<int>(g() % 17) + 1) / 4});
    // The diagonal, 10 to 18, is appended last, so every row is stored with columns ascending and
    // ends at its diagonal.
    rows[i].push_back({i, static_cast<double>(static_cast<int>(g() % 9) + 10)});
  }
  return rows;
}

std::string captured(Mtx<double>& M, const std::string& fmt) {
  console_capture_begin();
  M.print(fmt);
  return console_capture_end();
}

// Lower triangle of the full matrix 4 1 0 / 1 5 2 / 0 2 6, as PrintShowsFullRows prints it.
const std::vector<Row> kSmall = {{{0, 4}}, {{0, 1}, {1, 5}}, {{1, 2}, {2, 6}}};

Grid dense_of(const Scsr<double>& R) {
  Grid d(R.nrow, std::vector<double>(R.ncol, 0.0));
  for (int i = 0; i < R.nrow; i++)
    for (int k = R.rowptr[i]; k < R.rowptr[i + 1]; k++) d[i][R.colind[k]] += R.vals[k];
  return d;
}

Scsr<double> csr_of(Cooll<double> X) {
  Scsc<double> C;
  // Goes through compressed columns: list2scsc fills C from the triplets, then csc2csr lays the
  // same entries out by rows.
  C.list2scsc(X);
  Scsr<double> R;
  R.csc2csr(C);
  return R;
}

// An Scsr holding the given rows as stored.
Scsr<double> csr_rows(int ncol, const std::vector<Row>& rows) {
  // Rows are copied without sorting or merging, so row_dups sees exactly the given order, and
  // colmap stays empty.
  Scsr<double> R;
  R.nrow = static_cast<int>(rows.size());
  R.ncol = ncol;
  R.rowptr.push_back(0);
  for (const Row& r : rows) {
    for (const auto& e : r) {
      R.colind.push_back(e.first);
      R.vals.push_back(e.second);
    }
    R.rowptr.push_back(static_cast<int>(R.colind.size()));
  }
  return R;
}
}  // namespace

TEST(Ssym, SmallExampleRowsAndEntries) {
  Ssym<double> S = ssym(kSmall);
  // Only the stored lower triangle counts: 1 + 2 + 2 = 5.
  EXPECT_EQ(S.nnz(), 5);

  // Row 1 joins its stored entries (0, 1) and (1, 5) with the upper part taken from column 1 of
  // later rows, (2, 2), giving indices 0, 1, 2.
  Vsp<double> r1 = S.sparseRow(1);
  EXPECT_EQ(r1.len, 3);
  EXPECT_EQ(r1.idx, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(r1.val, (std::vector<double>{1, 5, 2}));
  EXPECT_EQ(S.denseRow(0), (std::vector<double>{4, 1, 0}));

  std::vector<int> rows(5), cols(5);
  std::vector<double> vals(5);
  // With base 1 the triplets come out 1-based in stored row-major order: row 1's diagonal, then
  // row 2's two entries, then row 3's.
  S.rcv(rows.data(), cols.data(), vals.data(), 1);
  EXPECT_EQ(rows, (std::vector<int>{1, 2, 2, 3, 3}));
  EXPECT_EQ(cols, (std::vector<int>{1, 1, 2, 2, 3}));
  EXPECT_EQ(vals, (std::vector<double>{4, 1, 5, 2, 6}));

  // No dense copy and no in-place row: the base answers.
  EXPECT_EQ(S.aBei(2, 1).nrow, 0);
  // out starts with stale entries and len 3 so the test can see the inherited call empty idx and
  // val while keeping len.
  Vsp<double> out(3);
  out.idx = {0, 1};
  out.val = {7, 8};
  S.sparseRow(0, out);
  EXPECT_TRUE(out.idx.empty() && out.val.empty());
  EXPECT_EQ(out.len, 3);
}

TEST(Ssym, RowsMatchTheFullMatrix) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<Row> rows = random_rows(9, seed);
    const Grid full = full_of(rows);
    Ssym<double> S = ssym(rows);
    // The index built by sparsityMap must match the naive scan, including the order of rows inside
    // each column.
    EXPECT_EQ(S.colmap, colmap_of(rows));
    for (int i = 0; i < 9; i++) {
      EXPECT_EQ(S.denseRow(i), full[i]) << "row " << i;
      Vsp<double> v = S.sparseRow(i);
      EXPECT_EQ(v.len, 9);
      EXPECT_EQ(expand(v), full[i]) << "row " << i;
      // Indices rise strictly because each stored row is ascending and ends at its diagonal, and
      // the upper part comes from later rows in row order.
      for (size_t k = 1; k < v.idx.size(); k++) EXPECT_LT(v.idx[k - 1], v.idx[k]);
    }
  }
}

TEST(Ssym, RowKeepsStoredOrderBeforeTheUpperPart) {
  // Row 2 stored with its columns out of order, as a triplet table may give it.
  Ssym<double> S = ssym({{{0, 1}}, {{1, 2}}, {{2, 3}, {0, 4}}, {{2, 5}, {3, 6}}});
  // The stored part keeps its given order, 2 then 0, and the upper part follows from row 3's (2,
  // 5), so the result is {2, 0, 3}, not sorted.
  Vsp<double> v = S.sparseRow(2);
  EXPECT_EQ(v.idx, (std::vector<int>{2, 0, 3}));
  EXPECT_EQ(v.val, (std::vector<double>{3, 4, 5}));
}

TEST(Ssym, EpermSmallExample) {
  Ssym<double> S = ssym(kSmall);
  // Row i of the result is old row p[i]: new (1, 0) is old (1, 2) = 2 and new (2, 1) is old (0, 1)
  // = 1.
  std::vector<int> p{2, 1, 0};
  S.eperm(p);
  // eperm reads p and leaves it as given.
  EXPECT_EQ(p, (std::vector<int>{2, 1, 0}));
  const std::vector<Row> want = {{{0, 6}}, {{0, 2}, {1, 5}}, {{1, 1}, {2, 4}}};
  EXPECT_EQ(rows_of(S), want);
  EXPECT_EQ(S.rowptr, (std::vector<int>{0, 1, 3, 5}));
  // colmap is rebuilt for the permuted rows.
  EXPECT_EQ(S.colmap, colmap_of(want));
}

TEST(Ssym, EpermIsPAPt) {
  const std::vector<std::vector<int>> perms = {
      {0, 1, 2, 3, 4, 5, 6, 7},  // identity
      {7, 6, 5, 4, 3, 2, 1, 0},  // reversal
      {1, 0, 2, 3, 4, 5, 6, 7},  // one transposition
      {1, 2, 3, 4, 5, 6, 7, 0},  // one long cycle
      {3, 0, 7, 5, 1, 6, 2, 4},  // several cycles
      {1, 0, 3, 2, 5, 4, 7, 6},  // disjoint pairs
  };
  for (size_t t = 0; t < perms.size(); t++) {
    // Rows stored with columns descending, to see that eperm sorts them.
    std::vector<Row> rows = random_rows(8, 10 + static_cast<unsigned>(t));
    for (Row& r : rows) std::reverse(r.begin(), r.end());
    const Grid a = full_of(rows);
    Ssym<double> S = ssym(rows);
    std::vector<int> p = perms[t];
    S.eperm(p);
    EXPECT_EQ(p, perms[t]);

    const std::vector<Row> got = rows_of(S);
    Grid want(8, std::vector<double>(8));
    for (int i = 0; i < 8; i++)
      for (int j = 0; j < 8; j++) want[i][j] = a[perms[t][i]][perms[t][j]];
    EXPECT_EQ(full_of(got), want) << "permutation " << t;
    for (int i = 0; i < 8; i++)
      for (size_t k = 0; k < got[i].size(); k++) {
        // Every permuted element is moved back into the lower triangle, no zero is kept, and
        // columns in a row strictly ascend even though the input rows were descending.
        EXPECT_LE(got[i][k].first, i);
        EXPECT_NE(got[i][k].second, 0.0);
        if (k > 0) {
          EXPECT_LT(got[i][k - 1].first, got[i][k].first);
        }
      }
    EXPECT_EQ(S.colmap, colmap_of(got));
    EXPECT_EQ(S.nnz(), S.rowptr[8]);
    for (int i = 0; i < 8; i++) EXPECT_EQ(expand(S.sparseRow(i)), want[i]);
  }
}

TEST(Ssym, EpermDropsStoredZerosKeepsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Ssym<double> S = ssym({{{0, 0.0}}, {{0, nan}, {1, 2}}});
  S.colmap.clear();  // an index left empty stays empty
  std::vector<int> p{1, 0};
  S.eperm(p);
  // With p = {1, 0}, new (0, 0) is old (1, 1) = 2, new (1, 0) is old (1, 0) = NaN, and new (1, 1)
  // is the stored 0.0, which is dropped; NaN does not compare equal to zero, so it stays.
  EXPECT_EQ(S.rowptr, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(S.colind, (std::vector<int>{0, 0}));
  EXPECT_EQ(S.vals[0], 2.0);
  EXPECT_TRUE(std::isnan(S.vals[1]));
  EXPECT_TRUE(S.colmap.empty());
}

TEST(Ssym, EpermOfAnOrderTooLargeToExpandStops) {
  Ssym<double> S;
  // With no arrays and an empty p the call still reaches the size error: n(n + 1) / 2 for n = 2^31
  // - 1 is 2^61 - 2^30, the count in the message.
  S.nrow = INT_MAX;
  std::vector<int> p;
  try {
    S.eperm(p);
    FAIL() << "no error";
  } catch (const ZkError& e) {
    EXPECT_STREQ(e.what(),
                 "Ssym eperm: order 2147483647 needs 2305843008139952128 packed elements, more than can be stored\n");
  }
}

TEST(Ssym, SummaryOverTheLeadingBlock) {
  // Naive sums over rows and columns below min(n, 66) of the full matrix.
  for (int n : {0, 5, 66, 70}) {
    const std::vector<Row> rows = random_rows(n, 40 + static_cast<unsigned>(n));
    const Grid a = full_of(rows);
    double ltri = 0, trace = 0;
    for (int i = 0; i < n && i < 66; i++) {
      // Elements strictly below the diagonal are summed once from the full matrix, which equals
      // the stored off-diagonal values.
      for (int j = 0; j < i; j++) ltri += a[i][j];
      trace += a[i][i];
    }
    char line[200];
    std::snprintf(line, sizeof line, "SSYM Sum ltri(66) %f trace %f\n", ltri, trace);
    Ssym<double> S = ssym(rows);
    console_capture_begin();
    S.summary();
    EXPECT_EQ(console_capture_end(), std::string("Sparse symmetric class matrix summary\n") + line) << "n = " << n;
  }
}

TEST(Ssym, PrintShowsFullRows) {
  Ssym<double> S = ssym(kSmall);
  EXPECT_EQ(captured(S, " %g"), "Sparse symmetric class matrix\n 4 1 0\n 1 5 2\n 0 2 6\n");
  Ssym<double> E;
  // Only rowptr = {0} is set, an order 0 matrix, which prints the header and no rows.
  E.rowptr = {0};
  EXPECT_EQ(captured(E, " %g"), "Sparse symmetric class matrix\n");
}

TEST(Scsr, FromCompressedColumnsMatchesDense) {
  std::mt19937 g(7);
  Cooll<double> X = cooll(12, 7, {});
  for (int k = 0; k < 40; k++) {
    int r = static_cast<int>(g() % 12);
    // Rows 4 and 9 are redirected to 0 so the conversion must leave them empty; 40 draws over 84
    // cells can repeat a cell.
    if (r == 4 || r == 9) r = 0;  // rows 4 and 9 stay empty
    X.entries.push_back({r, static_cast<int>(g() % 7), double(k + 1)});
  }
  const Grid want = dense_of(X);
  Scsr<double> R = csr_of(X);
  EXPECT_EQ(R.nrow, 12);
  EXPECT_EQ(R.ncol, 7);
  EXPECT_EQ(dense_of(R), want);
  EXPECT_EQ(R.rowptr.size(), 13u);
  // All 40 triplets survive as separate entries, so repeated cells are not merged; that is why
  // columns within a row are only checked as non-decreasing below.
  EXPECT_EQ(R.rowptr[12], 40);
  EXPECT_EQ(R.colind.size(), 40u);
  EXPECT_EQ(R.rowptr[4], R.rowptr[5]);
  EXPECT_EQ(R.rowptr[9], R.rowptr[10]);
  // The conversion does not build the column index.
  EXPECT_TRUE(R.colmap.empty());
  for (int i = 0; i < 12; i++) {
    for (int k = R.rowptr[i] + 1; k < R.rowptr[i + 1]; k++) EXPECT_LE(R.colind[k - 1], R.colind[k]);
    Vsp<double> v = R.sparseRow(i);
    EXPECT_EQ(v.len, 7);
    EXPECT_EQ(expand(v), want[i]);
  }
}

TEST(Scsr, EmptyRowAndPrint) {
  Scsr<double> R = csr_of(cooll(3, 2, {{2, 0, 1}, {0, 1, 4}, {0, 0, 3}}));
  // Row 0's entries come out in column order, 3 then 4, though column 1 was given first; the empty
  // row 1 repeats rowptr value 2.
  EXPECT_EQ(R.rowptr, (std::vector<int>{0, 2, 2, 3}));
  EXPECT_EQ(R.colind, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(R.vals, (std::vector<double>{3, 4, 1}));
  // The format is applied per element with no separator added, and the header names the order.
  EXPECT_EQ(captured(R, "%4.1f"),
            "Sparse 3x2 matrix compressed row storage:\n 3.0 4.0\n 0.0 0.0\n 1.0 0.0\n");
  Scsr<double> E = csr_of(cooll(0, 2, {}));
  EXPECT_EQ(captured(E, "%g"), "Sparse 0x2 matrix compressed row storage:\n");
}

TEST(Scsr, RowDupsCases) {
  const Row x = {{0, 1}, {2, 3}}, y = {{0, 1}, {1, 3}}, z = {{0, 1}, {2, 4}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::vector<int> codes;
  };
  // Code 0 marks a row with no identical twin; every member of a group gets 1 plus the 0-based
  // index of its first member, so x at rows 0, 2 and 3 gets 1. Rows match only with the same
  // columns and values equal under ==.
  const std::vector<Case> cases = {
      {"x y x x z", {x, y, x, x, z}, {1, 0, 1, 1, 0}},
      {"values 1 and 1.0000001", {{{0, 1}}, {{0, 1.0000001}}}, {0, 0}},
      {"same values, other columns", {{{0, 1}}, {{1, 1}}}, {0, 0}},
      {"a prefix is not a twin", {{{0, 1}}, {{0, 1}, {1, 1}}}, {0, 0}},
      {"NaN equals nothing", {{{0, nan}}, {{0, nan}}}, {0, 0}},
      {"NaN rows among twins", {{{0, nan}}, x, {{0, nan}}, x, {{0, 1}, {1, nan}}}, {0, 2, 0, 2, 0}},
      {"-0 and 0 are equal", {{{0, -0.0}}, {{0, 0.0}}}, {1, 1}},
      {"two groups interleaved", {y, x, y, z, x, z, y}, {1, 2, 1, 4, 2, 4, 1}},
      {"empty rows are alike", {{}, x, {}}, {1, 0, 1}},
      {"one row", {x}, {0}},
      {"no rows", {}, {}},
  };
  for (const Case& c : cases) {
    Scsr<double> R = csr_rows(3, c.rows);
    // Filling with 99 makes sure every code is written, including the zeros.
    std::vector<int> codes(c.rows.size(), 99);
    R.row_dups(codes);
    EXPECT_EQ(codes, c.codes) << c.what;
  }
}

TEST(Scsr, RowDupsOfADesignMatchDenseComparison) {
  // Two crossed factors, 3 and 2 levels, on 10 units: units repeat cells.
  const int a[] = {0, 1, 2, 0, 1, 2, 0, 0, 2, 1};
  // Units with the same levels of both factors give identical indicator rows: units 0, 3 and 7 are
  // all (0, 0) and form the group coded 1.
  const int b[] = {0, 1, 0, 0, 1, 1, 1, 0, 0, 0};
  Cooll<double> X = cooll(10, 5, {});
  for (int u = 0; u < 10; u++) {
    X.entries.push_back({u, a[u], 1.0});
    X.entries.push_back({u, 3 + b[u], 1.0});
  }
  const Grid d = dense_of(X);
  std::vector<int> want(10, 0);
  for (int u = 0; u < 10; u++)
    for (int f = 0; f < 10; f++)
      if (f != u && d[f] == d[u]) {
        // f is the first identical row; if it comes before u it is the group's first member, and
        // if not, u is, so min(f, u) + 1 is the group code.
        want[u] = std::min(f, u) + 1;
        break;
      }
  EXPECT_EQ(want, (std::vector<int>{1, 2, 3, 1, 2, 0, 0, 1, 3, 0}));
  Scsr<double> R = csr_of(X);
  std::vector<int> codes(10);
  R.row_dups(codes);
  EXPECT_EQ(codes, want);
}

TEST(Scsr, RowDupsOfManyRowsMatchEveryPairCompared) {
  // 400 rows drawn from a small pool, so that groups are large and
  // interleaved; the pool holds a NaN row, a -0 row and rows that differ
  // only in a column or a value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> pool = {{{0, 1}, {2, 3}}, {{0, 1}, {1, 3}}, {{0, 1}, {2, 4}}, {{0, -0.0}},
                                 {{0, 0.0}},        {{1, nan}},        {},                 {{0, 1}},
                                 {{2, 1}, {3, 1}}};
  std::mt19937 gen(7);
  std::vector<Row> rows;
  for (int i = 0; i < 400; i++) rows.push_back(pool[gen() % pool.size()]);
  const auto same = [](const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); k++)
      if (a[k].first != b[k].first || !(a[k].second == b[k].second)) return false;
    return true;
  };
  std::vector<int> want(rows.size(), 0);
  for (size_t u = 0; u < rows.size(); u++)
    for (size_t f = 0; f < rows.size(); f++)
      if (f != u && same(rows[f], rows[u])) {
        want[u] = static_cast<int>(std::min(f, u)) + 1;
        break;
      }
  // Four columns cover the pool's highest column index, 3.
  Scsr<double> R = csr_rows(4, rows);
  std::vector<int> codes(rows.size());
  R.row_dups(codes);
  EXPECT_EQ(codes, want);
}

TEST(Scsr, Tri2scsrExampleAndDenseMeaning) {
  {
    std::vector<double> r{1, 2, 2}, q{1, 1, 2}, v{2, 3, 4};
    Scsr<double> R;
    // Three 1-based triplets of a lower triangle, (1, 1, 2), (2, 1, 3) and (2, 2, 4), become the
    // full matrix 2 3 / 3 4: the off-diagonal 3 is stored in both rows.
    R.tri2scsr(3, r.data(), q.data(), v.data());
    EXPECT_EQ(R.nrow, 2);
    EXPECT_EQ(R.ncol, 2);
    EXPECT_EQ(R.rowptr, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(R.colind, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(R.vals, (std::vector<double>{2, 3, 3, 4}));
  }
  // A random lower triangle, every diagonal present, against its full matrix.
  const std::vector<Row> rows = random_rows(9, 77);
  std::vector<double> r, q, v;
  for (int i = 0; i < 9; i++)
    for (const auto& e : rows[i]) {
      // Indices are passed 1-based, as doubles.
      r.push_back(i + 1);
      q.push_back(e.first + 1);
      v.push_back(e.second);
    }
  Scsr<double> R;
  R.tri2scsr(static_cast<int>(r.size()), r.data(), q.data(), v.data());
  EXPECT_EQ(R.nrow, 9);
  EXPECT_EQ(dense_of(R), full_of(rows));
  // Each off-diagonal triplet gives two entries and each of the 9 diagonal ones gives one, so m
  // triplets give 2m - 9.
  EXPECT_EQ(R.colind.size(), 2 * r.size() - 9);
}

TEST(Scsr, Tri2scsrSizesFromTheEntriesMade) {
  struct Case {
    const char* what;
    std::vector<double> r, q, v;
    std::vector<int> rowptr;
    Grid dense;
  };
  const std::vector<Case> cases = {
      // Without diagonal elements, 2m - n would be too small for the entries.
      {"no diagonal", {2, 3, 3}, {1, 1, 2}, {1, 2, 3}, {0, 2, 4, 6}, {{0, 1, 2}, {1, 0, 3}, {2, 3, 0}}},
      // A repeated diagonal element is stored twice and adds up.
      {"repeated diagonal", {1, 1, 2}, {1, 1, 2}, {1, 2, 5}, {0, 2, 3}, {{3, 0}, {0, 5}}},
      {"empty table", {}, {}, {}, {0}, {}},
  };
  for (const Case& c : cases) {
    Scsr<double> R;
    std::vector<double> r = c.r, q = c.q, v = c.v;
    R.tri2scsr(static_cast<int>(r.size()), r.data(), q.data(), v.data());
    // rowptr, colind and vals are sized by the entries actually made: three off-diagonal triplets
    // give six entries in the no-diagonal case.
    EXPECT_EQ(R.rowptr, c.rowptr) << c.what;
    EXPECT_EQ(R.colind.size(), static_cast<size_t>(c.rowptr.back())) << c.what;
    EXPECT_EQ(R.vals.size(), static_cast<size_t>(c.rowptr.back())) << c.what;
    EXPECT_EQ(dense_of(R), c.dense) << c.what;
  }
}

TEST(Scsr, Tri2scsrRejectsIndicesOutsideTheOrder) {
  // The last triplet is not in the largest row: row 3 of an order-2 table.
  std::vector<double> r{3, 2}, q{1, 2}, v{1, 1};
  Scsr<double> R;
  try {
    R.tri2scsr(2, r.data(), q.data(), v.data());
    FAIL() << "no error";
  } catch (const ZkError& e) {
    // Triplets are counted from 1 in the message: the first, with row 3, lies outside the order 2
    // set by the last triplet's row.
    EXPECT_STREQ(e.what(), "tri2scsr: triplet 1 names row or column 3 outside 1 .. 2\n");
  }
  std::vector<double> r0{1, 1}, q0{0, 1}, v0{1, 1};
  // Column 0 is outside the 1-based range, and a NaN row index is refused as well.
  EXPECT_THROW(R.tri2scsr(2, r0.data(), q0.data(), v0.data()), ZkError);
  std::vector<double> rn{std::nan("")}, qn{1}, vn{1};
  EXPECT_THROW(R.tri2scsr(1, rn.data(), qn.data(), vn.data()), ZkError);
}
