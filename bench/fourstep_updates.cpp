// The four-step interchange updates (fourstep_updates.h). Per proposal they
// cost four products T a and four rank-one updates of T (order m), plus the
// passes over the units and the stored entries of W1 below (order N), kept
// to plain sequential loops over preallocated buffers.
//
// A removal whose unit's row carries a direction of C that no other unit
// supports has s - d = 0 exactly; in floating point it comes out as noise,
// and the step would divide by it. Regular steps were never seen below
// 0.07 s, singular ones sit below 1e-13 s: a denominator at or below
// kGuard s (or not finite) flags the proposal.
#include "fourstep_updates.h"

#include "zkerror.h"

#include <cblas.h>

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace {

// Below this many iterations a parallel region costs more than the loop it
// shares out, and it stalls when the cores are busy with other work.
constexpr int kParallelMin = 1 << 16;

constexpr double kGuard = 1e-4;

// The step's denominator is usable.
inline bool regular(double denominator, double s) {
  return std::isfinite(denominator) && denominator > kGuard * s;
}

// The rows held by every unit but `excluded`, in unit order.
void fill_kept_rows(const std::vector<int>& perm, int excluded, std::vector<int>& kept_rows) {
  auto next = std::copy(perm.begin(), perm.begin() + excluded, kept_rows.begin());
  std::copy(perm.begin() + excluded + 1, perm.end(), next);
}

// a = sum over the kept units i of S(i, e) x_i, e the excluded unit; s = S(e, e).
// Column j's stored entries of kept rows are taken in storage order, each
// S value times the entry, summed from 0: the restricted column and its dot
// product with s_kept in one pass.
double base_vector(const Dense<double>& S, const Scsc<double>& W1, int e, const std::vector<int>& keep_map,
                   std::vector<double>& s_kept, std::vector<double>& a_vec) {
  const size_t n = static_cast<size_t>(S.nrow);
  const double* Se = S.data.data() + static_cast<size_t>(e) * n;
  std::copy(Se + e + 1, Se + n, std::copy(Se, Se + e, s_kept.begin()));
  const int* colptr = W1.colptr.data();
  const int* rowind = W1.rowind.data();
  const double* vals = W1.vals.data();
  const int* km = keep_map.data();
  const double* sk = s_kept.data();
  for (int j = 0; j < W1.ncol; j++) {
    double sum = 0.0;
    for (int p = colptr[j]; p < colptr[j + 1]; p++) {
      const int k = km[rowind[p]];
      if (k >= 0) sum += sk[k] * vals[p];
    }
    a_vec[j] = sum;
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

// The active columns come from the compressed rows (ascending, a column
// stored twice listed once) and the values are the sums of its entries.
void row_term(const Scsr<double>& W1rows, int row, std::vector<double>& buffer, RowTerm& t) {
  t.cols.clear();
  t.vals.clear();
  const int first = W1rows.rowptr[row], last = W1rows.rowptr[row + 1];
  for (int k = first; k < last; k++) {
    const int j = W1rows.colind[k];
    if (t.cols.empty() || t.cols.back() != j) t.cols.push_back(j);
    buffer[j] = 0.0;
  }
  for (int k = first; k < last; k++) buffer[W1rows.colind[k]] += W1rows.vals[k];
  for (int j : t.cols) t.vals.push_back(buffer[j]);
}

// One rank-one step with the row term added to a (kept there when !restore);
// false when its denominator is not regular.
bool step40(Dense<double>& T, RowTerm& t, double s, bool removal, bool restore,
            std::vector<double>& a_vec, std::vector<double>& h_vec, std::vector<double>& saved) {
  for (size_t q = 0; q < t.cols.size(); q++) {
    saved[t.cols[q]] = a_vec[t.cols[q]];
    a_vec[t.cols[q]] = s * t.vals[q] + a_vec[t.cols[q]];
  }
  double d = project(T, a_vec, h_vec);
  if (restore) resto_f(a_vec, saved, t.cols);
  const double den = removal ? s - d : d + s;
  double alpha = removal ? 1 / (s - d) : -(1 / (d + s));
  opdgemm(h_vec, h_vec, T, alpha, 1.0, 0, 1);
  return regular(den, s);
}

// The single entry through which a row enters: its lowest column and that
// column's first stored value. A row without entries enters with nothing.
bool single_entry(Scsc<double>& W1, int row, int& col, double& val) {
  const int* first = W1.rowmap.first(row);
  if (first == W1.rowmap.last(row)) return false;
  col = *first;
  val = W1.colptr[col] < W1.colptr[col + 1] ? W1.vals[W1.colptr[col]] : 0.0;
  return true;
}

// One single-entry step; r1 selects the rank-one kernel (dger) over dgemm.
// False when its denominator is not regular.
bool step41(Dense<double>& T, Scsc<double>& W1, int row, double s, bool removal, bool restore,
            bool r1, std::vector<double>& a_vec, std::vector<double>& h_vec) {
  int j0 = -1;
  double w = 0.0;
  bool has = single_entry(W1, row, j0, w);
  double old = has ? a_vec[j0] : 0.0;
  if (has) a_vec[j0] += s * w;
  double d = project(T, a_vec, h_vec);
  if (has && restore) a_vec[j0] = old;
  const double den = removal ? s - d : d + s;
  double alpha = removal ? 1 / (s - d) : -(1 / (d + s));
  if (r1)
    r1updt(h_vec, T, alpha);
  else
    opdgemm(h_vec, h_vec, T, alpha, 1.0, 0, 1);
  return regular(den, s);
}

// Buffers of one update.
struct Buffers {
  std::vector<double>& s_kept;
  std::vector<double>& a_vec;
  std::vector<double>& h_vec;
  std::vector<int>& keep_map;
  std::vector<int>& kept;  // all 1 on entry and on return
  std::vector<int>& kept_rows;
};

// Excludes unit u: kept rows and their positions.
void exclude_first(const std::vector<int>& perm, Buffers& b, int u) {
  b.kept[u] = 0;
  fill_kept_rows(perm, u, b.kept_rows);
  Pkeep(b.kept_rows, b.keep_map);
}

// Moves the exclusion from u to v: u now holds perm[v].
void switch_excluded(const std::vector<int>& perm, Buffers& b, int u, int v) {
  b.kept[u] = 1;
  b.kept[v] = 0;
  fill_kept_rows(perm, v, b.kept_rows);
  b.kept_rows[u < v ? u : u - 1] = perm[v];
  Pkeep(b.kept_rows, b.keep_map);
}

// The four single-entry steps on the given buffers; true when one was flagged.
// All four run even then, so that the buffers end as they must.
bool single_entry_update(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
                         int u, int v, Buffers b, bool r1) {
  exclude_first(perm, b, u);
  double s = base_vector(S, W1, u, b.keep_map, b.s_kept, b.a_vec);
  bool ok = step41(T, W1, perm[u], s, true, true, r1, b.a_vec, b.h_vec);
  ok &= step41(T, W1, perm[v], s, false, true, r1, b.a_vec, b.h_vec);
  switch_excluded(perm, b, u, v);
  s = base_vector(S, W1, v, b.keep_map, b.s_kept, b.a_vec);
  ok &= step41(T, W1, perm[v], s, true, true, r1, b.a_vec, b.h_vec);
  ok &= step41(T, W1, perm[u], s, false, false, r1, b.a_vec, b.h_vec);
  b.kept[v] = 1;
  return !ok;
}

// Buffers of update40 and update41, one set per thread: the searches call
// them once per proposal, from many threads at a time, and an allocation
// per call would cost as much as the order-N passes themselves.
struct Scratch {
  std::vector<int> kept, kept_rows, keep_map;
  std::vector<double> s_kept, a_vec, h_vec, saved, buffer;
  RowTerm row_u, row_v;

  Buffers sized(size_t N, size_t m) {
    if (kept.size() != N) kept.assign(N, 1);
    const size_t k = N > 0 ? N - 1 : 0;
    kept_rows.resize(k);
    keep_map.resize(N);
    s_kept.resize(k);
    a_vec.resize(m);
    h_vec.resize(m);
    saved.resize(m);
    buffer.resize(m);
    return Buffers{s_kept, a_vec, h_vec, keep_map, kept, kept_rows};
  }
};

Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

void Pkeep(std::vector<int>& kept_rows, std::vector<int>& keep_map) {
  std::fill(keep_map.begin(), keep_map.end(), -1);
  const int n = static_cast<int>(kept_rows.size());
  // The fill above completes before any thread scatters.
#pragma omp parallel for schedule(static) if (n >= kParallelMin)
  for (int k = 0; k < n; k++) keep_map[kept_rows[k]] = k;
}

void resto_f(std::vector<double>& dst, std::vector<double>& src, std::vector<int>& list) {
  for (int i : list) dst[i] = src[i];
}

bool update40(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, Scsr<double>& W1rows,
              std::vector<int>& perm, std::vector<int>& pair) {
  const int u = pair[0], v = pair[1];
  Scratch& sc = thread_scratch();
  Buffers b = sc.sized(perm.size(), static_cast<size_t>(W1.ncol));

  exclude_first(perm, b, u);
  double s = base_vector(S, W1, u, b.keep_map, b.s_kept, b.a_vec);
  row_term(W1rows, perm[u], sc.buffer, sc.row_u);
  row_term(W1rows, perm[v], sc.buffer, sc.row_v);
  bool ok = step40(T, sc.row_u, s, true, true, b.a_vec, b.h_vec, sc.saved);
  ok &= step40(T, sc.row_v, s, false, true, b.a_vec, b.h_vec, sc.saved);

  switch_excluded(perm, b, u, v);
  s = base_vector(S, W1, v, b.keep_map, b.s_kept, b.a_vec);
  ok &= step40(T, sc.row_v, s, true, true, b.a_vec, b.h_vec, sc.saved);
  ok &= step40(T, sc.row_u, s, false, false, b.a_vec, b.h_vec, sc.saved);
  b.kept[v] = 1;
  return !ok;
}

bool update41(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
              std::vector<int>& pair) {
  Buffers b = thread_scratch().sized(perm.size(), static_cast<size_t>(W1.ncol));
  return single_entry_update(T, S, W1, perm, pair[0], pair[1], b, true);
}

bool update4(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
             std::vector<int>& pair, WORKSPACE& wrk) {
  return single_entry_update(T, S, W1, perm, pair[0], pair[1],
                      Buffers{wrk.s_kept, wrk.a_vec, wrk.h_vec, wrk.keep_map, wrk.kept, wrk.kept_rows}, false);
}

void opdgemm(std::vector<double>& x, std::vector<double>& y, Dense<double>& Q, double alpha,
             double beta, int tx, int ty) {
  const int nx = checked_int(static_cast<int64_t>(x.size()), "opdgemm");
  const int ny = checked_int(static_cast<int64_t>(y.size()), "opdgemm");
  const int M = tx ? 1 : nx;
  const int N = ty ? ny : 1;
  const int K = tx ? nx : 1;
  cblas_dgemm(CblasColMajor, tx ? CblasTrans : CblasNoTrans, ty ? CblasTrans : CblasNoTrans, M, N, K, alpha,
              x.data(), nx, y.data(), ny, beta, Q.data.data(), Q.nrow);
}

void mvprod(Dense<double>& A, std::vector<double>& x, std::vector<double>& y) {
  cblas_dgemv(CblasColMajor, CblasNoTrans, A.nrow, A.ncol, 1.0, A.data.data(), A.nrow, x.data(), 1,
              0.0, y.data(), 1);
}

void r1updt(std::vector<double>& x, Dense<double>& A, double alpha) {
  const int n = checked_int(static_cast<int64_t>(x.size()), "r1updt");
  cblas_dger(CblasColMajor, n, n, alpha, x.data(), 1, x.data(), 1, A.data.data(), A.nrow);
}

double dotProdDD(std::vector<double>& x, std::vector<double>& y) {
  return cblas_ddot(checked_int(static_cast<int64_t>(x.size()), "dotProdDD"), x.data(), 1, y.data(), 1);
}

WORKSPACE workspace_for(const Model& m) {
  WORKSPACE wrk;
  const int N = static_cast<int>(m.perm.size());
  const int cols = m.W1.ncol;
  const size_t kept = N > 0 ? static_cast<size_t>(N - 1) : 0;
  wrk.col_sel.len = static_cast<int>(kept);
  wrk.col_sel.idx.reserve(kept);
  wrk.col_sel.val.reserve(kept);
  wrk.s_kept.resize(m.S.nrow > 0 ? static_cast<size_t>(m.S.nrow - 1) : 0);
  wrk.a_vec.resize(static_cast<size_t>(cols));
  wrk.h_vec.resize(static_cast<size_t>(cols));
  wrk.keep_map.resize(static_cast<size_t>(N));
  wrk.kept.resize(static_cast<size_t>(N), 1);
  wrk.kept_rows.resize(kept);
  return wrk;
}

bool single_entry_design(const Model& m) {
  for (int r = 0; r < m.W1.nrow; r++)
    if (m.W1.rowcnt[r] > 1) return false;
  for (int j = 0; j < m.W1.ncol; j++)
    for (int k = m.W1.colptr[j] + 1; k < m.W1.colptr[j + 1]; k++)
      if (!(m.W1.vals[k] == m.W1.vals[m.W1.colptr[j]])) return false;
  return true;
}
