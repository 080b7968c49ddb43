// A sparse matrix as one vector of (column, value) pairs per row: the form in
// which the mixed-model matrix is built.
#ifndef ZK_SRVFL_H
#define ZK_SRVFL_H

#include "dsym.h"
#include "mtx.h"

#include <vector>

template <typename T>
struct col_val {
  int col;  // 0-based
  T val;
};

template <typename T>
class Srvfl : public Mtx<T> {
public:
  std::vector<std::vector<col_val<T>>> rows;

  Srvfl() = default;
  // Order n, every row empty.
  explicit Srvfl(int n);

  using Mtx<T>::sparseRow;
  void sparseRow(int i, Vsp<T>& out) override;
};

#endif
