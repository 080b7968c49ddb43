// Moore-Penrose inverses of a symmetric Dense by eigen-decomposition or by
// singular value decomposition, and its Cholesky inverse, over LAPACKE.
//
// The rank decision here is the relative one only: a value counts as zero
// when its magnitude is at most tol times the largest magnitude among the
// values, the `lifted` largest set aside. The information matrix C is not
// decided here alone: the model finds C's structural null directions from
// the design (src/search/structural_null.h) and accepts this file's cut
// only when it drops exactly those; otherwise it projects C off them, lifts
// them to at least C's largest eigenvalue and hands the lifted count in, so
// that what this file cuts is only information, measured against C's
// largest eigenvalue apart from its structural null directions
// (src/search/model_rank.cpp).
#include "dense.h"

#include "console.h"
#include "interrupt.h"
#include "parallel.h"
#include "zkerror.h"

#include <cblas.h>
#include <lapacke.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// The tolerance is relative: an eigen- or singular value counts as zero when
// its magnitude is at most tol times the largest one, so scaling the matrix
// by any c leaves the rank as it is.
double resolve_tol(double tol) { return tol == -1.0 ? std::sqrt(LAPACKE_dlamch('E')) : tol; }

namespace {

// The cut itself: tol times the largest magnitude among the values, the
// `lifted` largest set aside (marked in `aside`; they are never zero).
// `spectrum` receives that largest magnitude and the smallest one.
double relative_cut(double tol, int lifted, const std::vector<double>& values, std::vector<char>& aside,
                    Dense<double>::Spectrum* spectrum) {
  const size_t n = values.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return std::fabs(values[a]) > std::fabs(values[b]); });
  aside.assign(n, 0);
  const size_t set_aside = std::min(n, static_cast<size_t>(std::max(lifted, 0)));
  for (size_t k = 0; k < set_aside; k++) aside[order[k]] = 1;
  const double largest = set_aside < n ? std::fabs(values[order[set_aside]]) : 0.0;
  if (spectrum) {
    spectrum->largest = largest;
    spectrum->smallest = set_aside < n ? std::fabs(values[order[n - 1]]) : 0.0;
  }
  return tol * largest;
}

// Order from which the decompositions and the rebuild of the inverse run on
// the runtime's whole team (see TeamForOrder): below it the team's barriers
// cost more than its cores save (bench/README.md has the figures).
constexpr int kThreadedOrder = 500;

// dsyevd with eigenvectors, its workspaces sized by the routine's own query.
// LAPACKE's allocating form refuses a NaN in the triangle it reads, as its
// fifth argument (-5); the workspace form does not look, so look here.
lapack_int eigen_decomposition(int n, double* a, double* w) {
  const size_t ld = static_cast<size_t>(n);
  for (int j = 0; j < n; j++)
    for (int i = 0; i <= j; i++)
      if (std::isnan(a[i + j * ld])) return -5;
  double work_size = 0;
  lapack_int iwork_size = 0;
  lapack_int info = LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'U', n, a, n, w, &work_size, -1, &iwork_size, -1);
  if (info != 0) return info;
  const lapack_int lwork = static_cast<lapack_int>(work_size);
  const large_buffer<double> work = make_large_buffer<double>(static_cast<size_t>(lwork));
  const large_buffer<lapack_int> iwork = make_large_buffer<lapack_int>(static_cast<size_t>(iwork_size));
  return LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'U', n, a, n, w, work.get(), lwork, iwork.get(), iwork_size);
}

}  // namespace

// dsyevd, JOBZ = 'V': LWORK >= 1 + 6n + 2n^2, LIWORK >= 3 + 5n. dgesdd,
// JOBZ = 'A', m = n: LWORK >= 4 mn^2 + 6 mn + mx = 4n^2 + 7n, IWORK 8n.
int64_t lapack_workspace(const std::string& method, int n) {
  const int64_t m = n;
  if (method == "evd") return std::max<int64_t>(1 + 6 * m + 2 * m * m, 3 + 5 * m);
  if (method == "svd") return std::max<int64_t>(4 * m * m + 7 * m, 8 * m);
  return 0;
}

