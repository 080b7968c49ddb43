/*
 * Copies a row-stored sparse matrix into 1-based coordinate triplets.
 */
#include "coord.h"

#include <algorithm>
#include <cstdint>

template <typename T>
void Coord<T>::srvfl2rcv(Srvfl<T>& M) {
  size_t longest = 0;
  for (const auto& r : M.rows) longest = std::max(longest, r.size());
  Vsp<T> row;
  row.idx.reserve(longest);
  row.val.reserve(longest);
  size_t k = 0;
  const int n = checked_int(static_cast<int64_t>(M.rows.size()), "srvfl2rcv");
  for (int r = 0; r < n; r++) {
    M.sparseRow(r, row);
    for (size_t e = 0; e < row.idx.size(); e++, k++) {
      // k runs on across rows, so M's entries land consecutively; row 0, column 2 becomes (1, 3).
      irow[k] = r + 1;
      jcol[k] = row.idx[e] + 1;
      vals[k] = row.val[e];
    }
  }
}

template class Coord<double>;
