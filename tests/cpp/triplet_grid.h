// Test support: triplet lists and their dense meaning as a grid of rows.
#ifndef ZK_TEST_TRIPLET_GRID_H
#define ZK_TEST_TRIPLET_GRID_H

#include "cooll.h"

#include <vector>

using Grid = std::vector<std::vector<double>>;

inline Cooll<double> cooll(int nrow, int ncol, std::vector<TRIPLET> e) {
  Cooll<double> X;
  X.nrow = nrow;
  X.ncol = ncol;
  X.entries.assign(e.begin(), e.end());
  return X;
}

// Dense meaning of a triplet list: duplicates add up.
inline Grid dense_of(const Cooll<double>& X) {
  Grid d(X.nrow, std::vector<double>(X.ncol, 0.0));
  for (const auto& e : X.entries) d[e.row][e.col] += e.val;
  return d;
}

#endif
