// What the set-up of one design search builds: allocation, legal
// interchanges, designs, mixed-model matrix, Schur complement, information
// matrix and its Moore-Penrose inverse, and the criteria; the searches
// (SearchChain, chain.h) run on their own copies and leave the best design
// found here.
#ifndef ZK_MODEL_H
#define ZK_MODEL_H

#include "data.h"
#include "dense.h"
#include "dsym.h"
#include "scsc.h"
#include "scsr.h"
#include "srvfl.h"
#include "structural_null.h"
#include "zkOptions.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

class Formula;
class InterruptPoll;
class Residual;

// Two units whose W1 rows an interchange exchanges; (-1, -1) for none.
using UnitPair = std::array<int, 2>;

// What the rank decision of C found: its structural null directions (the
// design's; more than one is a disconnected design), the directions of
// information that the user's tol cut (C numerically singular), the
// largest and smallest eigenvalue (singular value) of the part of C that
// tol judges, on a unit diagonal, and C's largest diagonal element.
struct RankDecision {
  int structural = 0;
  int cut = 0;
  double largest = 0.0;
  double smallest = 0.0;
  double top = 0.0;
  // How many times the information of the rest (C apart from its
  // structural and K-alone directions, on a unit diagonal) is smaller than
  // the terms the Schur route computes it from (schur_terms): the rounding
  // of the route, relative to the criterion, is a few machine epsilons
  // times this. 0 when nothing is left to decide.
  double sensitivity = 0.0;
  // The inverse is C's Moore-Penrose inverse and the design is connected.
  bool usable() const { return structural <= 1 && cut == 0; }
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
  // W2's columns of each term of the fixed formula, [first, last).
  std::vector<std::array<int, 2>> fixed_terms;
  // W1 and W2 as the request gave them, kept only when covariate columns
  // were centred and the design matrices are returned (empty otherwise).
  Scsc<double> W1_request;
  Scsc<double> W2_request;
  Dense<double> S;                // Schur complement on the units
  Srvfl<double> M;                // mixed-model matrix, lower triangle by rows
  Dense<double> C;                // information matrix of the W1 effects
  Dense<double> Cinv;             // its Moore-Penrose inverse (rank, neqA set)
  Dense<double> K;                // C's part from searched random terms; empty when none
  // The test for C's structural null directions (F factorised once per
  // call) and K's null space, from the structures; set by zkC.
  std::shared_ptr<const StructuralTest> structural_test;
  KNull k_null;
  // W2's fixed columns, ascending: those that receive no inverse variance
  // in M (set by zkC).
  std::vector<int> W2_fixed;
  // C's largest diagonal element for the design held: the scale of a
  // direction's information that the null-move update compares with tol.
  double C_top = 0.0;
  // Per column of W1: a bound on the diagonal of X'|R^-1|X under any
  // allocation, the size of the terms S and X'SX are computed from
  // (model_accuracy.cpp); and the sensitivity of the design held.
  std::vector<double> schur_terms;
  double schur_sensitivity = 0.0;
  // Cinv's null direction (unit vector, order of Cinv) when C has one; empty
  // when C is regular. A search chain keeps it with its inverse.
  std::vector<double> C_null;
  // Products of the design held (perm, Cinv) that a search chain starts
  // from: Y = X'S and Q = Cinv Y (X the W1 rows under perm), t x n each.
  // Each is empty or matches the design; ensure_q builds what is missing.
  Dense<double> Y;
  Dense<double> Q;
  double crit_initial = std::numeric_limits<double>::quiet_NaN();
  double crit_best = std::numeric_limits<double>::quiet_NaN();  // of the design held

