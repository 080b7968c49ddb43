// How far the Schur route can be trusted.
//
// C = K + X'SX is computed through S, the Schur complement of the
// mixed-model matrix onto the units. Where random terms absorb most of the
// information (a random block variance far above the residual's, or a
// residual variance far below every other), S holds that information as a
// small difference of terms of the size of R^-1, so X'SX carries an
// absolute error of a few machine epsilons times X'|R^-1|X: in columns j
// and k at most about eps sqrt(t_j t_k), t_j the column's terms
// (schur_terms). The rank decision measures the information against them
// on C's unit diagonal, apart from the directions that are structural or
// known from K alone, whose values it takes exactly (RankDecision::
// sensitivity); the criterion's relative error is a few epsilons times that.
//
// The A-value has a cancellation of its own: it sums differences
// c_ii + c_jj - 2 c_ij of the inverse, and a searched random term whose
// variance far exceeds the information on its effects puts a common part
// of about that variance in every entry, which the differences cancel to
// the A-value. Each entry carries a rounding of eps times its size.
//
// The estimates are calibrated on treatments on whole random blocks and on
// random treatments, whose exact criteria are known at every ratio; they
// stay above the errors measured there.
#include "model.h"

#include "console.h"
#include "zkerror.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Expected relative errors: above kRefuse the call ends, above kNote the
// console says how accurate the criterion is, below it nothing is said.
constexpr double kRefuse = 1e-6;
constexpr double kNote = 1e-8;
// Machine epsilons of the terms that C's information part is off by, and
// of an inverse entry that an A-value difference is off by.
constexpr double kRounding = 4.0;
constexpr double kCancel = 2.0;

constexpr double kEps = std::numeric_limits<double>::epsilon();

}  // namespace

void Model::set_schur_terms() {
  const int n = W1.nrow, p = W1.ncol;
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
  // Column j of X'|R^-1|X is at most (sum of |x_ij|) (largest |x_ij|)
  // (largest row sum of |R^-1|) on the diagonal, whatever the allocation.
  schur_terms.assign(static_cast<size_t>(p), 0.0);
  for (int j = 0; j < p; j++) {
    double sum = 0.0, top = 0.0;
    for (int k = W1.colptr[j]; k < W1.colptr[j + 1]; k++) {
      sum += std::fabs(W1.vals[k]);
      top = std::max(top, std::fabs(W1.vals[k]));
    }
    schur_terms[static_cast<size_t>(j)] = sum * top * rinv;
  }
}

double route_sensitivity(const std::vector<double>& terms, const std::vector<double>& D,
                         const std::vector<double>& rest, const std::vector<double>& de, double smallest) {
  if (terms.size() != D.size() || rest.size() != D.size() || de.empty()) return 0.0;
  double t = 0.0, e = 0.0;
  for (size_t j = 0; j < D.size(); j++) t = std::max(t, terms[j] * D[j] * D[j] * rest[j]);
  for (double x : de) e = std::max(e, x * x);
  // A rest that holds only rounding is at least this far off.
  return t * e / std::max(smallest, kEps);
}

void Model::require_trusted_route(double sensitivity) const {
  const double error = kRounding * kEps * sensitivity;
  if (!(error > kRefuse)) return;
  // Past an expected error of 1, C holds only rounding and the ratio read
  // from it is a lower bound.
  const char* bound = error >= 1.0 ? "at least " : "";
  zk_stop("The criterion cannot be computed to 1e-6: the information of the searched effects is %s%.3g times "
          "smaller than the terms the Schur complement computes it from, so the criterion's expected relative "
          "error is %s%.2g. Variance ratios of that size (a random term's variance to the residual's, say) cause "
          "it: bring the variance parameters closer together, or fit a term of so large a variance as fixed\n",
          bound, sensitivity, bound, error);
}

void Model::require_accurate(const OPTIONS& options) const {
  const int p = W1.ncol;
  if (p < 1 || Cinv.nrow != p) return;
  double error = kRounding * kEps * schur_sensitivity;
  if (options.verbose || options.debug)
    zk_printf("Schur route: terms %.3g times the information, expected relative error %.2g\n", schur_sensitivity,
              error);
  require_trusted_route(schur_sensitivity);
  if (options.criterion == "avalue") {
    const int a = Cinv.neqA > 0 ? std::min(Cinv.neqA, p) : p;
    double top = 0.0;
    for (int i = 0; i < a; i++) top = std::max(top, std::fabs(Cinv.data[static_cast<size_t>(i) * (p + 1)]));
    const double value = design_criterion(options, Cinv);
    const double ratio = value > 0.0 ? top / value : 0.0;
    const double cancel = kCancel * kEps * ratio;
    if (cancel > kRefuse)
      zk_stop("The A-value cannot be computed to 1e-6: the inverse of C holds variances %.3g times the A-value, "
              "which its differences cancel, so its expected relative error is %.2g. A searched random term whose "
              "variance far exceeds the information on its effects causes it: give that term a smaller variance, "
              "search it as a fixed term, or use the criterion pev\n",
              ratio, cancel);
    error = std::max(error, cancel);
  }
  if (error > kNote)
    zk_printf("Note: the criterion's expected relative error is %.2g (the information of the searched effects is "
              "%.3g times smaller than the terms it is computed from)\n",
              error, schur_sensitivity);
}
