// Rows of the inverse of a direct product V = V_0 (x) V_1 (x) ... (x) V_(m-1)
// of variance models. The inverse of a direct product is the direct product
// of the inverses, so a row is built from one inverse row of each component
// and V itself is never formed. The first model varies slowest.
#ifndef ZK_KRONECKER_H
#define ZK_KRONECKER_H

#include "mtx.h"
#include "vmtx.h"

#include <vector>

// Holds no state of its own: construct one as a local and ask it for rows.
template <typename T>
class Kronecker : public Mtx<T> {
public:
  // Row i of the inverse of the direct product of vms, each model made ready.
  Vsp<T> k_sparse_inv_row(std::vector<VMtx<T>*>& vms, int i);
  // The same row into out, through the components' in-place rows.
  void k_sparse_inv_row(std::vector<VMtx<T>*>& vms, int i, Vsp<T>& out);

private:
  // Row of each component for row i of the product.
  std::vector<int> component_rows(std::vector<VMtx<T>*>& vms, int i);
};

#endif
