// The rank decision of the information matrix C and its Moore-Penrose
// inverse, one decision for evd and svd wherever an inverse is built from
// scratch: the set-up, a search's rebuild of a candidate or of a design it
// moves to, and the final recompute.
//
// Two kinds of direction are told apart:
// - C's structural null directions, decided exactly from the design
//   (structural_null.h): they are null whatever the eigenvalue C shows for
//   them, which is rounding of the size of the terms that cancel in S and
//   X'SX and can lie far above tol times C's largest eigenvalue when random
//   terms absorb most of the information. When C's own decomposition
//   shows the structural direction as the one value the relative cut drops
//   (the usual case), that decomposition is the inverse. Otherwise C is
//   projected off the direction (which removes its rounding) and lifted in
//   it to a known value s, so that the decomposition sees a regular
//   matrix, and s N N' comes off the inverse again. More than one
//   structural direction is a disconnected design.
// - Every other direction carries information, however small its
//   eigenvalue. It is cut only by the user's tol relative to C's largest
//   eigenvalue (singular value) apart from the structural ones; a cut means
//   C is numerically singular and the inverse is not usable.
#include "model.h"

#include "console.h"
#include "structural_null.h"
#include "zkerror.h"

#include <cblas.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// K below this many machine epsilons of the X'SX terms is rounding.
constexpr double kKFloor = 8.0;
// A null vector of C's own decomposition that lies this close to the
// structural direction is that direction: the inverse without it differs
// from the exact one by that much relative to the information.
constexpr double kAligned = 1e-10;

// A := P A P, P = I - N N', N the d orthonormal columns of null (A
// symmetric, order p): with W = A N and c = N'W, P A P = A - N U' - U N',
// U = W - N c / 2.
void project(Dense<double>& A, const std::vector<double>& null, int d) {
  const int p = A.nrow;
  const size_t lp = static_cast<size_t>(p), ld = static_cast<size_t>(d);
  std::vector<double> W(lp * ld), c(ld * ld);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, p, d, p, 1.0, A.data.data(), p, null.data(), p, 0.0,
              W.data(), p);
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, d, d, p, 1.0, null.data(), p, W.data(), p, 0.0, c.data(), d);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, p, d, d, -0.5, null.data(), p, c.data(), d, 1.0, W.data(),
              p);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, p, p, d, -1.0, null.data(), p, W.data(), p, 1.0,
              A.data.data(), p);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, p, p, d, -1.0, W.data(), p, null.data(), p, 1.0,
              A.data.data(), p);
  A.mirror_lower();
}

// A += s N N'.
void lift(Dense<double>& A, const std::vector<double>& null, int d, double s) {
  const int p = A.nrow;
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, p, p, d, s, null.data(), p, null.data(), p, 1.0,
              A.data.data(), p);
  A.mirror_lower();
}

// Largest absolute row sum: at least the largest eigenvalue of a symmetric
// matrix.
double largest_row_sum(const Dense<double>& A) {
  const size_t ld = static_cast<size_t>(A.nrow);
  std::vector<double> sum(ld, 0.0);
  for (int j = 0; j < A.ncol; j++)
    for (size_t i = 0; i < ld; i++) sum[i] += std::fabs(A.data[i + j * ld]);
  return sum.empty() ? 0.0 : *std::max_element(sum.begin(), sum.end());
}

// The console lines of a disconnected design: the order, and under evd the
// leading elements of each structural null direction.
void print_disconnected(const std::vector<double>& null, int p, int d, double tol, bool vectors) {
  zk_printf("Design is disconnected of order %d (eps = %g)\n", d - 1, tol);
  if (!vectors) return;
  const int shown = std::min(p, 20);
  for (int k = 0; k < d; k++) {
    zk_printf("Leading elements of associate vector %d\n", k + 1);
    for (int a = 0; a < shown; a++) zk_printf("%7.2f", null[a + static_cast<size_t>(k) * p]);
    zk_printf("\n");
  }
}

// The columns of C on which K counts as zero: all when there is no K, else
// those whose K entries all lie at or below the column's floor.
std::vector<char> k_free(const Dense<double>& K, const std::vector<double>& floor) {
  if (K.data.empty()) return {};
  const int p = K.nrow;
  const size_t lp = static_cast<size_t>(p);
  std::vector<char> free(lp, 1);
  for (int j = 0; j < p; j++) {
    const double f = floor.size() == lp ? floor[j] : 0.0;
    for (int i = 0; i < p && free[j]; i++) free[j] = std::fabs(K.data[static_cast<size_t>(i) + j * lp]) <= f;
  }
  return free;
}

// Whether the unit vector u lies along the unit vector z up to kAligned:
// the distance of u from z's line.
bool aligned(const std::vector<double>& u, const std::vector<double>& z, int p) {
  if (u.size() != static_cast<size_t>(p) || z.size() != static_cast<size_t>(p)) return false;
  const double c = cblas_ddot(p, u.data(), 1, z.data(), 1);
  double off = 0.0;
  for (int i = 0; i < p; i++) off += (u[i] - c * z[i]) * (u[i] - c * z[i]);
  return std::sqrt(off) <= kAligned;
}

}  // namespace

