// A user's interrupt (Ctrl-C) seen from the engine's long loops. R's own
// check jumps straight out of its caller, over every C++ frame; here it runs
// under R_UnwindProtect, which stops R's jump at its own frame and keeps it
// for later, and the engine unwinds by the exception Interrupted instead. The
// .Call boundary resumes R's jump once the call's objects are gone, so the
// interrupt reaches the user's handlers once and ends the call as R's own.
//
// Polling is live only on the thread that holds an InterruptScope (the entry
// point holds one on R's thread): OpenMP workers, the C++ tests and the
// benchmarks drive the same loops and never reach R from a poll.
#ifndef ZK_INTERRUPT_H
#define ZK_INTERRUPT_H

#include <Rinternals.h>

#include <chrono>
#include <exception>
#include <functional>

class Interrupted : public std::exception {
public:
  const char* what() const noexcept override { return "zelk: interrupted by the user\n"; }
};

// True when the user has interrupted; stays true until the boundary takes
// the interrupt. False on any thread without an InterruptScope.
bool interrupt_pending();
// Throws Interrupted when interrupt_pending().
void check_interrupt();

// R's jump of an interrupt that a poll has taken, or nullptr; the taker
// (the .Call boundary) hands it to R_ContinueUnwind. Clears it.
SEXP take_interrupt_jump();

// While one lives on a thread, interrupts are polled on that thread.
class InterruptScope {
public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  // True on the thread that holds a scope.
  static bool active();
};

// Checks for an interrupt at most every `period` seconds of wall time: a
// call is one counter step, every `stride` calls a clock read. The first
// clock read checks at once, so a loop notices an interrupt that came before
// it. Cheap enough for once per proposal; give a stride of 1 where one call
// is long work.
class InterruptPoll {
public:
  explicit InterruptPoll(int stride = 64, double period = 0.1);
  // Throws Interrupted when the user has interrupted.
  void operator()() {
    if (++count_ >= stride_) slow();
  }
  // Also throws Interrupted, on any thread, at every clock read once
  // stop() holds: a worker of a team whose search has failed (the user's
  // interrupt, taken on R's thread) ends its long steps early. It never
  // reaches R.
  void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }

private:
  void slow();
  std::function<bool()> stop_;
  int stride_;
  int count_ = 0;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point last_;
};

#endif
