// The whole state of one design search: allocation, legal interchanges,
// designs, mixed-model matrix, Schur complement, information matrix and its
// Moore-Penrose inverse, criteria and the update workspace.
#ifndef ZK_MODEL_H
#define ZK_MODEL_H

#include "data.h"
#include "dense.h"
#include "dsym.h"
#include "interchange.h"
#include "scsc.h"
#include "scsr.h"
#include "srvfl.h"
#include "zkOptions.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

class Formula;
class Residual;

// Preallocated buffers of the single-entry interchange update.
struct WORKSPACE {
  Vsp<double> col_sel;
  std::vector<double> s_kept;
  std::vector<double> a_vec;
  std::vector<double> h_vec;
  std::vector<int> keep_map;
  std::vector<int> kept;       // all 1 between calls
  std::vector<int> kept_rows;
};

class Model {
public:
  Dsym<int> legal_swaps;          // 1 where two units may exchange their W1 rows
  std::vector<int> dup_code;      // per W1 row: 0 no twin, else 1-based first row of its group
  std::vector<int> perm;          // unit -> W1 row
  Scsc<double> W1;                // searched terms; neqA = A-equations
  Scsc<double> W2;                // fixed, then mixed terms
  Scsr<double> W1rows;            // W1 by rows
  std::map<std::string, int> Wmap;
  std::map<std::string, int> W2map;
  Dense<double> S;                // Schur complement on the units
  Srvfl<double> M;                // mixed-model matrix, lower triangle by rows
  Dense<double> C;                // information matrix of the W1 effects
  Dense<double> Cinv;             // its Moore-Penrose inverse (rank, neqA set)
  Dense<double> K;                // C's part from searched random terms; empty when none
  // The size C would have without cancellation (information_scale): the
  // rank cut of every Moore-Penrose inverse is measured against it too.
  double C_scale = 0.0;
  // Cinv's null direction (unit vector, order of Cinv) when C has one; empty
  // when C is regular.
  std::vector<double> C_null;
  // Cinv X'S (X the W1 rows under perm), kept with Cinv by the searches;
  // empty until a search needs it.
  Dense<double> Q;
  double crit_initial = std::numeric_limits<double>::quiet_NaN();
  double crit_best = std::numeric_limits<double>::quiet_NaN();
  WORKSPACE wrk;

  void perm_init(const DATA& data);
  // Fills legal_swaps from the swap formula and the data.
  void swap_blocks(const Formula& swap, const DATA& data);
  // W1 (permuteL, then permuteR), W2 (fixed, then mixed, without the
  // permuted structures), their maps, W1 by rows and the duplicate-row codes.
  void zkW(Formula& fixed, Formula& mixed, Formula& permuteL, Formula& permuteR, Formula& hidden, DATA& data,
           int debug);
  double criterion(const OPTIONS& options, const Dense<double>& A) const;
  // The criterion of the set-up and of a design rebuilt from scratch, once
  // per call, with the A-value's sum on a team sized to the order.
  double design_criterion(const OPTIONS& options, const Dense<double>& A) const;
  void wrk_init();
  // Builds M (empty beforehand) from the residual's inverse rows and W2: the
  // lower triangle of [R^-1, R^-1 W2; W2' R^-1, W2' R^-1 W2] by rows. The
  // residual's sections must cover exactly the rows of W2.
  void ssp(Residual& residual);
  // The same matrix, both triangles, densely into S (order n + columns of W2).
  void zkM(Residual& residual);
  // Adds the lower triangle of the inverse variance matrix of every group of
  // mixed that W2map names into M's effect rows, keeping each row's effect
  // columns ascending.
  void mergeGinv(Formula& mixed);
  // Fills S (sized n x n, zeroed) with the Schur complement of M onto its
  // first n variables, as a full symmetric matrix.
  void zkMumps();
  // The inverse variance structures of the searched and mixed terms, the
  // Schur complement, C = W1' S W1 (+ K) and its Moore-Penrose inverse Cinv.
  void zkC(Formula& mixed, OPTIONS& options);
  // Adds W1' S W1 to C.
  void zkWMW();
  // target += X'SX, X the W1 rows under the allocation alloc.
  void zkWMW(Dense<double>& target, const std::vector<int>& alloc) const;
  // Moore-Penrose inverse of A in place by the option's method, with the
  // rank cut measured against C_scale as well; null receives the null
  // directions. Returns the number of null directions minus 1.
  int mp_inverse(Dense<double>& A, const OPTIONS& options, std::vector<double>* null = nullptr,
                 bool report = true) const;
  // The rank cut of the Moore-Penrose inverses, in C's units.
  double rank_cut(const OPTIONS& options) const;
  // A := Moore-Penrose inverse of C for the allocation alloc, from scratch
  // and without console output; null := its null direction (empty when C
  // is regular). False when that design is disconnected.
  bool design_inverse(const std::vector<int>& alloc, const OPTIONS& options, Dense<double>& A,
                      std::vector<double>& null) const;
  double information_scale() const;
  // Cinv := Moore-Penrose inverse of C for the allocation perm, rebuilt
  // from scratch as the set-up builds it; crit_best := its criterion.
  void recompute(const OPTIONS& options);
  // Q for the current perm and Cinv, unless it has their shape already.
  void ensure_q();
  // Q := T X'S for the allocation alloc.
  void build_q(const Dense<double>& T, const std::vector<int>& alloc, Dense<double>& Qt) const;
  // Criterion after the interchange `pair` of the design (alloc, T, Q, z)
  // whose criterion is crit, z the null direction of its C (empty when C is
  // regular); NaN when that design would be disconnected.
  double judge(Interchange& x, const Dense<double>& T, const Dense<double>& Q, const std::vector<double>& z,
               double crit, const std::vector<int>& alloc, const std::vector<int>& pair,
               const OPTIONS& options) const;
  // Moves the design (alloc, T, Q, z) by the interchange `pair` that judge()
  // gave the criterion val, and returns the criterion of the design it now
  // holds. An interchange that changed the null space of C rebuilds T, Q
  // (when kept) and z from scratch for the new allocation.
  double apply(Interchange& x, Dense<double>& T, Dense<double>& Q, std::vector<double>& z, std::vector<int>& alloc,
               const std::vector<int>& pair, double val, const OPTIONS& options) const;

