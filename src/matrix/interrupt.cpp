#include "interrupt.h"

#include <Rinternals.h>

namespace {
int scopes = 0;  // R's thread only

void check_in_r(void*) { R_CheckUserInterrupt(); }
}  // namespace

bool interrupt_pending() {
  if (scopes == 0) return false;
  // A pending interrupt makes R jump; R_ToplevelExec ends that jump at its
  // own frame and answers FALSE.
  return R_ToplevelExec(check_in_r, nullptr) == FALSE;
}

void check_interrupt() {
  if (interrupt_pending()) throw Interrupted();
}

InterruptScope::InterruptScope() { scopes++; }
InterruptScope::~InterruptScope() { scopes--; }
bool InterruptScope::active() { return scopes > 0; }

InterruptPoll::InterruptPoll(int stride, double period)
    : stride_(stride < 1 ? 1 : stride),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(period))),
      last_(std::chrono::steady_clock::now()) {}

void InterruptPoll::slow() {
  count_ = 0;
  if (scopes == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < period_) return;
  last_ = now;
  check_interrupt();
}
