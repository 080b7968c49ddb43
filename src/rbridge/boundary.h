// The one place where the engine's failures become R errors. The body builds
// every C++ object of the call inside its own scope; by the time R's error (or
// R's resumed unwinding) runs, all of them have been destroyed.
#ifndef ZK_BOUNDARY_H
#define ZK_BOUNDARY_H

#include "interrupt.h"
#include "rguard.h"
#include "zkerror.h"
#include "zkwarning.h"

#include <Rinternals.h>

#include <cstdio>
#include <new>

// R's own interrupt: signals the "interrupt" condition and unwinds to R.
extern "C" void Rf_onintr(void);

template <typename F>
SEXP zk_boundary(F&& body) {
  char msg[8192];
  bool failed = false;
  bool interrupted = false;
  SEXP jump = nullptr;
  SEXP result = R_NilValue;
  try {
    result = body();
  } catch (const RJump& j) {
    jump = j.token;
  } catch (const Interrupted&) {
    interrupted = true;
  } catch (const std::bad_alloc&) {
    std::snprintf(msg, sizeof msg, "%s", "zelk: out of memory\n");
    failed = true;
  } catch (const std::exception& e) {
    std::snprintf(msg, sizeof msg, "%s", e.what());
    failed = true;
  } catch (...) {
    std::snprintf(msg, sizeof msg, "%s", "zelk: unknown internal error\n");
    failed = true;
  }
  // An interrupt a poll has taken ends the call whatever else failed on the
  // way out: R has signalled it to the user's handlers already.
  if (SEXP taken = take_interrupt_jump()) R_ContinueUnwind(taken);
  if (jump) R_ContinueUnwind(jump);
  if (interrupted) {
    Rf_onintr();
    // Interrupts suspended by a caller: R keeps this one pending and takes
    // it when they are allowed again; this call has no result.
    return R_NilValue;
  }
  // The call's warnings come next, from a plain buffer: R's warning
  // allocates, and under options(warn = 2) it is an error that jumps from
  // here, past nothing that needs destroying. A failed call issues them
  // before its error, which they may explain (a term left unsearched can
  // make the design disconnected).
  char note[8192];
  if (failed) {
    while (zk_pop_warning(note, sizeof note)) Rf_warning("%s", note);
    Rf_error("%s", msg);
  }
  PROTECT(result);
  while (zk_pop_warning(note, sizeof note)) Rf_warning("%s", note);
  UNPROTECT(1);
  return result;
}

#endif
