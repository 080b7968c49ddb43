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
//
// A null direction z of C (unit, C z = 0) that the interchange does touch
// (z'delta != 0; z'g = (S X z)'w is 0, S X z being 0 for C = K + X'SX with
// K and S positive semi-definite) is not in the range of C, and T' above
// would keep T' z = 0. With C_z = C + zz', whose inverse is T + zz',
//   C' = C_z + V D3 V',  V = [delta, g, z],  D3 = diag(D, -1),
// so, when C' is regular, T' = T + zz' - P3 E3^-1 P3' with
// P3 = [T delta + (z'delta) z, T g, z] and E3 = D3^-1 + V'(T + zz')V:
//   E3 = [[e11 + x^2, e12, x], [e12, e22, 0], [x, 0, 0]],  x = z'delta,
// singular exactly when e22 is 0, that is, when C' is singular too.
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
  // After judge(): the rank-three form for the null direction z of C that
  // the interchange touches, x = z'delta. Returns false when C' is singular.
  bool judge_null(const std::vector<double>& z, double x);
  // crit(T) - crit(T') of the judged interchange, over the first neqA
  // equations (by the rank-three form after judge_null()).
  double decrease(const OPTIONS& options, int neqA) const;
  // After judge(): z'delta, delta'delta and the c of D.
  double delta_dot(const std::vector<double>& z) const;
  double delta_norm2() const;
  double c() const { return c_; }
  // For the interchange judged last: T := T', Y := X''S and, when given
  // (and not empty), Q := T' Y'. Allocates nothing once sized.
  void apply(Dense<double>& T, Dense<double>* Q, Dense<double>& Y, const Dense<double>& S);

  // Below this |det E| relative to the size of its terms the target design
  // counts as disconnected: a disconnected target leaves E singular up to
  // rounding (about 1e-15), far below any regular one.
  static constexpr double kSingular = 1e-8;
  // Bytes of Q that apply() updates at a time: well inside a core's
  // second-level cache.
  static constexpr size_t kBlockBytes = size_t{1} << 18;

private:
  void set_delta(const Scsr<double>& W1rows, int row_u, int row_v);

  int u_ = -1, v_ = -1;
  line_vector<int> dcol_;     // delta, sparse: columns ascending
  line_vector<double> dval_;
  line_vector<double> p1_, p2_;  // T delta, T g
  line_vector<double> g_;        // X'S w
  line_vector<double> buf_;      // row merge buffer
  line_vector<double> r1_, r2_;  // Q's update vectors
  line_vector<double> P_, PF_;   // [p1 p2] and -[p1 p2] E^-1
  double e11_ = 0, e12_ = 0, e22_ = 0;  // E
  double f11_ = 0, f12_ = 0, f22_ = 0;  // E^-1
  double c_ = 0, gTg_ = 0;
  // The rank-three form: z, x = z'delta and the non-zero entries of E3^-1.
  bool rank_three_ = false;
  const std::vector<double>* z_ = nullptr;
  double x_ = 0, f13_ = 0, f23_ = 0, f33_ = 0;
};

#endif
