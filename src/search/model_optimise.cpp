// The last step of a design search: initial criterion, then a timing run or
// exactly one search method, with its final console line.
#include "console.h"
#include "helpers.h"
#include "interrupt.h"
#include "model.h"

long long timing_estimate(double seconds, int iterations, long long legal) {
  return static_cast<long long>(seconds / iterations * static_cast<double>(legal));
}

bool Model::acceptable_pair_exists() const {
  const int n = static_cast<int>(perm.size());
  InterruptPoll poll(16);  // a row of the table at a time: up to n(n-1)/2 pairs in all
  for (int a = 1; a < n; a++) {
    poll();
    for (int b = 0; b < a; b++) {
      if (legal_swaps.packed[Dsym<int>::index(a, b)] == 0) continue;
      const int g1 = dup_code[perm[a]], g2 = dup_code[perm[b]];
      if (g1 == g2 && g1 > 0) continue;
      if (g1 != 0 || g2 != 0) return true;  // one of the two orders passes
    }
  }
  return false;
}

// A search that draws both units of a pair keeps drawing until it finds an
// acceptable one; refuse to start it when there is none.
static void require_acceptable_pair(const Model& m, long long legal) {
  if (legal == 0)
    zk_stop("No interchange is possible: no two units may exchange their allocation\n");
  if (!m.acceptable_pair_exists())
    zk_stop("No interchange is possible: every legal pair of units holds identical rows or rows "
            "without a twin\n");
}

// After a search: the returned criterion is that of C rebuilt at the
// returned allocation (a decomposition of order t), after one more look for
// the user's interrupt, and only when the Schur route holds it to 1e-6.
static void rebuild(Model& m, const OPTIONS& options) {
  check_interrupt();
  m.recompute(options);
  m.require_accurate(options);
}

// The initial random phase of the single-thread tabu forms.
static void random_phase(Model& m, OPTIONS& options, long long legal) {
  if (options.random_start <= 0) return;
  require_acceptable_pair(m, legal);
  m.rs(options);
  zk_printf("Criterion after %d initial random iterations: %f\n", options.random_start, m.crit_best);
}

void Model::optimise(OPTIONS& options) {
  if (options.vm_permute == 1)
    for (int& c : dup_code)
      if (c == 0) c = -1;
  if (Cinv.rank < 1) zk_stop("C inverse has rank %d\n", Cinv.rank);

  crit_initial = design_criterion(options, Cinv);
  // The same test as every move of the searches.
  if (!admissible(crit_initial))
    zk_stop("The criterion of the starting design is %g, not a finite positive number\n", crit_initial);
  zk_printf("Initial criterion = %f (%d A-equations; rank C %d)\n", crit_initial, Cinv.neqA, Cinv.rank);
  crit_best = crit_initial;
  if (options.maxit == 0) return;
  // Counted only for a search: the table holds n(n-1)/2 pairs.
  long long legal = 0;
  for (int x : legal_swaps.packed)
    if (x > 0) legal++;
  // Built here once, so that the timing run measures interchanges only.
  ensure_q();

  if (options.time > 0) {
    options.random_start = 0;
    require_acceptable_pair(*this, legal);
    zk_printf("Sample timing begins: ");
    time_now();
    etime(1);
    rs(options);
    const double seconds = etime(0);
    zk_printf("Sample timing ends: ");
    time_now();
    // What is returned and printed is the criterion of C rebuilt at the
    // returned allocation, not the running value of the accepted updates.
    rebuild(*this, options);
    zk_printf("Criterion after %d iterations: %f (%f seconds)\n", options.time, crit_best, seconds);
    zk_printf("Estimated time for %lld interchanges is %lld seconds\n", legal,
              timing_estimate(seconds, options.time, legal));
    return;
  }

  const bool draws = options.maxit > 0;
  if (options.search == "random") options.random_start = 0;
  if (options.search == "randomwalk") {
    if (draws) require_acceptable_pair(*this, legal);
    shc(options);
    rebuild(*this, options);
    zk_printf("Final criterion after %d iterations: %f\n", options.maxit, crit_best);
  } else if (options.search == "tabu+rw") {
    random_phase(*this, options, legal);
    if (draws && options.localSearch > 0) require_acceptable_pair(*this, legal);
    tsrw(options);
    rebuild(*this, options);
    zk_printf("Final criterion after %d tabu+rw iterations: %f\n", options.maxit, crit_best);
  } else if (options.search_threads != 1) {
    if (options.search == "random") {
      if (draws) require_acceptable_pair(*this, legal);
      rsmt(options);
      rebuild(*this, options);
      zk_printf("Final criterion after %d (mt) iterations: %f\n", options.maxit, crit_best);
    } else {
      tsmt(options);
      rebuild(*this, options);
      zk_printf("Final criterion after %d tabu (mt) iterations: %f\n", options.maxit, crit_best);
    }
  } else if (options.search == "random") {
    if (draws) require_acceptable_pair(*this, legal);
    rs(options);
    rebuild(*this, options);
    zk_printf("Final criterion after %d iterations: %f\n", options.maxit, crit_best);
  } else {
    random_phase(*this, options, legal);
    ts(options);
    rebuild(*this, options);
    zk_printf("Final criterion after %d tabu iterations: %f\n", options.maxit, crit_best);
  }
}
