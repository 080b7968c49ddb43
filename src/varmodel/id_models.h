// The identity family and the diagonal model: V = v I (id, ide: v = s_0, or 1
// without a variance value; idv: v = s_0) and V = diag(s) (idh). Every row of
// V^-1 holds one entry, on the diagonal.
#ifndef ZK_ID_MODELS_H
#define ZK_ID_MODELS_H

#include "structured.h"
#include "vmtx.h"

#include <string>

template <typename T>
class id : public VMtx<T> {
public:
  Identity<T> mat;

  ~id() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

// The same model as id under its own keyword.
template <typename T>
class ide : public VMtx<T> {
public:
  Identity<T> mat;

  ~ide() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

template <typename T>
class idv : public VMtx<T> {
public:
  Identity<T> mat;

  ~idv() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

template <typename T>
class idh : public VMtx<T> {
public:
  Diagonal<T> mat;

  ~idh() override = default;
  void store() override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void print(std::string fmt) override;
};

extern template class id<double>;
extern template class ide<double>;
extern template class idv<double>;
extern template class idh<double>;

#endif
