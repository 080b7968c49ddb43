/*
 * Judges and applies the interchange of the treatments of two units as a rank-two update of the
 * inverse T. It can keep Q = T X'S alongside, so that T g reads off two of its columns. Each
 * search proposes a pair; RefInterchange::judge forms delta, g, E and E^-1, decrease turns them
 * into the change of criterion, and on acceptance apply updates T and Q before the allocation is
 * exchanged, since apply reads the allocation as it was before. QPolicy decides after each
 * proposal whether Q is built or dropped, from the acceptance rate.
 */
#include "today.h"

#include "console.h"
#include "helpers.h"
#include "parallel.h"
#include "rng.h"
#include "zkerror.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace today {

namespace {

// x_i'p for the W1 row `row`.
inline double row_dot(const Scsr<double>& W1rows, int row, const double* p) {
  double s = 0.0;
  for (int k = W1rows.rowptr[row]; k < W1rows.rowptr[row + 1]; k++) s += W1rows.vals[k] * p[W1rows.colind[k]];
  return s;
}

}  // namespace

// Forms delta = x_v - x_u sparsely: the union of the two rows' columns, sorted and deduplicated,
// then v's entries added and u's subtracted in buf_, keeping only nonzero differences. buf_ must
// be zero on entry and each column read is reset to zero, so it stays clean for the next call.
// Example: unit u holds treatment 2 and v treatment 5, giving dcol_ {2, 5} and dval_ {-1, 1}; two
// units with the same treatment give an empty delta.
void RefInterchange::set_delta(const Scsr<double>& W1rows, int row_u, int row_v) {
  dcol_.clear();
  dval_.clear();
  for (int r : {row_u, row_v})
    for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) dcol_.push_back(W1rows.colind[k]);
  std::sort(dcol_.begin(), dcol_.end());
  dcol_.erase(std::unique(dcol_.begin(), dcol_.end()), dcol_.end());
  for (int k = W1rows.rowptr[row_v]; k < W1rows.rowptr[row_v + 1]; k++) buf_[W1rows.colind[k]] += W1rows.vals[k];
  for (int k = W1rows.rowptr[row_u]; k < W1rows.rowptr[row_u + 1]; k++) buf_[W1rows.colind[k]] -= W1rows.vals[k];
  size_t kept = 0;
  for (int c : dcol_) {
    const double d = buf_[c];
    buf_[c] = 0.0;
    if (d == 0.0) continue;  // identical entries cancel
    dcol_[kept++] = c;
    dval_.push_back(d);
  }
  dcol_.resize(kept);
}

// g = X'S w for w = e_u - e_v: each unit i with nonzero S(i,u) - S(i,v) adds its W1 row scaled by
// that difference, so units where the two S columns agree cost nothing.
void RefInterchange::scatter_g(const Scsr<double>& W1rows, const std::vector<int>& alloc, const double* Su,
                            const double* Sv) {
  std::fill(g_.begin(), g_.end(), 0.0);
  const int n = static_cast<int>(alloc.size());
  for (int i = 0; i < n; i++) {
    const double s = Su[i] - Sv[i];
    if (s == 0.0) continue;
    const int r = alloc[i];
    for (int k = W1rows.rowptr[r]; k < W1rows.rowptr[r + 1]; k++) g_[W1rows.colind[k]] += W1rows.vals[k] * s;
  }
}

