/*
 * Embeds R once for the whole test binary and gives the tests two ways into it. r_eval parses code
 * and evaluates it in the global environment, turning any R error into a test failure. r_error_of
 * runs a function under R's error catcher and returns the message it caught. Results of r_eval
 * stay preserved until r_release_all, which main calls after the tests have run and before R is
 * shut down.
 */
#include "embedded_r.h"
#include "team.h"

#define CSTACK_DEFNS
#include <Rembedded.h>
#include <Rinterface.h>
#include <R_ext/Parse.h>
#include <cstdint>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

namespace {
// Every object r_eval has preserved; r_release_all releases each one once.
std::vector<SEXP> preserved;

SEXP eval_body(void* d) {
  SEXP expr = static_cast<SEXP>(d);
  return Rf_eval(expr, R_GlobalEnv);
}

// Handler for R_tryCatchError: writes the condition's message into the std::string that out points
// to, and returns R_NilValue as the value of the caught call.
SEXP error_message(SEXP cond, void* out) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), cond));
  SEXP msg = PROTECT(Rf_eval(call, R_GlobalEnv));
  *static_cast<std::string*>(out) = CHAR(STRING_ELT(msg, 0));
  UNPROTECT(2);
  return R_NilValue;
}
}  // namespace

SEXP r_eval(const std::string& code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP parsed = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) {
    UNPROTECT(2);
    ADD_FAILURE() << "R parse error in: " << code;
    return R_NilValue;
  }
  SEXP result = R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(parsed); i++) {
    std::string err;
    // The expressions run one by one with a fresh err each time, so an error ends only its own
    // expression (result R_NilValue) and the later ones still run; only the last value is
    // returned.
    result = R_tryCatchError(eval_body, VECTOR_ELT(parsed, i), error_message, &err);
    if (!err.empty()) ADD_FAILURE() << "R error: " << err << " in: " << code;
  }
  // Preserved rather than left protected, so that the value outlives the UNPROTECT below until
  // r_release_all.
  R_PreserveObject(result);
  preserved.push_back(result);
  UNPROTECT(2);
  return result;
}

void r_release_all() {
  for (SEXP s : preserved) R_ReleaseObject(s);
  preserved.clear();
}

std::string r_error_of(SEXP (*f)(void*), void* data) {
  std::string err;
  R_tryCatchError(f, data, error_message, &err);
  return err;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Overwrite flag 0: an R_HOME already set in the environment wins over the built-in path.
  setenv("R_HOME", ZK_R_HOME, 0);
  R_SignalHandlers = 0;
  const char* rargs[] = {"R", "--vanilla", "--silent", "--no-save"};
  Rf_initEmbeddedR(4, const_cast<char**>(rargs));
  // Setting the limit to -1 turns off R's C stack checking.
  R_CStackLimit = static_cast<uintptr_t>(-1);
  // The multi-thread searches run on the runtime's whole team, however
  // small the problem, so that the tests reach their threaded paths.
  team::forced() = std::numeric_limits<int>::max();
  int rc = RUN_ALL_TESTS();
  // Released before Rf_endEmbeddedR, while R is still running.
  r_release_all();
  Rf_endEmbeddedR(0);
  return rc;
}
