/*
 * Implements the vector and matrix kernels: sparse-sparse dot products by a merge over sorted
 * indices, sparse-dense products and scatters by direct indexing, and dense products either by
 * plain loops or through CBLAS in column-major order, with each Dense's nrow as leading dimension.
 * Lengths taken from std::vector sizes pass through checked_int before they reach the BLAS.
 */
#include "friends.h"

#include <cblas.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {
// BLAS dimensions are ints.
int blas_len(const std::vector<double>& v, const char* what) {
  return checked_int(static_cast<int64_t>(v.size()), what);
}
CBLAS_TRANSPOSE trans(int flag) { return flag ? CblasTrans : CblasNoTrans; }
}  // namespace

// A single merge: p only moves forward, so the cost is nx + ny. With x at {1, 4} and y at {0, 1,
// 4}, p skips 0, then pairs 1 and 4. A repeated index in y pairs each copy with x's entry; a
// repeated index in x meets nothing after its first copy, since p has already passed it.
double dotProd(Vsp<double>& x, Vsp<double>& y) {
  double sum = 0.0;
  const size_t nx = x.idx.size(), ny = y.idx.size();
  size_t p = 0;
  for (size_t k = 0; k < nx && p < ny; k++) {
    const int t = x.idx[k];
    while (p < ny && y.idx[p] < t) p++;
    while (p < ny && y.idx[p] == t) {
      sum += y.val[p] * x.val[k];
      p++;
    }
  }
  return sum;
}

double dotProdSD(Vsp<double>& x, std::vector<double>& d) {
  double sum = 0.0;
  for (size_t k = 0; k < x.idx.size(); k++) sum += d[x.idx[k]] * x.val[k];
  return sum;
}

double dotProdDD(std::vector<double>& x, std::vector<double>& y) {
  return cblas_ddot(blas_len(x, "dotProdDD"), x.data(), 1, y.data(), 1);
}

double dotProdDD(int n, double* x, double* y) { return cblas_ddot(n, x, 1, y, 1); }

void vecSumSD(Vsp<double>& x, std::vector<double>& d) {
  for (size_t k = 0; k < x.idx.size(); k++) d[x.idx[k]] += x.val[k];
}

void vecSum(std::vector<double>& x, std::vector<double>& y) {
  for (size_t i = 0; i < x.size(); i++) y[i] += x[i];
}

// Q is zeroed first because the loops accumulate into it. The j-k-i order keeps the inner loop
// running down contiguous columns of A and Q.
void mprod(Dense<double>& A, Dense<double>& B, Dense<double>& Q) {
  const size_t qn = static_cast<size_t>(Q.nrow) * static_cast<size_t>(Q.ncol);
  for (size_t e = 0; e < qn; e++) Q.data[e] = 0.0;
  const size_t ar = static_cast<size_t>(A.nrow), ac = static_cast<size_t>(A.ncol);
  for (size_t j = 0; j < static_cast<size_t>(B.ncol); j++)
    for (size_t k = 0; k < ac; k++) {
      const double x = B.data[k + j * ac];
      for (size_t i = 0; i < ar; i++) Q.data[i + j * ar] += A.data[i + k * ar] * x;
    }
}

// M, N and K are the shapes after transposition, while each leading dimension stays the stored
// nrow, as column-major dgemm expects. A 3 x 5 with tA = 1 gives M = 5 and K = 3.
void mpdgemm(Dense<double>& A, Dense<double>& B, Dense<double>& Q, double alpha, double beta,
             int tA, int tB) {
  const int M = tA ? A.ncol : A.nrow;
  const int N = tB ? B.nrow : B.ncol;
  const int K = tA ? A.nrow : A.ncol;
  cblas_dgemm(CblasColMajor, trans(tA), trans(tB), M, N, K, alpha, A.data.data(), A.nrow,
              B.data.data(), B.nrow, beta, Q.data.data(), Q.nrow);
}

// Each vector is read as a single column of length n with leading dimension n. For tx = 0 and ty =
// 1: M = nx, N = ny, K = 1, giving Q += alpha x y'.
void opdgemm(std::vector<double>& x, std::vector<double>& y, Dense<double>& Q, double alpha,
             double beta, int tx, int ty) {
  const int nx = blas_len(x, "opdgemm"), ny = blas_len(y, "opdgemm");
  const int M = tx ? 1 : nx;
  const int N = ty ? ny : 1;
  const int K = tx ? nx : 1;
  cblas_dgemm(CblasColMajor, trans(tx), trans(ty), M, N, K, alpha, x.data(), nx, y.data(), ny,
              beta, Q.data.data(), Q.nrow);
}

void mvprod(Dense<double>& A, std::vector<double>& x, std::vector<double>& y) {
  cblas_dgemv(CblasColMajor, CblasNoTrans, A.nrow, A.ncol, 1.0, A.data.data(), A.nrow, x.data(), 1,
              0.0, y.data(), 1);
}

void r1updt(std::vector<double>& x, Dense<double>& A, double alpha) {
  const int n = blas_len(x, "r1updt");
  cblas_dger(CblasColMajor, n, n, alpha, x.data(), 1, x.data(), 1, A.data.data(), A.nrow);
}

// Only the leading 2 x 2 block is used, found through nrow. p is saved because it is overwritten
// before s needs it. For [[2, 1], [1, 1]], det = 1 and the result is [[1, -1], [-1, 2]].
void invert2x2(Dense<double>& A) {
  const size_t ld = static_cast<size_t>(A.nrow);
  double& p = A.data[0];
  double& r = A.data[1];
  double& q = A.data[ld];
  double& s = A.data[1 + ld];
  const double det = p * s - q * r;
  if (std::fabs(det) < 1e-12) zk_stop("Determinant effectively zero (<1e-12) in invert2x2\n");
  const double p0 = p;
  p = s / det;
  s = p0 / det;
  q = -q / det;
  r = -r / det;
}
