// An interchange of the W1 rows held by two units u and v, judged exactly as
// a rank-two change of the information matrix. With X the rows held by the
// units, w = e_u - e_v and delta = x_v - x_u, the interchange is
// X' = X + w delta', so
//   C' = C + U D U',  U = [delta, g],  g = X'S w,  D = [[c, 1], [1, 0]],
//   c = S(u,u) + S(v,v) - 2 S(u,v),
// and, with T the inverse of C, P = T U and E = D^-1 + U'T U (2 x 2),
//   T' = T - P E^-1 P'.
// Both criteria are linear in T, so a proposal is judged from the two
// columns of P alone; T changes only when a move is accepted. g comes from
// Y = X'S (t x n), kept with T: g = Y(:,u) - Y(:,v); T g from Q = T Y when
// that is kept too: T g = Q(:,u) - Q(:,v). A judgement then costs O(t) for
// each column that delta names and for g, and no pass over the units.
//
// The same holds when T is the Moore-Penrose inverse of a singular C whose
// null directions no interchange touches (the mean of a fixed-mean design):
// U lies in the range of C. E is then singular exactly when the target
// design has a further null direction, that is, when it is disconnected.
#ifndef ZK_INTERCHANGE_H
#define ZK_INTERCHANGE_H

#include "dense.h"
#include "scsr.h"
#include "zkOptions.h"

#include <vector>

class Interchange {
public:
  // Judges the interchange of units u and v under allocation `alloc` for
  // the inverse T and Y = X'S, with Q = T Y when given and not empty (else
  // T g costs a product with T). Returns false when the target design is
  // disconnected.
  bool judge(const Dense<double>& T, const Dense<double>* Q, const Dense<double>& Y, const Dense<double>& S,
             const Scsr<double>& W1rows, const std::vector<int>& alloc, int u, int v);
  // crit(T) - crit(T') of the judged interchange, over the first neqA
  // equations.
  double decrease(const OPTIONS& options, int neqA) const;
  // For the interchange judged last: T := T', Y := X''S and, when given
  // (and not empty), Q := T' Y'. Allocates nothing once sized.
  void apply(Dense<double>& T, Dense<double>* Q, Dense<double>& Y, const Dense<double>& S);

  // Below this |det E| relative to the size of its terms the target design
  // counts as disconnected: regular proposals were never seen below 1e-2,
  // disconnected ones sit at rounding level (1e-15).
  static constexpr double kSingular = 1e-8;

private:
  void set_delta(const Scsr<double>& W1rows, int row_u, int row_v);

  int u_ = -1, v_ = -1;
  std::vector<int> dcol_;     // delta, sparse: columns ascending
  std::vector<double> dval_;
  std::vector<double> p1_, p2_;  // T delta, T g
  std::vector<double> g_;        // X'S w
  std::vector<double> buf_;      // row merge buffer
  std::vector<double> r1_, r2_;  // Q's update vectors
  std::vector<double> P_, PF_;   // [p1 p2] and -[p1 p2] E^-1
  double e11_ = 0, e12_ = 0, e22_ = 0;  // E
  double f11_ = 0, f12_ = 0, f22_ = 0;  // E^-1
};

#endif
