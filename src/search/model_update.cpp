// Interchange updates: the inverse of the information matrix after two units
// exchange their W1 rows, by four rank-one (Sherman-Morrison) steps:
// removal T += h h'/(s - d), insertion T -= h h'/(s + d), h = T a, d = a'h.
#include "friends.h"
#include "model.h"

#include <omp.h>

namespace {

// Units kept in the base vector, in unit order: every unit but `excluded`.
void fill_kept_rows(const std::vector<int>& perm, const std::vector<int>& kept,
                    std::vector<int>& kept_rows) {
  size_t k = 0;
  for (size_t i = 0; i < perm.size(); i++)
    if (kept[i]) kept_rows[k++] = perm[i];
}

// a = sum over the kept units i of S(i, e) x_i, e the excluded unit; s = S(e, e).
double base_vector(Dense<double>& S, Scsc<double>& W1, const std::vector<int>& kept, int e,
                   std::vector<int>& keep_map, std::vector<double>& s_kept, Vsp<double>& col_sel,
                   std::vector<double>& a_vec) {
  const size_t n = static_cast<size_t>(S.nrow);
  const double* Se = S.data.data() + static_cast<size_t>(e) * n;
  size_t k = 0;
  for (size_t i = 0; i < kept.size(); i++)
    if (kept[i]) s_kept[k++] = Se[i];
  for (int j = 0; j < W1.ncol; j++) {
    W1.sparseColSelect(j, keep_map, col_sel);
    a_vec[j] = dotProdSD(col_sel, s_kept);
  }
  return Se[e];
}

// h = T a, then d = a'h.
double project(Dense<double>& T, std::vector<double>& a_vec, std::vector<double>& h_vec) {
  mvprod(T, a_vec, h_vec);
  return dotProdDD(a_vec, h_vec);
}

// update40's view of one W1 row: its active columns and its values there.
struct RowTerm {
  std::vector<int> cols;
  std::vector<double> vals;
};

RowTerm row_term(Scsc<double>& W1, Scsr<double>& W1rows, int row, std::vector<double>& buffer) {
  RowTerm t;
  W1.activeColumns(row, t.cols);
  for (int k = W1rows.rowptr[row]; k < W1rows.rowptr[row + 1]; k++) buffer[W1rows.colind[k]] = 0.0;
  for (int k = W1rows.rowptr[row]; k < W1rows.rowptr[row + 1]; k++)
    buffer[W1rows.colind[k]] += W1rows.vals[k];
  for (int j : t.cols) t.vals.push_back(buffer[j]);
  return t;
}

// One rank-one step with the row term added to a (kept there when !restore).
void step40(Dense<double>& T, RowTerm& t, double s, bool removal, bool restore,
            std::vector<double>& a_vec, std::vector<double>& h_vec, std::vector<double>& saved) {
  for (size_t q = 0; q < t.cols.size(); q++) {
    saved[t.cols[q]] = a_vec[t.cols[q]];
    a_vec[t.cols[q]] = s * t.vals[q] + a_vec[t.cols[q]];
  }
  double d = project(T, a_vec, h_vec);
  if (restore) resto_f(a_vec, saved, t.cols);
  double alpha = removal ? 1 / (s - d) : -(1 / (d + s));
  opdgemm(h_vec, h_vec, T, alpha, 1.0, 0, 1);
}

// The single entry through which a row enters: its lowest column and that
// column's first stored value. A row without entries enters with nothing.
bool single_entry(Scsc<double>& W1, int row, int& col, double& val) {
  auto it = W1.rowmap.lower_bound(row);
  if (it == W1.rowmap.end() || it->first != row) return false;
  col = it->second;
  val = W1.colptr[col] < W1.colptr[col + 1] ? W1.vals[W1.colptr[col]] : 0.0;
  return true;
}

// One single-entry step; r1 selects the rank-one kernel (dger) over dgemm.
void step41(Dense<double>& T, Scsc<double>& W1, int row, double s, bool removal, bool restore,
            bool r1, std::vector<double>& a_vec, std::vector<double>& h_vec) {
  int j0 = -1;
  double w = 0.0;
  bool has = single_entry(W1, row, j0, w);
  double old = has ? a_vec[j0] : 0.0;
  if (has) a_vec[j0] += s * w;
  double d = project(T, a_vec, h_vec);
  if (has && restore) a_vec[j0] = old;
  double alpha = removal ? 1 / (s - d) : -(1 / (d + s));
  if (r1)
    r1updt(h_vec, T, alpha);
  else
    opdgemm(h_vec, h_vec, T, alpha, 1.0, 0, 1);
}

// Moves the exclusion from u to v: u now holds perm[v].
void switch_excluded(const std::vector<int>& perm, std::vector<int>& kept, std::vector<int>& kept_rows,
                     std::vector<int>& keep_map, int u, int v) {
  kept[u] = 1;
  kept[v] = 0;
  fill_kept_rows(perm, kept, kept_rows);
  kept_rows[u < v ? u : u - 1] = perm[v];
  Pkeep(kept_rows, keep_map);
}

// Buffers shared by the three update variants.
struct Buffers {
  Vsp<double>& col_sel;
  std::vector<double>& s_kept;
  std::vector<double>& a_vec;
  std::vector<double>& h_vec;
  std::vector<int>& keep_map;
  std::vector<int>& kept;
  std::vector<int>& kept_rows;
};

// The four single-entry steps on the given buffers; leaves kept all 1.
void single_entry_update(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
                         int u, int v, Buffers b, bool r1) {
  b.kept[u] = 0;
  fill_kept_rows(perm, b.kept, b.kept_rows);
  Pkeep(b.kept_rows, b.keep_map);
  double s = base_vector(S, W1, b.kept, u, b.keep_map, b.s_kept, b.col_sel, b.a_vec);
  step41(T, W1, perm[u], s, true, true, r1, b.a_vec, b.h_vec);
  step41(T, W1, perm[v], s, false, true, r1, b.a_vec, b.h_vec);
  switch_excluded(perm, b.kept, b.kept_rows, b.keep_map, u, v);
  s = base_vector(S, W1, b.kept, v, b.keep_map, b.s_kept, b.col_sel, b.a_vec);
  step41(T, W1, perm[v], s, true, true, r1, b.a_vec, b.h_vec);
  step41(T, W1, perm[u], s, false, false, r1, b.a_vec, b.h_vec);
  b.kept[v] = 1;
}

}  // namespace