  void perm_init(const DATA& data);
  // Fills legal_swaps from the swap formula and the data.
  void swap_blocks(const Formula& swap, const DATA& data);
  // W1 (permuteL, then permuteR), W2 (fixed, then mixed, without the
  // permuted structures), their maps, W1 by rows and the duplicate-row codes.
  void zkW(Formula& fixed, Formula& mixed, Formula& permuteL, Formula& permuteR, Formula& hidden, DATA& data,
           int debug);
  // Centres W1's and W2's covariate columns in place where the fixed
  // columns hold the mean (model_centre.cpp); keep_request keeps the
  // request's W1 and W2 first. Returns the number of columns centred.
  int centre_covariates(const Formula& mixed, bool keep_request);
  // The design matrices as the request gave them.
  const Scsc<double>& request_W1() const { return W1_request.colptr.empty() ? W1 : W1_request; }
  const Scsc<double>& request_W2() const { return W2_request.colptr.empty() ? W2 : W2_request; }
  // Ends the call when the rounding of the Schur route may reach 1e-6 of
  // the criterion of the design held (perm, Cinv); notes an expected error
  // above 1e-8 on the console (model_accuracy.cpp).
  void require_accurate(const OPTIONS& options) const;
  // schur_terms from W1 and M's observation rows (R^-1).
  void set_schur_terms();
  // Ends the call when a rank decision's sensitivity puts the Schur route's
  // expected error above 1e-6, giving the ratio found.
  void require_trusted_route(double sensitivity) const;
  double criterion(const OPTIONS& options, const Dense<double>& A) const;
  // The criterion of the set-up and of a design rebuilt from scratch, once
  // per call, with the A-value's sum on a team sized to the order.
  double design_criterion(const OPTIONS& options, const Dense<double>& A) const;
  // Builds M (empty beforehand) from the residual's inverse rows and W2: the
  // lower triangle of [R^-1, R^-1 W2; W2' R^-1, W2' R^-1 W2] by rows. The
  // residual's sections must cover exactly the rows of W2.
  void ssp(Residual& residual);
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
  // The rank decision and Moore-Penrose inverse of A = C for the
  // allocation alloc, in place, by the option's method (model_rank.cpp):
  // null receives C's structural null directions. Prints only when report
  // is set (never from a worker thread).
  RankDecision mp_inverse(Dense<double>& A, const std::vector<int>& alloc, const OPTIONS& options,
                          std::vector<double>& null, bool report) const;
  // Ends the call when the decision leaves no usable inverse: "Disconnected
  // design of order %d" for structural null directions beyond one, the
  // numerically singular message when tol cut a direction of information.
  void require_usable(const RankDecision& decision, const OPTIONS& options) const;
  // structural_test and k_null from W1, W2, W2_fixed and K; set by zkC.
  void prepare_rank();
  // The rank cut of the Moore-Penrose inverses, in C's units, for the
  // design held.
  double rank_cut(const OPTIONS& options) const;
  // A := Moore-Penrose inverse of C for the allocation alloc, from scratch
  // (console output only when report is set: never from a worker thread);
  // null := its structural null direction (empty when C is regular).
  RankDecision design_inverse(const std::vector<int>& alloc, const OPTIONS& options, Dense<double>& A,
                              std::vector<double>& null, bool report = false) const;
  // Cinv := Moore-Penrose inverse of C for the allocation perm, rebuilt
  // from scratch as the set-up builds it; crit_best := its criterion.
  void recompute(const OPTIONS& options);
  // Y and Q for the current perm and Cinv, unless they are there already;
  // `chains` search chains will each hold copies of them and of Cinv, which
  // the memory check counts. R's thread: polls for an interrupt.
  void ensure_q(int chains = 1);
  // The team a multi-thread search may form now, of at most `wanted`
  // threads: as many as the memory the process can get holds, each further
  // thread's chain beside what the search on one thread still needs (its
  // own rebuild of a design whose null space moves); at least one. A team
  // made smaller says so on the console when verbose is set. R's thread.
  int team_within_memory(int wanted, const OPTIONS& options) const;
  // Y := X'S for the allocation alloc; polls through `poll` when given.
  void build_y(const std::vector<int>& alloc, Dense<double>& Yt, InterruptPoll* poll = nullptr) const;
  // True when some legal pair of units passes the proposal's row-code test
  // under the current allocation.
  bool acceptable_pair_exists() const;

  void optimise(OPTIONS& options);
  UnitPair swap(int a, int b, std::mt19937& gen) const;
  // swap() against a given allocation (a search's own copy).
  UnitPair swap(int a, int b, std::mt19937& gen, const std::vector<int>& alloc) const;
  void rs(OPTIONS& options);
  void rsmt(OPTIONS& options);
  void shc(OPTIONS& options);
  void ts(OPTIONS& options);
  void tsrw(OPTIONS& options);
  void tsmt(OPTIONS& options);
};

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

// Stops the call when S of order n would not fit in the machine's memory.
void require_schur_memory(int n);

// A rank decision's sensitivity: the largest of the columns' terms on C's
// unit diagonal (D), each times the part of its column that lies in the
// rest (rest, from 0 to 1: the directions taken exactly carry no rounding
// of the route), times the bound max de^2 / smallest on the inverse of the
// rest (de its unit-diagonal scale, smallest its smallest eigenvalue
// there).
double route_sensitivity(const std::vector<double>& terms, const std::vector<double>& D,
                         const std::vector<double>& rest, const std::vector<double>& de, double smallest);

#endif
