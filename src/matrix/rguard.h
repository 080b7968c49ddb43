// Calls into R that can fail on R's side (evaluating a user's function,
// allocating) run under R_UnwindProtect: an R error or interrupt is caught at
// this frame and re-raised as the C++ exception RJump, so C++ destructors run.
// The .Call boundary resumes R's own unwinding once the call's objects are gone.
#ifndef ZK_RGUARD_H
#define ZK_RGUARD_H

#include <Rinternals.h>

#include <csetjmp>

struct RJump {
  SEXP token;  // continuation to hand to R_ContinueUnwind
};

SEXP r_unwind_token();

// Runs f() (returning SEXP) under unwind protection. f must hold no C++ object
// with a destructor of its own: R jumps out of it on failure.
template <typename F>
SEXP r_guard(F&& f) {
  SEXP token = r_unwind_token();
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) {
    throw RJump{token};
  }
  SEXP res = R_UnwindProtect(
      [](void* d) -> SEXP { return (*static_cast<F*>(d))(); }, &f,
      [](void* jb, Rboolean jump) {
        if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jb), 1);
      },
      &jmpbuf, token);
  SETCAR(token, R_NilValue);
  return res;
}

#endif
