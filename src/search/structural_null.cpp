#include "structural_null.h"

#include "parallel.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Cholesky factorisation with complete pivoting of the symmetric positive
// semi-definite a (order n, lower triangle, column-major) in place: stops
// at the first pivot at or below `floor`. piv receives the 0-based pivot
// order. Returns the rank; columns 0..rank-1 of the lower triangle hold
// the factor.
int pivoted_cholesky(std::vector<double>& a, int n, double floor, std::vector<int>& piv) {
  piv.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; i++) piv[static_cast<size_t>(i)] = i;
  // LAPACK takes the first pivot whenever it is positive: a matrix that is
  // rounding noise throughout is settled here.
  double top = 0.0;
  for (int i = 0; i < n; i++) top = std::max(top, a[static_cast<size_t>(i) * (n + 1)]);
  if (!(top > floor)) return 0;
  std::vector<lapack_int> p(static_cast<size_t>(n));
  lapack_int rank = 0;
  const lapack_int info = LAPACKE_dpstrf(LAPACK_COL_MAJOR, 'L', n, a.data(), n, p.data(), &rank, floor);
  // A negative code is a bad argument, which cannot arise here: read it as
  // nothing factored, so that nothing is taken for information.
  if (info < 0) rank = 0;
  for (int i = 0; i < n; i++) piv[static_cast<size_t>(i)] = static_cast<int>(p[static_cast<size_t>(i)]) - 1;
  return static_cast<int>(rank);
}

// Orthonormal columns (of order m, d of them, one after another) by
// modified Gram-Schmidt, twice over.
void orthonormalise(std::vector<double>& v, int m, int d) {
  const size_t lm = static_cast<size_t>(m);
  for (int pass = 0; pass < 2; pass++)
    for (int k = 0; k < d; k++) {
      double* x = v.data() + k * lm;
      for (int l = 0; l < k; l++) {
        const double* y = v.data() + l * lm;
        double c = 0.0;
        for (int i = 0; i < m; i++) c += x[i] * y[i];
        for (int i = 0; i < m; i++) x[i] -= c * y[i];
      }
      double norm = 0.0;
      for (int i = 0; i < m; i++) norm += x[i] * x[i];
      norm = std::sqrt(norm);
      if (norm > 0)
        for (int i = 0; i < m; i++) x[i] /= norm;
    }
}

// The fixed columns of W2 by unit: (position in `fixed`, value), units
// ascending.
struct FixedRows {
  std::vector<int> start, col;
  std::vector<double> val;
  FixedRows(const Scsc<double>& W2, const std::vector<int>& fixed) {
    const int n = W2.nrow, f = static_cast<int>(fixed.size());
    start.assign(static_cast<size_t>(n) + 1, 0);
    for (int c : fixed)
      for (int e = W2.colptr[c]; e < W2.colptr[c + 1]; e++) start[static_cast<size_t>(W2.rowind[e]) + 1]++;
    for (int i = 0; i < n; i++) start[i + 1] += start[i];
    col.resize(static_cast<size_t>(start[n]));
    val.resize(col.size());
    std::vector<int> next(start.begin(), start.end() - 1);
    for (int k = 0; k < f; k++)
      for (int e = W2.colptr[fixed[k]]; e < W2.colptr[fixed[k] + 1]; e++) {
        const int at = next[W2.rowind[e]]++;
        col[at] = k;
        val[at] = W2.vals[e];
      }
  }
};

// 1 / sqrt of each diagonal element of the order-n matrix a; `empty` for a
// zero diagonal element (a column without entries).
std::vector<double> unit_diagonal(const std::vector<double>& a, int n, double empty) {
  std::vector<double> d(static_cast<size_t>(n));
  for (int j = 0; j < n; j++) {
    const double x = a[j + static_cast<size_t>(j) * n];
    d[j] = x > 0 ? 1.0 / std::sqrt(x) : empty;
  }
  return d;
}

}  // namespace

double structural_floor(int terms) {
  return 8.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(terms > 1 ? terms : 1);
}

