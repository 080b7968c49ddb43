// Tabu searches: each loop starts from the best design so far, examines
// interchanges (all pairs, or a random sample), moves at once on each
// accepted one and records the designs it moves to in the tabu map.
#include "chain.h"
#include "console.h"
#include "helpers.h"
#include "model.h"
#include "parallel.h"
#include "rng.h"
#include "tabu.h"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace {

const double kNone = 1e37;  // "no move accepted yet"

struct Tenure {
  double base, lo, hi;
  explicit Tenure(const OPTIONS& o) : base(o.tabuTime), lo(1 - o.tabuTimeTol), hi(1 + o.tabuTimeTol) {}
  int value(int it, std::mt19937& gen) const { return tabu_record_value(it, uniform01(gen), lo, hi, base); }
};

// Key of the design that the pair leads to; the allocation is left unchanged.
uint64_t key_after(std::vector<int>& alloc, const UnitPair& pair) {
  v_exchg(alloc, pair);
  uint64_t key = design_key(alloc);
  v_exchg(alloc, pair);
  return key;
}

// Loop state of the single-thread forms beside the chain, whose criterion
// is the loop's current one.
struct Loop {
  int found = 0;
  double last = kNone;  // criterion of the last move accepted in the loop
};

// One candidate of ts (walk = false) or tsrw (walk = true).
void evaluate(const OPTIONS& options, SearchChain& chain, Loop& L, const UnitPair& pair, TabuMap& map,
              const Tenure& tenure, int it, bool walk) {
  const double val = chain.judge(pair);
  // Only an improvement (or the walk's chance) admits a move. Being tabu
  // never does: that would lead the loop back into the designs it recorded,
  // ahead of every other move, and repeat an earlier loop.
  bool admitted = val < chain.crit;
  if (walk && !admitted) admitted = uniform01(chain.gen) < options.P;
  bool accept = false;
  uint64_t key = 0;
  if (admissible(val)) {  // never move to a disconnected design
    if (admitted) {
      accept = L.found == 0 || val < L.last;
      if (accept) key = key_after(chain.alloc, pair);
    } else if (L.found == 0 && val < L.last) {
      // Only this case asks whether the design is tabu: the design key is
      // formed only where it is needed.
      key = key_after(chain.alloc, pair);
      accept = is_tabu(map, key, it) == 0;
    }
  }
  if (accept) {
    L.last = val;
    chain.apply(val);
    make_tabu(map, key, tenure.value(it, chain.gen));
    if (admitted) L.found = 1;
  }
  chain.settle(accept);
}

// Shared by ts and tsrw: the loop structure and its console lines.
template <typename Scan>
void tabu_loops(Model& m, OPTIONS& options, TabuMap& map, Scan scan) {
  const Tenure tenure(options);
  if (options.maxit > 0) m.ensure_q();
  SearchChain chain(m, options, search_generator(), true);
  for (int it = 0; it < options.maxit; it++) {
    map.expire(it);
    if (it > 0) chain.restart();
    Loop L;
    scan(chain, L, tenure, it);
    if (L.last == kNone) {
      zk_printf("All moves are tabu in loop %d.\n", it);
    } else {
      make_tabu(map, design_key(chain.alloc), tenure.value(it, chain.gen));
      if (L.last < m.crit_best) chain.publish(m);
    }
    zk_printf("Criterion after tabu loop %d is %f\n", it + 1, m.crit_best);
  }
  zk_printf("Hash table size %d\n", static_cast<int>(map.size()));
}

}  // namespace

void Model::ts(OPTIONS& options) {
  OneThread serial;
  TabuMap map;
  const int n = static_cast<int>(perm.size());
  tabu_loops(*this, options, map, [&](SearchChain& chain, Loop& L, const Tenure& tenure, int it) {
    for (int a = 0; a + 1 < n; a++)
      for (int b = a + 1; b < n; b++) {
        chain.poll();
        const UnitPair pair = chain.propose(a, b);
        if (pair[0] < 0) continue;
        evaluate(options, chain, L, pair, map, tenure, it, false);
      }
  });
}

