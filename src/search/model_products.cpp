// The products a search chain starts from: Y = X'S and Q = Cinv Y for the
// design the model holds.
#include "chain.h"
#include "console.h"
#include "footprint.h"
#include "interrupt.h"
#include "memory.h"
#include "model.h"
#include "parallel.h"
#include "zkerror.h"

#include <algorithm>
#include <cstdint>

namespace {
constexpr int64_t kThreadedProductWork = int64_t{1} << 25;  // multiply-adds

bool has_shape(const Dense<double>& A, int nrow, int ncol) {
  return A.nrow == nrow && A.ncol == ncol &&
         A.data.size() == static_cast<size_t>(nrow) * static_cast<size_t>(ncol);
}
}  // namespace

void Model::ensure_q(int chains) {
  const int t = Cinv.nrow, n = static_cast<int>(perm.size());
  const bool y_ok = has_shape(Y, t, n), q_ok = has_shape(Q, t, n);
  // What the search holds at once: the model's Y and Q, and every chain's
  // copies of them beside its inverse.
  const double tn = call_bytes::dense(t, n);
  require_memory((y_ok ? 0.0 : tn) + (q_ok ? 0.0 : tn) + std::max(chains, 1) * call_bytes::chain(t, n),
                 zk_format("The search's products X'S and T X'S (%d x %d each) for %d chain%s", t, n,
                           std::max(chains, 1), chains > 1 ? "s" : ""));
  InterruptPoll poll(1);
  // Built aside and moved in whole: an interrupt between the blocks must not
  // leave a product of the right shape with the wrong contents for the
  // next search to trust. A product that no longer matches goes first, so
  // that the memory holds one of each, as counted.
  if (!y_ok || !q_ok) Q = Dense<double>();
  if (!y_ok) {
    Y = Dense<double>();
    Dense<double> fresh;
    build_y(perm, fresh, &poll);
    Y = std::move(fresh);
  }
  if (!q_ok || !y_ok) {
    // t^2 n multiply-adds: a team when one thread would take over about
    // 10 ms and the cores are free.
    TeamForOrder team(int64_t{t} * t * n, kThreadedProductWork);
    Dense<double> fresh;
    product_in_blocks(Cinv, Y, fresh, &poll);
    Q = std::move(fresh);
  }
}

void Model::build_y(const std::vector<int>& alloc, Dense<double>& Yt, InterruptPoll* poll) const {
  const int t = W1.ncol, n = static_cast<int>(alloc.size());
  Yt = Dense<double>();  // released before its successor is made: one t x n array at a time
  Yt = Dense<double>(t, n);
  // Column j of X'S is the sum over the units i of S(i, j) x_i.
  const size_t lt = static_cast<size_t>(t), ln = static_cast<size_t>(n);
  for (int j = 0; j < n; j++) {
    if (poll != nullptr && j % 256 == 0) (*poll)();
    const double* s = S.data.data() + static_cast<size_t>(j) * ln;
    double* y = Yt.data.data() + static_cast<size_t>(j) * lt;
    for (int i = 0; i < n; i++) {
      if (s[i] == 0.0) continue;
      const int r = alloc[i];
      for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) y[W1rows.colind[k]] += W1rows.vals[k] * s[i];
    }
  }
}

int Model::team_within_memory(int wanted, const OPTIONS& options) const {
  if (wanted <= 1) return 1;
  const double t = Cinv.nrow, n = static_cast<double>(perm.size()), f = static_cast<double>(W2_fixed.size());
  const double own = call_bytes::null_move(options.MPmethod, t, f);
  const double each = team_thread_bytes(options.MPmethod, t, n, f), reserve = team_thread_reserve();
  int further = wanted - 1;
  while (further > 0 && !memory_fits(further * each + own, further * reserve)) further--;
  if (further + 1 < wanted && options.verbose)
    zk_printf("Search team of %d thread%s rather than %d: a further thread needs %.3g GB of memory\n", further + 1,
              further > 0 ? "s" : "", wanted, (each + reserve) / 1e9);
  return further + 1;
}