// X'SX gains, in its column j, terms no larger than those of X'|R^-1|X,
// whose diagonal is at most (sum of |x_ij|) (largest |x_ij|) (largest
// absolute row sum of R^-1) under any allocation; S's rounding is measured
// by them.
void Model::set_k_floor() {
  const int n = W2.nrow, p = W1.ncol;
  std::vector<double> rsum(static_cast<size_t>(n), 0.0);
  for (int r = 0; r < n && r < static_cast<int>(M.rows.size()); r++)
    for (const col_val<double>& e : M.rows[r]) {
      if (e.col >= n) continue;
      rsum[r] += std::fabs(e.val);
      if (e.col != r) rsum[e.col] += std::fabs(e.val);
    }
  const double rinv = rsum.empty() ? 0.0 : *std::max_element(rsum.begin(), rsum.end());
  K_floor.assign(static_cast<size_t>(p), 0.0);
  for (int j = 0; j < p; j++) {
    double sum = 0.0, top = 0.0;
    for (int k = W1.colptr[j]; k < W1.colptr[j + 1]; k++) {
      sum += std::fabs(W1.vals[k]);
      top = std::max(top, std::fabs(W1.vals[k]));
    }
    K_floor[j] = kKFloor * std::numeric_limits<double>::epsilon() * sum * top * rinv;
  }
}

RankDecision Model::mp_inverse(Dense<double>& A, const std::vector<int>& alloc, const OPTIONS& options,
                               std::vector<double>& null, bool report,
                               const std::function<void(Dense<double>&)>& refill) const {
  const bool evd = options.MPmethod == "evd";
  if (!evd && options.MPmethod != "svd") zk_stop("Unrecognised MPmethod: %s\n", options.MPmethod.c_str());
  RankDecision out;
  const int p = A.nrow;
  null = p > 0 && p == W1.ncol ? structural_null(W1, W2, W2_fixed, k_free(K, K_floor), alloc) : std::vector<double>();
  const int d = p > 0 ? static_cast<int>(null.size() / static_cast<size_t>(p)) : 0;
  out.structural = d;
  if (d > 1) {
    if (report) print_disconnected(null, p, d, resolve_tol(options.tol), evd);
    A.rank = p - d;
    return out;
  }
  const auto decompose = [&](int lifted, std::vector<double>* cut) {
    Dense<double>::Spectrum spectrum;
    const int k = evd ? A.evd(options.tol, lifted, cut, false, &spectrum)
                      : A.svd(options.tol, lifted, cut, false, &spectrum);
    out.largest = spectrum.largest;
    out.smallest = spectrum.smallest;
    return k + 1;
  };
  // Usually the structural direction is the one value the relative cut
  // drops, far below the information: then C's own decomposition is the
  // inverse. Otherwise (its rounding reaches the information, or the cut
  // takes something else) C is rebuilt and decided with that direction
  // lifted out.
  std::vector<double> cut;
  const int dropped = decompose(0, &cut);
  if (d == 0 || (dropped == 1 && aligned(cut, null, p))) {
    out.cut = dropped - d;
    // The direction the inverse leaves out, so that it annihilates it
    // exactly (a search chain relies on that).
    if (d == 1) null.swap(cut);
    A.rank = p - d - out.cut;
    return out;
  }
  refill(A);
  project(A, null, d);
  // The lift s is at least C's largest eigenvalue (and within a small
  // factor of it), so the lifted direction is the largest.
  double s = largest_row_sum(A);
  if (!(s > 0.0)) s = 1.0;
  lift(A, null, d, s);
  out.cut = decompose(d, nullptr);
  lift(A, null, d, -1.0 / s);
  project(A, null, d);
  A.rank = p - d - out.cut;
  return out;
}

void Model::require_usable(const RankDecision& decision, const OPTIONS& options) const {
  if (decision.structural > 1) zk_stop("Disconnected design of order %d\n", decision.structural - 1);
  if (decision.cut == 0) return;
  const bool evd = options.MPmethod == "evd";
  const double ratio = decision.largest > 0.0 ? decision.smallest / decision.largest : 0.0;
  zk_stop("The information matrix C is numerically singular: its smallest %s is %.3g times its largest, at or "
          "below tol = %g, so %d direction%s of information would be dropped; the design itself is connected\n",
          evd ? "eigenvalue" : "singular value", ratio, resolve_tol(options.tol), decision.cut,
          decision.cut == 1 ? "" : "s");
}

double Model::rank_cut(const OPTIONS& options) const { return resolve_tol(options.tol) * C_top; }

RankDecision Model::design_inverse(const std::vector<int>& alloc, const OPTIONS& options, Dense<double>& A,
                                   std::vector<double>& null, bool report) const {
  const auto build = [&](Dense<double>& B) {
    B = Dense<double>();  // a former candidate goes before the next is made
    B = K.data.empty() ? Dense<double>(W1.ncol, W1.ncol) : K;
    zkWMW(B, alloc);
  };
  build(A);
  const RankDecision decision = mp_inverse(A, alloc, options, null, report, build);
  A.neqA = W1.neqA;
  return decision;
}
