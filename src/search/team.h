// How the multi-thread searches size their team and meet inside one
// parallel region.
//
// A search decides its team from the work it has: the primary thread first
// works alone for a moment (kSample), and only a search that would keep it
// busy for a while yet (kMinWork) is shared. Its threads must meet every
// round (a tabu loop) or only at its end (the random descent): each
// thread's share of a round must be well above what meeting costs, tens of
// microseconds when every thread has a core, and milliseconds when other
// processes hold the cores (a thread that is descheduled holds up the
// others until the system runs it again). Only when the answer depends on
// it does the search ask whether cores are free: asking opens regions of the
// whole team, slow when they are not and the runtime's default wait policy
// lets idle threads spin.
// The team meets without the runtime's barriers, whose waiting spins for a
// while under the runtime's default policy: a waiting thread yields its core
// at once and, after a short while, sleeps on a condition variable, so that
// it never holds a core that a thread it waits for needs.
#ifndef ZK_TEAM_H
#define ZK_TEAM_H

#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace team {

// The primary works alone this long before deciding the team.
constexpr double kSample = 1e-3;  // seconds
// A search that one thread would end within this stays with it.
constexpr double kMinWork = 0.5;  // seconds

// Threads worth a round of work that one thread would do in `seconds`.
inline int for_round(double seconds, int maximum, bool contended) {
  const double share = contended ? 20e-3 : 1e-3;  // seconds per thread, at least
  const double threads = seconds / share;
  return threads >= maximum ? maximum : std::max(1, static_cast<int>(threads));
}

// The team for the rest of a search that would take one thread `rest`
// seconds, in rounds of `round` seconds.
inline int for_search(double rest, double round, int maximum) {
  if (maximum <= 1 || rest < kMinWork) return 1;
  const int quiet = for_round(round, maximum, false), busy = for_round(round, maximum, true);
  if (quiet == busy) return quiet;
  return TeamForOrder::cores_contended() ? busy : quiet;
}

// A forced team for the tests, which must run the threaded paths on small
// problems; 0 (the default) lets the work decide.
inline std::atomic<int>& forced() {
  static std::atomic<int> value{0};
  return value;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The team for the rest of a descent in which every thread but the primary
// starts again from the starting design: each goes through an early stretch
// like the primary's, `early` seconds, before its share of the `rest`. A
// team forms only when it ends the search in at most 0.7 of the time one
// thread would take.
inline int for_descent(double rest, double early, int maximum) {
  const double gain = 0.7 * rest - early;
  if (gain <= 0.0) return 1;
  const int size = for_search(rest, rest, maximum);
  return static_cast<double>(size) * gain >= rest ? size : 1;
}

}  // namespace team

// Rounds of a team inside one parallel region: the primary thread opens
// each round (1, 2, ...), the others wait for it, do their part and count
// themselves done; the primary waits for that count before it ends the
// round. close() releases the others for good.
class alignas(64) RoundGate {
public:
  // Primary: opens round r > 0.
  void open(int r) {
    finished_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      round_.store(r, std::memory_order_release);
    }
    others_.notify_all();
  }
  // Primary: no more rounds.
  void close() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      round_.store(-1, std::memory_order_release);
    }
    others_.notify_all();
  }
  // Others: the round after `seen` once it is open, or -1 once closed.
  int wait_open(int seen) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const int r = round_.load(std::memory_order_acquire);
      if (r != seen) return r;
      if (team::seconds_since(start) < kYield) {
        std::this_thread::yield();
        continue;
      }
      std::unique_lock<std::mutex> hold(mutex_);
      others_.wait(hold, [&] { return round_.load(std::memory_order_acquire) != seen; });
    }
  }
  // Others: this thread's part of the round is done.
  void done() {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    { std::lock_guard<std::mutex> hold(mutex_); }
    primary_.notify_one();
  }
  // Primary: waits until `others` threads are done or stop() holds, calling
  // poll() (the user's interrupt) at least every millisecond.
  template <typename Poll, typename Stop>
  void wait_done(int others, Poll poll, Stop stop) {
    const auto start = std::chrono::steady_clock::now();
    auto all_done = [&] { return finished_.load(std::memory_order_acquire) >= others || stop(); };
    while (!all_done()) {
      poll();
      if (team::seconds_since(start) < kYield) {
        std::this_thread::yield();
        continue;
      }
      std::unique_lock<std::mutex> hold(mutex_);
      primary_.wait_for(hold, std::chrono::milliseconds(1), all_done);
    }
  }

private:
  static constexpr double kYield = 50e-6;  // seconds of yielding before sleeping
  std::atomic<int> round_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::condition_variable others_, primary_;
};

#endif
