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
#include "team.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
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

// The acceptance rule of every tabu form, for a candidate of criterion val
// on a chain whose last move accepted in the loop reached `last` (kNone
// before any). admitted: the candidate improves on the chain's criterion
// (or the walk's chance took it); found: the loop has taken such a move.
// Only an admitted move (or the walk's chance) is taken for being better.
// Being tabu never admits one: that would lead the loop back into the
// designs it recorded, ahead of every other move, and repeat an earlier
// loop. Until the loop has found an improvement, a move below `last` is
// taken when its design is not tabu: the chain's first move of a loop that
// starts where nothing improves. A design that is not finite and positive
// (disconnected) is never moved to.
enum class Take { no, yes, unless_tabu };

Take tabu_rule(double val, bool admitted, bool found, double last) {
  if (!admissible(val)) return Take::no;
  if (admitted) return !found || val < last ? Take::yes : Take::no;
  return !found && val < last ? Take::unless_tabu : Take::no;
}

// One candidate of ts (walk = false) or tsrw (walk = true).
void evaluate(const OPTIONS& options, SearchChain& chain, Loop& L, const UnitPair& pair, TabuMap& map,
              const Tenure& tenure, int it, bool walk) {
  const double val = chain.judge(pair);
  bool admitted = val < chain.crit;
  if (walk && !admitted) admitted = uniform01(chain.gen) < options.P;
  const Take take = tabu_rule(val, admitted, L.found != 0, L.last);
  bool accept = take == Take::yes;
  uint64_t key = 0;
  if (take != Take::no) {
    // The design key is formed only where it is needed.
    key = key_after(chain.alloc, pair);
    if (take == Take::unless_tabu) accept = is_tabu(map, key, it) == 0;
  }
  // A move the rebuild finds disconnected after all is not made, and
  // counts as refused: nothing is recorded for a design not moved to.
  if (accept) accept = chain.apply(val);
  if (accept) {
    L.last = chain.crit;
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

namespace {

// The multi-thread tabu search. Every loop's pairs are dealt in chunks, as
// threads ask for them, to chains of their own (kept from loop to loop,
// restarted at the best design); a thread judges each pair of its chunk on
// its chain. The loop's shared state (found, the loop best and its owner,
// the criterion improvements are judged against, the tabu map) changes only
// under `lock_`, a mutex rather than a critical section because recording
// in the map allocates: a failed allocation unwinds through the lock's
// guard, which releases it, and fails the search instead of leaving the
// other threads waiting. found and current are read outside it first, so
// that a candidate that cannot be accepted takes no lock: within a loop
// found only rises and current only falls, so a candidate refused on the
// values read would be refused under the lock too. Both start every loop
// afresh. The whole search is one parallel region whose threads meet twice
// a loop at a RoundGate; a search whose loops are short for a team runs on
// the primary thread alone (team.h).
class TabuTeam {
public:
  TabuTeam(Model& m, OPTIONS& o, int maximum)
      : m_(m),
        o_(o),
        tenure_(o),
        shared_(search_generator()),
        pairs_(static_cast<int64_t>(m.perm.size()) * (static_cast<int64_t>(m.perm.size()) - 1) / 2),
        chunk_(std::clamp<int64_t>(pairs_ / (int64_t{64} * maximum), 16, 1024)),
        threads_(static_cast<size_t>(maximum)),
        current_(m.crit_best) {}

  void run(int maximum) {
    // The first loop begins on the primary thread alone; a search whose
    // loop ends within the sample stays there. A forced team samples one
    // chunk only.
    const int forced = team::forced().load();
    const double sample = forced > 0 ? 0.0 : team::kSample;
    begin_loop(0);
    Thread& primary = threads_[0];
    int it = 0;         // the loop in progress
    double loop = 0.0;  // seconds a whole loop would take one thread, when it did not end
    {
      OneThread serial;
      primary.chain.emplace(m_, o_, next_generator(), true);
      const auto start = std::chrono::steady_clock::now();
      const int64_t judged = scan(primary, 0, start, sample);
      if (judged >= pairs_) {
        end_loop(0);
        it = 1;
      } else {
        loop = team::seconds_since(start) * static_cast<double>(pairs_) / static_cast<double>(judged);
      }
    }
    if (it < o_.maxit) {
      const int size = m_.team_within_memory(
          forced > 0 ? std::min(forced, maximum) : team::for_search(loop * (o_.maxit - it), loop, maximum),
          o_);  // of the team
      if (size <= 1)
        alone(it);
      else
        in_region(size, it);
    }
    zk_printf("Hash table size %d\n", static_cast<int>(map_.size()));
  }

private:
  struct alignas(64) Thread {
    std::optional<SearchChain> chain;
    bool out = false;     // its chain could not be allocated: it takes no part
    double last = kNone;  // criterion of the thread's last move accepted in the loop
  };

  // Under the lock: the team's threads draw their seeds from shared_ too.
  std::mt19937 next_generator() {
    std::array<uint32_t, 4> words{};
    {
      std::lock_guard<std::mutex> hold(lock_);
      words = draw_seed_words(shared_);
    }
    return generator_from(words);
  }

  void begin_loop(int it) {
    map_.expire(it);
    found_.store(0, std::memory_order_relaxed);
    current_.store(m_.crit_best, std::memory_order_relaxed);
    best_ = kNone;
    owner_ = -1;
    next_.store(0, std::memory_order_relaxed);
    for (Thread& t : threads_) t.last = kNone;
  }

  // The loop's pairs, a chunk at a time as the counter deals them, judged on
  // the thread's chain; until they run out, the search fails, or (when
  // given a start) `sample` seconds have passed since it, a chunk done.
  // Returns the pairs dealt so far.
  int64_t scan(Thread& me, int it, std::optional<std::chrono::steady_clock::time_point> start = std::nullopt,
               double sample = 0.0) {
    SearchChain& chain = *me.chain;
    for (;;) {
      if (failure_.failed()) return pairs_;
      const int64_t first = next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (first >= pairs_) return pairs_;
      const int64_t end = std::min(first + chunk_, pairs_);
      int i = 0, j = 0;
      tsmt_pair(first, i, j);
      for (int64_t k = first; k < end; k++) {
        // A failed search (the user's interrupt on R's thread) ends every
        // thread's part at its next proposal.
        if (failure_.failed()) return pairs_;
        chain.poll();
        const UnitPair pair = chain.propose(i, j);  // both ends given: no draw
        if (pair[0] >= 0) candidate(me, chain, pair, it);
        if (++j == i) {
          i++;
          j = 0;
        }
      }
      if (start && team::seconds_since(*start) >= sample) return end;
    }
  }

  // The acceptance rule of the single-thread forms, on the thread's own
  // chain: an improvement is judged against the chain's criterion, and
  // only `found`, the tabu map and the loop best are shared. The rule is
  // first tried on found as read here, without the tabu look-up, and
  // decided under the lock. found only goes from 0 to 1 within a loop: a
  // candidate refused on the value read here would have been refused in
  // the section taken at the moment it was read, and in any taken later.
  void candidate(Thread& me, SearchChain& chain, const UnitPair& pair, int it) {
    const double val = chain.judge(pair);
    const bool admitted = improves(val);
    bool accept = false;
    if (tabu_rule(val, admitted, found_.load(std::memory_order_relaxed) != 0, me.last) != Take::no) {
      const uint64_t key = key_after(chain.alloc, pair);
      const int value = tenure_.value(it, chain.gen);
      std::optional<double> reached = val;
      if (chain.move_rebuilds()) {
        // A move rebuilt from scratch may find the design disconnected
        // after all, and is then neither made nor recorded: its inverse is
        // built first, outside the section, so that no thread (R's, which
        // answers the user's interrupt, included) waits for it there. A
        // candidate that the rule refuses as tabu costs no rebuild.
        if (!admitted) {
          std::lock_guard<std::mutex> hold(lock_);
          if (!takes(val, me, key, it)) reached.reset();
        }
        if (reached) reached = chain.prepare_rebuild();
      }
      if (reached) {
        std::lock_guard<std::mutex> hold(lock_);
        const bool improvement = improves(val);
        accept = takes(val, me, key, it);
        if (accept) {
          make_tabu(map_, key, value);
          if (improvement) found_.store(1, std::memory_order_relaxed);
          // The loop best's design stays in the chain of the thread that
          // published it (owner): every later move of the owner is below
          // its last, and publishes again unless another thread has gone
          // lower.
          if (*reached < best_) {
            best_ = *reached;
            current_.store(*reached, std::memory_order_relaxed);
            owner_ = static_cast<int>(&me - threads_.data());
          }
        }
      }
    }
    // The move, decided, is made outside the section (a rebuild's Y and Q
    // too): no other thread reads this chain before the loop ends.
    if (accept) {
      chain.apply(val);
      me.last = chain.crit;
    }
    chain.settle(accept);
  }

  // An improvement is judged against the loop's best so far, which each
  // loop starts at the criterion of the design every chain restarts from:
  // on one thread that is its chain's own criterion, as in the
  // single-thread forms; on a team a thread moves only below what the team
  // has reached, so that the threads do not each repeat the descent.
  bool improves(double val) const { return val < current_.load(std::memory_order_relaxed); }

  // Under the lock: whether the rule takes the candidate now.
  bool takes(double val, const Thread& me, uint64_t key, int it) const {
    const Take take = tabu_rule(val, improves(val), found_.load(std::memory_order_relaxed) != 0, me.last);
    return take == Take::yes || (take == Take::unless_tabu && is_tabu(map_, key, it) == 0);
  }

  void end_loop(int it) {
    if (owner_ < 0) {
      zk_printf("All moves are tabu in loop %d.\n", it);
      return;
    }
    SearchChain& chain = *threads_[static_cast<size_t>(owner_)].chain;
    make_tabu(map_, design_key(chain.alloc), tenure_.value(it, shared_));
    if (chain.crit < m_.crit_best) chain.publish(m_);
  }

  // The loops from it0 on, on the primary thread alone. Loop it0 has
  // begun when it is 0.
  void alone(int it0) {
    OneThread serial;
    SearchChain& chain = *threads_[0].chain;
    for (int it = it0; it < o_.maxit; it++) {
      if (it > 0) {
        begin_loop(it);
        chain.restart();
      }
      scan(threads_[0], it);
      end_loop(it);
    }
  }

  // The loops from it0 on, in one region of `size` threads. Loop it0 has
  // begun on the primary thread alone when it is 0, and goes on where it
  // stopped.
  void in_region(int size, int it0) {
    RoundGate gate;
    threads_[0].chain->stop_when_failed(failure_);
#pragma omp parallel num_threads(size)
    {
      const int me = omp_get_thread_num(), nt = omp_get_num_threads();
      Thread& self = threads_[static_cast<size_t>(me)];
      if (me == 0) {
        failure_.guard([&] {
          for (int it = it0; it < o_.maxit; it++) {
            if (it > 0) begin_loop(it);
            gate.open(it + 1);
            if (it > 0) self.chain->restart();
            scan(self, it);
            gate.wait_done(nt - 1, [&] { self.chain->poll(); }, [&] { return failure_.failed(); });
            if (failure_.failed()) return;
            end_loop(it);
          }
        });
        gate.close();
      } else {
        int seen = 0;
        for (;;) {
          const int round = gate.wait_open(seen);
          if (round < 0) break;
          seen = round;
          failure_.guard([&] {
            if (!self.chain && !self.out) {
              // A thread whose chain cannot be allocated stays out of the
              // team, which goes on without it; the primary says so.
              try {
                self.chain.emplace(m_, o_, next_generator(), false);
                self.chain->stop_when_failed(failure_);
              } catch (const std::bad_alloc&) {
                self.out = true;
                left_out_.fetch_add(1);
              }
            } else if (self.chain) {
              self.chain->restart();
            }
            if (self.chain) scan(self, round - 1);
          });
          gate.done();
        }
      }
    }
    failure_.rethrow();
    const int out = left_out_.load();
    if (out > 0 && o_.verbose)
      zk_printf("Search team of %d thread%s rather than %d: the memory for a further thread's copies was not granted\n",
                size - out, size - out > 1 ? "s" : "", size);
  }

  Model& m_;
  const OPTIONS& o_;
  const Tenure tenure_;
  std::mt19937 shared_;
  TabuMap map_;
  const int64_t pairs_, chunk_;
  std::vector<Thread> threads_;
  std::mutex lock_;
  RegionFailure failure_;
  // The loop best and the thread whose chain holds it (-1: none), under the lock.
  double best_ = kNone;
  int owner_ = -1;
  std::atomic<int> left_out_{0};  // threads whose chains could not be allocated
  // What the threads read often sits on cache lines of its own, apart from
  // anything a thread writes often.
  alignas(64) std::atomic<double> current_;  // written under the lock, read outside it first
  alignas(64) std::atomic<int> found_{0};
  alignas(64) std::atomic<int64_t> next_{0};  // first pair of the loop not yet dealt
};

}  // namespace

void Model::tsmt(OPTIONS& options) {
  const int maximum = ThreadScope::ceiling();
  if (options.maxit > 0) ensure_q();
  TabuTeam search(*this, options, maximum);
  if (options.maxit > 0)
    search.run(maximum);
  else
    zk_printf("Hash table size %d\n", 0);
}
