// The two models whose matrix is given element by element and inverted once
// by store(): corgh (a general correlation matrix R with one variance per
// level, V = D^(1/2) R D^(1/2)) and us (V itself, unstructured). Both keep the
// matrix and its inverse packed; rows of V^-1 are copied out of the inverse.
#ifndef ZK_DENSE_MODELS_H
#define ZK_DENSE_MODELS_H

#include "dsym.h"
#include "vmtx.h"

#include <string>

template <typename T>
class corgh : public VMtx<T> {
public:
  Dsym<T> mat;      // R
  Dsym<T> mat_inv;  // R^-1

  ~corgh() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

template <typename T>
class us : public VMtx<T> {
public:
  Dsym<T> mat;      // V
  Dsym<T> mat_inv;  // V^-1

  ~us() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

extern template class corgh<double>;
extern template class us<double>;

#endif
