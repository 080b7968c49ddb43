// The rank decision of the information matrix C and its Moore-Penrose
// inverse, one decision for evd and svd wherever an inverse is built from
// scratch: the set-up, a search's rebuild of a candidate or of a design it
// moves to, and the final recompute.
//
// Three kinds of direction are told apart (structural_null.h):
// - C's structural null directions N0 (K v = 0 and X v in span(F)),
//   decided from the design and the structures alone: C is exactly zero
//   there, whatever its computed entries show. More than one is a
//   disconnected design.
// - Directions N1 with X v in span(F) that K does not annihilate: there
//   C v = K v exactly, however small K is (a large variance) next to X'SX.
//   Their part of C is taken from K, never from the rounding of X'SX, and
//   tol never cuts them.
// - Every other direction carries information, however small its
//   eigenvalue. It is cut only by the user's tol, judged on the rest of C
//   (its Schur complement after N1) scaled to a unit diagonal, so that a
//   term whose variance lies at an edge of the range does not make C look
//   singular; a cut means C is numerically singular and the inverse is not
//   usable.
//
// The inverse is built in C scaled to a unit diagonal, Cs = D C D, in an
// orthonormal basis whose leading columns span D^-1 span(N0, N1): there
// Cs's blocks on N0 are zero and those on N1 are D K D's. D Cs^+ D is a
// generalised inverse of C, and projected off N0 it is C's Moore-Penrose
// inverse.
#include "model.h"

#include "console.h"
#include "structural_null.h"
#include "zkerror.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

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

// 1 / sqrt of the diagonal of the order-n matrix a (1 where it is not
// positive: a column without information keeps its scale).
std::vector<double> inverse_root_diagonal(const double* a, int n, size_t ld) {
  std::vector<double> d(static_cast<size_t>(n));
  for (int j = 0; j < n; j++) {
    const double x = a[j + j * ld];
    d[j] = x > 0.0 && std::isfinite(1.0 / std::sqrt(x)) ? 1.0 / std::sqrt(x) : 1.0;
  }
  return d;
}

// The Householder basis Q (reflectors h, tau) applied to the order-p
// matrix A from both sides: A := Q' A Q (forward) or Q A Q'.
void rotate(double* A, int p, int m, const std::vector<double>& h, const std::vector<double>& tau,
            bool forward) {
  if (m == 0) return;
  LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', forward ? 'T' : 'N', p, p, m, h.data(), p, tau.data(), A, p);
  LAPACKE_dormqr(LAPACK_COL_MAJOR, 'R', forward ? 'N' : 'T', p, p, m, h.data(), p, tau.data(), A, p);
}

}  // namespace

