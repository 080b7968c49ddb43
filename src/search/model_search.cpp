// Interchange proposal and the random searches: descent (single and
// multi-thread) and random walk, each driving search chains (chain.h).
#include "chain.h"
#include "console.h"
#include "helpers.h"
#include "interrupt.h"
#include "model.h"
#include "parallel.h"
#include "rng.h"
#include "team.h"

#include <omp.h>

#include <atomic>
#include <chrono>
#include <new>
#include <cmath>
#include <optional>
#include <thread>

UnitPair Model::swap(int a, int b, std::mt19937& gen) const { return swap(a, b, gen, perm); }

UnitPair Model::swap(int a, int b, std::mt19937& gen, const std::vector<int>& alloc) const {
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

// Every search judges a proposal by the rank-two form against its chain's
// inverse and changes the inverse only for an accepted move; the option
// "update4" is read and checked but selects nothing.

void Model::rs(OPTIONS& options) {
  const int iterations = options.random_start > 0 ? options.random_start
                         : options.time > 0       ? options.time
                                                  : options.maxit;
  if (iterations <= 0) return;
  ensure_q();
  OneThread serial;
  SearchChain chain(*this, options, search_generator(), true);
  for (int it = 0; it < iterations; it++) {
    chain.poll();
    chain.descend();
  }
  chain.publish(*this);
}

// The model holds the best design seen while the chain walks on; only when
// the walk ends there does the model take the chain's products with it.
void Model::shc(OPTIONS& options) {
  if (options.maxit <= 0) return;
  ensure_q();
  OneThread serial;
  SearchChain chain(*this, options, search_generator(), true);
  bool at_best = true;  // the chain's design is the model's
  for (int it = 0; it < options.maxit; it++) {
    chain.poll();
    const UnitPair pair = chain.propose();
    const double val = chain.judge(pair);
    // A design whose criterion is not finite and positive is never moved to.
    // apply() refuses a move whose rebuild finds the design disconnected.
    const bool accept =
        admissible(val) && (val < chain.crit || uniform01(chain.gen) < options.P) && chain.apply(val);
    if (accept) {
      at_best = false;
      if (chain.crit < crit_best) {
        perm = chain.alloc;
        Cinv = chain.T;
        C_null = chain.z;
        crit_best = chain.crit;
        Y = Dense<double>();  // the model's products no longer match its design
        Q = Dense<double>();
        at_best = true;
      }
    }
    chain.settle(accept);
  }
  if (at_best) chain.publish(*this);
}

void static_block(int64_t total, int nt, int t, int64_t& first, int64_t& count) {
  const int64_t q = total / nt, r = total % nt;
  first = t < r ? t * (q + 1) : t * q + r;
  count = t < r ? q + 1 : q;
}

// The team usually finishes within a fraction of a millisecond of the
// primary (a tabu loop over a small trial takes about that long in all), so
// the primary first yields between looks, as the region's closing barrier
// would wait; only a longer wait sleeps, a millisecond at a time.
void primary_polls_while_team_works(SearchChain& chain, const std::atomic<int>& finished, int others,
                                    const RegionFailure& failure) {
  const auto start = std::chrono::steady_clock::now();
  while (finished.load() < others && !failure.failed()) {
    chain.poll();
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2))
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Each thread descends on a chain of its own from the starting design,
// taking proposals in chunks as it asks for them: a chain's proposals cost
// more while it still moves often, or while its Q policy judges without Q,
// and equal shares fixed in advance left the faster threads waiting for the
// slowest. The primary thread first descends alone until its chain has
// settled; every other thread would start again from the starting design
// and descend through the same early stretch, so a team is formed only
// when the rest of the search takes clearly longer than that (team.h).
void Model::rsmt(OPTIONS& options) {
  if (options.maxit <= 0) return;
  const int maximum = ThreadScope::ceiling();
  ensure_q();
  std::mt19937 shared = search_generator();
  RegionFailure failure;
  // The best criterion published and the thread whose chain holds it. Read
  // outside the section first, so that a proposal that cannot improve on
  // it does not take the section at all. What the threads share sits on
  // cache lines of its own, apart from the primary thread's variables:
  // the others read it on every proposal.
  alignas(64) std::atomic<double> best(crit_best);
  int owner = -1;
  alignas(64) std::atomic<int> finished(0);
  std::atomic<int> left_out(0);  // threads whose chains could not be allocated
  alignas(64) std::atomic<int64_t> next(0);  // first proposal not yet dealt to a thread
  constexpr int64_t kChunk = 4096, kSampleChunk = 64, kWindow = 512;
  const int64_t total = options.maxit;
  std::vector<std::optional<SearchChain>> chains(static_cast<size_t>(maximum));
  // One chunk of proposals on the chain; false when none were left. Moves
  // made are added to `moves`. Publishing takes the criterion and the owner
  // only: every later move of the owner improves on its chain, so it
  // publishes again unless another thread has gone lower. The owner's chain
  // therefore still holds the best design when the threads meet.
  auto chunk = [&](SearchChain& chain, int me, int64_t size, int64_t& moves) {
    const int64_t first = next.fetch_add(size, std::memory_order_relaxed);
    if (first >= total) return false;
    const int64_t end = std::min(first + size, total);
    for (int64_t k = first; k < end && !failure.failed(); k++) {
      chain.poll();
      if (!chain.descend()) continue;
      moves++;
      if (chain.crit < best.load(std::memory_order_relaxed)) {
#pragma omp critical(zk_rsmt)
        if (chain.crit < best.load(std::memory_order_relaxed)) {
          best.store(chain.crit, std::memory_order_relaxed);
          owner = me;
        }
      }
    }
    return true;
  };
  // The primary alone until its chain has settled (a window of proposals
  // with under 1 % of moves) and kSample has passed; a forced team, one
  // chunk only.
  const int forced = team::forced().load();
  double early = 0.0, rest = 0.0;  // seconds of the primary's stretch, and of the rest on one thread
  int64_t moves = 0;
  {
    OneThread serial;
    SearchChain& chain = chains[0].emplace(*this, options, generator_from(draw_seed_words(shared)), true);
    const auto start = std::chrono::steady_clock::now();
    auto window_start = start;
    int64_t in_window = 0, window_moves = 0;
    while (chunk(chain, 0, kSampleChunk, moves)) {
      if (forced > 0) break;
      if ((in_window += kSampleChunk) < kWindow) continue;
      const double per_proposal = team::seconds_since(window_start) / static_cast<double>(in_window);
      const bool settled = (moves - window_moves) * 100 <= in_window;
      if (settled && team::seconds_since(start) >= team::kSample) {
        early = team::seconds_since(start);
        rest = per_proposal * static_cast<double>(total - std::min(next.load(), total));
        break;
      }
      window_start = std::chrono::steady_clock::now();
      in_window = 0;
      window_moves = moves;
    }
  }
  // Asked only when proposals are left: deciding may probe the cores.
  const auto wanted = [&] { return forced > 0 ? std::min(forced, maximum) : team::for_descent(rest, early, maximum); };
  const int size = next.load() >= total ? 1 : team_within_memory(wanted(), options);  // of the team
  if (next.load() >= total) {
    // Done on the primary thread alone.
  } else if (size <= 1) {
    OneThread serial;
    while (chunk(*chains[0], 0, kChunk, moves)) {
    }
  } else {
#pragma omp parallel num_threads(size)
    {
      const int me = omp_get_thread_num(), nt = omp_get_num_threads();
      std::array<uint32_t, 4> words{};
      if (!chains[me]) {
#pragma omp critical(zk_rsmt)
        words = draw_seed_words(shared);
      }
      failure.guard([&] {
        if (!chains[me]) {
          // A thread whose chain cannot be allocated stays out of the team,
          // which goes on without it; the primary says so.
          try {
            chains[me].emplace(*this, options, generator_from(words), me == 0);
          } catch (const std::bad_alloc&) {
            left_out.fetch_add(1);
            return;
          }
        }
        chains[me]->stop_when_failed(failure);
        int64_t made = 0;
        while (!failure.failed() && chunk(*chains[me], me, kChunk, made)) {
        }
        // R's thread answers the user's interrupt until the whole team is done.
        if (me == 0) primary_polls_while_team_works(*chains[me], finished, nt - 1, failure);
      });
      if (me != 0) finished.fetch_add(1);
    }
    failure.rethrow();
    if (left_out.load() > 0 && options.verbose)
      zk_printf("Search team of %d thread%s rather than %d: the memory for a further thread's copies was not granted\n",
                size - left_out.load(), size - left_out.load() > 1 ? "s" : "", size);
  }
  if (owner >= 0) chains[static_cast<size_t>(owner)]->publish(*this);
}