void Model::tsrw(OPTIONS& options) {
  OneThread serial;
  TabuMap map;
  tabu_loops(*this, options, map, [&](SearchChain& chain, Loop& L, const Tenure& tenure, int it) {
    for (int k = 0; k < options.localSearch; k++) {
      chain.poll();
      const UnitPair pair = chain.propose();
      evaluate(options, chain, L, pair, map, tenure, it, true);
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

// The threads share out every loop's pairs, each on its own chain (kept from
// loop to loop, restarted at the best design). The loop's shared state
// (found, current, the loop best and its owner, the tabu map) changes only
// under `lock`, a mutex rather than a critical section because recording in
// the map allocates: a failed allocation unwinds through the lock's guard,
// which releases it, and fails the search instead of leaving the other
// threads waiting. found, current and the loop best are read outside it
// first, so that a candidate that cannot be accepted takes no lock.
void Model::tsmt(OPTIONS& options) {
  const int threads = omp_get_max_threads();
  if (options.maxit > 0) ensure_q(threads);
  std::mt19937 shared = search_generator();
  TabuMap map;
  const Tenure tenure(options);
  const int64_t n = static_cast<int64_t>(perm.size());
  const int64_t pairs = n * (n - 1) / 2;
  // What the threads read on every proposal sits on cache lines of its own,
  // apart from anything a thread writes often.
  alignas(64) std::atomic<double> current(crit_best);  // shared by the whole search
  std::vector<std::optional<SearchChain>> chains(static_cast<size_t>(threads));
  std::mutex lock;
  RegionFailure failure;

  for (int it = 0; it < options.maxit; it++) {
    map.expire(it);
    alignas(64) std::atomic<int> found(0);
    alignas(64) std::atomic<int> finished(0);
    // The loop best's design stays in the chain of the thread that published
    // it (owner): every later move of the owner is below its last, hence
    // below the loop best, and publishes again unless another thread has
    // gone lower.
    alignas(64) std::atomic<double> best(kNone);
    int owner = -1;
#pragma omp parallel num_threads(threads)
    {
      const int me = omp_get_thread_num(), nt = omp_get_num_threads();
      std::array<uint32_t, 4> words{};
      if (!chains[me]) {
        std::lock_guard<std::mutex> hold(lock);
        words = draw_seed_words(shared);
      }
      failure.guard([&] {
        // A chain that cannot be allocated fails the search, not the process.
        if (!chains[me])
          chains[me].emplace(*this, options, generator_from(words), me == 0);
        else
          chains[me]->restart();
        SearchChain& chain = *chains[me];
        double last = kNone;
        int64_t first = 0, count = 0;
        static_block(pairs, nt, me, first, count);
        for (int64_t k = first; k < first + count && !failure.failed(); k++) {
          chain.poll();
          int i = 0, j = 0;
          tsmt_pair(k, i, j);
          const UnitPair pair = chain.propose(i, j);  // both ends given: no draw
          if (pair[0] < 0) continue;
          const double val = chain.judge(pair);
          // An accepted move lies below the thread's last one, or is admitted
          // (below current) while no admitted move has been found. found only
          // goes from 0 to 1 within a loop: a candidate that fails both tests
          // on the values read here would have failed them in the section
          // taken at the moment current was read.
          bool accept = false;
          if (admissible(val) && (val < last || (found.load(std::memory_order_relaxed) == 0 &&
                                                 val < current.load(std::memory_order_relaxed)))) {
            const uint64_t key = key_after(chain.alloc, pair);
            const int value = tenure.value(it, chain.gen);
            std::lock_guard<std::mutex> hold(lock);
            const bool admitted = val < current.load(std::memory_order_relaxed);  // being tabu admits nothing
            const bool none_found = found.load(std::memory_order_relaxed) == 0;
            accept = admitted ? (none_found || val < last) : (none_found && val < last && is_tabu(map, key, it) == 0);
            if (accept) {
              make_tabu(map, key, value);
              if (admitted) found.store(1, std::memory_order_relaxed);
              if (val < best.load(std::memory_order_relaxed)) {
                best.store(val, std::memory_order_relaxed);
                current.store(val, std::memory_order_relaxed);
                owner = me;
              }
            }
          }
          if (accept) {
            last = val;
            chain.apply(val);
          }
          chain.settle(accept);
        }
        if (me == 0) primary_polls_while_team_works(chain, finished, nt - 1, failure);
      });
      if (me != 0) finished.fetch_add(1);
    }
    failure.rethrow();
    if (owner < 0) {
      zk_printf("All moves are tabu in loop %d.\n", it);
    } else {
      SearchChain& chain = *chains[owner];
      make_tabu(map, design_key(chain.alloc), tenure.value(it, shared));
      if (chain.crit < crit_best) chain.publish(*this);
    }
  }
  zk_printf("Hash table size %d\n", static_cast<int>(map.size()));
}
