// The information matrix of the searched effects,
//   C = G^-1 (searched random terms) + W1' S W1,
// with S the Schur complement of the mixed-model matrix onto the units, and
// its Moore-Penrose inverse Cinv, from which every criterion is taken.
#include "model.h"

#include "console.h"
#include "footprint.h"
#include "helpers.h"
#include "interrupt.h"
#include "members.h"
#include "memory.h"
#include "zkerror.h"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Progress label followed by a time stamp, under verbose or debug.
void report(const OPTIONS& options, const std::string& label) {
  if (options.verbose == 0 && options.debug == 0) return;
  zk_printf("%s", label.c_str());
  time_now();
}

// Largest absolute row sum of a square matrix.
double largest_row_sum(const Dense<double>& A) {
  const size_t ld = static_cast<size_t>(A.nrow);
  std::vector<double> sum(ld, 0.0);
  for (int j = 0; j < A.ncol; j++)
    for (size_t i = 0; i < ld; i++) sum[i] += std::fabs(A.data[i + j * ld]);
  return sum.empty() ? 0.0 : *std::max_element(sum.begin(), sum.end());
}

}  // namespace

int Model::mp_inverse(Dense<double>& A, const OPTIONS& options, std::vector<double>* null, bool report) const {
  if (options.MPmethod == "evd") return A.evd(options.tol, C_scale, null, report);
  if (options.MPmethod == "svd") return A.svd(options.tol, C_scale, null, report);
  zk_stop("Unrecognised MPmethod: %s\n", options.MPmethod.c_str());
}

double Model::rank_cut(const OPTIONS& options) const {
  const double tol = options.tol == -1.0 ? std::sqrt(LAPACKE_dlamch('E')) : options.tol;
  return tol * C_scale;
}

int Model::design_inverse(const std::vector<int>& alloc, const OPTIONS& options, Dense<double>& A,
                          std::vector<double>& null, bool report) const {
  A = Dense<double>();  // a former candidate goes before the next is made
  A = K.data.empty() ? Dense<double>(W1.ncol, W1.ncol) : K;
  zkWMW(A, alloc);
  const int k = mp_inverse(A, options, &null, report);
  A.neqA = W1.neqA;
  return k;
}

// A bound on the absolute row sums of K + |X|'|R^-1||X| under any
// allocation: |K| row sums, plus the largest absolute row sum of R^-1 times
// the largest |x| of a W1 row and the largest absolute column sum of W1
// (an allocation only permutes W1's rows). C is never larger than that, and
// the rounding of every step that forms it (the Schur complement, X'SX) is
// measured by it: C = G^-1 + X'SX with S no larger than R^-1.
double Model::information_scale() const {
  const int n = W2.nrow;
  std::vector<double> rsum(static_cast<size_t>(n), 0.0);
  for (int r = 0; r < n && r < static_cast<int>(M.rows.size()); r++)
    for (const col_val<double>& e : M.rows[r]) {
      if (e.col >= n) continue;
      rsum[r] += std::fabs(e.val);
      if (e.col != r) rsum[e.col] += std::fabs(e.val);
    }
  const double rinv = rsum.empty() ? 0.0 : *std::max_element(rsum.begin(), rsum.end());
  double row = 0.0, col = 0.0;
  for (int r = 0; r < W1rows.nrow; r++) {
    double a = 0.0;
    for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) a += std::fabs(W1rows.vals[k]);
    row = std::max(row, a);
  }
  for (int j = 0; j < W1.ncol; j++) {
    double a = 0.0;
    for (int k = W1.colptr[j]; k < W1.colptr[j + 1]; k++) a += std::fabs(W1.vals[k]);
    col = std::max(col, a);
  }
  return (K.data.empty() ? 0.0 : largest_row_sum(K)) + rinv * row * col;
}

void require_schur_memory(int n) {
  require_memory(call_bytes::dense(n, n),
                 zk_format("The Schur complement S of order %d", n));
}

