#include "scsc.h"

#include <algorithm>
#include <cstdint>

template <typename T>
void Scsc<T>::list2scsc(Cooll<T>& X) {
  const int nr = checked_int(X.nrow, "list2scsc rows");
  const int nc = checked_int(X.ncol, "list2scsc columns");
  const int nz = checked_int(static_cast<int64_t>(X.entries.size()), "list2scsc");
  // A bad code upstream shows up here as a row or column out of range; taken
  // as is it would shift the column starts or write past the counts.
  for (const TRIPLET& e : X.entries)
    if (e.row < 0 || e.row >= nr || e.col < 0 || e.col >= nc)
      zk_stop("list2scsc: entry at row %d, column %d (0-based) lies outside the %d x %d matrix\n",
              e.row, e.col, nr, nc);

  // Stable: entries that share a position keep the order they came in.
  std::stable_sort(X.entries.begin(), X.entries.end(), triplet_compare);
  this->nrow = nr;
  this->ncol = nc;
  rowind.assign(static_cast<size_t>(nz), 0);
  vals.assign(static_cast<size_t>(nz), T());
  colptr.assign(static_cast<size_t>(nc) + 1, 0);
  rowcnt.assign(static_cast<size_t>(nr), 0);
  size_t k = 0;
  for (const TRIPLET& e : X.entries) {
    rowind[k] = e.row;
    vals[k] = static_cast<T>(e.val);
    colptr[static_cast<size_t>(e.col) + 1]++;
    rowcnt[e.row]++;
    k++;
  }
  for (size_t j = 1; j < colptr.size(); j++) colptr[j] += colptr[j - 1];
  sparsityMap();
}

// Counted, then filled column by column, so each row's columns ascend.
template <typename T>
void Scsc<T>::sparsityMap() {
  const int nr = this->nrow;
  rowmap.start.assign(static_cast<size_t>(nr) + 1, 0);
  rowmap.cols.assign(rowind.size(), 0);
  for (int r : rowind) rowmap.start[static_cast<size_t>(r) + 1]++;
  for (int i = 0; i < nr; i++) rowmap.start[i + 1] += rowmap.start[i];
  std::vector<int> fill(rowmap.start.begin(), rowmap.start.end() - 1);
  for (int j = 0; j < this->ncol; j++)
    for (int k = colptr[j]; k < colptr[j + 1]; k++) rowmap.cols[fill[rowind[k]]++] = j;
}

template <typename T>
Vsp<T> Scsc<T>::sparseCol(int j) {
  Vsp<T> v;
  v.len = this->nrow;
  const int n = colptr[j + 1] - colptr[j];
  v.idx.reserve(static_cast<size_t>(n));
  v.val.reserve(static_cast<size_t>(n));
  for (int k = colptr[j]; k < colptr[j + 1]; k++) {
    v.idx.push_back(rowind[k]);
    v.val.push_back(vals[k]);
  }
  return v;
}

template <typename T>
void Scsc<T>::sparseColSelect(int j, std::vector<int>& keep, Vsp<T>& out) {
  out.idx.clear();
  out.val.clear();
  for (int k = colptr[j]; k < colptr[j + 1]; k++) {
    const int r = keep[rowind[k]];
    if (r >= 0) {
      out.idx.push_back(r);
      out.val.push_back(vals[k]);
    }
  }
}

// The index lists a column once per stored entry; duplicate (row, column)
// entries are one column of the row, whose value is their sum.
template <typename T>
void Scsc<T>::activeColumns(int i, std::vector<int>& out) {
  out.clear();
  for (const int* c = rowmap.first(i); c != rowmap.last(i); ++c)
    if (out.empty() || out.back() != *c) out.push_back(*c);
}

template <typename T>
T Scsc<T>::valueAt(int i, int j) const {
  T v = T();
  for (int k = colptr[j]; k < colptr[j + 1]; k++)
    if (rowind[k] == i) v += vals[k];
  return v;
}

template <typename T>
std::vector<T> Scsc<T>::denseRow(int i) {
  std::vector<T> d(static_cast<size_t>(this->ncol), T());
  std::vector<int> cols;
  activeColumns(i, cols);
  for (int j : cols) d[j] = valueAt(i, j);
  return d;
}

template <typename T>
Vsp<T> Scsc<T>::sparseRow(int i) {
  std::vector<int> cols;
  activeColumns(i, cols);
  Vsp<T> v;
  v.len = this->ncol;
  v.idx.reserve(cols.size());
  v.val.reserve(cols.size());
  for (int j : cols) {
    v.idx.push_back(j);
    v.val.push_back(valueAt(i, j));
  }
  return v;
}

template <typename T>
void Scsc<T>::print(std::string fmt) {
  zk_printf("Sparse %dx%d matrix compressed column storage:\n", this->nrow, this->ncol);
  zk_printf("neqA = %d\n", this->neqA);
  for (int i = 0; i < this->nrow; i++) {
    for (T x : denseRow(i)) zk_printf(fmt.c_str(), x);
    zk_printf("\n");
  }
}

template class Scsc<double>;
