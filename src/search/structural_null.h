// The null directions that the information matrix C = K + X'SX has by the
// design's structure, decided from the design alone.
//
// S, the Schur complement of the mixed-model matrix onto the units, is
// positive semi-definite, and with R and every G positive definite its null
// space is exactly the span of the fixed columns F. K (the inverse variance
// of the searched random terms) is positive definite on the columns it
// covers and zero elsewhere. So C v = 0 exactly when v is zero on K's
// columns and X v lies in the span of F, that is, when v is a null vector
// of G = X'(I - P_F)X restricted to the columns K leaves free.
//
// G holds no variance: it is formed from the design (X'X, F'F, F'X, whose
// entries carry no cancellation) and decided by a Cholesky factorisation
// with complete pivoting, on G scaled to a unit diagonal of X'X, so that a
// pivot counts as zero only at a small multiple of the machine precision
// times the terms that cancel in it. Whatever the variance ratios, a
// structural null direction is found as one, and an eigenvalue of C that
// is small because the random terms absorb most of the information is
// never taken for one.
//
// The cost is that of the sparse products, a pivoted Cholesky factorisation
// of the fixed columns' cross-products (order f) and one of G (order t at
// most): no product with S and nothing of order n squared.
#ifndef ZK_STRUCTURAL_NULL_H
#define ZK_STRUCTURAL_NULL_H

#include "dense.h"
#include "scsc.h"
#include "scsr.h"

#include <vector>

// Orthonormal basis of the structural null space of C under the allocation
// alloc (unit -> W1 row), as unit vectors of order W1.ncol one after
// another; empty when there is none. `fixed` names W2's fixed columns F
// (ascending); `free` flags the columns of C on which K is zero (all, when
// empty).
std::vector<double> structural_null(const Scsc<double>& W1, const Scsc<double>& W2,
                                    const std::vector<int>& fixed, const std::vector<char>& free,
                                    const std::vector<int>& alloc);

// The pivot floor, relative to the unit diagonal the factorisation works on,
// for terms summed over `terms` products.
double structural_floor(int terms);

#endif
