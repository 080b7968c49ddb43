// A sparse matrix as 1-based coordinate arrays: the form the sparse direct
// solver takes.
#ifndef ZK_COORD_H
#define ZK_COORD_H

#include "dsym.h"
#include "mtx.h"
#include "srvfl.h"

#include <vector>

template <typename T>
class Coord : public Mtx<T> {
public:
  std::vector<int> irow;
  std::vector<int> jcol;
  std::vector<T> vals;

  // Writes every entry of M, 1-based, row by row; the caller sizes the arrays.
  void srvfl2rcv(Srvfl<T>& M);
};

#endif
