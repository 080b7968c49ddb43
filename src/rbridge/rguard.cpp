/*
 * Creates, once and on first use, the preserved continuation that r_guard uses by default.
 */
#include "rguard.h"

SEXP r_unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}