std::vector<double> structural_null(const Scsc<double>& W1, const Scsc<double>& W2,
                                    const std::vector<int>& fixed, const std::vector<char>& free,
                                    const std::vector<int>& alloc) {
  // The factorisations pivot column by column, each step a small BLAS call:
  // a team's barriers would cost more than its cores save.
  TeamForOrder one_thread(0, 1 << 30);
  const int p = W1.ncol;
  Scsr<double> W1rows;
  W1rows.csc2csr(W1);
  const size_t lp = static_cast<size_t>(p);
  // A null vector of C is zero where K is not.
  std::vector<int> pos(lp, -1), cols;
  for (int j = 0; j < p; j++) {
    if (free.empty() || free[static_cast<size_t>(j)]) {
      pos[j] = static_cast<int>(cols.size());
      cols.push_back(j);
    }
  }
  const int q = static_cast<int>(cols.size());
  if (q == 0) return {};
  const size_t lq = static_cast<size_t>(q);

  // X'X over the free columns, the same under every allocation; its
  // diagonal scales G to a unit diagonal (a column without entries keeps
  // scale 1: its zero row makes it a null direction).
  std::vector<double> G(lq * lq, 0.0);
  for (int r = 0; r < W1rows.nrow; r++)
    for (int a = W1rows.rowptr[r]; a < W1rows.rowptr[r + 1]; a++) {
      const int ja = pos[W1rows.colind[a]];
      if (ja < 0) continue;
      for (int b = W1rows.rowptr[r]; b < W1rows.rowptr[r + 1]; b++) {
        const int jb = pos[W1rows.colind[b]];
        if (jb >= 0) G[ja + jb * lq] += W1rows.vals[a] * W1rows.vals[b];
      }
    }
  const std::vector<double> dx = unit_diagonal(G, q, 1.0);

  // Less X'P_F X = Y'Y, Y = L^-1 (F'X) over an independent set of fixed
  // columns, L the pivoted Cholesky factor of F'F scaled to a unit diagonal.
  const int f = W2.nrow == static_cast<int>(alloc.size()) ? static_cast<int>(fixed.size()) : 0;
  int rank_f = 0;
  if (f > 0) {
    const size_t lf = static_cast<size_t>(f);
    const FixedRows F(W2, fixed);
    std::vector<double> FF(lf * lf, 0.0), B(lf * lq, 0.0);
    for (size_t i = 0; i < alloc.size(); i++) {
      const int row = alloc[i];
      for (int a = F.start[i]; a < F.start[i + 1]; a++) {
        const int k = F.col[a];
        const double fv = F.val[a];
        for (int b = F.start[i]; b < F.start[i + 1]; b++) FF[k + F.col[b] * lf] += fv * F.val[b];
        for (int e = W1rows.rowptr[row]; e < W1rows.rowptr[row + 1]; e++) {
          const int j = pos[W1rows.colind[e]];
          if (j >= 0) B[k + j * lf] += fv * W1rows.vals[e];
        }
      }
    }
    const std::vector<double> df = unit_diagonal(FF, f, 0.0);
    for (int a = 0; a < f; a++)
      for (int b = 0; b < f; b++) FF[a + b * lf] *= df[a] * df[b];
    std::vector<int> piv;
    rank_f = pivoted_cholesky(FF, f, structural_floor(f), piv);
    if (rank_f > 0) {
      const size_t lr = static_cast<size_t>(rank_f);
      std::vector<double> Y(lr * lq);
      for (int j = 0; j < q; j++)
        for (int i = 0; i < rank_f; i++) Y[i + j * lr] = df[piv[i]] * B[piv[i] + j * lf];
      LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'L', 'N', 'N', rank_f, q, FF.data(), f, Y.data(), rank_f);
      cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, q, rank_f, -1.0, Y.data(), rank_f, 1.0, G.data(), q);
    }
  }
  for (int b = 0; b < q; b++)
    for (int a = b; a < q; a++) G[a + b * lq] *= dx[a] * dx[b];

  std::vector<int> piv;
  const int rank = pivoted_cholesky(G, q, structural_floor(q + rank_f), piv);
  const int d = q - rank;
  if (d == 0) return {};

  // Null vectors in pivoted, scaled coordinates: [a; e_k] with
  // L11' a = -L21(k, :)'. Back to the columns of C: unscale, unpivot.
  const size_t lr = static_cast<size_t>(rank);
  std::vector<double> Z(lr * static_cast<size_t>(d));
  for (int k = 0; k < d; k++)
    for (int i = 0; i < rank; i++) Z[i + k * lr] = G[static_cast<size_t>(rank + k) + i * lq];
  if (rank > 0) LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'L', 'T', 'N', rank, d, G.data(), q, Z.data(), rank);
  for (double& z : Z) z = -z;
  std::vector<double> null(lp * static_cast<size_t>(d), 0.0);
  for (int k = 0; k < d; k++) {
    double* v = null.data() + k * lp;
    for (int i = 0; i < rank; i++) v[cols[piv[i]]] = dx[piv[i]] * Z[i + k * lr];
    v[cols[piv[rank + k]]] = dx[piv[rank + k]];
  }
  orthonormalise(null, p, d);
  return null;
}
