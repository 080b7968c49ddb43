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

namespace {
int update_method(const Model& m, int option) {
  // The single-entry updates are exact only on single-entry designs.
  if (option != 40 && !m.single_entry_design()) return 40;
  return option == 4 || option == 40 ? option : 41;
}
}  // namespace

void Model::rs(OPTIONS& options) {
  OneThread serial;
  std::mt19937 gen = search_generator();
  const int iterations = options.random_start > 0 ? options.random_start
                         : options.time > 0       ? options.time
                                                  : options.maxit;
  if (iterations <= 0) return;
  const int method = update_method(*this, options.update4);
  if (method == 4 && wrk.kept.size() != perm.size()) wrk_init();
  Dense<double> T = Cinv;
  for (int it = 0; it < iterations; it++) {
    std::vector<int> pair = swap(-1, -1, gen);
    if (method == 4)
      update4(T, S, W1, perm, pair, wrk);
    else if (method == 40)
      update40(T, S, W1, W1rows, perm, pair);
    else
      update41(T, S, W1, perm, pair);
    const double val = criterion(options, T);
    if (std::isfinite(val) && val < crit_best) {
      crit_best = val;
      v_exchg(perm, pair);
      Cinv = T;
    } else {
      T = Cinv;
    }
  }
}

void Model::shc(OPTIONS& options) {
  OneThread serial;
  std::mt19937 gen = search_generator();
  double best = crit_best;
  std::vector<int> best_perm = perm;
  Dense<double> best_inv = Cinv;
  Dense<double> T = Cinv;
  for (int it = 0; it < options.maxit; it++) {
    std::vector<int> pair = swap(-1, -1, gen);
    update40(T, S, W1, W1rows, perm, pair);
    const double val = criterion(options, T);
    // A design whose criterion is not finite is never moved to.
    const bool accept = std::isfinite(val) && (val < crit_best || uniform01(gen) < options.P);
    if (accept) {
      crit_best = val;
      v_exchg(perm, pair);
      Cinv = T;
      if (val < best) {
        best = val;
        best_perm = perm;
        best_inv = Cinv;
      }
    } else {
      T = Cinv;
    }
  }
  crit_best = best;
  perm = best_perm;
  Cinv = best_inv;
}

void static_block(int64_t total, int nt, int t, int64_t& first, int64_t& count) {
  const int64_t q = total / nt, r = total % nt;
  first = t < r ? t * (q + 1) : t * q + r;
  count = t < r ? q + 1 : q;
}

void Model::rsmt(OPTIONS& options) {
  std::mt19937 gen = search_generator();
  RegionFailure failure;
#pragma omp parallel
  {
    // Every thread copies the starting design before any thread can publish.
    std::vector<int> alloc = perm;
    Dense<double> accepted = Cinv, work = Cinv;
    double current = crit_best;
#pragma omp barrier
    int64_t first = 0, count = 0;
    static_block(options.maxit, omp_get_num_threads(), omp_get_thread_num(), first, count);
    failure.guard([&] {
      for (int64_t k = 0; k < count && !failure.failed(); k++) {
        std::vector<int> pair;
#pragma omp critical(zk_rsmt)
        pair = swap(-1, -1, gen, alloc);
        update40(work, S, W1, W1rows, alloc, pair);
        const double val = criterion(options, work);
        const bool improved = std::isfinite(val) && val < current;
        if (improved) {
          v_exchg(alloc, pair);
          accepted = work;
          current = val;
        } else {
          work = accepted;
        }
#pragma omp critical(zk_rsmt)
        if (improved && current < crit_best) {
          crit_best = current;
          Cinv = accepted;
          perm = alloc;
        }
      }
    });
  }
  failure.rethrow();
}
