/*
 * Tests compressed-column storage built from triplet lists. list2scsc sorts unordered and repeated
 * triplets into colptr, rowind and vals, and builds a per-row count and a row-to-column map; the
 * row, column and selection readers must agree with a dense sum taken straight from those arrays.
 * Entries outside the matrix are rejected and leave the object empty. Printing, Cooll column
 * binding, Srvfl row reads and the conversion of Srvfl rows to one-based coordinate arrays are
 * checked too.
 */
#include "triplet_grid.h"
#include "console.h"
#include "cooll.h"
#include "coord.h"
#include "scsc.h"
#include "srvfl.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>

namespace {

// Dense expansion of the compressed arrays, read without any Scsc method.
Grid dense_of(const Scsc<double>& S) {
  Grid d(S.nrow, std::vector<double>(S.ncol, 0.0));
  // Column j's entries sit at positions colptr[j] to colptr[j + 1] - 1, so colptr holds ncol + 1
  // offsets.
  for (int j = 0; j < S.ncol; j++)
    for (int k = S.colptr[j]; k < S.colptr[j + 1]; k++) d[S.rowind[k]][j] += S.vals[k];
  return d;
}

std::vector<double> expand(const Vsp<double>& v) {
  std::vector<double> d(v.len, 0.0);
  // Repeated indices are added, not overwritten, so a vector that keeps duplicates still expands
  // to the right values.
  for (size_t k = 0; k < v.idx.size(); k++) d[v.idx[k]] += v.val[k];
  return d;
}

// Unsorted triplets with many repeated positions; integer values keep sums exact
// and tell entries apart.
Cooll<double> shuffled(int nrow, int ncol, int n, unsigned seed) {
  std::mt19937 g(seed);
  Cooll<double> X = cooll(nrow, ncol, {});
  for (int k = 0; k < n; k++)
    X.entries.push_back({static_cast<int>(g() % nrow), static_cast<int>(g() % ncol), double(k + 1)});
  return X;
}
}  // namespace