// Keeps u and v for apply, then builds delta, c = w'Sw = S(u,u) + S(v,v) - 2 S(u,v) for w = e_u -
// e_v, P1 = T delta and P2 = T g. From these come the 2 x 2 matrix E and, when it is far enough
// from singular, its inverse F.
bool RefInterchange::judge(const Dense<double>& T, const Dense<double>* Q, const Dense<double>& S,
                        const Scsr<double>& W1rows, const std::vector<int>& alloc, int u, int v) {
  const int t = T.nrow;
  const size_t lt = static_cast<size_t>(t), ln = static_cast<size_t>(S.nrow);
  // The work vectors are resized only when t changes, and then start at zero, as set_delta needs
  // of buf_.
  if (p1_.size() != lt) {
    p1_.assign(lt, 0.0);
    p2_.assign(lt, 0.0);
    g_.assign(lt, 0.0);
    buf_.assign(lt, 0.0);
  }
  u_ = u;
  v_ = v;
  set_delta(W1rows, alloc[u], alloc[v]);
  const double* Su = S.data.data() + static_cast<size_t>(u) * ln;
  const double* Sv = S.data.data() + static_cast<size_t>(v) * ln;
  const double c = Su[u] + Sv[v] - 2.0 * Su[v];

  // P1 = T delta: the columns of T that delta names.
  double* p1 = p1_.data();
  std::fill(p1_.begin(), p1_.end(), 0.0);
  // Only the columns of T named in delta contribute: at most the nonzeros of the two rows.
  for (size_t k = 0; k < dcol_.size(); k++) {
    const double d = dval_[k];
    const double* col = T.data.data() + static_cast<size_t>(dcol_[k]) * lt;
    for (int i = 0; i < t; i++) p1[i] += d * col[i];
  }
  // P2 = T g, and g'T g.
  double* p2 = p2_.data();
  double gTg = 0.0;
  // Column j of Q is T X'S e_j, so T g = Q(:,u) - Q(:,v), and g'T g = sum of s_i x_i'(T g) without
  // forming g. The other branch forms g and pays a dense t x t product.
  if (Q != nullptr && !Q->data.empty()) {
    const double* qu = Q->data.data() + static_cast<size_t>(u) * lt;
    const double* qv = Q->data.data() + static_cast<size_t>(v) * lt;
    for (int i = 0; i < t; i++) p2[i] = qu[i] - qv[i];
    const int n = static_cast<int>(alloc.size());
    for (int i = 0; i < n; i++) {
      const double s = Su[i] - Sv[i];
      if (s != 0.0) gTg += s * row_dot(W1rows, alloc[i], p2);
    }
  } else {
    scatter_g(W1rows, alloc, Su, Sv);
    cblas_dgemv(CblasColMajor, CblasNoTrans, t, t, 1.0, T.data.data(), t, g_.data(), 1, 0.0, p2, 1);
    for (int i = 0; i < t; i++) gTg += g_[i] * p2[i];
  }
  double dTd = 0.0, dTg = 0.0;
  for (size_t k = 0; k < dcol_.size(); k++) {
    dTd += dval_[k] * p1[dcol_[k]];
    dTg += dval_[k] * p2[dcol_[k]];
  }
  // E = D^-1 + U'T U, D^-1 = [[0, 1], [1, -c]]. Its diagonal terms have
  // opposite signs, so det E is a sum of two like-signed terms and vanishes
  // only through cancellation inside e12 and e22: measure it against the
  // sizes before cancellation.
  e11_ = dTd;
  e12_ = 1.0 + dTg;
  e22_ = gTg - c;
  const double det = e11_ * e22_ - e12_ * e12_;
  const double scale = std::fabs(e11_) * (std::fabs(c) + std::fabs(gTg)) + (1.0 + std::fabs(dTg)) * (1.0 + std::fabs(dTg));
  // Written as a negated comparison so that a NaN determinant is also rejected.
  if (!(std::fabs(det) > kSingular * scale)) return false;
  // E^-1 of the symmetric 2 x 2 matrix by its adjugate over det.
  f11_ = e22_ / det;
  f12_ = -e12_ / det;
  f22_ = e11_ / det;
  return true;
}

// Only the first neqA entries of P1 and P2 enter the sums, so the criterion covers those equations
// alone. M = P E^-1 P' is the decrease of T.
double RefInterchange::decrease(const OPTIONS& options, int neqA) const {
  const int a = neqA;
  double pp = 0, pq = 0, qq = 0, sp = 0, sq = 0;
  for (int i = 0; i < a; i++) {
    const double x = p1_[i], y = p2_[i];
    pp += x * x;
    pq += x * y;
    qq += y * y;
    sp += x;
    sq += y;
  }
  // P E^-1 P' = f11 p1 p1' + f12 (p1 p2' + p2 p1') + f22 p2 p2'.
  const double trace = f11_ * pp + 2.0 * f12_ * pq + f22_ * qq;
  if (options.criterion == "avalue") {
    // Mean of M(i,i) + M(j,j) - 2 M(i,j) over the pairs: (a trace - sum of all) 2 / (a (a - 1)).
    const double all = f11_ * sp * sp + 2.0 * f12_ * sp * sq + f22_ * sq * sq;
    // Example: with a = 2 this is 2 trace - all = M(1,1) + M(2,2) - 2 M(1,2), the decrease of the
    // one pair's variance of difference.
    return (a * trace - all) * 2.0 / (static_cast<double>(a) * (a - 1));
  }
  // Mean decrease of the diagonal over the a equations.
  if (options.criterion == "pev") return trace / a;
  zk_stop("Criterion must be avalue or pev\n");
}

