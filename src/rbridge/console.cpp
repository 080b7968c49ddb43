#include "console.h"
#include "rguard.h"
#include "zkerror.h"

#include <R.h>

#include <cstdarg>

namespace {
bool capturing = false;
std::string captured;
}  // namespace

// R's console may run R code (a sink into a text connection, as
// capture.output diverts it), which can take an interrupt or fail and jump.
// Under r_guard the jump stops here and leaves as RJump: the engine's frames
// unwind, and the boundary resumes R's jump, so an interrupt still ends the
// call as R's interrupt.
void zk_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = zk_vformat(fmt, ap);
  va_end(ap);
  if (capturing) {
    captured += text;
    return;
  }
  const char* c = text.c_str();
  r_guard([c]() -> SEXP {
    Rprintf("%s", c);
    return R_NilValue;
  });
}

void zk_flush() {
  if (capturing) return;
  r_guard([]() -> SEXP {
    R_FlushConsole();
    return R_NilValue;
  });
}

void console_capture_begin() {
  capturing = true;
  captured.clear();
}

std::string console_capture_end() {
  capturing = false;
  std::string out;
  out.swap(captured);
  return out;
}
