/*
 * Runs the four-step search loops that the benchmarks time. Each loop holds a working inverse,
 * lets update4 or update40 turn it into the proposal's inverse, and scores that with the model's
 * criterion. An accepted move swaps the allocation and copies the working inverse into the
 * accepted one. A rejected move copies the accepted inverse back over the working one. Each loop
 * draws from its own fixed-seed mt19937, so repeated runs see the same proposals.
 */
#include "fourstep.h"

#include "fourstep_updates.h"
#include "helpers.h"
#include "interchange.h"
#include "rng.h"
#include "tabu.h"

#include <omp.h>

#include <cmath>

namespace {
// Copies a drawn pair into the vector form that the updates take.
std::vector<int> as_vector(const UnitPair& p) { return {p[0], p[1]}; }
}  // namespace

FourStepRun fourstep_descent(Model& m, const OPTIONS& o, long proposals, bool single_entry) {
  FourStepRun r;
  std::mt19937 gen(2024u);
  WORKSPACE wrk = workspace_for(m);
  Dense<double> T = m.Cinv;
  for (long it = 0; it < proposals; it++, r.proposals++) {
    std::vector<int> pair = as_vector(m.swap(-1, -1, gen));
    if (single_entry)
      update4(T, m.S, m.W1, m.perm, pair, wrk);
    else
      update40(T, m.S, m.W1, m.W1rows, m.perm, pair);
    // The update read perm as it stood before the move, so the swap comes only after a proposal is
    // accepted.
    const double val = m.criterion(o, T);
    if (std::isfinite(val) && val < m.crit_best) {
      m.crit_best = val;
      std::swap(m.perm[pair[0]], m.perm[pair[1]]);
      m.Cinv = T;
      r.accepted++;
    } else {
      // The steps changed T in place, so a rejection restores it from the accepted inverse.
      T = m.Cinv;
    }
  }
  return r;
}

FourStepRun fourstep_walk(Model& m, const OPTIONS& o, long proposals) {
  FourStepRun r;
  std::mt19937 gen(2025u);
  double best = m.crit_best;
  std::vector<int> best_perm = m.perm;
  Dense<double> best_inv = m.Cinv, T = m.Cinv;
  for (long it = 0; it < proposals; it++, r.proposals++) {
    std::vector<int> pair = as_vector(m.swap(-1, -1, gen));
    update40(T, m.S, m.W1, m.W1rows, m.perm, pair);
    const double val = m.criterion(o, T);
    // Inside the loop, m.crit_best holds the chain's current value, which can be worse than best;
    // the best design is put back once the loop ends.
    if (std::isfinite(val) && (val < m.crit_best || uniform01(gen) < o.P)) {
      m.crit_best = val;
      std::swap(m.perm[pair[0]], m.perm[pair[1]]);
      m.Cinv = T;
      r.accepted++;
      if (val < best) {
        best = val;
        best_perm = m.perm;
        best_inv = m.Cinv;
      }
    } else {
      T = m.Cinv;
    }
  }
  m.crit_best = best;
  m.perm = best_perm;
  m.Cinv = best_inv;
  return r;
}

FourStepRun fourstep_tabu_pairs(Model& m, const OPTIONS& o, long pairs) {
  FourStepRun r;
  std::mt19937 gen(2026u);
  TabuMap map;
  const int n = static_cast<int>(m.perm.size()), it = 0;
  std::vector<int> alloc = m.perm;
  Dense<double> accepted = m.Cinv, work = m.Cinv;
  int found = 0;
  double last = 1e37, current = m.crit_best;
  // Scans pairs in order, (0,1), (0,2) and so on, until `pairs` legal candidates have been
  // proposed.
  for (int a = 0; a + 1 < n && r.proposals < pairs; a++)
    for (int b = a + 1; b < n && r.proposals < pairs; b++) {
      std::vector<int> pair = as_vector(m.swap(a, b, gen, alloc));
      // A negative first unit marks a pair that m.swap refused; it is skipped and not counted.
      if (pair[0] < 0) continue;
      r.proposals++;
      // Keys the allocation after the move, then swaps back, because update40 must see alloc
      // before the move.
      std::swap(alloc[pair[0]], alloc[pair[1]]);
      const uint64_t key = design_key(alloc);
      std::swap(alloc[pair[0]], alloc[pair[1]]);
      const int tabu_now = is_tabu(map, key, it);
      update40(work, m.S, m.W1, m.W1rows, alloc, pair);
      const double val = m.criterion(o, work);
      // Here `it` is always 0, so the second look-up asks about it - 2 = -2.
      const bool admitted = val < current || is_tabu(map, key, it - 2) == 1;
      const bool accept = std::isfinite(val) &&
                          (admitted ? (found == 0 || val < last) : (found == 0 && tabu_now == 0 && val < last));
      if (accept) {
        last = current = val;
        std::swap(alloc[pair[0]], alloc[pair[1]]);
        accepted = work;
        make_tabu(map, key, it + 10);
        if (admitted) found = 1;
        r.accepted++;
      } else {
        work = accepted;
      }
    }
  return r;
}

FourStepRun fourstep_descent_mt(Model& m, const OPTIONS& o, long per_thread) {
  FourStepRun r;
  std::mt19937 gen(2027u);
  long total = 0, accepted_all = 0;
#pragma omp parallel reduction(+ : total, accepted_all)
  {
    std::vector<int> alloc = m.perm;
    Dense<double> accepted = m.Cinv, work = m.Cinv;
    double current = m.crit_best;
#pragma omp barrier
    for (long k = 0; k < per_thread; k++) {
      std::vector<int> pair;
#pragma omp critical(bench_rsmt)
      pair = as_vector(m.swap(-1, -1, gen, alloc));
      update40(work, m.S, m.W1, m.W1rows, alloc, pair);
      const double val = m.criterion(o, work);
      const bool improved = std::isfinite(val) && val < current;
      if (improved) {
        std::swap(alloc[pair[0]], alloc[pair[1]]);
        accepted = work;
        current = val;
        accepted_all++;
      } else {
        work = accepted;
      }
#pragma omp critical(bench_rsmt)
      // An improvement is published only when it beats the model's best so far, which other
      // threads may already have lowered.
      if (improved && current < m.crit_best) {
        m.crit_best = current;
        m.Cinv = accepted;
        m.perm = alloc;
      }
      total++;
    }
  }
  r.proposals = total;
  r.accepted = accepted_all;
  return r;
}

FourStepRun fourstep_guarded_proposals(Model& m, const OPTIONS& o, long proposals, bool guard, double& sink) {
  FourStepRun r;
  std::mt19937 gen(2028u);
  Dense<double> T = m.Cinv;
  Interchange x;
  for (long it = 0; it < proposals; it++, r.proposals++) {
    std::vector<int> pair = as_vector(m.swap(-1, -1, gen));
    const bool flagged = update40(T, m.S, m.W1, m.W1rows, m.perm, pair);
    r.flagged += flagged;
    // When the guard is acted on, a flagged proposal skips the four-step result T and is scored
    // from the accepted inverse by the rank-two judgement.
    if (guard && flagged)
      sink += x.judge(m.Cinv, nullptr, m.Y, m.S, m.W1rows, m.perm, pair[0], pair[1]) ? x.decrease(o, m.Cinv.neqA) : 0.0;
    else
      sink += m.criterion(o, T);
    T = m.Cinv;  // rejected
  }
  return r;
}