RankDecision Model::mp_inverse(Dense<double>& A, const std::vector<int>& alloc, const OPTIONS& options,
                               std::vector<double>& null, bool report) const {
  const bool evd = options.MPmethod == "evd";
  if (!evd && options.MPmethod != "svd") zk_stop("Unrecognised MPmethod: %s\n", options.MPmethod.c_str());
  RankDecision out;
  const int p = A.nrow;
  const size_t lp = static_cast<size_t>(p);
  std::vector<double> N0, N1;
  if (p > 0 && p == W1.ncol) {
    // A model assembled without zkC has not prepared them: made here.
    if (structural_test) {
      split_by_k(structural_test->in_span_f(alloc), p, k_null, N0, N1);
    } else {
      const StructuralTest test(W1, W2, W2_fixed);
      split_by_k(test.in_span_f(alloc), p, k_null_space(K), N0, N1);
    }
  }
  const int d0 = static_cast<int>(N0.size() / std::max<size_t>(lp, 1));
  const int a = static_cast<int>(N1.size() / std::max<size_t>(lp, 1));
  out.structural = d0;
  null = N0;
  if (d0 > 1) {
    if (report) print_disconnected(N0, p, d0, resolve_tol(options.tol), evd);
    A.rank = p - d0;
    return out;
  }
  for (int j = 0; j < p; j++) out.top = std::max(out.top, A.data[j + j * lp]);

  // Cs = D C D.
  const std::vector<double> D = inverse_root_diagonal(A.data.data(), p, lp);
  for (int j = 0; j < p; j++)
    for (int i = 0; i < p; i++) A.data[i + j * lp] *= D[i] * D[j];

  // The basis: Householder QR of D^-1 [N0, N1].
  const int m = d0 + a;
  std::vector<double> h(lp * static_cast<size_t>(m)), tau(static_cast<size_t>(m));
  for (int k = 0; k < m; k++) {
    const double* v = k < d0 ? N0.data() + k * lp : N1.data() + (k - d0) * lp;
    for (int i = 0; i < p; i++) h[i + k * lp] = v[i] / D[i];
  }
  N1 = std::vector<double>();  // held no longer: the basis keeps its span
  if (m > 0) LAPACKE_dgeqrf(LAPACK_COL_MAJOR, p, m, h.data(), p, tau.data());
  // The basis's leading m columns, and how much of each scaled column lies
  // in the rest, where the route's rounding stays: 1 less its square in
  // those directions.
  std::vector<double> Qm, rest(lp, 1.0);
  if (m > 0) {
    Qm = h;
    LAPACKE_dorgqr(LAPACK_COL_MAJOR, p, m, m, Qm.data(), p, tau.data());
    for (int k = 0; k < m; k++)
      for (int i = 0; i < p; i++) rest[i] -= Qm[i + k * lp] * Qm[i + k * lp];
    for (double& w : rest) w = std::max(w, 0.0);
  }
  rotate(A.data.data(), p, m, h, tau, true);
  // The leading m columns and rows: Q' D K D Q there (zero on N0).
  if (m > 0) {
    std::vector<double> KQ(lp * static_cast<size_t>(m), 0.0);
    if (a > 0 && !K.data.empty()) {
      for (int k = 0; k < m; k++)
        for (int i = 0; i < p; i++) Qm[i + k * lp] *= D[i];
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, p, m, p, 1.0, K.data.data(), p, Qm.data(), p, 0.0,
                  KQ.data(), p);
      for (int k = 0; k < m; k++)
        for (int i = 0; i < p; i++) KQ[i + k * lp] *= D[i];
      LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', p, m, m, h.data(), p, tau.data(), KQ.data(), p);
      for (int k = 0; k < d0; k++)
        for (int i = 0; i < p; i++) KQ[i + k * lp] = 0.0;
    }
    Qm = std::vector<double>();
    for (int k = 0; k < m; k++)
      for (int i = 0; i < p; i++) {
        const double v = i < m && i < k ? 0.5 * (KQ[i + k * lp] + KQ[k + i * lp]) : KQ[i + k * lp];
        A.data[i + k * lp] = v;
        A.data[k + i * lp] = v;
      }
  }

  // Blocks in that basis: A1 (N1, from K alone), B (rest x N1), E0 (rest).
  const int r = p - m;
  const size_t lr = static_cast<size_t>(r), la = static_cast<size_t>(a);
  Dense<double> E(r, r);
  for (int j = 0; j < r; j++)
    for (int i = 0; i < r; i++) E.data[i + j * lr] = A.data[(m + i) + (m + j) * lp];
  std::vector<double> A1(la * la), da, L;
  if (a > 0) {
    for (int j = 0; j < a; j++)
      for (int i = 0; i < a; i++) A1[i + j * la] = A.data[(d0 + i) + (d0 + j) * lp];
    da = inverse_root_diagonal(A1.data(), a, la);
    for (int j = 0; j < a; j++)
      for (int i = 0; i < a; i++) A1[i + j * la] *= da[i] * da[j];
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', a, A1.data(), a) != 0) {
      // K's part there is not positive definite to working precision:
      // directions of information would be lost.
      out.cut = a;
      A.rank = p - d0 - a;
      return out;
    }
    // L = A1^-1 B', E = E0 - B L.
    L.assign(la * lr, 0.0);
    for (int j = 0; j < r; j++)
      for (int i = 0; i < a; i++) L[i + j * la] = da[i] * A.data[(m + j) + (d0 + i) * lp];
    if (r > 0) LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', a, r, A1.data(), a, L.data(), a);
    for (int j = 0; j < r; j++)
      for (int i = 0; i < a; i++) L[i + j * la] *= da[i];
    if (r > 0)
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, r, r, a, -1.0, A.data.data() + m + d0 * lp, p,
                  L.data(), a, 1.0, E.data.data(), r);
  }

  // The rest, on a unit diagonal: the user's tol decides there.
  const std::vector<double> de = inverse_root_diagonal(E.data.data(), r, lr);
  for (int j = 0; j < r; j++)
    for (int i = 0; i < r; i++) E.data[i + j * lr] *= de[i] * de[j];
  Dense<double>::Spectrum spectrum;
  const int k =
      evd ? E.evd(options.tol, 0, nullptr, false, &spectrum) : E.svd(options.tol, 0, nullptr, false, &spectrum);
  out.largest = spectrum.largest;
  out.smallest = spectrum.smallest;
  out.sensitivity = route_sensitivity(schur_terms, D, rest, de, spectrum.smallest);
  out.cut = k + 1;
  if (out.cut > 0) {
    A.rank = p - d0 - out.cut;
    return out;
  }
  for (int j = 0; j < r; j++)
    for (int i = 0; i < r; i++) E.data[i + j * lr] *= de[i] * de[j];

  // The inverse in that basis: [0, 0, 0; 0, A1^-1 + L Ei L', -L Ei; 0, -Ei L', Ei].
  std::fill(A.data.begin(), A.data.end(), 0.0);
  for (int j = 0; j < r; j++)
    for (int i = 0; i < r; i++) A.data[(m + i) + (m + j) * lp] = E.data[i + j * lr];
  if (a > 0) {
    LAPACKE_dpotri(LAPACK_COL_MAJOR, 'L', a, A1.data(), a);
    std::vector<double> LE(la * lr);
    if (r > 0)
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, a, r, r, 1.0, L.data(), a, E.data.data(), r, 0.0,
                  LE.data(), a);
    for (int j = 0; j < a; j++)
      for (int i = j; i < a; i++) {
        const double v = da[i] * A1[i + j * la] * da[j];
        A.data[(d0 + i) + (d0 + j) * lp] = v;
        A.data[(d0 + j) + (d0 + i) * lp] = v;
      }
    if (r > 0)
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, a, a, r, 1.0, LE.data(), a, L.data(), a, 1.0,
                  A.data.data() + d0 + d0 * lp, p);
    for (int j = 0; j < r; j++)
      for (int i = 0; i < a; i++) {
        A.data[(d0 + i) + (m + j) * lp] = -LE[i + j * la];
        A.data[(m + j) + (d0 + i) * lp] = -LE[i + j * la];
      }
  }
  rotate(A.data.data(), p, m, h, tau, false);
  for (int j = 0; j < p; j++)
    for (int i = 0; i < p; i++) A.data[i + j * lp] *= D[i] * D[j];
  if (d0 == 1) project(A, N0, 1);
  A.mirror_lower();
  A.rank = p - d0;
  return out;
}