// Uses the P, E and F of the last judge, which must have returned true for this same T, Q and
// allocation. T gains P PF' = -P E^-1 P' in one rank-two product.
void RefInterchange::apply(Dense<double>& T, Dense<double>* Q, const Dense<double>& S, const Scsr<double>& W1rows,
                        const std::vector<int>& alloc) {
  const int t = T.nrow;
  const size_t lt = static_cast<size_t>(t);
  // [p1 p2] and -[p1 p2] E^-1, side by side (t x 2 each).
  std::vector<double> P(2 * lt), PF(2 * lt);
  for (size_t i = 0; i < lt; i++) {
    P[i] = p1_[i];
    P[lt + i] = p2_[i];
    PF[i] = -(f11_ * p1_[i] + f12_ * p2_[i]);
    PF[lt + i] = -(f12_ * p1_[i] + f22_ * p2_[i]);
  }
  if (Q != nullptr && !Q->data.empty()) {
    // Q' = Q + P1 (Sw)' - P E^-1 (U'Q + (U'P1)(Sw)'), with U'P1 = [e11, e12 - 1].
    const int n = S.nrow;
    const size_t ln = static_cast<size_t>(n);
    const double* Su = S.data.data() + static_cast<size_t>(u_) * ln;
    const double* Sv = S.data.data() + static_cast<size_t>(v_) * ln;
    // The Q path of judge does not form g, so it is scattered here.
    scatter_g(W1rows, alloc, Su, Sv);
    r1_.resize(2 * ln);
    r2_.resize(ln);
    double* R1 = r1_.data();
    double* R2 = r2_.data();
    // R2 = Q'g and the loop's s = delta'Q(:,j) make up U'Q; with the Sw terms they give the
    // coefficients of p1 and p2 for each unit.
    cblas_dgemv(CblasColMajor, CblasTrans, t, n, 1.0, Q->data.data(), t, g_.data(), 1, 0.0, R2, 1);
    const double* q = Q->data.data();
    for (int j = 0; j < n; j++, q += lt) {
      double s = 0.0;
      for (size_t k = 0; k < dcol_.size(); k++) s += dval_[k] * q[dcol_[k]];
      const double sw = Su[j] - Sv[j];
      const double r1 = s + e11_ * sw, r2 = R2[j] + (e12_ - 1.0) * sw;
      R1[j] = sw - f11_ * r1 - f12_ * r2;      // multiplies p1
      R1[ln + j] = -(f12_ * r1 + f22_ * r2);  // multiplies p2
    }
    // Q += [p1 p2] R1' as one t x n rank-two product.
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, t, n, 2, 1.0, P.data(), t, R1, n, 1.0, Q->data.data(), t);
  }
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, t, t, 2, 1.0, P.data(), t, PF.data(), t, 1.0, T.data.data(), t);
}

namespace {

// Qt = T X'S (t x n), formed 256 columns of S at a time: each block of X'S columns is scattered
// into G, skipping zero entries of S, then multiplied by T straight into Qt's columns. This keeps
// the work buffer at t x 256. Example: n = 600 gives blocks of 256, 256 and 88 columns.
void build_q(const Model& m, const Dense<double>& T, const std::vector<int>& alloc, Dense<double>& Qt) {
  const int t = T.nrow, n = static_cast<int>(alloc.size());
  Qt = Dense<double>(t, n);
  if (t == 0 || n == 0) return;
  const int block = std::min(n, 256);
  const size_t lt = static_cast<size_t>(t), ln = static_cast<size_t>(n);
  std::vector<double> G(lt * static_cast<size_t>(block));
  for (int j0 = 0; j0 < n; j0 += block) {
    const int width = std::min(block, n - j0);
    std::fill(G.begin(), G.end(), 0.0);
    for (int j = 0; j < width; j++) {
      const double* s = m.S.data.data() + static_cast<size_t>(j0 + j) * ln;
      double* g = G.data() + static_cast<size_t>(j) * lt;
      for (int i = 0; i < n; i++) {
        if (s[i] == 0.0) continue;
        const int r = alloc[i];
        for (int k = m.W1rows.rowptr[r]; k < m.W1rows.rowptr[r + 1]; k++)
          g[m.W1rows.colind[k]] += m.W1rows.vals[k] * s[i];
      }
    }
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, t, width, t, 1.0, T.data.data(), t, G.data(), t, 0.0,
                Qt.data.data() + static_cast<size_t>(j0) * lt, t);
  }
}

