#include "structural_null.h"

#include "parallel.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
// A column whose residual after F keeps less than this share of its
// squared length has the residual formed explicitly: its cross-products
// would otherwise be a difference of terms this much larger.
constexpr double kExplicit = 1.0 / 16.0;
// A direction of span(N) whose squared length outside K's null space is at
// most this lies in it: both bases are exact to rounding.
constexpr double kInNull = 1e-10;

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


// Null vectors of the order-q matrix whose pivoted Cholesky factor (rank
// `rank`, pivots piv) is in the lower triangle of g (leading dimension q),
// the matrix having been scaled by `scale`: [a; e_k] with L11' a =
// -L21(k, :)' in pivoted, scaled coordinates, unscaled and unpivoted.
// q - rank vectors of order q, one after another.
std::vector<double> cholesky_null(std::vector<double>& g, int q, int rank, const std::vector<int>& piv,
                                  const std::vector<double>& scale) {
  const int d = q - rank;
  const size_t lq = static_cast<size_t>(q), lr = static_cast<size_t>(rank);
  std::vector<double> z(lr * static_cast<size_t>(d));
  for (int k = 0; k < d; k++)
    for (int i = 0; i < rank; i++) z[i + k * lr] = g[static_cast<size_t>(rank + k) + i * lq];
  if (rank > 0 && d > 0) LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'L', 'T', 'N', rank, d, g.data(), q, z.data(), rank);
  std::vector<double> out(lq * static_cast<size_t>(d), 0.0);
  for (int k = 0; k < d; k++) {
    double* v = out.data() + k * lq;
    for (int i = 0; i < rank; i++) v[piv[i]] = -scale[piv[i]] * z[i + k * lr];
    v[piv[rank + k]] = scale[piv[rank + k]];
  }
  return out;
}

// 1 / sqrt of each positive diagonal element of the order-n matrix a;
// `empty` for the others.
std::vector<double> unit_diagonal(const std::vector<double>& a, int n, double empty) {
  std::vector<double> d(static_cast<size_t>(n));
  for (int j = 0; j < n; j++) {
    const double x = a[j + static_cast<size_t>(j) * n];
    d[j] = x > 0 ? 1.0 / std::sqrt(x) : empty;
  }
  return d;
}

// Scales the lower triangle of the order-n matrix a by d on both sides.
void scale_lower(std::vector<double>& a, int n, const std::vector<double>& d) {
  const size_t ln = static_cast<size_t>(n);
  for (int b = 0; b < n; b++)
    for (int a_ = b; a_ < n; a_++) a[a_ + b * ln] *= d[a_] * d[b];
}

}  // namespace

double structural_floor(int terms) { return 8.0 * kEps * static_cast<double>(terms > 1 ? terms : 1); }

KNull k_null_space(const Dense<double>& K) {
  KNull out;
  if (K.data.empty()) {
    out.all = true;
    return out;
  }
  const int p = K.nrow;
  const size_t lp = static_cast<size_t>(p);
  // Blocks of K (its searched random terms): columns joined by an entry.
  std::vector<int> block(lp, -1);
  int blocks = 0;
  for (int s = 0; s < p; s++) {
    if (block[s] >= 0) continue;
    if (!(K.data[s + s * lp] > 0.0)) {
      // A zero diagonal of a positive semi-definite matrix: a zero row.
      out.unit.push_back(s);
      continue;
    }
    std::vector<int> stack = {s};
    block[s] = blocks;
    while (!stack.empty()) {
      const int j = stack.back();
      stack.pop_back();
      for (int i = 0; i < p; i++)
        if (block[i] < 0 && K.data[i + j * lp] != 0.0 && K.data[i + i * lp] > 0.0) {
          block[i] = blocks;
          stack.push_back(i);
        }
    }
    blocks++;
  }
  std::vector<std::vector<int>> members(static_cast<size_t>(blocks));
  for (int j = 0; j < p; j++)
    if (block[j] >= 0) members[block[j]].push_back(j);
  for (const std::vector<int>& cols : members) {
    const int q = static_cast<int>(cols.size());
    const size_t lq = static_cast<size_t>(q);
    std::vector<double> g(lq * lq);
    for (int b = 0; b < q; b++)
      for (int a = 0; a < q; a++) g[a + b * lq] = K.data[cols[a] + cols[b] * lp];
    const std::vector<double> d = unit_diagonal(g, q, 1.0);
    scale_lower(g, q, d);
    std::vector<int> piv;
    const int rank = pivoted_cholesky(g, q, structural_floor(q), piv);
    if (rank == q) continue;
    const std::vector<double> z = cholesky_null(g, q, rank, piv, d);
    std::vector<double> v(lp * static_cast<size_t>(q - rank), 0.0);
    for (int k = 0; k < q - rank; k++)
      for (int a = 0; a < q; a++) v[cols[a] + k * lp] = z[a + k * lq];
    orthonormalise(v, p, q - rank);
    out.dense.insert(out.dense.end(), v.begin(), v.end());
    out.count_dense += q - rank;
  }
  return out;
}

