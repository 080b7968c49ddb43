// A sparse symmetric matrix: the lower triangle (diagonal included) in
// compressed rows, with a column-to-row index through which a full row finds
// its part above the diagonal. The form of known inverse structures given as
// triplet tables, and the one class that exports its stored entries.
#ifndef ZK_SSYM_H
#define ZK_SSYM_H

#include "dsym.h"
#include "mtx.h"

#include <map>
#include <string>
#include <vector>

template <typename T>
class Ssym : public Mtx<T> {
public:
  std::vector<int> rowptr;         // nrow + 1 starts into colind/vals
  std::vector<int> colind;         // column of each stored entry, row by row
  std::vector<T> vals;             // parallel to colind
  std::multimap<int, int> colmap;  // column -> row, one per stored entry

  using Mtx<T>::sparseRow;

  int nnz() override;
  void rcv(int* rows, int* cols, T* v, int offset) override;
  void sparsityMap();
  std::vector<T> denseRow(int i);
  Vsp<T> sparseRow(int i) override;
  void eperm(std::vector<int>& p) override;
  void print(std::string fmt) override;
  void summary() override;
};

#endif
