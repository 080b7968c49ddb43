// Interchange proposal and the random searches: descent (single and
// multi-thread) and random walk.
#include "helpers.h"
#include "model.h"
#include "parallel.h"
#include "rng.h"

#include <omp.h>

#include <cmath>

std::vector<int> Model::swap(int a, int b, std::mt19937& gen) const { return swap(a, b, gen, perm); }

std::vector<int> Model::swap(int a, int b, std::mt19937& gen, const std::vector<int>& alloc) const {
  const int n = static_cast<int>(alloc.size());
  const bool both_drawn = a < 0 && b < 0;
  if (n < 2 && (a < 0 || b < 0)) return {-1, -1};  // nothing to draw from
  std::uniform_int_distribution<int> unit(0, n - 1);
  for (;;) {
    int first = a, second = b;
    if (a >= 0 && b < 0) {
      do second = unit(gen); while (second == a);
    } else if (a < 0 && b >= 0) {
      do first = unit(gen); while (first == b);
    } else if (both_drawn) {
      first = unit(gen);
      do second = unit(gen); while (second == first);
    }
    if (legal_swaps.packed[Dsym<int>::index(first, second)] != 0) {
      const int g1 = dup_code[alloc[first]], g2 = dup_code[alloc[second]];
      if (!(g1 == g2 && g1 > 0)) {
        if (g1 != 0) return {first, second};
        if (g2 > 0) return {second, first};
      }
    }
    if (!both_drawn) return {-1, -1};
  }
}

// The searches judge every proposal by the rank-two form against the
// accepted design's inverse T, Q and criterion, and change T and Q only for
// an accepted move (Interchange, Model::judge). The option "update4" chose
// among the four-step updates, which no search uses now.

void Model::rs(OPTIONS& options) {
  const int iterations = options.random_start > 0 ? options.random_start
                         : options.time > 0       ? options.time
                                                  : options.maxit;
  if (iterations > 0) ensure_q();
  OneThread serial;
  std::mt19937 gen = search_generator();
  Interchange x;
  QPolicy keep(Cinv.nrow, static_cast<int>(perm.size()));
  for (int it = 0; it < iterations; it++) {
    std::vector<int> pair = swap(-1, -1, gen);
    const double val = judge(x, Cinv, Q, C_null, crit_best, perm, pair, options);
    const bool accept = admissible(val) && val < crit_best;
    if (accept) crit_best = apply(x, Cinv, Q, C_null, perm, pair, val, options);
    keep.after(accept, *this, Cinv, perm, Q);
  }
}

void Model::shc(OPTIONS& options) {
  if (options.maxit > 0) ensure_q();
  OneThread serial;
  std::mt19937 gen = search_generator();
  double best = crit_best;
  std::vector<int> best_perm = perm;
  Dense<double> best_inv = Cinv;
  std::vector<double> best_null = C_null;
  Interchange x;
  QPolicy keep(Cinv.nrow, static_cast<int>(perm.size()));
  for (int it = 0; it < options.maxit; it++) {
    std::vector<int> pair = swap(-1, -1, gen);
    const double val = judge(x, Cinv, Q, C_null, crit_best, perm, pair, options);
    // A design whose criterion is not finite and positive is never moved to.
    const bool accept = admissible(val) && (val < crit_best || uniform01(gen) < options.P);
    if (accept) {
      crit_best = apply(x, Cinv, Q, C_null, perm, pair, val, options);
      if (crit_best < best) {
        best = crit_best;
        best_perm = perm;
        best_inv = Cinv;
        best_null = C_null;
      }
    }
    keep.after(accept, *this, Cinv, perm, Q);
  }
  if (perm != best_perm) {
    perm = best_perm;
    Cinv = best_inv;
    C_null = best_null;
    Q = Dense<double>();  // the walk's, not the best design's
  }
  crit_best = best;
}

void static_block(int64_t total, int nt, int t, int64_t& first, int64_t& count) {
  const int64_t q = total / nt, r = total % nt;
  first = t < r ? t * (q + 1) : t * q + r;
  count = t < r ? q + 1 : q;
}

void Model::rsmt(OPTIONS& options) {
  if (options.maxit > 0) ensure_q();
  std::mt19937 gen = search_generator();
  RegionFailure failure;
  int owner = -1;  // thread whose chain holds the best design published
#pragma omp parallel
  {
    // Every thread copies the starting design before any thread can publish;
    // a copy that cannot be allocated fails the search, not the process.
    std::vector<int> alloc;
    Dense<double> T, Qt;
    std::vector<double> z;
    failure.guard([&] {
      alloc = perm;
      T = Cinv;
      Qt = Q;
      z = C_null;
    });
    double current = crit_best;
    Interchange x;
    QPolicy keep(Cinv.nrow, static_cast<int>(perm.size()));
    const int me = omp_get_thread_num();
#pragma omp barrier
    int64_t first = 0, count = 0;
    static_block(options.maxit, omp_get_num_threads(), me, first, count);
    failure.guard([&] {
      for (int64_t k = 0; k < count && !failure.failed(); k++) {
        std::vector<int> pair;
#pragma omp critical(zk_rsmt)
        pair = swap(-1, -1, gen, alloc);
        const double val = judge(x, T, Qt, z, current, alloc, pair, options);
        const bool improved = admissible(val) && val < current;
        if (improved) current = apply(x, T, Qt, z, alloc, pair, val, options);
        keep.after(improved, *this, T, alloc, Qt);
        // Publishing takes the criterion and the owner only: every later
        // move of the owner improves on its chain, so it publishes again
        // unless another thread has gone lower. The owner's chain therefore
        // still holds the best design when the threads meet below.
#pragma omp critical(zk_rsmt)
        if (improved && current < crit_best) {
          crit_best = current;
          owner = me;
        }
      }
    });
#pragma omp barrier
    if (me == owner && !failure.failed()) {
      perm = std::move(alloc);
      Cinv = std::move(T);
      Q = std::move(Qt);
      C_null = std::move(z);
    }
  }
  failure.rethrow();
}
