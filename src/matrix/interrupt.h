// A user's interrupt (Ctrl-C) seen from the engine's long loops. R's own
// check jumps straight out of its caller, over every C++ frame; here it runs
// under R_ToplevelExec, which stops the jump at its own frame, and the engine
// unwinds by the exception Interrupted instead. The .Call boundary turns that
// into R's interrupt condition once the call's objects are gone.
//
// Polling is live only while a call of zk_data runs (InterruptScope): the
// C++ tests and the benchmarks drive the same loops without an R console.
#ifndef ZK_INTERRUPT_H
#define ZK_INTERRUPT_H

#include <chrono>
#include <exception>

class Interrupted : public std::exception {
public:
  const char* what() const noexcept override { return "zelk: interrupted by the user\n"; }
};

// True when the user has interrupted since the last check. R's thread only.
bool interrupt_pending();
// Throws Interrupted when interrupt_pending(). R's thread only.
void check_interrupt();

// While one lives (the entry point holds one), interrupts are polled.
class InterruptScope {
public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  static bool active();
};

// Checks for an interrupt at most every `period` seconds of wall time: a
// call is one counter step, every `stride` calls a clock read. Cheap enough
// for once per proposal; give a stride of 1 where one call is long work.
class InterruptPoll {
public:
  explicit InterruptPoll(int stride = 64, double period = 0.1);
  // Throws Interrupted when the user has interrupted. R's thread only.
  void operator()() {
    if (++count_ >= stride_) slow();
  }

private:
  void slow();
  int stride_;
  int count_ = 0;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point last_;
};

#endif
