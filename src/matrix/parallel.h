// Exceptions must not escape an OpenMP region: a worker keeps the first one
// here, the others stop early, and the calling thread rethrows it after the
// region has closed.
#ifndef ZK_PARALLEL_H
#define ZK_PARALLEL_H

#include <omp.h>

#include <atomic>
#include <exception>

class RegionFailure {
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
// threads pay off one thread does it; on a machine that other processes keep
// busy, a full team waits at every barrier for a descheduled thread and runs
// many times slower than one thread. At or above that order the team is the
// runtime's maximum. While the guard lives the runtime offers that team; the
// setting is restored on every exit.
class TeamForOrder {
public:
  TeamForOrder(int order, int threaded_from) : saved_(omp_get_max_threads()) {
    if (order < threaded_from) omp_set_num_threads(1);
  }
  ~TeamForOrder() { omp_set_num_threads(saved_); }
  TeamForOrder(const TeamForOrder&) = delete;
  TeamForOrder& operator=(const TeamForOrder&) = delete;

private:
  int saved_;
};

#endif
