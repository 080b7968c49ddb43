// Small structured matrices that the closed-form variance models keep instead
// of n x n elements: a multiple of the identity, a diagonal, compound symmetry
// and a Toeplitz matrix by bands. The last two also give rows of their inverse
// in closed form (compound symmetry and first-order autoregression), so no
// dense matrix is ever formed.
//
// A model's factory makes these empty; its store() sets nrow (the order) and
// the one member of the class.
#ifndef ZK_STRUCTURED_H
#define ZK_STRUCTURED_H

#include "mtx.h"

#include <string>
#include <vector>

// value * I.
template <typename T>
class Identity : public Mtx<T> {
public:
  T value = 0;

  Vsp<T> sparseRow(int i) override;
  void print(std::string fmt) override;
  ~Identity() override = default;
};

// diag(diag[0], ..., diag[n-1]).
template <typename T>
class Diagonal : public Mtx<T> {
public:
  std::vector<T> diag;

  Vsp<T> sparseRow(int i) override;
  void print(std::string fmt) override;
  ~Diagonal() override = default;
};

// Compound symmetry: 1 on the diagonal, rho everywhere else.
template <typename T>
class Uniform : public Mtx<T> {
public:
  T rho = 0;

  Vsp<T> sparseRow(int i) override;
  void print(std::string fmt) override;
  ~Uniform() override = default;

  // Row i of the inverse: all n entries, ascending.
  Vsp<T> sparseInvRow(int i);
  void sparseInvRow(int i, Vsp<T>& out);
};

// Element (i, j) is bands[|i - j|]; bands beyond those stored are 0. The
// inverse rows are those of the AR(1) correlation matrix, bands[k] = phi^k,
// and read only phi = bands[1].
template <typename T>
class Toeplitz : public Mtx<T> {
public:
  std::vector<T> bands;

  Vsp<T> sparseRow(int i) override;
  void print(std::string fmt) override;
  ~Toeplitz() override = default;

  // Row i of the inverse: at most three entries, ascending.
  Vsp<T> sparseInvRow(int i);
  void sparseInvRow(int i, Vsp<T>& out);
  // The same row with its zeros, n values.
  std::vector<T> denseInvRow(int i);

private:
  T band(int k) const;
};

extern template class Identity<double>;
extern template class Diagonal<double>;
extern template class Uniform<double>;
extern template class Toeplitz<double>;

#endif
