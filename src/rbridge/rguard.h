// Calls into R that can fail on R's side (evaluating a user's function,
// allocating) run under R_UnwindProtect: an R error or interrupt is caught at
// this frame and re-raised as the C++ exception RJump, so C++ destructors run.
// The .Call boundary resumes R's own unwinding once the call's objects are gone.
#ifndef ZK_RGUARD_H
#define ZK_RGUARD_H

#include <Rinternals.h>

#include <csetjmp>
#include <type_traits>
#include <utility>

struct RJump {
  SEXP token;  // continuation to hand to R_ContinueUnwind
};

SEXP r_unwind_token();

// Runs f() (returning SEXP) under unwind protection, R's jump kept in token
// (a continuation of R_MakeUnwindCont, protected by the caller). f must hold
// no C++ object with a destructor of its own: R jumps out of it on failure.
// Nothing that may throw runs inside f either: an exception must not pass
// through R's frames of the protection, so no console output and no poll.
template <typename F>
SEXP r_guard(SEXP token, F&& f) {
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) {
    throw RJump{token};
  }
  SEXP res = R_UnwindProtect(
      [](void* d) -> SEXP { return (*static_cast<std::remove_reference_t<F>*>(d))(); }, &f,
      [](void* jb, Rboolean jump) {
        if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jb), 1);
      },
      &jmpbuf, token);
  SETCAR(token, R_NilValue);
  return res;
}

template <typename F>
SEXP r_guard(F&& f) {
  return r_guard(r_unwind_token(), std::forward<F>(f));
}

#endif
