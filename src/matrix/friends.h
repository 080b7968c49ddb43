// Vector and matrix kernels: dot products of sparse and dense vectors, matrix
// products, and the rank-one and outer-product updates that keep the inverse
// current after an interchange. Thin wrappers over the BLAS, column-major,
// with each Dense's nrow as its leading dimension. The kernels trust the
// shapes they are given.
#ifndef ZK_FRIENDS_H
#define ZK_FRIENDS_H

#include "dense.h"
#include "mtx.h"

#include <vector>

// Sum of x_k * y_k over the indices stored in both; both indices ascending.
double dotProd(Vsp<double>& x, Vsp<double>& y);
// Sum of d[x.idx[k]] * x.val[k] over x's stored entries.
double dotProdSD(Vsp<double>& x, std::vector<double>& d);
// x'y over the length of x.
double dotProdDD(std::vector<double>& x, std::vector<double>& y);
double dotProdDD(int n, double* x, double* y);
// d[x.idx[k]] += x.val[k].
void vecSumSD(Vsp<double>& x, std::vector<double>& d);
// y += x over the length of x.
void vecSum(std::vector<double>& x, std::vector<double>& y);

// Q := A B by plain loops; Q must be A.nrow x B.ncol.
void mprod(Dense<double>& A, Dense<double>& B, Dense<double>& Q);
// Q := alpha op(A) op(B) + beta Q, op transposing when its flag is non-zero.
void mpdgemm(Dense<double>& A, Dense<double>& B, Dense<double>& Q, double alpha, double beta,
             int tA, int tB);
// Q := alpha op(x) op(y) + beta Q with x and y single columns; tx = 0, ty = 1
// is the outer-product update.
void opdgemm(std::vector<double>& x, std::vector<double>& y, Dense<double>& Q, double alpha,
             double beta, int tx, int ty);
// y := A x; y must hold A.nrow elements.
void mvprod(Dense<double>& A, std::vector<double>& x, std::vector<double>& y);
// A := A + alpha x x'; A square of order len(x).
void r1updt(std::vector<double>& x, Dense<double>& A, double alpha);
// A := inverse of the 2 x 2 matrix A, in place.
void invert2x2(Dense<double>& A);

#endif
