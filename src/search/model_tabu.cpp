// Tabu searches: each loop starts from the best design so far, examines
// interchanges (all pairs, or a random sample), moves at once on each
// accepted one and records the designs it moves to in the tabu map.
#include "console.h"
#include "helpers.h"
#include "model.h"
#include "parallel.h"
#include "rng.h"
#include "tabu.h"

#include <omp.h>

#include <cmath>

namespace {

const double kNone = 1e37;  // "no move accepted yet"

struct Tenure {
  double base, lo, hi;
  explicit Tenure(const OPTIONS& o) : base(o.tabuTime), lo(1 - o.tabuTimeTol), hi(1 + o.tabuTimeTol) {}
  void record(TabuMap& map, uint64_t key, int it, std::mt19937& gen) const {
    make_tabu(map, key, tabu_record_value(it, uniform01(gen), lo, hi, base));
  }
};

// Key of the design that the pair leads to; the allocation is left unchanged.
uint64_t key_after(std::vector<int>& alloc, std::vector<int>& pair) {
  v_exchg(alloc, pair);
  uint64_t key = design_key(alloc);
  v_exchg(alloc, pair);
  return key;
}

// Loop state of the single-thread forms. `current` is the criterion of the
// accepted design (alloc, accepted, Q).
struct Loop {
  std::vector<int> alloc;
  Dense<double> accepted, Q;
  std::vector<double> z;  // null direction of the accepted design's C
  Interchange x;
  QPolicy keep{0, 1};
  int found = 0;
  double last = kNone;
  double current;
};

}  // namespace

// One candidate of ts (walk = false) or tsrw (walk = true).
static void evaluate(Model& m, const OPTIONS& options, Loop& L, std::vector<int>& pair, TabuMap& map,
                     const Tenure& tenure, int it, std::mt19937& gen, bool walk) {
  const uint64_t key = key_after(L.alloc, pair);
  const int tabu_now = is_tabu(map, key, it);
  const double val = m.judge(L.x, L.accepted, L.Q, L.z, L.current, L.alloc, pair, options);
  // Only an improvement (or the walk's chance) admits a move. Being tabu
  // never does: that would lead the loop back into the designs it recorded,
  // ahead of every other move, and repeat an earlier loop.
  bool admitted = val < L.current;
  if (walk && !admitted) admitted = uniform01(gen) < options.P;
  bool accept = admitted ? (L.found == 0 || val < L.last) : (L.found == 0 && tabu_now == 0 && val < L.last);
  accept = accept && admissible(val);  // never move to a disconnected design
  if (accept) {
    L.current = L.last = m.apply(L.x, L.accepted, L.Q, L.z, L.alloc, pair, val, options);
    tenure.record(map, key, it, gen);
    if (admitted) L.found = 1;
  }
  L.keep.after(accept, m, L.accepted, L.alloc, L.Q);
}

// Shared by ts and tsrw: the loop structure and its console lines.
template <typename Scan>
static void tabu_loops(Model& m, OPTIONS& options, std::mt19937& gen, TabuMap& map, Scan scan) {
  const Tenure tenure(options);
  Loop L;
  L.keep = QPolicy(m.Cinv.nrow, static_cast<int>(m.perm.size()));
  for (int it = 0; it < options.maxit; it++) {
    L.alloc = m.perm;
    L.accepted = m.Cinv;
    L.Q = m.Q;
    L.z = m.C_null;
    L.found = 0;
    L.last = kNone;
    L.current = m.crit_best;
    scan(L, tenure, it);
    if (L.last == kNone) {
      zk_printf("All moves are tabu in loop %d.\n", it);
    } else {
      tenure.record(map, design_key(L.alloc), it, gen);
      if (L.last < m.crit_best) {
        m.crit_best = L.last;
        m.perm = L.alloc;
        m.Cinv = L.accepted;
        m.C_null = L.z;
        std::swap(m.Q, L.Q);
      }
    }
    zk_printf("Criterion after tabu loop %d is %f\n", it + 1, m.crit_best);
  }
  zk_printf("Hash table size %d\n", static_cast<int>(map.size()));
}

void Model::ts(OPTIONS& options) {
  if (options.maxit > 0) ensure_q();
  OneThread serial;
  std::mt19937 gen = search_generator();
  TabuMap map;
  const int n = static_cast<int>(perm.size());
  tabu_loops(*this, options, gen, map, [&](Loop& L, const Tenure& tenure, int it) {
    for (int a = 0; a + 1 < n; a++)
      for (int b = a + 1; b < n; b++) {
        std::vector<int> pair = swap(a, b, gen, L.alloc);
        if (pair[0] < 0) continue;
        evaluate(*this, options, L, pair, map, tenure, it, gen, false);
      }
  });
}