// Holding Q removes the t x t product from judge, but each accepted move then updates all n
// columns of Q. rate_ = t / (2n) is the number of acceptances per proposal that Q is allowed.
class QPolicy {
public:
  QPolicy(int t, int n) : rate_(n > 0 ? 0.5 * t / n : 1.0) {}
  // With Q held, each proposal earns rate_ credit, capped at kCap, and each acceptance spends 1;
  // once the credit falls below zero, Q is emptied and the window counters restart. Without Q,
  // acceptances are counted over windows of kWindow proposals.
  void after(bool accepted, const Model& m, const Dense<double>& T, const std::vector<int>& alloc,
             Dense<double>& Qt) {
    if (!Qt.data.empty()) {
      credit_ = std::min(kCap, credit_ + rate_) - (accepted ? 1.0 : 0.0);
      if (credit_ < 0.0) {
        Qt = Dense<double>();
        seen_ = acc_ = low_ = 0;
      }
      return;
    }
    acc_ += accepted;
    if (++seen_ < kWindow) return;
    // Two low windows in a row rebuild Q from the current T and allocation. Example: t = 10, n =
    // 100 gives rate_ 0.05; a window is low below 12.8 acceptances in 512.
    low_ = static_cast<double>(acc_) / seen_ < 0.5 * rate_ ? low_ + 1 : 0;
    seen_ = acc_ = 0;
    if (low_ >= 2) {
      build_q(m, T, alloc, Qt);
      low_ = 0;
      credit_ = kCap / 2;
    }
  }

private:
  static constexpr int kWindow = 512;
  static constexpr double kCap = 16.0;
  double rate_;
  double credit_ = kCap / 2;
  int seen_ = 0, acc_ = 0, low_ = 0;
};

// Today's proposal hands out the pair as a vector.
std::vector<int> proposal(const Model& m, int a, int b, std::mt19937& gen, const std::vector<int>& alloc) {
  const UnitPair p = m.swap(a, b, gen, alloc);
  return {p[0], p[1]};
}

void exchange(std::vector<int>& alloc, std::vector<int> pair) { std::swap(alloc[pair[0]], alloc[pair[1]]); }

// Returns NaN for a disconnected target, else the criterion after the interchange, crit minus its
// decrease. A NaN compares false, so any val < crit test rejects it.
double judge(const Model& m, RefInterchange& x, const Dense<double>& T, const Dense<double>& Qt, double crit,
             const std::vector<int>& alloc, const std::vector<int>& pair, const OPTIONS& options) {
  if (!x.judge(T, Qt.data.empty() ? nullptr : &Qt, m.S, m.W1rows, alloc, pair[0], pair[1]))
    return std::numeric_limits<double>::quiet_NaN();
  return crit - x.decrease(options, T.neqA);
}

// Builds Q from Cinv and perm only when its shape is not t x n.
void ensure_q(Model& m) {
  if (m.Q.nrow != m.Cinv.nrow || m.Q.ncol != static_cast<int>(m.perm.size())) build_q(m, m.Cinv, m.perm, m.Q);
}

}  // namespace

void descent(Model& m, const OPTIONS& o, long iterations) {
  ensure_q(m);
  OneThread serial;
  std::mt19937 gen = search_generator();
  RefInterchange x;
  QPolicy keep(m.Cinv.nrow, static_cast<int>(m.perm.size()));
  for (long it = 0; it < iterations; it++) {
    std::vector<int> pair = proposal(m, -1, -1, gen, m.perm);
    const double val = judge(m, x, m.Cinv, m.Q, m.crit_best, m.perm, pair, o);
    const bool accept = admissible(val) && val < m.crit_best;
    if (accept) {
      // apply comes before exchange because it needs the allocation before the interchange.
      x.apply(m.Cinv, &m.Q, m.S, m.W1rows, m.perm);
      m.crit_best = val;
      exchange(m.perm, pair);
    }
    keep.after(accept, m, m.Cinv, m.perm, m.Q);
  }
}

