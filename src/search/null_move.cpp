/*
 * Judges and makes interchanges whose z'delta is nonzero, holding one pending candidate between
 * calls. touches stores x_ = z'delta, which judge then reads, so it must run first on the same
 * interchange. judge either takes the rank-three decrease or rebuilds the swapped allocation's
 * inverse and null direction into inverse_ and null_. prepare and apply reuse that rebuild when
 * rebuilt_ is set.
 */
#include "null_move.h"

#include "interchange.h"
#include "model.h"

#include <cmath>
#include <limits>
#include <utility>

bool NullMove::touches(const Interchange& x, const std::vector<double>& z) {
  x_ = x.delta_dot(z);
  // Squares avoid a root: with delta_norm2 = 4, x_ must exceed 2e-7 in magnitude.
  return x_ != 0.0 && x_ * x_ > kRound * kRound * x.delta_norm2();
}

double NullMove::judge(const Model& m, Interchange& x, const Dense<double>& T, const std::vector<double>& z,
                       double crit, const std::vector<int>& alloc, const std::array<int, 2>& pair,
                       const OPTIONS& options) {
  pending_ = true;
  if (x.c() * x_ * x_ > kMargin * m.rank_cut(options) && x.judge_null(z, x_))
    return crit - x.decrease(options, T.neqA);
  // C' singular (its null direction moved, or a further one: disconnected),
  // or its new direction near the rank cut: the candidate from scratch,
  // by the rank decision of the set-up.
  std::vector<int> next = alloc;
  // The swap is on a copy; the caller's alloc stays unchanged until apply.
  std::swap(next[pair[0]], next[pair[1]]);
  if (!m.design_inverse(next, options, inverse_, null_).usable()) {
    pending_ = false;
    return std::numeric_limits<double>::quiet_NaN();
  }
  inverse_.neqA = T.neqA;
  rebuilt_ = true;
  return m.criterion(options, inverse_);
}

std::optional<double> NullMove::prepare(const Model& m, const Dense<double>& T, const std::vector<int>& alloc,
                                        const std::array<int, 2>& pair, const OPTIONS& options) {
  if (!rebuilt_) {
    std::vector<int> next = alloc;
    std::swap(next[pair[0]], next[pair[1]]);
    if (!m.design_inverse(next, options, inverse_, null_).usable()) {
      pending_ = false;
      return std::nullopt;
    }
    rebuilt_ = true;
  }
  inverse_.neqA = T.neqA;
  return m.criterion(options, inverse_);
}

std::optional<double> NullMove::apply(const Model& m, Dense<double>& T, std::vector<double>& z,
                                      std::vector<int>& alloc, const std::array<int, 2>& pair,
                                      const OPTIONS& options) {
  if (!rebuilt_ && !prepare(m, T, alloc, pair, options)) return std::nullopt;
  pending_ = false;
  rebuilt_ = false;
  // alloc changes only after a usable rebuild, so a disconnected candidate leaves the design
  // intact.
  std::swap(alloc[pair[0]], alloc[pair[1]]);
  T = std::move(inverse_);
  z = std::move(null_);
  return m.criterion(options, T);
}
