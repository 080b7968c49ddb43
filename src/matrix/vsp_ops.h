// Small operations shared by the producers of sparse rows.
#ifndef ZK_VSP_OPS_H
#define ZK_VSP_OPS_H

#include "mtx.h"
#include "zkerror.h"

// Rows outside a matrix would read past its storage or yield indices beyond
// the row's length.
inline void check_row(const char* what, int i, int n) {
  if (i < 0 || i >= n) zk_stop("Internal error: %s row %d out of range (order %d)\n", what, i, n);
}

// Empties a row's entries; its length and position map stay.
template <typename T>
void clear_entries(Vsp<T>& out) {
  out.idx.clear();
  out.val.clear();
}

template <typename T>
void append(Vsp<T>& out, int j, T x) {
  out.idx.push_back(j);
  out.val.push_back(x);
}

#endif
