// The null directions that the information matrix C = K + X'SX has by the
// design's structure, decided from the design and from the structures of
// the searched random terms, never from C's eigenvalues.
//
// S, the Schur complement of the mixed-model matrix onto the units, is
// positive semi-definite, and with R and every G of the analysis model
// positive definite its null space is exactly the span of the fixed
// columns F. So for a direction v with X v in span(F), C v = K v exactly:
// such a direction's information comes from K alone (none when K v = 0).
// K is positive semi-definite, and C v = 0 exactly when K v = 0 and X v lies
// in span(F).
//
// Two parts decide it:
// - StructuralTest: the directions v with X v in span(F) under an
//   allocation. F is factorised once per call by Householder QR with column
//   pivoting (its conditioning is not squared, so fixed covariates with
//   offsets keep their rank); under each allocation Q1'X comes from the
//   sparse rows of X, and the residual cross-products X'(I - P_F)X are
//   decided by a Cholesky factorisation with complete pivoting on a unit
//   diagonal of X'X. A column that lies mostly in span(F) (a covariate
//   with an offset beside a mean) has its residual formed explicitly, so
//   its cross-products carry no cancellation. A column without entries is
//   such a direction by itself and costs nothing.
// - KNull: K's null space, from the structures themselves: K scaled to a
//   unit diagonal (a variance parameter only scales a structure, and
//   scales out there) and factorised block by block with complete
//   pivoting. Columns without a searched random term, and zero rows of a
//   known inverse (checks fixed inside a relationship matrix), are null
//   coordinates.
//
// The cost per allocation is that of the sparse products, Q1'X (the
// nonzeros of X times the rank of F), the cross-products and their
// factorisation (order p at most): no product with S and nothing of order
// n squared.
#ifndef ZK_STRUCTURAL_NULL_H
#define ZK_STRUCTURAL_NULL_H

#include "dense.h"
#include "scsc.h"
#include "scsr.h"

#include <vector>

// An orthonormal basis of K's null space: the coordinates in `unit`, and
// `dense` (count_dense vectors of order p one after another, zero on the
// unit coordinates). `all`: there is no K and every direction is null.
struct KNull {
  bool all = false;
  std::vector<int> unit;
  std::vector<double> dense;
  int count_dense = 0;
};

// K's null space (K symmetric positive semi-definite, order p; empty: no K).
KNull k_null_space(const Dense<double>& K);

class StructuralTest {
public:
  // W1: the searched columns by W1 row; W2's columns `fixed` (ascending)
  // are F, by unit. F is factorised here, once.
  StructuralTest(const Scsc<double>& W1, const Scsc<double>& W2, const std::vector<int>& fixed);
  // An orthonormal basis (order p vectors one after another) of the
  // directions v with X v in span(F), X the W1 rows under the allocation
  // alloc (unit -> W1 row).
  std::vector<double> in_span_f(const std::vector<int>& alloc) const;
  int rank_f() const { return rf_; }

private:
  int n_ = 0, p_ = 0, rf_ = 0;
  double kappa_ = 1.0;         // F's condition on a unit column scale
  Scsr<double> rows_;          // W1 by rows
  Scsc<double> cols_;          // W1 by columns
  std::vector<int> used_;      // W1's columns with entries
  std::vector<int> pos_;       // their positions in used_; -1 for the others
  std::vector<double> qt_;     // Q1' (rf x n): an orthonormal basis of span(F), unit by unit
};

// Splits the orthonormal basis N (m vectors of order p) into N0, its part
// in K's null space (C's structural null directions), and N1, the rest of
// span(N) (directions whose information is K's alone); both orthonormal.
void split_by_k(const std::vector<double>& N, int p, const KNull& k, std::vector<double>& N0,
                std::vector<double>& N1);

// C's structural null directions: an orthonormal basis, as unit vectors of
// order W1.ncol one after another; empty when there is none. `free` flags
// the columns of C on which K is zero (all, when empty).
std::vector<double> structural_null(const Scsc<double>& W1, const Scsc<double>& W2,
                                    const std::vector<int>& fixed, const std::vector<char>& free,
                                    const std::vector<int>& alloc);

// The pivot floor, relative to the unit diagonal the factorisation works on,
// for terms summed over `terms` products.
double structural_floor(int terms);

#endif
