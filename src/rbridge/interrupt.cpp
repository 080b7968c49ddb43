#include "interrupt.h"

#include "rguard.h"

namespace {

// Per thread: only the thread that opened a scope (R's) ever sees one.
thread_local int scopes = 0;

// The jump of an interrupt taken by a poll and not yet resumed (R's thread).
bool taken = false;

// A continuation of its own: r_guard's shared one is reused by every guarded
// call, and console output on the way out must not overwrite this one.
SEXP interrupt_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

}  // namespace

bool interrupt_pending() {
  if (scopes == 0) return false;
  if (taken) return true;
  try {
    // R signals the interrupt to the user's handlers here, then jumps; the
    // guard stops the jump and keeps it in the token.
    r_guard(interrupt_token(), []() -> SEXP {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
  } catch (const RJump&) {
    taken = true;
  }
  return taken;
}

void check_interrupt() {
  if (interrupt_pending()) throw Interrupted();
}

SEXP take_interrupt_jump() {
  if (!taken) return nullptr;
  taken = false;
  return interrupt_token();
}

InterruptScope::InterruptScope() { scopes++; }
InterruptScope::~InterruptScope() { scopes--; }
bool InterruptScope::active() { return scopes > 0; }

InterruptPoll::InterruptPoll(int stride, double period)
    : stride_(stride < 1 ? 1 : stride),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(period))),
      last_(std::chrono::steady_clock::now() - period_) {}

void InterruptPoll::slow() {
  count_ = 0;
  if (stop_ && stop_()) throw Interrupted();
  if (scopes == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < period_) return;
  last_ = now;
  check_interrupt();
}
