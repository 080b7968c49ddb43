#include "model.h"
#include "helpers.h"
#include "parallel.h"

namespace {
// Order from which the A-value's sum over the inverse is shared out to the
// team (see TeamForOrder). Measured on 8 idle cores, one thread against the
// team: order 1000 0.34 ms against 0.07 ms, 2000 1.5 against 0.28, 4000 7.8
// against 1.2; below 2000 one thread loses well under the decomposition's
// spread, and a team that other processes keep waiting cost tens of ms.
constexpr int kThreadedCriterionOrder = 2000;
}  // namespace

void Model::perm_init(const DATA& data) { perm = seq0(data.nrow()); }

double Model::criterion(const OPTIONS& options, const Dense<double>& A) const {
  const int n = A.neqA;
  const size_t stride = static_cast<size_t>(A.nrow);
  if (options.criterion == "avalue") {
    double offsum = A.Avalue();
    double trace = 0.0;
    for (int i = 0; i < n; i++) trace += A.data[i + i * stride];
    return ((trace * (n - 1) - 2 * offsum) / n) * 2 / (n - 1);
  }
  if (options.criterion == "pev") {
    double trace = 0.0;
    for (int i = 0; i < n; i++) trace += A.data[i + i * stride];
    return trace / n;
  }
  zk_stop("Criterion must be avalue or pev\n");
}

double Model::design_criterion(const OPTIONS& options, const Dense<double>& A) const {
  TeamForOrder team(A.nrow, kThreadedCriterionOrder);
  return criterion(options, A);
}

void Model::wrk_init() {
  const int N = static_cast<int>(perm.size());
  const int m = W1.ncol;
  const size_t kept = N > 0 ? static_cast<size_t>(N - 1) : 0;
  wrk.col_sel.len = static_cast<int>(kept);
  wrk.col_sel.idx.reserve(kept);
  wrk.col_sel.val.reserve(kept);
  wrk.s_kept.resize(S.nrow > 0 ? static_cast<size_t>(S.nrow - 1) : 0);
  wrk.a_vec.resize(static_cast<size_t>(m));
  wrk.h_vec.resize(static_cast<size_t>(m));
  wrk.keep_map.resize(static_cast<size_t>(N));
  wrk.kept.resize(static_cast<size_t>(N), 1);
  wrk.kept_rows.resize(kept);
}

bool Model::single_entry_design() const {
  for (int r = 0; r < W1.nrow; r++)
    if (W1.rowcnt[r] > 1) return false;
  for (int j = 0; j < W1.ncol; j++)
    for (int k = W1.colptr[j] + 1; k < W1.colptr[j + 1]; k++)
      if (!(W1.vals[k] == W1.vals[W1.colptr[j]])) return false;
  return true;
}
