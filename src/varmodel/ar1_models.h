// First-order autoregression: R_ij = phi_0^|i-j|, kept as a Toeplitz matrix by
// bands. ar1: V = R; ar1v: V = s_0 R; ar1h: V = D^(1/2) R D^(1/2), D = diag(s).
// R^-1 is tridiagonal, so a row of V^-1 holds at most three entries.
#ifndef ZK_AR1_MODELS_H
#define ZK_AR1_MODELS_H

#include "structured.h"
#include "vmtx.h"

#include <string>
#include <vector>

template <typename T>
class ar1 : public VMtx<T> {
public:
  Toeplitz<T> mat;

  ~ar1() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

template <typename T>
class ar1v : public VMtx<T> {
public:
  Toeplitz<T> mat;

  ~ar1v() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;

  // Rows of V and of V^-1 with their zeros, for the print.
  std::vector<T> get_d_row(int i);
  std::vector<T> get_d_inv_row(int i);
};

template <typename T>
class ar1h : public VMtx<T> {
public:
  Toeplitz<T> mat;

  ~ar1h() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;

  // Rows of V and of V^-1 with their zeros, for the print.
  std::vector<T> get_d_row(int i);
  std::vector<T> get_d_inv_row(int i);
};

extern template class ar1<double>;
extern template class ar1v<double>;
extern template class ar1h<double>;

#endif
