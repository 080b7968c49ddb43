// The sparse mixed-model matrix M of order n + p (n observations, p columns
// of W2), lower triangle by rows:
//
//   [ R^-1          .             ]
//   [ W2' R^-1      W2' R^-1 W2   ]
//
// R^-1 is never held densely: its rows come one at a time from the residual,
// and each effect row is accumulated in stamped dense accumulators, so the
// cost of a W2 column is proportional to the entries it reaches.
#include "members.h"
#include "model.h"
#include "residual.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Adds (col, v) to a row list whose entries from col's neighbourhood on are
// sorted by column: summed into an entry already there, otherwise inserted
// before the first larger column. Smaller columns in any order are walked
// past, which lets effect rows keep their unsorted observation part.
void merge_entry(std::vector<col_val<double>>& row, int col, double v) {
  if (row.empty() || row.back().col < col) {
    row.push_back({col, v});
    return;
  }
  auto it = row.begin();
  while (it != row.end() && it->col < col) ++it;
  if (it != row.end() && it->col == col)
    it->val += v;
  else
    row.insert(it, {col, v});
}

}  // namespace

void Model::ssp(Residual& residual) {
  const int n = W2.nrow, p = W2.ncol;
  const int N = checked_int(static_cast<int64_t>(n) + p, "Mixed-model matrix");

  Scsr<double> W2rows;
  W2rows.csc2csr(W2);
  Vsp<double> rinv_row;  // one row of R^-1
  rinv_row.len = n;
  rinv_row.idx.reserve(100);
  rinv_row.val.reserve(100);
  Vsp<double> wr_row;  // one row of W2' R^-1
  wr_row.len = n;
  const size_t wr_cap = static_cast<size_t>(std::min(n / 10 + 1, 1000));
  wr_row.idx.reserve(wr_cap);
  wr_row.val.reserve(wr_cap);
  std::vector<int> obs_section(static_cast<size_t>(n)), obs_row(static_cast<size_t>(n));
  std::vector<double> acc_n(static_cast<size_t>(n)), acc_p(static_cast<size_t>(p));
  std::vector<int> stamp_n(static_cast<size_t>(n)), stamp_p(static_cast<size_t>(p));
  std::vector<int> touched;
  touched.reserve(1000);

  M.nrow = N;
  M.ncol = N;
  M.rows.resize(static_cast<size_t>(N));

  // Observation rows: the lower triangle of R^-1, observations numbered on
  // across sections. Residual rows ascend, so the first index above L ends
  // the part of the row that belongs to the triangle.
  // The whole rows are kept as well while they are sparse (a few entries per
  // observation, as for products of AR1 and identity models), so that the
  // effect rows below read them instead of building each again for every
  // effect that reaches the observation; dense rows are built again there.
  const int64_t kept_cap = 32 * static_cast<int64_t>(n);
  std::vector<int64_t> kept_start(1, 0);
  std::vector<int> kept_idx;
  std::vector<double> kept_val;
  bool kept = true;
  int L = 0;
  const int sections = static_cast<int>(residual.sections.size());
  for (int s = 0; s < sections; s++)
    for (int i = 0; i < residual.get_s_size(s); i++) {
      residual.getSparseInvRow(s, i, rinv_row);
      for (size_t k = 0; k < rinv_row.idx.size(); k++) {
        const int o = rinv_row.idx[k];
        if (o > L) break;
        merge_entry(M.rows[L], o, rinv_row.val[k]);
      }
      if (kept && static_cast<int64_t>(kept_idx.size() + rinv_row.idx.size()) <= kept_cap) {
        kept_idx.insert(kept_idx.end(), rinv_row.idx.begin(), rinv_row.idx.end());
        kept_val.insert(kept_val.end(), rinv_row.val.begin(), rinv_row.val.end());
        kept_start.push_back(static_cast<int64_t>(kept_idx.size()));
      } else if (kept) {
        kept = false;
        std::vector<int>().swap(kept_idx);
        std::vector<double>().swap(kept_val);
      }
      obs_section[L] = s;
      obs_row[L] = i;
      L++;
    }

  std::fill(acc_n.begin(), acc_n.end(), 0.0);
  std::fill(acc_p.begin(), acc_p.end(), 0.0);
  std::fill(stamp_n.begin(), stamp_n.end(), -1);
  std::fill(stamp_p.begin(), stamp_p.end(), -1);

  // Effect rows. A position of an accumulator holds a value for column j
  // only when its stamp says so, and stamps only grow, so the accumulators
  // are never cleared between columns.
  for (int j = 0; j < p; j++) {
    if (W2.colptr[j] == W2.colptr[j + 1]) continue;
    std::vector<col_val<double>>& out = M.rows[static_cast<size_t>(n) + j];

    // Row j of W2' R^-1, in the order the observations are first reached.
    touched.clear();
    for (int e = W2.colptr[j]; e < W2.colptr[j + 1]; e++) {
      const int r = W2.rowind[e];
      const double w = W2.vals[e];
      const int* row_idx;
      const double* row_val;
      size_t row_len;
      if (kept) {
        row_idx = kept_idx.data() + kept_start[r];
        row_val = kept_val.data() + kept_start[r];
        row_len = static_cast<size_t>(kept_start[r + 1] - kept_start[r]);
      } else {
        residual.getSparseInvRow(obs_section[r], obs_row[r], rinv_row);
        row_idx = rinv_row.idx.data();
        row_val = rinv_row.val.data();
        row_len = rinv_row.idx.size();
      }
      for (size_t k = 0; k < row_len; k++) {
        const int o = row_idx[k];
        const double v = w * row_val[k];
        if (stamp_n[o] == j) {
          acc_n[o] += v;
        } else {
          stamp_n[o] = j;
          acc_n[o] = v;
          touched.push_back(o);
        }
      }
    }
    wr_row.idx.clear();
    wr_row.val.clear();
    for (int o : touched) {
      wr_row.idx.push_back(o);
      wr_row.val.push_back(acc_n[o]);
      out.push_back({o, acc_n[o]});
    }

    // Row j of W2' R^-1 W2, effects k <= j only.
    touched.clear();
    for (size_t e = 0; e < wr_row.idx.size(); e++) {
      const int o = wr_row.idx[e];
      const double y = wr_row.val[e];
      for (int a = W2rows.rowptr[o]; a < W2rows.rowptr[o + 1]; a++) {
        const int k = W2rows.colind[a];
        if (k > j) break;
        const double v = W2rows.vals[a] * y;
        if (stamp_p[k] < j) {
          stamp_p[k] = j;
          acc_p[k] = v;
          touched.push_back(k);
        } else {
          acc_p[k] += v;
        }
      }
    }
    std::sort(touched.begin(), touched.end());
    for (int k : touched) out.push_back({n + k, acc_p[k]});
  }
}

void Model::mergeGinv(Formula& mixed) {
  const int n = W2.nrow;
  const std::vector<std::string> names = mixed.struc_names();
  for (int g = 0; g < static_cast<int>(names.size()); g++) {
    const auto at = W2map.find(names[g]);
    if (at == W2map.end()) continue;
    const int first = n + at->second;
    const int q = mixed.neqs(g);
    for (int i = 0; i < q; i++) {
      const Vsp<double> row = mixed.getSparseInvRow(g, i);
      std::vector<col_val<double>>& out = M.rows[static_cast<size_t>(first) + i];
      // M keeps the lower triangle only.
      for (size_t k = 0; k < row.idx.size(); k++)
        if (row.idx[k] <= i) merge_entry(out, first + row.idx[k], row.val[k]);
    }
  }
}