void Model::zkC(Formula& mixed, OPTIONS& options) {
  const std::vector<std::string> names = mixed.struc_names();
  const int groups = static_cast<int>(names.size());
  etime(1);
  report(options, zk_format("W1: %d W2: %d, adding Ginv ", W1.ncol, W2.ncol));

  const int p = W1.ncol;
  const int n = W2.nrow;
  // C and its inverse are held together from here to the end of the search.
  require_memory(2 * call_bytes::dense(p, p), zk_format("The information matrix C of order %d with its inverse", p));
  C = Dense<double>(p, p);
  const size_t ld = static_cast<size_t>(p);

  // Searched random terms: their inverse variance matrices, whole rows, are
  // set into C at the structure's first column of W1. An inverse that does
  // not fit the matrix it goes into would write outside it.
  for (int g = 0; g < groups; g++) {
    const int q = mixed.neqs(g);
    const auto w1 = Wmap.find(names[g]);
    if (w1 != Wmap.end()) {
      const int o = w1->second;
      if (o + q > p) zk_stop("Variance structure %s does not fit the %d columns of W1\n", names[g].c_str(), p);
      for (int i = 0; i < q; i++) {
        const Vsp<double> row = mixed.getSparseInvRow(g, i);
        for (size_t e = 0; e < row.idx.size(); e++) {
          const int d = row.idx[e];
          if (d < 0 || o + d >= p)
            zk_stop("Variance structure %s does not fit the %d columns of W1\n", names[g].c_str(), p);
          C.data[static_cast<size_t>(o + d) + static_cast<size_t>(o + i) * ld] = row.val[e];
        }
      }
    }
    const auto w2 = W2map.find(names[g]);
    if (w2 != W2map.end() && w2->second + q > W2.ncol)
      zk_stop("Variance structure %s does not fit the %d columns of W2\n", names[g].c_str(), W2.ncol);
  }
  // Kept for rebuilding C at another allocation.
  K = std::any_of(C.data.begin(), C.data.end(), [](double x) { return x != 0.0; }) ? C : Dense<double>();
  // Random terms of the analysis model: lower triangles into M's effect rows.
  mergeGinv(mixed);

  report(options, "Done adding Ginv ");
  report(options, zk_format("M is %d x %d sweeping to %d; ", M.nrow, M.ncol, n));
  require_schur_memory(n);
  S = Dense<double>(n, n);
  zkMumps();
  report(options, "Done MUMPS; ");
  check_interrupt();
  zkWMW();
  report(options, "Done adjusted C; ");
  check_interrupt();
  // Variances at the edge of the range give a C beyond double precision;
  // the decomposition would only report a bad argument.
  for (double x : C.data)
    if (!std::isfinite(x))
      zk_stop("The information matrix C has entries that are not finite numbers: the variance parameters are "
              "too large or too small for double precision\n");
  C_scale = information_scale();

  require_memory(call_bytes::decomposition(options.MPmethod, p),
                 zk_format("The Moore-Penrose inverse (%s) of order %d", options.MPmethod.c_str(), p));
  Cinv = C;
  if (Cinv.nrow > 1999) {
    zk_printf("Moore-Penrose inverse (%s) of a %d X %d matrix - patience!\n", options.MPmethod.c_str(), Cinv.nrow,
              Cinv.nrow);
    zk_flush();
  }
  const int k = mp_inverse(Cinv, options, &C_null);
  report(options, "Done C-inverse; ");
  if (k > 0) zk_stop("Disconnected design of order %d\n", k);
  Cinv.neqA = W1.neqA;
}

void Model::zkWMW() { zkWMW(C, seq0(W1.nrow)); }

void Model::zkWMW(Dense<double>& target, const std::vector<int>& alloc) const {
  Scsr<double> rows;
  rows.csc2csr(W1);
  const int n = W1.nrow, p = W1.ncol;
  const size_t ldS = static_cast<size_t>(S.nrow), ldC = static_cast<size_t>(target.nrow);
  std::vector<int> unit_of(static_cast<size_t>(n));  // W1 row -> the unit holding it
  for (int k = 0; k < n; k++) unit_of[alloc[k]] = k;
  std::vector<double> t(static_cast<size_t>(n));
  InterruptPoll poll(4);  // a column costs order n per entry of X's column and of the allocation
  for (int i = 0; i < p; i++) {
    poll();
    if (W1.colptr[i] == W1.colptr[i + 1]) continue;
    // t = S X(:, i), from the columns of S (symmetric) that X's column names.
    std::fill(t.begin(), t.end(), 0.0);
    for (int e = W1.colptr[i]; e < W1.colptr[i + 1]; e++) {
      const double w = W1.vals[e];
      const double* s = S.data.data() + static_cast<size_t>(unit_of[W1.rowind[e]]) * ldS;
      for (int j = 0; j < n; j++) t[j] += s[j] * w;
    }
    // Column i of the target gains X' t.
    double* c = target.data.data() + static_cast<size_t>(i) * ldC;
    for (int r = 0; r < n; r++) {
      const int row = alloc[r];
      for (int a = rows.rowptr[row]; a < rows.rowptr[row + 1]; a++) c[rows.colind[a]] += rows.vals[a] * t[r];
    }
  }
}

void Model::recompute(const OPTIONS& options) {
  Dense<double> A;
  const int k = design_inverse(perm, options, A, C_null, true);
  if (k > 0) zk_stop("Disconnected design of order %d\n", k);
  A.neqA = Cinv.neqA;
  Cinv = std::move(A);
  Q = Dense<double>();
  crit_best = design_criterion(options, Cinv);
}
