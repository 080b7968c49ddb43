// Interchanges that change the null space of C.
//
// A connected design's C may have one null direction z. When z is the mean
// of a fixed-mean design no interchange touches it (z'delta = 0 for every
// pair of W1 rows) and the rank-two judgement is exact. Otherwise z depends
// on the allocation: an interchange with z'delta != 0 makes C regular, or
// moves its null direction, and the rank-two form, which keeps T' z = 0,
// would give the inverse of C' projected off z. Such an interchange is
// judged by the rank-three form of Interchange when C' is regular and its
// new direction lies clearly above the rank cut, and otherwise from scratch
// (the candidate's C and its Moore-Penrose inverse); when it is accepted,
// T, z and the search chain's products of them are rebuilt from scratch for
// the new allocation.
//
// A design that is regular has no z: an interchange that would give it a
// null direction is refused as disconnected, as the rank-two form finds.
#ifndef ZK_NULL_MOVE_H
#define ZK_NULL_MOVE_H

#include "dense.h"
#include "zkOptions.h"

#include <array>
#include <optional>
#include <vector>

class Model;
class Interchange;

class NullMove {
public:
  // Before each judgement.
  void clear() {
    pending_ = false;
    rebuilt_ = false;
  }
  // Whether the interchange judged last by x touches z: z'delta beyond the
  // rounding of z (decided from the design alone, accurate to a small
  // multiple of the machine precision over the design's own conditioning).
  bool touches(const Interchange& x, const std::vector<double>& z);
  // Criterion of the design after the interchange that x judged, from the
  // design (alloc, T, z) of criterion crit; NaN when it is disconnected.
  double judge(const Model& m, Interchange& x, const Dense<double>& T, const std::vector<double>& z, double crit,
               const std::vector<int>& alloc, const std::array<int, 2>& pair, const OPTIONS& options);
  // True when the interchange judged last changes the null space.
  bool pending() const { return pending_; }
  // The new design's inverse and null direction for that interchange from
  // scratch, unless its judgement built them, kept aside without changing
  // the design (T, alloc); returns its criterion. Nothing returns when the
  // new design turns out disconnected after all: the interchange cannot be
  // made.
  std::optional<double> prepare(const Model& m, const Dense<double>& T, const std::vector<int>& alloc,
                                const std::array<int, 2>& pair, const OPTIONS& options);
  // Makes that interchange: alloc, and T and z for the new allocation from
  // scratch (the caller rebuilds its products of them); returns its
  // criterion. Should the new design turn out disconnected after all,
  // nothing changes and nothing returns.
  std::optional<double> apply(const Model& m, Dense<double>& T, std::vector<double>& z, std::vector<int>& alloc,
               const std::array<int, 2>& pair, const OPTIONS& options);

  static constexpr double kRound = 1e-7;
  // The rank-three form is used when z'C'z = c x^2, which bounds C''s
  // smallest eigenvalue from above, is this far above the rank cut; nearer
  // the cut the candidate is rebuilt, so that the cut decides as it does at
  // the set-up and in the final criterion.
  static constexpr double kMargin = 100.0;

private:
  bool pending_ = false;
  bool rebuilt_ = false;  // inverse_ and null_ hold the candidate's
  double x_ = 0.0;
  Dense<double> inverse_;
  std::vector<double> null_;
};

#endif
