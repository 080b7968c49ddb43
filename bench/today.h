// Today's judging path, kept as the reference the goal benchmark
// (bench_goals) measures the searches against, as fourstep_updates keeps the
// four-step path: the rank-two judgement with g'Tg summed over every unit
// (X'S not kept), Q rebuilt from the units, the searches' copies of the
// allocation, inverse and Q in each search form, the multi-thread descent
// taking its critical section twice per proposal with the shared generator
// in it, and the tabu map whose entries leave only when looked up.
#ifndef ZK_BENCH_TODAY_H
#define ZK_BENCH_TODAY_H

#include "model.h"
#include "tabu.h"

#include <unordered_map>
#include <vector>

namespace today {

class RefInterchange {
public:
  // Judges the interchange of units u and v under allocation `alloc` for
  // the inverse T, with Q = T X'S when given and not empty (else T g costs
  // a product with T). Returns false when the target design is disconnected.
  bool judge(const Dense<double>& T, const Dense<double>* Q, const Dense<double>& S, const Scsr<double>& W1rows,
             const std::vector<int>& alloc, int u, int v);
  // crit(T) - crit(T') of the judged interchange, over the first neqA
  // equations.
  double decrease(const OPTIONS& options, int neqA) const;
  // T := T' and, when given (and not empty), Q := T' X''S for the judged interchange; alloc
  // is the allocation before the interchange.
  void apply(Dense<double>& T, Dense<double>* Q, const Dense<double>& S, const Scsr<double>& W1rows,
             const std::vector<int>& alloc);

  // Below this |det E| relative to the size of its terms the target design
  // counts as disconnected: regular proposals were never seen below 1e-2,
  // disconnected ones sit at rounding level (1e-15).
  static constexpr double kSingular = 1e-8;

private:
  void set_delta(const Scsr<double>& W1rows, int row_u, int row_v);
  void scatter_g(const Scsr<double>& W1rows, const std::vector<int>& alloc, const double* Su, const double* Sv);

  int u_ = -1, v_ = -1;
  std::vector<int> dcol_;     // delta, sparse: columns ascending
  std::vector<double> dval_;
  std::vector<double> p1_, p2_;  // T delta, T g
  std::vector<double> g_;        // X'S w (when formed)
  std::vector<double> buf_;      // row merge buffer, then Q's update vectors
  std::vector<double> r1_, r2_;
  double e11_ = 0, e12_ = 0, e22_ = 0;  // E
  double f11_ = 0, f12_ = 0, f22_ = 0;  // E^-1
};


// Random descent of `iterations` proposals on the model's perm, Cinv, Q and
// crit_best (Q built first when missing).
void descent(Model& m, const OPTIONS& o, long iterations);
// Multi-thread random descent, o.maxit proposals over the runtime's team.
void descent_mt(Model& m, const OPTIONS& o);
// Tabu search with random-walk moves, o.maxit loops of o.localSearch
// proposals; returns the size of its tabu map at the end. Prints the
// searches' console lines.
size_t tabu_rw(Model& m, const OPTIONS& o);

}  // namespace today

#endif
