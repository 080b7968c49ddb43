/*
 * Holds a square sparse matrix as one list of (column, value) pairs per row, and copies any row
 * into a reusable sparse row.
 */
#include "srvfl.h"

template <typename T>
Srvfl<T>::Srvfl(int n) : rows(static_cast<size_t>(checked_int(n, "Srvfl"))) {
  this->nrow = n;
  this->ncol = n;
}

template <typename T>
void Srvfl<T>::sparseRow(int i, Vsp<T>& out) {
  out.idx.clear();
  out.val.clear();
  for (const col_val<T>& e : rows[i]) {
    out.idx.push_back(e.col);
    out.val.push_back(e.val);
  }
}

template class Srvfl<double>;
