// Test support: R embedded once per test binary, plus helpers to build R
// objects from R code and to run engine code the way the .Call boundary does.
#ifndef ZK_TEST_EMBEDDED_R_H
#define ZK_TEST_EMBEDDED_R_H

#include <Rinternals.h>

#include <string>

// Evaluates R code in the global environment; the result is preserved until
// the next call to r_release_all(). Fails the test on an R error.
SEXP r_eval(const std::string& code);
void r_release_all();

// Runs f under the engine's boundary from inside an R tryCatch, as R would call
// the entry point. Returns the R error message, or "" when f succeeded.
std::string r_error_of(SEXP (*f)(void*), void* data);

#endif