StructuralTest::StructuralTest(const Scsc<double>& W1, const Scsc<double>& W2, const std::vector<int>& fixed)
    : n_(W1.nrow), p_(W1.ncol), cols_(W1) {
  TeamForOrder one_thread(0, 1 << 30);
  rows_.csc2csr(W1);
  pos_.assign(static_cast<size_t>(p_), -1);
  for (int j = 0; j < p_; j++)
    if (W1.colptr[j] < W1.colptr[j + 1]) {
      pos_[j] = static_cast<int>(used_.size());
      used_.push_back(j);
    }

  // F by unit, its columns scaled to unit length (columns without entries
  // left out), factorised with column pivoting.
  if (W2.nrow != n_ || fixed.empty() || n_ == 0) return;
  const size_t ln = static_cast<size_t>(n_);
  std::vector<double> F;
  int f = 0;
  for (int c : fixed) {
    double norm = 0.0;
    for (int e = W2.colptr[c]; e < W2.colptr[c + 1]; e++) norm += W2.vals[e] * W2.vals[e];
    if (!(norm > 0.0)) continue;
    norm = std::sqrt(norm);
    F.resize(ln * static_cast<size_t>(f + 1), 0.0);
    for (int e = W2.colptr[c]; e < W2.colptr[c + 1]; e++) F[W2.rowind[e] + f * ln] = W2.vals[e] / norm;
    f++;
  }
  if (f == 0) return;
  std::vector<lapack_int> jpvt(static_cast<size_t>(f), 0);
  std::vector<double> tau(static_cast<size_t>(std::min(n_, f)));
  if (LAPACKE_dgeqp3(LAPACK_COL_MAJOR, n_, f, F.data(), n_, jpvt.data(), tau.data()) != 0) return;
  // R's diagonal falls with the pivoting; below the floor it is the
  // rounding of columns that depend on the others.
  const double floor = 8.0 * kEps * (f + std::sqrt(static_cast<double>(n_)));
  const double top = std::fabs(F[0]);
  for (int k = 0; k < std::min(n_, f); k++) {
    const double r = std::fabs(F[k + k * ln]);
    if (!(r > floor * top)) break;
    rf_ = k + 1;
    kappa_ = top / r;
  }
  if (rf_ == 0) return;
  LAPACKE_dorgqr(LAPACK_COL_MAJOR, n_, rf_, rf_, F.data(), n_, tau.data());
  const size_t lr = static_cast<size_t>(rf_);
  qt_.resize(lr * ln);
  for (int k = 0; k < rf_; k++)
    for (int i = 0; i < n_; i++) qt_[k + i * lr] = F[i + k * ln];
}

std::vector<double> StructuralTest::in_span_f(const std::vector<int>& alloc) const {
  // The factorisation pivots column by column, each step a small BLAS call:
  // a team's barriers would cost more than its cores save.
  TeamForOrder one_thread(0, 1 << 30);
  const size_t lp = static_cast<size_t>(p_);
  const int u = static_cast<int>(used_.size());
  const size_t lu = static_cast<size_t>(u);
  // A column without entries: X e_j = 0.
  std::vector<double> out(lp * (lp - lu), 0.0);
  int count = 0;
  for (int j = 0; j < p_; j++)
    if (pos_[j] < 0) out[j + static_cast<size_t>(count++) * lp] = 1.0;
  if (u == 0) return out;
  const bool fixed = rf_ > 0 && static_cast<int>(alloc.size()) == n_;
  const size_t lr = static_cast<size_t>(rf_);

  // G = X'(I - P_F)X = X'X - Y'Y, Y = Q1'X from the sparse rows. X'X is
  // the same under every allocation; it is formed here, at the cost of the
  // sparse rows, rather than held for the whole call.
  std::vector<double> xx(lu * lu, 0.0);
  for (int r = 0; r < rows_.nrow; r++)
    for (int a = rows_.rowptr[r]; a < rows_.rowptr[r + 1]; a++)
      for (int b = rows_.rowptr[r]; b < rows_.rowptr[r + 1]; b++)
        xx[pos_[rows_.colind[a]] + pos_[rows_.colind[b]] * lu] += rows_.vals[a] * rows_.vals[b];
  std::vector<double> G = xx;
  std::vector<double> Y;
  if (fixed) {
    Y.assign(lr * lu, 0.0);
    for (int i = 0; i < n_; i++) {
      const int row = alloc[i];
      const double* q = qt_.data() + i * lr;
      for (int e = rows_.rowptr[row]; e < rows_.rowptr[row + 1]; e++) {
        double* y = Y.data() + pos_[rows_.colind[e]] * lr;
        const double v = rows_.vals[e];
        for (int l = 0; l < rf_; l++) y[l] += v * q[l];
      }
    }
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, u, rf_, -1.0, Y.data(), rf_, 1.0, G.data(), u);

    // Columns mostly in span(F): their residuals formed explicitly (twice
    // projected), their cross-products X'r taken from them.
    std::vector<int> unit_of;
    std::vector<double> r, y(lr), g(lu);
    for (int k = 0; k < u; k++) {
      const double xk = xx[k + k * lu];
      if (!(G[k + k * lu] < kExplicit * xk)) continue;
      if (unit_of.empty()) {
        unit_of.assign(static_cast<size_t>(n_), -1);
        for (int i = 0; i < n_; i++) unit_of[alloc[i]] = i;
        r.resize(static_cast<size_t>(n_));
      }
      std::fill(r.begin(), r.end(), 0.0);
      const int c = used_[k];
      for (int e = cols_.colptr[c]; e < cols_.colptr[c + 1]; e++) r[unit_of[cols_.rowind[e]]] = cols_.vals[e];
      for (int pass = 0; pass < 2; pass++) {
        cblas_dgemv(CblasColMajor, CblasNoTrans, rf_, n_, 1.0, qt_.data(), rf_, r.data(), 1, 0.0, y.data(), 1);
        cblas_dgemv(CblasColMajor, CblasTrans, rf_, n_, -1.0, qt_.data(), rf_, y.data(), 1, 1.0, r.data(), 1);
      }
      std::fill(g.begin(), g.end(), 0.0);
      for (int i = 0; i < n_; i++) {
        const int row = alloc[i];
        for (int e = rows_.rowptr[row]; e < rows_.rowptr[row + 1]; e++)
          g[pos_[rows_.colind[e]]] += rows_.vals[e] * r[i];
      }
      g[k] = cblas_ddot(n_, r.data(), 1, r.data(), 1);
      for (int a = 0; a < u; a++) G[std::max(a, k) + std::min(a, k) * lu] = g[a];
    }
  }
  const std::vector<double> dx = unit_diagonal(xx, u, 1.0);
  scale_lower(G, u, dx);
  // F's rounding turns its span by about eps times its condition: that much
  // of a column's length can show as residual.
  const double turn = 8.0 * kEps * (fixed ? kappa_ : 1.0);
  std::vector<int> piv;
  const int rank = pivoted_cholesky(G, u, structural_floor(u + rf_) + turn * turn, piv);
  const int d = u - rank;
  if (d == 0) return out;
  const std::vector<double> z = cholesky_null(G, u, rank, piv, dx);
  std::vector<double> v(lp * static_cast<size_t>(d), 0.0);
  for (int k = 0; k < d; k++)
    for (int a = 0; a < u; a++) v[used_[a] + k * lp] = z[a + k * lu];
  orthonormalise(v, p_, d);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

