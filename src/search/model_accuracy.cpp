// How far the Schur route can be trusted.
//
// C = K + X'SX is computed through S, the Schur complement of the
// mixed-model matrix onto the units. Where random terms absorb most of the
// information (a random block variance far above the residual's, or a
// residual variance far below every other), S holds that information as a
// small difference of terms of the size of R^-1, so C's information part
// carries an absolute error of a few machine epsilons times the W1 block
// of the mixed-model matrix before absorption, X'R^-1X. Through the
// Moore-Penrose inverse the criterion's relative error is at most that
// error times the largest eigenvalue of C^+ (both criteria are sums of
// d'C^+d, each of which moves by at most ||dC|| ||C^+|| d'C^+d).
//
// ||X'|R^-1|X|| is bounded without the allocation: by the largest absolute
// column sum of W1, times the largest absolute row sum of R^-1, times the
// largest absolute row sum of W1 (rows are only permuted). The largest
// eigenvalue of C^+ is found by power iteration on the inverse held (order
// p squared a step). Directions v with X v in the span of the fixed
// columns carry no information from S; where they lie on searched random
// terms C holds them from K alone, which is exact, so they are set aside
// before C^+ is read when the estimate would otherwise be too large.
//
// The estimate is calibrated on treatments on whole random blocks, whose
// exact criterion is known at every ratio; it stays above the error
// measured there.
#include "model.h"

#include "console.h"
#include "structural_null.h"
#include "zkerror.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Expected relative errors: above kRefuse the call ends, above kNote the
// console says how accurate the criterion is, below it nothing is said.
constexpr double kRefuse = 1e-6;
constexpr double kNote = 1e-8;
// Machine epsilons of X'|R^-1|X that C's information part is off by.
constexpr double kRounding = 4.0;

// x := x - N N'x, N the d orthonormal columns of null (order p).
void project_off(std::vector<double>& x, const std::vector<double>& null, int d) {
  const int p = static_cast<int>(x.size());
  for (int k = 0; k < d; k++) {
    const double* z = null.data() + static_cast<size_t>(k) * p;
    const double c = cblas_ddot(p, z, 1, x.data(), 1);
    for (int i = 0; i < p; i++) x[i] -= c * z[i];
  }
}

// The largest eigenvalue of the positive semi-definite A off the d
// directions of null, by power iteration from a fixed start that no
// design lines up against; a lower bound that the iteration drives to
// within a small factor.
double largest_eigenvalue(const Dense<double>& A, const std::vector<double>& null, int d) {
  const int p = A.nrow;
  if (p < 1) return 0.0;
  std::vector<double> x(static_cast<size_t>(p)), y(static_cast<size_t>(p));
  uint32_t s = 12345u;
  for (double& v : x) {
    s = s * 1664525u + 1013904223u;
    v = 1.0 + static_cast<double>(s >> 8) / 16777216.0;
  }
  double top = 0.0;
  if (d == 0)
    for (int i = 0; i < p; i++) top = std::max(top, A.data[static_cast<size_t>(i) * (p + 1)]);
  double last = 0.0;
  for (int it = 0; it < 100; it++) {
    project_off(x, null, d);
    const double nx = std::sqrt(cblas_ddot(p, x.data(), 1, x.data(), 1));
    if (!(nx > 0.0)) break;
    cblas_dscal(p, 1.0 / nx, x.data(), 1);
    // A is held whole (both triangles).
    cblas_dgemv(CblasColMajor, CblasNoTrans, p, p, 1.0, A.data.data(), p, x.data(), 1, 0.0, y.data(), 1);
    project_off(y, null, d);
    const double ny = std::sqrt(cblas_ddot(p, y.data(), 1, y.data(), 1));
    top = std::max(top, ny);
    if (it > 3 && std::fabs(ny - last) <= 1e-3 * ny) break;
    last = ny;
    x.swap(y);
  }
  return top;
}

}  // namespace

void Model::require_accurate(const OPTIONS& options) const {
  const int n = W1.nrow, p = W1.ncol;
  if (p < 1 || Cinv.nrow != p) return;
  // The largest absolute row sum of R^-1, from M's observation rows (lower
  // triangle).
  std::vector<double> rsum(static_cast<size_t>(n), 0.0);
  for (int r = 0; r < n && r < static_cast<int>(M.rows.size()); r++)
    for (const col_val<double>& e : M.rows[r]) {
      if (e.col >= n) continue;
      rsum[r] += std::fabs(e.val);
      if (e.col != r) rsum[e.col] += std::fabs(e.val);
    }
  const double rinv = rsum.empty() ? 0.0 : *std::max_element(rsum.begin(), rsum.end());
  double col = 0.0;
  for (int j = 0; j < p; j++) {
    double sum = 0.0;
    for (int k = W1.colptr[j]; k < W1.colptr[j + 1]; k++) sum += std::fabs(W1.vals[k]);
    col = std::max(col, sum);
  }
  double row = 0.0;
  for (int r = 0; r < W1rows.nrow; r++) {
    double sum = 0.0;
    for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) sum += std::fabs(W1rows.vals[k]);
    row = std::max(row, sum);
  }
  const double terms = col * rinv * row;

  double inverse = largest_eigenvalue(Cinv, {}, 0);
  const double eps = std::numeric_limits<double>::epsilon();
  double error = kRounding * eps * terms * inverse;
  if (error > kNote && !K.data.empty()) {
    const std::vector<double> none = structural_null(W1, W2, W2_fixed, {}, perm);
    const int d = static_cast<int>(none.size() / static_cast<size_t>(p));
    if (d > 0) {
      inverse = largest_eigenvalue(Cinv, none, d);
      error = kRounding * eps * terms * inverse;
    }
  }
  const double ratio = terms * inverse;
  if (options.verbose || options.debug)
    zk_printf("Schur route: terms %.3g times the information, expected relative error %.2g\n", ratio, error);
  if (!(error > kNote)) return;
  // Past an expected error of 1, C holds only rounding and the ratio read
  // from it is a lower bound.
  if (error > kRefuse || !std::isfinite(error))
    zk_stop("The criterion cannot be computed to 1e-6: the information of the searched effects is %s%.3g times "
            "smaller than the terms the Schur complement computes it from, so the criterion's expected relative "
            "error is %s%.2g. Variance ratios of that size (a random term's variance to the residual's, say) cause "
            "it: bring the variance parameters closer together, or fit a term of so large a variance as fixed\n",
            error >= 1.0 ? "at least " : "", ratio, error >= 1.0 ? "at least " : "", error);
  zk_printf("Note: the criterion's expected relative error is %.2g (the information of the searched effects is "
            "%.3g times smaller than the terms it is computed from)\n",
            error, ratio);
}
