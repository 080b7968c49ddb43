#include "interchange.h"

#include "zkerror.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

void Interchange::set_delta(const Scsr<double>& W1rows, int row_u, int row_v) {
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

bool Interchange::judge(const Dense<double>& T, const Dense<double>* Q, const Dense<double>& Y,
                        const Dense<double>& S, const Scsr<double>& W1rows, const std::vector<int>& alloc, int u,
                        int v) {
  const int t = T.nrow;
  const size_t lt = static_cast<size_t>(t), ln = static_cast<size_t>(S.nrow);
  if (p1_.size() != lt) {
    p1_.assign(lt, 0.0);
    p2_.assign(lt, 0.0);
    g_.assign(lt, 0.0);
    buf_.assign(lt, 0.0);
  }
  u_ = u;
  v_ = v;
  rank_three_ = false;
  set_delta(W1rows, alloc[u], alloc[v]);
  const double* Su = S.data.data() + static_cast<size_t>(u) * ln;
  const double* Sv = S.data.data() + static_cast<size_t>(v) * ln;
  const double c = Su[u] + Sv[v] - 2.0 * Su[v];

  // P1 = T delta: the columns of T that delta names. The passes below are
  // the whole cost of a proposal: each reads its columns once, and the simd
  // form lets them run at the width of the machine (their pointers never
  // alias, which the compiler could not otherwise assume).
  double* p1 = p1_.data();
  const double* T0 = T.data.data();
  const size_t nd = dcol_.size();
  if (nd == 0) {
    std::fill(p1_.begin(), p1_.end(), 0.0);
  } else {
    const double d0 = dval_[0];
    const double* c0 = T0 + static_cast<size_t>(dcol_[0]) * lt;
    if (nd == 1) {
#pragma omp simd
      for (int i = 0; i < t; i++) p1[i] = d0 * c0[i];
    } else {
      const double d1 = dval_[1];
      const double* c1 = T0 + static_cast<size_t>(dcol_[1]) * lt;
#pragma omp simd
      for (int i = 0; i < t; i++) p1[i] = d0 * c0[i] + d1 * c1[i];
    }
    for (size_t k = 2; k < nd; k++) {
      const double d = dval_[k];
      const double* col = T0 + static_cast<size_t>(dcol_[k]) * lt;
#pragma omp simd
      for (int i = 0; i < t; i++) p1[i] += d * col[i];
    }
  }
  // g = X'S w, P2 = T g, and g'T g.
  double* g = g_.data();
  const double* yu = Y.data.data() + static_cast<size_t>(u) * lt;
  const double* yv = Y.data.data() + static_cast<size_t>(v) * lt;
  double* p2 = p2_.data();
  double gTg = 0.0;
  if (Q != nullptr && !Q->data.empty()) {
    const double* qu = Q->data.data() + static_cast<size_t>(u) * lt;
    const double* qv = Q->data.data() + static_cast<size_t>(v) * lt;
#pragma omp simd reduction(+ : gTg)
    for (int i = 0; i < t; i++) {
      const double gi = yu[i] - yv[i], pi = qu[i] - qv[i];
      g[i] = gi;
      p2[i] = pi;
      gTg += gi * pi;
    }
  } else {
#pragma omp simd
    for (int i = 0; i < t; i++) g[i] = yu[i] - yv[i];
    cblas_dgemv(CblasColMajor, CblasNoTrans, t, t, 1.0, T0, t, g, 1, 0.0, p2, 1);
#pragma omp simd reduction(+ : gTg)
    for (int i = 0; i < t; i++) gTg += g[i] * p2[i];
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
  c_ = c;
  gTg_ = gTg;
  const double det = e11_ * e22_ - e12_ * e12_;
  const double scale = std::fabs(e11_) * (std::fabs(c) + std::fabs(gTg)) + (1.0 + std::fabs(dTg)) * (1.0 + std::fabs(dTg));
  if (!(std::fabs(det) > kSingular * scale)) return false;
  f11_ = e22_ / det;
  f12_ = -e12_ / det;
  f22_ = e11_ / det;
  return true;
}

double Interchange::delta_dot(const std::vector<double>& z) const {
  double s = 0.0;
  for (size_t k = 0; k < dcol_.size(); k++) s += dval_[k] * z[dcol_[k]];
  return s;
}

double Interchange::delta_norm2() const {
  double s = 0.0;
  for (double d : dval_) s += d * d;
  return s;
}

bool Interchange::judge_null(const std::vector<double>& z, double x) {
  // E3^-1 from the cofactors of E3 (det E3 = -e22 x^2): its (1,1) and (1,2)
  // entries are 0. e22 = g'T g - c vanishes only through cancellation.
  rank_three_ = false;
  if (!(std::fabs(e22_) > kSingular * (std::fabs(c_) + std::fabs(gTg_))) || x == 0.0) return false;
  const double a = e11_ + x * x, b = e12_, d = e22_;
  f13_ = 1.0 / x;
  f22_ = 1.0 / d;
  f23_ = -b / (d * x);
  f33_ = (b * b - a * d) / (d * x * x);
  if (!std::isfinite(f33_) || !std::isfinite(f23_)) return false;
  z_ = &z;
  x_ = x;
  rank_three_ = true;
  return true;
}

double Interchange::decrease(const OPTIONS& options, int neqA) const {
  const int a = neqA;
  const double* p1 = p1_.data();
  const double* p2 = p2_.data();
  double pp = 0, pq = 0, qq = 0, sp = 0, sq = 0;
#pragma omp simd reduction(+ : pp, pq, qq, sp, sq)
  for (int i = 0; i < a; i++) {
    const double x = p1[i], y = p2[i];
    pp += x * x;
    pq += x * y;
    qq += y * y;
    sp += x;
    sq += y;
  }
  double trace, all;
  if (!rank_three_) {
    // P E^-1 P' = f11 p1 p1' + f12 (p1 p2' + p2 p1') + f22 p2 p2'.
    trace = f11_ * pp + 2.0 * f12_ * pq + f22_ * qq;
    all = f11_ * sp * sp + 2.0 * f12_ * sp * sq + f22_ * sq * sq;
  } else {
    // P3 E3^-1 P3' - zz', with q1 = p1 + x z, q2 = p2, q3 = z:
    //   2 f13 q1 q3' + f22 q2 q2' + 2 f23 q2 q3' + f33 q3 q3' - zz'
    // (symmetrised), over the leading block.
    const double* z = z_->data();
    double pz = 0, qz = 0, zz = 0, sz = 0;
#pragma omp simd reduction(+ : pz, qz, zz, sz)
    for (int i = 0; i < a; i++) {
      pz += p1[i] * z[i];
      qz += p2[i] * z[i];
      zz += z[i] * z[i];
      sz += z[i];
    }
    const double x = x_;
    const double g13 = pz + x * zz, s1 = sp + x * sz;
    trace = 2.0 * f13_ * g13 + f22_ * qq + 2.0 * f23_ * qz + (f33_ - 1.0) * zz;
    all = 2.0 * f13_ * s1 * sz + f22_ * sq * sq + 2.0 * f23_ * sq * sz + (f33_ - 1.0) * sz * sz;
  }
  if (options.criterion == "avalue") {
    // Mean of M(i,i) + M(j,j) - 2 M(i,j) over the pairs: (a trace - sum of all) 2 / (a (a - 1)).
    return (a * trace - all) * 2.0 / (static_cast<double>(a) * (a - 1));
  }
  if (options.criterion == "pev") return trace / a;
  zk_stop("Criterion must be avalue or pev\n");
}

void Interchange::apply(Dense<double>& T, Dense<double>* Q, Dense<double>& Y, const Dense<double>& S) {
  const int t = T.nrow;
  const size_t lt = static_cast<size_t>(t);
  // [p1 p2] and -[p1 p2] E^-1, side by side (t x 2 each).
  P_.resize(2 * lt);
  PF_.resize(2 * lt);
  double* P = P_.data();
  double* PF = PF_.data();
  for (size_t i = 0; i < lt; i++) {
    P[i] = p1_[i];
    P[lt + i] = p2_[i];
    PF[i] = -(f11_ * p1_[i] + f12_ * p2_[i]);
    PF[lt + i] = -(f12_ * p1_[i] + f22_ * p2_[i]);
  }
  const int n = S.nrow;
  const size_t ln = static_cast<size_t>(n);
  const double* Su = S.data.data() + static_cast<size_t>(u_) * ln;
  const double* Sv = S.data.data() + static_cast<size_t>(v_) * ln;
  if (Q != nullptr && !Q->data.empty()) {
    // Q' = Q + P1 (Sw)' - P E^-1 (U'Q + (U'P1)(Sw)'), with U'P1 = [e11, e12 - 1]
    // and U'Q = [delta'Q; g'Q], g of the design before the interchange.
    // A block of columns at a time, small enough to stay in cache between
    // the product that reads it and the update that writes it: Q (t x n,
    // the largest array of a search) then passes through memory once.
    r1_.resize(2 * ln);
    r2_.resize(ln);
    double* R1 = r1_.data();
    double* R2 = r2_.data();
    const int block = std::max(8, static_cast<int>(kBlockBytes / (lt * sizeof(double))));
    for (int j0 = 0; j0 < n; j0 += block) {
      const int width = std::min(block, n - j0);
      double* Qb = Q->data.data() + static_cast<size_t>(j0) * lt;
      cblas_dgemv(CblasColMajor, CblasTrans, t, width, 1.0, Qb, t, g_.data(), 1, 0.0, R2 + j0, 1);
      const double* q = Qb;
      for (int j = j0; j < j0 + width; j++, q += lt) {
        double s = 0.0;
        for (size_t k = 0; k < dcol_.size(); k++) s += dval_[k] * q[dcol_[k]];
        const double sw = Su[j] - Sv[j];
        const double r1 = s + e11_ * sw, r2 = R2[j] + (e12_ - 1.0) * sw;
        R1[j] = sw - f11_ * r1 - f12_ * r2;      // multiplies p1
        R1[ln + j] = -(f12_ * r1 + f22_ * r2);  // multiplies p2
      }
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, t, width, 2, 1.0, P, t, R1 + j0, n, 1.0, Qb, t);
    }
  }
  // Y' = Y + delta (S w)': only the rows that delta names change.
  double* y = Y.data.data();
  for (int j = 0; j < n; j++, y += lt) {
    const double sw = Su[j] - Sv[j];
    if (sw == 0.0) continue;
    for (size_t k = 0; k < dcol_.size(); k++) y[dcol_[k]] += dval_[k] * sw;
  }
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, t, t, 2, 1.0, P, t, PF, t, 1.0, T.data.data(), t);
}