void descent_mt(Model& m, const OPTIONS& options) {
  ensure_q(m);
  std::mt19937 gen = search_generator();
  RegionFailure failure;
  int owner = -1;
#pragma omp parallel
  {
    std::vector<int> alloc;
    Dense<double> T, Qt;
    // Each thread descends on its own copy of the allocation, inverse and Q.
    failure.guard([&] {
      alloc = m.perm;
      T = m.Cinv;
      Qt = m.Q;
    });
    double current = m.crit_best;
    RefInterchange x;
    QPolicy keep(m.Cinv.nrow, static_cast<int>(m.perm.size()));
    const int me = omp_get_thread_num();
#pragma omp barrier
    int64_t first = 0, count = 0;
    static_block(options.maxit, omp_get_num_threads(), me, first, count);
    failure.guard([&] {
      for (int64_t k = 0; k < count && !failure.failed(); k++) {
        std::vector<int> pair;
#pragma omp critical(zk_today_rsmt)
        pair = proposal(m, -1, -1, gen, alloc);
        const double val = judge(m, x, T, Qt, current, alloc, pair, options);
        const bool improved = admissible(val) && val < current;
        if (improved) {
          x.apply(T, &Qt, m.S, m.W1rows, alloc);
          exchange(alloc, pair);
          current = val;
        }
        keep.after(improved, m, T, alloc, Qt);
#pragma omp critical(zk_today_rsmt)
        // owner ends as the last thread that lowered m.crit_best, so its copies hold the design of
        // that value.
        if (improved && current < m.crit_best) {
          m.crit_best = current;
          owner = me;
        }
      }
    });
#pragma omp barrier
    if (me == owner && !failure.failed()) {
      m.perm = std::move(alloc);
      m.Cinv = std::move(T);
      m.Q = std::move(Qt);
    }
  }
  // Errors caught inside the region are raised here, outside it.
  failure.rethrow();
}

namespace {

// Start value of last in a tabu loop; still kNone at the end means no move was accepted.
const double kNone = 1e37;

// 1 when the key's recorded value is at least the loop index; an expired entry is erased here, so
// entries leave the map only when looked up.
int is_tabu_removing(std::unordered_map<uint64_t, int>& map, uint64_t key, int loop) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  if (it->second >= loop) return 1;
  map.erase(it);
  return 0;
}

// Design key of the allocation after the interchange; alloc is swapped back, so it returns
// unchanged.
uint64_t key_after(std::vector<int>& alloc, std::vector<int>& pair) {
  exchange(alloc, pair);
  uint64_t key = design_key(alloc);
  exchange(alloc, pair);
  return key;
}

}  // namespace

// Each loop restarts from the best design, runs options.localSearch proposals, records every
// accepted design in the tabu map, and hands its final design to m when it beats crit_best.
size_t tabu_rw(Model& m, const OPTIONS& options) {
  ensure_q(m);
  OneThread serial;
  std::mt19937 gen = search_generator();
  std::unordered_map<uint64_t, int> map;
  const double base = options.tabuTime, lo = 1 - options.tabuTimeTol, hi = 1 + options.tabuTimeTol;
  auto record = [&](uint64_t key, int it) { map[key] = tabu_record_value(it, uniform01(gen), lo, hi, base); };
  std::vector<int> alloc;
  Dense<double> accepted, Q;
  RefInterchange x;
  QPolicy keep(m.Cinv.nrow, static_cast<int>(m.perm.size()));
  for (int it = 0; it < options.maxit; it++) {
    alloc = m.perm;
    accepted = m.Cinv;
    Q = m.Q;
    int found = 0;
    double last = kNone, current = m.crit_best;
    for (int k = 0; k < options.localSearch; k++) {
      std::vector<int> pair = proposal(m, -1, -1, gen, alloc);
      const uint64_t key = key_after(alloc, pair);
      const int tabu_now = is_tabu_removing(map, key, it);
      const double val = judge(m, x, accepted, Q, current, alloc, pair, options);
      // A move is admitted when it improves on current, or otherwise with probability options.P.
      bool admitted = val < current;
      if (!admitted) admitted = uniform01(gen) < options.P;
      // An admitted move is taken when it is the first admitted one or beats the last accepted
      // value. A non-admitted move is taken only while nothing has been admitted, when it is not
      // tabu and beats last.
      bool accept = admitted ? (found == 0 || val < last) : (found == 0 && tabu_now == 0 && val < last);
      accept = accept && admissible(val);
      if (accept) {
        last = val;
        x.apply(accepted, &Q, m.S, m.W1rows, alloc);
        exchange(alloc, pair);
        record(key, it);
        if (admitted) found = 1;
        current = val;
      }
      keep.after(accept, m, accepted, alloc, Q);
    }
    if (last == kNone) {
      zk_printf("All moves are tabu in loop %d.\n", it);
    } else {
      record(design_key(alloc), it);
      if (last < m.crit_best) {
        m.crit_best = last;
        m.perm = alloc;
        m.Cinv = accepted;
        // Swapped rather than copied: Q is overwritten from m.Q at the start of the next loop.
        std::swap(m.Q, Q);
      }
    }
    zk_printf("Criterion after tabu loop %d is %f\n", it + 1, m.crit_best);
  }
  zk_printf("Hash table size %d\n", static_cast<int>(map.size()));
  return map.size();
}

}  // namespace today
