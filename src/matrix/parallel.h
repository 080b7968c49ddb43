// Exceptions must not escape an OpenMP region: a worker keeps the first one
// here, the others stop early, and the calling thread rethrows it after the
// region has closed.
#ifndef ZK_PARALLEL_H
#define ZK_PARALLEL_H

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>

// On a cache line of its own: every thread of a search reads the flag on
// every proposal, and a line shared with anything written often (a
// variable of the thread that made the guard) slowed the other threads.
class alignas(64) RegionFailure {
public:
  // Runs body(); an exception it throws is kept instead of propagating.
  template <typename F>
  void guard(F&& body) {
    try {
      body();
    } catch (...) {
#pragma omp critical(zk_region_failure)
      if (!first_) first_ = std::current_exception();
      failed_.store(true);
    }
  }
  bool failed() const { return failed_.load(); }
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

private:
  std::exception_ptr first_ = nullptr;
  std::atomic<bool> failed_{false};
};

// How many threads the engine's work may use, decided by the work itself.
// The BLAS's OpenMP build splits every call over as many threads as the
// runtime offers the calling thread at that moment, and each split is a
// parallel region ended at a barrier: for the small calls the engine makes
// by the hundred (level-2 steps of a packed factorisation, products of the
// order of the inverse) the region costs many times the work, far more when
// other processes hold the cores and a descheduled thread keeps the rest
// waiting. So the runtime offers one thread by default, and only work big
// enough to pay opens a wider scope (TeamForOrder).
//
// A scope sets two things for the thread that makes it, and restores both
// on every exit: the runtime's offer (what a BLAS call or a region without
// its own size gets) and the ceiling (the most threads any team inside may
// have). The ceiling is the runtime's offer when no scope is open.
class ThreadScope {
public:
  static int ceiling() {
    const int c = ceiling_slot();
    return c > 0 ? c : omp_get_max_threads();
  }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

protected:
  ThreadScope(int ceiling, int offer) : saved_ceiling_(ceiling_slot()), saved_offer_(omp_get_max_threads()) {
    ceiling_slot() = ceiling;
    omp_set_num_threads(offer);
  }
  ~ThreadScope() {
    omp_set_num_threads(saved_offer_);
    ceiling_slot() = saved_ceiling_;
  }

private:
  // Per thread, as the runtime's own setting is: a team's threads never see
  // the scopes of the thread that opened their region.
  static int& ceiling_slot() {
    static thread_local int value = 0;
    return value;
  }
  int saved_ceiling_, saved_offer_;
};

// One call of the engine: its teams may grow to the runtime's offer when the
// call began (OMP_NUM_THREADS, else the cores), and everything else runs on
// the calling thread.
class CallThreads : public ThreadScope {
public:
  CallThreads() : ThreadScope(ThreadScope::ceiling(), 1) {}
};

// The single-thread searches: one thread for everything inside, rebuilds
// and decompositions included.
class OneThread : public ThreadScope {
public:
  OneThread() : ThreadScope(1, 1) {}
};

// The set-up's dense algebra (a decomposition of order n, the Schur
// complement, the search's first product) is hundreds of BLAS calls, each
// split by the BLAS's OpenMP build over the team it is offered and ended at
// a barrier. Below the order where threads pay off one thread does it. At
// or above that order the team is the ceiling, unless other processes hold
// cores: then a full team waits at every barrier for a descheduled thread,
// many times slower than one thread alone, and one thread does the work.
// Inside a running region the BLAS uses one thread whatever it is offered,
// and no team is asked for. While the guard lives the runtime offers that
// team; the setting is restored on every exit.
class TeamForOrder : public ThreadScope {
public:
  TeamForOrder(int64_t order, int64_t threaded_from) : TeamForOrder(decide(order, threaded_from)) {}

  // The team for work of the given order: one thread below threaded_from or
  // when the cores are contended, else `maximum`.
  static int team_for_order(int64_t order, int64_t threaded_from, int maximum, bool contended) {
    return order < threaded_from || contended ? 1 : maximum;
  }

  // True when the runtime's team cannot meet promptly, so that every barrier
  // of a threaded BLAS call would cost more than it saves. An empty region
  // takes microseconds with every thread on a core of its own, about a
  // hundred when idle threads sleep between regions, and milliseconds when
  // other processes hold cores; the cut lies between the first two.
  // The first regions of a process pay for creating the threads, so the
  // fastest of a few decides; a machine with free cores answers after one or
  // two once the threads exist. On contended cores every region waits for
  // descheduled threads, so the probe stops as soon as it has spent kSettled
  // on two or more slow regions. The probe's regions are as wide as the
  // ceiling, the team whose meeting is in question.
  static bool cores_contended() {
    constexpr double kSlowRegion = 5e-5;  // seconds
    constexpr double kSettled = 2e-3;     // seconds
    const int team = ThreadScope::ceiling();
    const double begin = omp_get_wtime();
    for (int r = 0; r < 6; r++) {
      const double start = omp_get_wtime();
#pragma omp parallel num_threads(team)
      {
        volatile int here = omp_get_thread_num();  // a region with no body is left out by the compiler
        (void)here;
      }
      const double end = omp_get_wtime();
      if (end - start < kSlowRegion) return false;
      if (r >= 1 && end - begin > kSettled) return true;
    }
    return true;
  }

private:
  explicit TeamForOrder(int team) : ThreadScope(team, team) {}
  static int decide(int64_t order, int64_t threaded_from) {
    const int maximum = ThreadScope::ceiling();
    if (omp_in_parallel() || maximum <= 1 || order < threaded_from) return 1;
    return team_for_order(order, threaded_from, maximum, cores_contended());
  }
};

#endif
