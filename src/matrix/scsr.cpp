#include "scsr.h"

#include "srvfl.h"

#include <algorithm>
#include <cstdint>

template <typename T>
void Scsr<T>::csc2csr(const Scsc<T>& A) {
  const int nr = A.nrow;
  this->nrow = nr;
  this->ncol = A.ncol;
  colind.assign(A.rowind.size(), 0);
  vals.assign(A.vals.size(), T());
  colmap.clear();
  rowptr.assign(static_cast<size_t>(nr) + 1, 0);
  for (int r = 0; r < nr; r++) rowptr[r + 1] = rowptr[r] + A.rowcnt[r];

  std::vector<int> fill(static_cast<size_t>(nr), 0);
  for (int j = 0; j < A.ncol; j++)
    for (int k = A.colptr[j]; k < A.colptr[j + 1]; k++) {
      const int r = A.rowind[k];
      const int at = rowptr[r] + fill[r]++;
      colind[at] = j;
      vals[at] = A.vals[k];
    }
}

template <typename T>
Vsp<T> Scsr<T>::sparseRow(int i) {
  Vsp<T> row;
  row.len = this->ncol;
  const size_t n = static_cast<size_t>(rowptr[i + 1] - rowptr[i]);
  row.idx.reserve(n);
  row.val.reserve(n);
  for (int k = rowptr[i]; k < rowptr[i + 1]; k++) {
    row.idx.push_back(colind[k]);
    row.val.push_back(vals[k]);
  }
  return row;
}

template <typename T>
void Scsr<T>::print(std::string fmt) {
  zk_printf("Sparse %dx%d matrix compressed row storage:\n", this->nrow, this->ncol);
  std::vector<T> d;
  for (int i = 0; i < this->nrow; i++) {
    d.assign(static_cast<size_t>(this->ncol), T());
    for (int k = rowptr[i]; k < rowptr[i + 1]; k++) d[colind[k]] += vals[k];
    for (T x : d) zk_printf(fmt.c_str(), x);
    zk_printf("\n");
  }
}

// Same length, same columns, then same values, compared exactly.
template <typename T>
bool Scsr<T>::same_row(int a, int b) const {
  const int len = rowptr[a + 1] - rowptr[a];
  if (rowptr[b + 1] - rowptr[b] != len) return false;
  const int ka = rowptr[a], kb = rowptr[b];
  for (int k = 0; k < len; k++)
    if (colind[ka + k] != colind[kb + k]) return false;
  for (int k = 0; k < len; k++)
    if (!(vals[ka + k] == vals[kb + k])) return false;
  return true;
}

namespace {
// A total order of values in which a NaN follows every number, so that a
// sort over rows that hold one stays well defined (such a row has no twin).
template <typename T>
int value_order(T x, T y) {
  const bool nx = x != x, ny = y != y;
  if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
  return x < y ? -1 : (y < x ? 1 : 0);
}
}  // namespace

// Rows by length, then columns, then values: identical rows are equivalent.
template <typename T>
int Scsr<T>::row_order(int a, int b) const {
  const int la = rowptr[a + 1] - rowptr[a], lb = rowptr[b + 1] - rowptr[b];
  if (la != lb) return la < lb ? -1 : 1;
  const int ka = rowptr[a], kb = rowptr[b];
  for (int k = 0; k < la; k++)
    if (colind[ka + k] != colind[kb + k]) return colind[ka + k] < colind[kb + k] ? -1 : 1;
  for (int k = 0; k < la; k++) {
    const int c = value_order(vals[ka + k], vals[kb + k]);
    if (c != 0) return c;
  }
  return 0;
}

// Sorting the rows brings identical ones side by side, lowest index first,
// at O(nnz log n) where comparing every pair took O(n^2): at 5000 units the
// pairs alone cost more than the rest of the designs.
template <typename T>
void Scsr<T>::row_dups(std::vector<int>& codes) {
  const int n = this->nrow;
  std::vector<int> order(static_cast<size_t>(n));
  for (int a = 0; a < n; a++) {
    order[a] = a;
    codes[a] = 0;
  }
  std::sort(order.begin(), order.end(), [this](int a, int b) {
    const int c = row_order(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  for (int s = 0; s < n;) {
    int e = s + 1;
    while (e < n && same_row(order[s], order[e])) e++;
    if (e - s > 1)
      for (int i = s; i < e; i++) codes[order[i]] = order[s] + 1;
    s = e;
  }
}

namespace {
// A 1-based row or column of the table as a 0-based index below n. A value
// outside 1 .. n would place an entry in a row that does not exist.
int triplet_index(double x, int n, int k) {
  if (!(x >= 1.0 && x < static_cast<double>(n) + 1.0))
    zk_stop("tri2scsr: triplet %d names row or column %g outside 1 .. %d\n", k + 1, x, n);
  return static_cast<int>(x) - 1;
}
}  // namespace

// Off-diagonal triplets are stored twice, diagonal ones once; the arrays are
// sized from the entries actually made, so a table that lacks or repeats a
// diagonal element still gives consistent storage.
template <typename T>
void Scsr<T>::tri2scsr(int m, double* r, double* q, double* v) {
  int n = 0;
  if (m > 0) {
    const double last = r[m - 1];
    if (!(last >= 1.0 && last < static_cast<double>(INT_MAX) + 1.0))
      zk_stop("tri2scsr: last row %g is not a valid order\n", last);
    n = static_cast<int>(last);
  }
  this->nrow = n;
  this->ncol = n;

  Srvfl<T> rows(n);
  int64_t total = 0;
  for (int k = 0; k < m; k++) {
    const int i = triplet_index(r[k], n, k);
    const int j = triplet_index(q[k], n, k);
    if (r[k] > q[k]) {
      rows.rows[i].push_back({j, static_cast<T>(v[k])});
      rows.rows[j].push_back({i, static_cast<T>(v[k])});
      total += 2;
    } else {
      rows.rows[i].push_back({i, static_cast<T>(v[k])});
      total += 1;
    }
  }

  const int count = checked_int(total, "tri2scsr");
  colind.assign(static_cast<size_t>(count), 0);
  vals.assign(static_cast<size_t>(count), T());
  rowptr.assign(static_cast<size_t>(n) + 1, 0);
  int pos = 0;
  for (int i = 0; i < n; i++) {
    rowptr[i] = pos;
    for (const col_val<T>& e : rows.rows[i]) {
      colind[pos] = e.col;
      vals[pos] = e.val;
      pos++;
    }
  }
  rowptr[n] = pos;
}

template class Scsr<double>;