void split_by_k(const std::vector<double>& N, int p, const KNull& k, std::vector<double>& N0,
                std::vector<double>& N1) {
  N0.clear();
  N1.clear();
  const size_t lp = static_cast<size_t>(p);
  const int m = p > 0 ? static_cast<int>(N.size() / lp) : 0;
  if (m == 0) return;
  if (k.all) {
    N0 = N;
    return;
  }
  if (k.unit.empty() && k.count_dense == 0) {
    N1 = N;
    return;
  }
  // W = N' P N, P the projector onto K's null space: its eigenvectors with
  // eigenvalue 1 span the intersection, the others the rest of span(N).
  const size_t lm = static_cast<size_t>(m);
  std::vector<double> W(lm * lm, 0.0);
  for (int a = 0; a < m; a++)
    for (int b = 0; b <= a; b++) {
      double s = 0.0;
      for (int j : k.unit) s += N[j + a * lp] * N[j + b * lp];
      W[a + b * lm] = s;
    }
  if (k.count_dense > 0) {
    const size_t lz = static_cast<size_t>(k.count_dense);
    std::vector<double> ZN(lz * lm);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, k.count_dense, m, p, 1.0, k.dense.data(), p, N.data(), p,
                0.0, ZN.data(), k.count_dense);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, m, k.count_dense, 1.0, ZN.data(), k.count_dense, 1.0,
                W.data(), m);
  }
  std::vector<double> w(lm);
  if (LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'L', m, W.data(), m, w.data()) != 0) {
    N1 = N;
    return;
  }
  std::vector<double> v(lp);
  for (int e = 0; e < m; e++) {
    cblas_dgemv(CblasColMajor, CblasNoTrans, p, m, 1.0, N.data(), p, W.data() + e * lm, 1, 0.0, v.data(), 1);
    std::vector<double>& to = 1.0 - w[e] <= kInNull ? N0 : N1;
    to.insert(to.end(), v.begin(), v.end());
  }
  orthonormalise(N0, p, static_cast<int>(N0.size() / lp));
  orthonormalise(N1, p, static_cast<int>(N1.size() / lp));
}

std::vector<double> structural_null(const Scsc<double>& W1, const Scsc<double>& W2,
                                    const std::vector<int>& fixed, const std::vector<char>& free,
                                    const std::vector<int>& alloc) {
  const StructuralTest test(W1, W2, fixed);
  KNull k;
  k.all = free.empty();
  for (size_t j = 0; j < free.size(); j++)
    if (free[j]) k.unit.push_back(static_cast<int>(j));
  std::vector<double> N0, N1;
  split_by_k(test.in_span_f(alloc), W1.ncol, k, N0, N1);
  return N0;
}