void Model::require_usable(const RankDecision& decision, const OPTIONS& options) const {
  if (decision.structural > 1) zk_stop("Disconnected design of order %d\n", decision.structural - 1);
  // A rest that the route's rounding may reach: what tol would cut there is
  // that rounding, and the ratio is what the user can change.
  require_trusted_route(decision.sensitivity);
  if (decision.cut == 0) return;
  const bool evd = options.MPmethod == "evd";
  const double ratio = decision.largest > 0.0 ? decision.smallest / decision.largest : 0.0;
  zk_stop("The information matrix C is numerically singular: its smallest %s is %.3g times its largest, at or "
          "below tol = %g, so %d direction%s of information would be dropped; the design itself is connected\n",
          evd ? "eigenvalue" : "singular value", ratio, resolve_tol(options.tol), decision.cut,
          decision.cut == 1 ? "" : "s");
}

double Model::rank_cut(const OPTIONS& options) const { return resolve_tol(options.tol) * C_top; }

void Model::prepare_rank() {
  structural_test = std::make_shared<const StructuralTest>(W1, W2, W2_fixed);
  k_null = k_null_space(K);
}

RankDecision Model::design_inverse(const std::vector<int>& alloc, const OPTIONS& options, Dense<double>& A,
                                   std::vector<double>& null, bool report) const {
  A = Dense<double>();  // a former candidate goes before the next is made
  A = K.data.empty() ? Dense<double>(W1.ncol, W1.ncol) : K;
  zkWMW(A, alloc);
  const RankDecision decision = mp_inverse(A, alloc, options, null, report);
  A.neqA = W1.neqA;
  return decision;
}
