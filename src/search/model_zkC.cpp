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

}  // namespace

void require_schur_memory(int n) {
  require_memory(call_bytes::dense(n, n), zk_format("The Schur complement S of order %d", n));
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
  // W2's columns that mergeGinv gives an inverse variance: the random terms
  // of the analysis model. The others are its fixed columns.
  std::vector<char> random(static_cast<size_t>(W2.ncol), 0);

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
    // A zero row of an inverse (an effect fixed inside a known structure)
    // adds nothing to M: its column counts among the fixed ones.
    if (w2 != W2map.end())
      for (int i = 0; i < q; i++) {
        const Vsp<double> row = mixed.getSparseInvRow(g, i);
        bool informed = false;
        for (size_t e = 0; e < row.idx.size(); e++) informed = informed || (row.idx[e] == i && row.val[e] > 0.0);
        random[static_cast<size_t>(w2->second + i)] = informed ? 1 : 0;
      }
  }
  W2_fixed.clear();
  for (int c = 0; c < W2.ncol; c++)
    if (!random[static_cast<size_t>(c)]) W2_fixed.push_back(c);
  // Kept for rebuilding C at another allocation.
  K = std::any_of(C.data.begin(), C.data.end(), [](double x) { return x != 0.0; }) ? C : Dense<double>();
  prepare_rank();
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

  require_memory(call_bytes::inversion(options.MPmethod, p, static_cast<double>(W2_fixed.size())),
                 zk_format("The Moore-Penrose inverse (%s) of order %d", options.MPmethod.c_str(), p));
  Cinv = C;
  if (Cinv.nrow > 1999) {
    zk_printf("Moore-Penrose inverse (%s) of a %d X %d matrix - patience!\n", options.MPmethod.c_str(), Cinv.nrow,
              Cinv.nrow);
    zk_flush();
  }
  set_schur_terms();
  const RankDecision rank = mp_inverse(Cinv, seq0(W1.nrow), options, C_null, true);
  report(options, "Done C-inverse; ");
  schur_sensitivity = rank.sensitivity;
  require_usable(rank, options);
  C_top = rank.top;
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
  const RankDecision rank = design_inverse(perm, options, A, C_null, true);
  schur_sensitivity = rank.sensitivity;
  require_usable(rank, options);
  C_top = rank.top;
  A.neqA = Cinv.neqA;
  Cinv = std::move(A);
  Q = Dense<double>();
  crit_best = design_criterion(options, Cinv);
}
