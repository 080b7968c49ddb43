// The `own` variance model: its matrix comes from the user's R function,
// named by the structure's first argument and called once when the model is
// made ready (zkown.h). The matrix it keeps is V^-1: a square or packed
// result is V and inverted unless it carries INVERSE other than 1; a triplet
// table is taken as V^-1 as it stands. Rows are the rows of that matrix,
// unscaled, as for a known structure.
#ifndef ZK_OWN_H
#define ZK_OWN_H

#include "vmtx.h"

#include <memory>
#include <string>

template <typename T>
class own : public VMtx<T> {
public:
  std::string fname;          // the user's R function
  int inverse = 1;            // the result's "INVERSE", 1 when it had none
  std::unique_ptr<Mtx<T>> mtx;  // made for this model alone

  // Calls the function with order = size; its matrix must be of that order.
  void own_inv(std::string& f) override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

extern template class own<double>;

#endif
