// Exceptions must not escape an OpenMP region: a worker keeps the first one
// here, the others stop early, and the calling thread rethrows it after the
// region has closed.
#ifndef ZK_PARALLEL_H
#define ZK_PARALLEL_H

#include <omp.h>

#include <atomic>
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

// The single-thread searches make many small BLAS calls (order of the
// inverse). The BLAS's OpenMP build would split each over the whole team,
// which at these sizes costs many times what it saves; while a guard lives,
// the runtime offers one thread, and the setting is restored on every exit.
class OneThread {
public:
  OneThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(saved_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

private:
  int saved_;
};

// The set-up's dense algebra (a decomposition of order n, the Schur
// complement) is hundreds of BLAS calls, each split by the BLAS's OpenMP
// build over the whole team and ended at a barrier. Below the order where
// threads pay off one thread does it. At or above that order the team is the
// runtime's maximum, unless other processes hold cores: then a full team
// waits at every barrier for a descheduled thread, many times slower than
// one thread alone, and one thread does the work. While the
// guard lives the runtime offers that team; the setting is restored on every
// exit.
class TeamForOrder {
public:
  TeamForOrder(int order, int threaded_from) : saved_(omp_get_max_threads()) {
    const bool threaded = order >= threaded_from && saved_ > 1;
    omp_set_num_threads(team_for_order(order, threaded_from, saved_, threaded && cores_contended()));
  }
  ~TeamForOrder() { omp_set_num_threads(saved_); }
  TeamForOrder(const TeamForOrder&) = delete;
  TeamForOrder& operator=(const TeamForOrder&) = delete;

  // The team for work of the given order: one thread below threaded_from or
  // when the cores are contended, else `maximum`.
  static int team_for_order(int order, int threaded_from, int maximum, bool contended) {
    return order < threaded_from || contended ? 1 : maximum;
  }

  // True when the runtime's team cannot meet promptly, so that every barrier
  // of a threaded BLAS call would cost more than it saves. An empty region
  // takes microseconds with every thread on a core of its own, about a
  // hundred when idle threads sleep between regions, and milliseconds when
  // other processes hold cores; the cut lies between the first two.
  // The first regions of a process pay for creating the threads, so the
  // fastest of a few decides; a machine with free cores answers after one or
  // two once the threads exist.
  static bool cores_contended() {
    constexpr double kSlowRegion = 5e-5;  // seconds
    for (int r = 0; r < 6; r++) {
      const double start = omp_get_wtime();
#pragma omp parallel
      {
        volatile int here = omp_get_thread_num();  // a region with no body is left out by the compiler
        (void)here;
      }
      if (omp_get_wtime() - start < kSlowRegion) return false;
    }
    return true;
  }

private:
  int saved_;
};

#endif