  // True when every W1 row holds at most one stored entry and the values
  // within each column are equal: the designs on which the single-entry
  // updates are exact (a row without entries enters with nothing).
  bool single_entry_design() const;
  // True when some legal pair of units passes the proposal's row-code test
  // under the current allocation.
  bool acceptable_pair_exists() const;

  void optimise(OPTIONS& options);
  std::vector<int> swap(int a, int b, std::mt19937& gen) const;
  // swap() against a given allocation (a search's own copy).
  std::vector<int> swap(int a, int b, std::mt19937& gen, const std::vector<int>& alloc) const;
  void rs(OPTIONS& options);
  void rsmt(OPTIONS& options);
  void shc(OPTIONS& options);
  void ts(OPTIONS& options);
  void tsrw(OPTIONS& options);
  void tsmt(OPTIONS& options);
};

// Whether a search chain keeps Q. Q saves a product with T per proposal
// (t^2) and costs an update per accepted move (a few passes over its t n
// elements): worth keeping only while few moves are accepted. A chain that
// accepts many (an early descent, a random walk) drops Q and judges by the
// product; once acceptances are rare again it rebuilds Q.
class QPolicy {
public:
  QPolicy(int t, int n) : rate_(n > 0 ? 0.5 * t / n : 1.0) {}
  // After each judged proposal, with the chain's T, allocation and Q.
  void after(bool accepted, const Model& m, const Dense<double>& T, const std::vector<int>& alloc,
             Dense<double>& Qt);

private:
  static constexpr int kWindow = 512;
  static constexpr double kCap = 16.0;
  double rate_;         // acceptance rate at which Q's updates cost what it saves
  double credit_ = kCap / 2;  // what Q saved, in Q updates, less what it cost
  int seen_ = 0, acc_ = 0, low_ = 0;
};

// Interchange updates of the inverse T for the pair (u, v) under allocation
// perm, by four rank-one steps. They return true when a step's denominator
// was not finite or at most 1e-4 times its s (a removal that drops the rank
// of C, or rounding noise in its place): T is then not to be used, and the
// proposal is judged by the rank-two form (Interchange) instead.
bool update40(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, Scsr<double>& W1rows,
              std::vector<int>& perm, std::vector<int>& pair);
bool update41(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
              std::vector<int>& pair);
bool update4(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
             std::vector<int>& pair, WORKSPACE& wrk);
// A criterion a search may move to: finite and positive, as the A-value and
// the mean PEV of a connected design are.
inline bool admissible(double crit) { return std::isfinite(crit) && crit > 0.0; }
// Static block of `total` iterations for thread t of nt: the first
// total % nt threads take one more.
void static_block(int64_t total, int nt, int t, int64_t& first, int64_t& count);
// Pair k of the multi-thread tabu numbering (1,0), (2,0), (2,1), (3,0), ...
void tsmt_pair(int64_t k, int& i, int& j);
// Seconds a full pass over `legal` interchanges would take, from a sample.
long long timing_estimate(double seconds, int iterations, long long legal);

void Pkeep(std::vector<int>& kept_rows, std::vector<int>& keep_map);
// Stops the call when S of order n would not fit in the machine's memory.
void require_schur_memory(int n);
void resto_f(std::vector<double>& dst, std::vector<double>& src, std::vector<int>& list);

#endif