void require_lapack_workspace(const std::string& method, int n) {
  const int64_t limit = std::numeric_limits<lapack_int>::max();
  const int64_t need = lapack_workspace(method, n);
  if (need <= limit) return;
  int lo = 0, hi = n;  // the largest order that fits lies in [lo, hi)
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (lapack_workspace(method, mid) <= limit ? lo : hi) = mid;
  }
  zk_stop("The Moore-Penrose inverse (%s) of order %d needs a LAPACK workspace of %lld elements; LAPACK's 32-bit "
          "sizes reach %lld (order %d at most)\n",
          method.c_str(), n, static_cast<long long>(need), static_cast<long long>(limit), lo);
}

template <>
int Dense<double>::evd(double tol, int lifted, std::vector<double>* null, bool report, Spectrum* spectrum) {
  tol = resolve_tol(tol);
  const int n = this->nrow;
  // LAPACK refuses a leading dimension of 0, so the empty matrix is settled
  // here, before any decomposition.
  if (null) null->clear();
  if (spectrum) *spectrum = Spectrum();
  if (n < 1) {
    std::fill(data.begin(), data.end(), 0.0);
    this->rank = 0;
    return -1;
  }
  require_lapack_workspace("evd", n);
  TeamForOrder team(n, kThreadedOrder);
  const size_t ld = static_cast<size_t>(n);
  large_vector<double> V(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(ld * ld));
  std::vector<double> w(ld);
  const lapack_int info = eigen_decomposition(n, V.data(), w.data());
  if (info != 0) zk_stop("dsyevd: failed with return code %d\n", static_cast<int>(info));
  check_interrupt();
  const double rel_tol = tol;
  std::vector<char> aside;
  tol = relative_cut(rel_tol, lifted, w, aside, spectrum);
  const auto zero = [&](int j) { return !aside[j] && std::fabs(w[j]) <= tol; };

  int k = 0;
  for (int j = 0; j < n; j++)
    if (zero(j)) {
      k++;
      if (null) null->insert(null->end(), V.begin() + j * ld, V.begin() + (j + 1) * ld);
    }
  if (k >= 2 && report) {
    zk_printf("Design is disconnected of order %d (eps = %g)\n", k - 1, rel_tol);
    const int shown = std::min(n, 20);
    int number = 0;
    for (int j = 0; j < n; j++) {
      if (!zero(j)) continue;
      zk_printf("Leading elements of associate vector %d\n", ++number);
      for (int a = 0; a < shown; a++) zk_printf("%7.2f", V[a + j * ld]);
      zk_printf("\n");
    }
  }

  // Sum of v v' / |w| over the eigenvalues beyond the tolerance (a negative
  // one enters with its absolute value), as one rank-k product X X': the kept
  // eigenvectors, scaled by 1/sqrt|w|, are packed into the leading columns
  // of V. The product fills the lower triangle, which is then copied onto
  // the upper one, so the inverse is symmetric bit for bit.
  int rank = 0;
  for (int j = 0; j < n; j++) {
    if (zero(j)) continue;
    double* x = V.data() + rank * ld;
    if (rank != j) std::copy_n(V.data() + j * ld, ld, x);
    cblas_dscal(n, 1.0 / std::sqrt(std::fabs(w[j])), x, 1);
    rank++;
  }
  // With beta 0 the product overwrites the lower triangle whatever it held.
  if (rank > 0)
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, rank, 1.0, V.data(), n, 0.0, data.data(), n);
  else
    std::fill(data.begin(), data.end(), 0.0);
  mirror_lower();
  this->rank = rank;
  return k - 1;
}