void Model::tsrw(OPTIONS& options) {
  if (options.maxit > 0) ensure_q();
  OneThread serial;
  std::mt19937 gen = search_generator();
  TabuMap map;
  tabu_loops(*this, options, gen, map, [&](Loop& L, const Tenure& tenure, int it) {
    for (int k = 0; k < options.localSearch; k++) {
      std::vector<int> pair = swap(-1, -1, gen, L.alloc);
      evaluate(*this, options, L, pair, map, tenure, it, gen, true);
    }
  });
}

void tsmt_pair(int64_t k, int& i, int& j) {
  int64_t r = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) + 1.0) * 0.5);
  // Rounding of the square root can be one off for large k.
  while (r * (r - 1) / 2 > k) r--;
  while ((r + 1) * r / 2 <= k) r++;
  i = static_cast<int>(r);
  j = static_cast<int>(k - r * (r - 1) / 2);
}

void Model::tsmt(OPTIONS& options) {
  if (options.maxit > 0) ensure_q();
  std::mt19937 gen = search_generator();
  TabuMap map;
  const Tenure tenure(options);
  const int64_t n = static_cast<int64_t>(perm.size());
  const int64_t pairs = n * (n - 1) / 2;
  double current = crit_best;  // shared by the whole search
  RegionFailure failure;

  for (int it = 0; it < options.maxit; it++) {
    int found = 0;
    double best = kNone;
    // The loop best's design stays in the chain of the thread that published
    // it (owner) until that chain moves on without publishing again: only
    // then, or when the threads meet at the end, is it copied out.
    int owner = -1;
    std::vector<int> best_alloc;
    Dense<double> best_inv, best_q;
    std::vector<double> best_null;
#pragma omp parallel
    {
      // A copy that cannot be allocated fails the search, not the process.
      std::vector<int> alloc;
      Dense<double> accepted, Qt;
      std::vector<double> z;
      failure.guard([&] {
        alloc = perm;
        accepted = Cinv;
        Qt = Q;
        z = C_null;
      });
      Interchange x;
      QPolicy keep(Cinv.nrow, static_cast<int>(perm.size()));
      const int me = omp_get_thread_num();
      double last = kNone;
      double mine = crit_best;  // criterion of this thread's accepted design
      int64_t first = 0, count = 0;
      static_block(pairs, omp_get_num_threads(), me, first, count);
      failure.guard([&] {
        for (int64_t k = first; k < first + count && !failure.failed(); k++) {
          int i = 0, j = 0;
          tsmt_pair(k, i, j);
          std::vector<int> pair = swap(i, j, gen, alloc);  // both ends given: no draw
          if (pair[0] < 0) continue;
          const uint64_t key = key_after(alloc, pair);
          int tabu_now = 0;
#pragma omp critical(zk_tsmt)
          tabu_now = is_tabu(map, key, it);
          const double val = judge(x, accepted, Qt, z, mine, alloc, pair, options);
          bool accept = false;
#pragma omp critical(zk_tsmt)
          {
            const bool admitted = val < current;  // as in evaluate: being tabu admits nothing
            accept = admitted ? (found == 0 || val < last) : (found == 0 && tabu_now == 0 && val < last);
            accept = accept && admissible(val);
            if (accept) {
              tenure.record(map, key, it, gen);
              if (admitted) found = 1;
              if (owner == me && !(val < best)) {  // leaving the loop best behind
                best_alloc = alloc;
                best_inv = accepted;
                best_q = Qt;
                best_null = z;
                owner = -1;
              }
            }
          }
          if (accept) last = mine = apply(x, accepted, Qt, z, alloc, pair, val, options);
          keep.after(accept, *this, accepted, alloc, Qt);
#pragma omp critical(zk_tsmt)
          if (accept && last < best) {
            best = last;
            current = last;
            owner = me;
          }
        }
      });
#pragma omp barrier
      if (me == owner && !failure.failed()) {
        best_alloc = std::move(alloc);
        best_inv = std::move(accepted);
        best_q = std::move(Qt);
        best_null = std::move(z);
      }
    }
    failure.rethrow();
    if (best == kNone) {
      zk_printf("All moves are tabu in loop %d.\n", it);
    } else {
      tenure.record(map, design_key(best_alloc), it, gen);
      if (best < crit_best) {
        crit_best = best;
        perm = std::move(best_alloc);
        Cinv = std::move(best_inv);
        Q = std::move(best_q);
        C_null = std::move(best_null);
      }
    }
  }
  zk_printf("Hash table size %d\n", static_cast<int>(map.size()));
}
