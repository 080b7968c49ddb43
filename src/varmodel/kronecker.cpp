#include "kronecker.h"

#include "helpers.h"
#include "zkerror.h"

#include <algorithm>
#include <cstdint>

// Mixed-radix digits of i over the component orders. A row outside the
// product would hand some component a row it does not have, so it ends the
// call (this also covers a component of order 0, whose product has no rows).
template <typename T>
std::vector<int> Kronecker<T>::component_rows(std::vector<VMtx<T>*>& vms, int i) {
  const size_t m = vms.size();
  // Capped so the product cannot overflow; the cap is past every int row.
  int64_t rows = 1;
  for (const VMtx<T>* vm : vms) rows = vm->size <= 0 ? 0 : std::min(rows * vm->size, int64_t{1} << 32);
  if (i < 0 || i >= rows) zk_stop("Kronecker: row %d outside the %lld rows of the direct product\n", i, (long long)rows);
  if (m == 0) return {};
  std::vector<int> place(m, 1);
  for (size_t k = 1; k < m; k++)
    place[k] = checked_int(static_cast<int64_t>(place[k - 1]) * vms[m - k]->size, "Kronecker");
  return radix(place, i);
}

template <typename T>
Vsp<T> Kronecker<T>::k_sparse_inv_row(std::vector<VMtx<T>*>& vms, int i) {
  const std::vector<int> digits = component_rows(vms, i);
  std::vector<Vsp<double>> rows;
  rows.reserve(vms.size());
  for (size_t k = 0; k < vms.size(); k++) rows.push_back(vms[k]->get_s_inv_row(digits[k]));
  Vsp<T> out;
  out.kprod(rows);
  return out;
}

// The in-place component rows keep their length, so each starts empty with
// the order of its model as length; kprod needs the lengths for the strides.
template <typename T>
void Kronecker<T>::k_sparse_inv_row(std::vector<VMtx<T>*>& vms, int i, Vsp<T>& out) {
  out.idx.clear();
  out.val.clear();
  const std::vector<int> digits = component_rows(vms, i);
  std::vector<Vsp<double>> rows;
  rows.reserve(vms.size());
  for (size_t k = 0; k < vms.size(); k++) {
    rows.emplace_back(vms[k]->size);
    vms[k]->get_s_inv_row(digits[k], rows.back());
  }
  out.kprod(rows);
}

template class Kronecker<double>;
