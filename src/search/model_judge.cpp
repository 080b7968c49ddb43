// What the searches need to judge an interchange by the rank-two form: Q
// for the current design, and the criterion a proposal leads to.
#include "memory.h"
#include "model.h"
#include "zkerror.h"

#include <cblas.h>

#include <algorithm>
#include <limits>

void Model::ensure_q() {
  const int t = Cinv.nrow, n = static_cast<int>(perm.size());
  if (Q.nrow == t && Q.ncol == n && Q.data.size() == static_cast<size_t>(t) * static_cast<size_t>(n)) return;
  // Every search thread holds a copy beside its inverse.
  require_memory(static_cast<double>(t) * n * sizeof(double),
                 zk_format("The search's product of the inverse with X'S (%d x %d)", t, n));
  build_q(Cinv, perm, Q);
}

void Model::build_q(const Dense<double>& T, const std::vector<int>& alloc, Dense<double>& Qt) const {
  const int t = T.nrow, n = static_cast<int>(alloc.size());
  Qt = Dense<double>(t, n);
  if (t == 0 || n == 0) return;
  // Q = T (X'S), X'S formed a block of columns at a time: column j of X'S
  // is the sum over the units i of S(i, j) x_i.
  const int block = std::min(n, 256);
  const size_t lt = static_cast<size_t>(t), ln = static_cast<size_t>(n);
  std::vector<double> G(lt * static_cast<size_t>(block));
  for (int j0 = 0; j0 < n; j0 += block) {
    const int width = std::min(block, n - j0);
    std::fill(G.begin(), G.end(), 0.0);
    for (int j = 0; j < width; j++) {
      const double* s = S.data.data() + static_cast<size_t>(j0 + j) * ln;
      double* g = G.data() + static_cast<size_t>(j) * lt;
      for (int i = 0; i < n; i++) {
        if (s[i] == 0.0) continue;
        const int r = alloc[i];
        for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) g[W1rows.colind[k]] += W1rows.vals[k] * s[i];
      }
    }
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, t, width, t, 1.0, T.data.data(), t, G.data(), t, 0.0,
                Qt.data.data() + static_cast<size_t>(j0) * lt, t);
  }
}

void QPolicy::after(bool accepted, const Model& m, const Dense<double>& T, const std::vector<int>& alloc,
                    Dense<double>& Qt) {
  if (!Qt.data.empty()) {
    // Each proposal earns what the product with T would have cost; each
    // accepted move spends one update of Q. A run of acceptances drops Q
    // within a few dozen proposals.
    credit_ = std::min(kCap, credit_ + rate_) - (accepted ? 1.0 : 0.0);
    if (credit_ < 0.0) {
      Qt = Dense<double>();
      seen_ = acc_ = low_ = 0;
    }
    return;
  }
  acc_ += accepted;
  if (++seen_ < kWindow) return;
  // A rebuild costs about as much as n proposals without Q: only after two
  // quiet windows in a row.
  low_ = static_cast<double>(acc_) / seen_ < 0.5 * rate_ ? low_ + 1 : 0;
  seen_ = acc_ = 0;
  if (low_ >= 2) {
    m.build_q(T, alloc, Qt);
    low_ = 0;
    credit_ = kCap / 2;
  }
}

double Model::judge(Interchange& x, const Dense<double>& T, const Dense<double>& Qt, const std::vector<double>& z,
                    double crit, const std::vector<int>& alloc, const std::vector<int>& pair,
                    const OPTIONS& options) const {
  const bool regular = x.judge(T, Qt.data.empty() ? nullptr : &Qt, S, W1rows, alloc, pair[0], pair[1]);
  NullMove& moved = x.null_move();
  moved.clear();
  if (!z.empty() && moved.touches(x, z)) return moved.judge(*this, x, T, z, crit, alloc, pair, options);
  if (!regular) {
    if (options.criterion != "avalue" && options.criterion != "pev") zk_stop("Criterion must be avalue or pev\n");
    return std::numeric_limits<double>::quiet_NaN();
  }
  return crit - x.decrease(options, T.neqA);
}

double Model::apply(Interchange& x, Dense<double>& T, Dense<double>& Qt, std::vector<double>& z,
                    std::vector<int>& alloc, const std::vector<int>& pair, double val, const OPTIONS& options) const {
  NullMove& moved = x.null_move();
  if (moved.pending()) return moved.apply(*this, T, Qt, z, alloc, pair, options);
  x.apply(T, &Qt, S, W1rows, alloc);
  std::swap(alloc[pair[0]], alloc[pair[1]]);
  return val;
}
