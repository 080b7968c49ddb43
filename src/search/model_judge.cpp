// What the searches need to judge an interchange by the rank-two form: Q
// for the current design, and the criterion a proposal leads to.
#include "model.h"

#include <cblas.h>

#include <algorithm>
#include <limits>

void Model::ensure_q() {
  const int t = Cinv.nrow, n = static_cast<int>(perm.size());
  if (Q.nrow == t && Q.ncol == n && Q.data.size() == static_cast<size_t>(t) * static_cast<size_t>(n)) return;
  Q = Dense<double>(t, n);
  if (t == 0 || n == 0) return;
  // Q = Cinv (X'S), X'S formed a block of columns at a time: column j of
  // X'S is the sum over the units i of S(i, j) x_i.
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
        const int r = perm[i];
        for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) g[W1rows.colind[k]] += W1rows.vals[k] * s[i];
      }
    }
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, t, width, t, 1.0, Cinv.data.data(), t, G.data(), t, 0.0,
                Q.data.data() + static_cast<size_t>(j0) * lt, t);
  }
}

double Model::judge(Interchange& x, const Dense<double>& T, const Dense<double>& Qt, double crit,
                    const std::vector<int>& alloc, const std::vector<int>& pair, const OPTIONS& options) const {
  if (!x.judge(T, &Qt, S, W1rows, alloc, pair[0], pair[1])) {
    if (options.criterion != "avalue" && options.criterion != "pev") zk_stop("Criterion must be avalue or pev\n");
    return std::numeric_limits<double>::quiet_NaN();
  }
  return crit - x.decrease(options, T.neqA);
}
