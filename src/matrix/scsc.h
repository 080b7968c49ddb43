// A sparse matrix in compressed columns with per-row counts and a row-to-column
// index: the form of the design matrices during the search, read whole by
// columns and by rows through the index.
#ifndef ZK_SCSC_H
#define ZK_SCSC_H

#include "cooll.h"
#include "dsym.h"
#include "mtx.h"

#include <string>
#include <vector>

// Row -> column index of a matrix's stored entries: for row i, the columns
// of its entries in ascending order (a duplicate entry is listed again), as
// one flat array with per-row starts.
class RowIndex {
public:
  std::vector<int> start;  // nrow + 1 offsets into cols; empty until built
  std::vector<int> cols;   // one per stored entry, row by row

  size_t size() const { return cols.size(); }
  bool empty() const { return cols.empty(); }
  // Row i's columns, [first(i), last(i)); empty for a row the index lacks.
  const int* first(int i) const { return has(i) ? cols.data() + start[i] : nullptr; }
  const int* last(int i) const { return has(i) ? cols.data() + start[i + 1] : nullptr; }

private:
  bool has(int i) const { return i >= 0 && static_cast<size_t>(i) + 1 < start.size(); }
};

template <typename T>
class Scsc : public Mtx<T> {
public:
  std::vector<int> colptr;      // ncol + 1 starts into rowind/vals
  std::vector<int> rowind;      // row of each stored entry, column by column
  std::vector<T> vals;          // parallel to rowind
  std::vector<int> rowcnt;      // stored entries per row
  RowIndex rowmap;              // row -> columns, one per stored entry

  using Mtx<T>::sparseRow;

  // Builds this (empty) matrix from X; X is sorted in place.
  void list2scsc(Cooll<T>& X);
  void sparsityMap();

  Vsp<T> sparseCol(int j);
  // Column j restricted to the rows with keep[r] >= 0, renumbered to keep[r].
  void sparseColSelect(int j, std::vector<int>& keep, Vsp<T>& out);
  void activeColumns(int i, std::vector<int>& out);
  std::vector<T> denseRow(int i);
  Vsp<T> sparseRow(int i) override;
  void print(std::string fmt) override;

private:
  T valueAt(int i, int j) const;
};

#endif
