#include "ssym.h"

#include <algorithm>
#include <cstdint>

template <typename T>
int Ssym<T>::nnz() {
  return static_cast<int>(vals.size());
}

template <typename T>
void Ssym<T>::rcv(int* rows, int* cols, T* v, int offset) {
  for (int i = 0; i < this->nrow; i++)
    for (int k = rowptr[i]; k < rowptr[i + 1]; k++) {
      rows[k] = i + offset;
      cols[k] = colind[k] + offset;
      v[k] = vals[k];
    }
}

template <typename T>
void Ssym<T>::sparsityMap() {
  colmap.clear();
  for (int i = 0; i < this->nrow; i++)
    for (int k = rowptr[i]; k < rowptr[i + 1]; k++) colmap.insert({colind[k], i});
}

template <typename T>
std::vector<T> Ssym<T>::denseRow(int i) {
  const int n = this->nrow;
  std::vector<T> d(static_cast<size_t>(n), T());
  for (int k = rowptr[i]; k < rowptr[i + 1]; k++) d[colind[k]] = vals[k];
  for (int r = i + 1; r < n; r++)
    for (int k = rowptr[r]; k < rowptr[r + 1]; k++)
      if (colind[k] == i) d[r] = vals[k];
  return d;
}

// The stored part of row i (columns <= i) first, then the rows below that
// hold column i, as the index lists them in ascending order.
template <typename T>
Vsp<T> Ssym<T>::sparseRow(int i) {
  std::vector<int> below;
  auto range = colmap.equal_range(i);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second != i) below.push_back(it->second);

  Vsp<T> row;
  row.len = this->nrow;
  const size_t count = static_cast<size_t>(rowptr[i + 1] - rowptr[i]) + below.size();
  row.idx.reserve(count);
  row.val.reserve(count);
  for (int k = rowptr[i]; k < rowptr[i + 1]; k++) {
    row.idx.push_back(colind[k]);
    row.val.push_back(vals[k]);
  }
  for (int r : below)
    for (int k = rowptr[r]; k < rowptr[r + 1]; k++)
      if (colind[k] == i) {
        row.idx.push_back(r);
        row.val.push_back(vals[k]);
      }
  return row;
}

// Through the packed dense triangle: the permutation itself is the one of
// Dsym. Zeros are dropped on the way back, so each row comes out in ascending
// column order without stored zeros.
template <typename T>
void Ssym<T>::eperm(std::vector<int>& p) {
  const int n = this->nrow;
  const uint64_t len = static_cast<uint64_t>(n) * (static_cast<uint64_t>(n) + 1) / 2;
  if (n < 0 || len > std::vector<T>().max_size())
    zk_stop("Ssym eperm: order %d needs %llu packed elements, more than can be stored\n", n,
            static_cast<unsigned long long>(len));

  Dsym<T> d(n);
  for (int i = 0; i < n; i++)
    for (int k = rowptr[i]; k < rowptr[i + 1]; k++) d.packed[Dsym<T>::index(i, colind[k])] = vals[k];
  d.eperm(p);

  const size_t stored = static_cast<size_t>(std::count_if(d.packed.begin(), d.packed.end(), [](T x) { return x != T(); }));
  const int count = checked_int(static_cast<int64_t>(stored), "Ssym eperm");
  colind.assign(static_cast<size_t>(count), 0);
  vals.assign(static_cast<size_t>(count), T());
  rowptr.assign(static_cast<size_t>(n) + 1, 0);
  int pos = 0;
  size_t at = 0;
  for (int j = 0; j < n; j++) {
    rowptr[j] = pos;
    for (int k = 0; k <= j; k++, at++) {
      const T x = d.packed[at];
      if (x != T()) {  // a NaN is kept
        colind[pos] = k;
        vals[pos] = x;
        pos++;
      }
    }
  }
  rowptr[n] = pos;
  if (!colmap.empty()) sparsityMap();
}

template <typename T>
void Ssym<T>::print(std::string fmt) {
  zk_printf("Sparse symmetric class matrix\n");
  for (int i = 0; i < this->nrow; i++) {
    for (T x : denseRow(i)) zk_printf(fmt.c_str(), x);
    zk_printf("\n");
  }
}

// Over the leading block of at most 66 rows and columns.
template <typename T>
void Ssym<T>::summary() {
  zk_printf("Sparse symmetric class matrix summary\n");
  const int b = std::min(this->nrow, 66);
  double ltri = 0.0, trace = 0.0;
  for (int i = 0; i < b; i++) {
    const std::vector<T> d = denseRow(i);
    for (int j = 0; j < i; j++) ltri += d[j];
    trace += d[i];
  }
  zk_printf("SSYM Sum ltri(66) %f trace %f\n", ltri, trace);
}

template class Ssym<double>;
