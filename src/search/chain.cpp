#include "chain.h"

#include "helpers.h"
#include "parallel.h"
#include "rng.h"
#include "zkerror.h"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <optional>

QPolicy::Action QPolicy::after(bool accepted, bool has_q) {
  if (has_q) {
    // Each proposal earns what the product with T would have cost; each
    // accepted move spends one update of Q. A run of acceptances drops Q
    // within a few dozen proposals.
    credit_ = std::min(kCap, credit_ + rate_) - (accepted ? 1.0 : 0.0);
    if (credit_ < 0.0) {
      seen_ = acc_ = low_ = 0;
      return Action::drop;
    }
    return Action::keep;
  }
  acc_ += accepted;
  if (++seen_ < kWindow) return Action::keep;
  // A rebuild costs about as much as n proposals without Q: only after two
  // quiet windows in a row.
  low_ = static_cast<double>(acc_) / seen_ < 0.5 * rate_ ? low_ + 1 : 0;
  seen_ = acc_ = 0;
  if (low_ < 2) return Action::keep;
  low_ = 0;
  credit_ = kCap / 2;
  return Action::rebuild;
}

void product_in_blocks(const Dense<double>& T, const Dense<double>& Y, Dense<double>& Q, InterruptPoll* poll) {
  const int t = T.nrow, n = Y.ncol;
  Q = Dense<double>(t, n);
  if (t == 0 || n == 0) return;
  const size_t lt = static_cast<size_t>(t);
  // At least 256 columns (about 0.1 s at t = 1500), more while a block stays
  // near 2^26 multiply-adds; never more than the n there are.
  const int64_t wanted = std::max<int64_t>((int64_t{1} << 26) / (int64_t{t} * t), 256);
  const int block = static_cast<int>(std::min<int64_t>(wanted, n));
  for (int j0 = 0; j0 < n; j0 += block) {
    if (poll != nullptr) (*poll)();
    const int width = std::min(block, n - j0);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, t, width, t, 1.0, T.data.data(), t,
                Y.data.data() + static_cast<size_t>(j0) * lt, t, 0.0, Q.data.data() + static_cast<size_t>(j0) * lt, t);
  }
}

SearchChain::SearchChain(const Model& m, const OPTIONS& o, std::mt19937 generator, bool on_r_thread)
    : alloc(m.perm),
      T(m.Cinv),
      z(m.C_null),
      Y(m.Y),
      Q(m.Q),
      crit(m.crit_best),
      gen(std::move(generator)),
      m_(m),
      o_(o),
      policy_(m.Cinv.nrow, static_cast<int>(m.perm.size())),
      on_r_thread_(on_r_thread) {}

void SearchChain::restart() {
  alloc = m_.perm;
  T = m_.Cinv;
  z = m_.C_null;
  Y = m_.Y;
  Q = m_.Q;
  crit = m_.crit_best;
}

double SearchChain::judge(const UnitPair& pair) {
  judged_ = pair;
  const bool regular = x_.judge(T, Q.data.empty() ? nullptr : &Q, Y, m_.S, m_.W1rows, alloc, pair[0], pair[1]);
  null_.clear();
  if (!z.empty() && null_.touches(x_, z)) return null_.judge(m_, x_, T, z, crit, alloc, pair, o_);
  if (!regular) {
    if (o_.criterion != "avalue" && o_.criterion != "pev") zk_stop("Criterion must be avalue or pev\n");
    return std::numeric_limits<double>::quiet_NaN();
  }
  return crit - x_.decrease(o_, T.neqA);
}

bool SearchChain::apply(double val) {
  if (null_.pending()) {
    const std::optional<double> moved = null_.apply(m_, T, z, alloc, judged_, o_);
    if (!moved) return false;  // disconnected after all: T, z, Y and Q are as they were
    crit = *moved;
    // The poll reaches R only on R's thread; on a team's worker it ends the
    // rebuild once the search has failed.
    m_.build_y(alloc, Y, &long_poll_);
    if (!Q.data.empty()) {
      Q = Dense<double>();  // the old product goes before the new one is made, as the account counts it
      product_in_blocks(T, Y, Q, &long_poll_);
    }
    return true;
  }
  x_.apply(T, Q.data.empty() ? nullptr : &Q, Y, m_.S);
  v_exchg(alloc, judged_);
  crit = val;
  return true;
}

void SearchChain::stop_when_failed(const RegionFailure& failure) {
  long_poll_.stop_when([&failure] { return failure.failed(); });
}

void SearchChain::settle(bool accepted) {
  switch (policy_.after(accepted, !Q.data.empty())) {
    case QPolicy::Action::keep:
      break;
    case QPolicy::Action::drop:
      Q = Dense<double>();
      break;
    case QPolicy::Action::rebuild:
      product_in_blocks(T, Y, Q, &long_poll_);
      break;
  }
}

bool SearchChain::descend() {
  const double val = judge(propose());
  const bool moved = admissible(val) && val < crit && apply(val);
  settle(moved);
  return moved;
}

void SearchChain::publish(Model& m) {
  std::swap(m.perm, alloc);
  std::swap(m.Cinv, T);
  std::swap(m.C_null, z);
  std::swap(m.Y, Y);
  std::swap(m.Q, Q);
  m.crit_best = crit;
}

std::array<uint32_t, 4> draw_seed_words(std::mt19937& shared) {
  return {static_cast<uint32_t>(shared()), static_cast<uint32_t>(shared()), static_cast<uint32_t>(shared()),
          static_cast<uint32_t>(shared())};
}

std::mt19937 generator_from(const std::array<uint32_t, 4>& words) {
  seed_seq_fe<4, uint32_t, 1> seq{words[0], words[1], words[2], words[3]};
  return std::mt19937(seq);
}
