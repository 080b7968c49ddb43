// Compound symmetry: R has 1 on the diagonal and rho = phi_0 everywhere else.
// cor: V = R; corv: V = s_0 R; corh: V = D^(1/2) R D^(1/2), D = diag(s).
// Rows of V^-1 are dense (n entries), scaled from the closed-form R^-1 rows.
#ifndef ZK_COR_MODELS_H
#define ZK_COR_MODELS_H

#include "structured.h"
#include "vmtx.h"

#include <string>

template <typename T>
class cor : public VMtx<T> {
public:
  Uniform<T> mat;

  ~cor() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

template <typename T>
class corv : public VMtx<T> {
public:
  Uniform<T> mat;

  ~corv() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

template <typename T>
class corh : public VMtx<T> {
public:
  Uniform<T> mat;

  ~corh() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

extern template class cor<double>;
extern template class corv<double>;
extern template class corh<double>;

#endif
