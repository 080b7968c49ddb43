#include "own.h"

#include "console.h"
#include "registrar.h"
#include "zkerror.h"
#include "zkown.h"

#include <utility>

// Rows are read from the matrix by index, so a matrix of another order than
// the structure's would be read out of its bounds.
template <typename T>
void own<T>::own_inv(std::string& f) {
  fname = f;
  std::unique_ptr<Mtx<T>> m(zkown(this->size, fname, inverse));
  if (m->nrow != this->size)
    zk_stop("Function %s returned a matrix of order %d for a structure of order %d\n", fname.c_str(), m->nrow,
            this->size);
  mtx = std::move(m);
}

template <typename T>
Vsp<T> own<T>::get_s_inv_row(int i) {
  if (!mtx) return VMtx<T>::get_s_inv_row(i);
  return mtx->sparseRow(i);
}

template <typename T>
void own<T>::get_s_inv_row(int i, Vsp<T>& out) {
  if (!mtx) return VMtx<T>::get_s_inv_row(i, out);
  mtx->sparseRow(i, out);
}

template <typename T>
void own<T>::print(std::string fmt) {
  zk_printf("Own inverse structure\n");
  VMtx<T>::print(fmt);
  zk_printf("R function: %s\n", fname.c_str());
  zk_printf("Inverse: %d\n", inverse);
  if (mtx) mtx->print(fmt);
}

template class own<double>;

static const VmClassEntry<own<double>> entry("own");