TEST(Scsc, SmallExampleLayout) {
  // Column 0 holds (0,0)=3 and (2,0)=1 in row order, giving rowind {0, 2} and vals {3, 1}. Column
  // 1 holds (0,1)=4, so colptr is {0, 2, 3}. The rows have 2, 0 and 1 entries.
  Cooll<double> X = cooll(3, 2, {{2, 0, 1}, {0, 1, 4}, {0, 0, 3}});
  Scsc<double> S;
  S.list2scsc(X);
  EXPECT_EQ(S.nrow, 3);
  EXPECT_EQ(S.ncol, 2);
  EXPECT_EQ(S.colptr, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(S.rowind, (std::vector<int>{0, 2, 0}));
  EXPECT_EQ(S.vals, (std::vector<double>{3, 1, 4}));
  EXPECT_EQ(S.rowcnt, (std::vector<int>{2, 0, 1}));
  std::vector<int> cols{9, 9, 9};
  // The three 9s are gone, so the call replaces what cols held instead of appending.
  S.activeColumns(0, cols);
  EXPECT_EQ(cols, (std::vector<int>{0, 1}));
  EXPECT_EQ(S.denseRow(1), (std::vector<double>{0, 0}));

  Cooll<double> Y = cooll(3, 3, {{1, 0, 2}, {0, 2, 5}});
  Scsc<double> G;
  G.list2scsc(Y);
  // An empty column keeps len equal to nrow but has no entries.
  Vsp<double> empty_col = G.sparseCol(1);
  EXPECT_EQ(empty_col.len, 3);
  EXPECT_TRUE(empty_col.idx.empty() && empty_col.val.empty());
}

TEST(Scsc, AgreesWithDenseSumForUnsortedAndDuplicateTriplets) {
  struct Case { int nrow, ncol, n; unsigned seed; };
  // The cases cover a single column, a single row and no triplets at all.
  std::vector<Case> cases = {{7, 5, 60, 1}, {4, 9, 12, 2}, {6, 1, 15, 3}, {1, 6, 8, 4}, {5, 4, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nrow << "x" << c.ncol << " n=" << c.n);
    Cooll<double> X = shuffled(c.nrow, c.ncol, c.n, c.seed);
    const Grid want = dense_of(X);
    // Per position, the values in the order they were appended.
    std::map<std::pair<int, int>, std::vector<double>> appended;
    for (const auto& e : X.entries) appended[{e.row, e.col}].push_back(e.val);

    Scsc<double> S;
    S.list2scsc(X);
    ASSERT_EQ(S.colptr.size(), size_t(c.ncol + 1));
    EXPECT_EQ(S.colptr.front(), 0);
    // The last offset equals n because repeated positions are stored separately, not merged.
    EXPECT_EQ(S.colptr.back(), c.n);
    EXPECT_EQ(dense_of(S), want);

    std::map<std::pair<int, int>, std::vector<double>> stored;
    for (int j = 0; j < S.ncol; j++) {
      EXPECT_TRUE(std::is_sorted(S.rowind.begin() + S.colptr[j], S.rowind.begin() + S.colptr[j + 1]));
      for (int k = S.colptr[j]; k < S.colptr[j + 1]; k++) stored[{S.rowind[k], j}].push_back(S.vals[k]);
    }
    EXPECT_EQ(stored, appended);  // duplicates kept, next to each other, in appended order

    // The map holds one column per stored entry, n in total.
    EXPECT_EQ(S.rowmap.size(), size_t(c.n));
    for (int i = 0; i < c.nrow; i++) {
      std::vector<int> entry_cols, distinct;
      for (const auto& e : X.entries)
        if (e.row == i) entry_cols.push_back(e.col);
      std::sort(entry_cols.begin(), entry_cols.end());
      std::unique_copy(entry_cols.begin(), entry_cols.end(), std::back_inserter(distinct));

      EXPECT_EQ(S.rowcnt[i], int(entry_cols.size()));
      std::vector<int> mapped;
      // Row i's columns run from first to last in ascending order, repeats included, and their
      // count matches rowcnt.
      for (const int* col = S.rowmap.first(i); col != S.rowmap.last(i); ++col) mapped.push_back(*col);
      EXPECT_EQ(mapped, entry_cols);

      std::vector<int> active;
      S.activeColumns(i, active);
      EXPECT_EQ(active, distinct);

      EXPECT_EQ(S.denseRow(i), want[i]);
      Vsp<double> row = S.sparseRow(i);
      EXPECT_EQ(row.len, c.ncol);
      // sparseRow merges repeated positions, so there is one index for each distinct column.
      EXPECT_EQ(row.idx, distinct);
      EXPECT_EQ(expand(row), want[i]);
    }
    for (int j = 0; j < c.ncol; j++) {
      Vsp<double> col = S.sparseCol(j);
      std::vector<double> want_col(c.nrow);
      for (int i = 0; i < c.nrow; i++) want_col[i] = want[i][j];
      EXPECT_EQ(col.len, c.nrow);
      EXPECT_EQ(expand(col), want_col);
      // The column vector reserves exactly its stored count, repeats included.
      EXPECT_EQ(col.idx.capacity(), size_t(S.colptr[j + 1] - S.colptr[j]));
    }
  }
}

TEST(Scsc, EntryOutsideTheMatrixIsRejected) {
  struct Case { TRIPLET bad; const char* msg; };
  std::vector<Case> cases = {
      {{1, -1, 2.0}, "list2scsc: entry at row 1, column -1 (0-based) lies outside the 3 x 2 matrix\n"},
      {{1, 2, 2.0}, "list2scsc: entry at row 1, column 2 (0-based) lies outside the 3 x 2 matrix\n"},
      {{-1, 0, 2.0}, "list2scsc: entry at row -1, column 0 (0-based) lies outside the 3 x 2 matrix\n"},
      {{3, 1, 2.0}, "list2scsc: entry at row 3, column 1 (0-based) lies outside the 3 x 2 matrix\n"},
  };
  for (const Case& c : cases) {
    // The bad entry sits between two valid ones, so a conversion that has already begun must still
    // refuse it.
    Cooll<double> X = cooll(3, 2, {{0, 0, 1.0}, c.bad, {2, 1, 5.0}});
    Scsc<double> S;
    try {
      S.list2scsc(X);
      ADD_FAILURE() << "no error for " << c.msg;
    } catch (const ZkError& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
    // After a refusal nothing is left half built.
    EXPECT_TRUE(S.colptr.empty());
    EXPECT_TRUE(S.rowmap.empty());
  }
  Cooll<double> neg = cooll(-1, 2, {});
  Scsc<double> S;
  try {
    S.list2scsc(neg);
    ADD_FAILURE() << "no error for a negative row count";
  } catch (const ZkError& e) {
    EXPECT_STREQ(e.what(), "list2scsc rows: size -1 does not fit a 32-bit index\n");
  }
}

TEST(Scsc, SparseColSelectKeepsAndRenumbersRows) {
  Cooll<double> X = shuffled(6, 4, 30, 7);
  const Grid want = dense_of(X);
  Scsc<double> S;
  S.list2scsc(X);
  std::vector<std::vector<int>> keeps = {
      {0, 1, 2, 3, 4, 5}, {-1, 0, -1, 1, 2, -1}, {5, 4, 3, 2, 1, 0}, {-1, -1, -1, -1, -1, -1}};
  for (auto& keep : keeps) {
    // When all rows are dropped, kept is 0, so the buffers below use at least 1 element.
    int kept = *std::max_element(keep.begin(), keep.end()) + 1;
    for (int j = 0; j < S.ncol; j++) {
      // out starts with stale entries and a stale map. After the call len stays 3, pos keeps its
      // one entry, and idx and val hold only this column.
      Vsp<double> out(3);
      out.idx = {7, 7};
      out.val = {1.0, 1.0};
      out.pos[7] = 0;
      S.sparseColSelect(j, keep, out);
      EXPECT_EQ(out.len, 3);
      EXPECT_EQ(out.pos.size(), 1u);
      std::vector<double> got(std::max(kept, 1), 0.0), expect(std::max(kept, 1), 0.0);
      // Several old rows cannot share a new row here, but the sum still handles repeated indices.
      for (size_t k = 0; k < out.idx.size(); k++) got[out.idx[k]] += out.val[k];
      for (int r = 0; r < S.nrow; r++)
        if (keep[r] >= 0) expect[keep[r]] += want[r][j];
      EXPECT_EQ(got, expect);
      if (kept == 0) {
        EXPECT_TRUE(out.idx.empty() && out.val.empty());
      }
    }
  }
}

TEST(Scsc, PrintShowsDenseRows) {
  Cooll<double> X = cooll(2, 3, {{1, 2, 2.5}, {0, 0, 1.0}, {1, 0, -3.0}});
  Scsc<double> S;
  S.list2scsc(X);
  // neqA is set directly and printed as it stands.
  S.neqA = 2;
  console_capture_begin();
  // Each row is printed in dense form, zeros included, with the format applied to every value.
  S.print("%5.1f");
  EXPECT_EQ(console_capture_end(),
            "Sparse 2x3 matrix compressed column storage:\n"
            "neqA = 2\n"
            "  1.0  0.0  0.0\n"
            " -3.0  0.0  2.5\n");

  Scsc<double> E;
  Cooll<double> none = cooll(0, 2, {});
  E.list2scsc(none);
  console_capture_begin();
  E.print("%5.1f");
  // With zero rows only the header is printed.
  EXPECT_EQ(console_capture_end(), "Sparse 0x2 matrix compressed column storage:\nneqA = 0\n");
}

TEST(Cooll, PrintListsEntriesAsStored) {
  Cooll<double> X = cooll(3, 2, {{2, 0, 1.5}, {0, 1, 4.0}});
  console_capture_begin();
  X.print("%d %d %g");
  // The entries are listed in stored order, not sorted.
  EXPECT_EQ(console_capture_end(), "Cooll class design matrix 3 x 2\n2 0 1.5\n0 1 4\n");
}

TEST(Cooll, Cbind2MergesByRow) {
  Cooll<double> A = cooll(2, 2, {{0, 0, 1.0}, {1, 1, 2.0}});
  Cooll<double> B = cooll(2, 3, {{0, 2, 3.0}});
  // B's columns are shifted by A's 2 columns (2 becomes 4) and merged by row; A and B stay
  // unchanged.
  Cooll<double> C = A.cbind2(B);
  EXPECT_EQ(C.nrow, 2);
  EXPECT_EQ(C.ncol, 5);
  std::vector<std::vector<double>> got;
  for (const auto& e : C.entries) got.push_back({double(e.row), double(e.col), e.val});
  EXPECT_EQ(got, (std::vector<std::vector<double>>{{0, 0, 1}, {0, 4, 3}, {1, 1, 2}}));
  EXPECT_EQ(A.entries.size(), 2u);
  EXPECT_EQ(B.entries.front().col, 2);

  // Row-ordered lists of several entries per row, rows missing on either side.
  Cooll<double> P = cooll(5, 3, {{0, 0, 1}, {0, 2, 2}, {2, 1, 3}, {3, 0, 4}, {3, 1, 5}});
  Cooll<double> Q = cooll(5, 2, {{0, 1, 6}, {1, 0, 7}, {3, 1, 8}, {3, 0, 9}, {4, 1, 10}});
  Cooll<double> R = P.cbind2(Q);
  Grid want(5, std::vector<double>(5, 0.0));
  for (const auto& e : P.entries) want[e.row][e.col] += e.val;
  for (const auto& e : Q.entries) want[e.row][e.col + 3] += e.val;
  EXPECT_EQ(dense_of(R), want);
  EXPECT_EQ(R.entries.size(), 10u);
  std::vector<double> order;
  for (const auto& e : R.entries) order.push_back(e.val);
  // Row 0 gives P's 1 and 2, then Q's 6; row 1 gives 7; row 2 gives 3; row 3 gives P's 4 and 5,
  // then Q's 8 and 9 in Q's own order; row 4 gives 10.
  EXPECT_EQ(order, (std::vector<double>{1, 2, 6, 7, 3, 4, 5, 8, 9, 10}));

  // INT_MAX + 1 columns do not fit an int, so the bind must be refused.
  Cooll<double> wide = cooll(1, INT_MAX, {});
  Cooll<double> one = cooll(1, 1, {});
  try {
    wide.cbind2(one);
    ADD_FAILURE() << "no error for a column count past the index range";
  } catch (const ZkError& e) {
    EXPECT_STREQ(e.what(), "cbind2: size 2147483648 does not fit a 32-bit index\n");
  }
}

TEST(Srvfl, SparseRowReplacesEntriesKeepsLengthAndMap) {
  Srvfl<double> M(3);
  EXPECT_EQ(M.nrow, 3);
  M.rows[1] = {{2, 5.0}, {0, 7.0}};
  Vsp<double> out(9);
  out.idx = {4};
  out.val = {1.0};
  out.pos[4] = 0;
  // Pairs are copied in list order, unsorted; out.len and the stale pos entry stay as they were.
  M.sparseRow(1, out);
  EXPECT_EQ(out.len, 9);
  EXPECT_EQ(out.pos.size(), 1u);
  EXPECT_EQ(out.idx, (std::vector<int>{2, 0}));
  EXPECT_EQ(out.val, (std::vector<double>{5.0, 7.0}));
  M.sparseRow(0, out);
  EXPECT_TRUE(out.idx.empty() && out.val.empty());
}

TEST(Coord, Srvfl2rcvWritesOneBasedEntriesRowByRow) {
  Srvfl<double> M(2);
  M.rows[0] = {{0, 5.0}};
  M.rows[1] = {{0, 5.0}, {1, 7.0}};
  Coord<double> C;
  // The arrays are sized to the entry count beforehand; srvfl2rcv fills them.
  C.irow.resize(3);
  C.jcol.resize(3);
  C.vals.resize(3);
  C.srvfl2rcv(M);
  EXPECT_EQ(C.irow, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(C.jcol, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(C.vals, (std::vector<double>{5, 5, 7}));

  // Rows in list order, empty rows skipped; compared through the dense form.
  Srvfl<double> N(4);
  N.rows[0] = {{3, 1.0}, {0, 2.0}};
  N.rows[2] = {{1, 3.0}, {2, 4.0}, {0, 5.0}};
  N.rows[3] = {{3, 6.0}};
  Coord<double> D;
  D.irow.resize(6);
  D.jcol.resize(6);
  D.vals.resize(6);
  D.srvfl2rcv(N);
  // Row index 1 is empty and adds nothing. Rows 0, 2 and 3 become 1, 3 and 4, and each row keeps
  // its list order, so the columns 3 and 0 come out as 4 and 1.
  EXPECT_EQ(D.irow, (std::vector<int>{1, 1, 3, 3, 3, 4}));
  EXPECT_EQ(D.jcol, (std::vector<int>{4, 1, 2, 3, 1, 4}));
  EXPECT_EQ(D.vals, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}