template <>
int Dense<double>::svd(double tol, int lifted, std::vector<double>* null, bool report, Spectrum* spectrum) {
  tol = resolve_tol(tol);
  const int n = this->nrow;
  if (null) null->clear();
  if (spectrum) *spectrum = Spectrum();
  if (n < 1) {
    this->rank = 0;
    return -1;
  }
  require_lapack_workspace("svd", n);
  TeamForOrder team(n, kThreadedOrder);
  const size_t ld = static_cast<size_t>(n);
  std::vector<double> s(ld);
  large_vector<double> U(ld * ld), VT(ld * ld);
  const lapack_int info = LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'A', n, n, data.data(), n, s.data(), U.data(), n,
                                         VT.data(), n);
  // A decomposition that failed (no convergence, or a NaN in the matrix)
  // leaves nothing to invert from.
  if (info != 0) zk_stop("dgesdd: failed with return code %d\n", static_cast<int>(info));
  check_interrupt();
  const double rel_tol = tol;
  std::vector<char> aside;
  tol = relative_cut(rel_tol, lifted, s, aside, spectrum);
  std::vector<char> kept(ld);
  for (int j = 0; j < n; j++) kept[j] = aside[j] || s[j] > tol;

  int rank = 0;
  for (int j = 0; j < n; j++) {
    if (kept[j]) {
      rank++;
    } else if (null) {  // row j of V'
      for (int i = 0; i < n; i++) null->push_back(VT[j + i * ld]);
    }
  }
  this->rank = rank;
  const int d = n - rank;
  if (d > 1 && report) zk_printf("Design is disconnected of order %d (eps = %g)\n", d - 1, rel_tol);

  // U diag(1/s), null directions dropped; each thread scales its own
  // contiguous block of columns.
  RegionFailure failure;
#pragma omp parallel
  {
    failure.guard([&] {
      const int nt = omp_get_num_threads(), t = omp_get_thread_num();
      const int q = n / nt, r = n % nt;
      const int first = t < r ? t * (q + 1) : t * q + r;
      const int count = t < r ? q + 1 : q;
      for (int j = first; j < first + count; j++)
        cblas_dscal(n, kept[j] ? 1.0 / s[j] : 0.0, U.data() + j * ld, 1);
    });
  }
  failure.rethrow();

  // V diag(1/s) U' = (V')' (U diag(1/s))'.
  cblas_dgemm(CblasColMajor, CblasTrans, CblasTrans, n, n, n, 1.0, VT.data(), n, U.data(), n, 0.0, data.data(), n);
  return d - 1;
}

template <>
void Dense<double>::invert() {
  const int n = this->nrow;
  if (n < 1) return;
  lapack_int info = LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', n, data.data(), n);
  if (info < 0) zk_stop("dpotrf: parameter %d has an illegal value\n", static_cast<int>(-info));
  if (info > 0) zk_stop("dpotrf: matrix is not positive definite\n");
  info = LAPACKE_dpotri(LAPACK_COL_MAJOR, 'L', n, data.data(), n);
  if (info < 0) zk_stop("dpotri: parameter %d has an illegal value\n", static_cast<int>(-info));
  if (info > 0) zk_stop("dpotri: Cholesky factor %d is zero.\n", static_cast<int>(info));
  mirror_lower();
}

template <>
void Dense<double>::mirror_lower() {
  // Tile by tile, so that the strided reads of a tile's rows reuse the cache
  // lines the first of them brought in; element by element down whole
  // columns, each read touched a new line once the order passed a few hundred.
  constexpr int kTile = 64;
  const int n = this->nrow;
  const size_t ld = static_cast<size_t>(n);
  double* a = data.data();
  for (int j0 = 0; j0 < n; j0 += kTile) {
    const int j1 = std::min(n, j0 + kTile);
    for (int i0 = 0; i0 <= j0; i0 += kTile)
      for (int j = j0; j < j1; j++) {
        const int i1 = std::min(j, i0 + kTile);
        for (int i = i0; i < i1; i++) a[i + j * ld] = a[j + i * ld];
      }
  }
}
