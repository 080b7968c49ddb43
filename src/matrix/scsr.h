// A general sparse matrix in compressed rows with a column-to-row index: the
// design matrices read by rows, and the search for identical rows of W1.
#ifndef ZK_SCSR_H
#define ZK_SCSR_H

#include "dsym.h"
#include "mtx.h"
#include "scsc.h"

#include <map>
#include <string>
#include <vector>

template <typename T>
class Scsr : public Mtx<T> {
public:
  std::vector<int> rowptr;         // nrow + 1 starts into colind/vals
  std::vector<int> colind;         // column of each stored entry, row by row
  std::vector<T> vals;             // parallel to colind
  std::multimap<int, int> colmap;  // column -> row; filled only from a triplet table

  using Mtx<T>::sparseRow;

  // This matrix becomes A in compressed rows, each row's columns ascending.
  void csc2csr(const Scsc<T>& A);
  Vsp<T> sparseRow(int i) override;
  void print(std::string fmt) override;
  // Per row: 0 without an identical twin, else the 1-based index of the first
  // row of its group. codes must hold nrow elements.
  void row_dups(std::vector<int>& codes);
  // The full symmetric matrix from m 1-based lower-triangle triplets.
  void tri2scsr(int m, double* r, double* q, double* v);

private:
  bool same_row(int a, int b) const;
  int row_order(int a, int b) const;
};

#endif