void Pkeep(std::vector<int>& kept_rows, std::vector<int>& keep_map) {
  std::fill(keep_map.begin(), keep_map.end(), -1);
  const int n = static_cast<int>(kept_rows.size());
  // The fill above completes before any thread scatters. A region costs more
  // than a short scatter, so small counts run on the calling thread.
#pragma omp parallel for schedule(static) if (n >= 65536)
  for (int k = 0; k < n; k++) keep_map[kept_rows[k]] = k;
}

void resto_f(std::vector<double>& dst, std::vector<double>& src, std::vector<int>& list) {
  for (int i : list) dst[i] = src[i];
}

void update40(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, Scsr<double>& W1rows,
              std::vector<int>& perm, std::vector<int>& pair) {
  const size_t N = perm.size();
  const size_t m = static_cast<size_t>(W1.ncol);
  const int u = pair[0], v = pair[1];
  std::vector<int> kept(N, 1), kept_rows(N - 1), keep_map(N);
  std::vector<double> s_kept(N - 1), a_vec(m), h_vec(m), saved(m), buffer(m);
  Vsp<double> col_sel(static_cast<int>(N - 1));

  kept[u] = 0;
  fill_kept_rows(perm, kept, kept_rows);
  Pkeep(kept_rows, keep_map);
  double s = base_vector(S, W1, kept, u, keep_map, s_kept, col_sel, a_vec);
  RowTerm row_u = row_term(W1, W1rows, perm[u], buffer);
  RowTerm row_v = row_term(W1, W1rows, perm[v], buffer);
  step40(T, row_u, s, true, true, a_vec, h_vec, saved);
  step40(T, row_v, s, false, true, a_vec, h_vec, saved);

  switch_excluded(perm, kept, kept_rows, keep_map, u, v);
  s = base_vector(S, W1, kept, v, keep_map, s_kept, col_sel, a_vec);
  step40(T, row_v, s, true, true, a_vec, h_vec, saved);
  step40(T, row_u, s, false, false, a_vec, h_vec, saved);
}

void update41(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
              std::vector<int>& pair) {
  const size_t N = perm.size();
  const size_t m = static_cast<size_t>(W1.ncol);
  std::vector<int> kept(N, 1), kept_rows(N - 1), keep_map(N);
  std::vector<double> s_kept(N - 1), a_vec(m), h_vec(m);
  Vsp<double> col_sel(static_cast<int>(N - 1));
  single_entry_update(T, S, W1, perm, pair[0], pair[1],
                      Buffers{col_sel, s_kept, a_vec, h_vec, keep_map, kept, kept_rows}, true);
}

void update4(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
             std::vector<int>& pair, WORKSPACE& wrk) {
  single_entry_update(T, S, W1, perm, pair[0], pair[1],
                      Buffers{wrk.col_sel, wrk.s_kept, wrk.a_vec, wrk.h_vec, wrk.keep_map, wrk.kept,
                              wrk.kept_rows},
                      false);
}
