// The variance models built on a known inverse structure (known.h):
//   vm    the known matrix is V^-1 as it stands;
//   vrk   V = a G + e I, inverted densely from the dense G;
//   tvrk  the same V^-1 from a sparse K = G^-1 without forming G: the Schur
//         complement K/a - (K/a)(K/a + I/e)^-1 (K/a) through the sparse solver.
// a and e are the model's first two variance parameters. Each model borrows
// the known matrix from the table and never releases it.
#ifndef ZK_KNOWN_MODELS_H
#define ZK_KNOWN_MODELS_H

#include "dsym.h"
#include "known.h"
#include "vmtx.h"

#include <array>
#include <string>
#include <vector>

template <typename T>
class vm : public VMtx<T> {
public:
  std::string source;
  std::string singG;
  int inverse = 0;
  double logdet = 0.0;
  std::array<int, 2> geneticGroups{};
  Mtx<T>* mtx = nullptr;  // borrowed from the table

  ~vm() override = default;
  void ainv(known_struct<T>& ks) override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void permutation(std::vector<int>& p) override;
  void summary() override;
  void print(std::string fmt) override;
};

template <typename T>
class vrk : public VMtx<T> {
public:
  std::string source;
  std::string singG;
  int inverse = 0;
  double logdet = 0.0;
  std::array<int, 2> geneticGroups{};
  Dsym<T> vinv;           // (a G + e I)^-1
  Mtx<T>* mtx = nullptr;  // G, borrowed from the table
  double additive = 0.0;
  double non_additive = 0.0;

  ~vrk() override = default;
  void ainv(known_struct<T>& ks) override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
  void permutation(std::vector<int>& p) override;
  void print(std::string fmt) override;
};

template <typename T>
class tvrk : public VMtx<T> {
public:
  std::string source;
  std::string singG;
  int inverse = 0;
  double logdet = 0.0;
  std::array<int, 2> geneticGroups{};
  Mtx<T>* mtx = nullptr;  // K = G^-1, borrowed from the table
  Dsym<T> vinv;           // (a G + e I)^-1
  double additive = 0.0;
  double non_additive = 0.0;

  ~tvrk() override = default;
  void ainv(known_struct<T>& ks) override;
  Vsp<T> get_s_inv_row(int i) override;
  void get_s_inv_row(int i, Vsp<T>& out) override;
};

// The Schur complement on variables 1 .. n of the symmetric matrix of order N
// whose lower triangle the 1-based triplets give, through the sparse solver:
// its lower triangle, column by column, in n*n values. A failed phase of the
// solver ends the call.
std::vector<double> schur_lower(int N, int n, std::vector<int>& rows, std::vector<int>& cols,
                                std::vector<double>& vals);

extern template class vm<double>;
extern template class vrk<double>;
extern template class tvrk<double>;

#endif
